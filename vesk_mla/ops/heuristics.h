// Host heuristics of the operators, as pure functions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vesk_mla/config.h"

namespace vesk::ops {

// Query tiles of one key head: its query heads are folded into rows, kQueryRowsPerTile a tile.
inline int64_t query_tiles(int64_t num_heads_per_head_k) {
  const int64_t rows = config::kQueryRowsPerTile;
  return num_heads_per_head_k / rows + (num_heads_per_head_k % rows != 0);
}

// Scheduler parts: one per group of multiprocessors that holds one attention block per query
// tile and key head, at most kMaxSmParts (the most the attention operators and the combine kernel
// take: a device with more multiprocessors gets the largest plan they accept). Zero when not even
// one group fits. All in 64 bits, so nothing is narrowed.
inline int64_t num_sm_parts(int64_t sm_count, int64_t num_heads_per_head_k, int64_t num_heads_k) {
  return std::min<int64_t>(sm_count / num_heads_k / query_tiles(num_heads_per_head_k),
                           config::kMaxSmParts);
}

}  // namespace vesk::ops
