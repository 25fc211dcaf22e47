// The simulated device, as seen from kernel code (through vesk_mla/platform/device.h).
//
// A launch runs every block of the grid; the threads of one block run as cooperative fibers on
// one OS thread and switch only at barriers and collectives (__syncthreads, named barriers,
// __syncwarp, shuffles, warpgroup MMA). Blocks run in parallel on a pool of OS threads.
// Semantics follow the hardware (shared/PLATFORM.md of the project's design notes); where the
// kernel breaks a rule the simulator can see (deadlock, a read of a pending cp.async destination,
// a wgmma reading shared bytes not fenced for the async proxy, a non-uniform descriptor), it
// writes a report to standard error, records it (see runtime.h) and fails the launch.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <vector_types.h>  // uint3, dim3

// CuTe converts shared pointers with this intrinsic (see vesk_mla/platform/device.h): the
// simulator returns the byte offset of ptr inside the calling block's shared window. Every
// translation unit of the simulated build must see CuTe's conversion activated (one definition).
#ifndef CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1
#endif
std::size_t __cvta_generic_to_shared(const void* ptr);

#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>  // also makes cute::GMMA name cute::SM90::GMMA
#include <cute/numeric/numeric_types.hpp>

namespace vesk::sim {

// ---- thread identity of the calling fiber
// (by value: the copy is the simulator's, so the observed-access build does not see its state)
uint3 thread_idx();
uint3 block_idx();
dim3 block_dim();
dim3 grid_dim();

// ---- barriers and collectives
void syncthreads();  // bar.sync 0 over all threads of the block
void named_barrier_sync(int id, int num_threads);
void named_barrier_arrive(int id, int num_threads);
void syncwarp(unsigned mask);

// Every lane of the warp named in mask deposits `bytes` bytes from `value` and receives the
// bytes of lane (lane ^ lane_mask) into `out` (all lanes must name the same mask). With width < 32
// each group of `width` lanes is a segment; a source beyond the caller's segment yields its own
// value.
void shfl_xor_bytes(unsigned mask, const void* value, void* out, std::size_t bytes, int lane_mask,
                    int width = 32);
// The other shuffle modes: 0 = index (__shfl_sync), 1 = up, 2 = down, 3 = xor.
void shfl_bytes(int mode, unsigned mask, const void* value, void* out, std::size_t bytes, int arg,
                int width);

template <class T>
T shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffle of at most 8 bytes");
  T out;
  shfl_xor_bytes(mask, &value, &out, sizeof(T), lane_mask, width);
  return out;
}

template <class T>
T shfl_mode_sync(int mode, unsigned mask, T value, int arg, int width) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffle of at most 8 bytes");
  T out;
  shfl_bytes(mode, mask, &value, &out, sizeof(T), arg, width);
  return out;
}

// ---- shared memory of the calling block (poisoned with 0xFF bytes when the block starts)
void* dynamic_shared();  // 1024-byte aligned, at offset 0 of the block's shared window
// A static array of the block, the same for all threads: the array of call site `site` (any
// address unique to the declaration), or without a site the n-th array the thread declares.
// `name` (a string that outlives the launch) names the array in race reports.
void* static_shared(std::size_t bytes, std::size_t align, const void* site = nullptr,
                    const char* name = nullptr);

// ---- cp.async, 16 bytes, global -> shared. Pending from issue until a wait covers its group.
// The source is read at issue; the bytes land in shared memory at the covering wait.
// cp_async_wait(0) is cp.async.wait_all (commit, then wait for every group), as CuTe's
// cp_async_wait<0>; cp_async_wait(N > 0) waits until at most N committed groups are pending.
void cp_async_16(void* smem_dst, const void* gmem_src, bool zero_fill);
void cp_async_commit();
void cp_async_wait(int max_pending_groups);

// CuTe copy operation for Copy_Atom (the simulator's SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>).
struct CpAsync16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  static void copy(cute::uint128_t const& gmem_src, cute::uint128_t& smem_dst) {
    cp_async_16(&smem_dst, &gmem_src, false);
  }
};

// ---- mbarrier: a 64-bit object in shared memory (8-byte aligned). A phase completes when its
// `arrival_count` arrivals are in and its tx-count (bytes announced by expect_tx minus bytes that
// TMA transfers completed) is 0; the next phase then starts. try_wait(parity) returns once the
// phase with that parity has completed (the barrier's phase parity differs from `parity`); here it
// suspends the thread until then (the hardware's time limit is taken as unbounded), so it always
// returns true, and a phase that never completes is a reported deadlock. init on a barrier must
// be made visible (a __syncthreads) before other threads use it.
void mbarrier_init(std::uint64_t* bar, int arrival_count);
void mbarrier_inval(std::uint64_t* bar);
void mbarrier_arrive(std::uint64_t* bar);
void mbarrier_expect_tx(std::uint64_t* bar, std::uint32_t bytes);
void mbarrier_arrive_expect_tx(std::uint64_t* bar, std::uint32_t bytes);
bool mbarrier_try_wait(std::uint64_t* bar, int parity);
// cp.async.mbarrier.arrive.noinc: one of the barrier's expected arrivals, made once every cp.async
// the thread issued before it has landed (those copies then need no cp.async wait).
void cp_async_mbarrier_arrive_noinc(std::uint64_t* bar);

// ---- TMA (cp.async.bulk.tensor, tiled, global -> shared, completing on an mbarrier)
enum class TmaElement : std::uint8_t { u8, bf16, f16, u32, f32 };
constexpr int tma_element_bytes(TmaElement e) {
  return e == TmaElement::u8 ? 1 : (e == TmaElement::bf16 || e == TmaElement::f16) ? 2 : 4;
}
// The tensor map of the simulated build: the fields cuTensorMapEncodeTiled takes (element strides
// 1, no interleave, out-of-bounds elements filled with zeros, no L2 promotion).
struct TensorMap {
  TmaElement element = TmaElement::u8;
  int rank = 0;
  const void* base = nullptr;
  std::uint64_t dims[5] = {};     // elements per dimension, innermost first
  std::uint64_t strides[5] = {};  // bytes between consecutive indices; strides[0] = element bytes
  std::uint32_t box[5] = {};      // box elements per dimension
  bool swizzle_128b = false;
};
// Host side: checks the arguments as cuTensorMapEncodeTiled does and fills `map`. `strides` holds
// the rank - 1 byte strides of dimensions 1 .. rank - 1. Returns "" or what is wrong.
std::string encode_tensor_map(TensorMap& map, TmaElement element, int rank, const void* base,
                              const std::uint64_t* dims, const std::uint64_t* strides,
                              const std::uint32_t* box, bool swizzle_128b);
// Copies the box at element coordinates `coords` (rank of them, may be negative) into shared
// memory at `smem_dst` (128-byte aligned; 1024 with the 128-byte swizzle), box dimension 0
// innermost and dense; with the 128-byte swizzle, bits 4-6 of each absolute shared byte address
// are XORed with bits 7-9 (as the wgmma descriptor's 128-byte mode reads them). Elements outside
// the tensor are zeros. The box's bytes complete on `bar` (complete_tx) and land there.
// `rank` is the number of coordinates given, which must be the map's.
void tma_load(const TensorMap& map, std::uint64_t* bar, void* smem_dst, const int* coords,
              int rank);

// ---- setmaxnreg.{inc,dec}.sync.aligned.u32 by the calling thread's warpgroup (every thread of it
// with the same count, 24-256, a multiple of 8). Every warpgroup starts with the most registers
// per thread that one SM gives the block; the block's allocation (that count x its threads) is
// its pool: dec returns registers to it, inc waits until the pool holds them, and an inc that
// no dec can satisfy is reported with the deadlock.
void setmaxnreg(bool increase, int registers_per_thread);

// ---- proxy fence and warpgroup MMA
void fence_proxy_async();  // fence.proxy.async.shared::cta by the calling thread
void wgmma_fence();        // wgmma.fence
void wgmma_commit();       // wgmma.commit_group
void wgmma_wait(int max_pending_groups);
// warpgroup_fence_operand on registers [regs, regs + bytes) of the calling thread (a register
// fragment, or part of one). An MMA that then finds one of them changed is reported.
void wgmma_fence_operand(const void* regs, std::size_t bytes);

enum class ElementKind { bf16, f16 };
template <class Element>
constexpr ElementKind element_kind() {
  return std::is_same_v<Element, cutlass::half_t> ? ElementKind::f16 : ElementKind::bf16;
}

// One thread's part of a warpgroup MMA m64nNk16 with float accumulators. a_regs is null for
// shared-memory A (desc_a used), else points at the addresses of the thread's four 32-bit A
// registers. d points at the addresses of the thread's N/2 accumulator registers in the hardware's
// register order. accumulate = scale-d. Registers must stay in place until the covering wait.
void wgmma_issue(int n, ElementKind kind, bool a_from_registers, bool b_mn_major, bool a_mn_major,
                 std::uint64_t desc_a, const std::uint32_t* const* a_regs, std::uint64_t desc_b,
                 float* const* d, bool accumulate);

// Simulated CuTe GMMA operations GmmaSS<N, Element, MajorA, MajorB> / GmmaRS<...> with the same
// register interface as cute::SM90::GMMA::MMA_64xNx16_F32{BF16BF16,F16F16}_{SS,RS}: defined in
// vesk_sim/gmma_impl.h (included at the end of this header).

// ---- transcendentals (ex2.approx.ftz / lg2.approx semantics)
float exp2f_approx_ftz(float x);
float log2f_approx(float x);

// ---- cvt.rn.f16x2.e4m3x2: two OCP float8 e4m3 values (low byte first) to two float16 (low half
// first). Every e4m3 value is exact in float16 (subnormals 2^-9 .. 7 x 2^-9 become normal); the
// NaN codes 0x7F and 0xFF give the float16 NaN 0x7FFF.
constexpr std::uint16_t e4m3_to_f16_bits(std::uint8_t x) {
  const std::uint16_t sign = static_cast<std::uint16_t>((x & 0x80) << 8);
  int exponent = (x >> 3) & 0xF, mantissa = x & 7;
  if ((x & 0x7F) == 0x7F) return 0x7FFF;
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    while ((mantissa & 8) == 0) {  // normalise: value = mantissa x 2^-9
      mantissa <<= 1;
      --exponent;
    }
    ++exponent;
    mantissa &= 7;
  }
  // 2^(exponent - 7) x (1 + mantissa / 8): float16 exponent field exponent - 7 + 15.
  return static_cast<std::uint16_t>(sign | ((exponent + 8) << 10) | (mantissa << 7));
}
inline std::uint32_t e4m3x2_to_f16x2(std::uint16_t x) {
  return e4m3_to_f16_bits(static_cast<std::uint8_t>(x & 0xFF)) |
         (std::uint32_t(e4m3_to_f16_bits(static_cast<std::uint8_t>(x >> 8))) << 16);
}

// ---- the two halves of x through cvt.rn.f16x2.e4m3x2: bytes 0, 1 to `lo`, bytes 2, 3 to `hi`.
inline void e4m3x4_to_f16x4(std::uint32_t x, std::uint32_t& lo, std::uint32_t& hi) {
  lo = e4m3x2_to_f16x2(static_cast<std::uint16_t>(x & 0xFFFF));
  hi = e4m3x2_to_f16x2(static_cast<std::uint16_t>(x >> 16));
}

// ---- cvt.rn.f16x2.f32: two floats to two float16 (low half first), rounded to nearest even, with
// overflow to infinity; a NaN gives the canonical 0x7FFF with its sign, whatever its payload (as
// the bfloat16 conversion drops it). The compiler's _Float16 conversion (CUTLASS's host conversion
// shifts by up to 31 bits in int and overflows for |x| in [2^-45, 2^-44)).
inline std::uint32_t f32x2_to_f16x2(float lo, float hi) {
  auto bits = [](float x) -> std::uint32_t {
    if (x != x) return (std::signbit(x) ? 0x8000u : 0u) | 0x7FFFu;
    const _Float16 h = static_cast<_Float16>(x);
    std::uint16_t b;
    std::memcpy(&b, &h, sizeof(b));
    return b;
  };
  return bits(lo) | (bits(hi) << 16);
}

// ---- cvt.rn.satfinite.e4m3x2.f32: two floats to OCP e4m3 (e4m3fn) codes, rounded to nearest
// even; finite values and infinities beyond the largest finite magnitude (448) saturate to it,
// NaN gives the NaN code 0x7F. `lo` lands in the low byte of the result, `hi` in the high byte.
std::uint16_t cvt_e4m3x2_satfinite(float lo, float hi);

// ---- trap: ends the block's execution and leaves a sticky device error
[[noreturn]] void trap();

}  // namespace vesk::sim

#include "vesk_sim/gmma_impl.h"
