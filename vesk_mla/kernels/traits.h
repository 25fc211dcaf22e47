// Compile-time configuration of the split-KV attention kernel: tile sizes, warp roles, the two
// tiled warpgroup MMAs, the swizzled shared-memory layouts, the copy geometry and the byte layout
// of the block's dynamic shared memory.
#pragma once

#include <type_traits>

#include "vesk_mla/platform/device.h"

// Shared-memory layouts of a query tile of kRows rows, of a key tile of kBlockN keys and of the
// value operand of one output half, as both kernels (the padded one and the small-row one) read
// them. Query and key tiles: K-major, 128-byte swizzle; an R x C tile is C/64 chunks of R x 128
// bytes, the 16-byte unit u of row r at unit position u ^ (r % 8).
template <typename Element, int kRows, int kBlockN, int kHeadDim, int kHeadDimVHalf>
struct Vesk_mla_tile_layouts {
  using SmemLayoutAtomK = cute::GMMA::Layout_K_SW128_Atom<Element>;
  using SmemLayoutQ = decltype(cute::tile_to_shape(
      SmemLayoutAtomK{}, cute::Shape<cute::Int<kRows>, cute::Int<kHeadDim>>{}));
  using SmemLayoutK = decltype(cute::tile_to_shape(
      SmemLayoutAtomK{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));
  // Value operand (value column, key) of one output half: the same bytes as the half's
  // kHeadDimVHalf columns of a key tile, read MN-major: 64-column chunks 8192 bytes apart (LBO),
  // groups of 8 keys 1024 bytes apart (SBO).
  using SmemLayoutVtHalf =
      decltype(cute::tile_to_shape(cute::GMMA::Layout_MN_SW128_Atom<Element>{},
                                   cute::Shape<cute::Int<kHeadDimVHalf>, cute::Int<kBlockN>>{},
                                   cute::Step<cute::_2, cute::_1>{}));
  // Copy destinations of the query and key tiles: the same swizzle applied to element offsets
  // instead of pointer bits (position-independent; every tile starts on a 1024-byte boundary, as
  // the MMA descriptors already require), so that the copies address shared memory with 32-bit
  // offsets instead of 64-bit generic pointer arithmetic.
  using SmemLayoutQCopy = decltype(cute::as_position_independent_swizzle_layout(SmemLayoutQ{}));
  using SmemLayoutKCopy = decltype(cute::as_position_independent_swizzle_layout(SmemLayoutK{}));
};

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename elem_type,
          int kHeadDimV_>
struct Vesk_fwd_kernel_traits_mla
    : Vesk_mla_tile_layouts<elem_type, kBlockM_, kBlockN_, kHeadDim_, kHeadDimV_ / 2> {
  using Layouts = Vesk_mla_tile_layouts<elem_type, kBlockM_, kBlockN_, kHeadDim_, kHeadDimV_ / 2>;
  using Element = elem_type;
  // Key-cache rows hold kHeadDim values of Element (see Vesk_fwd_kernel_traits_mla_fp8).
  static constexpr bool kFp8Keys = false;
  // Key tiles are pages of a block table; see Vesk_fwd_kernel_traits_mla_sparse.
  static constexpr bool kGatherKeys = false;
  static constexpr bool kSmallRows = false;  // see Vesk_fwd_kernel_traits_mla_small
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim =
      kHeadDim_;  // query/key head size; the value is its first kHeadDimV columns
  static constexpr int kHeadDimV = kHeadDimV_;  // value head size = output columns
  static constexpr int kBlockM = kBlockM_;      // query rows per tile (one tile per block)
  static constexpr int kBlockN = kBlockN_;      // keys per tile = tokens per cache page
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNThreadsS = 128;  // one warpgroup
  static constexpr int kBlockKSmem = 64;  // columns per 128-byte swizzle chunk

  static_assert(kNThreads == 2 * kNThreadsS,
                "one score/softmax warpgroup and one producer warpgroup");
  static_assert(kBlockM == 64 && kBlockN == 64,
                "one m64 warpgroup MMA covers the query tile and the key tile");
  static_assert(kHeadDim % kBlockKSmem == 0 && kHeadDimV % (2 * kBlockKSmem) == 0 &&
                kHeadDimV <= kHeadDim);
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);

  static constexpr bool kIsBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;

  // S = Q K^T: 64 x 64 x 16 per call, Q and K both K-major in shared memory (warpgroup 0).
  using MmaAtomS = std::conditional_t<
      kIsBf16, vesk::dev::MMA_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>,
      vesk::dev::MMA_64x64x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>>;
  // O += P V: 64 x 256 x 16 per call, P from registers, V the MN-major view of the key tile.
  // Each warpgroup owns one 256-column half of the output.
  using MmaAtomO = std::conditional_t<
      kIsBf16, vesk::dev::MMA_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>,
      vesk::dev::MMA_64x256x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>>;
  using TiledMma = decltype(cute::make_tiled_mma(
      MmaAtomS{}, cute::Layout<cute::Shape<cute::_1, cute::_1, cute::_1>>{}));
  using TiledMmaO = decltype(cute::make_tiled_mma(
      MmaAtomO{}, cute::Layout<cute::Shape<cute::_1, cute::_1, cute::_1>>{}));
  static constexpr int kHeadDimVHalf = kHeadDimV / 2;
  static_assert(cute::tile_size<1>(TiledMmaO{}) == kHeadDimVHalf);

  using SmemLayoutAtomK = typename Layouts::SmemLayoutAtomK;
  using SmemLayoutVt = decltype(cute::tile_to_shape(
      cute::GMMA::Layout_MN_SW128_Atom<Element>{},
      cute::Shape<cute::Int<kHeadDimV>, cute::Int<kBlockN>>{}, cute::Step<cute::_2, cute::_1>{}));
  // Output staging, Element form: the K-major 128-byte-swizzled layout of a 64 x 512 tile.
  using SmemLayoutO = decltype(cute::tile_to_shape(
      SmemLayoutAtomK{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));
  // Copy destination of the Element staging tile: position-independent, as the query and key
  // tiles' (Vesk_mla_tile_layouts).
  using SmemLayoutOCopy = decltype(cute::as_position_independent_swizzle_layout(SmemLayoutO{}));
  // Output staging, float form: 64 x 64 float tiles 16384 bytes apart, 256-byte rows, the
  // 32-byte group g of row r at group position g ^ (r % 8).
  using SmemLayoutAtomOaccum = decltype(cute::composition(
      cute::Swizzle<3, 3, 3>{}, cute::Layout<cute::Shape<cute::_8, cute::Int<kBlockKSmem>>,
                                             cute::Stride<cute::Int<kBlockKSmem>, cute::_1>>{}));
  using SmemLayoutOaccum = decltype(cute::tile_to_shape(
      SmemLayoutAtomOaccum{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));

  // Global -> shared tile copies by the 128 threads of warpgroup 1: 16 bytes (8 elements) each;
  // thread t copies rows t/8 + 16p (p = 0..3) and in each row columns 8(t%8) + 64j (j = 0..8).
  using GmemLayoutAtom =
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>;
  using GmemTiledCopy = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<vesk::dev::CpAsync16, Element>{}, GmemLayoutAtom{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  // Shared -> global output copies by threads 0..127, 16 bytes each: Element rows as above;
  // float rows t/16 + 8k (k = 0..7), columns 4(t%16) + 64j (j = 0..7).
  using GmemTiledCopyO = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::UniversalCopy<cute::uint128_t>, Element>{}, GmemLayoutAtom{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  using GmemTiledCopyOaccum = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::UniversalCopy<cute::uint128_t>, ElementAccum>{},
      cute::Layout<cute::Shape<cute::_8, cute::_16>, cute::Stride<cute::_16, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_4>>{}));
};

// The same kernel over the FP8 key cache (config.h's 656-byte rows: e4m3 latent values with
// group scales, bfloat16 rope): the producer dequantises each key tile to Element in shared
// memory, into the same layouts, so everything else is Traits'.
template <class Traits>
struct Vesk_fwd_kernel_traits_mla_fp8 : Traits {
  static constexpr bool kFp8Keys = true;
};

// Sparse attention (over either cache): each key row of a tile is gathered from its own cache
// slot (kernels/gather.h's GatheredKeys), rows that are no key zero-filled and masked; the main
// loop, its schedule and the FP8 conversion are Traits'.
template <class Traits>
struct Vesk_fwd_kernel_traits_mla_sparse : Traits {
  static constexpr bool kGatherKeys = true;
};

namespace vesk {

// Dynamic shared memory of one attention block (230400 bytes). The main loop holds the query
// tile, two key buffers (tile n in buffer n % 2), P in fragment order (eight 1024-byte planes,
// 8 bytes per thread) and per-thread rescale slots; the epilogue reuses the bytes from the start
// for the row statistics and the output staging tile.
template <class Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  using ElementAccum = typename Kernel_traits::ElementAccum;
  static constexpr int kSlots =
      2 * Kernel_traits::kNThreadsS;  // two rows per thread of a warpgroup
  union {
    struct {
      cute::array_aligned<Element, cute::cosize_v<typename Kernel_traits::SmemLayoutQ>, 1024>
          smem_q;
      cute::array_aligned<Element, cute::cosize_v<typename Kernel_traits::SmemLayoutK> * 2, 1024>
          smem_k;
      cute::array_aligned<Element, Kernel_traits::kBlockM * Kernel_traits::kBlockN, 1024> smem_p;
      cute::array_aligned<ElementAccum, kSlots, 1024> smem_scale;
    };
    struct {
      cute::array_aligned<ElementAccum, kSlots, 1024> smem_max;
      cute::array_aligned<ElementAccum, kSlots, 1024> smem_sum;
      // Float form (split partials) or, in its first half, Element form (final rows).
      cute::array_aligned<ElementAccum, cute::cosize_v<typename Kernel_traits::SmemLayoutOaccum>,
                          1024>
          smem_o;
    };
  };
};

}  // namespace vesk
