// Key masking of the attention kernel's score tile: key length, and in causal instances the
// query position of each folded row.
#pragma once

#include <cmath>

#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/params.h"

namespace vesk::mla {

// Query positions between the first row of query tile m_block and the last query: a key tile
// needs masking when one of its keys lies past what that first row may see (key length alone in
// non-causal instances).
template <bool Is_causal, int kBlockM>
VESK_DEVICE int causal_shift(const Vesk_fwd_mla_params& params, int m_block) {
  return Is_causal ? (params.seqlen_q - 1 - m_block * kBlockM) / params.num_groups : 0;
}

// Whether key tile n holds a key that some row of the query tile may not see.
template <int kBlockN>
VESK_DEVICE bool tile_needs_mask(int n, int seqlen_k, int shift) {
  return (n + 1) * kBlockN > seqlen_k - shift;
}

// Sets S[r][c] = -inf for every key c past the last one folded row r may see: key seqlen_k - 1,
// less (seqlen_q - 1 - r) / num_groups positions in causal instances. Thread t holds rows
// r0 + 8 rh and, in column pair c / 2, keys 8 (c / 2) + c0 + c % 2 of the tile.
template <bool Is_causal, int kBlockM, int kBlockN, class TensorScores>
VESK_DEVICE void mask_tile(const Vesk_fwd_mla_params& params, TensorScores& scores, int n,
                           int m_block, int seqlen_k, int r0, int c0) {
  using namespace cute;
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    const int row = m_block * kBlockM + r0 + 8 * rh;
    const int limit =
        Is_causal ? seqlen_k - 1 - n * kBlockN - (params.seqlen_q - 1 - row) / params.num_groups
                  : seqlen_k - 1 - n * kBlockN;
    CUTE_UNROLL
    for (int c = 0; c < size<1>(scores); ++c)
      if (8 * (c / 2) + c0 + (c % 2) > limit) scores(rh, c) = -INFINITY;  // report: mask
  }
}

}  // namespace vesk::mla
