// Operator functions: argument checks, planning and launches. The same source serves the GPU
// module and the simulated module; the device is reached only through platform/device_context.h
// and the launchers.
#include "vesk_mla_api.h"

#include <cstring>

#include <c10/util/Exception.h>
// CUTLASS's platform header uses CUDA vector types that CUDA 13 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cutlass/numeric_types.h>
#pragma GCC diagnostic pop
#include <torch/types.h>

#include "platform/device_context.h"
#include "vesk_fwd_mla.h"
#include "vesk_fwd_mla_metadata.h"
#include "vesk_mla_params.h"

// ============================================================================== get_mla_metadata

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // Key lengths: device, contiguous, int32 (checked in this order). Only size(0) is used.
  TORCH_CHECK(vesk::device::holds(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The scheduler's shared arrays hold MaxBatchSize ints, num_splits needs batch_size + 1.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "seqlens_k must hold fewer than ", MaxBatchSize,
              " sequences, got ", seqlens_k.size(0));

  // One part per group of SMs that holds one attention block per query tile and key head, taken
  // from the device current at the call. All in 64 bits, so no operand is narrowed first.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k > 0, "num_heads_per_head_k must be positive, got ", num_heads_per_head_k);
  const int64_t sm_count = vesk::device::current_properties().multi_processor_count;
  const int64_t query_tiles = num_heads_per_head_k / 64 + (num_heads_per_head_k % 64 != 0);
  const int64_t num_sm_parts = sm_count / num_heads_k / query_tiles;
  TORCH_CHECK(num_sm_parts > 0, "no scheduler part fits: num_heads_k (", num_heads_k, ") x query tiles (",
              query_tiles, ") exceeds the device's ", sm_count, " multiprocessors");

  const auto options = seqlens_k.options();
  at::Tensor tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  vesk::device::Guard guard(seqlens_k);
  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.kv_block_size = 64;
  params.split_overhead_blocks = 5;
  params.num_sm_parts = static_cast<int>(num_sm_parts);
  get_mla_metadata_func(params, vesk::device::current_stream());
  return {tile_scheduler_metadata, num_splits};
}

// =========================================================================== mha_fwd_kvcache_mla

namespace {

// The one configuration the kernels are built for. The launcher asserts these too, but there a
// violation ends the process; here the caller gets an error first.
constexpr int kPageBlockSize = 64;
constexpr int kHeadSizeV = 512;
constexpr int kMaxSmParts = 160;  // largest split capacity of the combine kernel

// The operator's steps. With `record_only` set, the call stops where the launch would be and
// leaves the filled record there (the simulated module exposes this to tests of the record).
std::vector<at::Tensor> run_mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                                const std::optional<at::Tensor>& vcache_,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table, const double softmax_scale,
                                                bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits, Vesk_fwd_mla_params* record_only) {
  // The current device, before any guard.
  const auto props = vesk::device::current_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  // Without vcache_ the key cache serves as value cache: values are its first head_size_v columns.
  const bool has_vcache = vcache_.has_value();
  const at::Tensor vcache = has_vcache ? vcache_.value() : kcache;

  TORCH_CHECK(q.dtype() == kcache.dtype(), "query and key must have the same dtype");
  TORCH_CHECK(vesk::device::holds(q), "q must be on CUDA");
  TORCH_CHECK(vesk::device::holds(kcache), "kcache must be on CUDA");
  TORCH_CHECK(vesk::device::holds(vcache), "vcache must be on CUDA");

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  TORCH_CHECK(vesk::device::holds(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == at::kInt, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const auto sizes = q.sizes();
  const int batch_size = static_cast<int>(sizes[0]);
  const int seqlen_q_ori = static_cast<int>(sizes[1]);
  const int num_heads_ori = static_cast<int>(sizes[2]);
  const int head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one head (num_heads_k > 0)");
  TORCH_CHECK(num_heads_ori % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  // One query position has nothing to mask among the new rows.
  if (seqlen_q_ori == 1) is_causal = false;

  // Fold the query heads of one key head into the rows: row r is position r / num_groups of head
  // (key head * num_groups + r % num_groups). A view when the strides allow, else a copy.
  const int num_groups = num_heads_ori / num_heads_k;
  const int seqlen_q = seqlen_q_ori * num_groups;
  const int num_heads = num_heads_k;
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, num_groups, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  TORCH_CHECK(q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  if (has_vcache) {
    TORCH_CHECK(vcache.sizes() == at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  }
  TORCH_CHECK(block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == at::kInt, "seqlens_k must have dtype int32");
  TORCH_CHECK(vesk::device::holds(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.sizes() == at::IntArrayRef({batch_size}), "seqlens_k must have shape (batch_size)");

  // Launch invariants a caller can trip with ordinary arguments, reported before anything is
  // allocated. The kernels read values through the key cache's pointer and strides, so a value
  // cache must be exactly the first head_size_v columns of the key cache.
  TORCH_CHECK(page_block_size == kPageBlockSize, "page_block_size (kcache.size(1)) must be 64, got ",
              page_block_size);
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be 512, got ", head_size_v);
  bool value_view = vcache.data_ptr() == kcache.data_ptr() && vcache.dtype() == kcache.dtype();
  for (int d = 0; d < 3; ++d) {  // the shapes agree here; a dimension of size 1 has no stride to agree on
    value_view = value_view && (vcache.size(d) == 1 || vcache.stride(d) == kcache.stride(d));
  }
  TORCH_CHECK(value_view, "vcache must be a view of the first head_size_v columns of kcache");
  TORCH_CHECK(seqlen_q > 0, "q must have at least one query position and one head");
  // Rows of q and of the cache are fetched with 16-byte asynchronous copies: a misaligned source
  // would be a device fault that ends the whole context.
  const auto aligned_rows = [](const at::Tensor& t) {
    bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0;
    for (int d = 0; d < 3; ++d) ok = ok && (t.size(d) == 1 || t.stride(d) % 8 == 0);
    return ok;
  };
  TORCH_CHECK(aligned_rows(q) && aligned_rows(kcache),
              "q and kcache must start on 16-byte boundaries with strides that are multiples of 8 elements");
  if (tile_scheduler_metadata.dim() > 0) {
    const int64_t parts = tile_scheduler_metadata.size(0);
    TORCH_CHECK(parts >= 1 && parts <= kMaxSmParts,
                "tile_scheduler_metadata must have between 1 and 160 scheduler parts, got ", parts);
  }

  vesk::device::Guard device_guard(q);

  const auto opts = q.options();
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Vesk_fwd_mla_params params;
  std::memset(&params, 0, sizeof(params));
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.head_size = head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads = num_heads;
  params.heads_per_head_k = 1;
  params.num_groups = num_groups;
  params.is_causal = is_causal;
  params.softmax_scale = static_cast<float>(softmax_scale);
  // Rounded once from the double product, not formed from the already rounded scale.
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.out_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.out_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.out_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.out_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(vesk::device::holds(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));

  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  TORCH_CHECK(vesk::device::holds(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  // The kernels read batch_size + 1 prefixes; a shorter array would be read past its end.
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) >= batch_size + 1,
              "num_splits must hold at least batch_size + 1 entries");
  params.num_splits_ptr = num_splits.data_ptr<int>();

  const int num_slots = batch_size + params.num_sm_parts;
  at::Tensor softmax_lse_accum = at::empty({num_slots, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor out_accum = at::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.out_accum_ptr = out_accum.data_ptr();

  const cudaStream_t stream = vesk::device::current_stream();

  TORCH_CHECK(head_size == 576);

  if (record_only != nullptr) {
    *record_only = params;
    return {};
  }

  if (q.dtype() == at::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream);
  } else if (q.dtype() == at::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  // Unfold back to the caller's heads.
  out = out.view({batch_size, seqlen_q_ori, num_groups, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, num_groups})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_ori, seqlen_q_ori});
  return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return run_mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                                 is_causal, tile_scheduler_metadata, num_splits, nullptr);
}

// Everything mha_fwd_kvcache_mla does before its launch; returns the filled record. The simulated
// module registers it for tests of the checks and of the record.
Vesk_fwd_mla_params mha_fwd_kvcache_mla_record(at::Tensor& q, const at::Tensor& kcache,
                                               const std::optional<at::Tensor>& vcache_,
                                               const int64_t head_size_v, const at::Tensor& seqlens_k,
                                               const at::Tensor& block_table, const double softmax_scale,
                                               bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                               const at::Tensor& num_splits) {
  Vesk_fwd_mla_params params;
  run_mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                          tile_scheduler_metadata, num_splits, &params);
  return params;
}
