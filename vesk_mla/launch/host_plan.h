// The tile scheduler's plan computed on the host, torch-free: the same division of a batch into
// parts as get_mla_metadata_kernel (kernels/scheduler.h), so that a plan passed to the attention
// can be compared with a fresh one.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk_mla/params.h"

namespace vesk::launch {

struct HostPlan {
  std::vector<SchedulerPart> parts;  // every int of the kernel's records
  std::vector<int> num_splits;       // batch_size + 1 prefixes
  bool complete = false;             // every sequence was planned (the kernel's completion check)
};

// A negative key length is planned as an empty sequence, as the kernel does.
inline HostPlan host_plan(const int* seqlens_k, int batch_size, int num_sm_parts, int block_size,
                          int overhead) {
  HostPlan plan;
  plan.parts.resize(num_sm_parts > 0 ? num_sm_parts : 0);
  plan.num_splits.assign(static_cast<size_t>(batch_size) + 1, 0);
  std::vector<int> num_blocks(batch_size);
  long long total = 0;
  for (int i = 0; i < batch_size; ++i) {
    const long long len = seqlens_k[i] > 0 ? seqlens_k[i] : 0;
    num_blocks[i] = static_cast<int>((len + block_size - 1) / block_size);
    total += num_blocks[i] + overhead;
  }
  const long long payload =
      num_sm_parts > 0 ? (total + num_sm_parts - 1) / num_sm_parts + overhead : 0;
  int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
  for (int p = 0; p < num_sm_parts; ++p) {
    const int start_idx = now_idx, start_block = now_block, start_split_idx = now_n_split_idx;
    long long remain = payload;
    while (now_idx < batch_size) {
      const int cost = num_blocks[now_idx] + overhead - now_block;
      if (cost <= remain) {
        cum_num_splits += now_n_split_idx + 1;
        plan.num_splits[now_idx + 1] = cum_num_splits;
        remain -= cost;
        ++now_idx, now_block = 0, now_n_split_idx = 0;
        continue;
      }
      if (remain - overhead > 0) now_block += static_cast<int>(remain - overhead), ++now_n_split_idx;
      break;
    }
    SchedulerPart& part = plan.parts[p];
    part.begin_idx = start_idx;
    part.begin_seqlen = start_block * block_size;
    part.begin_n_split_idx = start_split_idx;
    part.end_idx = now_block > 0 ? now_idx : now_idx - 1;
    part.end_seqlen = now_block > 0 ? now_block * block_size : (now_idx > 0 ? seqlens_k[now_idx - 1] : 0);
    const bool has_sequences = part.begin_idx <= part.end_idx;
    part.planned_batch_size = batch_size;
    part.planned_begin_seqlen_k = has_sequences ? seqlens_k[part.begin_idx] : 0;
    part.planned_end_seqlen_k = has_sequences ? seqlens_k[part.end_idx] : 0;
  }
  plan.complete = now_idx == batch_size && now_block == 0 && now_n_split_idx == 0;
  return plan;
}

}  // namespace vesk::launch
