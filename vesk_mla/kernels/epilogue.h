// Epilogues of the attention kernels (padded and small-row): normalise the block's rows of one
// sequence (or sequence piece) and write the final rows with softmax_lse, or one split partial for
// the combine kernel.
#pragma once

#include <cmath>
#include <cstring>

#include "vesk_mla/kernels/softmax.h"
#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/kernels/warp_reduce.h"
#include "vesk_mla/params.h"

namespace vesk::mla {

// Whether num_splits ascends strictly from num_splits[0] >= 0 to num_splits[batch_size] <=
// num_accum_slots, so that the split slots of every sequence lie inside the accumulators and no
// two sequences share one. Each warp reads the whole array (one load per 32 sequences and lane),
// so the verdict is uniform across the block.
VESK_DEVICE bool num_splits_ascend(const Vesk_fwd_mla_params& params) {
  const int* num_splits = params.num_splits_ptr;
  const int lane = int(threadIdx.x % 32);
  int bad = 0;
#pragma unroll 1
  for (int i = lane; i < params.batch_size; i += 32) bad |= num_splits[i] >= num_splits[i + 1];
  if (lane == 0) bad |= num_splits[0] < 0 || num_splits[params.batch_size] > params.num_accum_slots;
  return !warp_allreduce(bad, WarpOr{});
}

// What a row's output is multiplied by (inv = 1 / sum) and its log-sum-exp, from its total sum
// and its maximum in raw score units.
VESK_DEVICE void row_total(float total, float row_max, float lse_scale, bool no_split, float& inv,
                           float& lse) {
  // Only a row that saw no key is empty; a NaN sum gives NaN output and NaN lse.
  const bool empty = total == 0.f;
  inv = empty ? 1.f : 1.f / total;
  const float max_scaled = row_max == 0.f ? 0.f : row_max * lse_scale;
  lse = empty ? (no_split ? INFINITY : -INFINITY) : max_scaled + fast_log(total);
}

// Normalises the block's rows of one sequence and writes them: final rows and softmax_lse when
// the block covered the whole sequence, else one split partial into slot num_splits[b] + split.
template <class Kernel_traits, class SharedStorage, class TensorO>
VESK_DEVICE void store_rowblock(const Vesk_fwd_mla_params& params, SharedStorage& ss,
                                TensorO& acc_o, const float (&row_max)[2],
                                const float (&row_sum)[2], int warp_group_idx, int batch_idx,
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
  const float lse_scale = params.lse_scale;

  float lse[2], inv[2];
  CUTE_UNROLL
  for (int rh = 0; rh < 2; ++rh)
    row_total(warp_allreduce<4>(row_sum[rh], WarpSum{}), row_max[rh], lse_scale, no_split, inv[rh],
              lse[rh]);
  scale_rows(acc_o, inv);

  // The staging tile overlaps smem_q and the first key buffer, which the last products read.
  __syncthreads();

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  const int rows_left = params.seqlen_q - m_block * kBlockM;
  const index_t row_base = index_t(m_block) * kBlockM;

  if (no_split) {
    Tensor sO = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(ss.smem_o.data())),
                            typename Kernel_traits::SmemLayoutOCopy{});  // (64, 512) Element
    Tensor sO_half =
        local_tile(sO, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{}, make_coord(0, warp_group_idx));
    Tensor taccOsO = thr_mma_o.partition_C(sO_half);
    CUTE_UNROLL
    for (int i = 0; i < size(acc_o); ++i) taccOsO(i) = Element(acc_o(i));
    dev::fence_view_async_shared();  // the next row block's products read query rows it leaves
                                     // unwritten
    __syncthreads();
    if (warp_group_idx != 0) return;

    float* softmax_lse = static_cast<float*>(params.softmax_lse_ptr) +
                         (index_t(batch_idx) * params.num_heads + bidh) * params.seqlen_q +
                         row_base;
    if (t % 4 == 0) {
      CUTE_UNROLL
      for (int rh = 0; rh < 2; ++rh)
        if (r0 + 8 * rh < rows_left) softmax_lse[r0 + 8 * rh] = lse[rh];
    }
    Element* out = static_cast<Element*>(params.out_ptr) +
                   index_t(batch_idx) * params.out_batch_stride + row_base * params.out_row_stride +
                   index_t(bidh) * params.out_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(out), Shape<Int<kBlockM>, Int<kHeadDimV>>{},
                            make_stride(params.out_row_stride, _1{}));  // (64, 512)
    typename Kernel_traits::GmemTiledCopyO gmem_tiled_copy_o;
    auto gmem_thr_copy_o = gmem_tiled_copy_o.get_thread_slice(t);
    Tensor tOsO = gmem_thr_copy_o.partition_S(sO);  // (8, 4, 8)
    Tensor tOgO = gmem_thr_copy_o.partition_D(gO);
    Tensor tOcO =
        gmem_thr_copy_o.partition_D(make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDimV>>{}));
    Tensor tOrO = make_tensor<Element>(shape(tOgO));
    cute::copy(gmem_tiled_copy_o, tOsO, tOrO);
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tOgO); ++p)
      if (get<0>(tOcO(0, p, 0)) < rows_left)
        cute::copy(gmem_tiled_copy_o, tOrO(_, p, _), tOgO(_, p, _));
  } else {
    Tensor sOaccum = make_tensor(make_smem_ptr(ss.smem_o.data()),
                                 typename Kernel_traits::SmemLayoutOaccum{});  // (64, 512) float
    Tensor sOaccum_half = local_tile(sOaccum, Shape<Int<kBlockM>, Int<kHeadDimVHalf>>{},
                                     make_coord(0, warp_group_idx));
    Tensor taccOsO = thr_mma_o.partition_C(sOaccum_half);
    CUTE_UNROLL
    for (int i = 0; i < size(acc_o); ++i) taccOsO(i) = acc_o(i);
    dev::fence_view_async_shared();  // the next row block's products read query rows it leaves
                                     // unwritten
    __syncthreads();
    // No split slot is written unless num_splits ascends (the kernel's part 0 marks them NaN).
    if (warp_group_idx != 0 || !num_splits_ascend(params)) return;

    // 64-bit slot arithmetic: out_accum can hold more than 2^31 elements.
    const index_t slot = index_t(params.num_splits_ptr[batch_idx]) + n_split_idx;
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
    Tensor tOcO = gmem_thr_copy_oaccum.partition_D(
        make_identity_tensor(Shape<Int<kBlockM>, Int<kHeadDimV>>{}));
    Tensor tOrOaccum = make_tensor<ElementAccum>(shape(tOgOaccum));
    cute::copy(gmem_tiled_copy_oaccum, tOsOaccum, tOrOaccum);
    CUTE_UNROLL
    for (int p = 0; p < size<1>(tOgOaccum); ++p)
      if (get<0>(tOcO(0, p, 0)) < rows_left)
        cute::copy(gmem_tiled_copy_oaccum, tOrOaccum(_, p, _), tOgOaccum(_, p, _));
  }
}

// Small-row kernel, warpgroup 0 after its last tile: the running column sums over the eight lanes
// of each column and the four warps (through smem_part and the 128-thread barrier
// `columns_barrier`), then 1 / sum and the log-sum-exp of every row into smem_inv and smem_lse.
template <int N, class SharedStorage>
VESK_DEVICE void publish_column_totals(const Vesk_fwd_mla_params& params, SharedStorage& ss, int t,
                                       const OnlineSoftmax<N / 4>& softmax, int columns_barrier,
                                       bool no_split) {
  using Cols = Columns<N>;
  constexpr int kCols = N / 4;
  const int warp = t / 32, lane = t % 32;
  float total[kCols];
  CUTE_UNROLL
  for (int j = 0; j < kCols; ++j) total[j] = softmax.warp_column_sum(j);
  // The last tile's maxima were read before the barrier that published its P^T; every thread of
  // warpgroup 0 has passed that barrier, so the slots are free.
  if (lane < 4) {
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) ss.smem_part[warp * N + Cols::row(t, j)] = total[j];
  }
  dev::named_barrier_sync(columns_barrier, 128);
  if (t < 4) {
    const float lse_scale = params.lse_scale;
    CUTE_UNROLL
    for (int j = 0; j < kCols; ++j) {
      const int row = Cols::row(t, j);
      const float sum = ss.smem_part[row] + ss.smem_part[N + row] + ss.smem_part[2 * N + row] +
                        ss.smem_part[3 * N + row];
      row_total(sum, softmax.max[j], lse_scale, no_split, ss.smem_inv[row], ss.smem_lse[row]);
    }
  }
}

// Small-row kernel, all 256 threads once both warpgroups' paths are done: every thread stages its
// O^T columns, normalised by smem_inv, as rows of floats in the key buffers, and all threads write
// the rows (Element rows and softmax_lse, or one split partial) with 16-byte stores.
template <class Kernel_traits, class SharedStorage, class TensorO>
VESK_DEVICE void store_small_rowblock(const Vesk_fwd_mla_params& params, SharedStorage& ss,
                                      const TensorO& acc_o, int warp_group_idx, int batch_idx,
                                      int bidh, int n_split_idx, bool no_split) {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int N = Kernel_traits::kBlockM;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  constexpr int kHeadDimVHalf = Kernel_traits::kHeadDimVHalf;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kNThreadsS = Kernel_traits::kNThreadsS;
  constexpr int kOStride = Kernel_traits::kOStride;
  constexpr int kCols = N / 4;
  using Cols = Columns<N>;

  // Both warpgroups' products are done, so the key buffers can take the staging tile.
  __syncthreads();

  const int t = threadIdx.x % kNThreadsS;
  float inv[kCols];
  CUTE_UNROLL
  for (int j = 0; j < kCols; ++j) inv[j] = ss.smem_inv[Cols::row(t, j)];
  // Accumulator register i of m-tile mt: value column 256 wg + 64 mt + key0 + 8 ((i / 2) % 2),
  // query row of local column 2 (i / 4) + i % 2.
  const int col0 = kHeadDimVHalf * warp_group_idx + 16 * (t / 32) + (t % 32) / 4;
  float* staged = ss.smem_o.data();
  CUTE_UNROLL
  for (int mt = 0; mt < Kernel_traits::kMTilesHalf; ++mt) {
    CUTE_UNROLL
    for (int i = 0; i < N / 2; ++i) {
      const int j = 2 * (i / 4) + i % 2;
      staged[Cols::row(t, j) * kOStride + col0 + 64 * mt + 8 * ((i / 2) % 2)] =
          acc_o(i, mt, 0) * inv[j];
    }
  }
  dev::fence_view_async_shared();  // the next sequence's key tiles overwrite these bytes
  __syncthreads();

  const int rows = params.seqlen_q < N ? params.seqlen_q : N;
  const int tid = threadIdx.x;
  if (no_split) {
    if (tid < rows) {
      float* softmax_lse = static_cast<float*>(params.softmax_lse_ptr) +
                           (index_t(batch_idx) * params.num_heads + bidh) * params.seqlen_q;
      softmax_lse[tid] = ss.smem_lse[tid];
    }
    Element* out = static_cast<Element*>(params.out_ptr) +
                   index_t(batch_idx) * params.out_batch_stride +
                   index_t(bidh) * params.out_head_stride;
    // Thread tid: columns 8 (tid % 64) .. of rows tid / 64, tid / 64 + 4, ...
    const int c = 8 * (tid % 64);
#pragma unroll 1
    for (int r = tid / 64; r < rows; r += kNThreads / 64) {
      const float4 a = *reinterpret_cast<const float4*>(staged + r * kOStride + c);
      const float4 b = *reinterpret_cast<const float4*>(staged + r * kOStride + c + 4);
      const Element v[8] = {Element(a.x), Element(a.y), Element(a.z), Element(a.w),
                            Element(b.x), Element(b.y), Element(b.z), Element(b.w)};
      uint4 bits;
      ::memcpy(&bits, v, sizeof(bits));
      *reinterpret_cast<uint4*>(out + index_t(r) * params.out_row_stride + c) = bits;
    }
  } else {
    // No split slot is written unless num_splits ascends (the kernel's part 0 marks them NaN).
    if (!num_splits_ascend(params)) return;
    const index_t slot = index_t(params.num_splits_ptr[batch_idx]) + n_split_idx;
    const index_t row0 = (slot * params.num_heads + bidh) * params.seqlen_q;
    if (tid < rows)
      static_cast<float*>(params.softmax_lse_accum_ptr)[row0 + tid] = ss.smem_lse[tid];
    float* oaccum = static_cast<float*>(params.out_accum_ptr) + row0 * kHeadDimV;
    // Thread tid: columns 4 (tid % 128) .. of rows tid / 128, tid / 128 + 2, ...
    const int c = 4 * (tid % 128);
#pragma unroll 1
    for (int r = tid / 128; r < rows; r += kNThreads / 128)
      *reinterpret_cast<float4*>(oaccum + index_t(r) * kHeadDimV + c) =
          *reinterpret_cast<const float4*>(staged + r * kOStride + c);
  }
}

// NaN in the rows the block (m_block, bidh) owns of sequence batch_idx, so that the combine
// kernel merges them into NaN too; nothing of the cache is read. The block whose piece ends the
// sequence (`ends_sequence`) owns its final rows and softmax_lse and its last split slot; any
// other piece owns only its split slot `split` (when it lies before the last one), so that no
// two blocks write the same row. Slots outside num_splits[batch_idx] .. num_splits[batch_idx + 1]
// - 1 or the accumulators are left alone, and so are all slots when num_splits does not ascend
// (store_nan_slots covers them then). All threads of the block take part; used when a plan or
// tensor value does not fit the call.
template <class Kernel_traits>
VESK_DEVICE void store_nan_rowblock(const Vesk_fwd_mla_params& params, int batch_idx, int bidh,
                                    int m_block, bool ends_sequence, int split) {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  const int tidx = threadIdx.x;
  const int left = params.seqlen_q - m_block * kBlockM;
  const int rows = left < kBlockM ? left : kBlockM;
  const index_t row_base = index_t(m_block) * kBlockM;

  if (ends_sequence) {
    const Element nan = Element(NAN);
    Element* out = static_cast<Element*>(params.out_ptr) +
                   index_t(batch_idx) * params.out_batch_stride + row_base * params.out_row_stride +
                   index_t(bidh) * params.out_head_stride;
    for (int i = tidx; i < rows * kHeadDimV; i += kNThreads)
      out[index_t(i / kHeadDimV) * params.out_row_stride + i % kHeadDimV] = nan;
    float* softmax_lse = static_cast<float*>(params.softmax_lse_ptr) +
                         (index_t(batch_idx) * params.num_heads + bidh) * params.seqlen_q +
                         row_base;
    for (int i = tidx; i < rows; i += kNThreads) softmax_lse[i] = NAN;
  }

  if (!num_splits_ascend(params)) return;
  const long long s0 = params.num_splits_ptr[batch_idx], s1 = params.num_splits_ptr[batch_idx + 1];
  if (!(s0 >= 0 && s1 - s0 >= 2 && s1 <= params.num_accum_slots)) return;  // nothing to merge
  const long long slot = ends_sequence ? s1 - 1 : (split >= 0 ? s0 + split : s1);
  if (slot >= s1 || (!ends_sequence && slot >= s1 - 1)) return;
  float* lse_accum = static_cast<float*>(params.softmax_lse_accum_ptr) +
                     (index_t(slot) * params.num_heads + bidh) * params.seqlen_q + row_base;
  for (int i = tidx; i < rows; i += kNThreads) lse_accum[i] = NAN;
}

// NaN in the log-sum-exp of every split slot (0 .. num_accum_slots - 1) for the rows of query
// tile m_block and head bidh: called by the blocks of part 0 alone, for a num_splits whose slots
// belong to no sequence in particular. All threads of the block take part.
template <class Kernel_traits>
VESK_DEVICE void store_nan_slots(const Vesk_fwd_mla_params& params, int bidh, int m_block) {
  using index_t = typename Kernel_traits::index_t;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  static_assert(kNThreads % kBlockM == 0);
  const int row = threadIdx.x % kBlockM;  // thread t: row t % 64 of slots t / 64, t / 64 + 4, ...
  if (row >= params.seqlen_q - m_block * kBlockM) return;
  float* lse_accum = static_cast<float*>(params.softmax_lse_accum_ptr) +
                     index_t(bidh) * params.seqlen_q + index_t(m_block) * kBlockM + row;
  const index_t slot_step = index_t(params.num_heads) * params.seqlen_q;
#pragma unroll 1
  for (int slot = threadIdx.x / kBlockM; slot < params.num_accum_slots; slot += kNThreads / kBlockM)
    lse_accum[slot * slot_step] = NAN;
}

}  // namespace vesk::mla
