// Butterfly all-reduce across the lanes of a warp, for the kernels' row, lane and warp reductions.
#pragma once

#include "vesk_mla/platform/device.h"

namespace vesk {

// Reduces x with `op` over each aligned group of kLanes lanes (a power of two, at most 32) by
// exclusive-or shuffles at distances kLanes / 2, ..., 2, 1: every lane of the group ends with
// the same result, op(x, value of the partner lane) at each step. All 32 lanes take part.
template <int kLanes = 32, class T, class Op>
VESK_DEVICE T warp_allreduce(T x, Op op) {
  static_assert(kLanes >= 2 && kLanes <= 32 && (kLanes & (kLanes - 1)) == 0);
  CUTE_UNROLL
  for (int offset = kLanes / 2; offset >= 1; offset /= 2)
    x = op(x, __shfl_xor_sync(0xffffffffu, x, offset));
  return x;
}

struct WarpSum {
  template <class T>
  VESK_DEVICE T operator()(T a, T b) const {
    return a + b;
  }
};
struct WarpMax {
  VESK_DEVICE float operator()(float a, float b) const { return fmaxf(a, b); }
};
struct WarpOr {
  VESK_DEVICE int operator()(int a, int b) const { return a | b; }
};

}  // namespace vesk
