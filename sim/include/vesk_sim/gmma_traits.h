// CuTe traits for the simulator's operations, so that kernels use cute::TiledMMA, make_tiled_mma,
// partition_fragment_A/B/C, cute::gemm and Copy_Atom exactly as with CuTe's own SM90 GMMA ops
// and SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>. Every trait (layouts, value and fragment types,
// accumulate_) is inherited from CuTe's trait of the real operation; only the operation differs.
#pragma once

#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "vesk_sim/device.h"

namespace vesk::sim {

namespace detail {
// The CuTe operation a simulated one stands for.
template <bool RegisterA, int N, class Element, cute::GMMA::Major A, cute::GMMA::Major B>
struct RealGmma;

#define VESK_SIM_REAL_GMMA(RA, N, ELEM, OP)           \
  template <cute::GMMA::Major A, cute::GMMA::Major B> \
  struct RealGmma<RA, N, ELEM, A, B> {                \
    using type = cute::SM90::GMMA::OP<A, B>;          \
  };
// The small-row path's shapes: keys as M, 8 / 16 / 32 query rows as N, both operands in shared
// memory (A K-major for the key tile, MN-major for its value view).
VESK_SIM_REAL_GMMA(false, 8, cutlass::bfloat16_t, MMA_64x8x16_F32BF16BF16_SS)
VESK_SIM_REAL_GMMA(false, 8, cutlass::half_t, MMA_64x8x16_F32F16F16_SS)
VESK_SIM_REAL_GMMA(false, 16, cutlass::bfloat16_t, MMA_64x16x16_F32BF16BF16_SS)
VESK_SIM_REAL_GMMA(false, 16, cutlass::half_t, MMA_64x16x16_F32F16F16_SS)
VESK_SIM_REAL_GMMA(false, 32, cutlass::bfloat16_t, MMA_64x32x16_F32BF16BF16_SS)
VESK_SIM_REAL_GMMA(false, 32, cutlass::half_t, MMA_64x32x16_F32F16F16_SS)
VESK_SIM_REAL_GMMA(false, 64, cutlass::bfloat16_t, MMA_64x64x16_F32BF16BF16_SS)
VESK_SIM_REAL_GMMA(false, 64, cutlass::half_t, MMA_64x64x16_F32F16F16_SS)
VESK_SIM_REAL_GMMA(true, 64, cutlass::bfloat16_t, MMA_64x64x16_F32BF16BF16_RS)
VESK_SIM_REAL_GMMA(true, 64, cutlass::half_t, MMA_64x64x16_F32F16F16_RS)
VESK_SIM_REAL_GMMA(false, 256, cutlass::bfloat16_t, MMA_64x256x16_F32BF16BF16_SS)
VESK_SIM_REAL_GMMA(false, 256, cutlass::half_t, MMA_64x256x16_F32F16F16_SS)
VESK_SIM_REAL_GMMA(true, 256, cutlass::bfloat16_t, MMA_64x256x16_F32BF16BF16_RS)
VESK_SIM_REAL_GMMA(true, 256, cutlass::half_t, MMA_64x256x16_F32F16F16_RS)
#undef VESK_SIM_REAL_GMMA
}  // namespace detail

// MMA_Atom::call finds mma_unpack by argument-dependent lookup in the namespace of the operation:
// CuTe's GMMA unpacking (descriptors or A registers, accumulators, then scale-D) serves ours too.
using cute::SM90::GMMA::mma_unpack;

}  // namespace vesk::sim

namespace cute {

template <int N, class Element, GMMA::Major A, GMMA::Major B>
struct MMA_Traits<vesk::sim::GmmaSS<N, Element, A, B>>
    : MMA_Traits<typename vesk::sim::detail::RealGmma<false, N, Element, A, B>::type> {};

template <int N, class Element, GMMA::Major A, GMMA::Major B>
struct MMA_Traits<vesk::sim::GmmaRS<N, Element, A, B>>
    : MMA_Traits<typename vesk::sim::detail::RealGmma<true, N, Element, A, B>::type> {};

template <>
struct Copy_Traits<vesk::sim::CpAsync16> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {};

}  // namespace cute
