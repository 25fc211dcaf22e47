// Compile-time configuration of the small-row attention kernel (8 .. 32 folded query rows per key
// head): keys are the M dimension of every MMA, the query rows its N (see mainloop_small.h).
// Everything the shared helpers read (element types, key tile and value view layouts, copy
// geometry, thread counts) has the meaning and the values of Vesk_fwd_kernel_traits_mla.
#pragma once

#include <type_traits>

#include "vesk_mla/kernels/traits.h"
#include "vesk_mla/platform/device.h"

template <int kRows_, typename elem_type>
struct Vesk_fwd_kernel_traits_mla_small {
  using Element = elem_type;
  static constexpr bool kFp8Keys = false;
  static constexpr bool kSmallRows = true;
  static constexpr bool kGatherKeys = false;  // sparse: Vesk_fwd_kernel_traits_mla_sparse of these
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim = 576;
  static constexpr int kHeadDimV = 512;
  static constexpr int kBlockM = kRows_;  // query rows of the block's tile = N of every MMA
  static constexpr int kBlockN = 64;      // keys per tile = M of every MMA
  static constexpr int kNWarps = 8;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNThreadsS = 128;
  static constexpr int kBlockKSmem = 64;
  static constexpr int kHeadDimVHalf = kHeadDimV / 2;
  static constexpr int kMTilesHalf = kHeadDimVHalf / 64;  // m64 tiles of one output half
  static_assert(kBlockM == 8 || kBlockM == 16 || kBlockM == 32);
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  static constexpr bool kIsBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;

  template <cute::GMMA::Major A, cute::GMMA::Major B>
  using Atom = std::conditional_t<kIsBf16, typename vesk::dev::SmallGmmaSS<kBlockM, A, B>::bf16,
                                  typename vesk::dev::SmallGmmaSS<kBlockM, A, B>::f16>;
  // S^T = K Q^T: 64 keys x N rows x 16 per call, key tile and query tile K-major (warpgroup 0).
  using TiledMmaS =
      decltype(cute::make_tiled_mma(Atom<cute::GMMA::Major::K, cute::GMMA::Major::K>{}));
  // O^T = V^T P^T: 64 value columns x N rows x 16 keys per call, V^T the MN-major view of the key
  // tile, P^T K-major in shared memory. Each warpgroup owns one 256-column half (four m64 tiles).
  using TiledMmaO =
      decltype(cute::make_tiled_mma(Atom<cute::GMMA::Major::MN, cute::GMMA::Major::K>{}));

  // Query tile (N rows), key tiles and value view: the padded kernel's layouts (traits.h).
  using Layouts = Vesk_mla_tile_layouts<Element, kBlockM, kBlockN, kHeadDim, kHeadDimVHalf>;
  using SmemLayoutAtomK = typename Layouts::SmemLayoutAtomK;
  using SmemLayoutQ = typename Layouts::SmemLayoutQ;
  using SmemLayoutK = typename Layouts::SmemLayoutK;
  using SmemLayoutVtHalf = typename Layouts::SmemLayoutVtHalf;
  using SmemLayoutQCopy = typename Layouts::SmemLayoutQCopy;
  using SmemLayoutKCopy = typename Layouts::SmemLayoutKCopy;
  // P^T: N rows of the tile's 64 keys (one 128-byte swizzled row per query row).
  using SmemLayoutPt = decltype(cute::tile_to_shape(
      SmemLayoutAtomK{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kBlockN>>{}));
  // The stores of P^T: the swizzle on element offsets (shared-memory stores, not generic ones).
  using SmemLayoutPtCopy = decltype(cute::as_position_independent_swizzle_layout(SmemLayoutPt{}));

  // Key tile copies as in Vesk_fwd_kernel_traits_mla: thread t of warpgroup 1 copies rows
  // t/8 + 16p (p = 0..3), columns 8(t%8) + 64j (j = 0..8).
  using GmemLayoutAtom =
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
  using GmemTiledCopy = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<vesk::dev::CpAsync16, Element>{}, GmemLayoutAtom{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));

  // Output staging of the epilogue: N rows of 512 floats, rows kOStride floats apart (4 more than
  // 512, so that the accumulator stores of a warp fall in 32 different banks).
  static constexpr int kOStride = kHeadDimV + 4;
};

namespace vesk {

// Dynamic shared memory of one small-row block: the two key buffers first (1024-aligned, the
// epilogue's staging tile reuses them), the query tile, P^T and the slots of the softmax hand-offs.
template <class Kernel_traits>
struct SharedStorageMLASmall {
  using Element = typename Kernel_traits::Element;
  static constexpr int kRows = Kernel_traits::kBlockM;
  union {
    cute::array_aligned<Element, cute::cosize_v<typename Kernel_traits::SmemLayoutK> * 2, 1024>
        smem_k;
    cute::array_aligned<float, kRows * Kernel_traits::kOStride, 1024> smem_o;
  };
  cute::array_aligned<Element, cute::cosize_v<typename Kernel_traits::SmemLayoutQ>, 1024> smem_q;
  cute::array_aligned<Element, cute::cosize_v<typename Kernel_traits::SmemLayoutPt>, 1024> smem_pt;
  cute::array_aligned<float, 4 * kRows, 16> smem_part;  // per-warp column maxima, then sums
  cute::array_aligned<float, kRows, 16> smem_scale;     // rescale factor of each row
  cute::array_aligned<float, kRows, 16> smem_inv;       // 1 / row sum, for the epilogue
  cute::array_aligned<float, kRows, 16> smem_lse;
};

}  // namespace vesk
