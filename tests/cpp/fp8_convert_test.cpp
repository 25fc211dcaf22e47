// The FP8 key loader's dequantisation on the simulated device against Element(float(e4m3) * scale)
// value by value: every e4m3 code (the NaN codes included) under every scale of
// fp8_convert_probe.h's table, both query types, bit for bit (a NaN as a NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fp8_convert_probe.h"
#include "test_support.h"
#include "vesk_sim/runtime.h"

namespace {

template <class Element>
void expect_probe_bits_value_by_value() {
  SCOPED_TRACE((std::is_same_v<Element, cutlass::half_t> ? "float16 query" : "bfloat16 query"));
  vesk::sim::reset_device();
  const std::vector<uint8_t> page = vesk_test::probe_page();
  std::vector<uint16_t> out(size_t(vesk_test::kProbeRows) * vesk::config::kHeadSize, 0xDEAD);
  {
    vesk::sim::GlobalBuffers buffers;
    buffers.add(page, "page").add(out, "out");
    vesk_test::run_fp8_convert_probe_as<Element>(page.data(), out.data());
  }
  ASSERT_TRUE(vesk::sim::reports().empty()) << vesk_test::joined_reports();
  const std::vector<uint16_t> want = vesk_test::probe_expected<Element>(page);
  using namespace cute;
  auto got = make_tensor(out.data(), typename vesk_test::ProbeTraits<Element>::SmemLayoutKCopy{});
  auto expected =
      make_tensor(want.data(), typename vesk_test::ProbeTraits<Element>::SmemLayoutKCopy{});
  const std::vector<float> scales = vesk_test::probe_scales();
  const uint16_t exponent = std::is_same_v<Element, cutlass::half_t> ? 0x7C00 : 0x7F80;
  auto is_nan = [&](uint16_t x) { return (x & 0x7FFF) > exponent; };
  int bad = 0;
  for (int r = 0; r < vesk_test::kProbeRows; ++r)
    for (int c = 0; c < vesk::config::kHeadSize; ++c) {
      // A NaN's sign is left open: the host's float product carries an input NaN's sign where the
      // GPU's FMUL gives the canonical NaN (GPGPU-Sim's test compares the same way).
      if (got(r, c) == expected(r, c) || (is_nan(got(r, c)) && is_nan(expected(r, c)))) continue;
      if (bad++ < 8) {
        const bool latent = c < vesk::config::kHeadSizeV;
        char what[160];
        std::snprintf(what, sizeof(what),
                      "row %d column %d (%s 0x%02x, scale %g): 0x%04x, expected 0x%04x", r, c,
                      latent ? "code" : "rope", latent ? vesk_test::probe_code(r, c) : 0,
                      latent ? scales[((4 * r + c / 128) / 2) % scales.size()] : 0.f,
                      unsigned(got(r, c)), unsigned(expected(r, c)));
        ADD_FAILURE() << what;
      }
    }
  EXPECT_EQ(bad, 0);
}

TEST(Fp8Convert, EveryCodeUnderEveryScaleValueByValue) {
  expect_probe_bits_value_by_value<cutlass::bfloat16_t>();
  expect_probe_bits_value_by_value<cutlass::half_t>();
}

}  // namespace
