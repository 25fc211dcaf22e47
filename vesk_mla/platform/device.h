// Device facilities used by the kernels: the one place where device code differs between the
// GPU build (nvcc, sm_90a) and the simulated build (host compiler, VESK_SIM defined).
//
// Kernels write ordinary CUDA (threadIdx, blockIdx, __syncthreads, __shfl_xor_sync, printf,
// __global__, __device__) plus the facilities of namespace vesk::dev below. Under nvcc each
// facility is a CUTLASS/CuTe arch call or a line of inline PTX; in the simulated build each one
// calls the simulator (sim/include/vesk_sim/device.h).
#pragma once

#include <cstdint>
#include <string>

#if defined(VESK_SIM)
// CuTe turns shared pointers into shared-window addresses (for GMMA descriptors) through
// __cvta_generic_to_shared; the simulator provides it, so CuTe's own descriptor code runs.
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1
#include "vesk_sim/device.h"
#endif

#include <cute/tensor.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/numeric_types.h>

#if !defined(VESK_SIM)
#include <cute/arch/copy_sm90_desc.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#include <cutlass/arch/reg_reconfig.h>
#include <cutlass/cuda_host_adapter.hpp>  // the driver's cuTensorMapEncodeTiled through the runtime

// ---------------------------------------------------------------------------------------------
// GPU build
// ---------------------------------------------------------------------------------------------
#define VESK_DEVICE __device__ __forceinline__
#define VESK_KERNEL(max_threads) __global__ void __launch_bounds__(max_threads)
// Statically sized shared array of the block: `VESK_SHARED_ARRAY(int, counts, 4096, 16);`
#define VESK_SHARED_ARRAY(type, name, count, align) __shared__ alignas(align) type name[count]
// The block's dynamic shared memory, 1024-byte aligned: `VESK_DYNAMIC_SHARED(char, smem);`
#define VESK_DYNAMIC_SHARED(type, name)                        \
  extern __shared__ __align__(1024) char vesk_dynamic_smem_[]; \
  type* name = reinterpret_cast<type*>(vesk_dynamic_smem_)

namespace vesk::dev {

// Named barriers (ids 0-15; 0 is __syncthreads). num_threads is a multiple of 32.
VESK_DEVICE void named_barrier_sync(int id, int num_threads) {
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}
VESK_DEVICE void named_barrier_arrive(int id, int num_threads) {
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}

// 16-byte cp.async global -> shared (CuTe copy operations for Copy_Atom).
using CpAsync16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>;
VESK_DEVICE void cp_async_commit() { cute::cp_async_fence(); }
template <int N>
VESK_DEVICE void cp_async_wait() {
  cute::cp_async_wait<N>();
}
// One 16-byte cp.async that copies where `copy` holds and zero-fills otherwise (source size 0:
// nothing is read), without a branch.
VESK_DEVICE void cp_async_16_or_zero(void* smem_dst, const void* gmem_src, bool copy) {
  cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>::copy(
      *static_cast<const cute::uint128_t*>(gmem_src), *static_cast<cute::uint128_t*>(smem_dst),
      copy);
}

// mbarrier (64-bit object in shared memory). A phase completes when its arrival count of arrivals
// is in and its tx-count (expect_tx bytes minus the bytes TMA transfers completed) is 0. Waits
// take the parity of the phase they wait for: they return once that phase has completed. Make an
// init visible (__syncthreads) before other threads use the barrier.
VESK_DEVICE void mbarrier_init(uint64_t* bar, int arrival_count) {
  cutlass::arch::ClusterBarrier::init(bar, static_cast<uint32_t>(arrival_count));
}
VESK_DEVICE void mbarrier_inval(uint64_t* bar) { cutlass::arch::ClusterBarrier::invalidate(bar); }
VESK_DEVICE void mbarrier_arrive(uint64_t* bar) { cutlass::arch::ClusterBarrier::arrive(bar); }
VESK_DEVICE void mbarrier_expect_tx(uint64_t* bar, uint32_t bytes) {
  cutlass::arch::ClusterTransactionBarrier::expect_transaction(bar, bytes);
}
VESK_DEVICE void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t bytes) {
  cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(bar, bytes);
}
VESK_DEVICE bool mbarrier_try_wait(uint64_t* bar, int parity) {
  return cutlass::arch::ClusterBarrier::try_wait(bar, static_cast<uint32_t>(parity));
}
VESK_DEVICE void mbarrier_wait(uint64_t* bar, int parity) {
  cutlass::arch::ClusterBarrier::wait(bar, static_cast<uint32_t>(parity));
}
// One of the barrier's arrivals, made when every cp.async this thread issued before has landed.
VESK_DEVICE void cp_async_mbarrier_arrive_noinc(uint64_t* bar) {
  cutlass::arch::cpasync_barrier_arrive_noinc(bar);
}

// TMA: a tiled tensor map made on the host, passed to the kernel as a
// `const __grid_constant__ TensorMap` parameter, and the box copy global -> shared whose bytes
// complete on an mbarrier (cp.async.bulk.tensor, coordinates innermost first, in elements).
using TensorMap = CUtensorMap;
enum class TmaElement : uint8_t { u8, bf16, f16, u32, f32 };
// Fills `map` through the driver's cuTensorMapEncodeTiled (CUTLASS obtains it from the runtime, so
// nothing links libcuda): `strides` are the rank - 1 byte strides of dimensions 1 .., element
// strides 1, the 128-byte swizzle or none, out-of-bounds elements filled with zeros. Returns "" or
// the error.
inline std::string encode_tensor_map(TensorMap& map, TmaElement element, int rank, const void* base,
                                     const uint64_t* dims, const uint64_t* strides,
                                     const uint32_t* box, bool swizzle_128b) {
  if (rank < 1 || rank > 5) return "rank " + std::to_string(rank) + " (1 to 5)";
  static constexpr CUtensorMapDataType types[] = {
      CU_TENSOR_MAP_DATA_TYPE_UINT8, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16,
      CU_TENSOR_MAP_DATA_TYPE_FLOAT16, CU_TENSOR_MAP_DATA_TYPE_UINT32,
      CU_TENSOR_MAP_DATA_TYPE_FLOAT32};
  cuuint64_t d[5], st[4];
  cuuint32_t bx[5], element_strides[5];
  for (int i = 0; i < rank; ++i) {
    d[i] = dims[i];
    bx[i] = box[i];
    element_strides[i] = 1;
    if (i > 0) st[i - 1] = strides[i - 1];
  }
  const CUresult r = cutlass::call_cuTensorMapEncodeTiled(
      &map, types[static_cast<int>(element)], static_cast<cuuint32_t>(rank),
      const_cast<void*>(base), d, st, bx, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
      swizzle_128b ? CU_TENSOR_MAP_SWIZZLE_128B : CU_TENSOR_MAP_SWIZZLE_NONE,
      CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  if (r != CUDA_SUCCESS)
    return "cuTensorMapEncodeTiled failed (CUresult " + std::to_string(r) + ")";
  return "";
}
template <class... Coords>
VESK_DEVICE void tma_load(const TensorMap& map, uint64_t* bar, void* smem_dst, Coords... coords) {
  cute::SM90_TMA_LOAD::copy(&map, bar,
                            static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_NORMAL), smem_dst,
                            static_cast<int32_t>(coords)...);
}

// setmaxnreg by the whole warpgroup: inc waits until the block's pool holds the registers, dec
// returns them (24-256 per thread, a multiple of 8).
template <int RegistersPerThread>
VESK_DEVICE void setmaxnreg_inc() {
  cutlass::arch::warpgroup_reg_alloc<RegistersPerThread>();
}
template <int RegistersPerThread>
VESK_DEVICE void setmaxnreg_dec() {
  cutlass::arch::warpgroup_reg_dealloc<RegistersPerThread>();
}

// Makes this thread's generic-proxy shared-memory writes visible to the async proxy (wgmma).
VESK_DEVICE void fence_view_async_shared() { cutlass::arch::fence_view_async_shared(); }

// Warpgroup MMA ordering (all warpgroup-uniform).
VESK_DEVICE void warpgroup_arrive() { cute::warpgroup_arrive(); }
VESK_DEVICE void warpgroup_commit_batch() { cute::warpgroup_commit_batch(); }
template <int N>
VESK_DEVICE void warpgroup_wait() {
  cute::warpgroup_wait<N>();
}

// The warpgroup MMA atoms of the attention kernel.
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x64x16_F32BF16BF16_SS = cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x64x16_F32F16F16_SS = cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x256x16_F32BF16BF16_RS = cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x256x16_F32F16F16_RS = cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<A, B>;
// The small-row path's atoms: m64nNk16 with N = 8, 16, 32, both operands in shared memory.
template <int N, cute::GMMA::Major A, cute::GMMA::Major B>
struct SmallGmmaSS;
#define VESK_SMALL_GMMA(N)                                               \
  template <cute::GMMA::Major A, cute::GMMA::Major B>                    \
  struct SmallGmmaSS<N, A, B> {                                          \
    using bf16 = cute::SM90::GMMA::MMA_64x##N##x16_F32BF16BF16_SS<A, B>; \
    using f16 = cute::SM90::GMMA::MMA_64x##N##x16_F32F16F16_SS<A, B>;    \
  };
VESK_SMALL_GMMA(8)
VESK_SMALL_GMMA(16)
VESK_SMALL_GMMA(32)
#undef VESK_SMALL_GMMA

// ex2.approx.ftz.f32: one MUFU.EX2; subnormal arguments read as zero, subnormal results are
// flushed.
VESK_DEVICE float exp2f_approx_ftz(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// All ones where a < b, else zero (false for NaN): the comparison as a register mask.
VESK_DEVICE uint32_t less_mask(float a, float b) {
  uint32_t m;
  asm("set.lt.u32.f32 %0, %1, %2;" : "=r"(m) : "f"(a), "f"(b));
  return m;
}

// lg2.approx.f32.
VESK_DEVICE float log2f_approx(float x) {
  float y;
  asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// Two float8 e4m3 values (low byte first) to two float16 (low half first), exactly.
VESK_DEVICE uint32_t e4m3x2_to_f16x2(uint16_t x) {
  uint32_t y;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(y) : "h"(x));
  return y;
}

// Four float8 e4m3 values (bytes 0..3 of x) to four float16, exactly: bytes 0, 1 in `lo` (low
// half first), bytes 2, 3 in `hi`. One asm block, so that ptxas reads the upper half of x as the
// instruction's .H1 operand instead of shifting it out first.
VESK_DEVICE void e4m3x4_to_f16x4(uint32_t x, uint32_t& lo, uint32_t& hi) {
  asm("{\n\t.reg .b16 l, h;\n\tmov.b32 {l, h}, %2;\n\tcvt.rn.f16x2.e4m3x2 %0, l;\n\t"
      "cvt.rn.f16x2.e4m3x2 %1, h;\n\t}"
      : "=r"(lo), "=r"(hi)
      : "r"(x));
}

// Two floats to two float16 (low half first), rounded to nearest even. VESK_FAULT_F16X2_SWAPPED,
// defined only by a negative control's build, swaps the sources (the low value in the high half).
VESK_DEVICE uint32_t f32x2_to_f16x2(float lo, float hi) {
  uint32_t y;
#ifdef VESK_FAULT_F16X2_SWAPPED
  asm("cvt.rn.f16x2.f32 %0, %1, %2;" : "=r"(y) : "f"(lo), "f"(hi));
#else
  asm("cvt.rn.f16x2.f32 %0, %1, %2;" : "=r"(y) : "f"(hi), "f"(lo));
#endif
  return y;
}

// Two floats to e4m3 codes (nearest even, saturated to +-448; NaN gives 0x7F): `lo` in the low
// byte, `hi` in the high byte (the instruction puts its first source in the high half).
VESK_DEVICE uint16_t cvt_e4m3x2_satfinite(float lo, float hi) {
  uint16_t codes;
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(codes) : "f"(hi), "f"(lo));
  return codes;
}

// Ends the kernel with a device-side error.
VESK_DEVICE void trap() { __trap(); }

}  // namespace vesk::dev

#else

// ---------------------------------------------------------------------------------------------
// Simulated build: every facility is the simulator's (see vesk_sim/device.h).
// ---------------------------------------------------------------------------------------------
#define VESK_DEVICE inline
#define VESK_KERNEL(max_threads) void
// The lambda's static is unique to the declaration: one array per declaration, as __shared__.
#define VESK_SHARED_ARRAY(type, name, count, align)                                  \
  type(&name)[count] = *reinterpret_cast<type(*)[count]>(::vesk::sim::static_shared( \
      sizeof(type[count]), align,                                                    \
      [] {                                                                           \
        static char vesk_shared_site_;                                               \
        return &vesk_shared_site_;                                                   \
      }(),                                                                           \
      #name))
#define VESK_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::vesk::sim::dynamic_shared())

namespace vesk::dev {
using ::vesk::sim::named_barrier_arrive;
using ::vesk::sim::named_barrier_sync;

using CpAsync16 = ::vesk::sim::CpAsync16;
inline void cp_async_commit() { ::vesk::sim::cp_async_commit(); }
template <int N>
inline void cp_async_wait() {
  ::vesk::sim::cp_async_wait(N);
}
inline void cp_async_16_or_zero(void* smem_dst, const void* gmem_src, bool copy) {
  ::vesk::sim::cp_async_16(smem_dst, gmem_src, !copy);
}

inline void fence_view_async_shared() { ::vesk::sim::fence_proxy_async(); }

using ::vesk::sim::cp_async_mbarrier_arrive_noinc;
using ::vesk::sim::mbarrier_arrive;
using ::vesk::sim::mbarrier_arrive_expect_tx;
using ::vesk::sim::mbarrier_expect_tx;
using ::vesk::sim::mbarrier_init;
using ::vesk::sim::mbarrier_inval;
using ::vesk::sim::mbarrier_try_wait;
inline void mbarrier_wait(uint64_t* bar, int parity) {
  ::vesk::sim::mbarrier_try_wait(bar, parity);
}

using TensorMap = ::vesk::sim::TensorMap;
using TmaElement = ::vesk::sim::TmaElement;
using ::vesk::sim::encode_tensor_map;
template <class... Coords>
inline void tma_load(const TensorMap& map, uint64_t* bar, void* smem_dst, Coords... coords) {
  const int at[] = {static_cast<int>(coords)...};
  ::vesk::sim::tma_load(map, bar, smem_dst, at, static_cast<int>(sizeof...(Coords)));
}

template <int RegistersPerThread>
inline void setmaxnreg_inc() {
  ::vesk::sim::setmaxnreg(true, RegistersPerThread);
}
template <int RegistersPerThread>
inline void setmaxnreg_dec() {
  ::vesk::sim::setmaxnreg(false, RegistersPerThread);
}

inline void warpgroup_arrive() { ::vesk::sim::wgmma_fence(); }
inline void warpgroup_commit_batch() { ::vesk::sim::wgmma_commit(); }
template <int N>
inline void warpgroup_wait() {
  ::vesk::sim::wgmma_wait(N);
}

template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x64x16_F32BF16BF16_SS = ::vesk::sim::GmmaSS<64, cutlass::bfloat16_t, A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x64x16_F32F16F16_SS = ::vesk::sim::GmmaSS<64, cutlass::half_t, A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x256x16_F32BF16BF16_RS = ::vesk::sim::GmmaRS<256, cutlass::bfloat16_t, A, B>;
template <cute::GMMA::Major A, cute::GMMA::Major B>
using MMA_64x256x16_F32F16F16_RS = ::vesk::sim::GmmaRS<256, cutlass::half_t, A, B>;
template <int N, cute::GMMA::Major A, cute::GMMA::Major B>
struct SmallGmmaSS {
  static_assert(N == 8 || N == 16 || N == 32);
  using bf16 = ::vesk::sim::GmmaSS<N, cutlass::bfloat16_t, A, B>;
  using f16 = ::vesk::sim::GmmaSS<N, cutlass::half_t, A, B>;
};

using ::vesk::sim::exp2f_approx_ftz;
inline uint32_t less_mask(float a, float b) { return a < b ? ~0u : 0u; }
using ::vesk::sim::cvt_e4m3x2_satfinite;
using ::vesk::sim::e4m3x2_to_f16x2;
using ::vesk::sim::e4m3x4_to_f16x4;
using ::vesk::sim::f32x2_to_f16x2;
using ::vesk::sim::log2f_approx;
[[noreturn]] inline void trap() { ::vesk::sim::trap(); }
}  // namespace vesk::dev

namespace cute {
// warpgroup_fence_operand on a register fragment (found by argument-dependent lookup, and chosen
// over CuTe's own, which does nothing on the host, as the more constrained): the simulator
// records the fragment's registers and reports an MMA that finds them changed since.
template <class Engine, class Layout>
requires(is_rmem<Engine>::value) inline void warpgroup_fence_operand(Tensor<Engine, Layout>& frg) {
  using T = typename Engine::value_type;
  constexpr int n = decltype(size(frg))::value;
  if constexpr (decltype(cosize(frg.layout()))::value == n && (sizeof(T) * n) % 4 == 0) {
    // A compact fragment (every one the kernels fence): its registers are one range.
    ::vesk::sim::wgmma_fence_operand(raw_pointer_cast(frg.data()), sizeof(T) * n);
  } else {
    auto regs = [&] {
      if constexpr (is_same_v<T, float>)
        return recast<float>(frg);
      else
        return recast<uint32_t>(frg);
    }();
    CUTE_UNROLL
    for (int i = 0; i < size(regs); ++i) ::vesk::sim::wgmma_fence_operand(&regs(i), 4);
  }
}
}  // namespace cute

#include "vesk_sim/gmma_traits.h"    // CuTe MMA_Traits / Copy_Traits for the simulator's atoms
#include "vesk_sim/cuda_builtins.h"  // threadIdx, __syncthreads, __shfl_xor_sync, ... (last)

#endif
