// Device helpers of the attention kernel: named barrier ids, the (row, column) view of a
// warpgroup accumulator, exp2 / log with subnormal range, per-thread float2 slots in shared
// memory, a waited MMA chain (the scores of both kernels), the P V warpgroup product and row
// scaling of the output accumulator.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vesk_mla/platform/device.h"

namespace vesk::mla {

// Named barriers of the attention block besides barrier 0 (__syncthreads): all count the 256
// threads; warpgroup 0 arrives, warpgroup 1 waits.
// Why these ids: 7 and 8 are the fixed ids of the kernel's two hand-offs (P ready, statistics
// ready), which readers of its SASS look for; 9 and 10, the next free ids, were added for the
// second half of P and the hand-back of a 16-bit key tile's rows 0..31; ids 1 .. 6 stay unused.
// A block holds the barriers 0 .. the highest id used (16 at most): 11, or 10 for the FP8 cache
// (no id 10); tests/python/test_sass.py checks that count, and a new id must update it there.
enum class NamedBarrier : int {
  kPFirstHalfReady = 7,   // P of the tile's keys 0..31 and the rescale factors are in shared memory
  kStatsReady = 8,        // row_max and partial row_sum are in shared memory
  kPSecondHalfReady = 9,  // P of keys 32..63 is in shared memory
  kKeyRowsFree = 10,      // warpgroup 0 is done with keys 0..31 of the tile (S, first P V group)
  kRopeFree = 11,         // warpgroup 0's S of the tile is done (its rope columns are free)
};
VESK_DEVICE void barrier_arrive(NamedBarrier id, int threads) {
  dev::named_barrier_arrive(int(id), threads);
}
VESK_DEVICE void barrier_sync(NamedBarrier id, int threads) {
  dev::named_barrier_sync(int(id), threads);
}

// (row, column) view of an SM90 warpgroup accumulator fragment ((2,2,V),MMA_M,MMA_N):
// rows ((2),MMA_M) are r0 and r0 + 8, columns ((2,V),MMA_N) are 8j + c0 and 8j + c0 + 1.
template <class Layout>
VESK_DEVICE constexpr auto acc_rowcol(Layout const& l) {
  using namespace cute;
  return make_layout(make_layout(layout<0, 1>(l), layout<1>(l)),
                     make_layout(layout<0, 0>(l), layout<0, 2>(l), layout<2>(l)));
}

// Base-2 exponential that keeps subnormal results: at or above -126 the approximation of the
// argument, below it the approximation at half the argument, squared without flushing. It comes in
// three steps, so that a batch of them runs without waits: all halvings, then all MUFUs back to
// back, then all squarings. Both selects go through a register mask per element, which stays valid
// while the MUFUs run (a predicate would be one register reused for every element).

VESK_DEVICE uint32_t float_bits(float x) {
  uint32_t u;
  ::memcpy(&u, &x, sizeof(u));
  return u;
}
VESK_DEVICE float bits_float(uint32_t u) {
  float x;
  ::memcpy(&x, &u, sizeof(x));
  return x;
}

// The argument for the approximation and, in `halved`, all ones where it was halved (never for
// NaN). Halving below -126 lowers the exponent field by one: exact there (the argument is normal;
// -inf becomes -2^127, whose exponential is zero as well).
VESK_DEVICE float exp2_halve(float x, uint32_t& halved) {
  halved = dev::less_mask(x, -126.f);
  return bits_float(float_bits(x) + (halved & 0xff800000u));
}

// The exponential from the approximation r of the halved argument: r * r where halved, else
// r * 1 (exactly r).
VESK_DEVICE float exp2_square(float r, uint32_t halved) {
  return r * bits_float((halved & float_bits(r)) | (~halved & 0x3f800000u));
}

VESK_DEVICE float exp2_keep_subnormal(float x) {
  uint32_t halved;
  const float h = exp2_halve(x, halved);
  return exp2_square(dev::exp2f_approx_ftz(h), halved);
}

// Natural logarithm from the log2 approximation; subnormal arguments are scaled by 2^24 first.
VESK_DEVICE float fast_log(float x) {
  constexpr float kLn2 = 0.6931472f;
  if (x < 1.17549435e-38f) return (dev::log2f_approx(x * 16777216.f) - 24.f) * kLn2;
  return dev::log2f_approx(x) * kLn2;
}

VESK_DEVICE float2 load_slot(const float* slots, int t) {
  return reinterpret_cast<const float2*>(slots)[t];
}
VESK_DEVICE void store_slot(float* slots, int t, float a, float b) {
  reinterpret_cast<float2*>(slots)[t] = float2{a, b};
}

// acc = A B over the k-steps of mode 2 of the operand fragments (16 columns each) as one wgmma
// group whose first MMA overwrites acc; `in_flight()` runs while the group is in flight (it must
// not touch acc or branch); returns once the group is done and acc may be read.
template <class TiledMma, class TensorA, class TensorB, class TensorC, class InFlight>
VESK_DEVICE void mma_chain_waited(TiledMma& tiled_mma, const TensorA& tA, const TensorB& tB,
                                  TensorC& acc, InFlight&& in_flight) {
  using namespace cute;
  tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
  warpgroup_fence_operand(acc);
  dev::warpgroup_arrive();
  CUTE_UNROLL
  for (int k = 0; k < size<2>(tA); ++k) {
    cute::gemm(tiled_mma, tA(_, _, k), tB(_, _, k), acc);
    tiled_mma.accumulate_ = GMMA::ScaleOut::One;
  }
  dev::warpgroup_commit_batch();
  in_flight();
  dev::warpgroup_wait<0>();
  warpgroup_fence_operand(acc);
}
template <class TiledMma, class TensorA, class TensorB, class TensorC>
VESK_DEVICE void mma_chain_waited(TiledMma& tiled_mma, const TensorA& tA, const TensorB& tB,
                                  TensorC& acc) {
  mma_chain_waited(tiled_mma, tA, tB, acc, [] {});
}

// Issues O += P V over k-steps [kFirst, kFirst + kSteps) (16 keys each) of one warpgroup's
// half as one wgmma group, P from registers: 64x256x16 calls. A group issued while an earlier one
// on acc_o is in flight chains onto it. The P registers of the group stay untouched until
// wait_pv.
template <int kFirst, int kSteps, class TiledMmaO, class TensorP, class TensorV, class TensorO>
VESK_DEVICE void issue_pv(TiledMmaO& tiled_mma_o, TensorP& tOrP, TensorV const& tOrVt,
                          TensorO& acc_o) {
  using namespace cute;
  CUTE_UNROLL
  for (int k = kFirst; k < kFirst + kSteps; ++k) {
    Tensor p_k = tOrP(_, _, k);
    warpgroup_fence_operand(p_k);
  }
  dev::warpgroup_arrive();
  CUTE_UNROLL
  for (int k = kFirst; k < kFirst + kSteps; ++k)
    cute::gemm(tiled_mma_o, tOrP(_, _, k), tOrVt(_, _, k), acc_o);
  dev::warpgroup_commit_batch();
}

// Waits for the warpgroup's P V groups but the latest (wgmma.wait_group 1): the keys of the
// earlier groups are read, while the latest still runs on the output and its P registers, which
// stay untouched until wait_pv.
VESK_DEVICE void wait_pv_but_latest() { dev::warpgroup_wait<1>(); }

// Waits for every P V group of the warpgroup; the output and P registers are free again after.
template <class TensorP, class TensorO>
VESK_DEVICE void wait_pv(TensorP& tOrP, TensorO& acc_o) {
  using namespace cute;
  dev::warpgroup_wait<0>();
  warpgroup_fence_operand(acc_o);
  warpgroup_fence_operand(tOrP);
}

// Multiplies every element of accumulator row rh (0: r0, 1: r0 + 8) by scale[rh].
template <class TensorO>
VESK_DEVICE void scale_rows(TensorO& acc_o, const float (&scale)[2]) {
  using namespace cute;
  Tensor rc = make_tensor(acc_o.data(), acc_rowcol(acc_o.layout()));
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = 0; c < size<1>(rc); ++c) rc(rh, c) *= scale[rh];  // report: rescale
  }
}

// The online-softmax rescale of the output rows: skipped when both factors are 1 (the row maxima
// did not move, the usual case once a sequence's largest scores are seen), which leaves the rows
// exactly as they are. The branch also keeps the multiplications after the barrier that precedes
// the call instead of in front of it.
template <class TensorO>
VESK_DEVICE void rescale_rows(TensorO& acc_o, const float (&factor)[2]) {
  if (factor[0] != 1.f || factor[1] != 1.f) scale_rows(acc_o, factor);
}

}  // namespace vesk::mla
