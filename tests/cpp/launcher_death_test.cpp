// run_mha_fwd_splitkv_mla: launch invariants throw vesk::LaunchError with their report line, and
// the combine capacity follows num_sm_parts (32 -> 32, 33 -> 64, 160 -> 160, 161 throws). After a
// raised launch failure the thread's later launches work.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "mla_reference.h"
#include "vesk_mla/launch/attention.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/runtime.h"

namespace {

using namespace mla_test;
using Element = cutlass::bfloat16_t;

// A batch of one sequence whose plan has `parts` empty part records (the attention blocks all
// return at once) and `splits` prepared split partials, so that only the combine does work.
struct CombineOnly {
  int parts, splits;
  std::vector<int> metadata, num_splits{0, 0}, seqlens{64}, block_table{0};
  std::vector<Element> cache = std::vector<Element>(64 * 576, Element(0.f)), q = std::vector<Element>(576, Element(0.f));
  std::vector<Element> out = std::vector<Element>(512, Element(kSentinel));
  std::vector<float> lse = std::vector<float>(1, kSentinel), lse_accum, out_accum;

  CombineOnly(int parts_, int splits_) : parts(parts_), splits(splits_) {
    metadata.assign(size_t(parts) * TileSchedulerMetaDataSize, 0);
    for (int p = 0; p < parts; ++p) {
      metadata[p * TileSchedulerMetaDataSize + 0] = 1;  // start_idx = batch_size: no work
      metadata[p * TileSchedulerMetaDataSize + 2] = 0;
      metadata[p * TileSchedulerMetaDataSize + 3] = 64;
    }
    num_splits[1] = splits;
    lse_accum.resize(size_t(splits));
    out_accum.resize(size_t(splits) * 512);
    for (int i = 0; i < splits; ++i) {
      lse_accum[i] = 0.01f * float(i);
      for (int d = 0; d < 512; ++d) out_accum[size_t(i) * 512 + d] = float((i + d) % 7) - 3.f;
    }
  }

  Vesk_fwd_mla_params params() {
    vesk::launch::AttentionCall c;
    c.batch_size = 1;
    c.seqlen_q = 1;
    c.head_size = 576;
    c.head_size_v = 512;
    c.num_heads = 1;
    c.num_groups = 1;
    c.softmax_scale = 0.125;
    c.seqlens_k = seqlens.data();
    c.q = {q.data(), 576, 576, 576};
    c.k = c.v = {cache.data(), 64 * 576, 576, 576};
    c.out = {out.data(), 512, 512, 512};
    c.softmax_lse = lse.data();
    c.block_table = block_table.data();
    c.block_table_batch_stride = 1;
    c.page_block_size = 64;
    c.tile_scheduler_metadata = metadata.data();
    c.num_sm_parts = parts;
    c.num_splits = num_splits.data();
    c.softmax_lse_accum = lse_accum.data();
    c.out_accum = out_accum.data();
    return vesk::launch::make_record(c);
  }

  void run() {
    Vesk_fwd_mla_params p = params();
    run_mha_fwd_splitkv_mla<Element, 576>(p, nullptr);
  }
};

// The partial rows of equal-ish weight merge to their weighted mean; a combine instance of
// too small a capacity would trap instead.
TEST(LauncherCombineCapacity, CoversTheNumberOfParts) {
  for (auto [parts, splits] : {std::pair{32, 32}, {33, 33}, {96, 90}, {160, 160}}) {
    vesk::sim::reset_device();
    CombineOnly t(parts, splits);
    t.run();
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess) << parts;
    EXPECT_TRUE(vesk::sim::reports().empty()) << parts;
    double m = 0, sum = 0;
    for (int i = 0; i < splits; ++i) m = std::max(m, double(t.lse_accum[i]));
    for (int i = 0; i < splits; ++i) sum += std::exp(t.lse_accum[i] - m);
    const double L = m + std::log(sum);
    EXPECT_NEAR(t.lse[0], L, 1e-5) << parts;
    for (int d = 0; d < 512; ++d) {
      double ref = 0;
      for (int i = 0; i < splits; ++i) ref += std::exp(t.lse_accum[i] - L) * t.out_accum[size_t(i) * 512 + d];
      ASSERT_NEAR(float(t.out[d]), ref, unit_roundoff<Element>() * std::fabs(ref) + 1e-4) << parts << " d=" << d;
    }
  }
}

// Runs `body`, which must throw vesk::LaunchError whose text matches `pattern` in full.
void expect_launch_error(const std::function<void()>& body, const std::string& pattern) {
  try {
    body();
    ADD_FAILURE() << "no vesk::LaunchError thrown";
  } catch (const vesk::LaunchError& e) {
    EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex(pattern))) << e.what();
  }
}

struct DeathCase {
  const char* name;
  std::function<void(CombineOnly&, Vesk_fwd_mla_params&)> mutate;
  int parts, splits;
  const char* report;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

const std::string kAssert = R"(Assertion failed \([^:]*vesk_mla/launch/attention\.h:[0-9]+\): )";

class LauncherDeath : public ::testing::TestWithParam<DeathCase> {};

// The invariant is checked before anything is launched: the output stays untouched.
TEST_P(LauncherDeath, ThrowsTheReport) {
  const DeathCase& c = GetParam();
  vesk::sim::reset_device();
  CombineOnly t(c.parts, c.splits);
  expect_launch_error(
      [&] {
        Vesk_fwd_mla_params p = t.params();
        c.mutate(t, p);
        run_mha_fwd_splitkv_mla<Element, 576>(p, nullptr);
      },
      kAssert + c.report);
  EXPECT_EQ(float(t.out[0]), float(Element(kSentinel)));
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
}

std::vector<Element> other_cache(64 * 576);

const DeathCase kDeathCases[] = {
    {"d_v_576", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.d_v = 576; }, 1, 1, "params\\.d_v == 512"},
    {"separate_value_cache", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.v_ptr = other_cache.data(); }, 1, 1,
     "params\\.k_ptr == params\\.v_ptr"},
    {"page_size_16", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.page_block_size = 16; }, 1, 1,
     "params\\.page_block_size == Kernel_traits::kBlockN"},
    {"parts_161", [](CombineOnly&, Vesk_fwd_mla_params&) {}, 161, 2, "false"},
    // d_v is checked before the page size.
    {"d_v_before_page_size", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.d_v = 576; p.page_block_size = 16; }, 1, 1,
     "params\\.d_v == 512"},
};

INSTANTIATE_TEST_SUITE_P(Invariants, LauncherDeath, ::testing::ValuesIn(kDeathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 32 parts select capacity 32, so a sequence with 33 splits fails the device assertion (printed
// on standard output by the device print), and the launcher's error check after the combine
// throws. The raised error is cleared: the same thread's next call runs and is right.
TEST(LauncherCombineCapacityDeath, ThirtyTwoPartsSelectCapacityThirtyTwo) {
  vesk::sim::reset_device();
  ::testing::internal::CaptureStdout();
  expect_launch_error(
      [] {
        CombineOnly t(32, 33);
        t.run();
      },
      R"(CUDA error \([^:]*vesk_mla/launch/attention\.h:[0-9]+\): unspecified launch failure)");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess) << "the raised error stays behind";
  CombineOnly ok(32, 32);
  ok.run();
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_NE(float(ok.out[0]), float(Element(kSentinel)));
}

}  // namespace
