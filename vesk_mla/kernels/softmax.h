// Online softmax of the attention kernels' score warpgroup, in base 2 on raw scores: the scale is
// folded into the exponent. One object keeps a thread's running maxima and sums of its lines (the
// query rows whose statistics it holds) and the current tile's rescale factors and shifts, in two
// forms:
//   row form (padded kernel): each thread holds two rows (r0 and r0 + 8) of a 64 x 64 score tile;
//     the four threads of a row combine their maxima through shuffles;
//   column form (small-row kernel): the scores are transposed, one query row is one column of a
//     64 x N tile (Columns<N>), spread over the eight lanes of a warp that share t % 4 and the
//     four warps; the kernel combines the warps' maxima through shared memory.
#pragma once

#include <cmath>

#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/kernels/warp_reduce.h"

namespace vesk::mla {

// Scaled maxima from this magnitude on carry the rounding error of m * scale_log2 into the
// exponents. Below it that error is at most 2^-15, a common factor of the row within a tile (it
// cancels in the output and the log-sum-exp) and a weight error between tiles under 4.3e-5
// relative, far below the outputs' tolerances; at 2^31 and beyond it passes +-128 and the row's
// exponentials overflow or vanish.
constexpr float kShiftErrorFrom = 512.f;

// The accumulator columns (query rows) of thread t of a warpgroup in an m64nN fragment: local
// column j (0 .. N/4 - 1) is row 8 (j / 2) + 2 (t % 4) + j % 2, held in registers 4 (j / 2) + j % 2
// (key r0) and 4 (j / 2) + 2 + j % 2 (key r0 + 8) of every m64 tile.
template <int N>
struct Columns {
  static constexpr int kCount = N / 4;
  VESK_DEVICE static int row(int t, int j) { return 8 * (j / 2) + 2 * (t % 4) + j % 2; }
  VESK_DEVICE static int reg(int j, int key_half) { return 4 * (j / 2) + 2 * key_half + j % 2; }
};

// Reduces x with `op` over the eight lanes of a warp that hold the same columns (lane % 4), by
// shuffles at distances 4, 8, 16.
template <class Op>
VESK_DEVICE float column_allreduce(float x, Op op) {
  x = op(x, __shfl_xor_sync(0xffffffff, x, 4));
  x = op(x, __shfl_xor_sync(0xffffffff, x, 8));
  return op(x, __shfl_xor_sync(0xffffffff, x, 16));
}

// kLines: the lines (rows or columns) whose statistics the thread holds: their running maxima (raw
// scores) and the thread's running sums; factor and the shifts belong to the current tile.
template <int kLines>
struct OnlineSoftmax {
  float max[kLines];
  float sum[kLines];
  const float scale_log2;
  bool first_tile = true;
  // What the earlier output and sum of each line are multiplied by for this tile.
  float factor[kLines];
  // The line's shift m * scale_log2 as rounded (max_scaled) and its rounding error (shift_error,
  // zero below kShiftErrorFrom): the exponent of a score S is S * scale_log2 - max_scaled -
  // shift_error, which is exactly zero for S = m at any scale.
  float max_scaled[kLines];
  float shift_error[kLines];

  VESK_DEVICE explicit OnlineSoftmax(float score_scale_log2) : scale_log2(score_scale_log2) {
    CUTE_UNROLL
    for (int i = 0; i < kLines; ++i) max[i] = -INFINITY, sum[i] = 0.f;
  }

  // The running maximum of line i before this tile (-inf on the first tile of a sequence).
  VESK_DEVICE float previous_max(int i) const { return first_tile ? -INFINITY : max[i]; }

  // Takes m (previous_max(i) combined with the tile's scores) as line i's new maximum and derives
  // the line's factor and shift.
  VESK_DEVICE void set_max(int i, float m) {
    // A line without any visible key so far keeps factor 0 (its output and sum are zero).
    factor[i] = first_tile || m == -INFINITY ? 0.f : exp2_keep_subnormal((max[i] - m) * scale_log2);
    const float ms = m == -INFINITY ? 0.f : m * scale_log2;
    max_scaled[i] = ms;
    const float magnitude = fabsf(ms);
    shift_error[i] =
        magnitude >= kShiftErrorFrom && magnitude < INFINITY ? fmaf(m, scale_log2, -ms) : 0.f;
    max[i] = m;
  }

  // The argument of the exponential of score s of line i.
  VESK_DEVICE float exponent(int i, float s) const {
    return fmaf(s, scale_log2, -max_scaled[i]) - shift_error[i];
  }

  VESK_DEVICE void end_tile() { first_tile = false; }

  // ---- Row form: scores is the (2 rows, 16 columns) view of the thread's score accumulator.

  // The tile's row maxima: a tree over the thread's columns, then the four threads of the row.
  template <class TensorScores>
  VESK_DEVICE void update_row_max(const TensorScores& scores) {
    using namespace cute;
    static_assert(kLines == 2);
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
      set_max(rh, warp_allreduce<4>(fmaxf(previous_max(rh), v[0]), WarpMax{}));
    }
  }

  // Replaces the scores of columns [kBegin, kEnd) by their exponentials, so that P can be
  // published half by half: all exponents and halvings, then the MUFUs back to back, then the
  // squarings.
  template <int kBegin, int kEnd, class TensorScores>
  VESK_DEVICE void exponentiate_columns(TensorScores& scores) const {
    constexpr int kN = kEnd - kBegin;
    uint32_t halved[2][kN];
    CUTE_UNROLL
    for (int rh = 0; rh < 2; ++rh) {
      CUTE_UNROLL
      for (int c = 0; c < kN; ++c)
        scores(rh, kBegin + c) = exp2_halve(exponent(rh, scores(rh, kBegin + c)), halved[rh][c]);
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

  // Adds the tile's exponentials to the running row sums, rescaled by the tile's factors. Nothing
  // downstream of P waits for it, so the score path runs it while its P V is in flight.
  template <class TensorScores>
  VESK_DEVICE void accumulate_row_sums(const TensorScores& scores) {
    using namespace cute;
    CUTE_UNROLL
    for (int rh = 0; rh < 2; ++rh) {
      float s = first_tile ? scores(rh, 0) : fmaf(factor[rh], sum[rh], scores(rh, 0));
      CUTE_UNROLL
      for (int c = 1; c < size<1>(scores); ++c) s += scores(rh, c);
      sum[rh] = s;
    }
  }

  // ---- Column form: acc_s is the thread's m64nN score accumulator (kLines = N / 4 columns).

  // The tile's maximum of each column over the thread's two keys and the eight lanes of the
  // column in the warp; the kernel combines the four warps' values and calls set_max.
  template <int N, class TensorS>
  VESK_DEVICE void warp_column_max(const TensorS& acc_s, float (&m)[kLines]) const {
    static_assert(kLines == N / 4);
    using Cols = Columns<N>;
    CUTE_UNROLL
    for (int j = 0; j < kLines; ++j)
      m[j] = column_allreduce(fmaxf(acc_s(Cols::reg(j, 0)), acc_s(Cols::reg(j, 1))), WarpMax{});
  }

  // Exponential of score s of column j, for P^T.
  VESK_DEVICE float exponential(int j, float s) const {
    return exp2_keep_subnormal(exponent(j, s));
  }

  // Adds the thread's sum of column j's exponentials in this tile to its running sum.
  VESK_DEVICE void accumulate_column_sum(int j, float tile_sum) {
    sum[j] = first_tile ? tile_sum : fmaf(factor[j], sum[j], tile_sum);
  }

  // The sum of column j's running sums over the eight lanes of the warp that hold it.
  VESK_DEVICE float warp_column_sum(int j) const { return column_allreduce(sum[j], WarpSum{}); }
};

// Multiplies column j of every m64 tile of acc_o by factor[j] (skipped when all are 1).
template <int N, class TensorO>
VESK_DEVICE void rescale_columns(TensorO& acc_o, const float (&factor)[N / 4]) {
  bool all_one = true;
  CUTE_UNROLL
  for (int j = 0; j < N / 4; ++j) all_one = all_one && factor[j] == 1.f;
  if (all_one) return;
  constexpr int kPerTile = N / 2;
  CUTE_UNROLL
  for (int i = 0; i < int(cute::size(acc_o)); ++i)
    acc_o(i) *= factor[2 * ((i % kPerTile) / 4) + i % 2];  // report: rescale
}

}  // namespace vesk::mla
