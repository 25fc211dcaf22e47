// Operator functions: argument checks, planning and launches. The same source serves the GPU
// module and the simulated module; the device is reached only through platform/device_context.h
// and the launchers.
#include "vesk_mla/ops/operators.h"

#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
// CUTLASS's platform header uses CUDA vector types that CUDA 13 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cutlass/numeric_types.h>
#pragma GCC diagnostic pop
#include <torch/types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/host_plan.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_mla/ops/checks.h"
#include "vesk_mla/ops/heuristics.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"
#include "vesk_mla/platform/runtime.h"

// ================================================================================ checked mode

namespace {

// VESK_MLA_CHECKED=1 validates every value of the index tensors and the plan on the host before
// a launch; VESK_MLA_CHECKED=0 trusts them. Unset (or any other value): on in the simulated
// build, where it costs microseconds against a simulated launch, off on the GPU, where it would
// copy the index tensors to the host and synchronise.
bool checked_mode() {
  const char* e = std::getenv("VESK_MLA_CHECKED");
  if (e != nullptr && e[0] == '1' && e[1] == '\0') return true;
  if (e != nullptr && e[0] == '0' && e[1] == '\0') return false;
#if defined(VESK_SIM)
  return true;
#else
  return false;
#endif
}

void refuse_capture() {
  TORCH_CHECK(!vesk::context::capturing(),
              "checked mode (VESK_MLA_CHECKED) reads the index tensors on the host and cannot run "
              "under CUDA-graph capture; capture with VESK_MLA_CHECKED=0");
}

// A host copy of an int32 index tensor (the tensor itself in the simulated build).
at::Tensor host_ints(const at::Tensor& t) { return t.to(at::kCPU).contiguous(); }

void check_lengths_non_negative(const at::Tensor& seqlens_host) {
  const int* s = seqlens_host.data_ptr<int>();
  for (int64_t b = 0; b < seqlens_host.numel(); ++b)
    TORCH_CHECK(s[b] >= 0, "seqlens_k[", b, "] = ", s[b], " is negative");
}

// Key lengths within the block table, page numbers of the used part of the table within the
// key cache, and the plan equal to a fresh one of these key lengths.
void check_values(const at::Tensor& kcache, const at::Tensor& seqlens_k,
                  const at::Tensor& block_table, const at::Tensor& tile_scheduler_metadata,
                  const at::Tensor& num_splits) {
  refuse_capture();
  const at::Tensor seqlens = host_ints(seqlens_k);
  const at::Tensor table = host_ints(block_table);
  const int64_t batch_size = seqlens.numel();
  const int64_t columns = table.size(1);
  const int64_t num_blocks = kcache.size(0);
  const int64_t page = vesk::config::kPageBlockSize;
  const int* s = seqlens.data_ptr<int>();
  check_lengths_non_negative(seqlens);
  for (int64_t b = 0; b < batch_size; ++b) {
    TORCH_CHECK(s[b] <= columns * page, "seqlens_k[", b, "] = ", s[b],
                " exceeds the block table's capacity of ", columns * page,
                " keys (block_table.size(1) = ", columns, " pages of ", page, ")");
  }
  const int* t = table.data_ptr<int>();
  for (int64_t b = 0; b < batch_size; ++b) {
    const int64_t used = (static_cast<int64_t>(s[b]) + page - 1) / page;
    for (int64_t j = 0; j < used; ++j) {
      const int v = t[b * columns + j];
      TORCH_CHECK(v >= 0 && v < num_blocks, "block_table[", b, "][", j, "] = ", v,
                  " is not a page of kcache (num_blocks = ", num_blocks, ")");
    }
  }
  const at::Tensor metadata = host_ints(tile_scheduler_metadata);
  const at::Tensor splits = host_ints(num_splits);
  const int parts = static_cast<int>(metadata.size(0));
  const vesk::launch::HostPlan plan =
      vesk::launch::host_plan(s, static_cast<int>(batch_size), parts, vesk::config::kPageBlockSize,
                              vesk::config::kSplitOverheadBlocks);
  const char* stale = " does not match a fresh plan of seqlens_k (expected ";
  const char* why = "): the plan was made for other key lengths or another batch";
  const int* n = splits.data_ptr<int>();
  for (int64_t b = 0; b <= batch_size; ++b)
    TORCH_CHECK(n[b] == plan.num_splits[b], "num_splits[", b, "] = ", n[b], stale,
                plan.num_splits[b], why);
  const int* m = metadata.data_ptr<int>();
  for (int p = 0; p < parts; ++p) {
    const SchedulerPart& e = plan.parts[p];
    const int expected[TileSchedulerMetaDataSize] = {
        e.begin_idx,          e.begin_seqlen,          e.end_idx,
        e.end_seqlen,         e.begin_n_split_idx,     e.planned_batch_size,
        e.planned_begin_seqlen_k, e.planned_end_seqlen_k};
    for (int i = 0; i < TileSchedulerMetaDataSize; ++i) {
      const int got = m[p * TileSchedulerMetaDataSize + i];
      TORCH_CHECK(got == expected[i], "tile_scheduler_metadata[", p, "][", i, "] = ", got, stale,
                  expected[i], why);
    }
  }
}

// The launchers are torch-free and throw vesk::LaunchError; callers see c10::Error, same text.
template <class F>
void launch_or_raise(F&& launch) {
  try {
    launch();
  } catch (const vesk::LaunchError& e) {
    TORCH_CHECK(false, e.what());
  }
}

}  // namespace

// ============================================================================== get_mla_metadata

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // Key lengths: device, contiguous, int32 (checked in this order). Only size(0) is used.
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size), got ",
              seqlens_k.dim(), " dimensions");
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The scheduler's shared arrays hold MaxBatchSize ints, num_splits needs batch_size + 1.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "seqlens_k must hold fewer than ", MaxBatchSize,
              " sequences, got ", seqlens_k.size(0));

  // Parts for the device current at the call.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k > 0, "num_heads_per_head_k must be positive, got ",
              num_heads_per_head_k);
  const int64_t sm_count = vesk::context::current_properties().multi_processor_count;
  const int64_t num_sm_parts = vesk::ops::num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k);
  TORCH_CHECK(num_sm_parts > 0, "no scheduler part fits: num_heads_k (", num_heads_k,
              ") x query tiles (", vesk::ops::query_tiles(num_heads_per_head_k),
              ") exceeds the device's ", sm_count, " multiprocessors");

  const auto options = seqlens_k.options();
  at::Tensor tile_scheduler_metadata =
      at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  if (checked_mode()) {
    refuse_capture();
    check_lengths_non_negative(host_ints(seqlens_k));
  }

  vesk::context::Guard guard(seqlens_k);
  vesk::context::LaunchBuffers buffers;
  buffers.add(seqlens_k, "seqlens_k")
      .add(tile_scheduler_metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits");
  Mla_metadata_params params = vesk::launch::make_scheduler_record(
      seqlens_k.data_ptr<int>(), batch_size, tile_scheduler_metadata.data_ptr<int>(),
      num_splits.data_ptr<int>(), static_cast<int>(num_sm_parts));
  launch_or_raise([&] { get_mla_metadata_func(params, vesk::context::current_stream()); });
  return {tile_scheduler_metadata, num_splits};
}

// =========================================================================== mha_fwd_kvcache_mla

namespace {

using vesk::config::kHeadSizeV;
using vesk::config::kMaxSmParts;
using vesk::config::kPageBlockSize;

// A call after its checks, with the query folded, the outputs and split buffers allocated and
// the record filled: what is left is the launch and the unfolding.
struct PreparedCall {
  Vesk_fwd_mla_params params;
  at::Tensor out;          // (batch_size, seqlen_q, num_heads, head_size_v), folded rows
  at::Tensor softmax_lse;  // (batch_size, num_heads, seqlen_q), folded rows
  at::Tensor softmax_lse_accum, out_accum;  // split partials, alive until the launches are enqueued
  int batch_size, seqlen_q_ori, num_heads_ori, num_heads_k, num_groups;
};

// Start and strides of the first three dimensions of a 4-d operand.
vesk::launch::Operand operand(const at::Tensor& t) {
  return {t.data_ptr(), t.stride(0), t.stride(-3), t.stride(-2)};
}

// Rows of q and of the cache are fetched with 16-byte asynchronous copies: a misaligned source
// would be a device fault that ends the whole context.
bool aligned_rows(const at::Tensor& t) {
  bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0;
  for (int d = 0; d < 3; ++d) ok = ok && (t.size(d) == 1 || (t.stride(d) * t.element_size()) % 16 == 0);
  return ok;
}

// What kcache holds: rows of q's element type, or the FP8 rows of config.h (float8_e4m3fn, or
// uint8 with the same bytes).
enum class KeyCache { element, fp8 };

// The kernels read values through the key cache's pointer and strides, so a value cache must be
// exactly the first head_size_v columns of the key cache.
bool value_view_of(const at::Tensor& vcache, const at::Tensor& kcache) {
  bool ok = vcache.data_ptr() == kcache.data_ptr() && vcache.dtype() == kcache.dtype();
  for (int d = 0; d < 3;
       ++d) {  // the shapes agree here; a dimension of size 1 has no stride to agree on
    ok = ok && (vcache.size(d) == 1 || vcache.stride(d) == kcache.stride(d));
  }
  return ok;
}

// Every check of mha_fwd_kvcache_mla, in the order callers see them, the head folding, the
// allocations and the record. `q` is rebound to the folded query; `guard` makes q's device current
// from the allocations on, for the caller's launches too.
PreparedCall prepare_call(KeyCache format, std::optional<vesk::context::Guard>& guard, at::Tensor& q,
                          const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
                          const int64_t head_size_v, const at::Tensor& seqlens_k,
                          const at::Tensor& block_table, const double softmax_scale, bool is_causal,
                          const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  // The current device, before any guard.
  const auto props = vesk::context::current_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  // Without vcache_ the key cache serves as value cache: values are its first head_size_v columns.
  const bool has_vcache = vcache_.has_value();
  const at::Tensor vcache = has_vcache ? vcache_.value() : kcache;

  if (format == KeyCache::fp8) {
    TORCH_CHECK(kcache.dtype() == at::kFloat8_e4m3fn || kcache.dtype() == at::kByte,
                "kcache must have dtype torch.float8_e4m3fn or torch.uint8 (the FP8 cache)");
  } else {
    TORCH_CHECK(q.dtype() == kcache.dtype(), "query and key must have the same dtype");
  }
  CHECK_DEVICE(q);
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(vcache);

  // A 0-d q has no last dimension; its full rank check comes after the block table's checks.
  TORCH_CHECK(q.dim() > 0, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(vcache.dim() == 4,
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  CHECK_DEVICE(block_table);
  TORCH_CHECK(block_table.dtype() == at::kInt, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.dim() == 2,
              "block_table must have shape (batch_size, max_num_blocks_per_seq), got ",
              block_table.dim(), " dimensions");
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
  // Keys and queries share the head size; an FP8 row holds it in its own bytes.
  const int head_size_k = format == KeyCache::fp8 ? vesk::config::kFp8RowBytes : head_size;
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

  CHECK_SHAPE(q, batch_size, seqlen_q, num_heads, head_size);
  CHECK_SHAPE(kcache, num_blocks, page_block_size, num_heads_k, head_size_k);
  if (has_vcache) {
    CHECK_SHAPE(vcache, num_blocks, page_block_size, num_heads_k, head_size_v);
  }
  CHECK_SHAPE(block_table, batch_size, max_num_blocks_per_seq);

  TORCH_CHECK(seqlens_k.dtype() == at::kInt, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  CHECK_CONTIGUOUS(seqlens_k);
  CHECK_SHAPE(seqlens_k, batch_size);

  // Launch invariants a caller can trip with ordinary arguments, reported before anything is
  // allocated (the launcher asserts them too, but only after the allocations).
  TORCH_CHECK(page_block_size == kPageBlockSize, "page_block_size (kcache.size(1)) must be ",
              kPageBlockSize, ", got ", page_block_size);
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(value_view_of(vcache, kcache),
              "vcache must be a view of the first head_size_v columns of kcache");
  TORCH_CHECK(seqlen_q > 0, "q must have at least one query position and one head");
  if (format == KeyCache::fp8) {
    TORCH_CHECK(aligned_rows(q) && aligned_rows(kcache),
                "q and kcache must start on 16-byte boundaries with strides that are multiples of 16 "
                "bytes");
  } else {
    TORCH_CHECK(aligned_rows(q) && aligned_rows(kcache),
                "q and kcache must start on 16-byte boundaries with strides that are multiples of 8 "
                "elements");
  }
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2,
              "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
              "), got ", tile_scheduler_metadata.dim(), " dimensions");
  if (tile_scheduler_metadata.dim() > 0) {
    const int64_t parts = tile_scheduler_metadata.size(0);
    TORCH_CHECK(parts >= 1 && parts <= kMaxSmParts,
                "tile_scheduler_metadata must have between 1 and ", kMaxSmParts,
                " scheduler parts, got ", parts);
  }

  guard.emplace(q);

  const auto opts = q.options();
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  CHECK_CONTIGUOUS(tile_scheduler_metadata);
  const int num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));

  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  CHECK_CONTIGUOUS(num_splits);
  // The kernels read batch_size + 1 prefixes; a shorter array would be read past its end.
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) >= batch_size + 1,
              "num_splits must hold at least batch_size + 1 entries");

  // Every tensor on q's device (one GPU's kernels cannot read another's memory).
  for (const auto& [name, t] :
       {std::pair<const char*, const at::Tensor*>{"kcache", &kcache}, {"vcache", &vcache},
        {"seqlens_k", &seqlens_k}, {"block_table", &block_table},
        {"tile_scheduler_metadata", &tile_scheduler_metadata}, {"num_splits", &num_splits}}) {
    TORCH_CHECK(t->device() == q.device(), name, " must be on q's device (", q.device(), "), got ",
                t->device());
  }

  // Both split buffers in one allocation: the partial rows first (16-byte copies; the allocation
  // is aligned), their log-sum-exps after them (a multiple of 512 floats further on).
  const int num_slots = batch_size + num_sm_parts;
  const int64_t accum_rows = int64_t(num_slots) * num_heads * seqlen_q;
  at::Tensor accum = at::empty({accum_rows * (head_size_v + 1)}, opts.dtype(at::kFloat));
  at::Tensor out_accum = accum.narrow(0, 0, accum_rows * head_size_v)
                             .view({num_slots, num_heads, seqlen_q, head_size_v});
  at::Tensor softmax_lse_accum =
      accum.narrow(0, accum_rows * head_size_v, accum_rows).view({num_slots, num_heads, seqlen_q});

  TORCH_CHECK(head_size == 576);

  vesk::launch::AttentionCall call;
  call.batch_size = batch_size;
  call.seqlen_q = seqlen_q;
  call.head_size = head_size;
  call.head_size_v = static_cast<int>(head_size_v);
  call.num_heads = num_heads;
  call.num_groups = num_groups;
  call.is_causal = is_causal;
  call.softmax_scale = softmax_scale;
  call.seqlens_k = seqlens_k.data_ptr<int>();
  call.q = operand(q);
  call.k = operand(kcache);
  call.v = operand(vcache);
  call.out = operand(out);
  call.softmax_lse = softmax_lse.data_ptr();
  call.block_table = block_table.data_ptr<int>();
  call.block_table_batch_stride = block_table.stride(0);
  call.page_block_size = page_block_size;
  call.tile_scheduler_metadata = tile_scheduler_metadata.data_ptr<int>();
  call.num_sm_parts = num_sm_parts;
  call.num_splits = num_splits.data_ptr<int>();
  call.softmax_lse_accum = softmax_lse_accum.data_ptr();
  call.out_accum = out_accum.data_ptr();
  call.num_blocks = num_blocks;
  call.block_table_cols = max_num_blocks_per_seq;
  call.num_accum_slots = num_slots;
  return {vesk::launch::make_record(call),
          out,
          softmax_lse,
          softmax_lse_accum,
          out_accum,
          batch_size,
          seqlen_q_ori,
          num_heads_ori,
          num_heads_k,
          num_groups};
}

}  // namespace

namespace {

// One attention call over either cache: checks, launches, unfolding.
std::vector<at::Tensor> attention_call(KeyCache format, at::Tensor& q, const at::Tensor& kcache,
                                       const std::optional<at::Tensor>& vcache_,
                                       const int64_t head_size_v, const at::Tensor& seqlens_k,
                                       const at::Tensor& block_table, const double softmax_scale,
                                       bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                       const at::Tensor& num_splits) {
  std::optional<vesk::context::Guard> guard;
  PreparedCall c = prepare_call(format, guard, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                softmax_scale, is_causal, tile_scheduler_metadata, num_splits);
  // Checked mode after every argument check, the element type's included.
  if (checked_mode() && (q.dtype() == at::kBFloat16 || q.dtype() == at::kHalf))
    check_values(kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits);
  vesk::context::LaunchBuffers buffers;  // q is the folded query here
  buffers.add(q, "q").add(kcache, "kcache").add(seqlens_k, "seqlens_k").add(block_table, "block_table")
      .add(tile_scheduler_metadata, "tile_scheduler_metadata").add(num_splits, "num_splits")
      .add(c.out, "out").add(c.softmax_lse, "softmax_lse")
      .add(c.softmax_lse_accum, "softmax_lse_accum").add(c.out_accum, "out_accum");
  const cudaStream_t stream = vesk::context::current_stream();
  const bool fp8 = format == KeyCache::fp8;
  if (q.dtype() == at::kBFloat16) {
    launch_or_raise([&] {
      if (fp8) run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(c.params, stream);
      else run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(c.params, stream);
    });
  } else if (q.dtype() == at::kHalf) {
    launch_or_raise([&] {
      if (fp8) run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(c.params, stream);
      else run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(c.params, stream);
    });
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  // Unfold back to the caller's heads.
  at::Tensor out =
      c.out.view({c.batch_size, c.seqlen_q_ori, c.num_groups, c.num_heads_k, head_size_v})
          .transpose(2, 3)
          .reshape({c.batch_size, c.seqlen_q_ori, c.num_heads_ori, head_size_v});
  at::Tensor softmax_lse =
      c.softmax_lse.view({c.batch_size, c.num_heads_k, c.seqlen_q_ori, c.num_groups})
          .transpose(2, 3)
          .reshape({c.batch_size, c.num_heads_ori, c.seqlen_q_ori});
  return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return attention_call(KeyCache::element, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                        softmax_scale, is_causal, tile_scheduler_metadata, num_splits);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table,
                                                const double softmax_scale, bool is_causal,
                                                const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits) {
  at::Tensor q_handle = q;  // rebound to the folded query
  return attention_call(KeyCache::fp8, q_handle, kcache, std::nullopt, head_size_v, seqlens_k,
                        block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits);
}

Vesk_fwd_mla_params mha_fwd_kvcache_mla_record(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits) {
  std::optional<vesk::context::Guard> guard;
  return prepare_call(KeyCache::element, guard, q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                      is_causal, tile_scheduler_metadata, num_splits)
      .params;
}

// ============================================================================ append_kvcache_mla

namespace {

// Data starting on a 16-byte boundary with every stride of the first dims dimensions a multiple
// of 16 bytes: the append kernel moves rows with 16-byte loads and stores.
bool aligned_16(const at::Tensor& t, int dims) {
  bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0;
  for (int d = 0; d < dims; ++d) ok = ok && (t.size(d) <= 1 || (t.stride(d) * t.element_size()) % 16 == 0);
  return ok;
}

// Checked mode: every slot before the cache's end, and no slot named by two tokens (their rows
// would be written by two warps at once, a mix of both).
void check_slots(const at::Tensor& slots, int64_t num_slots) {
  refuse_capture();
  const at::Tensor s = slots.to(at::kCPU, at::kLong).contiguous();
  const int64_t* v = s.data_ptr<int64_t>();
  std::vector<std::pair<int64_t, int64_t>> named;  // (slot, token) of the tokens written
  for (int64_t i = 0; i < s.numel(); ++i) {
    if (v[i] < 0) continue;
    TORCH_CHECK(v[i] < num_slots, "slots[", i, "] = ", v[i], " is past the cache (kcache holds ", num_slots,
                " slots: num_blocks x ", vesk::config::kPageBlockSize, ")");
    named.emplace_back(v[i], i);
  }
  std::sort(named.begin(), named.end());
  for (size_t k = 1; k < named.size(); ++k) {
    TORCH_CHECK(named[k].first != named[k - 1].first, "slots[", named[k - 1].second, "] and slots[",
                named[k].second, "] both name slot ", named[k].first, ": each slot takes one token per call");
  }
}

}  // namespace

void append_kvcache_mla(at::Tensor& kcache, const at::Tensor& latent, const at::Tensor& rope,
                        const at::Tensor& slots) {
  using vesk::config::kFp8RowBytes;
  using vesk::config::kHeadSize;
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(latent);
  CHECK_DEVICE(rope);
  CHECK_DEVICE(slots);
  const auto cache_type = kcache.scalar_type();
  const bool fp8 = cache_type == at::kFloat8_e4m3fn || cache_type == at::kByte;
  TORCH_CHECK(fp8 || cache_type == at::kBFloat16 || cache_type == at::kHalf,
              "kcache must have dtype bfloat16, float16, or float8_e4m3fn/uint8 for the FP8 cache, got ",
              kcache.dtype());
  const int64_t row_size = fp8 ? kFp8RowBytes : kHeadSize;
  TORCH_CHECK(kcache.dim() == 4 && kcache.size(1) == kPageBlockSize && kcache.size(2) == 1 &&
                  kcache.size(3) == row_size,
              "kcache must have shape (num_blocks, ", kPageBlockSize, ", 1, ", row_size, ") for dtype ",
              kcache.dtype(), ", got ", kcache.sizes());
  TORCH_CHECK(kcache.stride(-1) == 1, "kcache must have contiguous last dimension");

  TORCH_CHECK(latent.dim() == 2 && latent.size(1) == kHeadSizeV, "latent must have shape (n, ", kHeadSizeV,
              "), got ", latent.sizes());
  const int64_t n = latent.size(0);
  TORCH_CHECK(rope.dim() == 2 && rope.size(0) == n && rope.size(1) == kHeadSize - kHeadSizeV,
              "rope must have shape (", n, ", ", kHeadSize - kHeadSizeV, "), got ", rope.sizes());
  TORCH_CHECK(latent.stride(-1) == 1 && rope.stride(-1) == 1,
              "latent and rope must have contiguous last dimensions");
  if (fp8) {
    TORCH_CHECK(latent.scalar_type() == at::kBFloat16 || latent.scalar_type() == at::kHalf,
                "latent must have dtype bfloat16 or float16 for the FP8 cache, got ", latent.dtype());
  } else {
    TORCH_CHECK(latent.dtype() == kcache.dtype(), "latent must have kcache's dtype (", kcache.dtype(), "), got ",
                latent.dtype());
  }
  TORCH_CHECK(rope.dtype() == latent.dtype(), "rope must have latent's dtype (", latent.dtype(), "), got ",
              rope.dtype());

  TORCH_CHECK(slots.scalar_type() == at::kLong || slots.scalar_type() == at::kInt,
              "slots must have dtype int64 or int32, got ", slots.dtype());
  TORCH_CHECK(slots.dim() == 1 && slots.size(0) == n, "slots must have shape (", n, "), got ", slots.sizes());
  CHECK_CONTIGUOUS(slots);

  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor*>{"latent", &latent},
                                {"rope", &rope}, {"slots", &slots}}) {
    TORCH_CHECK(t->device() == kcache.device(), name, " must be on kcache's device (", kcache.device(), "), got ",
                t->device());
  }
  TORCH_CHECK(aligned_16(kcache, 3) && aligned_16(latent, 1) && aligned_16(rope, 1),
              "kcache, latent and rope must start on 16-byte boundaries with row strides that are multiples "
              "of 16 bytes");
  TORCH_CHECK(n < (int64_t(1) << 31), "append_kvcache_mla takes fewer than 2^31 tokens, got ", n);

  const int64_t num_slots = kcache.size(0) * kPageBlockSize;
  if (checked_mode()) check_slots(slots, num_slots);
  if (n == 0) return;

  vesk::context::Guard guard(kcache);
  vesk::context::LaunchBuffers buffers;
  buffers.add(kcache, "kcache").add(latent, "latent").add(rope, "rope").add(slots, "slots");
  Vesk_append_params params{};
  params.cache_ptr = kcache.data_ptr();
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.slots_ptr = slots.data_ptr();
  params.num_tokens = static_cast<int>(n);
  params.num_slots = num_slots;
  params.cache_block_stride = kcache.stride(0);
  params.cache_row_stride = kcache.stride(1);
  params.latent_row_stride = latent.stride(0);
  params.rope_row_stride = rope.stride(0);

  const cudaStream_t stream = vesk::context::current_stream();
  const bool bf16 = latent.scalar_type() == at::kBFloat16;
  const bool int64_slots = slots.scalar_type() == at::kLong;
  launch_or_raise([&] {
    using bf16_t = cutlass::bfloat16_t;
    using f16_t = cutlass::half_t;
    if (fp8) {
      if (bf16) {
        int64_slots ? run_append_kvcache_fp8<bf16_t, int64_t>(params, stream)
                    : run_append_kvcache_fp8<bf16_t, int32_t>(params, stream);
      } else {
        int64_slots ? run_append_kvcache_fp8<f16_t, int64_t>(params, stream)
                    : run_append_kvcache_fp8<f16_t, int32_t>(params, stream);
      }
    } else if (bf16) {
      int64_slots ? run_append_kvcache<bf16_t, int64_t>(params, stream)
                  : run_append_kvcache<bf16_t, int32_t>(params, stream);
    } else {
      int64_slots ? run_append_kvcache<f16_t, int64_t>(params, stream)
                  : run_append_kvcache<f16_t, int32_t>(params, stream);
    }
  });
}
