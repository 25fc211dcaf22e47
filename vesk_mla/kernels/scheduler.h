// Tile scheduler. One warp divides the key/value work of a batch into num_sm_parts parts of
// nearly equal cost and writes, per part, where in the batch it begins and ends (one
// SchedulerPart: begin and end sequence and token, first split index, and the plan's identity:
// batch size and the key lengths of its first and last sequence), plus the prefix array
// num_splits[b] = splits of sequences 0..b-1.
// Cost is counted in kv_block_size-token blocks; every split costs split_overhead_blocks more.
#pragma once

#include "vesk_mla/config.h"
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
// negative, so the attention kernel reports its rows as NaN). Launch with exactly one block of 32 threads.
VESK_KERNEL(32) get_mla_metadata_kernel(Mla_metadata_params params) {
  VESK_SHARED_ARRAY(int, num_blocks_shared, MaxBatchSize, 16);
  VESK_SHARED_ARRAY(int, num_splits_shared, MaxBatchSize, 16);
  const int lane = threadIdx.x;
  const int* seqlens_k = params.seqlens_k_ptr;
  const int batch_size = params.batch_size, block_size = params.kv_block_size;
  const int overhead = params.split_overhead_blocks, num_sm_parts = params.num_sm_parts;

  // Block counts; total cost over the warp. Costs are summed in 64 bits (lengths near INT_MAX).
  long long total = 0;
  for (int i = lane; i < batch_size; i += 32) {
    const long long len = seqlens_k[i] > 0 ? seqlens_k[i] : 0;
    const int num_blocks = static_cast<int>((len + block_size - 1) / block_size);
    num_blocks_shared[i] = num_blocks;
    total += num_blocks + overhead;
  }
  for (int offset = 16; offset >= 1; offset /= 2)
    total += __shfl_xor_sync(0xffffffffu, total, offset);
  __syncwarp();

  if (lane == 0) {
    // Budget per part: average cost rounded up plus one split overhead, which pays for the one
    // cut (or leftover at a sequence boundary) a part can leave. No parts: the check below fails.
    const long long payload =
        num_sm_parts > 0 ? (total + num_sm_parts - 1) / num_sm_parts + overhead : 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    num_splits_shared[0] = 0;
    for (int p = 0; p < num_sm_parts; ++p) {
      const int start_idx = now_idx, start_block = now_block, start_split_idx = now_n_split_idx;
      long long remain = payload;
      while (now_idx < batch_size) {
        const int cost = num_blocks_shared[now_idx] + overhead - now_block;
        if (cost <= remain) {  // the rest of the sequence fits
          cum_num_splits += now_n_split_idx + 1;
          num_splits_shared[now_idx + 1] = cum_num_splits;
          remain -= cost;
          ++now_idx, now_block = 0, now_n_split_idx = 0;
          continue;
        }
        if (remain - overhead > 0)
          now_block += static_cast<int>(remain - overhead), ++now_n_split_idx;  // cut
        break;
      }
      SchedulerPart& part = reinterpret_cast<SchedulerPart*>(params.tile_scheduler_metadata_ptr)[p];
      part.begin_idx = start_idx, part.begin_seqlen = start_block * block_size,
      part.begin_n_split_idx = start_split_idx;
      // Stopped inside sequence now_idx, or at the end of now_idx - 1 (none in an empty batch).
      part.end_idx = now_block > 0 ? now_idx : now_idx - 1;
      part.end_seqlen =
          now_block > 0 ? now_block * block_size : (now_idx > 0 ? seqlens_k[now_idx - 1] : 0);
      const bool has_sequences = part.begin_idx <= part.end_idx;
      part.planned_batch_size = batch_size;
      part.planned_begin_seqlen_k = has_sequences ? seqlens_k[part.begin_idx] : 0;
      part.planned_end_seqlen_k = has_sequences ? seqlens_k[part.end_idx] : 0;
    }
    VESK_SCHEDULER_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();
  for (int i = lane; i <= batch_size; i += 32) params.num_splits_ptr[i] = num_splits_shared[i];
}
