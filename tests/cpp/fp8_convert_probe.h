// One page of FP8 cache rows holding every e4m3 code under every scale of a table, dequantised by
// the FP8 key loader as a schedule calls it (issue, the thread's own wait, convert) in one block of
// 128 threads. The same source runs on the simulated device and, built by nvcc, under GPGPU-Sim.
//
// Group pair p (groups 2p and 2p + 1 of the page's 64 x 4 groups) has scale s[p % n] of the n
// probe_scales() and holds the 256 codes rotated by 3 (p / n): each scale comes back at least five
// times, so that each code meets each scale in every byte of a word and in every word of a
// 16-byte unit. The rope columns hold bfloat16 bit patterns over the whole range.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "vesk_mla/config.h"
#include "vesk_mla/kernels/fp8_tile.h"
#include "vesk_mla/kernels/traits.h"
#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"

namespace vesk_test {

constexpr int kProbeRows = 64;
constexpr int kProbeThreads = 128;
constexpr int kProbeSmemBytes = kProbeRows * vesk::config::kHeadSize * 2;

// Zeros, float32 subnormals and the smallest normal, ones, ties of the bfloat16 rounding (1 + 2^-8,
// 1 + 3 x 2^-8), a scale with a full mantissa, float16 overflow and subnormal products, large
// scales up to the largest float, infinities and NaNs (one with a payload).
inline std::vector<float> probe_scales() {
  const float inf = std::numeric_limits<float>::infinity();
  const uint32_t payload_nan_bits = 0x7FA00001u;
  float payload_nan;
  std::memcpy(&payload_nan, &payload_nan_bits, 4);
  return {0.f,
          -0.f,
          1.4e-45f,
          3e-41f,
          1.17549435e-38f,
          1.f,
          -1.f,
          1.00390625f,
          1.01171875f,
          1.f / 3,
          -3.7f,
          21.75f,
          1000.f,
          1e-5f,
          7.5e35f,
          1e38f,
          -3.4028235e38f,
          inf,
          -inf,
          std::numeric_limits<float>::quiet_NaN(),
          -std::numeric_limits<float>::quiet_NaN(),
          payload_nan};
}

inline uint8_t probe_code(int row, int column) {
  static const int scales = int(probe_scales().size());
  const int slot = row * 4 + column / vesk::config::kFp8GroupSize, repeat = slot / 2 / scales;
  return uint8_t(column % vesk::config::kFp8GroupSize + 128 * (slot % 2) + 3 * repeat);
}

// The page in the cache's row format (kFp8RowBytes per row).
inline std::vector<uint8_t> probe_page() {
  const std::vector<float> scales = probe_scales();
  std::vector<uint8_t> page(size_t(kProbeRows) * vesk::config::kFp8RowBytes);
  for (int r = 0; r < kProbeRows; ++r) {
    uint8_t* row = page.data() + size_t(r) * vesk::config::kFp8RowBytes;
    for (int c = 0; c < vesk::config::kHeadSizeV; ++c) row[c] = probe_code(r, c);
    for (int g = 0; g < 4; ++g) {
      const float scale = scales[((4 * r + g) / 2) % scales.size()];
      std::memcpy(row + vesk::config::kFp8ScalesOffset + 4 * g, &scale, 4);
    }
    for (int i = 0; i < vesk::config::kHeadSize - vesk::config::kHeadSizeV; ++i) {
      const uint16_t rope = uint16_t((r * 64 + i) * 1021 + 0x3F00);
      std::memcpy(row + vesk::config::kFp8RopeOffset + 2 * i, &rope, 2);
    }
  }
  return page;
}

template <class Element>
using ProbeTraits =
    Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>>;

// Converts the page into the key buffer and copies the buffer (SmemLayoutKCopy) to `out`.
template <class Element>
VESK_KERNEL(kProbeThreads)
fp8_convert_probe_kernel(const uint8_t* page, Element* out) {
  VESK_DYNAMIC_SHARED(char, smem);
  auto* buffer = reinterpret_cast<Element*>(smem);
  using Tile = vesk::mla::Fp8KeyTile<ProbeTraits<Element>>;
  Tile::template issue<kProbeThreads>(buffer, page, vesk::config::kFp8RowBytes, kProbeRows,
                                      threadIdx.x);
  vesk::dev::cp_async_wait<0>();
  Tile::template convert<kProbeThreads>(buffer, threadIdx.x);
  __syncthreads();
  for (int x = threadIdx.x; x < kProbeRows * vesk::config::kHeadSize; x += kProbeThreads)
    out[x] = buffer[x];
}

struct Fp8ConvertProbeRecord {
  const uint8_t* page = nullptr;
  uint16_t* out = nullptr;  // kProbeRows x kHeadSize elements, in SmemLayoutKCopy
  int fp16 = 0;             // query type: float16, else bfloat16
};

template <class Element>
void run_fp8_convert_probe_as(const uint8_t* page, uint16_t* out) {
  auto kernel = &fp8_convert_probe_kernel<Element>;
  VESK_CUDA_CHECK(vesk::rt::cudaFuncSetAttribute(
      kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kProbeSmemBytes));
  Element* elements = reinterpret_cast<Element*>(out);
  void* args[] = {&page, &elements};
  VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(kernel, dim3(1), dim3(kProbeThreads), args,
                                             kProbeSmemBytes, nullptr));
}

inline void run_fp8_convert_probe(const Fp8ConvertProbeRecord& r) {
  if (r.fp16)
    run_fp8_convert_probe_as<cutlass::half_t>(r.page, r.out);
  else
    run_fp8_convert_probe_as<cutlass::bfloat16_t>(r.page, r.out);
}

#if defined(VESK_SIM)
// The buffer as the dequantisation must make it, value by value on the simulated device's models
// of the instructions: e4m3 -> float16 (cvt.rn.f16x2.e4m3x2), float16 -> float, times the
// scale, one rounding to Element; the rope bfloat16 as it is, or -> float -> float16. In
// SmemLayoutKCopy.
template <class Element>
std::vector<uint16_t> probe_expected(const std::vector<uint8_t>& page) {
  auto to_element = [](float x) -> uint16_t {
    if constexpr (std::is_same_v<Element, cutlass::half_t>)
      return uint16_t(vesk::dev::f32x2_to_f16x2(x, 0.f) & 0xFFFF);
    else
      return cutlass::bfloat16_t(x).raw();
  };
  std::vector<uint16_t> out(size_t(kProbeRows) * vesk::config::kHeadSize);
  using namespace cute;
  Tensor buffer = make_tensor(out.data(), typename ProbeTraits<Element>::SmemLayoutKCopy{});
  for (int r = 0; r < kProbeRows; ++r) {
    const uint8_t* row = page.data() + size_t(r) * vesk::config::kFp8RowBytes;
    for (int c = 0; c < vesk::config::kHeadSizeV; ++c) {
      float scale;
      std::memcpy(&scale, row + vesk::config::kFp8ScalesOffset + 4 * (c / 128), 4);
      const uint16_t h = uint16_t(vesk::dev::e4m3x2_to_f16x2(row[c]) & 0xFFFF);
      buffer(r, c) = to_element(float(cutlass::half_t::bitcast(h)) * scale);
    }
    for (int c = vesk::config::kHeadSizeV; c < vesk::config::kHeadSize; ++c) {
      uint16_t rope;
      std::memcpy(&rope, row + vesk::config::kFp8RopeOffset + 2 * (c - vesk::config::kHeadSizeV),
                  2);
      buffer(r, c) = std::is_same_v<Element, cutlass::half_t>
                         ? to_element(float(cutlass::bfloat16_t::bitcast(rope)))
                         : rope;
    }
  }
  return out;
}
#endif

}  // namespace vesk_test
