// Split-KV decoding attention over a paged cache (head size 576, value size 512) and the combine
// of split partials, with their launcher. Sections, in order:
//   helpers          barrier ids, accumulator row/column view, exp2 / log, P V product
//   epilogue         final rows or one split partial per sequence piece
//   main loop        score path (warpgroup 0) and producer path (warpgroup 1) of one sequence
//   attention kernel walk over the sequences of one scheduler part
//   combine kernel   merge of the split partials of cut sequences
//   launcher         run_vesk_splitkv_fwd_mla / run_mha_fwd_splitkv_mla
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/device.h"
#include "platform/runtime.h"
#include "vesk_fwd_mla.h"
#include "vesk_fwd_mla_kernel_traits.h"
#include "vesk_mla_params.h"

namespace vesk {

// ============================================================================ helpers

namespace mla {

// Barriers of the attention block besides barrier 0 (__syncthreads): both count all 256
// threads; warpgroup 0 arrives, warpgroup 1 waits.
inline constexpr int kBarrierPReady = 7;      // P and rescale factors of the tile are in shared memory
inline constexpr int kBarrierStatsReady = 8;  // row_max and partial row_sum are in shared memory

// (row, column) view of an SM90 warpgroup accumulator fragment ((2,2,V),MMA_M,MMA_N):
// rows ((2),MMA_M) are r0 and r0 + 8, columns ((2,V),MMA_N) are 8j + c0 and 8j + c0 + 1.
template <class Layout>
VESK_DEVICE constexpr auto acc_rowcol(Layout const& l) {
  using namespace cute;
  return make_layout(make_layout(layout<0, 1>(l), layout<1>(l)),
                     make_layout(layout<0, 0>(l), layout<0, 2>(l), layout<2>(l)));
}

// Base-2 exponential that keeps subnormal results: below -126 the approximation is taken at half
// the argument and squared.
VESK_DEVICE float exp2_keep_subnormal(float x) {
  if (x < -126.f) {
    const float h = dev::exp2f_approx(0.5f * x);
    return h * h;
  }
  return dev::exp2f_approx(x);
}

// Natural logarithm from the log2 approximation; subnormal arguments are scaled by 2^24 first.
VESK_DEVICE float fast_log(float x) {
  constexpr float kLn2 = 0.6931472f;
  if (x < 1.17549435e-38f) return (dev::log2f_approx(x * 16777216.f) - 24.f) * kLn2;
  return dev::log2f_approx(x) * kLn2;
}

VESK_DEVICE float2 load_slot(const float* slots, int t) { return reinterpret_cast<const float2*>(slots)[t]; }
VESK_DEVICE void store_slot(float* slots, int t, float a, float b) { reinterpret_cast<float2*>(slots)[t] = float2{a, b}; }

// O += P V for one warpgroup's half: 4 calls of 64x256x16, P from registers.
template <class TiledMmaO, class TensorP, class TensorV, class TensorO>
VESK_DEVICE void gemm_pv(TiledMmaO& tiled_mma_o, TensorP& tOrP, TensorV const& tOrVt, TensorO& acc_o) {
  using namespace cute;
  warpgroup_fence_operand(acc_o);
  warpgroup_fence_operand(tOrP);
  dev::warpgroup_arrive();
  CUTE_UNROLL
  for (int k = 0; k < size<2>(tOrP); ++k) cute::gemm(tiled_mma_o, tOrP(_, _, k), tOrVt(_, _, k), acc_o);
  dev::warpgroup_commit_batch();
  dev::warpgroup_wait<0>();
  warpgroup_fence_operand(acc_o);
}

// Multiplies every element of accumulator row rh (0: r0, 1: r0 + 8) by scale[rh].
template <class TensorO>
VESK_DEVICE void scale_rows(TensorO& acc_o, const float (&scale)[2]) {
  using namespace cute;
  Tensor rc = make_tensor(acc_o.data(), acc_rowcol(acc_o.layout()));
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    CUTE_UNROLL
    for (int c = 0; c < size<1>(rc); ++c) rc(rh, c) *= scale[rh];
  }
}

// ============================================================================ epilogue

// Normalises the block's rows of one sequence and writes them: final rows and softmax_lse when
// the block covered the whole sequence, else one split partial into slot num_splits[b] + split.
template <class Kernel_traits, class SharedStorage, class TensorO>
VESK_DEVICE void store_rowblock(const Vesk_fwd_mla_params& params, SharedStorage& ss, TensorO& acc_o,
                                const float (&row_max)[2], const float (&row_sum)[2], int warp_group_idx, int bidb,
                                int bidh, int m_block, int n_split_idx, bool no_split) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using ElementAccum = typename Kernel_traits::ElementAccum;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  constexpr int kHeadDimVHalf = Kernel_traits::kHeadDimVHalf;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;

  const int t = threadIdx.x % kNThreadsS;
  const int r0 = 16 * (t / 32) + (t % 32) / 4;

  float lse[2], inv[2];
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh) {
    float total = row_sum[rh] + __shfl_xor_sync(0xffffffff, row_sum[rh], 2);
    total = total + __shfl_xor_sync(0xffffffff, total, 1);
    const bool empty = total == 0.f || total != total;
    inv[rh] = empty ? 1.f : 1.f / total;
    lse[rh] = empty ? (no_split ? INFINITY : -INFINITY) : row_max[rh] * params.softmax_scale + fast_log(total);
  }
  scale_rows(acc_o, inv);

  // The staging tile overlaps smem_q and the first key buffer, which the last products read.
  __syncthreads();

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  const int rows_left = params.seqlen_q - m_block * kBlockM;
  const index_t row_base = index_t(m_block) * kBlockM;

  if (no_split) {
    Tensor sO = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(ss.smem_o.data())),
                            typename Kernel_traits::SmemLayoutO{});  // (64, 512) Element
    Tensor sO_half = local_tile(sO, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{}, make_coord(0, warp_group_idx));
    Tensor taccOsO = thr_mma_o.partition_C(sO_half);
    CUTE_UNROLL
    for (int i = 0; i < size(acc_o); ++i) taccOsO(i) = Element(acc_o(i));
    dev::fence_view_async_shared();  // the next row block's products read query rows it leaves unwritten
    __syncthreads();
    if (warp_group_idx != 0) return;

    float* softmax_lse = static_cast<float*>(params.softmax_lse_ptr) +
                         (index_t(bidb) * params.num_heads + bidh) * params.seqlen_q + row_base;
    if (t % 4 == 0) {
      CUTE_UNROLL
      for (int rh = 0; rh < 2; ++rh)
        if (r0 + 8 * rh < rows_left) softmax_lse[r0 + 8 * rh] = lse[rh];
    }
    Element* out = static_cast<Element*>(params.out_ptr) + index_t(bidb) * params.out_batch_stride +
                   row_base * params.out_row_stride + index_t(bidh) * params.out_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(out), Shape<Int<kBlockM>, Int<kHeadDimV>>{},
                            make_stride(params.out_row_stride, _1{}));  // (64, 512)
    typename Kernel_traits::GmemTiledCopyO gmem_tiled_copy_o;
    auto gmem_thr_copy_o = gmem_tiled_copy_o.get_thread_slice(t);
    Tensor tOsO = gmem_thr_copy_o.partition_S(sO);  // (8, 4, 8)
    Tensor tOgO = gmem_thr_copy_o.partition_D(gO);
    Tensor tOcO = gmem_thr_copy_o.partition_D(make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDimV>>{}));
    Tensor tOrO = make_tensor<Element>(shape(tOgO));
    cute::copy(gmem_tiled_copy_o, tOsO, tOrO);
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tOgO); ++p)
      if (get<0>(tOcO(0, p, 0)) < rows_left) cute::copy(gmem_tiled_copy_o, tOrO(_, p, _), tOgO(_, p, _));
  } else {
    Tensor sOaccum = make_tensor(make_smem_ptr(ss.smem_o.data()), typename Kernel_traits::SmemLayoutOaccum{});  // (64, 512) float
    Tensor sOaccum_half = local_tile(sOaccum, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{}, make_coord(0, warp_group_idx));
    Tensor taccOsO = thr_mma_o.partition_C(sOaccum_half);
    CUTE_UNROLL
    for (int i = 0; i < size(acc_o); ++i) taccOsO(i) = acc_o(i);
    dev::fence_view_async_shared();  // the next row block's products read query rows it leaves unwritten
    __syncthreads();
    if (warp_group_idx != 0) return;

    // 64-bit slot arithmetic: out_accum can hold more than 2^31 elements.
    const index_t slot = index_t(params.num_splits_ptr[bidb]) + n_split_idx;
    const index_t row0 = (slot * params.num_heads + bidh) * params.seqlen_q + row_base;
    float* lse_accum = static_cast<float*>(params.softmax_lse_accum_ptr) + row0;
    if (t % 4 == 0) {
      CUTE_UNROLL
      for (int rh = 0; rh < 2; ++rh)
        if (r0 + 8 * rh < rows_left) lse_accum[r0 + 8 * rh] = lse[rh];
    }
    ElementAccum* oaccum = static_cast<ElementAccum*>(params.out_accum_ptr) + row0 * kHeadDimV;
    Tensor gOaccum = make_tensor(make_gmem_ptr(oaccum), Shape<Int<kBlockM>, Int<kHeadDimV>>{},
                                 Stride<Int<kHeadDimV>, _1>{});  // (64, 512)
    typename Kernel_traits::GmemTiledCopyOaccum gmem_tiled_copy_oaccum;
    auto gmem_thr_copy_oaccum = gmem_tiled_copy_oaccum.get_thread_slice(t);
    Tensor tOsOaccum = gmem_thr_copy_oaccum.partition_S(sOaccum);  // (4, 8, 8)
    Tensor tOgOaccum = gmem_thr_copy_oaccum.partition_D(gOaccum);
    Tensor tOcO = gmem_thr_copy_oaccum.partition_D(make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDimV>>{}));
    Tensor tOrOaccum = make_tensor<ElementAccum>(shape(tOgOaccum));
    cute::copy(gmem_tiled_copy_oaccum, tOsOaccum, tOrOaccum);
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tOgOaccum); ++p)
      if (get<0>(tOcO(0, p, 0)) < rows_left)
        cute::copy(gmem_tiled_copy_oaccum, tOrOaccum(_, p, _), tOgOaccum(_, p, _));
  }
}

// ============================================================================ main loop

// One sequence (or one piece of it) for the block's query tile: key tiles n_block_max - 1 down to
// n_block_min, then the epilogue. Warpgroup 0 computes S = Q K^T, masks, keeps the online
// softmax and publishes P and the rescale factors; warpgroup 1 issues every copy. Both add P V
// into their 256-column half of the output.
template <class Kernel_traits, bool Is_causal, class SharedStorage>
VESK_DEVICE void compute_attn_1rowblock_splitkv_mla(const Vesk_fwd_mla_params& params, SharedStorage& ss,
                                                    int warp_group_idx, int bidb, int bidh, int m_block,
                                                    int n_split_idx, int seqlen_k, int n_block_min,
                                                    int n_block_max, bool no_split) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHeadDim = Kernel_traits::kHeadDim;
  constexpr int kHeadDimVHalf = Kernel_traits::kHeadDimVHalf;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;
  constexpr int kTileElems = cosize_v<typename Kernel_traits::SmemLayoutK>;

  const int t = threadIdx.x % kNThreadsS;  // thread within its warpgroup

  // Shared tiles. Key tile n lives in buffer n % 2; the value operand of warpgroup wg is columns
  // 256wg .. 256wg + 255 of that buffer (chunks 4wg .. 4wg + 3), read MN-major.
  Tensor sQ = make_tensor(make_smem_ptr(ss.smem_q.data()), typename Kernel_traits::SmemLayoutQ{});  // (64, 576)
  auto sK = [&](int n) {
    return make_tensor(make_smem_ptr(ss.smem_k.data() + (n % 2) * kTileElems), typename Kernel_traits::SmemLayoutK{});  // (64, 576)
  };
  auto sVt = [&](int n) {
    return make_tensor(make_smem_ptr(ss.smem_k.data() + (n % 2) * kTileElems + warp_group_idx * kHeadDimVHalf * kBlockN),
                       typename Kernel_traits::SmemLayoutVtHalf{});  // (256, 64)
  };

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  Tensor acc_o = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{});  // 64 x 256 half, 128 floats
  // P as the A operand of the RS atom, ((2,2,2),1,4): its element order equals that of the
  // score accumulator, so the conversion is element by element.
  Tensor tOrP = make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));
  static_assert(decltype(size(tOrP))::value == 32);
  uint2* smem_p = reinterpret_cast<uint2*>(ss.smem_p.data());  // plane j at j * 128 + t

  float row_max[2] = {-INFINITY, -INFINITY};
  float row_sum[2] = {0.f, 0.f};
  clear(acc_o);

  if (warp_group_idx == 0) {
    // ------------------------------------------------------------------ score path
    typename Kernel_traits::TiledMma tiled_mma;
    auto thr_mma = tiled_mma.get_thread_slice(t);
    Tensor tSrQ = thr_mma.partition_fragment_A(sQ);  // (MMA, 1, 36) descriptors
    Tensor acc_s = partition_fragment_C(tiled_mma, Shape<Int<kBlockM>, Int<kBlockN>>{});  // 64 x 64, 32 floats
    Tensor scores = make_tensor(acc_s.data(), acc_rowcol(acc_s.layout()));  // (2 rows, 16 columns)
    const float scale_log2 = params.softmax_scale_log2;
    const int r0 = 16 * (t / 32) + (t % 32) / 4;
    const int c0 = 2 * (t % 4);
    // Query positions after the first row of the tile: a tile needs masking when one of its keys
    // lies past what that row may see (key length alone in non-causal instances).
    const int causal_shift = Is_causal ? (params.seqlen_q - 1 - m_block * kBlockM) / params.num_groups : 0;
    bool first_tile = true;

    for (int n = n_block_max - 1; n >= n_block_min; --n) {
      __syncthreads();  // tile n is in buffer n % 2, the query tile in smem_q

      // S = Q K^T over the 576 columns.
      Tensor tSrK = thr_mma.partition_fragment_B(sK(n));  // (MMA, 1, 36) descriptors
      tiled_mma.accumulate_ = GMMA::ScaleOut::Zero;
      warpgroup_fence_operand(acc_s);
      dev::warpgroup_arrive();
      CUTE_UNROLL
      for (int k = 0; k < size<2>(tSrQ); ++k) {
        cute::gemm(tiled_mma, tSrQ(_, _, k), tSrK(_, _, k), acc_s);
        tiled_mma.accumulate_ = GMMA::ScaleOut::One;
      }
      dev::warpgroup_commit_batch();
      dev::warpgroup_wait<0>();
      warpgroup_fence_operand(acc_s);

      // Masking: S[r][c] = -inf for c > limit(r).
      if ((n + 1) * kBlockN > seqlen_k - causal_shift) {
        CUTE_UNROLL
        for (int rh = 0; rh < 2; ++rh) {
          const int row = m_block * kBlockM + r0 + 8 * rh;
          const int limit = Is_causal ? seqlen_k - 1 - n * kBlockN - (params.seqlen_q - 1 - row) / params.num_groups
                                      : seqlen_k - 1 - n * kBlockN;
          CUTE_UNROLL
          for (int c = 0; c < size<1>(scores); ++c)
            if (8 * (c / 2) + c0 + (c % 2) > limit) scores(rh, c) = -INFINITY;
        }
      }

      // Online softmax in base 2 on raw scores; the scale is folded into the exponent.
      float f[2];
      CUTE_UNROLL
      for (int rh = 0; rh < 2; ++rh) {
        float m = first_tile ? -INFINITY : row_max[rh];
        CUTE_UNROLL
        for (int c = 0; c < size<1>(scores); ++c) m = fmaxf(m, scores(rh, c));
        m = fmaxf(m, __shfl_xor_sync(0xffffffff, m, 2));
        m = fmaxf(m, __shfl_xor_sync(0xffffffff, m, 1));
        // A row without any visible key so far keeps factor 0 (its output and sum are zero).
        f[rh] = first_tile || m == -INFINITY ? 0.f : exp2_keep_subnormal((row_max[rh] - m) * scale_log2);
        const float ms = m == -INFINITY ? 0.f : m * scale_log2;
        CUTE_UNROLL
        for (int c = 0; c < size<1>(scores); ++c) scores(rh, c) = exp2_keep_subnormal(fmaf(scores(rh, c), scale_log2, -ms));
        float sum = first_tile ? scores(rh, 0) : fmaf(f[rh], row_sum[rh], scores(rh, 0));
        CUTE_UNROLL
        for (int c = 1; c < size<1>(scores); ++c) sum += scores(rh, c);
        row_sum[rh] = sum;
        row_max[rh] = m;
      }

      // Publish P (eight 8-byte planes in fragment order) and the rescale factors.
      CUTE_UNROLL
      for (int i = 0; i < size(acc_s); ++i) tOrP(i) = Element(acc_s(i));
      CUTE_UNROLL
      for (int j = 0; j < 8; ++j) {
        uint2 u;
        ::memcpy(&u, raw_pointer_cast(tOrP.data()) + 4 * j, sizeof(u));
        smem_p[j * kNThreadsS + t] = u;
      }
      store_slot(ss.smem_scale.data(), t, f[0], f[1]);
      dev::named_barrier_arrive(kBarrierPReady, kNThreads);

      scale_rows(acc_o, f);
      gemm_pv(tiled_mma_o, tOrP, thr_mma_o.partition_fragment_B(sVt(n)), acc_o);
      first_tile = false;
    }
    store_slot(ss.smem_max.data(), t, row_max[0], row_max[1]);
    store_slot(ss.smem_sum.data(), t, row_sum[0], row_sum[1]);
    dev::named_barrier_arrive(kBarrierStatsReady, kNThreads);
  } else {
    // ------------------------------------------------------------------ producer path
    typename Kernel_traits::GmemTiledCopy gmem_tiled_copy;
    auto gmem_thr_copy = gmem_tiled_copy.get_thread_slice(t);
    const int kv_head = bidh / params.heads_per_head_k;
    const int* block_table = params.block_table_ptr + index_t(bidb) * params.block_table_batch_stride;
    const Element* q = static_cast<const Element*>(params.q_ptr) + index_t(bidb) * params.q_batch_stride +
                       index_t(m_block) * kBlockM * params.q_row_stride + index_t(bidh) * params.q_head_stride;
    const Element* k = static_cast<const Element*>(params.k_ptr) + index_t(kv_head) * params.k_head_stride;
    Tensor cKV = make_identity_tensor(Shape<Int<kBlockN>, Int<kHeadDim>>{});
    Tensor tKVcKV = gmem_thr_copy.partition_S(cKV);  // (8, 4, 9): row of pass p is get<0>(tKVcKV(0, p, 0))

    // Copies the 64 x 576 key rows of `page` into buffer n % 2; rows from `rows` on are zeroed.
    auto copy_k_tile = [&](int n, int page, int rows) {
      Tensor gK = make_tensor(make_gmem_ptr(k + index_t(page) * params.k_batch_stride), Shape<Int<kBlockN>, Int<kHeadDim>>{},
                              make_stride(params.k_row_stride, _1{}));  // (64, 576)
      Tensor tKgK = gmem_thr_copy.partition_S(gK);
      Tensor tKsK = gmem_thr_copy.partition_D(sK(n));
      CUTE_UNROLL
      for (int p = 0; p < size<1>(tKsK); ++p) {
        if (get<0>(tKVcKV(0, p, 0)) < rows) {
          cute::copy(gmem_tiled_copy, tKgK(_, p, _), tKsK(_, p, _));
        } else {
          clear(tKsK(_, p, _));
        }
      }
    };

    int next_page = 0;
    if (n_block_max > n_block_min) {
      // The query tile and the first key tile form the first group. Query rows past seqlen_q
      // are not copied; their results are never written.
      Tensor gQ = make_tensor(make_gmem_ptr(q), Shape<Int<kBlockM>, Int<kHeadDim>>{}, make_stride(params.q_row_stride, _1{}));
      Tensor tQgQ = gmem_thr_copy.partition_S(gQ);  // (8, 4, 9)
      Tensor tQsQ = gmem_thr_copy.partition_D(sQ);
      const int page = block_table[n_block_max - 1];
      const int q_rows = params.seqlen_q - m_block * kBlockM;
      CUTE_UNROLL
      for (int p = 0; p < size<1>(tQsQ); ++p)
        if (get<0>(tKVcKV(0, p, 0)) < q_rows) cute::copy(gmem_tiled_copy, tQgQ(_, p, _), tQsQ(_, p, _));
      copy_k_tile(n_block_max - 1, page, seqlen_k - (n_block_max - 1) * kBlockN);
      if (n_block_max - 2 >= n_block_min) next_page = block_table[n_block_max - 2];
      dev::cp_async_commit();
    }

    for (int n = n_block_max - 1; n >= n_block_min; --n) {
      dev::cp_async_wait<0>();
      dev::fence_view_async_shared();  // copies and zero fill visible to wgmma
      __syncthreads();
      if (n > n_block_min) {
        copy_k_tile(n - 1, next_page, kBlockN);
        dev::cp_async_commit();
      }
      dev::named_barrier_sync(kBarrierPReady, kNThreads);
      if (n - 2 >= n_block_min) next_page = block_table[n - 2];

      const float2 f2 = load_slot(ss.smem_scale.data(), t);
      const float f[2] = {f2.x, f2.y};
      scale_rows(acc_o, f);
      CUTE_UNROLL
      for (int j = 0; j < 8; ++j) {
        const uint2 u = smem_p[j * kNThreadsS + t];
        ::memcpy(raw_pointer_cast(tOrP.data()) + 4 * j, &u, sizeof(u));
      }
      gemm_pv(tiled_mma_o, tOrP, thr_mma_o.partition_fragment_B(sVt(n)), acc_o);
    }
    dev::named_barrier_sync(kBarrierStatsReady, kNThreads);
    const float2 m2 = load_slot(ss.smem_max.data(), t);
    const float2 s2 = load_slot(ss.smem_sum.data(), t);
    row_max[0] = m2.x;
    row_max[1] = m2.y;
    row_sum[0] = s2.x;
    row_sum[1] = s2.y;
  }

  store_rowblock<Kernel_traits>(params, ss, acc_o, row_max, row_sum, warp_group_idx, bidb, bidh, m_block, n_split_idx,
                                no_split);
}

}  // namespace mla

// ============================================================================ attention kernel

// Block (m_block, head, part): the 64-row query tile m_block of one head against the key tiles
// that scheduler part `part` covers, sequence by sequence.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
VESK_KERNEL(Kernel_traits::kNThreads) vesk_fwd_splitkv_mla_kernel(Vesk_fwd_mla_params params) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = blockIdx.x;
  const int bidh = blockIdx.y;
  const int partition_idx = blockIdx.z;

  VESK_DYNAMIC_SHARED(char, smem);
  SharedStorage& ss = *reinterpret_cast<SharedStorage*>(smem);

  const int* record = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
  const int4 head = *reinterpret_cast<const int4*>(record);
  const int begin_idx = head.x, begin_seqlen = head.y, end_idx = head.z, end_seqlen = head.w;
  if (begin_idx >= params.batch_size) return;
  if (begin_idx > end_idx) return;
  const int begin_n_split_idx = record[4];

  // Uniform per warp, so the two paths never split a warp.
  const int warp_group_idx = __shfl_sync(0xffffffff, int(threadIdx.x) / Kernel_traits::kNThreadsS, 0);

  for (int batch_id = begin_idx; batch_id <= end_idx; ++batch_id) {
    const int seqlen_k = params.seqlens_k_ptr[batch_id];
    const int n_split_idx = batch_id == begin_idx ? begin_n_split_idx : 0;
    const int n_block_min = batch_id == begin_idx ? begin_seqlen / kBlockN : 0;
    const int n_block_max = ((batch_id == end_idx ? end_seqlen : seqlen_k) + kBlockN - 1) / kBlockN;
    const bool no_split = n_block_min == 0 && n_block_max == (seqlen_k + kBlockN - 1) / kBlockN;
    if (batch_id > begin_idx) __syncthreads();  // the previous epilogue has read smem_o
    mla::compute_attn_1rowblock_splitkv_mla<Kernel_traits, Is_causal>(params, ss, warp_group_idx, batch_id, bidh, m_block,
                                                                      n_split_idx, seqlen_k, n_block_min, n_block_max,
                                                                      no_split);
  }
}

// ============================================================================ combine kernel

// Block (b, h, r) merges the splits of sequence b for head h, query row r by their log-sum-exp;
// sequences with exactly one split were written whole by the attention kernel.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
VESK_KERNEL(256) vesk_fwd_splitkv_mla_combine_kernel(Vesk_fwd_mla_params params) {
  constexpr int kNThreads = 128;
  constexpr int kLseLanes = kMaxSplits / 32;  // split log-sum-exp values per lane of warp 0
  static_assert(kHeadDimV == 4 * kNThreads && kMaxSplits % 32 == 0);
  VESK_SHARED_ARRAY(ElementAccum, lse_scale, kMaxSplits, 16);

  const int tidx = threadIdx.x;
  const int hs = params.seqlen_q * params.num_heads;
  const int bidx = blockIdx.x;
  const int batch_idx = bidx / hs;
  const int hs_idx = bidx - batch_idx * hs;
  const int split_offset = params.num_splits_ptr[batch_idx];
  const int actual_num_splits = params.num_splits_ptr[batch_idx + 1] - split_offset;
  if (!(actual_num_splits <= kMaxSplits)) {
    printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, "actual_num_splits <= kMaxSplits");
    dev::trap();
  }
  if (actual_num_splits == 1) return;

  // Accumulator rows are addressed in 64-bit: slot * hs * 512 passes 2^31 for large plans.
  const index_t lse_base = index_t(split_offset) * hs + hs_idx;
  const ElementAccum* lse_accum = static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr) + lse_base;

  if (tidx < 32) {
    ElementAccum v[kLseLanes];
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) {
      const int i = tidx + 32 * j;
      v[j] = i < actual_num_splits ? lse_accum[index_t(i) * hs] : -INFINITY;
    }
    ElementAccum max_lse = -INFINITY;
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) max_lse = fmaxf(max_lse, v[j]);
    CUTE_UNROLL
    for (int offset = 16; offset >= 1; offset /= 2) max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffff, max_lse, offset));
    if (max_lse == -INFINITY) max_lse = 0.f;
    ElementAccum sum = expf(v[0] - max_lse);
    CUTE_UNROLL
    for (int j = 1; j < kLseLanes; ++j) sum += expf(v[j] - max_lse);
    CUTE_UNROLL
    for (int offset = 16; offset >= 1; offset /= 2) sum += __shfl_xor_sync(0xffffffff, sum, offset);
    const ElementAccum lse = (sum == 0.f || sum != sum) ? INFINITY : logf(sum) + max_lse;
    if (tidx == 0) static_cast<float*>(params.softmax_lse_ptr)[bidx] = lse;
    CUTE_UNROLL
    for (int j = 0; j < kLseLanes; ++j) {
      const int i = tidx + 32 * j;
      if (i < actual_num_splits) lse_scale[i] = expf(v[j] - lse);
    }
  }
  __syncthreads();

  // Thread t owns columns 4t .. 4t + 3; four splits per pass, then the remainder.
  const index_t split_step = index_t(hs) * kHeadDimV;
  const ElementAccum* oaccum = static_cast<const ElementAccum*>(params.out_accum_ptr) + lse_base * kHeadDimV + 4 * tidx;
  float4 acc = {0.f, 0.f, 0.f, 0.f};
  auto fma4 = [](float s, const float4& v, float4& a) {
    a.x = fmaf(s, v.x, a.x);
    a.y = fmaf(s, v.y, a.y);
    a.z = fmaf(s, v.z, a.z);
    a.w = fmaf(s, v.w, a.w);
  };
  int i = 0;
  for (; i + 4 <= actual_num_splits; i += 4) {
    float4 v[4];
    CUTE_UNROLL
    for (int u = 0; u < 4; ++u) v[u] = *reinterpret_cast<const float4*>(oaccum + (i + u) * split_step);
    const float4 s = *reinterpret_cast<const float4*>(&lse_scale[i]);
    fma4(s.x, v[0], acc);
    fma4(s.y, v[1], acc);
    fma4(s.z, v[2], acc);
    fma4(s.w, v[3], acc);
  }
  for (; i < actual_num_splits; ++i) fma4(lse_scale[i], *reinterpret_cast<const float4*>(oaccum + i * split_step), acc);

  const int bidh = hs_idx / params.seqlen_q;
  const int row = hs_idx - bidh * params.seqlen_q;
  Element* out = static_cast<Element*>(params.out_ptr) + index_t(batch_idx) * params.out_batch_stride +
                 index_t(bidh) * params.out_head_stride + index_t(row) * params.out_row_stride + 4 * tidx;
  const Element o[4] = {Element(acc.x), Element(acc.y), Element(acc.z), Element(acc.w)};
  uint2 packed;
  ::memcpy(&packed, o, sizeof(packed));
  *reinterpret_cast<uint2*>(out) = packed;
}

}  // namespace vesk

// ============================================================================ launcher

// Enqueues the attention kernel and then the combine kernel of one call on `stream`.
template <typename Kernel_traits, typename SharedStorage>
void run_vesk_splitkv_fwd_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int smem_size = int(sizeof(SharedStorage));
  static_assert(smem_size == 230400, "query tile, two key tiles, P and the rescale slots");
  void* args[] = {&params};

  auto launch_attention = [&](auto kernel) {
    VESK_CUDA_CHECK(vesk::rt::cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size));
    VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(kernel, dim3(num_m_block, params.num_heads, params.num_sm_parts),
                                               dim3(Kernel_traits::kNThreads, 1, 1), args, smem_size, stream));
    VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
  };
  if (params.is_causal) {
    launch_attention(&vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>);
  } else {
    launch_attention(&vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>);
  }

  using Element = typename Kernel_traits::Element;
  using ElementAccum = typename Kernel_traits::ElementAccum;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  const dim3 grid_combine(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
  auto launch_combine = [&](auto kernel) {
    VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(kernel, grid_combine, dim3(128, 1, 1), args, 0, stream));
    VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
  };
  if (params.num_sm_parts <= 32) {
    launch_combine(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 32>);
  } else if (params.num_sm_parts <= 64) {
    launch_combine(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 64>);
  } else if (params.num_sm_parts <= 96) {
    launch_combine(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 96>);
  } else if (params.num_sm_parts <= 128) {
    launch_combine(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 128>);
  } else if (params.num_sm_parts <= 160) {
    launch_combine(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV, 160>);
  } else {
    VESK_HOST_ASSERT(false);
  }
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == 576);
  VESK_HOST_ASSERT(params.d_v == 512);
  VESK_HOST_ASSERT(params.k_ptr == params.v_ptr);  // the value of a key is its first 512 columns
  using Kernel_traits = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  run_vesk_splitkv_fwd_mla<Kernel_traits, vesk::SharedStorageMLA<Kernel_traits>>(params, stream);
}
