// Compiles the device seam's mbarrier, TMA and setmaxnreg facilities for sm_90a (nvcc, never
// launched): ptxas must accept each, and cuobjdump can show their SASS in the object.
#include "vesk_mla/platform/device.h"

namespace vesk_gpu_check {

// Warpgroup 0 produces one 64 x 64 bf16 tile by TMA (128-byte swizzle) and one row by cp.async
// with a noinc arrival; warpgroup 1 waits on both and writes a word of each.
__global__ void __launch_bounds__(256, 1)
    facilities_kernel(const __grid_constant__ vesk::dev::TensorMap map, const uint4* rows,
                      unsigned* out) {
  extern __shared__ __align__(1024) char smem[];
  auto* tile = reinterpret_cast<uint4*>(smem);
  auto* row = tile + 512;
  auto* bars = reinterpret_cast<uint64_t*>(row + 8);
  const int t = threadIdx.x;
  if (t == 0) {
    vesk::dev::mbarrier_init(&bars[0], 1);
    vesk::dev::mbarrier_init(&bars[1], 8);
  }
  __syncthreads();
  if (t < 128) {
    vesk::dev::setmaxnreg_dec<40>();
    if (t == 0) {
      vesk::dev::mbarrier_expect_tx(&bars[0], 4096);
      vesk::dev::mbarrier_arrive_expect_tx(&bars[0], 4096);
      vesk::dev::tma_load(map, &bars[0], tile, 0, int(blockIdx.x) * 64);
    }
    if (t < 8) {
      vesk::dev::cp_async_16_or_zero(&row[t], &rows[t], true);
      vesk::dev::cp_async_mbarrier_arrive_noinc(&bars[1]);
    }
  } else {
    vesk::dev::setmaxnreg_inc<232>();
    while (!vesk::dev::mbarrier_try_wait(&bars[0], 0)) {
    }
    vesk::dev::mbarrier_wait(&bars[1], 0);
    out[t] = tile[t].x + row[t % 8].y;
    vesk::dev::mbarrier_arrive(&bars[0]);
  }
  __syncthreads();
  if (t == 0) vesk::dev::mbarrier_inval(&bars[0]);
}

// A two-stage TMA pipeline whose SASS the kernel report's replay is tested on: warpgroup 0's
// first thread produces 64 x 64 bf16 tiles into two stages (full barriers: its arrival with the
// box's 8 KB expected; empty barriers: the 128 consumer threads' arrivals), warpgroup 1 consumes
// a word per thread of each. Two stages per iteration, the phase parity flipping per iteration.
__global__ void __launch_bounds__(256, 1)
    two_stage_kernel(const __grid_constant__ vesk::dev::TensorMap map, int tiles, unsigned* out) {
  extern __shared__ __align__(1024) char smem[];
  auto* stages = reinterpret_cast<uint4*>(smem);
  auto* full = reinterpret_cast<uint64_t*>(smem + 2 * 8192);
  uint64_t* empty = full + 2;
  const int t = threadIdx.x;
  if (t == 0) {
    for (int s = 0; s < 2; ++s) {
      vesk::dev::mbarrier_init(&full[s], 1);
      vesk::dev::mbarrier_init(&empty[s], 128);
    }
  }
  __syncthreads();
  if (t < 128) {
    vesk::dev::setmaxnreg_dec<40>();
    if (t == 0) {
      int phase = 0;
#pragma unroll 1
      for (int tile = 0; tile < tiles; tile += 2) {
#pragma unroll
        for (int s = 0; s < 2; ++s) {
          vesk::dev::mbarrier_wait(&empty[s], phase ^ 1);  // a fresh stage passes
          vesk::dev::mbarrier_arrive_expect_tx(&full[s], 8192);
          vesk::dev::tma_load(map, &full[s], stages + s * 512, 0, (tile + s) * 64);
        }
        phase ^= 1;
      }
    }
  } else {
    vesk::dev::setmaxnreg_inc<232>();
    unsigned sum = 0;
    int phase = 0;
#pragma unroll 1
    for (int tile = 0; tile < tiles; tile += 2) {
#pragma unroll
      for (int s = 0; s < 2; ++s) {
        vesk::dev::mbarrier_wait(&full[s], phase);
        sum += stages[s * 512 + t - 128].x;
        vesk::dev::mbarrier_arrive(&empty[s]);
      }
      phase ^= 1;
    }
    out[t] = sum;
  }
}

// The host side: a 2-D tensor map over a rows x 64 bf16 matrix, 64 x 64 boxes, 128-byte swizzle.
std::string encode_check(vesk::dev::TensorMap& map, const void* base, uint64_t rows) {
  const uint64_t dims[] = {64, rows}, strides[] = {128};
  const uint32_t box[] = {64, 64};
  return vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::bf16, 2, base, dims, strides, box,
                                      true);
}

}  // namespace vesk_gpu_check
