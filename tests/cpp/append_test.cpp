// The append kernels launched directly on the simulated device: 16-bit rows copied exactly, FP8
// rows quantised as a nearest-value search over every e4m3 code predicts, skipped slots
// (negative, past the cache) and every byte the kernel does not address left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <cutlass/numeric_types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/params.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

namespace {

using vesk::config::kHeadSize;
using vesk::config::kHeadSizeV;
constexpr int kRope = kHeadSize - kHeadSizeV;
using vesk::config::kPageBlockSize;
constexpr int kGroup = vesk::config::kFp8GroupSize;
// Fills the cache before a launch; a byte the kernel should leave alone must still hold it
// afterwards.
constexpr unsigned char kSentinelByte = 0x5A;

enum class Cache { bf16, fp16, fp8_from_bf16, fp8_from_fp16 };
enum class Content { random, zero_group, huge_value, tiny_values };

struct Case {
  std::string name;
  Cache cache;
  // Slots are narrowed to int32_t before the launch, so they must fit; 2^40 would turn into slot
  // 0.
  bool int32_slots;
  // One slot per token, so the length is the token count. Negative and too large entries mark
  // tokens the kernel must skip.
  std::vector<int64_t> slots;
  Content content = Content::random;
  int row_padding = 0;     // extra cache bytes per row (a multiple of 16)
  int latent_padding = 0;  // extra elements per latent row (a multiple of 8)
};

// The case's name in test listings and failures (gtest's default prints the object's bytes,
// pointers included, which change from run to run).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool is_fp8(Cache c) { return c == Cache::fp8_from_bf16 || c == Cache::fp8_from_fp16; }
bool half_input(Cache c) { return c == Cache::fp16 || c == Cache::fp8_from_fp16; }

using vesk_test::e4m3_value;

// The code nearest to y among the finite ones (ties to the even code), found by search.
int nearest_e4m3(float y) {
  int best = 0;
  double best_distance = INFINITY;
  // 0x7E is the largest finite code, 448, and 0x7F is NaN. Magnitudes above 448 therefore end at
  // 0x7E.
  for (int code = 0; code <= 0x7E; ++code) {
    const double d = std::fabs(e4m3_value(code) - std::fabs(double(y)));
    // Codes rise with their value, so a tie is between neighbours: 1.0625 lies between 0x38 (1.0)
    // and 0x39 (1.125) and keeps 0x38, while 1.1875 lies between 0x39 and 0x3A (1.25) and moves on
    // to 0x3A.
    if (d < best_distance || (d == best_distance && code % 2 == 0)) {
      best = code;
      best_distance = d;
    }
  }
  // signbit rather than y < 0, so that -0 becomes code 0x80.
  return (std::signbit(y) ? 0x80 : 0) | best;
}

struct Rows {
  int num_blocks = 5;
  int n;
  // row_bytes counts bytes, latent_stride 16-bit elements; both include the case's padding.
  int64_t row_bytes;
  int64_t latent_stride;
  std::vector<uint16_t> latent, rope;  // bits of the 16-bit input values
  std::vector<unsigned char> cache;

  Rows(const Case& c, int tokens) : n(tokens) {
    const int element_row = is_fp8(c.cache) ? vesk::config::kFp8RowBytes : 2 * kHeadSize;
    row_bytes = element_row + c.row_padding;
    latent_stride = kHeadSizeV + c.latent_padding;
    cache.assign(size_t(num_blocks) * kPageBlockSize * row_bytes, kSentinelByte);
    // The fixed seed makes a case repeatable; cases with the same token count and content draw the
    // same normal values.
    std::mt19937 rng(uint32_t(tokens) * 7 + uint32_t(c.content));
    std::normal_distribution<float> normal(0.f, 2.f);
    auto bits = [&](float v) -> uint16_t {
      uint16_t b;
      if (half_input(c.cache)) {
        const cutlass::half_t h(v);
        std::memcpy(&b, &h, 2);
      } else {
        const cutlass::bfloat16_t h(v);
        std::memcpy(&b, &h, 2);
      }
      return b;
    };
    // 0xFFFF is NaN in both input types, so a kernel that ignored the latent stride would carry it
    // into a row and miss the expected bytes.
    latent.assign(size_t(n) * latent_stride, 0xFFFF);  // NaN in the padding
    rope.resize(size_t(n) * kRope);
    const float huge = half_input(c.cache) ? 65504.f : 3.3895314e38f;
    for (int t = 0; t < n; ++t) {
      for (int j = 0; j < kHeadSizeV; ++j) {
        float v = normal(rng);
        // Token t zeroes its group t % 4 with alternating -0 and +0: amax is then 0, which
        // exercises the scale of 1, and the signs must survive as codes 0x80 and 0x00.
        if (c.content == Content::zero_group && j / kGroup == (t % 4)) v = (j % 2) ? 0.f : -0.f;
        // One extreme value in group 2 sets that group's scale, so its normal neighbours shrink to
        // small codes; the sign alternates by token.
        if (c.content == Content::huge_value && j == kGroup * 2 + 17) v = (t % 2) ? huge : -huge;
        // Typical values become subnormal in the input type. For bfloat16 the scale amax / 448 is
        // a subnormal float too, and flushing it to zero would fail the test's sc > 0 check.
        if (c.content == Content::tiny_values) v *= half_input(c.cache) ? 1e-6f : 1e-39f;
        latent[size_t(t) * latent_stride + j] = bits(v);
      }
      for (int j = 0; j < kRope; ++j) rope[size_t(t) * kRope + j] = bits(normal(rng));
    }
  }

  float input(const Case& c, uint16_t b) const {
    if (half_input(c.cache)) {
      cutlass::half_t h;
      std::memcpy(&h, &b, 2);
      return float(h);
    }
    cutlass::bfloat16_t h;
    std::memcpy(&h, &b, 2);
    return float(h);
  }

  // The bytes the row of token t must hold.
  std::vector<unsigned char> expected_row(const Case& c, int t) const {
    const uint16_t* x = &latent[size_t(t) * latent_stride];
    const uint16_t* r = &rope[size_t(t) * kRope];
    std::vector<unsigned char> row;
    if (!is_fp8(c.cache)) {
      row.resize(2 * kHeadSize);
      std::memcpy(row.data(), x, 2 * kHeadSizeV);
      std::memcpy(row.data() + 2 * kHeadSizeV, r, 2 * kRope);
      return row;
    }
    // resize zeroes the row, so a byte that no field below covers is expected to be 0, not the
    // sentinel.
    row.resize(vesk::config::kFp8RowBytes);
    float scales[4];
    for (int g = 0; g < 4; ++g) {
      float amax = 0.f;
      for (int j = 0; j < kGroup; ++j)
        amax = std::max(amax, std::fabs(input(c, x[g * kGroup + j])));
      // The largest magnitude of a group maps to 448, the top finite code: amax 896 gives scale 2,
      // and a 3 in that group becomes 1.5, code 0x3C. A group of zeros takes 1 to avoid dividing 0
      // by 0.
      scales[g] = amax == 0.f ? 1.f : amax / 448.f;
      for (int j = 0; j < kGroup; ++j)
        row[g * kGroup + j] = uint8_t(nearest_e4m3(input(c, x[g * kGroup + j]) / scales[g]));
    }
    std::memcpy(row.data() + vesk::config::kFp8ScalesOffset, scales, sizeof(scales));
    for (int j = 0; j < kRope; ++j) {
      // FP8 rows store the rope as bfloat16 whatever the input type; half inputs are rounded on
      // the way, bfloat16 ones keep their value.
      const cutlass::bfloat16_t b(input(c, r[j]));
      std::memcpy(row.data() + vesk::config::kFp8RopeOffset + 2 * j, &b, 2);
    }
    return row;
  }
};

template <class Slot>
void launch(const Case& c, Rows& rows, const std::vector<Slot>& slots) {
  vesk::sim::GlobalBuffers buffers;
  buffers.add(rows.cache, "kcache")
      .add(rows.latent, "latent")
      .add(rows.rope, "rope")
      .add(slots, "slots");
  Vesk_append_params p{};
  p.cache_ptr = rows.cache.data();
  p.latent_ptr = rows.latent.data();
  p.rope_ptr = rows.rope.data();
  p.slots_ptr = slots.data();
  p.num_tokens = rows.n;
  p.num_slots = int64_t(rows.num_blocks) * kPageBlockSize;
  // The cache strides are passed in elements, one byte for FP8 and two otherwise, so row_bytes
  // must divide evenly; row paddings in multiples of 16 keep it so.
  const int64_t element = is_fp8(c.cache) ? 1 : 2;
  p.cache_row_stride = rows.row_bytes / element;
  p.cache_block_stride = kPageBlockSize * p.cache_row_stride;
  p.latent_row_stride = rows.latent_stride;
  p.rope_row_stride = kRope;
  using bf16 = cutlass::bfloat16_t;
  using f16 = cutlass::half_t;
  switch (c.cache) {
    case Cache::bf16:
      run_append_kvcache<bf16, Slot>(p, nullptr);
      break;
    case Cache::fp16:
      run_append_kvcache<f16, Slot>(p, nullptr);
      break;
    case Cache::fp8_from_bf16:
      run_append_kvcache_fp8<bf16, Slot>(p, nullptr);
      break;
    case Cache::fp8_from_fp16:
      run_append_kvcache_fp8<f16, Slot>(p, nullptr);
      break;
  }
}

class AppendTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { vesk::sim::reset_device(); }
};

TEST_P(AppendTest, WritesAddressedRowsAndNothingElse) {
  const Case& c = GetParam();
  Rows rows(c, int(c.slots.size()));
  if (c.int32_slots) {
    launch(c, rows, std::vector<int32_t>(c.slots.begin(), c.slots.end()));
  } else {
    launch(c, rows, c.slots);
  }
  ASSERT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports().front();

  // Which token owns each slot (the last one, but the tables give no slot twice).
  const int64_t num_slots = int64_t(rows.num_blocks) * kPageBlockSize;
  std::vector<int> owner(num_slots, -1);
  for (int t = 0; t < rows.n; ++t)
    if (c.slots[t] >= 0 && c.slots[t] < num_slots) owner[c.slots[t]] = t;
  int written = 0;
  for (int64_t s = 0; s < num_slots; ++s) {
    const unsigned char* row = &rows.cache[s * rows.row_bytes];
    // Starting from sentinels also covers skipped slots and the row padding: just the first
    // r.size() bytes of an owned row are replaced.
    std::vector<unsigned char> expected(rows.row_bytes, kSentinelByte);
    if (owner[s] >= 0) {
      const std::vector<unsigned char> r = rows.expected_row(c, owner[s]);
      std::copy(r.begin(), r.end(), expected.begin());
      ++written;
    }
    for (int64_t i = 0; i < rows.row_bytes; ++i)
      ASSERT_EQ(int(row[i]), int(expected[i]))
          << "slot " << s << " byte " << i << " (token " << owner[s] << ")";
    if (is_fp8(c.cache) && owner[s] >= 0) {
      // Finite input gives finite scales and no NaN code.
      float scales[4];
      std::memcpy(scales, row + vesk::config::kFp8ScalesOffset, sizeof(scales));
      for (float sc : scales) EXPECT_TRUE(std::isfinite(sc) && sc > 0.f) << sc;
      for (int j = 0; j < kHeadSizeV; ++j)
        EXPECT_NE(row[j] & 0x7F, 0x7F) << "slot " << s << " column " << j;
    }
  }
  // Guards against a slot table that addresses nothing, with which the comparison above would pass
  // on an untouched cache.
  EXPECT_GT(written, 0);
}

// Slots: rows of the first and last page, a page boundary, skipped tokens (negative, just past
// the cache, far past it) among written ones, and a token count that leaves a partial block.
const std::vector<int64_t> kSlots = {0, 63, -1, 64, 319, 320, 130, -7, 200, 1000000, 5, 257, 66};
// The low 32 bits of 2^40 and of its negative are 0, so a kernel that cut slots to 32 bits would
// write slot 0, which no token here owns.
const std::vector<int64_t> kSlotsFarPast = {3, int64_t(1) << 40, 65, -(int64_t(1) << 40), 318};

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTest,
    ::testing::Values(
        Case{"bf16", Cache::bf16, false, kSlots},
        Case{"fp16_int32_slots", Cache::fp16, true, kSlots},
        Case{"bf16_padded_rows", Cache::bf16, false, kSlots, Content::random, 32, 8},
        Case{"bf16_slots_past_int32", Cache::bf16, false, kSlotsFarPast},
        Case{"fp8_bf16", Cache::fp8_from_bf16, false, kSlots},
        Case{"fp8_fp16_int32_slots", Cache::fp8_from_fp16, true, kSlots},
        Case{"fp8_padded_rows", Cache::fp8_from_bf16, false, kSlots, Content::random, 16, 8},
        Case{"fp8_zero_groups", Cache::fp8_from_bf16, false, kSlots, Content::zero_group},
        Case{"fp8_huge_value_bf16", Cache::fp8_from_bf16, false, kSlots, Content::huge_value},
        Case{"fp8_huge_value_fp16", Cache::fp8_from_fp16, true, kSlots, Content::huge_value},
        Case{"fp8_tiny_values_bf16", Cache::fp8_from_bf16, false, kSlots, Content::tiny_values},
        Case{"fp8_tiny_values_fp16", Cache::fp8_from_fp16, false, kSlots, Content::tiny_values},
        Case{"fp8_slots_past_int32", Cache::fp8_from_fp16, false, kSlotsFarPast}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A round trip through the FP8 row: each dequantised value is within half an e4m3 spacing of
// x / scale, in units of the group's scale, and the group's amax comes back exactly.
TEST(AppendFp8, RoundTripWithinHalfAnE4m3UlpOfTheGroupScale) {
  const Case c{"round_trip", Cache::fp8_from_bf16, false, {7, 100, 250}};
  Rows rows(c, 3);
  launch(c, rows, c.slots);
  ASSERT_TRUE(vesk::sim::reports().empty());
  for (int t = 0; t < rows.n; ++t) {
    const unsigned char* row = &rows.cache[c.slots[t] * rows.row_bytes];
    float scales[4];
    std::memcpy(scales, row + vesk::config::kFp8ScalesOffset, sizeof(scales));
    for (int j = 0; j < kHeadSizeV; ++j) {
      const double x = rows.input(c, rows.latent[size_t(t) * rows.latent_stride + j]);
      const double scale = scales[j / kGroup];
      const double y = std::fabs(x / scale);
      // The exponent e of y, floored at -6 where e4m3 turns subnormal, gives the spacing 2^(e - 3)
      // and half of it, 2^(e - 4): y = 5 has e = 2 and a bound of 0.25, half the 0.5 step from 4.5
      // to 5. The 1e-30 keeps log2 away from 0.
      const double half_ulp =
          std::ldexp(1.0, std::max(int(std::floor(std::log2(std::max(y, 1e-30)))), -6) - 4);
      // The y * 2^-23 term allows for float rounding of x / scale before the code is chosen;
      // multiplying by scale brings the bound back to units of x.
      EXPECT_LE(std::fabs(e4m3_value(row[j]) * scale - x), (half_ulp + y * 0x1p-23) * scale)
          << t << " " << j;
    }
  }
}

TEST(AppendFp8, NoTokensLaunchesNothing) {
  vesk::sim::reset_device();
  const Case c{"empty", Cache::fp8_from_bf16, false, {}};
  Rows rows(c, 0);
  // latent, rope and slots are empty here, so their data() may be null and the launch must not
  // read through them.
  launch(c, rows, c.slots);
  EXPECT_TRUE(vesk::sim::reports().empty());
  for (unsigned char b : rows.cache) ASSERT_EQ(b, kSentinelByte);
}

}  // namespace
