// Templates of the simulated warpgroup MMA operations (included by vesk_sim/device.h), and the
// fragment order and operand decoding that the simulator's wgmma uses, exposed for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::sim {

namespace gmma {

struct RowCol {
  int row;
  int col;
};

// f32 accumulator register i of thread t (0..127) of the warpgroup.
constexpr RowCol accumulator_coord(int t, int i) {
  const int w = t / 32, l = t % 32;
  return {16 * w + l / 4 + 8 * ((i / 2) % 2), 8 * (i / 4) + 2 * (l % 4) + (i % 2)};
}

// Half h (0 = low) of the 32-bit A register r (0..3) of thread t, m64 x k16 register operand.
constexpr RowCol a_register_coord(int t, int r, int h) {
  const int w = t / 32, l = t % 32;
  return {16 * w + l / 4 + 8 * (r % 2), 8 * (r / 2) + 2 * (l % 4) + h};
}

// Reads one 16-bit operand of a k16 wgmma step from a shared window through its matrix descriptor,
// as the hardware does: `rows` is the M (A) or N (B) extent; mn_major selects the transposed
// (MN-major) reading. The 16-bit values are converted to float and stored as out[r * 16 + k]
// (out_k_rows false) or out[k * rows + r] (out_k_rows true). The window-relative byte offsets of
// the 16-byte units read are appended to units_read when it is not null. Returns an empty string
// on success, else what is wrong with the descriptor (nothing is then guaranteed about out).
std::string decode_smem_operand(const unsigned char* window, std::size_t window_size,
                                std::uint64_t desc, bool mn_major, int rows, bool is_f16,
                                bool out_k_rows, float* out,
                                std::vector<std::uint32_t>* units_read);

}  // namespace gmma

namespace detail {
template <std::size_t>
using FloatReg = float&;

// fma must be one plain function (CuTe passes &Op::fma to its unpacking), so the N/2 accumulator
// parameters are generated from an index sequence.
template <int N, class Element, cute::SM90::GMMA::Major MajorA, cute::SM90::GMMA::Major MajorB,
          class Seq = std::make_index_sequence<N / 2>>
struct GmmaSSFma;
template <int N, class Element, cute::SM90::GMMA::Major MajorA, cute::SM90::GMMA::Major MajorB,
          std::size_t... I>
struct GmmaSSFma<N, Element, MajorA, MajorB, std::index_sequence<I...>> {
  static void fma(std::uint64_t const& desc_a, std::uint64_t const& desc_b, FloatReg<I>... d,
                  cute::SM90::GMMA::ScaleOut const scale_D = cute::SM90::GMMA::ScaleOut::One) {
    float* const regs[] = {&d...};
    wgmma_issue(N, element_kind<Element>(), false, MajorB == cute::SM90::GMMA::Major::MN,
                MajorA == cute::SM90::GMMA::Major::MN, desc_a, nullptr, desc_b, regs,
                scale_D != cute::SM90::GMMA::ScaleOut::Zero);
  }
};

template <int N, class Element, cute::SM90::GMMA::Major MajorB,
          class Seq = std::make_index_sequence<N / 2>>
struct GmmaRSFma;
template <int N, class Element, cute::SM90::GMMA::Major MajorB, std::size_t... I>
struct GmmaRSFma<N, Element, MajorB, std::index_sequence<I...>> {
  static void fma(std::uint32_t const& a0, std::uint32_t const& a1, std::uint32_t const& a2,
                  std::uint32_t const& a3, std::uint64_t const& desc_b, FloatReg<I>... d,
                  cute::SM90::GMMA::ScaleOut const scale_D = cute::SM90::GMMA::ScaleOut::One) {
    float* const regs[] = {&d...};
    const std::uint32_t* const a[4] = {&a0, &a1, &a2, &a3};
    wgmma_issue(N, element_kind<Element>(), true, MajorB == cute::SM90::GMMA::Major::MN, false, 0,
                a, desc_b, regs, scale_D != cute::SM90::GMMA::ScaleOut::Zero);
  }
};
}  // namespace detail

// Simulated GMMA operations m64nNk16 with f32 accumulators and the register interface of
// cute::SM90::GMMA::MMA_64xNx16_F32{BF16BF16,F16F16}_SS / _RS.
template <int N, class Element, cute::SM90::GMMA::Major MajorA, cute::SM90::GMMA::Major MajorB>
struct GmmaSS : detail::GmmaSSFma<N, Element, MajorA, MajorB> {
  using DRegisters = void;
  using ARegisters = std::uint64_t[1];
  using BRegisters = std::uint64_t[1];
  using CRegisters = float[N / 2];
};

template <int N, class Element, cute::SM90::GMMA::Major MajorA, cute::SM90::GMMA::Major MajorB>
struct GmmaRS : detail::GmmaRSFma<N, Element, MajorB> {
  static_assert(MajorA == cute::SM90::GMMA::Major::K, "register A is always K-major");
  using DRegisters = void;
  using ARegisters = std::uint32_t[4];
  using BRegisters = std::uint64_t[1];
  using CRegisters = float[N / 2];
};

}  // namespace vesk::sim
