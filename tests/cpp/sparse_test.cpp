// Sparse attention on the simulated device, under every schedule CTest runs (fixed order, seeded
// schedules, the observed-access build with its race detector): each key row of a tile gathered
// from its own cache slot. The dense fixture's batch with one query token per sequence is the
// sparse call with one pair per sequence, so its checks (float64 reference, untouched guard rows
// and tails) hold for the sparse launch over the same keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mla_reference.h"

namespace {

using namespace mla_test;

template <class Element>
void reset_outputs(Batch<Element>& t) {
  std::fill(t.out.begin(), t.out.end(), Element(kSentinel));
  std::fill(t.lse.begin(), t.lse.end(), kSentinel);
  std::fill(t.lse_accum.begin(), t.lse_accum.end(), kSentinel);
  std::fill(t.out_accum.begin(), t.out_accum.end(), kSentinel);
}

Config sparse_config(const char* name, std::vector<int> seqlens, int heads, int parts, bool fp8) {
  Config c{name, false, std::move(seqlens), 1, heads, 1, parts};
  c.fp8_cache = fp8;
  c.seed = 11;
  return c;
}

// The kernel's split partials included: the pairs' key counts are the sequences' lengths, so the
// plan is the dense one and every tile holds the dense tile's rows. Both entries choose their
// kernel by the rows of a key head (heads here): the padded one for 64, the small-row one for 8,
// 16 and 32 (N = 16 or 32), whose sums run in another order than the padded kernel's.
template <class Element>
void in_order_equals_dense(const Config& c) {
  vesk::sim::reset_device();
  Batch<Element> t(c);
  std::mt19937 rng(3);
  Gathered<Element> g(t, false, 0, rng);
  Vesk_fwd_mla_params p = t.params();
  launch(t, p);
  const auto out = t.out;
  const auto lse = t.lse, lse_accum = t.lse_accum, out_accum = t.out_accum;
  reset_outputs(t);
  launch_sparse(t, g);
  EXPECT_TRUE(t.out == out);
  EXPECT_TRUE(std::equal(t.lse.begin(), t.lse.end(), lse.begin(),
                         [](float a, float b) { return a == b || (a != a && b != b); }));
  EXPECT_TRUE(std::equal(t.out_accum.begin(), t.out_accum.end(), out_accum.begin(),
                         [](float a, float b) { return a == b || (a != a && b != b); }));
  EXPECT_TRUE(std::equal(t.lse_accum.begin(), t.lse_accum.end(), lse_accum.begin(),
                         [](float a, float b) { return a == b || (a != a && b != b); }));
  check(t);
}

TEST(SparseAttention, InOrderIndicesGiveTheDenseResultsBitForBit) {
  in_order_equals_dense<cutlass::bfloat16_t>(
      sparse_config("bf16_in_order_split", {200, 65, 1, 0, 130}, 64, 7, false));
  in_order_equals_dense<cutlass::half_t>(
      sparse_config("fp16_fp8_in_order_160_parts", {300, 64, 63}, 16, 160, true));
  in_order_equals_dense<cutlass::bfloat16_t>(
      sparse_config("bf16_8_heads_in_order_split", {130, 64, 1}, 8, 5, false));
  in_order_equals_dense<cutlass::bfloat16_t>(
      sparse_config("bf16_fp8_32_heads_in_order", {200, 17}, 32, 3, true));
}

// Shuffled slots with negative entries among them and slots past the cache after topk_length:
// the same keys in another order, so every row matches the float64 reference of its sequence.
// The fixture's split partials hold the keys at their dense positions, so they are compared with
// one part only; with several, the combined rows are.
template <class Element>
void shuffled_matches_reference(const Config& c) {
  vesk::sim::reset_device();
  Batch<Element> t(c);
  std::mt19937 rng(5);
  Gathered<Element> g(t, true, 9, rng);
  Mla_metadata_params mp = vesk::launch::make_scheduler_record(
      g.topk_length.data(), t.batch, t.metadata.data(), t.num_splits.data(), c.num_parts);
  get_mla_metadata_func(mp, nullptr);
  launch_sparse(t, g);
  const Stats st = check(t, c.num_parts == 1);
  EXPECT_GT(st.rows, 0);
}

TEST(SparseAttention, ShuffledSlotsWithNegativesMatchTheReference) {
  shuffled_matches_reference<cutlass::half_t>(
      sparse_config("fp16_shuffled", {700, 65, 0, 129}, 128, 1, false));
  shuffled_matches_reference<cutlass::bfloat16_t>(
      sparse_config("bf16_fp8_shuffled", {260, 1, 64}, 32, 1, true));
  shuffled_matches_reference<cutlass::half_t>(
      sparse_config("fp16_fp8_8_heads_shuffled", {190, 70}, 8, 1, true));
  shuffled_matches_reference<cutlass::bfloat16_t>(
      sparse_config("bf16_16_heads_shuffled", {129, 0, 300}, 16, 1, false));
  // The padded kernel (64 heads) over the FP8 cache, whole and cut into splits.
  shuffled_matches_reference<cutlass::bfloat16_t>(
      sparse_config("bf16_fp8_64_heads_shuffled", {300, 65, 0, 129}, 64, 1, true));
  shuffled_matches_reference<cutlass::half_t>(
      sparse_config("fp16_fp8_64_heads_shuffled_split", {400, 1, 190}, 64, 6, true));
}

}  // namespace
