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
#include "launch_error.h"

namespace {

using namespace mla_test;
using Element = cutlass::bfloat16_t;

// A batch of one sequence of `splits` key tiles, cut into one split per tile over the first
// `splits` of `parts` part records (the rest empty), so the combine merges `splits` partials.
// Page p holds the constant key c_p = (p % 7 - 3) / 8 and the query is constant, so the
// partials differ in lse and rows.
struct CombineOnly {
  int parts, splits;
  std::vector<int> metadata, num_splits{0, 0}, seqlens, block_table;
  std::vector<Element> cache, q = std::vector<Element>(576, Element(0.25f));
  std::vector<Element> out = std::vector<Element>(512, Element(kSentinel));
  std::vector<float> lse = std::vector<float>(1, kSentinel), lse_accum, out_accum;

  CombineOnly(int parts_, int splits_) : parts(parts_), splits(splits_) {
    const int len = 64 * splits;
    seqlens = {len};
    metadata.assign(size_t(parts) * TileSchedulerMetaDataSize, 0);
    for (int p = 0; p < parts; ++p) {
      int* r = &metadata[size_t(p) * TileSchedulerMetaDataSize];
      if (p < splits) {
        const int rec[8] = {0, 64 * p, 0, 64 * (p + 1), p, 1, len, len};
        std::copy(rec, rec + 8, r);
      } else {
        const int rec[8] = {1, 0, 0, len, 0, 1, 0, 0};  // begins past the batch: no work
        std::copy(rec, rec + 8, r);
      }
    }
    num_splits[1] = splits;
    block_table.resize(size_t(splits));
    cache.resize(size_t(splits) * 64 * 576);
    for (int p = 0; p < splits; ++p) {
      block_table[p] = splits - 1 - p;
      std::fill_n(cache.begin() + size_t(p) * 64 * 576, 64 * 576, Element(float(p % 7 - 3) / 8.f));
    }
    lse_accum.assign(size_t(splits), kSentinel);
    out_accum.assign(size_t(splits) * 512, kSentinel);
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
    c.block_table_batch_stride = splits;
    c.page_block_size = 64;
    c.tile_scheduler_metadata = metadata.data();
    c.num_sm_parts = parts;
    c.num_splits = num_splits.data();
    c.softmax_lse_accum = lse_accum.data();
    c.out_accum = out_accum.data();
    c.num_blocks = splits;
    c.block_table_cols = splits;
    c.num_accum_slots = splits;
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
      for (int i = 0; i < splits; ++i)
        ref += std::exp(t.lse_accum[i] - L) * t.out_accum[size_t(i) * 512 + d];
      ASSERT_NEAR(float(t.out[d]), ref, unit_roundoff<Element>() * std::fabs(ref) + 1e-4)
          << parts << " d=" << d;
    }
  }
}

struct DeathCase {
  const char* name;
  std::function<void(CombineOnly&, Vesk_fwd_mla_params&)> mutate;
  int parts, splits;
  const char* report;
  const char* header =
      "attention";  // the launcher header (vesk_mla/launch/<header>.h) that checks it
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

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
      std::string(R"(Assertion failed \([^:]*vesk_mla/launch/)") + c.header + R"(\.h:[0-9]+\): )" +
          c.report);
  EXPECT_EQ(float(t.out[0]), float(Element(kSentinel)));
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
}

std::vector<Element> other_cache(64 * 576);

const DeathCase kDeathCases[] = {
    {"d_v_576", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.d_v = 576; }, 1, 1,
     "params\\.d_v == 512"},
    {"separate_value_cache",
     [](CombineOnly&, Vesk_fwd_mla_params& p) { p.v_ptr = other_cache.data(); }, 1, 1,
     "params\\.k_ptr == params\\.v_ptr"},
    {"page_size_16", [](CombineOnly&, Vesk_fwd_mla_params& p) { p.page_block_size = 16; }, 1, 1,
     "params\\.page_block_size == Kernel_traits::kBlockN"},
    {"parts_161", [](CombineOnly&, Vesk_fwd_mla_params&) {}, 161, 2, "false", "combine"},
    // d_v is checked before the page size.
    {"d_v_before_page_size",
     [](CombineOnly&, Vesk_fwd_mla_params& p) {
       p.d_v = 576;
       p.page_block_size = 16;
     },
     1, 1, "params\\.d_v == 512"},
};

INSTANTIATE_TEST_SUITE_P(Invariants, LauncherDeath, ::testing::ValuesIn(kDeathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The dense small-row entry reads keys through a block table only: a record with gathered keys
// is refused before anything is launched (sparse calls have their own small-row entry).
TEST(LauncherSmallRows, RefusesGatheredKeys) {
  vesk::sim::reset_device();
  CombineOnly t(1, 1);
  std::vector<int> indices(64, 0);
  for (const bool fp8 : {false, true}) {
    expect_launch_error(
        [&] {
          Vesk_fwd_mla_params p = t.params();
          p.indices_ptr = indices.data();
          p.topk = 64;
          p.tokens_per_sequence = 1;
          if (fp8)
            run_mha_fwd_splitkv_mla_small<Element, true>(p, nullptr);
          else
            run_mha_fwd_splitkv_mla_small<Element, false>(p, nullptr);
        },
        R"(Assertion failed \([^:]*vesk_mla/launch/attention_small\.h:[0-9]+\): )"
        "params\\.indices_ptr == nullptr");
  }
  EXPECT_EQ(float(t.out[0]), float(Element(kSentinel)));
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
}

// 32 parts select capacity 32, so a sequence with 33 splits is more than the combine can merge:
// its row comes out NaN, with no device error (the launcher reports success).
TEST(LauncherCombineCapacity, ThirtyTwoPartsSelectCapacityThirtyTwo) {
  vesk::sim::reset_device();
  CombineOnly t(32, 33);
  t.run();
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(std::isnan(t.lse[0])) << t.lse[0];
  for (int d = 0; d < 512; ++d) ASSERT_TRUE(std::isnan(float(t.out[d]))) << d;
}

}  // namespace
