// Main loop of the attention kernel over one sequence (or one piece of it) for the block's query
// tile: key tiles n_block_max - 1 down to n_block_min, then the epilogue. Warpgroup 0 (score
// path) computes S = Q K^T, masks, keeps the online softmax and publishes P (in two halves of 32
// keys) and the rescale factors; warpgroup 1 (producer path) issues every copy. Both add P V into
// their 256-column half of the output, the first half of the keys while warpgroup 0 still
// computes the second half of P.
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>

#include "vesk_mla/kernels/epilogue.h"
#include "vesk_mla/kernels/fp8_tile.h"
#include "vesk_mla/kernels/gather.h"
#include "vesk_mla/kernels/mask.h"
#include "vesk_mla/kernels/softmax.h"
#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"

namespace vesk::mla {

// Shared tiles. Key tile n lives in buffer n % 2; the value operand of warpgroup wg is columns
// 256wg .. 256wg + 255 of that buffer (chunks 4wg .. 4wg + 3), read MN-major.
template <class Kernel_traits, class SharedStorage>
VESK_DEVICE auto* key_buffer(SharedStorage& ss, int n) {
  constexpr int kTileElems = cute::cosize_v<typename Kernel_traits::SmemLayoutK>;
  return ss.smem_k.data() + (n % 2) * kTileElems;
}
template <class Kernel_traits, class SharedStorage>
VESK_DEVICE auto key_tile(SharedStorage& ss, int n) {
  using namespace cute;
  return make_tensor(make_smem_ptr(key_buffer<Kernel_traits>(ss, n)),
                     typename Kernel_traits::SmemLayoutK{});  // (64, 576)
}
// The same bytes as key_tile, for the copies into it (swizzle on element offsets).
template <class Kernel_traits, class SharedStorage>
VESK_DEVICE auto key_tile_copy(SharedStorage& ss, int n) {
  using namespace cute;
  return make_tensor(make_smem_ptr(key_buffer<Kernel_traits>(ss, n)),
                     typename Kernel_traits::SmemLayoutKCopy{});  // (64, 576)
}
template <class Kernel_traits, class SharedStorage>
VESK_DEVICE auto value_half(SharedStorage& ss, int n, int warp_group_idx) {
  using namespace cute;
  return make_tensor(
      make_smem_ptr(key_buffer<Kernel_traits>(ss, n) +
                    warp_group_idx * Kernel_traits::kHeadDimVHalf * Kernel_traits::kBlockN),
      typename Kernel_traits::SmemLayoutVtHalf{});  // (256, 64)
}

// P of one tile in shared memory, as warpgroup 0 publishes it and warpgroup 1 loads it: eight
// planes of 8 bytes per thread (thread t's bytes of plane j at j * kThreads + t), in the register
// order of the P V operand tOrP (plane j = its elements 4j .. 4j + 3). Half h (P elements
// 16h .. 16h + 15, keys 32h .. 32h + 31) is planes 4h .. 4h + 3.
template <int kThreads>
struct PPlanes {
  uint2* planes;

  template <class TensorP>
  VESK_DEVICE void publish(int h, const TensorP& tOrP, int t) const {
    CUTE_UNROLL
    for (int j = 4 * h; j < 4 * h + 4; ++j) {
      uint2 u;
      ::memcpy(&u, cute::raw_pointer_cast(tOrP.data()) + 4 * j, sizeof(u));
      planes[j * kThreads + t] = u;
    }
  }
  template <class TensorP>
  VESK_DEVICE void load(int h, TensorP& tOrP, int t) const {
    CUTE_UNROLL
    for (int j = 4 * h; j < 4 * h + 4; ++j) {
      const uint2 u = planes[j * kThreads + t];
      ::memcpy(cute::raw_pointer_cast(tOrP.data()) + 4 * j, &u, sizeof(u));
    }
  }
};
template <class Kernel_traits, class SharedStorage>
VESK_DEVICE PPlanes<Kernel_traits::kNThreadsS> p_planes(SharedStorage& ss) {
  return {reinterpret_cast<uint2*>(ss.smem_p.data())};
}

// Warpgroup 0: scores, masking, softmax, P and rescale factors to shared memory, P V of half 0.
// Leaves its row statistics in row_max / row_sum and publishes them for warpgroup 1.
template <class Kernel_traits, bool Is_causal, class SharedStorage, class Keys, class TensorO,
          class TensorP>
VESK_DEVICE void score_path(const Vesk_fwd_mla_params& params, SharedStorage& ss, int t,
                            int m_block, int seqlen_k, int n_block_min, int n_block_max,
                            const Keys& keys, TensorO& acc_o, TensorP& tOrP, float (&row_max)[2],
                            float (&row_sum)[2]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kNThreads = Kernel_traits::kNThreads;

  Tensor sQ = make_tensor(make_smem_ptr(ss.smem_q.data()),
                          typename Kernel_traits::SmemLayoutQ{});  // (64, 576)
  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  typename Kernel_traits::TiledMma tiled_mma;
  auto thr_mma = tiled_mma.get_thread_slice(t);
  Tensor tSrQ = thr_mma.partition_fragment_A(sQ);  // (MMA, 1, 36) descriptors
  Tensor acc_s = partition_fragment_C(
      tiled_mma, Shape<Int<kBlockM>, Int<kBlockN>>{});                    // (MMA, 1, 1): 32 floats
  Tensor scores = make_tensor(acc_s.data(), acc_rowcol(acc_s.layout()));  // (2 rows, 16 columns)
  CUTE_STATIC_ASSERT_V(size<0>(scores) == _2{} && size<1>(scores) == _16{});
  const auto p_shared = p_planes<Kernel_traits>(ss);
  const float scale_log2 = params.score_scale_log2;
  const int r0 = 16 * (t / 32) + (t % 32) / 4;
  const int c0 = 2 * (t % 4);
  const int shift = causal_shift<Is_causal, kBlockM>(params, m_block);
  OnlineSoftmax<2> softmax(scale_log2);
  // P elements 16h .. 16h + 15 (keys 32h .. 32h + 31: score columns 8h .. 8h + 7) to registers and
  // to shared memory.
  auto publish_p_half = [&](int h) {
    CUTE_UNROLL
    for (int i = 16 * h; i < 16 * h + 16; ++i) tOrP(i) = Element(acc_s(i));
    p_shared.publish(h, tOrP, t);
  };

  // Gathered keys: the entries of the next tile, loaded a tile ahead.
  auto entries = keys.entries(n_block_max > 0 ? n_block_max - 1 : 0);
  for (int n = n_block_max - 1; n >= n_block_min; --n) {
    __syncthreads();  // tile n is in buffer n % 2, the query tile in smem_q

    // S = Q K^T over the 576 columns.
    Tensor tSrK =
        thr_mma.partition_fragment_B(key_tile<Kernel_traits>(ss, n));  // (MMA, 1, 36) descriptors
    uint32_t no_key = 0;  // gathered keys: the tile's columns without a key, during the MMA
    mma_chain_waited(tiled_mma, tSrQ, tSrK, acc_s, [&] {
      if constexpr (Keys::kGathered) {
        no_key = keys.no_key_columns(entries, c0);
        entries = keys.entries(n - 1);  // no branch inside the MMA chain: none past the piece
      }
    });
    // S has read the tile: its rope columns (read by S only) take tile n - 2's.
    barrier_arrive(NamedBarrier::kRopeFree, kNThreads);

    if constexpr (Keys::kGathered) {
      mask_no_key_columns(scores, no_key);
    } else if (tile_needs_mask<kBlockN>(n, seqlen_k, shift)) {
      mask_tile<Is_causal, kBlockM, kBlockN>(params, scores, n, m_block, seqlen_k, r0, c0);
    }

    // P goes out in two halves (keys 0..31, then 32..63), so that the first half's P V runs on
    // the tensor cores while the second half's exponentials are computed.
    softmax.update_row_max(scores);
    Tensor tOrVt = thr_mma_o.partition_fragment_B(value_half<Kernel_traits>(ss, n, 0));
    softmax.exponentiate_columns<0, 8>(scores);
    publish_p_half(0);
    store_slot(ss.smem_scale.data(), t, softmax.factor[0], softmax.factor[1]);
    barrier_arrive(NamedBarrier::kPFirstHalfReady, kNThreads);
    rescale_rows(acc_o, softmax.factor);
    warpgroup_fence_operand(acc_o);
    issue_pv<0, 2>(tiled_mma_o, tOrP, tOrVt, acc_o);

    softmax.exponentiate_columns<8, 16>(scores);
    publish_p_half(1);
    barrier_arrive(NamedBarrier::kPSecondHalfReady, kNThreads);
    issue_pv<2, 2>(tiled_mma_o, tOrP, tOrVt, acc_o);
    // Keys 0..31 of tile n are read once the first P V group is done (S was before): warpgroup
    // 1 copies rows 0..31 (the FP8 cache: pieces 0, 1) of tile n - 2 into them while the second
    // groups run. On every tile, without a branch inside the open chain.
    wait_pv_but_latest();
    barrier_arrive(NamedBarrier::kKeyRowsFree, kNThreads);
    softmax.accumulate_row_sums(scores);
    wait_pv(tOrP, acc_o);
    softmax.end_tile();
  }
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) row_max[rh] = softmax.max[rh], row_sum[rh] = softmax.sum[rh];
  store_slot(ss.smem_max.data(), t, row_max[0], row_max[1]);
  store_slot(ss.smem_sum.data(), t, row_sum[0], row_sum[1]);
  barrier_arrive(NamedBarrier::kStatsReady, kNThreads);
}

// Multiplies the landed query rows 0 .. q_rows - 1 of the thread's copy partition tQsQ (tKVcKV
// gives the row of each pass) by `factor`, with one rounding to the element type.
template <class TensorS, class TensorC>
VESK_DEVICE void scale_query_rows(TensorS& tQsQ, const TensorC& tKVcKV, int q_rows, float factor) {
  using namespace cute;
  using Element = typename TensorS::value_type;
  CUTE_UNROLL
  for (int p = 0; p < size<1>(tQsQ); ++p)
    if (get<0>(tKVcKV(0, p, 0)) < q_rows) {
      Tensor rows_p = tQsQ(_, p, _);
#pragma unroll 1
      for (int i = 0; i < size(rows_p); ++i) rows_p(i) = Element(float(rows_p(i)) * factor);
    }
}

// Warpgroup 1: query tile and key tiles into shared memory (double-buffered), then P V of half 1
// with P and the rescale factors from warpgroup 0. Ends with warpgroup 0's row statistics.
template <class Kernel_traits, class SharedStorage, class TensorO, class TensorP>
VESK_DEVICE void producer_path(const Vesk_fwd_mla_params& params, SharedStorage& ss, int t,
                               int warp_group_idx, int batch_idx, int bidh, int m_block,
                               int seqlen_k, int n_block_min, int n_block_max, TensorO& acc_o,
                               TensorP& tOrP, float (&row_max)[2], float (&row_sum)[2]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHeadDim = Kernel_traits::kHeadDim;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;

  Tensor sQ = make_tensor(make_smem_ptr(ss.smem_q.data()),
                          typename Kernel_traits::SmemLayoutQCopy{});  // (64, 576)
  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  const auto p_shared = p_planes<Kernel_traits>(ss);
  typename Kernel_traits::GmemTiledCopy gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(t);
  const int kv_head = bidh / params.heads_per_head_k;
  const auto keys = key_source<Kernel_traits>(params, batch_idx, seqlen_k, t);
  using Keys = std::remove_const_t<decltype(keys)>;
  const Element* q =
      static_cast<const Element*>(params.q_ptr) + index_t(batch_idx) * params.q_batch_stride +
      index_t(m_block) * kBlockM * params.q_row_stride + index_t(bidh) * params.q_head_stride;
  const Element* k =
      static_cast<const Element*>(params.k_ptr) + index_t(kv_head) * params.k_head_stride;
  Tensor cKV = make_identity_tensor(Shape<Int<kBlockN>, Int<kHeadDim>>{});
  Tensor tKVcKV = gmem_thr_copy.partition_S(
      cKV);  // (CPY, CPY_N, CPY_K) = (8, 4, 9): row of pass p is get<0>(tKVcKV(0, p, 0))
  CUTE_STATIC_ASSERT_V(size<1>(tKVcKV) == _4{} && size<2>(tKVcKV) == _9{});

  // Copies the 64 x 576 key rows of `page` into buffer n % 2, passes first .. end - 1 of the
  // copy partition (pass p: rows 16p .. 16p + 15) and in them the 64-column chunks chunk_first ..
  // chunk_end - 1 (chunk 8: the rope columns); rows from `rows` on are zeroed. The kernel has
  // checked every page of the piece against the key cache before.
  auto copy_k_passes = [&](auto first, auto end, auto chunk_first, auto chunk_end, int n, int page,
                           int rows) {
    Tensor gK = make_tensor(make_gmem_ptr(k + index_t(page) * params.k_batch_stride),
                            Shape<Int<kBlockN>, Int<kHeadDim>>{},
                            make_stride(params.k_row_stride, _1{}));  // (64, 576)
    Tensor tKgK = gmem_thr_copy.partition_S(gK);
    Tensor tKsK = gmem_thr_copy.partition_D(key_tile_copy<Kernel_traits>(ss, n));
    CUTE_UNROLL
    for (int p = decltype(first)::value; p < decltype(end)::value; ++p) {
      CUTE_UNROLL
      for (int j = decltype(chunk_first)::value; j < decltype(chunk_end)::value; ++j) {
        if (get<0>(tKVcKV(0, p, 0)) < rows) {
          cute::copy(gmem_tiled_copy, tKgK(_, p, j), tKsK(_, p, j));
        } else {
          // One 16-byte store per copy unit (its 8 elements are contiguous under the swizzle).
          *reinterpret_cast<uint4*>(&tKsK(0, p, j)) = uint4{0u, 0u, 0u, 0u};
        }
      }
    }
  };
  // A whole key tile: rows 0..31 (issue_k_low), rows 32..63 (issue_k_high). The FP8 cache: all
  // its row bytes in the second part, dequantised in place once they have landed. In the loop a
  // 16-bit tile comes in three parts, each once the tile two ahead in the same buffer is done
  // with those bytes: the rope columns of every row (issue_k_rope) after its S, rows 0..31 of
  // the value columns (issue_k_low_or_zero) after its first P V groups, rows 32..63 of the value
  // columns (issue_k_high_values) after the barrier that starts the tile before it. Gathered
  // keys: each row from its own slot (`page` holds the slots of the thread's rows), whole rows
  // (its rope group stays empty).
  constexpr int kValueChunks = Kernel_traits::kHeadDimV / 64;  // chunk kValueChunks: the rope
  using Fp8Tile = Fp8KeyTile<Kernel_traits>;
  using KeyTile = typename Keys::Tile;
  auto copy_gathered = [&](auto first, auto end, int n, const KeyTile& page) {
    copy_gathered_rows<Kernel_traits>(first, end, gmem_tiled_copy, gmem_thr_copy,
                                      key_tile_copy<Kernel_traits>(ss, n), page, k,
                                      params.k_batch_stride, params.k_row_stride);
  };
  auto fp8_rows = [&](int page) {
    return static_cast<const uint8_t*>(params.k_ptr) + index_t(kv_head) * params.k_head_stride +
           index_t(page) * params.k_batch_stride;
  };
  // Gathered FP8 rows: the row of the thread's slot of pass p (Fp8KeyTile::row), cache slot 0's
  // row for no key (not read).
  auto fp8_slot_row = [&](const auto& page, int p) {
    const unsigned slot = page.slot[p] >= 0 ? page.slot[p] : 0;
    return fp8_rows(int(slot / kBlockN)) + index_t(slot % kBlockN) * params.k_row_stride;
  };
  auto issue_k_low = [&](int n, const KeyTile& page, int rows) {
    if constexpr (Keys::kGathered && !Kernel_traits::kFp8Keys)
      copy_gathered(Int<0>{}, Int<2>{}, n, page);
    else if constexpr (!Kernel_traits::kFp8Keys)
      copy_k_passes(Int<0>{}, Int<2>{}, Int<0>{}, Int<kValueChunks + 1>{}, n, page, rows);
  };
  // Rows 0..31 of the value columns of `page` (a full tile) into buffer n % 2 where `copy` holds,
  // else zeros into them and nothing read: branch-free, for the hand-back inside the second P V
  // group's chain.
  auto issue_k_low_or_zero = [&](int n, int page, bool copy) {
    Tensor gK = make_tensor(make_gmem_ptr(k + index_t(copy ? page : 0) * params.k_batch_stride),
                            Shape<Int<kBlockN>, Int<kHeadDim>>{},
                            make_stride(params.k_row_stride, _1{}));  // (64, 576)
    Tensor tKgK = gmem_thr_copy.partition_S(gK);
    Tensor tKsK = gmem_thr_copy.partition_D(key_tile_copy<Kernel_traits>(ss, n));
    CUTE_UNROLL
    for (int p = 0; p < 2; ++p) {
      CUTE_UNROLL
      for (int j = 0; j < kValueChunks; ++j)
        dev::cp_async_16_or_zero(&tKsK(0, p, j), &tKgK(0, p, j), copy);
    }
  };
  // Gathered keys: rows 0..31 each from its own slot (or zeros), branch-free as above.
  auto issue_k_low_or_zero_of = [&](int n, const KeyTile& page, bool copy) {
    if constexpr (Keys::kGathered)
      copy_gathered_rows_or_zero<Kernel_traits, 2>(
          gmem_thr_copy, key_tile_copy<Kernel_traits>(ss, n), page, k, params.k_batch_stride,
          params.k_row_stride, copy);
    else
      issue_k_low_or_zero(n, page, copy);
  };
  auto issue_k_high = [&](int n, const KeyTile& page, int rows) {
    if constexpr (Keys::kGathered && Kernel_traits::kFp8Keys) {
      Fp8Tile::template issue_gathered<kNThreadsS>(
          key_buffer<Kernel_traits>(ss, n), page, [&](int p) { return fp8_slot_row(page, p); }, t);
    } else if constexpr (Keys::kGathered) {
      copy_gathered(Int<2>{}, Int<4>{}, n, page);
    } else if constexpr (Kernel_traits::kFp8Keys) {
      Fp8Tile::template issue<kNThreadsS>(key_buffer<Kernel_traits>(ss, n), fp8_rows(page),
                                          params.k_row_stride, rows, t);
    } else {
      copy_k_passes(Int<2>{}, Int<4>{}, Int<0>{}, Int<kValueChunks + 1>{}, n, page, rows);
    }
  };
  auto issue_k_high_values = [&](int n, const KeyTile& page) {
    if constexpr (Keys::kGathered && !Kernel_traits::kFp8Keys)
      copy_gathered(Int<2>{}, Int<4>{}, n, page);  // with their rope
    else if constexpr (!Keys::kGathered)
      copy_k_passes(Int<2>{}, Int<4>{}, Int<0>{}, Int<kValueChunks>{}, n, page, kBlockN);
  };
  auto issue_k_rope = [&](int n, const KeyTile& page) {
    if constexpr (!Keys::kGathered)
      copy_k_passes(Int<0>{}, Int<4>{}, Int<kValueChunks>{}, Int<kValueChunks + 1>{}, n, page,
                    kBlockN);
  };
  auto issue_k_tile = [&](int n, const KeyTile& page, int rows) {
    issue_k_low(n, page, rows);
    issue_k_high(n, page, rows);
  };
  auto convert_k_tile = [&](int n) {
    if constexpr (Kernel_traits::kFp8Keys)
      Fp8Tile::template convert<kNThreadsS>(key_buffer<Kernel_traits>(ss, n), t);
  };
  // In the loop, tile n - 1 of the FP8 cache comes in pieces, one copy group each, and each piece
  // is converted once its group has landed (the later pieces are still in flight then).
  constexpr int kFp8Pieces = Fp8Tile::template kPieces<kNThreadsS>;
  // Gathered rows: the same pieces, each row from its own slot, the no-key rows zero-filled, the
  // rope in pieces 1, 3 (`rope` applies to a page's rows).
  auto issue_k_pieces = [&](int n, const KeyTile& page, bool copy, auto first, auto end,
                            auto rope) {
    CUTE_UNROLL
    for (int q = decltype(first)::value; q < decltype(end)::value; ++q) {
      if constexpr (Keys::kGathered) {
        if (copy)
          Fp8Tile::template issue_gathered_piece<kNThreadsS>(key_buffer<Kernel_traits>(ss, n),
                                                             fp8_slot_row(page, q / 2),
                                                             page.slot[q / 2] >= 0, t, q);
      } else if (copy) {
        Fp8Tile::template issue_piece<kNThreadsS, true, decltype(rope)::value>(
            key_buffer<Kernel_traits>(ss, n), fp8_rows(page), params.k_row_stride, kBlockN, t, q);
      }
      dev::cp_async_commit();
    }
  };
  // Pieces 0, 1 of `page` into buffer n % 2 where `copy` holds, else zeros: branch-free, as
  // issue_k_low_or_zero.
  auto issue_k_pieces_or_zero = [&](int n, const KeyTile& page, bool copy) {
    CUTE_UNROLL
    for (int q = 0; q < 2; ++q) {
      if constexpr (Keys::kGathered) {
        const bool row_copy = copy && page.slot[0] >= 0;
        Fp8Tile::template issue_gathered_piece_or_zero<kNThreadsS>(
            key_buffer<Kernel_traits>(ss, n), fp8_slot_row(page, 0), t, q, row_copy);
      } else {
        Fp8Tile::template issue_piece_or_zero<kNThreadsS, false>(key_buffer<Kernel_traits>(ss, n),
                                                                 fp8_rows(copy ? page : 0),
                                                                 params.k_row_stride, t, q, copy);
      }
      dev::cp_async_commit();
    }
  };
  // Piece q of the tile in buffer n % 2, after its group (the `newer` groups committed after it
  // may still be in flight).
  auto convert_k_piece = [&](auto q, auto newer, int n) {
    dev::cp_async_wait<decltype(newer)::value>();
    Element* buffer = key_buffer<Kernel_traits>(ss, n);
    Fp8Tile::template convert_piece<kNThreadsS>(buffer, t, q);  // report: dequant
  };

  // Every page the piece reads must lie inside the key cache. With a bad page no key tile is
  // copied and the query tile is made NaN: every row of the piece comes out NaN whatever the key
  // buffers hold, and nothing outside the cache is read.
  const int bad_page = keys.outside_cache(params, n_block_min, n_block_max);

  // Two key tiles in flight. Tile n - 1 goes into the buffer of tile n + 1 in three groups: its
  // rope columns once S of tile n + 1 is done (kRopeFree), rows 0..31 of the value columns while
  // the second P V groups of tile n + 1 run (both warpgroups are done with those rows then:
  // kKeyRowsFree and this warpgroup's own wgmma.wait_group 1), rows 32..63 right after the
  // barrier that starts tile n, which both warpgroups reach only when done with tile n + 1. That
  // barrier waits for tile n's groups only (cp.async.wait_group 2: every group but the latest two,
  // which are tile n - 1's first two, or empty), so the copies of consecutive tiles overlap each
  // other and the compute, and the copy channel has the rope's bytes to carry while the rows
  // 0..31 wait for their barrier. The FP8 tile: the rope as the 16-bit tile's, pieces 0, 1 with
  // rows 0..31 and 2, 3 with rows 32..63 (one group each: the barrier waits with three newer
  // groups), converted in place as they land during tile n.
  KeyTile next_page{};
  if (n_block_max > n_block_min) {
    // The query tile and the first key tile form the first group, the second key tile (into the
    // other buffer, free at the start) the second, empty without it. Query rows past seqlen_q
    // are not copied; their results are never written.
    Tensor gQ = make_tensor(make_gmem_ptr(q), Shape<Int<kBlockM>, Int<kHeadDim>>{},
                            make_stride(params.q_row_stride, _1{}));
    Tensor tQgQ = gmem_thr_copy.partition_S(gQ);  // (CPY, CPY_M, CPY_K) = (8, 4, 9)
    Tensor tQsQ = gmem_thr_copy.partition_D(sQ);
    const auto page = keys.tile(n_block_max - 1);
    const int q_rows = params.seqlen_q - m_block * kBlockM;
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tQsQ); ++p)
      if (get<0>(tKVcKV(0, p, 0)) < q_rows)
        cute::copy(gmem_tiled_copy, tQgQ(_, p, _), tQsQ(_, p, _));
    if (!bad_page) issue_k_tile(n_block_max - 1, page, seqlen_k - (n_block_max - 1) * kBlockN);
    dev::cp_async_commit();
    // The second FP8 tile in the loop's pieces (the first iteration converts them as they land).
    constexpr int kSecondTileGroups = Kernel_traits::kFp8Keys ? kFp8Pieces : 2;
    if constexpr (Kernel_traits::kFp8Keys) {
      const bool second = n_block_max - 2 >= n_block_min;
      issue_k_pieces(n_block_max - 2, second ? keys.tile(n_block_max - 2) : KeyTile{},
                     second && !bad_page, Int<0>{}, Int<kFp8Pieces>{}, cute::true_type{});
    } else {
      if (n_block_max - 2 >= n_block_min && !bad_page)
        issue_k_tile(n_block_max - 2, keys.tile(n_block_max - 2), kBlockN);
      dev::cp_async_commit();
      dev::cp_async_commit();  // empty: the loop waits with two newer groups in flight
    }
    // A scale that is not positive applies its sign (or 0) to the query tile once, here; a bad
    // page makes it NaN.
    const float q_factor = bad_page ? NAN : params.query_factor;
    if (q_factor != 1.f) {
      dev::cp_async_wait<kSecondTileGroups>();
      scale_query_rows(tQsQ, tKVcKV, q_rows, q_factor);
    }
    if constexpr (Kernel_traits::kFp8Keys) {
      if (!bad_page) {
        dev::cp_async_wait<kSecondTileGroups>();
        convert_k_tile(n_block_max - 1);
      }
    }
  }

  // The FP8 tile's rope and pieces 0, 1 (rows 0..31) go with the 16-bit tile's rope and rows
  // 0..31, pieces 2, 3 (rows 32..63) with its rows 32..63: one group for each.
  static_assert(!Kernel_traits::kFp8Keys || kFp8Pieces == 4);
  constexpr int kNewest = Kernel_traits::kFp8Keys ? 3 : 2;
  for (int n = n_block_max - 1; n >= n_block_min; --n) {
    dev::cp_async_wait<kNewest>();   // tile n has landed (every group but tile n - 1's first ones)
    dev::fence_view_async_shared();  // copies and zero fill visible to wgmma
    __syncthreads();
    // Rows 32..63 of tile n - 1 (the FP8 cache: pieces 2, 3); the first two tiles came whole.
    if constexpr (Kernel_traits::kFp8Keys) {
      issue_k_pieces(n - 1, next_page, n < n_block_max - 1 && n > n_block_min && !bad_page,
                     Int<2>{}, Int<4>{}, cute::false_type{});
    } else {
      if (n < n_block_max - 1 && n > n_block_min && !bad_page)
        issue_k_high_values(n - 1, next_page);
      dev::cp_async_commit();
    }
    const KeyTile page_after = n - 2 >= n_block_min ? keys.tile(n - 2) : KeyTile{};
    Tensor tOrVt = thr_mma_o.partition_fragment_B(value_half<Kernel_traits>(ss, n, warp_group_idx));

    // The FP8 bytes of tile n - 1 are dequantised piece by piece in the other buffer (named by
    // n + 1, of the same parity, which stays a key buffer at n = 0), where warpgroup 1 would wait
    // anyway: pieces 0, 1 (copied during tile n + 1) before P's first half, 2 and 3 while the
    // products run. Without a branch inside the MMA chains: after the last tile (or with no
    // copies) the other buffer holds nothing that is read again, and converting it is harmless.
    if constexpr (Kernel_traits::kFp8Keys) {
      convert_k_piece(Int<0>{}, Int<3>{}, n + 1);
      convert_k_piece(Int<1>{}, Int<2>{}, n + 1);
    }
    // The rope columns of tile n - 2 into those of tile n once S is done with them (the FP8
    // cache: zeros without a tile n - 2, as its pieces 0, 1). Gathered keys: an empty group,
    // their rope comes with their rows.
    barrier_sync(NamedBarrier::kRopeFree, kNThreads);
    if constexpr (Kernel_traits::kFp8Keys && !Keys::kGathered) {
      const bool copy = n - 2 >= n_block_min && !bad_page;
      Fp8Tile::template issue_rope_or_zero<kNThreadsS>(key_buffer<Kernel_traits>(ss, n),
                                                       fp8_rows(copy ? page_after : 0),
                                                       params.k_row_stride, t, copy);
    } else {
      if (n - 2 >= n_block_min && !bad_page) issue_k_rope(n, page_after);
    }
    dev::cp_async_commit();
    barrier_sync(NamedBarrier::kPFirstHalfReady, kNThreads);
    const float2 f2 = load_slot(ss.smem_scale.data(), t);
    const float f[2] = {f2.x, f2.y};
    rescale_rows(acc_o, f);
    p_shared.load(0, tOrP, t);
    warpgroup_fence_operand(acc_o);
    issue_pv<0, 2>(tiled_mma_o, tOrP, tOrVt, acc_o);
    if constexpr (Kernel_traits::kFp8Keys) convert_k_piece(Int<2>{}, Int<2>{}, n + 1);

    barrier_sync(NamedBarrier::kPSecondHalfReady, kNThreads);
    p_shared.load(1, tOrP, t);
    issue_pv<2, 2>(tiled_mma_o, tOrP, tOrVt, acc_o);
    // Rows 0..31 of tile n - 2 into those of tile n, once both warpgroups' first P V groups are
    // done, while the second ones run. On every tile and without a branch: with no tile n - 2
    // (the last two tiles) or a bad page the copy zero-fills rows 0..31 of tile n, which are not
    // read again, and reads nothing; the loop's end waits for it. The FP8 cache: pieces 0, 1 (one
    // group each), converted in tile n - 1 (zeros convert to zeros).
    wait_pv_but_latest();
    barrier_sync(NamedBarrier::kKeyRowsFree, kNThreads);
    if constexpr (Kernel_traits::kFp8Keys) {
      issue_k_pieces_or_zero(n, page_after, n - 2 >= n_block_min && !bad_page);
    } else {
      issue_k_low_or_zero_of(n, page_after, n - 2 >= n_block_min && !bad_page);  // buffer of n - 2
      dev::cp_async_commit();
    }
    // While the products run: the last FP8 piece of tile n - 1 dequantised.
    if constexpr (Kernel_traits::kFp8Keys) convert_k_piece(Int<3>{}, Int<3>{}, n + 1);
    wait_pv(tOrP, acc_o);
    next_page = page_after;
  }
  barrier_sync(NamedBarrier::kStatsReady, kNThreads);
  // The zero fills of the last two tiles land before the epilogue reuses the key buffers (after
  // the barrier: every thread of the warpgroup is past its last wgmma wait).
  dev::cp_async_wait<0>();
  const float2 m2 = load_slot(ss.smem_max.data(), t);
  const float2 s2 = load_slot(ss.smem_sum.data(), t);
  row_max[0] = m2.x;
  row_max[1] = m2.y;
  row_sum[0] = s2.x;
  row_sum[1] = s2.y;
}

// One sequence (or one piece of it) for the block's query tile: the warpgroup's path, then the
// epilogue.
template <class Kernel_traits, bool Is_causal, class SharedStorage>
VESK_DEVICE void compute_attn_1rowblock_splitkv_mla(const Vesk_fwd_mla_params& params,
                                                    SharedStorage& ss, int warp_group_idx,
                                                    int batch_idx, int bidh, int m_block,
                                                    int n_split_idx, int seqlen_k, int n_block_min,
                                                    int n_block_max, bool no_split) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHeadDimVHalf = Kernel_traits::kHeadDimVHalf;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;

  const int t = threadIdx.x % kNThreadsS;  // thread within its warpgroup

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  Tensor acc_o = partition_fragment_C(
      tiled_mma_o, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{});  // (MMA, 1, 1): 128 floats
  // P as the A operand of the RS atom, ((2,2,2),1,4): its element order equals that of the
  // score accumulator, so the conversion is element by element.
  Tensor tOrP =
      make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));
  static_assert(decltype(size(tOrP))::value == 32);

  float row_max[2] = {-INFINITY, -INFINITY};
  float row_sum[2] = {0.f, 0.f};
  clear(acc_o);

  if (warp_group_idx == 0) {
    score_path<Kernel_traits, Is_causal>(params, ss, t, m_block, seqlen_k, n_block_min, n_block_max,
                                         key_source<Kernel_traits>(params, batch_idx, seqlen_k, t),
                                         acc_o, tOrP, row_max, row_sum);
  } else {
    producer_path<Kernel_traits>(params, ss, t, warp_group_idx, batch_idx, bidh, m_block, seqlen_k,
                                 n_block_min, n_block_max, acc_o, tOrP, row_max, row_sum);
  }

  store_rowblock<Kernel_traits>(params, ss, acc_o, row_max, row_sum, warp_group_idx, batch_idx,
                                bidh, m_block, n_split_idx, no_split);
}

}  // namespace vesk::mla
