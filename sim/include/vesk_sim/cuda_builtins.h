// CUDA's built-in variables and warp/block intrinsics for kernel code in the simulated build.
// Included last by vesk_mla/platform/device.h (after CuTe and CUTLASS), because threadIdx and
// friends are macros here: each names the calling fiber's own index.
#pragma once

#include <cstdio>  // device printf is the host's printf

#include "vesk_sim/device.h"

#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __grid_constant__
#define __grid_constant__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif

#define threadIdx (::vesk::sim::thread_idx())
#define blockIdx (::vesk::sim::block_idx())
#define blockDim (::vesk::sim::block_dim())
#define gridDim (::vesk::sim::grid_dim())

inline constexpr int warpSize = 32;

inline void __syncthreads() { ::vesk::sim::syncthreads(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::vesk::sim::syncwarp(mask); }

template <class T>
inline T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32) {
  return ::vesk::sim::shfl_xor_sync(mask, value, lane_mask, width);
}
template <class T>
inline T __shfl_sync(unsigned mask, T value, int src_lane, int width = 32) {
  return ::vesk::sim::shfl_mode_sync(0, mask, value, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = 32) {
  return ::vesk::sim::shfl_mode_sync(1, mask, value, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = 32) {
  return ::vesk::sim::shfl_mode_sync(2, mask, value, static_cast<int>(delta), width);
}

[[noreturn]] inline void __trap() { ::vesk::sim::trap(); }
