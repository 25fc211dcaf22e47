// The tile scheduler's plan computed on the host, torch-free: the walk of get_mla_metadata_kernel
// (walk_plan, kernels/plan_walk.h), so that a plan passed to the attention can be compared with a
// fresh one.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk_mla/kernels/plan_walk.h"
#include "vesk_mla/params.h"

namespace vesk::launch {

struct HostPlan {
  std::vector<SchedulerPart> parts;  // every int of the kernel's records
  std::vector<int> num_splits;       // batch_size + 1 prefixes
  bool complete = false;             // every sequence was planned (the kernel's completion check)
};

// A negative key length is planned as an empty sequence, as the kernel does.
inline HostPlan host_plan(const int* seqlens_k, int batch_size, int num_sm_parts,
                          int page_block_size, int overhead) {
  HostPlan plan;
  plan.parts.resize(num_sm_parts > 0 ? num_sm_parts : 0);
  plan.num_splits.assign(static_cast<size_t>(batch_size) + 1, 0);
  std::vector<int> num_blocks(batch_size);
  long long total = 0;
  for (int i = 0; i < batch_size; ++i) {
    num_blocks[i] = plan_key_blocks(seqlens_k[i], page_block_size);
    total += num_blocks[i] + overhead;
  }
  const PlanWalkEnd end =
      walk_plan(seqlens_k, num_blocks.data(), batch_size, total, num_sm_parts, page_block_size,
                overhead, plan.num_splits.data(), plan.parts.data());
  plan.complete = end.now_idx == batch_size && end.now_block == 0 && end.now_n_split_idx == 0;
  return plan;
}

}  // namespace vesk::launch
