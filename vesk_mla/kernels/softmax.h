// Online softmax of the attention kernel's score warpgroup, in base 2 on raw scores: the scale is
// folded into the exponent. Each thread holds two rows (r0 and r0 + 8) of a 64 x 64 score tile;
// the four threads of a row combine their maxima through shuffles.
#pragma once

#include <cmath>

#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/kernels/warp_reduce.h"

namespace vesk::mla {

// Online softmax of one key tile in three steps, so that P can be published half by half:
// update_row_max, then exponentiate_columns over column ranges, then accumulate_row_sums.

// Updates row_max with the tile's scores and returns in `factor` what the earlier output rows and
// row sums must be multiplied by, and in `max_scaled` the new maxima in exponent units. The first
// tile of a sequence starts the statistics afresh.
template <class TensorScores>
VESK_DEVICE void update_row_max(const TensorScores& scores, float (&row_max)[2], float (&factor)[2],
                                float (&max_scaled)[2], bool first_tile, float scale_log2) {
  using namespace cute;
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    float m = first_tile ? -INFINITY : row_max[rh];
    CUTE_UNROLL
    for (int c = 0; c < size<1>(scores); ++c) m = fmaxf(m, scores(rh, c));
    m = warp_allreduce<4>(m, WarpMax{});
    // A row without any visible key so far keeps factor 0 (its output and sum are zero).
    factor[rh] =
        first_tile || m == -INFINITY ? 0.f : exp2_keep_subnormal((row_max[rh] - m) * scale_log2);
    max_scaled[rh] = m == -INFINITY ? 0.f : m * scale_log2;
    row_max[rh] = m;
  }
}

// Replaces the scores of columns [kBegin, kEnd) by their exponentials against the row maxima.
template <int kBegin, int kEnd, class TensorScores>
VESK_DEVICE void exponentiate_columns(TensorScores& scores, const float (&max_scaled)[2],
                                      float scale_log2) {
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = kBegin; c < kEnd; ++c)
      scores(rh, c) = exp2_keep_subnormal(fmaf(scores(rh, c), scale_log2, -max_scaled[rh]));
  }
}

// Adds the exponentials of one tile to the running row sums of this
// thread's columns, rescaled by the tile's factors. Nothing downstream of P waits for it, so the
// score path runs it while its P V is in flight.
template <class TensorScores>
VESK_DEVICE void accumulate_row_sums(const TensorScores& scores, float (&row_sum)[2],
                                     const float (&factor)[2], bool first_tile) {
  using namespace cute;
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    float sum = first_tile ? scores(rh, 0) : fmaf(factor[rh], row_sum[rh], scores(rh, 0));
    CUTE_UNROLL
    for (int c = 1; c < size<1>(scores); ++c) sum += scores(rh, c);
    row_sum[rh] = sum;
  }
}

}  // namespace vesk::mla
