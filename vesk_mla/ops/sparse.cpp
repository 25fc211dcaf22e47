// Sparse attention: every query token attends to its own cache slots (indices), over the 16-bit or
// the FP8 cache. The kernels see one "sequence" per (sequence, token) pair, whose rows are the
// token's heads and whose keys are the first min(topk_length[b], topk) entries of its indices
// (negative entries no key); the plan is get_mla_metadata's over the pairs' key counts.
#include <c10/util/Exception.h>

#include <optional>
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

// Sizes read from the arguments once, by check_sparse_arguments, so that the value checks, the
// output view and the kernel record all work from the same numbers. The fields have no
// initialisers, so the struct is meaningful only as that function returns it.
struct SparseShape {
  int batch_size, seqlen_q, num_heads, topk, num_blocks;
  int pairs;  // batch_size * seqlen_q: the kernels' sequences
  bool fp8;   // kcache holds FP8 rows
};

// Every check of the arguments, in the order callers see them (the fake kernel makes the same).
SparseShape check_sparse_arguments(const at::Tensor& q, const at::Tensor& kcache,
                                   const at::Tensor& indices,
                                   const std::optional<at::Tensor>& topk_length,
                                   const double softmax_scale,
                                   const at::Tensor& tile_scheduler_metadata,
                                   const at::Tensor& num_splits) {
  // The kernels are built for sm_90a (platform/device.h), whose architecture-specific instructions
  // run on compute capability 9.0 alone, so newer devices are refused as well as older ones.
  const auto props = vesk::context::current_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);
  TORCH_CHECK(q.dtype() == at::kBFloat16 || q.dtype() == at::kHalf,
              "q must have dtype torch.bfloat16 or torch.float16");
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_blocks, 64, 1, 576) or, for the FP8 cache, "
              "(num_blocks, 64, 1, 656)");
  SparseShape s;
  // Raw bytes count as FP8 codes too, so the dtype alone selects the FP8 path; the row width is
  // then held to that choice below.
  s.fp8 = kcache.dtype() == at::kFloat8_e4m3fn || kcache.dtype() == at::kByte;
  // A 16-bit cache must share q's dtype because sparse_call picks a single element type, from q,
  // for the whole launch.
  TORCH_CHECK(s.fp8 || kcache.dtype() == q.dtype(),
              "kcache must have q's dtype, or dtype torch.float8_e4m3fn or torch.uint8 (the FP8 "
              "cache)");
  CHECK_DEVICE(q);
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(indices);
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, 576)");
  TORCH_CHECK(q.stride(-1) == 1, "q must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "kcache must have contiguous last dimension");
  s.batch_size = static_cast<int>(q.size(0));
  s.seqlen_q = static_cast<int>(q.size(1));
  s.num_heads = static_cast<int>(q.size(2));
  TORCH_CHECK(q.size(3) == kHeadSize, "q must have head size ", kHeadSize, ", got ", q.size(3));
  // Zero sizes stop here; later code divides by seqlen_q to get from a pair back to its sequence.
  TORCH_CHECK(s.batch_size > 0 && s.seqlen_q > 0 && s.num_heads > 0,
              "q must have at least one sequence, query token and head");
  // Counted in elements of kcache. An FP8 element is one byte, so the byte count serves as the
  // size of the last dimension.
  const int64_t row = s.fp8 ? vesk::config::kFp8RowBytes : kHeadSize;
  s.num_blocks = cache_pages(kcache);
  // Tested ahead of the general shape check so that a wrong FP8 row width gets its own message.
  if (s.fp8) TORCH_CHECK(kcache.size(3) == row, fp8_row_message(kcache));
  TORCH_CHECK(kcache.size(1) == kPageBlockSize && kcache.size(2) == 1 && kcache.size(3) == row,
              "kcache must have shape (num_blocks, ", kPageBlockSize, ", 1, ", row, "), got ",
              kcache.sizes());

  TORCH_CHECK(indices.dtype() == at::kInt, "indices must have dtype torch.int32");
  TORCH_CHECK(indices.dim() == 3, "indices must have shape (batch_size, seqlen_q, topk), got ",
              indices.dim(), " dimensions");
  TORCH_CHECK(indices.size(0) == s.batch_size && indices.size(1) == s.seqlen_q,
              "indices must have shape (batch_size, seqlen_q, topk) = (", s.batch_size, ", ",
              s.seqlen_q, ", topk), got ", indices.sizes());
  TORCH_CHECK(indices.size(2) > 0, "indices must hold at least one entry per token (topk > 0)");
  // The record carries only the stride between rows of indices, so the entries within a row must
  // be adjacent.
  TORCH_CHECK(indices.stride(-1) == 1, "indices must have contiguous last dimension");
  s.topk = static_cast<int>(indices.size(2));
  if (topk_length.has_value()) {
    const at::Tensor& l = topk_length.value();
    TORCH_CHECK(l.dtype() == at::kInt, "topk_length must have dtype torch.int32");
    TORCH_CHECK(vesk::context::holds(l), "topk_length must be on " VESK_DEVICE_NAME);
    TORCH_CHECK(l.dim() == 1 && l.size(0) == s.batch_size,
                "topk_length must have shape (batch_size) = (", s.batch_size, ")");
    // Only the data pointer reaches the record, with no stride beside it, so the lengths must be
    // packed.
    TORCH_CHECK(l.is_contiguous(), "topk_length must be contiguous");
  }
  // A plan covers fewer than MaxBatchSize sequences, here (sequence, token) pairs.
  TORCH_CHECK(int64_t(s.batch_size) * s.seqlen_q < MaxBatchSize,
              "batch_size * seqlen_q must be below ", MaxBatchSize,
              " (one plan entry per (sequence, token) pair, and a plan holds fewer than ",
              MaxBatchSize, " entries: split the tokens into several calls), got ",
              int64_t(s.batch_size) * s.seqlen_q);
  // The check above formed this product in 64 bits, so an oversized batch fails there instead of
  // wrapping here.
  s.pairs = s.batch_size * s.seqlen_q;

  // Rows of q and of the cache are fetched with 16-byte copies.
  TORCH_CHECK(aligned_16(q, 3) && aligned_16(kcache, 3),
              "q and kcache must start on 16-byte boundaries with strides that are multiples of "
              "16 bytes");
  check_plan_given(tile_scheduler_metadata, num_splits);
  check_scheduler_metadata(tile_scheduler_metadata);
  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  CHECK_CONTIGUOUS(num_splits);
  // One plan entry per (sequence, token) pair: the plan of get_mla_metadata over the pairs.
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) >= int64_t(s.pairs) + 1,
              "num_splits must hold at least batch_size * seqlen_q + 1 entries (a plan over the "
              "(sequence, token) pairs)");

  // Holds pointers to the caller's tensors, which outlive this local list; the names go into the
  // error message.
  std::vector<std::pair<const char*, const at::Tensor*>> others = {
      {"kcache", &kcache},
      {"indices", &indices},
      {"tile_scheduler_metadata", &tile_scheduler_metadata},
      {"num_splits", &num_splits}};
  if (topk_length.has_value()) others.emplace_back("topk_length", &topk_length.value());
  // The record holds raw addresses and is launched on one stream, so being on some GPU is not
  // enough: each tensor must share q's device.
  for (const auto& [name, t] : others)
    TORCH_CHECK(t->device() == q.device(), name, " must be on q's device (", q.device(), "), got ",
                t->device());
  check_softmax_scale(softmax_scale);
  return s;
}

// Checked mode: topk_length within [0, topk], every key's slot inside the cache (the first one
// that is not is named), and the plan equal to a fresh one of the pairs' key counts.
void check_sparse_values(const SparseShape& s, const at::Tensor& indices,
                         const std::optional<at::Tensor>& topk_length,
                         const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  // Comes before the host copies below, because they have to wait for the device, which CUDA does
  // not allow while a graph is being captured.
  TORCH_CHECK(!vesk::context::capturing(),
              "checked mode (VESK_MLA_CHECKED) reads the index tensors on the host and cannot run "
              "under CUDA-graph capture; capture with VESK_MLA_CHECKED=0");
  // Without topk_length each sequence keeps the full topk as its length.
  std::vector<int> lengths(s.batch_size, s.topk);
  if (topk_length.has_value()) {
    const at::Tensor l = topk_length->to(at::kCPU).contiguous();
    for (int b = 0; b < s.batch_size; ++b) {
      const int v = l.data_ptr<int>()[b];
      // Stricter than the kernels' min(topk_length[b], topk): a length above topk is an error here
      // rather than being cut down.
      TORCH_CHECK(v >= 0 && v <= s.topk, "topk_length[", b, "] = ", v,
                  " is not within [0, topk = ", s.topk, "]");
      lengths[b] = v;
    }
  }
  const at::Tensor idx = indices.to(at::kCPU).contiguous();
  const int* v = idx.data_ptr<int>();
  // Valid slots run from 0 to num_slots - 1: with 3 pages of 64 rows, slot 191 passes and 192 is
  // reported.
  const int64_t num_slots = int64_t(s.num_blocks) * kPageBlockSize;
  for (int b = 0; b < s.batch_size; ++b)
    for (int t = 0; t < s.seqlen_q; ++t)
      for (int k = 0; k < lengths[b]; ++k) {
        // Row-major offset into the packed host copy. With seqlen_q = 3 and topk = 4, entry
        // [1][2][1] is at (1 * 3 + 2) * 4 + 1 = 21.
        const int slot = v[(int64_t(b) * s.seqlen_q + t) * s.topk + k];
        // Only the upper bound is tested, since a negative entry means no key. Entries at or past
        // the sequence's length are not looked at, so they may hold anything.
        TORCH_CHECK(slot < num_slots, "indices[", b, "][", t, "][", k, "] = ", slot,
                    " is not a slot of kcache (num_blocks x ", kPageBlockSize, " = ", num_slots,
                    " slots)");
      }
  // The same two numbers that sparse_call puts in the record as seqlen_q and num_heads: the
  // token's heads are the rows, under a single folded head.
  check_plan_parts(tile_scheduler_metadata, s.num_heads, 1);
  std::vector<int> pair_keys(s.pairs);
  // Tokens of one sequence share its length: lengths {5, 2} with seqlen_q = 3 give {5, 5, 5, 2, 2,
  // 2}. Negative entries within the length still count, so the plan must be made from these
  // lengths and not from the number of usable keys.
  for (int p = 0; p < s.pairs; ++p) pair_keys[p] = lengths[p / s.seqlen_q];
  check_plan(pair_keys.data(), s.pairs, "the (sequence, token) pairs' key counts",
             tile_scheduler_metadata, num_splits);
}

// The caller's out [batch, seqlen_q, heads, 512] as the kernels' [pairs, heads, 1, 512], when one
// stride per pair reaches it (pair p is token p % seqlen_q of sequence p / seqlen_q).
std::optional<at::Tensor> pair_out_view(const at::Tensor& out, const SparseShape& s) {
  int64_t pair_stride = out.stride(1);
  // With one token per sequence, consecutive pairs are consecutive sequences, so the step is the
  // batch stride; the stride of a size-1 dimension says nothing about the layout.
  if (s.seqlen_q == 1) {
    pair_stride = out.stride(0);
  } else if (s.batch_size > 1 && out.stride(0) != s.seqlen_q * out.stride(1)) {
    // The last token of one sequence must be followed, one token stride on, by the first of the
    // next. With seqlen_q = 3 and a token stride of 4096, the batch stride must be 12288; a padded
    // 16384 gives no view. A single sequence has no such step, so its batch stride is not
    // compared.
    return std::nullopt;
  }
  // Shares out's storage, so kernel writes land in the caller's buffer. Passing the storage offset
  // keeps a sliced out starting at its own first element. The third stride belongs to a size-1
  // dimension and is never stepped.
  return out.as_strided({s.pairs, s.num_heads, 1, kHeadSizeV},
                        {pair_stride, out.stride(2), s.num_heads * out.stride(2), out.stride(3)},
                        out.storage_offset());
}

// Turns the runtime cache format into a template argument; T is q's element type, so the two
// callers reach four kernel variants between them.
template <typename T>
void run_sparse(bool fp8, Vesk_fwd_mla_params& params, cudaStream_t stream) {
  launch_or_raise([&] {
    if (fp8) {
      run_mha_fwd_splitkv_mla_sparse<T, true>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla_sparse<T, false>(params, stream);
    }
  });
}

}  // namespace
}  // namespace vesk::ops

namespace vesk::ops {
namespace {

// One sparse call; with out= buffers (`out_target`, `lse_target` defined) the results are written
// into them: directly where their layout is the kernels' (out whose pairs one stride reaches;
// lse_out contiguous with one query token per sequence), else through a temporary copied into them
// after the launches.
std::vector<at::Tensor> sparse_call(const at::Tensor& q, const at::Tensor& kcache,
                                    const at::Tensor& indices,
                                    const std::optional<at::Tensor>& topk_length,
                                    const double softmax_scale,
                                    const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, const at::Tensor& out_target,
                                    const at::Tensor& lse_target) {
  const SparseShape s = check_sparse_arguments(q, kcache, indices, topk_length, softmax_scale,
                                               tile_scheduler_metadata, num_splits);
  // out_target alone tells the two modes apart: the entry points below pass either both buffers or
  // neither.
  if (out_target.defined()) {
    check_output_buffer(out_target, "out", {s.batch_size, s.seqlen_q, s.num_heads, kHeadSizeV},
                        q.scalar_type(), q);
    check_output_buffer(lse_target, "lse_out", {s.batch_size, s.num_heads, s.seqlen_q}, at::kFloat,
                        q);
    check_output_rows(out_target);
  }
  // One pair per row of indices: q [pairs, heads, 1, 576] (rows = heads), indices [pairs, topk].
  const at::Tensor qp = q.reshape({s.pairs, s.num_heads, 1, kHeadSize});
  // reshape returns a copy when the batch and token strides do not fold into one pair stride. The
  // record therefore takes its pointer and stride from ip, and likewise from qp for the queries,
  // not from the arguments.
  const at::Tensor ip = indices.reshape({s.pairs, s.topk});
  vesk::context::Guard guard(qp);
  const int num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));
  const auto opts = q.options();
  at::Tensor out, lse;
  if (out_target.defined()) {
    if (auto view = pair_out_view(out_target, s)) out = *view;
    // Both layouts then list the heads of sequence 0, then those of sequence 1, and so on. With
    // more tokens the kernels' layout varies heads fastest and the caller's varies tokens fastest,
    // so no plain view fits.
    if (s.seqlen_q == 1 && lse_target.is_contiguous())
      lse = lse_target.view({s.pairs, 1, s.num_heads});
  }
  if (!out.defined()) out = at::empty({s.pairs, s.num_heads, 1, kHeadSizeV}, opts);
  if (!lse.defined()) lse = at::empty({s.pairs, 1, s.num_heads}, opts.dtype(at::kFloat));
  // Room for each piece of a pair split across parts. A boundary between parts adds at most one
  // piece: 6 pairs over 4 parts make at most 6 + 3 = 9 pieces, within the 10 slots.
  const int num_slots = s.pairs + num_sm_parts;
  const int64_t accum_rows = int64_t(num_slots) * s.num_heads;
  // One float32 allocation for both accumulators, whatever q's dtype: 512 output columns and one
  // log-sum-exp per row. With 10 slots and 8 heads, 80 rows take 41040 floats, the outputs at 0 to
  // 40959 and the log-sum-exps at 40960 to 41039.
  at::Tensor accum = at::empty({accum_rows * (kHeadSizeV + 1)}, opts.dtype(at::kFloat));
  at::Tensor out_accum = accum.narrow(0, 0, accum_rows * kHeadSizeV);
  at::Tensor lse_accum = accum.narrow(0, accum_rows * kHeadSizeV, accum_rows);

  vesk::launch::AttentionCall call;
  call.batch_size = s.pairs;
  // The heads become the query rows of a pair, so one launch scores them all against the same key
  // slots; num_heads is 1 and num_groups repeats the row count to match.
  call.seqlen_q = s.num_heads;
  call.head_size = kHeadSize;
  call.head_size_v = kHeadSizeV;
  call.num_heads = 1;
  call.num_groups = s.num_heads;
  // The rows are heads of one token and have no order among themselves, so a causal mask would
  // have no meaning.
  call.is_causal = false;
  call.softmax_scale = softmax_scale;
  call.q = {qp.data_ptr(), qp.stride(0), qp.stride(1), qp.stride(2)};
  call.k = {kcache.data_ptr(), kcache.stride(0), kcache.stride(1), kcache.stride(2)};
  // Keys and values come from the same cache rows; head_size and head_size_v set the different
  // widths used.
  call.v = call.k;
  call.out = {out.data_ptr(), out.stride(0), out.stride(1), out.stride(2)};
  call.softmax_lse = lse.data_ptr();
  call.page_block_size = kPageBlockSize;
  call.tile_scheduler_metadata = tile_scheduler_metadata.data_ptr<int>();
  call.num_sm_parts = num_sm_parts;
  call.num_splits = num_splits.data_ptr<int>();
  call.softmax_lse_accum = lse_accum.data_ptr();
  call.out_accum = out_accum.data_ptr();
  call.num_blocks = s.num_blocks;
  // Must match the size accum was allocated with, because the kernels bound their split slots by
  // it.
  call.num_accum_slots = num_slots;
  call.indices = ip.data_ptr<int>();
  call.indices_row_stride = ip.stride(0);
  call.topk = s.topk;
  // Indexed by sequence, not by pair. Null stands for no lengths given, which check_sparse_values
  // treats as topk for each sequence.
  call.topk_length = topk_length.has_value() ? topk_length->data_ptr<int>() : nullptr;
  // Leads from a pair to its sequence's length: with 3 tokens per sequence, pair 7 uses
  // topk_length[7 / 3], entry 2.
  call.tokens_per_sequence = s.seqlen_q;
  Vesk_fwd_mla_params params = vesk::launch::make_record(call);

  // Runs before the launch, so a bad slot or a stale plan raises an error before the kernels read
  // the cache or write the caller's buffers.
  if (checked_mode())
    check_sparse_values(s, indices, topk_length, tile_scheduler_metadata, num_splits);
  // Lists the tensors whose addresses the record holds: qp and ip, which may be copies, rather
  // than q and indices. accum goes in whole, as both accumulators are ranges of it.
  vesk::context::LaunchBuffers buffers;
  buffers.add(qp, "q")
      .add(kcache, "kcache")
      .add(ip, "indices")
      .add(tile_scheduler_metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits")
      .add(out, "out")
      .add(lse, "softmax_lse")
      .add(accum, "softmax_lse_accum/out_accum");
  if (topk_length.has_value()) buffers.add(topk_length.value(), "topk_length");
  const cudaStream_t stream = vesk::context::current_stream();
  // The argument checks admit just two dtypes for q, so the other branch is float16.
  if (q.dtype() == at::kBFloat16) {
    run_sparse<cutlass::bfloat16_t>(s.fp8, params, stream);
  } else {
    run_sparse<cutlass::half_t>(s.fp8, params, stream);
  }
  // Back to the caller's layout: out [batch, seqlen_q, heads, 512], lse [batch, heads, seqlen_q].
  const auto caller_out = [&] {
    // Called only when out is a buffer allocated here, which is contiguous, so the view is valid;
    // a caller's strided buffer does not pass through it.
    return out.view({s.batch_size, s.seqlen_q, s.num_heads, kHeadSizeV});
  };
  const auto caller_lse = [&] {
    // With 3 tokens per sequence, head 5 of pair 4 is element [1][1][5] of the view and [1][5][1]
    // after the transpose.
    return lse.view({s.batch_size, s.seqlen_q, s.num_heads}).transpose(1, 2);
  };
  // The transposed lse is generally not in row-major order, so contiguous() copies it where
  // needed; out already is.
  if (!out_target.defined()) return {caller_out(), caller_lse().contiguous()};
  // Results the kernels wrote into a temporary (stream-ordered copies, capture-safe).
  if (!out.is_alias_of(out_target)) out_target.copy_(caller_out());
  // The test compares storage, so it holds exactly when the kernels wrote into the caller's
  // buffer; a temporary has storage of its own and is copied.
  if (!lse.is_alias_of(lse_target)) lse_target.copy_(caller_lse());
  return {out_target, lse_target};
}

}  // namespace
}  // namespace vesk::ops

// Passes undefined tensors as targets, which makes sparse_call allocate the results and return
// them as {out, lse}.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache,
                                                   const at::Tensor& indices,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits) {
  return vesk::ops::sparse_call(q, kcache, indices, topk_length, softmax_scale,
                                tile_scheduler_metadata, num_splits, {}, {});
}

// The returned handles are dropped because they are the caller's own out and lse_out, already
// filled or with their copies queued on the stream.
void mha_fwd_kvcache_mla_sparse_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const at::Tensor& indices,
                                    const std::optional<at::Tensor>& topk_length,
                                    const double softmax_scale,
                                    const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, at::Tensor& out,
                                    at::Tensor& lse_out) {
  vesk::ops::sparse_call(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata,
                         num_splits, out, lse_out);
}
