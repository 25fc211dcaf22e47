// Merges of partial softmax states by their log-sum-exps: the combine kernel (the split partials
// of the sequences the scheduler cut, into the final rows and softmax_lse) and the merge kernel
// (k partial states of the same rows given by the caller), over one shared arithmetic.
#pragma once

#include <cmath>
#include <type_traits>

#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk {

// Threads of a combine or merge block: four output columns each.
inline constexpr int kCombineThreads = 128;

// The merge of one row's parts, run by the 32 lanes of one warp: lane l holds in v the
// log-sum-exps of parts l, l + 32, l + 64, ... (-inf for an empty part and past the last part).
// Replaces each by the part's weight exp(v_i - m) / sum_j exp(v_j - m), m the largest lse, and
// returns the merged log-sum-exp m + ln(sum). The weights are formed from differences to m, not
// to the merged lse, whose float32 rounding grows with its magnitude (exp(v_i - lse) no longer
// sums to 1 for lse ~ 1e7); so they sum to 1 up to rounding whatever the scores' scale. Every part
// empty: weights 0, lse +inf. A NaN lse: fmaxf drops it, the sum does not, so the lse and every
// weight are NaN and the merged row is NaN.
template <int kLanes>
VESK_DEVICE float merge_lse_weights(float (&v)[kLanes]) {
  float max_lse = -INFINITY;
  CUTE_UNROLL
  for (int j = 0; j < kLanes; ++j) max_lse = fmaxf(max_lse, v[j]);
  max_lse = warp_allreduce(max_lse, WarpMax{});
  if (max_lse == -INFINITY) max_lse = 0.f;
  CUTE_UNROLL
  for (int j = 0; j < kLanes; ++j) v[j] = expf(v[j] - max_lse);
  float sum = v[0];
  CUTE_UNROLL
  for (int j = 1; j < kLanes; ++j) sum += v[j];
  sum = warp_allreduce(sum, WarpSum{});
  const bool empty = sum == 0.f;
  CUTE_UNROLL
  for (int j = 0; j < kLanes; ++j) v[j] = empty ? 0.f : v[j] / sum;
  return empty ? INFINITY : logf(sum) + max_lse;
}

// A thread's four columns of the merged row: sum over the parts i = 0 .. count - 1, in order, of
// weight[i] x load(i) (load(i): part i's four columns as float4), one fused multiply-add per
// column and part. Four parts per pass with their loads issued first, then the remainder.
// `weight` is a 16-byte aligned shared array.
template <class Load>
VESK_DEVICE float4 weighted_sum4(const float* weight, int count, Load&& load) {
  float4 acc = {0.f, 0.f, 0.f, 0.f};
  auto fma4 = [](float s, const float4& v, float4& a) {
    a.x = fmaf(s, v.x, a.x);
    a.y = fmaf(s, v.y, a.y);
    a.z = fmaf(s, v.z, a.z);
    a.w = fmaf(s, v.w, a.w);
  };
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    float4 v[4];
    CUTE_UNROLL
    for (int u = 0; u < 4; ++u) v[u] = load(i + u);
    const float4 s = *reinterpret_cast<const float4*>(&weight[i]);
    fma4(s.x, v[0], acc);
    fma4(s.y, v[1], acc);
    fma4(s.z, v[2], acc);
    fma4(s.w, v[3], acc);
  }
  for (; i < count; ++i) fma4(weight[i], load(i), acc);
  return acc;
}

// Four consecutive elements, one aligned vector access (8 bytes for 16-bit types, 16 for float).
template <typename Element>
struct alignas(4 * sizeof(Element)) Vec4 {
  Element v[4];
};
template <typename Element>
VESK_DEVICE float4 load4(const Element* p) {
  const Vec4<Element> x = *reinterpret_cast<const Vec4<Element>*>(p);
  return {float(x.v[0]), float(x.v[1]), float(x.v[2]), float(x.v[3])};
}
template <typename Element>
VESK_DEVICE void store4(Element* p, const float4& acc) {
  *reinterpret_cast<Vec4<Element>*>(p) =
      Vec4<Element>{{Element(acc.x), Element(acc.y), Element(acc.z), Element(acc.w)}};
}

// Block (batch_idx, h, r) merges the splits of sequence batch_idx for head h, query row r by their
// log-sum-exp; sequences with exactly one split were written whole by the attention kernel.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
VESK_KERNEL(128)
vesk_fwd_splitkv_mla_combine_kernel(Vesk_fwd_mla_params params) {
  constexpr int kNThreads = kCombineThreads;
  constexpr int kLseLanes = kMaxSplits / 32;  // split log-sum-exp values per lane of warp 0
  static_assert(kHeadDimV == 4 * kNThreads && kMaxSplits % 32 == 0);
  static_assert(std::is_same_v<ElementAccum, float>, "the merge arithmetic is float32");
  // Weight of split i in the merged row, its share of the softmax mass.
  VESK_SHARED_ARRAY(ElementAccum, split_weight, kMaxSplits, 16);

  const int tidx = threadIdx.x;
  const int hs = params.seqlen_q * params.num_heads;
  const int bidx = blockIdx.x;
  const int batch_idx = bidx / hs;
  const int hs_idx = bidx - batch_idx * hs;
  const int bidh = hs_idx / params.seqlen_q;
  const int row = hs_idx - bidh * params.seqlen_q;
  Element* out =
      static_cast<Element*>(params.out_ptr) + index_t(batch_idx) * params.out_batch_stride +
      index_t(bidh) * params.out_head_stride + index_t(row) * params.out_row_stride + 4 * tidx;

  // One split: the attention kernel wrote the row (NaN when num_splits does not fit the call).
  // Otherwise the sequence needs between 2 and kMaxSplits slots inside the accumulators (every
  // sequence of a plan has at least one split); if not, the row is NaN and nothing is read.
  const int split_offset = params.num_splits_ptr[batch_idx];
  const int split_end = params.num_splits_ptr[batch_idx + 1];
  const long long count = static_cast<long long>(split_end) - split_offset;
  if (count == 1) return;
  const int actual_num_splits = static_cast<int>(count);
  if (!(count >= 2 && split_offset >= 0 && split_end <= params.num_accum_slots &&
        count <= kMaxSplits)) {
    if (tidx == 0) static_cast<float*>(params.softmax_lse_ptr)[bidx] = NAN;
    store4(out, float4{NAN, NAN, NAN, NAN});
    return;
  }

  // Accumulator rows are addressed in 64-bit: slot * hs * 512 passes 2^31 for large plans.
  const index_t lse_base = index_t(split_offset) * hs + hs_idx;
  const ElementAccum* lse_accum =
      static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr) + lse_base;

  if (tidx < 32) {
    ElementAccum v[kLseLanes];
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) {
      const int i = tidx + 32 * j;
      v[j] = i < actual_num_splits ? lse_accum[index_t(i) * hs] : -INFINITY;
    }
    const ElementAccum lse = merge_lse_weights(v);
    if (tidx == 0) static_cast<float*>(params.softmax_lse_ptr)[bidx] = lse;
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) {
      const int i = tidx + 32 * j;
      if (i < actual_num_splits) split_weight[i] = v[j];
    }
  }
  __syncthreads();

  // Thread t owns columns 4t .. 4t + 3.
  const index_t split_step = index_t(hs) * kHeadDimV;
  const ElementAccum* oaccum =
      static_cast<const ElementAccum*>(params.out_accum_ptr) + lse_base * kHeadDimV + 4 * tidx;
  store4(out, weighted_sum4(split_weight, actual_num_splits,
                            [&](int i) { return load4(oaccum + i * split_step); }));
}

// Block `row` merges the parts of one row of Vesk_merge_params (see there): its merged
// log-sum-exp and its 512 columns, each thread four of them. An empty part (lse +inf, the
// attention operators' "no keys", or -inf) has weight 0 and its columns are not read.
template <typename Element, int kMaxParts>
VESK_KERNEL(128)
vesk_merge_attention_states_kernel(Vesk_merge_params params) {
  constexpr int kLanes = kMaxParts / 32;
  static_assert(kMaxParts % 32 == 0);
  VESK_SHARED_ARRAY(float, part_weight, kMaxParts, 16);
  VESK_SHARED_ARRAY(bool, part_empty, kMaxParts, 16);

  const int tidx = threadIdx.x;
  const int64_t row = blockIdx.x;
  const int64_t i2 = row % params.row_sizes[2];
  const int64_t i01 = row / params.row_sizes[2];
  const int64_t i1 = i01 % params.row_sizes[1];
  const int64_t i0 = i01 / params.row_sizes[1];
  auto offset = [&](const int64_t(&stride)[3]) {
    return i0 * stride[0] + i1 * stride[1] + i2 * stride[2];
  };
  const float* lse_parts = params.lse_parts_ptr + offset(params.lse_parts_row_stride);
  const Element* out_parts = static_cast<const Element*>(params.out_parts_ptr) +
                             offset(params.out_parts_row_stride) + 4 * tidx;
  const int num_parts = params.num_parts;

  if (tidx < 32) {
    float v[kLanes];
    bool empty[kLanes];
    CUTE_UNROLL
    for (int j = 0; j < kLanes; ++j) {
      const int i = tidx + 32 * j;
      const float lse = i < num_parts ? lse_parts[i * params.lse_part_stride] : -INFINITY;
      empty[j] = fabsf(lse) == INFINITY;
      v[j] = empty[j] ? -INFINITY : lse;
    }
    const float lse = merge_lse_weights(v);
    if (tidx == 0) params.lse_ptr[offset(params.lse_row_stride)] = lse;
    CUTE_UNROLL
    for (int j = 0; j < kLanes; ++j) {
      const int i = tidx + 32 * j;
      if (i < num_parts) {
        part_weight[i] = v[j];
        part_empty[i] = empty[j];
      }
    }
  }
  __syncthreads();

  Element* out = static_cast<Element*>(params.out_ptr) + offset(params.out_row_stride) + 4 * tidx;
  store4(out, weighted_sum4(part_weight, num_parts, [&](int i) {
           return part_empty[i] ? float4{0.f, 0.f, 0.f, 0.f}
                                : load4(out_parts + i * params.out_part_stride);
         }));
}

}  // namespace vesk
