// Tile scheduler. One warp divides the key/value work of a batch into num_sm_parts parts of
// nearly equal cost and writes, per part, where in the batch it begins and ends (one
// SchedulerPart: begin and end sequence and token, first split index, and the plan's identity:
// batch size and the key lengths of its first and last sequence), plus the prefix array
// num_splits[b] = splits of sequences 0..b-1.
// The walk itself (cost per block and split) is walk_plan of kernels/plan_walk.h.
#pragma once

#include "vesk_mla/config.h"
#include "vesk_mla/kernels/plan_walk.h"
#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

// Reports a broken device invariant through device printf and aborts the kernel.
#define VESK_SCHEDULER_ASSERT(cond)                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      vesk::dev::trap();                                                   \
    }                                                                      \
  } while (0)

// Writes all eight ints of each of params.num_sm_parts records and all batch_size + 1 entries of
// num_splits. A negative key length is planned as an empty sequence (its planned length stays
// negative, so the attention kernel reports its rows as NaN). Launch with exactly one block of 32
// threads.
VESK_KERNEL(32) get_mla_metadata_kernel(Mla_metadata_params params) {
  VESK_SHARED_ARRAY(int, num_blocks_shared, MaxBatchSize, 16);
  VESK_SHARED_ARRAY(int, num_splits_shared, MaxBatchSize, 16);
  const int lane = threadIdx.x;
  const int* seqlens_k = params.seqlens_k_ptr;
  const int batch_size = params.batch_size, page_block_size = params.kv_block_size;
  const int overhead = params.split_overhead_blocks, num_sm_parts = params.num_sm_parts;

  // Block counts; total cost over the warp, summed in 64 bits (lengths near INT_MAX).
  long long total = 0;
  for (int i = lane; i < batch_size; i += 32) {
    const int num_blocks = vesk::plan_key_blocks(seqlens_k[i], page_block_size);
    num_blocks_shared[i] = num_blocks;
    total += num_blocks + overhead;
  }
  total = vesk::warp_allreduce(total, vesk::WarpSum{});
  __syncwarp();

  if (lane == 0) {
    const auto [now_idx, now_block, now_n_split_idx] = vesk::walk_plan(
        seqlens_k, num_blocks_shared, batch_size, total, num_sm_parts, page_block_size, overhead,
        num_splits_shared, reinterpret_cast<SchedulerPart*>(params.tile_scheduler_metadata_ptr));
    VESK_SCHEDULER_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();
  for (int i = lane; i <= batch_size; i += 32) params.num_splits_ptr[i] = num_splits_shared[i];
}
