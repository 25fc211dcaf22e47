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

// The host side: a 2-D tensor map over a rows x 64 bf16 matrix, 64 x 64 boxes, 128-byte swizzle.
std::string encode_check(vesk::dev::TensorMap& map, const void* base, uint64_t rows) {
  const uint64_t dims[] = {64, rows}, strides[] = {128};
  const uint32_t box[] = {64, 64};
  return vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::bf16, 2, base, dims, strides, box,
                                      true);
}

}  // namespace vesk_gpu_check
