// Key tiles from the FP8 cache (rows of config.h's 656-byte format) into a key buffer, in the
// layout that the element-format copies write (SmemLayoutKCopy), so that S and P V read it
// unchanged. Two steps per piece, both by the same threads:
//
//   issue_piece(buffer, row pointer of the page, rows, t, q)   cp.async of the piece's row bytes
//   convert_piece(buffer, t, q)                                after the thread's own wait for them
//
// (issue / convert: every piece.) Threads work in groups of eight, two rows of four threads: the
// thread with j = t % 4 of row r covers e4m3 units u = j + 4k (16 bytes, columns 16u .. 16u + 15,
// k = 0..7; unit k lies in chunk k of the row, group k / 2), i.e. output units 2j and 2j + 1 of
// each of the row's eight 64-column chunks, and rope units 2j, 2j + 1 of chunk 8. Rows of thread t:
// 2 (t / 8) + (t % 8) / 4 + (kThreads / 4) p, pass p. A pass has two pieces: piece 2p converts
// units 0..3 (groups 0, 1), piece 2p + 1 units 4..7 (groups 2, 3) and the rope, so that a schedule
// can commit each piece as its own copy group and convert it as soon as it has landed.
//
// Every byte lands inside the thread's own output units: e4m3 unit k in output unit 2j + 1 of
// chunk k, the row's 16 scale bytes (once per piece) in output unit 2j of chunk 0 (piece 2p) and of
// chunk 4 (piece 2p + 1), the rope units in their final place. A piece reads its scales first and
// each e4m3 unit before writing that unit's two outputs, and writes nothing that the other piece
// still reads; convert_piece() therefore reads only what the thread's own copies brought and needs
// no barrier: the caller's cp.async wait before it and, after it, the proxy fence and barrier that
// publish a key tile are all it takes. Rows from `rows` on are zero-filled at issue (all 576
// columns: zero e4m3 bytes with a zero scale convert to zero), so the bytes of unused cache rows
// are never read.
//
// Banks: in every access the eight threads of a group use one chunk and the same unit of their
// pair (2j + c); the rows of the group are an even row and the next, whose 16-byte units are
// swizzled by r % 8, so the eight addresses cover the eight units of a 128-byte row (no conflict).
//
// Numerics: each latent value becomes Element(float(e4m3) * scale): e4m3 -> float16 exactly
// (cvt.rn.f16x2.e4m3x2, both halves of a word in one asm block), float16 -> float, one float32
// product, one rounding to Element (round to nearest even). Rope values stay bfloat16, or are
// rounded once to float16 for a float16 query.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vesk_mla/config.h"
#include "vesk_mla/platform/device.h"

namespace vesk::mla {

template <class Kernel_traits>
struct Fp8KeyTile {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kHeadDim = Kernel_traits::kHeadDim;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  static constexpr int kUnits = kHeadDimV / 16 / 4;  // e4m3 units per thread and row
  static constexpr int kUnitsPerPiece = kUnits / 2;
  static_assert(kHeadDim == config::kHeadSize && kHeadDimV == config::kHeadSizeV);
  static_assert(config::kFp8GroupSize == 128 && kUnits == 8, "unit k of a row is in group k / 2");

  // Passes and pieces per tile for kThreads threads.
  template <int kThreads>
  static constexpr int kPasses = kBlockN * 4 / kThreads;
  template <int kThreads>
  static constexpr int kPieces = 2 * kPasses<kThreads>;

  // Byte offset in a key buffer of the 16-byte unit holding columns c .. c + 7 (c % 8 == 0) of
  // row r: the element offset of SmemLayoutKCopy times the element size (64-column chunks of
  // 8192 bytes, 128-byte rows, unit u of a chunk row at u ^ (r % 8)).
  VESK_DEVICE static int unit_offset(int r, int c) {
    return (c / 64) * (kBlockN * 128) + r * 128 + ((((c % 64) / 8) ^ (r % 8)) * 16);
  }

  VESK_DEVICE static int lane(int t) { return t % 4; }
  template <int kThreads>
  VESK_DEVICE static int row(int t, int p) {
    return 2 * (t / 8) + (t % 8) / 4 + (kThreads / 4) * p;
  }
  // Output half h (columns 8h .. 8h + 7 of the 16) of e4m3 unit k of lane j in row r; the unit's
  // bytes are staged in its half 1, the scales of piece half s (0: units 0..3, 1: units 4..7) in
  // half 0 of unit 4s.
  VESK_DEVICE static int output_unit(int r, int j, int k, int h) {
    return unit_offset(r, 16 * (j + 4 * k) + 8 * h);
  }
  VESK_DEVICE static int staged_unit(int r, int j, int k) { return output_unit(r, j, k, 1); }
  VESK_DEVICE static int scale_unit(int r, int j, int s) { return output_unit(r, j, 4 * s, 0); }
  VESK_DEVICE static int rope_unit(int r, int j, int h) {
    return unit_offset(r, kHeadDimV + 16 * j + 8 * h);
  }

  // Piece q of the rows of one page (`page_rows`: its row 0 for the tile's key head, rows
  // `row_stride` bytes apart) into `buffer`; rows from `rows` on are zero-filled (kFull: every row
  // is copied, as in a whole tile; !kRope: without the rope bytes, which issue_rope_or_zero
  // copies).
  template <int kThreads, bool kFull = false, bool kRope = true>
  VESK_DEVICE static void issue_piece(Element* buffer, const uint8_t* page_rows, index_t row_stride,
                                      int rows, int t, int q) {
    static_assert(kThreads % 64 == 0 && (kBlockN * 4) % kThreads == 0);
    char* smem = reinterpret_cast<char*>(buffer);
    const int j = lane(t), s = q % 2;
    const int r = row<kThreads>(t, q / 2);
    if (kFull || r < rows) {
      const uint8_t* src = page_rows + index_t(r) * row_stride;
      // The lane's first e4m3 unit and rope bytes: the others at constant offsets from them.
      stage_piece<false, kRope>(smem, src, r, j, s, true);
    } else {
      zero_piece(smem, r, j, s);
    }
  }

  // Piece q of a full tile (as issue_piece<kThreads, true, kRope>: !kRope leaves the rope bytes
  // to issue_rope_or_zero), or with `copy` false zeros into its staging places and nothing read
  // (`page_rows` must still point into the cache): no branch, for copies inside an open MMA
  // chain. The zeros convert to zeros (a zero scale).
  template <int kThreads, bool kRope>
  VESK_DEVICE static void issue_piece_or_zero(Element* buffer, const uint8_t* page_rows,
                                              index_t row_stride, int t, int q, bool copy) {
    const int r = row<kThreads>(t, q / 2);
    stage_piece<true, kRope>(reinterpret_cast<char*>(buffer), page_rows + index_t(r) * row_stride,
                             r, lane(t), q % 2, copy);
  }

  // The rope bytes of the thread's rows of a full tile (all passes) into their place, or with
  // `copy` false zeros there and nothing read: the rope apart from the pieces, for a schedule that
  // copies it as soon as S is done with it. The pieces' conversion (piece 2p + 1: a float16
  // query's rope) expects it landed.
  template <int kThreads>
  VESK_DEVICE static void issue_rope_or_zero(Element* buffer, const uint8_t* page_rows,
                                             index_t row_stride, int t, bool copy) {
    char* smem = reinterpret_cast<char*>(buffer);
    const int j = lane(t);
    CUTE_UNROLL
    for (int p = 0; p < kPasses<kThreads>; ++p) {
      const int r = row<kThreads>(t, p);
      copy_rope<true>(smem, page_rows + index_t(r) * row_stride, r, j, copy);
    }
  }

  // Piece q of a gathered tile: the thread's row of pass q / 2 from `src` (the row of its cache
  // slot) where `present` holds, else zero-filled (no key), as issue_piece() does with a page's
  // rows.
  template <int kThreads>
  VESK_DEVICE static void issue_gathered_piece(Element* buffer, const uint8_t* src, bool present,
                                               int t, int q) {
    char* smem = reinterpret_cast<char*>(buffer);
    const int j = lane(t), s = q % 2;
    const int r = row<kThreads>(t, q / 2);
    if (present) {
      stage_piece<false>(smem, src, r, j, s, true);
    } else {
      zero_piece(smem, r, j, s);
    }
  }

  // Every piece of a gathered tile (one copy group for the caller to commit): the thread's row of
  // pass p from row_of(p) where tile.slot[p] is a key, else zero-filled.
  template <int kThreads, class Tile, class RowOf>
  VESK_DEVICE static void issue_gathered(Element* buffer, const Tile& tile, const RowOf& row_of,
                                         int t) {
    CUTE_UNROLL
    for (int q = 0; q < kPieces<kThreads>; ++q)
      issue_gathered_piece<kThreads>(buffer, row_of(q / 2), tile.slot[q / 2] >= 0, t, q);
  }

  // issue_gathered_piece() without a branch, for the copies inside an open MMA chain: zeros into
  // the piece's staging places where `copy` is false and nothing read (`src` must still point
  // into the cache).
  template <int kThreads>
  VESK_DEVICE static void issue_gathered_piece_or_zero(Element* buffer, const uint8_t* src, int t,
                                                       int q, bool copy) {
    stage_piece<true>(reinterpret_cast<char*>(buffer), src, row<kThreads>(t, q / 2), lane(t), q % 2,
                      copy);
  }

  // Dequantises in place what issue_piece(q) brought (or zero-filled) for the same thread, once
  // its copies have landed (its own cp.async wait; no barrier needed).
  template <int kThreads>
  VESK_DEVICE static void convert_piece(Element* buffer, int t, int q) {
    char* smem = reinterpret_cast<char*>(buffer);
    const int j = lane(t), s = q % 2;
    const int r = row<kThreads>(t, q / 2);
    // Every load of the piece first: its stores cannot be proven not to alias them, and the
    // loads' latency then overlaps.
    const float4 scale = *reinterpret_cast<const float4*>(smem + scale_unit(r, j, s));
    const float scales[2] = {s ? scale.z : scale.x, s ? scale.w : scale.y};
    uint4 staged[kUnitsPerPiece];
    CUTE_UNROLL
    for (int u = 0; u < kUnitsPerPiece; ++u)
      staged[u] = *reinterpret_cast<const uint4*>(smem + staged_unit(r, j, kUnitsPerPiece * s + u));
    CUTE_UNROLL
    for (int u = 0; u < kUnitsPerPiece; ++u) {
      const int k = kUnitsPerPiece * s + u;
      const float sc = scales[u / 2];
      const uint4 w = staged[u];
      uint32_t h[8];
      dev::e4m3x4_to_f16x4(w.x, h[0], h[1]);
      dev::e4m3x4_to_f16x4(w.y, h[2], h[3]);
      dev::e4m3x4_to_f16x4(w.z, h[4], h[5]);
      dev::e4m3x4_to_f16x4(w.w, h[6], h[7]);
      CUTE_UNROLL
      for (int half = 0; half < 2; ++half) {
        const uint32_t* p = h + 4 * half;
        const uint4 out{dequantise2(p[0], sc), dequantise2(p[1], sc), dequantise2(p[2], sc),
                        dequantise2(p[3], sc)};
        *reinterpret_cast<uint4*>(smem + output_unit(r, j, k, half)) = out;
      }
    }
    if constexpr (!std::is_same_v<Element, cutlass::bfloat16_t>) {
      if (s == 1) {
        CUTE_UNROLL
        for (int half = 0; half < 2; ++half) {
          uint4* rope = reinterpret_cast<uint4*>(smem + rope_unit(r, j, half));
          const uint4 b = *rope;
          *rope = uint4{rope_pair(b.x), rope_pair(b.y), rope_pair(b.z), rope_pair(b.w)};
        }
      }
    }
  }

  // Every piece: the copies of the whole tile (one copy group for the caller to commit) and,
  // once they have landed, its conversion.
  template <int kThreads>
  VESK_DEVICE static void issue(Element* buffer, const uint8_t* page_rows, index_t row_stride,
                                int rows, int t) {
    CUTE_UNROLL
    for (int q = 0; q < kPieces<kThreads>; ++q)
      issue_piece<kThreads>(buffer, page_rows, row_stride, rows, t, q);
  }
  template <int kThreads>
  VESK_DEVICE static void convert(Element* buffer, int t) {
    CUTE_UNROLL
    for (int q = 0; q < kPieces<kThreads>; ++q) convert_piece<kThreads>(buffer, t, q);
  }

 private:
  // Lane j's output units of piece half s of row r as zero (a zero scale: the piece converts to
  // zeros).
  VESK_DEVICE static void zero_piece(char* smem, int r, int j, int s) {
    const uint4 zero{0u, 0u, 0u, 0u};
    CUTE_UNROLL
    for (int k = kUnitsPerPiece * s; k < kUnitsPerPiece * (s + 1); ++k) {
      *reinterpret_cast<uint4*>(smem + output_unit(r, j, k, 0)) = zero;  // report: no-key
      *reinterpret_cast<uint4*>(smem + output_unit(r, j, k, 1)) = zero;  // report: no-key
    }
    if (s == 1) {
      *reinterpret_cast<uint4*>(smem + rope_unit(r, j, 0)) = zero;  // report: no-key
      *reinterpret_cast<uint4*>(smem + rope_unit(r, j, 1)) = zero;  // report: no-key
    }
  }

  // The copies of piece half s of row r (bytes at `src`) for lane j (kRope: with the rope bytes
  // in half 1); kZeroFill: zeros where `copy` is false.
  template <bool kZeroFill, bool kRope = true>
  VESK_DEVICE static void stage_piece(char* smem, const uint8_t* src, int r, int j, int s,
                                      bool copy) {
    // The lane's first e4m3 unit: the others at constant offsets from it.
    const uint8_t* units = src + 16 * j;
    copy16<kZeroFill>(smem + scale_unit(r, j, s), src + config::kFp8ScalesOffset, copy);
    CUTE_UNROLL
    for (int k = kUnitsPerPiece * s; k < kUnitsPerPiece * (s + 1); ++k)
      copy16<kZeroFill>(smem + staged_unit(r, j, k), units + 64 * k, copy);
    if (kRope && s == 1) copy_rope<kZeroFill>(smem, src, r, j, copy);
  }
  template <bool kZeroFill>
  VESK_DEVICE static void copy_rope(char* smem, const uint8_t* src, int r, int j, bool copy) {
    const uint8_t* rope = src + config::kFp8RopeOffset + 32 * j;
    copy16<kZeroFill>(smem + rope_unit(r, j, 0), rope, copy);
    copy16<kZeroFill>(smem + rope_unit(r, j, 1), rope + 16, copy);
  }

  template <bool kZeroFill>
  VESK_DEVICE static void copy16(char* smem_dst, const uint8_t* gmem_src, bool copy) {
    if constexpr (kZeroFill) {
      dev::cp_async_16_or_zero(smem_dst, gmem_src, copy);
    } else {
      using Copy = typename dev::CpAsync16;
      Copy::copy(*reinterpret_cast<const cute::uint128_t*>(gmem_src),
                 *reinterpret_cast<cute::uint128_t*>(smem_dst));
    }
  }

  // Two float16 values (exact e4m3 values, low first) times scale, as two Element values.
  VESK_DEVICE static uint32_t dequantise2(uint32_t h2, float scale) {
    const float a = float(cutlass::half_t::bitcast(static_cast<uint16_t>(h2 & 0xFFFF))) * scale;
    const float b = float(cutlass::half_t::bitcast(static_cast<uint16_t>(h2 >> 16))) * scale;
    return pack(a, b);
  }

  // Rounded to Element (nearest even), packed low first.
  VESK_DEVICE static uint32_t pack(float a, float b) {
    if constexpr (std::is_same_v<Element, cutlass::half_t>) {
      return dev::f32x2_to_f16x2(a, b);
    } else {
      const Element v[2] = {Element(a), Element(b)};
      uint32_t bits;
      ::memcpy(&bits, v, sizeof(bits));
      return bits;
    }
  }

  // Two bfloat16 rope values to the query's element type.
  VESK_DEVICE static uint32_t rope_pair(uint32_t x) {
    const float a = float(cutlass::bfloat16_t::bitcast(static_cast<uint16_t>(x & 0xFFFF)));
    const float b = float(cutlass::bfloat16_t::bitcast(static_cast<uint16_t>(x >> 16)));
    return pack(a, b);
  }
};

}  // namespace vesk::mla
