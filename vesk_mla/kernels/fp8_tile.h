// Key tiles from the FP8 cache (rows of config.h's 656-byte format) into a key buffer, in the
// layout that the element-format copies write (SmemLayoutKCopy), so that S and P V read it
// unchanged. Two steps, both by the same threads:
//
//   issue(buffer, row pointer of the page, rows, t)       cp.async of the row bytes into the buffer
//   convert(buffer, t)                                    after the thread's own cp.async wait
//
// Thread i of a row (i = t % 8) copies the e4m3 units u = i + 8g (16 bytes, columns
// 16u .. 16u + 15, group g = 0..3), the row's 16 scale bytes and rope unit i. Every byte lands
// inside the 16-byte units that the same thread writes when it converts: the e4m3 units of groups
// 0..3 in its output units of columns 256..511 (chunks 4..7), the scales in one of its output
// units of columns 0..255, the rope unit in its final place (chunk 8). convert() therefore reads
// only what the thread's own copies brought, reads a row's bytes before writing any of its
// outputs, and needs no barrier: the caller's cp.async wait before it and, after it, the proxy
// fence and barrier that publish a key tile are all it takes. Rows from `rows` on are
// zero-filled at issue (all 576 columns: zero e4m3 bytes with a zero scale convert to zero), so
// the bytes of unused cache rows are never read.
//
// Numerics: each latent value becomes Element(float(e4m3) * scale): e4m3 -> float16 exactly
// (cvt.rn.f16x2.e4m3x2), to float, one float32 product, one rounding to Element (round to nearest
// even). Rope values stay bfloat16, or are rounded once to float16 for a float16 query.
//
// The two output units of one e4m3 unit go out in the order h = k ^ (i / 4) (k = 0, 1), and the
// e4m3 units are staged likewise, so that the eight threads of a row address eight different
// 16-byte units of their 128-byte rows in every access (no bank conflict); a row's threads are
// one quarter of a warp.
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
  static constexpr int kGroups = config::kHeadSizeV / config::kFp8GroupSize;
  static constexpr int kUnitsPerGroup = config::kFp8GroupSize / 16;  // e4m3 units per group
  static_assert(kHeadDim == config::kHeadSize && kHeadDimV == config::kHeadSizeV);
  static_assert(kUnitsPerGroup == 8, "one e4m3 unit of each group per thread of a row");

  // Byte offset in a key buffer of the 16-byte unit holding columns c .. c + 7 (c % 8 == 0) of
  // row r: the element offset of SmemLayoutKCopy times the element size (64-column chunks of
  // 8192 bytes, 128-byte rows, unit u of a chunk row at u ^ (r % 8)).
  VESK_DEVICE static int unit_offset(int r, int c) {
    return (c / 64) * (kBlockN * 128) + r * 128 + ((((c % 64) / 8) ^ (r % 8)) * 16);
  }

  // Where thread i of row r stages the e4m3 unit of group g, its scales and writes the two
  // outputs of group g's unit (half h: columns 8h .. 8h + 7 of the 16).
  VESK_DEVICE static int staged_unit(int r, int i, int g) {
    return unit_offset(r, kHeadDimV / 2 + 16 * (i + 8 * (g / 2)) + 8 * ((g % 2) ^ (i / 4)));
  }
  VESK_DEVICE static int scale_unit(int r, int i) { return unit_offset(r, 16 * i + 8 * (i / 4)); }
  VESK_DEVICE static int output_unit(int r, int i, int g, int h) {
    return unit_offset(r, 16 * (i + 8 * g) + 8 * h);
  }
  VESK_DEVICE static int rope_unit(int r, int i) { return unit_offset(r, kHeadDimV + 8 * i); }

  // Copies rows 0 .. rows - 1 of one page (`page_rows`: its row 0 for the tile's key head, rows
  // `row_stride` bytes apart) into `buffer`, zero-fills rows rows .. 63. Thread t of
  // kThreads handles rows t / 8 + (kThreads / 8) p.
  template <int kThreads>
  VESK_DEVICE static void issue(Element* buffer, const uint8_t* page_rows, index_t row_stride,
                                int rows, int t) {
    static_assert(kThreads % 64 == 0 && (kBlockN * 8) % kThreads == 0);
    char* smem = reinterpret_cast<char*>(buffer);
    const int i = t % 8;
    CUTE_UNROLL
    for (int p = 0; p < kBlockN * 8 / kThreads; ++p) {
      const int r = t / 8 + (kThreads / 8) * p;
      if (r < rows) {
        const uint8_t* src = page_rows + index_t(r) * row_stride;
        CUTE_UNROLL
        for (int g = 0; g < kGroups; ++g)
          copy16(smem + staged_unit(r, i, g), src + 16 * (i + 8 * g));
        copy16(smem + scale_unit(r, i), src + config::kFp8ScalesOffset);
        copy16(smem + rope_unit(r, i), src + config::kFp8RopeOffset + 16 * i);
      } else {
        const uint4 zero{0u, 0u, 0u, 0u};
        CUTE_UNROLL
        for (int g = 0; g < kGroups; ++g) {
          *reinterpret_cast<uint4*>(smem + output_unit(r, i, g, 0)) = zero;
          *reinterpret_cast<uint4*>(smem + output_unit(r, i, g, 1)) = zero;
        }
        *reinterpret_cast<uint4*>(smem + rope_unit(r, i)) = zero;
      }
    }
  }

  // issue() for gathered rows: row t / 8 + (kThreads / 8) p from cache slot slots[p] (page
  // slot / 64 at `cache` + page * block_stride, row slot % 64 row_stride bytes further on), or
  // zero-filled where slots[p] is negative. Every slot lies inside the cache (checked before).
  template <int kThreads>
  VESK_DEVICE static void issue_gathered(Element* buffer, const uint8_t* cache,
                                         index_t block_stride, index_t row_stride,
                                         const int (&slots)[kBlockN * 8 / kThreads], int t) {
    static_assert(kThreads % 64 == 0 && (kBlockN * 8) % kThreads == 0);
    char* smem = reinterpret_cast<char*>(buffer);
    const int i = t % 8;
    // Zero fill first, then the copies, each behind its own branch (the copies fall through).
    CUTE_UNROLL
    for (int p = 0; p < kBlockN * 8 / kThreads; ++p)
      if (slots[p] < 0) zero_row(smem, t / 8 + (kThreads / 8) * p, i);  // report: no-key
    CUTE_UNROLL
    for (int p = 0; p < kBlockN * 8 / kThreads; ++p) {
      const int r = t / 8 + (kThreads / 8) * p;
      if (slots[p] >= 0) {
        const unsigned s = static_cast<unsigned>(slots[p]);
        const uint8_t* src =
            cache + index_t(s / kBlockN) * block_stride + index_t(s % kBlockN) * row_stride;
        CUTE_UNROLL
        for (int g = 0; g < kGroups; ++g)
          copy16(smem + staged_unit(r, i, g), src + 16 * (i + 8 * g));
        copy16(smem + scale_unit(r, i), src + config::kFp8ScalesOffset);
        copy16(smem + rope_unit(r, i), src + config::kFp8RopeOffset + 16 * i);
      }
    }
  }

  // Dequantises in place what issue() brought (or zero-filled) for the same thread, once its
  // copies have landed (its own cp.async wait; no barrier needed).
  template <int kThreads>
  VESK_DEVICE static void convert(Element* buffer, int t) {
    char* smem = reinterpret_cast<char*>(buffer);
    const int i = t % 8;
    CUTE_UNROLL
    for (int p = 0; p < kBlockN * 8 / kThreads; ++p) {
      const int r = t / 8 + (kThreads / 8) * p;
      uint4 staged[kGroups];
      CUTE_UNROLL
      for (int g = 0; g < kGroups; ++g)
        staged[g] = *reinterpret_cast<const uint4*>(smem + staged_unit(r, i, g));
      const float4 scale = *reinterpret_cast<const float4*>(smem + scale_unit(r, i));
      const float scales[kGroups] = {scale.x, scale.y, scale.z, scale.w};
      CUTE_UNROLL
      for (int g = 0; g < kGroups; ++g) {
        const uint32_t w[4] = {staged[g].x, staged[g].y, staged[g].z, staged[g].w};
        CUTE_UNROLL
        for (int k = 0; k < 2; ++k) {
          const int h = k ^ (i / 4);
          // Half h of the unit: words 2h and 2h + 1 (8 values).
          const uint32_t lo = h ? w[2] : w[0];
          const uint32_t hi = h ? w[3] : w[1];
          const uint4 out{dequantise2(lo, scales[g]), dequantise2(lo >> 16, scales[g]),
                          dequantise2(hi, scales[g]), dequantise2(hi >> 16, scales[g])};
          *reinterpret_cast<uint4*>(smem + output_unit(r, i, g, h)) = out;
        }
      }
      if constexpr (!std::is_same_v<Element, cutlass::bfloat16_t>) {
        uint4* rope = reinterpret_cast<uint4*>(smem + rope_unit(r, i));
        const uint4 b = *rope;
        *rope = uint4{rope_pair(b.x), rope_pair(b.y), rope_pair(b.z), rope_pair(b.w)};
      }
    }
  }

 private:
  // Thread i's units of row r as zero (all 576 columns of the row across its eight threads).
  VESK_DEVICE static void zero_row(char* smem, int r, int i) {
    const uint4 zero{0u, 0u, 0u, 0u};
    CUTE_UNROLL
    for (int g = 0; g < kGroups; ++g) {
      *reinterpret_cast<uint4*>(smem + output_unit(r, i, g, 0)) = zero;
      *reinterpret_cast<uint4*>(smem + output_unit(r, i, g, 1)) = zero;
    }
    *reinterpret_cast<uint4*>(smem + rope_unit(r, i)) = zero;
  }

  VESK_DEVICE static void copy16(char* smem_dst, const uint8_t* gmem_src) {
    using Copy = typename dev::CpAsync16;
    Copy::copy(*reinterpret_cast<const cute::uint128_t*>(gmem_src),
               *reinterpret_cast<cute::uint128_t*>(smem_dst));
  }

  // The two e4m3 values in the low 16 bits of x, times scale, as two Element values (low first).
  VESK_DEVICE static uint32_t dequantise2(uint32_t x, float scale) {
    const uint32_t h2 = dev::e4m3x2_to_f16x2(static_cast<uint16_t>(x & 0xFFFF));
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
