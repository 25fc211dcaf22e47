// The tile scheduler's division of a batch into parts, written once for the device (one lane of
// get_mla_metadata_kernel, kernels/scheduler.h) and the host (launch/host_plan.h, which checked
// mode compares a caller's plan with). Plain C++ without device facilities, so that both builds
// and the host compiler of the operators can include it.
// Cost is counted in page_block_size-token blocks; every split costs split_overhead_blocks more.
#pragma once

#include "vesk_mla/params.h"

#if defined(__CUDACC__)
#define VESK_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define VESK_HOST_DEVICE inline
#endif

namespace vesk {

// Blocks of one sequence; a negative key length counts as empty (its planned length stays
// negative, so the attention kernel reports its rows as NaN). 64-bit: lengths near INT_MAX.
VESK_HOST_DEVICE int plan_key_blocks(int seqlen_k, int page_block_size) {
  const long long len = seqlen_k > 0 ? seqlen_k : 0;
  return static_cast<int>((len + page_block_size - 1) / page_block_size);
}

// Where the walk stopped: the whole batch was planned exactly when it stopped at the end of the
// last sequence (now_idx == batch_size, now_block == 0, now_n_split_idx == 0).
struct PlanWalkEnd {
  int now_idx, now_block, now_n_split_idx;
};

// Writes the num_sm_parts records of `parts` and num_splits[0 .. batch_size] from the block counts
// of every sequence and their total cost `total` = sum of (num_blocks[i] + overhead). Budget per
// part: average cost rounded up plus one split overhead, which pays for the one cut (or leftover at
// a sequence boundary) a part can leave. No parts: nothing is planned and the returned end says so.
VESK_HOST_DEVICE PlanWalkEnd walk_plan(const int* seqlens_k, const int* num_blocks, int batch_size,
                                       long long total, int num_sm_parts, int page_block_size,
                                       int overhead, int* num_splits, SchedulerPart* parts) {
  const long long payload =
      num_sm_parts > 0 ? (total + num_sm_parts - 1) / num_sm_parts + overhead : 0;
  int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
  num_splits[0] = 0;
  for (int p = 0; p < num_sm_parts; ++p) {
    const int start_idx = now_idx, start_block = now_block, start_split_idx = now_n_split_idx;
    long long remain = payload;
    while (now_idx < batch_size) {
      const int cost = num_blocks[now_idx] + overhead - now_block;
      if (cost <= remain) {  // the rest of the sequence fits
        cum_num_splits += now_n_split_idx + 1;
        num_splits[now_idx + 1] = cum_num_splits;
        remain -= cost;
        ++now_idx, now_block = 0, now_n_split_idx = 0;
        continue;
      }
      if (remain - overhead > 0)
        now_block += static_cast<int>(remain - overhead), ++now_n_split_idx;  // cut
      break;
    }
    SchedulerPart& part = parts[p];
    part.begin_idx = start_idx, part.begin_seqlen = start_block * page_block_size,
    part.begin_n_split_idx = start_split_idx;
    // Stopped inside sequence now_idx, or at the end of now_idx - 1 (none in an empty batch).
    part.end_idx = now_block > 0 ? now_idx : now_idx - 1;
    part.end_seqlen =
        now_block > 0 ? now_block * page_block_size : (now_idx > 0 ? seqlens_k[now_idx - 1] : 0);
    const bool has_sequences = part.begin_idx <= part.end_idx;
    part.planned_batch_size = batch_size;
    part.planned_begin_seqlen_k = has_sequences ? seqlens_k[part.begin_idx] : 0;
    part.planned_end_seqlen_k = has_sequences ? seqlens_k[part.end_idx] : 0;
  }
  return {now_idx, now_block, now_n_split_idx};
}

}  // namespace vesk
