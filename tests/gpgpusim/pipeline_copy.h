// A two-stage copy pipeline built from the device seam's mbarrier, TMA, noinc and setmaxnreg
// facilities, compiled by nvcc for the GPGPU-Sim runner and by the host compiler for the simulated
// device, so that both run the same source and their results can be compared byte for byte.
//
// Warpgroup 0 of three produces (setmaxnreg down to 40 registers): per tile, lane 0 of warp 0
// announces the box's bytes on the stage's full barrier (arrive.expect_tx; expect_tx and an arrive
// on odd tiles) and loads a 64 x 32 bf16 box of the source matrix by TMA with the 128-byte swizzle,
// at coordinates that may lie partly outside the matrix (zero fill); lanes 0-7 of warp 1 copy the
// tile's eight 16-byte gathered chunks by cp.async and arrive on the same barrier when they land
// (noinc). Warpgroups 1 and 2 consume (setmaxnreg up to 232): they wait on the full barrier with
// the phase's parity, write the stage's bytes exactly as they landed to global memory and release
// the stage on its empty barrier, which the producers wait on before the next round.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"

namespace vesk_gpgpusim {

constexpr int kCopyStages = 2;
constexpr int kCopyBoxCols = 64;  // bf16 elements: one 128-byte swizzle row
constexpr int kCopyBoxRows = 32;
constexpr int kCopyBoxBytes = kCopyBoxCols * kCopyBoxRows * 2;
constexpr int kCopyChunks = 8;  // 16-byte cp.async chunks per tile
constexpr int kCopyTileBytes = kCopyBoxBytes + kCopyChunks * 16;
constexpr int kCopyThreads = 384;
constexpr int kCopySmemBytes = kCopyStages * kCopyTileBytes + 4 * kCopyStages * 8;

// coords: 2 per tile (column, row of the box's first element); chunks: kCopyChunks per tile;
// out: kCopyTileBytes per tile (the box's landed bytes, then the chunks).
VESK_KERNEL(kCopyThreads)
pipeline_copy_kernel(const __grid_constant__ vesk::dev::TensorMap map, const int* coords,
                     const uint4* chunks, uint8_t* out, int tiles) {
  VESK_DYNAMIC_SHARED(uint8_t, smem);
  uint8_t* boxes = smem;                                   // 1024-aligned, 4 KiB per stage
  uint8_t* gathered = smem + kCopyStages * kCopyBoxBytes;  // 128 bytes per stage
  auto* full = reinterpret_cast<uint64_t*>(smem + kCopyStages * kCopyTileBytes);
  uint64_t* empty = full + kCopyStages;
  const int t = threadIdx.x;
  constexpr int kProducers = 128, kConsumers = kCopyThreads - kProducers;
  if (t == 0) {
    for (int s = 0; s < kCopyStages; ++s) {
      vesk::dev::mbarrier_init(&full[s], 1 + kCopyChunks);  // expect_tx arrival + noinc arrivals
      vesk::dev::mbarrier_init(&empty[s], kConsumers);
    }
  }
  __syncthreads();
  if (t < kProducers) {
    vesk::dev::setmaxnreg_dec<40>();
    const bool box_lane = t == 0;
    const bool chunk_lane = t >= 32 && t < 32 + kCopyChunks;
    for (int k = 0; k < tiles; ++k) {
      const int stage = k % kCopyStages, phase = (k / kCopyStages) & 1;
      if (!box_lane && !chunk_lane) continue;
      // A fresh barrier's "previous" phase counts as completed: round 0 passes at once.
      while (!vesk::dev::mbarrier_try_wait(&empty[stage], phase ^ 1)) {
      }
      if (box_lane) {
        if (k % 2 == 0) {
          vesk::dev::mbarrier_arrive_expect_tx(&full[stage], kCopyBoxBytes);
        } else {  // the same announcement in two instructions
          vesk::dev::mbarrier_expect_tx(&full[stage], kCopyBoxBytes);
          vesk::dev::mbarrier_arrive(&full[stage]);
        }
        vesk::dev::tma_load(map, &full[stage], boxes + stage * kCopyBoxBytes, coords[2 * k],
                            coords[2 * k + 1]);
      } else {
        const int c = t - 32;
        vesk::dev::cp_async_16_or_zero(gathered + stage * 128 + c * 16,
                                       &chunks[k * kCopyChunks + c], true);
        vesk::dev::cp_async_mbarrier_arrive_noinc(&full[stage]);
      }
    }
  } else {
    vesk::dev::setmaxnreg_inc<232>();
    const int c = t - kProducers;
    for (int k = 0; k < tiles; ++k) {
      const int stage = k % kCopyStages, phase = (k / kCopyStages) & 1;
#ifdef VESK_FAULT_COPY_WAIT_PARITY  // a negative control: read a stage before its bytes land
      vesk::dev::mbarrier_wait(&full[stage], phase ^ 1);
#else
      vesk::dev::mbarrier_wait(&full[stage], phase);
#endif
      uint8_t* tile_out = out + size_t(k) * kCopyTileBytes;
      const uint8_t* box = boxes + stage * kCopyBoxBytes;
      for (int i = c * 16; i < kCopyBoxBytes; i += kConsumers * 16)
        *reinterpret_cast<uint4*>(tile_out + i) = *reinterpret_cast<const uint4*>(box + i);
      if (c < kCopyChunks)
        *reinterpret_cast<uint4*>(tile_out + kCopyBoxBytes + c * 16) =
            *reinterpret_cast<const uint4*>(gathered + stage * 128 + c * 16);
      vesk::dev::mbarrier_arrive(&empty[stage]);
    }
  }
  __syncthreads();
  if (t < kCopyStages) {
    vesk::dev::mbarrier_inval(&full[t]);
    vesk::dev::mbarrier_inval(&empty[t]);
  }
}

struct PipelineCopyRecord {
  const uint16_t* matrix = nullptr;  // rows x kCopyBoxCols bf16, 128-byte rows
  int rows = 0;
  int tiles = 0;
  const int* coords = nullptr;
  const uint4* chunks = nullptr;
  uint8_t* out = nullptr;
};

// Encodes the matrix's tensor map (64 x 32 boxes, 128-byte swizzle) and launches one block.
inline void run_pipeline_copy(const PipelineCopyRecord& r) {
  vesk::dev::TensorMap map;
  const uint64_t dims[] = {kCopyBoxCols, uint64_t(r.rows)}, strides[] = {kCopyBoxCols * 2};
  const uint32_t box[] = {kCopyBoxCols, kCopyBoxRows};
  const std::string error = vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::bf16, 2,
                                                         r.matrix, dims, strides, box, true);
  if (!error.empty()) throw vesk::LaunchError("tensor map: " + error);
  const int* coords = r.coords;
  const uint4* chunks = r.chunks;
  uint8_t* out = r.out;
  int tiles = r.tiles;
  void* args[] = {&map, &coords, &chunks, &out, &tiles};
  VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(pipeline_copy_kernel, dim3(1), dim3(kCopyThreads),
                                             args, kCopySmemBytes, nullptr));
}

}  // namespace vesk_gpgpusim
