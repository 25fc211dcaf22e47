// Combine kernel: merges the split partials of the sequences the scheduler cut, by their
// log-sum-exp, into the final rows and softmax_lse.
#pragma once

#include <cmath>
#include <cstring>

#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk {

// Threads of a combine block: four output columns each.
inline constexpr int kCombineThreads = 128;

// Block (batch_idx, h, r) merges the splits of sequence batch_idx for head h, query row r by their
// log-sum-exp; sequences with exactly one split were written whole by the attention kernel.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
VESK_KERNEL(128)
vesk_fwd_splitkv_mla_combine_kernel(Vesk_fwd_mla_params params) {
  constexpr int kNThreads = kCombineThreads;
  constexpr int kLseLanes = kMaxSplits / 32;  // split log-sum-exp values per lane of warp 0
  static_assert(kHeadDimV == 4 * kNThreads && kMaxSplits % 32 == 0);
  // Weight of split i in the merged row: exp(lse_i - lse), its share of the softmax mass.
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
  auto store_out = [&](const float4& acc) {
    const Element o[4] = {Element(acc.x), Element(acc.y), Element(acc.z), Element(acc.w)};
    uint2 packed;
    ::memcpy(&packed, o, sizeof(packed));
    *reinterpret_cast<uint2*>(out) = packed;
  };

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
    store_out(float4{NAN, NAN, NAN, NAN});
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
    ElementAccum max_lse = -INFINITY;
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) max_lse = fmaxf(max_lse, v[j]);
    max_lse = warp_allreduce(max_lse, WarpMax{});
    if (max_lse == -INFINITY) max_lse = 0.f;
    ElementAccum sum = expf(v[0] - max_lse);
    CUTE_UNROLL
    for (int j = 1; j < kLseLanes; ++j) sum += expf(v[j] - max_lse);
    sum = warp_allreduce(sum, WarpSum{});
    // fmaxf drops NaN, the sum does not: a NaN split gives NaN lse, and NaN rows through its
    // scale. A sum of 0 means no split saw a key.
    const ElementAccum lse = sum == 0.f ? INFINITY : logf(sum) + max_lse;
    if (tidx == 0) static_cast<float*>(params.softmax_lse_ptr)[bidx] = lse;
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) {
      const int i = tidx + 32 * j;
      if (i < actual_num_splits) split_weight[i] = expf(v[j] - lse);
    }
  }
  __syncthreads();

  // Thread t owns columns 4t .. 4t + 3; four splits per pass, then the remainder.
  const index_t split_step = index_t(hs) * kHeadDimV;
  const ElementAccum* oaccum =
      static_cast<const ElementAccum*>(params.out_accum_ptr) + lse_base * kHeadDimV + 4 * tidx;
  float4 acc = {0.f, 0.f, 0.f, 0.f};
  auto fma4 = [](float s, const float4& v, float4& a) {
    a.x = fmaf(s, v.x, a.x);
    a.y = fmaf(s, v.y, a.y);
    a.z = fmaf(s, v.z, a.z);
    a.w = fmaf(s, v.w, a.w);
  };
  int i = 0;
  for (; i + 4 <= actual_num_splits; i += 4) {
    float4 v[4];
    CUTE_UNROLL
    for (int u = 0; u < 4; ++u)
      v[u] = *reinterpret_cast<const float4*>(oaccum + (i + u) * split_step);
    const float4 s = *reinterpret_cast<const float4*>(&split_weight[i]);
    fma4(s.x, v[0], acc);
    fma4(s.y, v[1], acc);
    fma4(s.z, v[2], acc);
    fma4(s.w, v[3], acc);
  }
  for (; i < actual_num_splits; ++i)
    fma4(split_weight[i], *reinterpret_cast<const float4*>(oaccum + i * split_step), acc);

  store_out(acc);
}

}  // namespace vesk
