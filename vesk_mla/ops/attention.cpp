// The attention operators over the 16-bit and the FP8 key cache, and the record probe of the
// simulated module. A call is checked (arguments, then the limits the kernels are built for),
// its query heads folded into rows, its outputs and split buffers allocated and its record
// filled; then checked mode, the launches and the unfolding.
#include <c10/util/Exception.h>

#include <optional>
#include <utility>
#include <vector>
// CUTLASS's platform header uses CUDA vector types that CUDA 13 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cutlass/numeric_types.h>
#pragma GCC diagnostic pop
#include <torch/types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_mla/ops/checked_mode.h"
#include "vesk_mla/ops/checks.h"
#include "vesk_mla/ops/operators.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"

namespace vesk::ops {
namespace {

using vesk::config::kHeadSize;
using vesk::config::kHeadSizeV;
using vesk::config::kPageBlockSize;

// What kcache holds: rows of q's element type, or the FP8 rows of config.h (float8_e4m3fn, or
// uint8 with the same bytes).
enum class KeyCache { element, fp8 };

// The sizes of a call that passed the argument checks. The query is folded: row r of a folded
// sequence is position r / num_groups of head (key head * num_groups + r % num_groups).
struct CallShape {
  int batch_size, seqlen_q_ori, num_heads_ori, head_size;
  int num_blocks, page_block_size, num_heads_k, max_num_blocks_per_seq;
  int num_groups, seqlen_q;  // query heads per key head, folded rows per sequence
  bool is_causal;            // false for one query position: nothing to mask among the new rows
};

// The kernels read values through the key cache's pointer and strides, so a value cache must be
// exactly the first head_size_v columns of the key cache.
bool value_view_of(const at::Tensor& vcache, const at::Tensor& kcache) {
  bool ok = vcache.data_ptr() == kcache.data_ptr() && vcache.dtype() == kcache.dtype();
  // The shapes agree here; a dimension of size 1 has no stride to agree on.
  for (int d = 0; d < 3; ++d)
    ok = ok && (vcache.size(d) == 1 || vcache.stride(d) == kcache.stride(d));
  return ok;
}

// The checks of every argument but the plan, in the order callers see them. Without a value
// cache the key cache serves as `vcache`.
CallShape check_arguments(KeyCache format, const at::Tensor& q, const at::Tensor& kcache,
                          const at::Tensor& vcache, bool has_vcache, const int64_t head_size_v,
                          const at::Tensor& seqlens_k, const at::Tensor& block_table,
                          bool is_causal) {
  // The current device, before any guard.
  const auto props = vesk::context::current_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);

  if (format == KeyCache::fp8) {
    TORCH_CHECK(kcache.dtype() == at::kFloat8_e4m3fn || kcache.dtype() == at::kByte,
                "kcache must have dtype torch.float8_e4m3fn or torch.uint8 (the FP8 cache)");
    // The query stays 16-bit: every key element is dequantised to its type.
    TORCH_CHECK(q.dtype() == at::kBFloat16 || q.dtype() == at::kHalf,
                "q must have dtype torch.bfloat16 or torch.float16 (the FP8 cache is dequantised "
                "to q's dtype), got ",
                q.scalar_type());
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
  CallShape s;
  s.batch_size = static_cast<int>(q.size(0));
  s.seqlen_q_ori = static_cast<int>(q.size(1));
  s.num_heads_ori = static_cast<int>(q.size(2));
  s.head_size = static_cast<int>(q.size(3));
  TORCH_CHECK(s.head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  s.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  s.num_blocks = cache_pages(kcache);
  s.page_block_size = static_cast<int>(kcache.size(1));
  s.num_heads_k = static_cast<int>(kcache.size(2));
  // Keys and queries share the head size; an FP8 row holds it in its own bytes.
  const int head_size_k = format == KeyCache::fp8 ? vesk::config::kFp8RowBytes : s.head_size;
  TORCH_CHECK(s.batch_size > 0, "batch size must be postive");
  TORCH_CHECK(s.num_heads_k > 0, "kcache must have at least one head (num_heads_k > 0)");
  TORCH_CHECK(s.num_heads_ori % s.num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");
  s.is_causal = s.seqlen_q_ori == 1 ? false : is_causal;
  s.num_groups = s.num_heads_ori / s.num_heads_k;
  s.seqlen_q = s.seqlen_q_ori * s.num_groups;

  const int batch_size = s.batch_size, num_blocks = s.num_blocks, num_heads_k = s.num_heads_k;
  const int page_block_size = s.page_block_size, max_num_blocks_per_seq = s.max_num_blocks_per_seq;
  // The two mistakes of an FP8 call a shape message would hide: rows of another size, and a
  // query without its rope columns. (The 16-bit operator keeps its shape messages in this order.)
  if (format == KeyCache::fp8) {
    TORCH_CHECK(kcache.size(3) == head_size_k, fp8_row_message(kcache));
    TORCH_CHECK(s.head_size == kHeadSize, "q must have head size ", kHeadSize,
                " (512 latent and 64 rope columns per head, as the cache's rows), got ",
                s.head_size);
  }
  CHECK_SHAPE(kcache, num_blocks, page_block_size, num_heads_k, head_size_k);
  if (has_vcache) {
    CHECK_SHAPE(vcache, num_blocks, page_block_size, num_heads_k, head_size_v);
  }
  CHECK_SHAPE(block_table, batch_size, max_num_blocks_per_seq);

  TORCH_CHECK(seqlens_k.dtype() == at::kInt, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  CHECK_CONTIGUOUS(seqlens_k);
  CHECK_SHAPE(seqlens_k, batch_size);
  return s;
}

// The folded query [batch_size, seqlen_q, num_heads_k, head_size]: a view when the strides allow,
// else a copy.
at::Tensor fold_query(const at::Tensor& q, const CallShape& s) {
  return q.view({s.batch_size, s.seqlen_q_ori, s.num_heads_k, s.num_groups, s.head_size})
      .transpose(2, 3)
      .reshape({s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size});
}

// What the kernels are built for and what the launches read, after the fold (q is the folded
// query, whose strides the kernels use): invariants a caller can trip with ordinary arguments,
// reported before anything is allocated (the launcher asserts them too), then the plan's layout
// and the devices of every tensor.
void check_call_limits(KeyCache format, const at::Tensor& q, const at::Tensor& kcache,
                       const at::Tensor& vcache, const int64_t head_size_v, const CallShape& s,
                       const at::Tensor& seqlens_k, const at::Tensor& block_table,
                       const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  TORCH_CHECK(s.page_block_size == kPageBlockSize, "page_block_size (kcache.size(1)) must be ",
              kPageBlockSize, ", got ", s.page_block_size);
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(value_view_of(vcache, kcache),
              "vcache must be a view of the first head_size_v columns of kcache");
  TORCH_CHECK(s.seqlen_q > 0, "q must have at least one query position and one head");
  // Rows of q and of the cache are fetched with 16-byte copies.
  if (format == KeyCache::fp8) {
    TORCH_CHECK(
        aligned_16(q, 3) && aligned_16(kcache, 3),
        "q and kcache must start on 16-byte boundaries with strides that are multiples of 16 "
        "bytes");
  } else {
    TORCH_CHECK(
        aligned_16(q, 3) && aligned_16(kcache, 3),
        "q and kcache must start on 16-byte boundaries with strides that are multiples of 8 "
        "elements");
  }
  check_plan_given(tile_scheduler_metadata, num_splits);
  check_scheduler_metadata(tile_scheduler_metadata);

  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  CHECK_CONTIGUOUS(num_splits);
  // The kernels read batch_size + 1 prefixes; a shorter array would be read past its end.
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) >= s.batch_size + 1,
              "num_splits must hold at least batch_size + 1 entries");

  // Every tensor on q's device (one GPU's kernels cannot read another's memory).
  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor*>{"kcache", &kcache},
                                {"vcache", &vcache},
                                {"seqlens_k", &seqlens_k},
                                {"block_table", &block_table},
                                {"tile_scheduler_metadata", &tile_scheduler_metadata},
                                {"num_splits", &num_splits}}) {
    TORCH_CHECK(t->device() == q.device(), name, " must be on q's device (", q.device(), "), got ",
                t->device());
  }

  const int head_size = s.head_size;
  // The message names the number: head_size == kHeadSize.
  static_assert(kHeadSize == 576);
  TORCH_CHECK(head_size == 576);
}

// The outputs in folded rows and the split buffers.
struct CallBuffers {
  at::Tensor out;                // (batch_size, seqlen_q, num_heads_k, head_size_v)
  at::Tensor softmax_lse;        // (batch_size, num_heads_k, seqlen_q)
  at::Tensor out_accum;          // (num_slots, num_heads_k, seqlen_q, head_size_v)
  at::Tensor softmax_lse_accum;  // (num_slots, num_heads_k, seqlen_q); num_slots = batch + parts
};

// The caller's output buffers of an out= call (both undefined otherwise).
struct OutputTargets {
  at::Tensor out;      // (batch_size, seqlen_q_ori, num_heads_ori, head_size_v), q's dtype
  at::Tensor lse_out;  // (batch_size, num_heads_ori, seqlen_q_ori), float32
};

// out [batch, seqlen_q_ori, num_heads_ori, head_size_v] seen as the kernels' folded rows
// [batch, seqlen_q, num_heads_k, head_size_v], when one stride per folded dimension reaches it:
// folded row r is position r / num_groups of head (key head * num_groups + r % num_groups).
std::optional<at::Tensor> folded_out_view(const at::Tensor& out, const CallShape& s,
                                          int64_t head_size_v) {
  const int64_t position_stride = out.stride(1), head_stride = out.stride(2);
  int64_t row_stride = head_stride;
  if (s.num_groups == 1) {
    row_stride = position_stride;
  } else if (s.seqlen_q_ori > 1 && position_stride != s.num_groups * head_stride) {
    return std::nullopt;
  }
  return out.as_strided({s.batch_size, s.seqlen_q, s.num_heads_k, head_size_v},
                        {out.stride(0), row_stride, s.num_groups * head_stride, out.stride(3)},
                        out.storage_offset());
}

// The checks of out= buffers, after every other check of the call: shape, dtype and device
// named per buffer, and the 16-byte rows the kernels store.
void check_output_targets(const OutputTargets& t, const at::Tensor& q, const CallShape& s,
                          int64_t head_size_v) {
  check_output_buffer(t.out, "out", {s.batch_size, s.seqlen_q_ori, s.num_heads_ori, head_size_v},
                      q.scalar_type(), q);
  check_output_buffer(t.lse_out, "lse_out", {s.batch_size, s.num_heads_ori, s.seqlen_q_ori},
                      at::kFloat, q);
  check_output_rows(t.out);
}

// On q's device (the caller holds its guard). With out= buffers the kernels write into them where
// their layout is the kernels' (a folded view); else into a temporary that the call copies into
// them after the launches (out with more than one key head and more than one query position;
// lse_out with more than one query position and query heads per key head, or not contiguous).
CallBuffers allocate(const at::Tensor& q, const CallShape& s, int64_t head_size_v, int num_sm_parts,
                     const OutputTargets& targets) {
  const auto opts = q.options();
  CallBuffers b;
  if (targets.out.defined()) {
    if (auto view = folded_out_view(targets.out, s, head_size_v)) b.out = *view;
  }
  if (!b.out.defined())
    b.out = at::empty({s.batch_size, s.seqlen_q, s.num_heads_k, head_size_v}, opts);
  if (targets.lse_out.defined() && targets.lse_out.is_contiguous() &&
      (s.seqlen_q_ori == 1 || s.num_groups == 1))
    b.softmax_lse = targets.lse_out.view({s.batch_size, s.num_heads_k, s.seqlen_q});
  if (!b.softmax_lse.defined())
    b.softmax_lse = at::empty({s.batch_size, s.num_heads_k, s.seqlen_q}, opts.dtype(at::kFloat));
  // Both split buffers in one allocation: the partial rows first (16-byte copies; the allocation
  // is aligned), their log-sum-exps after them (a multiple of 512 floats further on).
  const int num_slots = s.batch_size + num_sm_parts;
  const int64_t accum_rows = int64_t(num_slots) * s.num_heads_k * s.seqlen_q;
  at::Tensor accum = at::empty({accum_rows * (head_size_v + 1)}, opts.dtype(at::kFloat));
  b.out_accum = accum.narrow(0, 0, accum_rows * head_size_v)
                    .view({num_slots, s.num_heads_k, s.seqlen_q, head_size_v});
  b.softmax_lse_accum = accum.narrow(0, accum_rows * head_size_v, accum_rows)
                            .view({num_slots, s.num_heads_k, s.seqlen_q});
  return b;
}

// Start and strides of the first three dimensions of a 4-d operand.
vesk::launch::Operand operand(const at::Tensor& t) {
  return {t.data_ptr(), t.stride(0), t.stride(-3), t.stride(-2)};
}

// The record of the call (q folded).
Vesk_fwd_mla_params describe_call(const CallShape& s, const at::Tensor& q, const at::Tensor& kcache,
                                  const at::Tensor& vcache, int64_t head_size_v,
                                  const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                  double softmax_scale, const at::Tensor& tile_scheduler_metadata,
                                  const at::Tensor& num_splits, const CallBuffers& b) {
  vesk::launch::AttentionCall call;
  call.batch_size = s.batch_size;
  call.seqlen_q = s.seqlen_q;
  call.head_size = s.head_size;
  call.head_size_v = static_cast<int>(head_size_v);
  call.num_heads = s.num_heads_k;
  call.num_groups = s.num_groups;
  call.is_causal = s.is_causal;
  call.softmax_scale = softmax_scale;
  call.seqlens_k = seqlens_k.data_ptr<int>();
  call.q = operand(q);
  call.k = operand(kcache);
  call.v = operand(vcache);
  call.out = operand(b.out);
  call.softmax_lse = b.softmax_lse.data_ptr();
  call.block_table = block_table.data_ptr<int>();
  call.block_table_batch_stride = block_table.stride(0);
  call.page_block_size = s.page_block_size;
  call.tile_scheduler_metadata = tile_scheduler_metadata.data_ptr<int>();
  call.num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));
  call.num_splits = num_splits.data_ptr<int>();
  call.softmax_lse_accum = b.softmax_lse_accum.data_ptr();
  call.out_accum = b.out_accum.data_ptr();
  call.num_blocks = s.num_blocks;
  call.block_table_cols = s.max_num_blocks_per_seq;
  call.num_accum_slots = s.batch_size + call.num_sm_parts;
  return vesk::launch::make_record(call);
}

// A call after its checks, with the query folded, the buffers allocated and the record filled:
// what is left is the launch and the unfolding.
struct PreparedCall {
  CallShape shape;
  at::Tensor q;  // folded
  CallBuffers buffers;
  Vesk_fwd_mla_params params;
};

// `guard` makes q's device current from the allocations on, for the caller's launches too.
PreparedCall prepare_call(KeyCache format, std::optional<vesk::context::Guard>& guard,
                          const at::Tensor& q, const at::Tensor& kcache,
                          const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                          const at::Tensor& seqlens_k, const at::Tensor& block_table,
                          const double softmax_scale, bool is_causal,
                          const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                          const OutputTargets& targets) {
  // Without vcache_ the key cache serves as value cache: values are its first head_size_v columns.
  const at::Tensor vcache = vcache_.has_value() ? vcache_.value() : kcache;
  PreparedCall c;
  c.shape = check_arguments(format, q, kcache, vcache, vcache_.has_value(), head_size_v, seqlens_k,
                            block_table, is_causal);
  c.q = fold_query(q, c.shape);
  check_call_limits(format, c.q, kcache, vcache, head_size_v, c.shape, seqlens_k, block_table,
                    tile_scheduler_metadata, num_splits);
  check_softmax_scale(softmax_scale);
  if (targets.out.defined()) check_output_targets(targets, q, c.shape, head_size_v);
  guard.emplace(c.q);
  c.buffers = allocate(c.q, c.shape, head_size_v, static_cast<int>(tile_scheduler_metadata.size(0)),
                       targets);
  c.params = describe_call(c.shape, c.q, kcache, vcache, head_size_v, seqlens_k, block_table,
                           softmax_scale, tile_scheduler_metadata, num_splits, c.buffers);
  return c;
}

// The query types the kernels are instantiated for. Checked after the allocations, as the
// argument checks only compare q's type with kcache's.
enum class QueryType { bf16, fp16 };
QueryType check_query_type(const at::Tensor& q) {
  if (q.dtype() == at::kBFloat16) return QueryType::bf16;
  TORCH_CHECK(q.dtype() == at::kHalf, "Unsupported tensor dtype for query");
  return QueryType::fp16;
}

template <typename T>
void run_attention(KeyCache format, Vesk_fwd_mla_params& params, cudaStream_t stream) {
  launch_or_raise([&] {
    if (format == KeyCache::fp8) {
      run_mha_fwd_splitkv_mla_fp8<T>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla<T, kHeadSize>(params, stream);
    }
  });
}

// One attention call over either cache: checks, launches, unfolding. `q` is rebound to the
// folded query. With out= buffers (`targets`) the results are written into them and returned.
std::vector<at::Tensor> attention_call(KeyCache format, at::Tensor& q, const at::Tensor& kcache,
                                       const std::optional<at::Tensor>& vcache_,
                                       const int64_t head_size_v, const at::Tensor& seqlens_k,
                                       const at::Tensor& block_table, const double softmax_scale,
                                       bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                       const at::Tensor& num_splits,
                                       const OutputTargets& targets = {}) {
  std::optional<vesk::context::Guard> guard;
  PreparedCall c =
      prepare_call(format, guard, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                   softmax_scale, is_causal, tile_scheduler_metadata, num_splits, targets);
  q = c.q;
  const QueryType type = check_query_type(q);
  if (checked_mode())
    check_attention_values(kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits,
                           c.shape.seqlen_q, c.shape.num_heads_k);
  vesk::context::LaunchBuffers buffers;
  buffers.add(q, "q")
      .add(kcache, "kcache")
      .add(seqlens_k, "seqlens_k")
      .add(block_table, "block_table")
      .add(tile_scheduler_metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits")
      .add(c.buffers.out, "out")
      .add(c.buffers.softmax_lse, "softmax_lse")
      .add(c.buffers.softmax_lse_accum, "softmax_lse_accum")
      .add(c.buffers.out_accum, "out_accum");
  const cudaStream_t stream = vesk::context::current_stream();
  if (type == QueryType::bf16) {
    run_attention<cutlass::bfloat16_t>(format, c.params, stream);
  } else {
    run_attention<cutlass::half_t>(format, c.params, stream);
  }

  // Unfold back to the caller's heads.
  const CallShape& s = c.shape;
  const auto unfolded_out = [&] {
    return c.buffers.out
        .view({s.batch_size, s.seqlen_q_ori, s.num_groups, s.num_heads_k, head_size_v})
        .transpose(2, 3)
        .reshape({s.batch_size, s.seqlen_q_ori, s.num_heads_ori, head_size_v});
  };
  const auto unfolded_lse = [&] {
    return c.buffers.softmax_lse.view({s.batch_size, s.num_heads_k, s.seqlen_q_ori, s.num_groups})
        .transpose(2, 3)
        .reshape({s.batch_size, s.num_heads_ori, s.seqlen_q_ori});
  };
  if (!targets.out.defined()) return {unfolded_out(), unfolded_lse()};
  // Results the kernels wrote into a temporary, copied once (stream-ordered, capture-safe) into
  // the caller's buffers seen in folded order: head h = key head * num_groups + group.
  if (!c.buffers.out.is_alias_of(targets.out)) {
    const at::Tensor& t = targets.out;
    t.as_strided({s.batch_size, s.seqlen_q_ori, s.num_groups, s.num_heads_k, head_size_v},
                 {t.stride(0), t.stride(1), t.stride(2), s.num_groups * t.stride(2), t.stride(3)},
                 t.storage_offset())
        .copy_(c.buffers.out.view(
            {s.batch_size, s.seqlen_q_ori, s.num_groups, s.num_heads_k, head_size_v}));
  }
  if (!c.buffers.softmax_lse.is_alias_of(targets.lse_out)) {
    const at::Tensor& t = targets.lse_out;
    t.as_strided({s.batch_size, s.num_heads_k, s.seqlen_q_ori, s.num_groups},
                 {t.stride(0), s.num_groups * t.stride(1), t.stride(2), t.stride(1)},
                 t.storage_offset())
        .copy_(c.buffers.softmax_lse.view(
            {s.batch_size, s.num_heads_k, s.seqlen_q_ori, s.num_groups}));
  }
  return {targets.out, targets.lse_out};
}

}  // namespace
}  // namespace vesk::ops

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return vesk::ops::attention_call(vesk::ops::KeyCache::element, q, kcache, vcache_, head_size_v,
                                   seqlens_k, block_table, softmax_scale, is_causal,
                                   tile_scheduler_metadata, num_splits);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  at::Tensor q_handle = q;  // rebound to the folded query
  return vesk::ops::attention_call(vesk::ops::KeyCache::fp8, q_handle, kcache, std::nullopt,
                                   head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                   tile_scheduler_metadata, num_splits);
}

Vesk_fwd_mla_params mha_fwd_kvcache_mla_record(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits) {
  std::optional<vesk::context::Guard> guard;
  vesk::ops::PreparedCall c = vesk::ops::prepare_call(
      vesk::ops::KeyCache::element, guard, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
      softmax_scale, is_causal, tile_scheduler_metadata, num_splits, {});
  q = c.q;
  return c.params;
}

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                             const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal,
                             const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& lse_out) {
  at::Tensor q_handle = q;  // rebound to the folded query
  vesk::ops::attention_call(vesk::ops::KeyCache::element, q_handle, kcache, vcache_, head_size_v,
                            seqlens_k, block_table, softmax_scale, is_causal,
                            tile_scheduler_metadata, num_splits, {out, lse_out});
}

void mha_fwd_kvcache_mla_fp8_out(const at::Tensor& q, const at::Tensor& kcache,
                                 const int64_t head_size_v, const at::Tensor& seqlens_k,
                                 const at::Tensor& block_table, const double softmax_scale,
                                 bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                 const at::Tensor& num_splits, at::Tensor& out,
                                 at::Tensor& lse_out) {
  at::Tensor q_handle = q;  // rebound to the folded query
  vesk::ops::attention_call(vesk::ops::KeyCache::fp8, q_handle, kcache, std::nullopt, head_size_v,
                            seqlens_k, block_table, softmax_scale, is_causal,
                            tile_scheduler_metadata, num_splits, {out, lse_out});
}
