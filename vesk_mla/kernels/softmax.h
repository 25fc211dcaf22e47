// Online softmax of the attention kernel's score warpgroup, in base 2 on raw scores: the scale is
// folded into the exponent. Each thread holds two rows (r0 and r0 + 8) of a 64 x 64 score tile;
// the four threads of a row combine their maxima through shuffles.
#pragma once

#include <cmath>

#include "vesk_mla/kernels/utils.h"

namespace vesk::mla {

// Replaces the scores of one key tile by their exponentials against the running row maxima,
// updates row_max and row_sum, and returns in `factor` what the earlier output rows must be
// multiplied by. The first tile of a sequence starts the statistics afresh.
template <class TensorScores>
VESK_DEVICE void online_softmax_tile(TensorScores& scores, float (&row_max)[2], float (&row_sum)[2],
                                     float (&factor)[2], bool first_tile, float scale_log2) {
  using namespace cute;
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    float m = first_tile ? -INFINITY : row_max[rh];
    CUTE_UNROLL
    for (int c = 0; c < size<1>(scores); ++c) m = fmaxf(m, scores(rh, c));
    m = fmaxf(m, __shfl_xor_sync(0xffffffff, m, 2));
    m = fmaxf(m, __shfl_xor_sync(0xffffffff, m, 1));
    // A row without any visible key so far keeps factor 0 (its output and sum are zero).
    factor[rh] =
        first_tile || m == -INFINITY ? 0.f : exp2_keep_subnormal((row_max[rh] - m) * scale_log2);
    const float ms = m == -INFINITY ? 0.f : m * scale_log2;
    CUTE_UNROLL
    for (int c = 0; c < size<1>(scores); ++c) {
      scores(rh, c) = exp2_keep_subnormal(fmaf(scores(rh, c), scale_log2, -ms));
    }
    float sum = first_tile ? scores(rh, 0) : fmaf(factor[rh], row_sum[rh], scores(rh, 0));
    CUTE_UNROLL
    for (int c = 1; c < size<1>(scores); ++c) sum += scores(rh, c);
    row_sum[rh] = sum;
    row_max[rh] = m;
  }
}

}  // namespace vesk::mla
