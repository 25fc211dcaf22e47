// Where the main loop's key tiles come from: the pages of a sequence's block table (the dense
// operators: tile n is page block_table[n]) or one cache slot per key (sparse attention: key j of
// a (sequence, token) pair is slot indices[j] = page * 64 + row, a negative entry no key). The
// loop asks its key source for a tile's sources a tile ahead, for the check against the cache
// before any copy, and (sparse only) for the columns of the score tile that hold no key.
#pragma once

#include <cstdint>

#include "vesk_mla/kernels/fp8_tile.h"
#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk::mla {

// Whether a page that key tiles n_block_min .. n_block_max - 1 of the sequence read lies outside
// the key cache (1) or not (0). Each warp checks them all (one load per 32 pages and lane), so the
// verdict is uniform across the warpgroup.
VESK_DEVICE int page_outside_cache(const Vesk_fwd_mla_params& params, const int* block_table,
                                   int n_block_min, int n_block_max) {
  int bad_page = 0;
  for (int n = n_block_min + int(threadIdx.x % 32); n < n_block_max; n += 32)
    bad_page |= static_cast<unsigned>(block_table[n]) >= static_cast<unsigned>(params.num_blocks);
  return warp_allreduce(bad_page, WarpOr{});
}

// Key tile n is page block_table[n] of the sequence.
struct PagedKeys {
  static constexpr bool kGathered = false;
  using Tile = int;  // the page
  struct Entries {};
  const int* block_table;

  VESK_DEVICE Tile tile(int n) const { return block_table[n]; }
  VESK_DEVICE Entries entries(int) const { return {}; }
  VESK_DEVICE Entries key_entries(int, int) const { return {}; }
  VESK_DEVICE int outside_cache(const Vesk_fwd_mla_params& params, int n_block_min,
                                int n_block_max) const {
    return page_outside_cache(params, block_table, n_block_min, n_block_max);
  }
};

struct BitsOr {
  VESK_DEVICE uint32_t operator()(uint32_t a, uint32_t b) const { return a | b; }
};

// Key j of the pair is cache slot keys[j] for j < num_keys; a negative slot, or a position at or
// past num_keys, is no key: its row of the key tile is zero-filled and its score column masked.
// The producer thread copies rows first_row + kRowStep p (p < kPasses) of every tile, and holds
// their slots a tile ahead.
template <int kBlockN, int kPasses, int kRowStep>
struct GatheredKeys {
  static constexpr bool kGathered = true;
  struct Tile {
    int slot[kPasses];  // of the thread's rows; negative for no key
  };
  const int* keys;  // the pair's row of indices
  int num_keys;
  int first_row;

  VESK_DEVICE Tile tile(int n) const {
    Tile s;
    CUTE_UNROLL
    for (int p = 0; p < kPasses; ++p) {
      const int j = n * kBlockN + first_row + kRowStep * p;
      s.slot[p] = j < num_keys ? keys[j] : -1;
    }
    return s;
  }

  // Whether a key of tiles n_block_min .. n_block_max - 1 names a slot past the cache (1) or not
  // (0): each warp reads them all, so the verdict is uniform across the warpgroup.
  VESK_DEVICE int outside_cache(const Vesk_fwd_mla_params& params, int n_block_min,
                                int n_block_max) const {
    const int64_t num_slots = int64_t(params.num_blocks) * kBlockN;
    const int end = n_block_max * kBlockN < num_keys ? n_block_max * kBlockN : num_keys;
    int bad_slot = 0;
    for (int j = n_block_min * kBlockN + int(threadIdx.x % 32); j < end; j += 32)
      bad_slot |= int64_t(keys[j]) >= num_slots;
    return warp_allreduce(bad_slot, WarpOr{});
  }

  // The score path's view of a tile's keys: two entries of the tile (-1 outside [0, num_keys), so
  // tile -1 reads nothing), loaded a tile ahead so that their latency hides behind a whole tile.
  struct Entries {
    int entry[2];
  };
  // Entries lane and lane + 32: the padded kernel's warp shares its 64 verdicts (no_key_columns).
  VESK_DEVICE Entries entries(int n) const { return entries_at(n, int(threadIdx.x % 32), 32); }
  // Entries key0 and key0 + 8: the two keys (rows of S^T) of a small-row score thread.
  VESK_DEVICE Entries key_entries(int n, int key0) const { return entries_at(n, key0, 8); }

  // The score columns of the tile whose entries() the warp holds that thread (c0 of its row
  // quad) owns and that are no key: bit c for column c of the thread's (row, column) view, key
  // 8 (c / 2) + c0 + c % 2 of the tile. The warp's 64 verdicts go round as two 32-bit masks.
  VESK_DEVICE uint32_t no_key_columns(const Entries& e, int c0) const {
    uint32_t none[2];
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h)
      none[h] = warp_allreduce(uint32_t(e.entry[h] < 0) << (threadIdx.x % 32), BitsOr{});
    uint32_t bits = 0;
    CUTE_UNROLL
    for (int c = 0; c < 16; ++c) {
      const int j = 8 * (c / 2) + c0 + (c % 2);
      bits |= ((none[j / 32] >> (j % 32)) & 1u) << c;
    }
    return bits;
  }

  VESK_DEVICE Entries entries_at(int n, int first, int step) const {
    Entries e;
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int j = n * kBlockN + first + step * h;
      e.entry[h] = static_cast<unsigned>(j) < static_cast<unsigned>(num_keys) ? keys[j] : -1;
    }
    return e;
  }

  // The row of `slot` (>= 0, inside the cache) for the tile's key head: pages block_stride apart,
  // rows row_stride apart, in elements of T.
  template <class T, class index_t>
  VESK_DEVICE static const T* row(const T* cache, int slot, index_t block_stride,
                                  index_t row_stride) {
    const unsigned s = static_cast<unsigned>(slot);
    return cache + index_t(s / kBlockN) * block_stride + index_t(s % kBlockN) * row_stride;
  }
};

// Sets the score columns of no_key_columns() to -inf (both rows of the thread).
template <class TensorScores>
VESK_DEVICE void mask_no_key_columns(TensorScores& scores, uint32_t no_key) {
  using namespace cute;
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = 0; c < size<1>(scores); ++c)
      if ((no_key >> c) & 1u) scores(rh, c) = -INFINITY;  // report: mask
  }
}

// Copies the gathered rows of passes First .. End - 1 of the thread's copy partition of one tile
// of 16-bit keys into the copy view `sK` of a key buffer: pass p (the row of `tile.slot[p]`) from
// its own slot with 16-byte copies, or zero-filled where the slot is negative. The caller has
// checked every slot of the piece against the key cache.
template <class Kernel_traits, class First, class End, class TiledCopy, class ThrCopy,
          class TensorK, class Tile, class Element, class index_t>
VESK_DEVICE void copy_gathered_rows(First, End, const TiledCopy& tiled_copy,
                                    const ThrCopy& thr_copy, TensorK&& sK, const Tile& tile,
                                    const Element* cache, index_t block_stride,
                                    index_t row_stride) {
  using namespace cute;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  Tensor tKsK = thr_copy.partition_D(sK);
  constexpr int kPasses = decltype(size<1>(tKsK))::value;
  static_assert(kPasses == sizeof(tile.slot) / sizeof(int));
  // Zero fill first, then the copies, each behind its own branch (the copies fall through).
  CUTE_UNROLL
  for (int p = First::value; p < End::value; ++p) {
    if (tile.slot[p] < 0) {
      CUTE_UNROLL
      for (int j = 0; j < size<2>(tKsK); ++j)
        *reinterpret_cast<uint4*>(&tKsK(0, p, j)) = uint4{};  // report: no-key
    }
  }
  CUTE_UNROLL
  for (int p = First::value; p < End::value; ++p) {
    if (tile.slot[p] >= 0) {
      // Every row of this view is the slot's row, so pass p of its partition reads that row.
      const Element* src =
          GatheredKeys<kBlockN, kPasses, 1>::row(cache, tile.slot[p], block_stride, row_stride);
      Tensor gRow =
          make_tensor(make_gmem_ptr(src), Shape<Int<kBlockN>, Int<Kernel_traits::kHeadDim>>{},
                      Stride<_0, _1>{});  // (64, 576), all rows one
      Tensor tRgR = thr_copy.partition_S(gRow);
      cute::copy(tiled_copy, tRgR(_, p, _), tKsK(_, p, _));
    }
  }
}

// Passes 0 .. kPasses - 1 of the thread's copy partition of a gathered 16-bit tile into `sK`
// where `copy` holds and the pass's slot is a key, else zeros into them and nothing read:
// branch-free (copies of source size 0), for the copies inside an open MMA chain.
template <class Kernel_traits, int kPasses, class ThrCopy, class TensorK, class Tile, class Element,
          class index_t>
VESK_DEVICE void copy_gathered_rows_or_zero(const ThrCopy& thr_copy, TensorK&& sK, const Tile& tile,
                                            const Element* cache, index_t block_stride,
                                            index_t row_stride, bool copy) {
  using namespace cute;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  Tensor tKsK = thr_copy.partition_D(sK);
  CUTE_UNROLL
  for (int p = 0; p < kPasses; ++p) {
    const bool row_copy = copy && tile.slot[p] >= 0;
    const Element* src = GatheredKeys<kBlockN, kPasses, 1>::row(cache, row_copy ? tile.slot[p] : 0,
                                                                block_stride, row_stride);
    Tensor gRow =
        make_tensor(make_gmem_ptr(src), Shape<Int<kBlockN>, Int<Kernel_traits::kHeadDim>>{},
                    Stride<_0, _1>{});  // (64, 576), all rows one
    Tensor tRgR = thr_copy.partition_S(gRow);
    CUTE_UNROLL
    for (int j = 0; j < size<2>(tKsK); ++j)
      dev::cp_async_16_or_zero(&tKsK(0, p, j), &tRgR(0, p, j), row_copy);
  }
}

// The key source of sequence (or pair) batch_idx for producer thread t of its warpgroup.
template <class Kernel_traits>
VESK_DEVICE auto key_source(const Vesk_fwd_mla_params& params, int batch_idx, int seqlen_k, int t) {
  using index_t = typename Kernel_traits::index_t;
  constexpr int kThreads = Kernel_traits::kNThreadsS;
  if constexpr (Kernel_traits::kGatherKeys && Kernel_traits::kFp8Keys) {
    // The rows of the FP8 tile's pieces: Fp8KeyTile::row(t, p), p < kPasses.
    using Fp8Tile = Fp8KeyTile<Kernel_traits>;
    constexpr int kRowStep = kThreads / 4;
    static_assert(Fp8Tile::template kPasses<kThreads> == Kernel_traits::kBlockN / kRowStep);
    return GatheredKeys<Kernel_traits::kBlockN, Kernel_traits::kBlockN / kRowStep, kRowStep>{
        params.indices_ptr + index_t(batch_idx) * params.indices_row_stride, seqlen_k,
        Fp8Tile::template row<kThreads>(t, 0)};
  } else if constexpr (Kernel_traits::kGatherKeys) {
    constexpr int kRowStep = kThreads / 8;  // rows of one copy pass
    return GatheredKeys<Kernel_traits::kBlockN, Kernel_traits::kBlockN / kRowStep, kRowStep>{
        params.indices_ptr + index_t(batch_idx) * params.indices_row_stride, seqlen_k, t / 8};
  } else {
    return PagedKeys{params.block_table_ptr + index_t(batch_idx) * params.block_table_batch_stride};
  }
}

// Keys of sequence (or pair) batch_idx as the record gives them: its key length, or for sparse
// attention the topk_length of its sequence (topk without one). A value that does not fit is
// caught by the kernel's checks (sequence_fits).
template <class Kernel_traits>
VESK_DEVICE int sequence_keys(const Vesk_fwd_mla_params& params, int batch_idx) {
  if constexpr (Kernel_traits::kGatherKeys) {
    return params.topk_length_ptr != nullptr
               ? params.topk_length_ptr[batch_idx / params.tokens_per_sequence]
               : params.topk;
  } else {
    return params.seqlens_k_ptr[batch_idx];
  }
}

// Whether `keys` (>= 0) keys fit what the sequence's keys are read through: its block table's
// columns, or the pair's topk entries of indices.
template <class Kernel_traits>
VESK_DEVICE bool sequence_fits(const Vesk_fwd_mla_params& params, int keys) {
  if constexpr (Kernel_traits::kGatherKeys) {
    return keys <= params.topk;
  } else {
    return static_cast<long long>(keys) <=
           static_cast<long long>(params.block_table_cols) * Kernel_traits::kBlockN;
  }
}

}  // namespace vesk::mla
