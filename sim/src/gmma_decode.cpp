// Decoding of the warpgroup MMA's shared-memory operands through their matrix descriptors, as
// the hardware reads them: start address, leading and stride byte offsets, and the swizzle on
// absolute shared addresses; all four layout modes, K- or MN-major, as CuTe's canonical GMMA
// layouts define them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vesk_sim/device.h"
#include "wgmma_state.h"

namespace vesk::sim {

// Every float16 value, built at load time (no guard on the decoding path).
const std::vector<float> internal::half_table = [] {
  std::vector<float> t(65536);
  for (std::uint32_t i = 0; i < 65536; ++i)
    t[i] = static_cast<float>(cutlass::half_t::bitcast(static_cast<std::uint16_t>(i)));
  return t;
}();

namespace gmma {

namespace {

// Descriptor fields in bytes and the swizzle width in 16-byte units per row (1 = no swizzle).
struct Fields {
  std::uint64_t start, lbo, sbo;
  unsigned w;
};

template <bool F16>
inline void convert8(const unsigned char* src, float* dst, std::ptrdiff_t stride) {
  std::uint16_t v[8];
  std::memcpy(v, src, 16);
  for (int e = 0; e < 8; ++e) dst[e * stride] = internal::element_to_float(v[e], F16);
}

// Walks the 16-byte units of the operand: K-major (x = row, y = k-unit 0..1) or MN-major
// (x = 8-element unit along MN, y = k-row 0..15); returns the first out-of-window offset, or -1.
template <bool MN, bool F16, bool KRows>
std::int64_t gather(const unsigned char* window, std::size_t window_size, const Fields& f, int rows,
                    float* out, std::vector<std::uint32_t>* units_read) {
  const std::uint64_t row_bytes = 16 * f.w, mask = f.w - 1;
  const int xs = MN ? rows / 8 : rows, ys = MN ? 16 : 2;
  if (units_read != nullptr)
    units_read->reserve(units_read->size() + static_cast<std::size_t>(xs) * ys);
  for (int x = 0; x < xs; ++x) {
    for (int y = 0; y < ys; ++y) {
      std::uint64_t logical;
      if constexpr (!MN) {
        logical = f.w == 1 ? f.start + (x % 8) * 16 + (x / 8) * f.sbo + y * f.lbo
                           : f.start + (x % 8) * row_bytes + (x / 8) * f.sbo + y * 16;
      } else {
        logical = f.w == 1 ? f.start + x * f.sbo + (y % 8) * 16 + (y / 8) * f.lbo
                           : f.start + (x % f.w) * 16 + (x / f.w) * f.lbo + (y % 8) * row_bytes +
                                 (y / 8) * f.sbo;
      }
      const std::uint64_t phys = logical ^ (((logical >> 7) & mask) << 4);
      if (phys + 16 > window_size) return static_cast<std::int64_t>(phys);
      if (units_read != nullptr) units_read->push_back(static_cast<std::uint32_t>(phys));
      // Element e of the unit is (r, k) = MN ? (8x + e, y) : (x, 8y + e).
      if constexpr (MN) {
        if constexpr (KRows)
          convert8<F16>(window + phys, out + y * rows + 8 * x, 1);
        else
          convert8<F16>(window + phys, out + 8 * x * 16 + y, 16);
      } else {
        if constexpr (KRows)
          convert8<F16>(window + phys, out + 8 * y * rows + x, rows);
        else
          convert8<F16>(window + phys, out + x * 16 + 8 * y, 1);
      }
    }
  }
  return -1;
}

}  // namespace

std::string decode_smem_operand(const unsigned char* window, std::size_t window_size,
                                std::uint64_t desc, bool mn_major, int rows, bool is_f16,
                                bool out_k_rows, float* out,
                                std::vector<std::uint32_t>* units_read) {
  const unsigned base_offset = (desc >> 49) & 7;
  const unsigned mode = static_cast<unsigned>(desc >> 62);
  // mode 1 = 128-byte swizzle, 2 = 64-byte, 3 = 32-byte, 0 = none.
  const Fields f{(desc & 0x3FFF) << 4, ((desc >> 16) & 0x3FFF) << 4, ((desc >> 32) & 0x3FFF) << 4,
                 mode == 1   ? 8u
                 : mode == 2 ? 4u
                 : mode == 3 ? 2u
                             : 1u};
  const std::uint64_t row_bytes = 16 * f.w, atom = 8 * row_bytes;
  if (rows % 8 != 0) return "operand extent " + std::to_string(rows) + " is not a multiple of 8";
  if (mode != 0) {
    // The XOR acts on absolute addresses, so a tile must start on its swizzle atom; a K-major
    // k-slice may start inside the atom's first row (32-byte steps), as long as it stays in it.
    if (base_offset != 0)
      return "non-zero base offset " + std::to_string(base_offset) + " (unsupported)";
    const std::uint64_t off = f.start % atom;
    if (mn_major ? off != 0 : off + 32 > row_bytes)
      return "start address " + std::to_string(f.start) + " is not aligned to its " +
             std::to_string(atom) + "-byte swizzle atom";
  }
  using G = std::int64_t (*)(const unsigned char*, std::size_t, const Fields&, int, float*,
                             std::vector<std::uint32_t>*);
  static constexpr G table[8] = {gather<false, false, false>, gather<false, false, true>,
                                 gather<false, true, false>,  gather<false, true, true>,
                                 gather<true, false, false>,  gather<true, false, true>,
                                 gather<true, true, false>,   gather<true, true, true>};
  const std::int64_t bad =
      table[4 * mn_major + 2 * is_f16 + out_k_rows](window, window_size, f, rows, out, units_read);
  if (bad >= 0)
    return "reads bytes [" + std::to_string(bad) + ", " + std::to_string(bad + 16) +
           ") outside the shared window of " + std::to_string(window_size) + " bytes";
  return {};
}

}  // namespace gmma

}  // namespace vesk::sim
