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

// Scaled row maxima from this magnitude on carry the rounding error of m * scale_log2 into the
// exponents. Below it that error is at most 2^-15, a common factor of the row within a tile (it
// cancels in the output and the log-sum-exp) and a weight error between tiles under 4.3e-5
// relative, far below the outputs' tolerances; at 2^31 and beyond it passes +-128 and the row's
// exponentials overflow or vanish.
constexpr float kShiftErrorFrom = 512.f;

// The row's shift m * scale_log2 as rounded (`max_scaled`) and its rounding error (`shift_error`,
// zero below kShiftErrorFrom): the exponent of a score S is S * scale_log2 - max_scaled -
// shift_error, which is exactly zero for S = m at any scale.
struct RowShift {
  float max_scaled[2];
  float shift_error[2];
};

// Updates row_max with the tile's scores and returns in `factor` what the earlier output rows and
// row sums must be multiplied by, and in `shift` the new maxima in exponent units. The first tile
// of a sequence starts the statistics afresh. The maximum of each row is a tree.
template <class TensorScores>
VESK_DEVICE void update_row_max(const TensorScores& scores, float (&row_max)[2], float (&factor)[2],
                                RowShift& shift, bool first_tile, float scale_log2) {
  using namespace cute;
  constexpr int kCols = decltype(size<1>(scores))::value;
  static_assert((kCols & (kCols - 1)) == 0, "the tree takes a power of two of columns");
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    float v[kCols];
    CUTE_UNROLL
    for (int c = 0; c < kCols; ++c) v[c] = scores(rh, c);
    CUTE_UNROLL
    for (int l = 0; (1 << l) < kCols; ++l) {  // pairs (c, c + 2^l) at c = 0, 2^(l+1), ...
      CUTE_UNROLL
      for (int c = 0; c < kCols; c += 2 << l) v[c] = fmaxf(v[c], v[c + (1 << l)]);
    }
    float m = fmaxf(first_tile ? -INFINITY : row_max[rh], v[0]);
    m = warp_allreduce<4>(m, WarpMax{});
    // A row without any visible key so far keeps factor 0 (its output and sum are zero).
    factor[rh] =
        first_tile || m == -INFINITY ? 0.f : exp2_keep_subnormal((row_max[rh] - m) * scale_log2);
    const float ms = m == -INFINITY ? 0.f : m * scale_log2;
    shift.max_scaled[rh] = ms;
    const float magnitude = fabsf(ms);
    shift.shift_error[rh] =
        magnitude >= kShiftErrorFrom && magnitude < INFINITY ? fmaf(m, scale_log2, -ms) : 0.f;
    row_max[rh] = m;
  }
}

// Replaces the scores of columns [kBegin, kEnd) by their exponentials against the row maxima:
// all exponents and halvings, then the MUFUs back to back, then the squarings.
template <int kBegin, int kEnd, class TensorScores>
VESK_DEVICE void exponentiate_columns(TensorScores& scores, const RowShift& shift,
                                      float scale_log2) {
  constexpr int kN = kEnd - kBegin;
  uint32_t halved[2][kN];
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = 0; c < kN; ++c) {
      const float x =
          fmaf(scores(rh, kBegin + c), scale_log2, -shift.max_scaled[rh]) - shift.shift_error[rh];
      scores(rh, kBegin + c) = exp2_halve(x, halved[rh][c]);
    }
  }
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = kBegin; c < kEnd; ++c) scores(rh, c) = dev::exp2f_approx_ftz(scores(rh, c));
  }
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = 0; c < kN; ++c)
      scores(rh, kBegin + c) = exp2_square(scores(rh, kBegin + c), halved[rh][c]);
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
