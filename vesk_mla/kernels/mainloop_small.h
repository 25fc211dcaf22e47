// Main loop of the small-row attention kernel: 8, 16 or 32 folded query rows (N) per
// key head, with no padded MMA work at N rows. The products are transposed so that the 64 keys of
// a tile are the M dimension and the query rows the N dimension of every wgmma:
//
//   S^T (64 x N)  = K (64 x 576, K-major) Q^T        m64nNk16 SS, 36 calls, warpgroup 0
//   O^T (512 x N) = V^T (512 x 64, MN-major) P^T     m64nNk16 SS, 4 m-tiles x 4 keys steps
//                                                    per warpgroup and output half
//
// Warpgroup 0 (score path) computes S^T, masks, takes the column maxima (one query row is one
// column, spread over the four warps: shuffles, then shared memory), exponentiates, stores P^T
// and the rescale factors, and adds its half of O^T. Warpgroup 1 (producer path) issues every copy
// (FP8 tiles in the padded kernel's four pieces, each dequantised as it lands) and adds the other
// half of O^T. Row sums stay per thread until the epilogue reduces them. The key tiles are pages
// of a block table or, for sparse attention, rows gathered from their own cache slots (gather.h:
// the same copy partition, rows without a slot zero-filled and masked along M).
//
// Budget (N = 32 / 16 / 8 rows; 16-bit elements):
//   Shared memory   two key buffers 2 x 73728 = 147456 (the float staging tile of the epilogue,
//                   N x 516 x 4 = 66048 / 33024 / 16512, reuses them), query tile N x 1152 =
//                   36864 / 18432 / 9216, P^T N x 128 = 4096 / 2048 / 1024, slots (per-warp
//                   column maxima or sums 4N, factors N, 1/sum N, lse N floats) 896 / 448 / 224:
//                   189440 / 168960 / 158720 bytes with alignment (the padded kernel: 230400).
//   Registers       warpgroup 0: S^T accumulator N/2, its O^T half 4 x N/2 = 2N, column maximum,
//                   partial sum and factor N/4 each: 104 / 52 / 26 live floats at N = 32 / 16 / 8;
//                   warpgroup 1: its O^T half 2N = 64 / 32 / 16. ptxas gives the kernel the
//                   larger path's count with the addressing and descriptors on top: 125 at N = 16
//                   (151 with the FP8 cache), 234 .. 237 at N = 32 (255 with FP8); gathered keys
//                   126 / 128 (FP8) at N = 16, 238 / 255 at N = 32; no spills
//                   (tests/python/test_sass.py holds these).
//   Barriers        0 (tile published, epilogue), 7 (P^T and factors in shared memory:
//                   warpgroup 0 arrives, warpgroup 1 syncs, 256 threads), 8 (warpgroup 0's column
//                   maxima and its P^T per tile, its row sums at the end: 128 threads), 9
//                   (warpgroup 0 done with a key buffer: warpgroup 0 arrives, warpgroup 1 syncs and
//                   issues the tile after next into it). ptxas allots ids 0 .. 9.
//   Tensor work     per key tile 64 x N x 576 + 512 x N x 64 = 69632 N multiply-adds (N = 16:
//                   1.11 M against 4.46 M of the 64-row tile the padded kernel computes).
#pragma once

#include <cmath>
#include <type_traits>

#include "vesk_mla/kernels/epilogue.h"
#include "vesk_mla/kernels/fp8_tile.h"
#include "vesk_mla/kernels/gather.h"
#include "vesk_mla/kernels/mainloop.h"
#include "vesk_mla/kernels/mask.h"
#include "vesk_mla/kernels/softmax.h"
#include "vesk_mla/kernels/traits_small.h"
#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"

namespace vesk::mla::small {

// Barriers of the small-row kernel besides barrier 0.
enum class Barrier : int {
  kPReady = 7,      // P^T of the tile and the rescale factors are in shared memory: warpgroup 0
                    // arrives, warpgroup 1 syncs (256 threads)
  kColumns = 8,     // warpgroup 0's per-warp column maxima (or final sums), then its P^T, are in
                    // shared memory (128 threads)
  kBufferFree = 9,  // warpgroup 0 is done with key tile n: buffer n % 2 may take tile n - 2
};

// The O^T half of one warpgroup: 4 key steps over its four m64 tiles, one wgmma group.
template <class TiledMma, class TensorV, class TensorP, class TensorO>
VESK_DEVICE void issue_ot(TiledMma& tiled_mma, const TensorV& tOrVt, const TensorP& tOrPt,
                          TensorO& acc_o) {
  using namespace cute;
  warpgroup_fence_operand(acc_o);
  dev::warpgroup_arrive();
  CUTE_UNROLL
  for (int k = 0; k < size<2>(tOrVt); ++k)
    cute::gemm(tiled_mma, tOrVt(_, _, k), tOrPt(_, _, k), acc_o);
  dev::warpgroup_commit_batch();
}

template <class TensorO>
VESK_DEVICE void wait_ot(TensorO& acc_o) {
  dev::warpgroup_wait<0>();
  warpgroup_fence_operand(acc_o);
}

// Warpgroup 0. Leaves in `softmax` (column form) the (uniform) maxima and the thread's partial
// sums of its columns. Gathered keys (sparse attention): the keys of the tile without a slot are
// masked instead of those past seqlen_k.
template <class Kernel_traits, bool Is_causal, class SharedStorage, class Keys, class TensorO>
VESK_DEVICE void score_path(const Vesk_fwd_mla_params& params, SharedStorage& ss, int t,
                            int seqlen_k, int n_block_min, int n_block_max, const Keys& keys,
                            TensorO& acc_o, OnlineSoftmax<Kernel_traits::kBlockM / 4>& softmax) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int N = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kCols = N / 4;
  using Cols = Columns<N>;

  typename Kernel_traits::TiledMmaS tiled_mma_s;
  auto thr_mma_s = tiled_mma_s.get_thread_slice(t);
  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  Tensor sQ = make_tensor(make_smem_ptr(ss.smem_q.data()), typename Kernel_traits::SmemLayoutQ{});
  Tensor sPt =
      make_tensor(make_smem_ptr(ss.smem_pt.data()), typename Kernel_traits::SmemLayoutPt{});
  Tensor tSrQ = thr_mma_s.partition_fragment_B(sQ);    // (MMA, 1, 36) descriptors
  Tensor tOrPt = thr_mma_o.partition_fragment_B(sPt);  // (MMA, 1, 4)
  Tensor sPtStore =
      make_tensor(make_smem_ptr(ss.smem_pt.data()), typename Kernel_traits::SmemLayoutPtCopy{});
  Tensor acc_s = partition_fragment_C(tiled_mma_s, Shape<Int<kBlockN>, Int<N>>{});  // N/2 floats
  static_assert(decltype(size(acc_s))::value == N / 2);

  const int warp = t / 32, lane = t % 32;
  const int key0 = 16 * warp + lane / 4;  // keys key0 and key0 + 8 of the tile
  const int shift = causal_shift<Is_causal, N>(params, 0);

  // Gathered keys: the entries of the thread's two keys of the next tile, loaded a tile ahead.
  auto entries = keys.key_entries(n_block_max > 0 ? n_block_max - 1 : 0, key0);
  for (int n = n_block_max - 1; n >= n_block_min; --n) {
    __syncthreads();  // tile n is in buffer n % 2, the query tile in smem_q

    Tensor tSrK = thr_mma_s.partition_fragment_A(key_tile<Kernel_traits>(ss, n));
    bool no_key[2] = {false, false};  // gathered keys: key0, key0 + 8 have no slot
    mma_chain_waited(tiled_mma_s, tSrK, tSrQ, acc_s, [&] {  // S^T over the 576 columns
      if constexpr (Keys::kGathered) {
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h) no_key[h] = entries.entry[h] < 0;
        entries = keys.key_entries(n - 1, key0);  // no branch inside the MMA chain
      }
    });

    if constexpr (Keys::kGathered) {
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) {
        if (no_key[h]) {
          CUTE_UNROLL
          for (int j = 0; j < kCols; ++j) acc_s(Cols::reg(j, h)) = -INFINITY;  // report: mask
        }
      }
    } else if (tile_needs_mask<kBlockN>(n, seqlen_k, shift)) {
      CUTE_UNROLL
      for (int j = 0; j < kCols; ++j) {
        const int row = Cols::row(t, j);
        const int limit =
            Is_causal ? seqlen_k - 1 - n * kBlockN - (params.seqlen_q - 1 - row) / params.num_groups
                      : seqlen_k - 1 - n * kBlockN;
        CUTE_UNROLL
        for (int h = 0; h < 2; ++h)
          if (key0 + 8 * h > limit) acc_s(Cols::reg(j, h)) = -INFINITY;  // report: mask
      }
    }

    // Column maxima: the thread's two keys, the eight lanes of a column in the warp, then the
    // four warps through shared memory.
    float m[kCols];
    softmax.template warp_column_max<N>(acc_s, m);
    if (lane < 4) {
      CUTE_UNROLL
      for (int j = 0; j < kCols; ++j) ss.smem_part[warp * N + Cols::row(t, j)] = m[j];
    }
    dev::named_barrier_sync(int(Barrier::kColumns), 128);
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) {
      const int row = Cols::row(t, j);
      float mj = softmax.previous_max(j);
      CUTE_UNROLL
      for (int w = 0; w < 4; ++w) mj = fmaxf(mj, ss.smem_part[w * N + row]);
      softmax.set_max(j, mj);
    }

    // P^T into shared memory, the factors for warpgroup 1, then both warpgroups go on.
    float tile_sum[kCols];
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) {
      tile_sum[j] = 0.f;
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) {
        const float p = softmax.exponential(j, acc_s(Cols::reg(j, h)));
        tile_sum[j] += p;
        sPtStore(Cols::row(t, j), key0 + 8 * h) = Element(p);
      }
    }
    if (t < 4) {
      CUTE_UNROLL
      for (int j = 0; j < kCols; ++j) ss.smem_scale[Cols::row(t, j)] = softmax.factor[j];
    }
    dev::fence_view_async_shared();  // P^T visible to both warpgroups' wgmma
    // This warpgroup's own O^T reads every warp's P^T: its barrier. Warpgroup 1 reads P^T and the
    // factors before the next tile's barrier 0, so warpgroup 0 only arrives at kPReady: it does
    // not wait for warpgroup 1's dequantisation.
    dev::named_barrier_sync(int(Barrier::kColumns), 128);
    dev::named_barrier_arrive(int(Barrier::kPReady), kNThreads);

    rescale_columns<N>(acc_o, softmax.factor);
    Tensor tOrVt = thr_mma_o.partition_fragment_A(value_half<Kernel_traits>(ss, n, 0));
    issue_ot(tiled_mma_o, tOrVt, tOrPt, acc_o);
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) softmax.accumulate_column_sum(j, tile_sum[j]);
    wait_ot(acc_o);
    if (n - 2 >= n_block_min) dev::named_barrier_arrive(int(Barrier::kBufferFree), kNThreads);
    softmax.end_tile();
  }
}

// Warpgroup 1: query tile and key tiles into shared memory (double-buffered), then its half of
// O^T with P^T and the factors from warpgroup 0.
template <class Kernel_traits, class SharedStorage, class TensorO>
VESK_DEVICE void producer_path(const Vesk_fwd_mla_params& params, SharedStorage& ss, int t,
                               int batch_idx, int bidh, int seqlen_k, int n_block_min,
                               int n_block_max, TensorO& acc_o) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int N = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHeadDim = Kernel_traits::kHeadDim;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;
  constexpr int kCols = N / 4;
  constexpr int kQUnits = N * kHeadDim / 8;  // 16-byte units of the query tile
  static_assert(kQUnits % kNThreadsS == 0);
  using Cols = Columns<N>;

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  Tensor sPt =
      make_tensor(make_smem_ptr(ss.smem_pt.data()), typename Kernel_traits::SmemLayoutPt{});
  Tensor tOrPt = thr_mma_o.partition_fragment_B(sPt);
  Tensor sQ =
      make_tensor(make_smem_ptr(ss.smem_q.data()), typename Kernel_traits::SmemLayoutQCopy{});
  typename Kernel_traits::GmemTiledCopy gmem_tiled_copy;
  auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(t);
  const int kv_head = bidh / params.heads_per_head_k;
  const auto keys = key_source<Kernel_traits>(params, batch_idx, seqlen_k, t);
  using Keys = std::remove_const_t<decltype(keys)>;
  using KeyTile = typename Keys::Tile;  // the page, or the slots of the thread's rows
  const Element* q = static_cast<const Element*>(params.q_ptr) +
                     index_t(batch_idx) * params.q_batch_stride +
                     index_t(bidh) * params.q_head_stride;
  const Element* k =
      static_cast<const Element*>(params.k_ptr) + index_t(kv_head) * params.k_head_stride;
  Tensor tKVcKV =
      gmem_thr_copy.partition_S(make_identity_tensor(Shape<Int<kBlockN>, Int<kHeadDim>>{}));

  // Rows 0 .. rows - 1 of `page` into buffer n % 2, the others zeroed (16-bit cache).
  auto copy_page_tile = [&](int n, int page, int rows) {
    Tensor gK =
        make_tensor(make_gmem_ptr(k + index_t(page) * params.k_batch_stride),
                    Shape<Int<kBlockN>, Int<kHeadDim>>{}, make_stride(params.k_row_stride, _1{}));
    Tensor tKgK = gmem_thr_copy.partition_S(gK);
    Tensor tKsK = gmem_thr_copy.partition_D(key_tile_copy<Kernel_traits>(ss, n));
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tKsK); ++p) {
      if (get<0>(tKVcKV(0, p, 0)) < rows) {
        cute::copy(gmem_tiled_copy, tKgK(_, p, _), tKsK(_, p, _));
      } else {
        CUTE_UNROLL
        for (int j = 0; j < size<2>(tKsK); ++j)
          *reinterpret_cast<uint4*>(&tKsK(0, p, j)) = uint4{0u, 0u, 0u, 0u};
      }
    }
  };
  // Gathered keys: each row from its own slot, the rows without one zeroed (generic: compiled only
  // for the 16-bit cache, which calls it).
  auto copy_k_tile = [&](int n, const auto& page, int rows) {
    if constexpr (Keys::kGathered)
      copy_gathered_rows<Kernel_traits>(Int<0>{}, Int<4>{}, gmem_tiled_copy, gmem_thr_copy,
                                        key_tile_copy<Kernel_traits>(ss, n), page, k,
                                        params.k_batch_stride, params.k_row_stride);
    else
      copy_page_tile(n, page, rows);
  };
  using Fp8Tile = Fp8KeyTile<Kernel_traits>;
  auto fp8_rows = [&](int page) {
    return static_cast<const uint8_t*>(params.k_ptr) + index_t(kv_head) * params.k_head_stride +
           index_t(page) * params.k_batch_stride;
  };
  // Gathered FP8 rows: the row of the thread's slot of pass p, cache slot 0's row for no key (not
  // read). Generic: compiled only for gathered keys, which call it.
  auto fp8_slot_row = [&](const auto& page, int p) {
    const unsigned slot = page.slot[p] >= 0 ? page.slot[p] : 0;
    return fp8_rows(int(slot / kBlockN)) + index_t(slot % kBlockN) * params.k_row_stride;
  };
  // A whole tile as one copy group (the first tile, which may be partial; gathered: its rows
  // without a slot zeroed).
  auto issue_k_tile = [&](int n, const KeyTile& page, int rows) {
    if constexpr (Kernel_traits::kFp8Keys && Keys::kGathered) {
      Fp8Tile::template issue_gathered<kNThreadsS>(
          key_buffer<Kernel_traits>(ss, n), page, [&](int p) { return fp8_slot_row(page, p); }, t);
    } else if constexpr (Kernel_traits::kFp8Keys) {
      Fp8Tile::template issue<kNThreadsS>(key_buffer<Kernel_traits>(ss, n), fp8_rows(page),
                                          params.k_row_stride, rows, t);
    } else {
      copy_k_tile(n, page, rows);
    }
  };
  // A full tile of `page` into buffer n % 2 (n >= 0: the tile's own index or one of the same
  // parity) in kGroups copy groups: the 16-bit cache one, the FP8 cache one per piece, so that
  // each piece is dequantised as soon as it has landed while the later ones are still in flight.
  // The FP8 copies are branch-free: without `copy` (a bad page) they zero-fill their staging
  // places and read nothing. Where there is no tile, empty groups keep every wait the same.
  constexpr int kGroups = Kernel_traits::kFp8Keys ? Fp8Tile::template kPieces<kNThreadsS> : 1;
  static_assert(kGroups == 1 || kGroups == 4);
  auto issue_k_groups = [&](int n, const KeyTile& page, bool copy) {
    if constexpr (Kernel_traits::kFp8Keys && Keys::kGathered) {
      CUTE_UNROLL
      for (int q = 0; q < kGroups; ++q) {
        Fp8Tile::template issue_gathered_piece_or_zero<kNThreadsS>(key_buffer<Kernel_traits>(ss, n),
                                                                   fp8_slot_row(page, q / 2), t, q,
                                                                   copy && page.slot[q / 2] >= 0);
        dev::cp_async_commit();
      }
    } else if constexpr (Kernel_traits::kFp8Keys) {
      const uint8_t* rows8 = fp8_rows(copy ? page : 0);
      CUTE_UNROLL
      for (int q = 0; q < kGroups; ++q) {
        Fp8Tile::template issue_piece_or_zero<kNThreadsS, true>(
            key_buffer<Kernel_traits>(ss, n), rows8, params.k_row_stride, t, q, copy);
        dev::cp_async_commit();
      }
    } else {
      if (copy) copy_k_tile(n, page, kBlockN);
      dev::cp_async_commit();
    }
  };
  auto commit_empty_groups = [&] {
    CUTE_UNROLL
    for (int q = 0; q < kGroups; ++q) dev::cp_async_commit();
  };
  // Piece q of the FP8 tile in buffer n % 2, once its group has landed (the `newer` groups
  // committed after it may still be in flight).
  auto convert_k_piece = [&](auto q, auto newer, int n) {
    dev::cp_async_wait<decltype(newer)::value>();
    auto* buffer = key_buffer<Kernel_traits>(ss, n);
    Fp8Tile::template convert_piece<kNThreadsS>(buffer, t, decltype(q)::value);  // report: dequant
  };

  const int bad_page = keys.outside_cache(params, n_block_min, n_block_max);
  KeyTile next_page{};
  if (n_block_max > n_block_min) {
    // The thread's 16-byte units of the query tile: unit u = t + 128 i, row u / 72, columns
    // 8 (u % 72) ..; f(row, col, unit) for each.
    auto for_each_query_unit = [&](auto&& f) {
      CUTE_UNROLL
      for (int i = 0; i < kQUnits / kNThreadsS; ++i) {
        const int u = t + kNThreadsS * i, row = u / (kHeadDim / 8), col = 8 * (u % (kHeadDim / 8));
        f(row, col, &sQ(row, col));
      }
    };
    // Query rows 0 .. seqlen_q - 1 by cp.async, the rest of the tile zeroed.
    const int q_rows = params.seqlen_q;
    for_each_query_unit([&](int row, int col, Element* dst) {
      if (row < q_rows) {
        dev::CpAsync16::copy(
            *reinterpret_cast<const cute::uint128_t*>(q + index_t(row) * params.q_row_stride + col),
            *reinterpret_cast<cute::uint128_t*>(dst));
      } else {
        *reinterpret_cast<uint4*>(dst) = uint4{0u, 0u, 0u, 0u};
      }
    });
    const KeyTile page = keys.tile(n_block_max - 1);
    if (!bad_page) issue_k_tile(n_block_max - 1, page, seqlen_k - (n_block_max - 1) * kBlockN);
    dev::cp_async_commit();
    // The other buffer is free from the start: the second tile goes in flight at once, in the
    // loop's groups.
    if (n_block_max - 2 >= n_block_min)
      issue_k_groups(n_block_max, keys.tile(n_block_max - 2), !bad_page);
    else
      commit_empty_groups();
    // A scale that is not positive applies its sign (or 0) to the query tile once; a bad page
    // makes it NaN.
    const float q_factor = bad_page ? NAN : params.query_factor;
    if (q_factor != 1.f) {
      dev::cp_async_wait<kGroups>();
      for_each_query_unit([&](int row, int, Element* unit) {
        if (row < q_rows) {
#pragma unroll 1
          for (int e = 0; e < 8; ++e) unit[e] = Element(float(unit[e]) * q_factor);
        }
      });
    }
    if constexpr (Kernel_traits::kFp8Keys) {
      if (!bad_page) {
        dev::cp_async_wait<kGroups>();
        Fp8Tile::template convert<kNThreadsS>(key_buffer<Kernel_traits>(ss, n_block_max - 1), t);
      }
    }
  }

  // Copy schedule: tile n - 2 is issued into buffer n % 2 as soon as both warpgroups are done
  // with tile n (barrier kBufferFree), without waiting for tile n - 1 to land, so that two tiles
  // are in flight while tile n - 1 is computed. kGroups commit groups per tile, empty where there
  // is no tile (or a bad page), so that every wait counts the same groups. The FP8 cache's tile
  // n - 1 is dequantised during tile n piece by piece as it lands (in the other buffer, named by
  // n + 1, of the same parity): pieces 0, 1 before P^T is ready, piece 2 while this warpgroup's
  // O^T runs, piece 3 after tile n - 2 has been issued, so that the copies of tile n - 2 do not
  // wait for the conversion.
  for (int n = n_block_max - 1; n >= n_block_min; --n) {
    // Tile n has landed (and is dequantised), tile n - 1 may still be in flight.
    dev::cp_async_wait<kGroups>();
    dev::fence_view_async_shared();  // copies, zero fill and dequantised values visible to wgmma
    __syncthreads();
    if (n - 2 >= n_block_min) next_page = keys.tile(n - 2);
    Tensor tOrVt = thr_mma_o.partition_fragment_A(value_half<Kernel_traits>(ss, n, 1));
    const bool convert_next = n - 1 >= n_block_min && !bad_page;
    if constexpr (Kernel_traits::kFp8Keys) {
      if (convert_next) {
        convert_k_piece(Int<0>{}, Int<3>{}, n + 1);
        convert_k_piece(Int<1>{}, Int<2>{}, n + 1);
      }
    }

    dev::named_barrier_sync(int(Barrier::kPReady), kNThreads);
    float factor[kCols];
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) factor[j] = ss.smem_scale[Cols::row(t, j)];
    rescale_columns<N>(acc_o, factor);
    issue_ot(tiled_mma_o, tOrVt, tOrPt, acc_o);
    // Piece 2 inside the open chain, without a branch: without a tile n - 1 (or with a bad page)
    // the other buffer holds nothing that is read again, and converting it is harmless.
    if constexpr (Kernel_traits::kFp8Keys) convert_k_piece(Int<2>{}, Int<1>{}, n + 1);
    wait_ot(acc_o);
    if (n - 2 >= n_block_min) {
      dev::named_barrier_sync(int(Barrier::kBufferFree), kNThreads);
      issue_k_groups(n, next_page, !bad_page);  // tile n - 2 into buffer n % 2
    } else {
      commit_empty_groups();
    }
    if constexpr (Kernel_traits::kFp8Keys) {
      if (convert_next) convert_k_piece(Int<3>{}, Int<kGroups>{}, n + 1);
    }
  }
}

// One sequence (or one piece of it) for the block's N query rows: both paths, then the epilogue
// (epilogue.h): warpgroup 0 publishes 1 / sum and the log-sum-exp of each row, and all 256 threads
// stage and write the normalised rows.
template <class Kernel_traits, bool Is_causal, class SharedStorage>
VESK_DEVICE void compute_attn_small(const Vesk_fwd_mla_params& params, SharedStorage& ss,
                                    int warp_group_idx, int batch_idx, int bidh, int n_split_idx,
                                    int seqlen_k, int n_block_min, int n_block_max, bool no_split) {
  using namespace cute;
  constexpr int N = Kernel_traits::kBlockM;
  constexpr int kHeadDimVHalf = Kernel_traits::kHeadDimVHalf;
  constexpr int kCols = N / 4;

  const int t = threadIdx.x % Kernel_traits::kNThreadsS;
  typename Kernel_traits::TiledMmaO tiled_mma_o;
  Tensor acc_o = partition_fragment_C(tiled_mma_o, Shape<Int<kHeadDimVHalf>, Int<N>>{});
  static_assert(decltype(size(acc_o))::value == 2 * N);  // (N/2, 4, 1)
  clear(acc_o);

  if (warp_group_idx == 0) {
    OnlineSoftmax<kCols> softmax(params.score_scale_log2);
    small::score_path<Kernel_traits, Is_causal>(
        params, ss, t, seqlen_k, n_block_min, n_block_max,
        key_source<Kernel_traits>(params, batch_idx, seqlen_k, t), acc_o, softmax);
    publish_column_totals<N>(params, ss, t, softmax, int(Barrier::kColumns), no_split);
  } else {
    small::producer_path<Kernel_traits>(params, ss, t, batch_idx, bidh, seqlen_k, n_block_min,
                                        n_block_max, acc_o);
  }
  store_small_rowblock<Kernel_traits>(params, ss, acc_o, warp_group_idx, batch_idx, bidh,
                                      n_split_idx, no_split);
}

}  // namespace vesk::mla::small
