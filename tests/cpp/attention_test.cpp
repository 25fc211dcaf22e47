// Split-KV attention through run_mha_fwd_splitkv_mla (and run_mha_fwd_splitkv_mla_fp8 over the
// FP8 cache) on the simulated device, against a float64 reference: final rows, split partials,
// guards, NaN-filled unused cache rows and pages, and the shared-memory layout the kernel relies
// on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "mla_reference.h"
#include "test_support.h"
#include "vesk_mla/launch/attention.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/runtime.h"

namespace {

using namespace mla_test;
using Bf16Traits = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
using Fp16Traits = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>;

using vesk_test::joined_reports;

// Whether two buffers hold the same bits; names the first difference.
template <class T>
::testing::AssertionResult same_bits(const char* what, const std::vector<T>& a,
                                     const std::vector<T>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (size_t x = 0; x < a.size(); ++x)
    if (std::memcmp(&a[x], &b[x], sizeof(T)) != 0)
      return ::testing::AssertionFailure()
             << what << "[" << x << "]: " << float(a[x]) << " vs " << float(b[x]);
  return ::testing::AssertionSuccess();
}

template <class Element>
Stats run_case(Batch<Element>& t) {
  // With the FP8 cache, the 16-bit kernel over `cache` (its dequantised values rounded once to
  // Element) runs on a copy of the batch: the FP8 kernel must give the same bits everywhere.
  std::optional<Batch<Element>> t16;
  if (t.cfg.fp8_cache) {
    t16.emplace(t);
    t16->cfg.fp8_cache = false;
  }
  Vesk_fwd_mla_params p = t.params();
  launch(t, p);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty()) << joined_reports();
  if (t16) {
    Vesk_fwd_mla_params p16 = t16->params();
    launch(*t16, p16);
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(same_bits("out", t.out, t16->out));
    EXPECT_TRUE(same_bits("softmax_lse", t.lse, t16->lse));
    EXPECT_TRUE(same_bits("softmax_lse_accum", t.lse_accum, t16->lse_accum));
    EXPECT_TRUE(same_bits("out_accum", t.out_accum, t16->out_accum));
  }
  return check(t);
}

enum class Dtype { bf16, fp16 };
struct Case {
  Dtype dtype;
  Config cfg;
};

Stats run_config(const Case& c, int slot_shift = 0) {
  vesk::sim::reset_device();
  if (c.dtype == Dtype::bf16) {
    Batch<cutlass::bfloat16_t> t(c.cfg);
    t.shift_slots(slot_shift);
    return run_case(t);
  }
  Batch<cutlass::half_t> t(c.cfg);
  t.shift_slots(slot_shift);
  return run_case(t);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.cfg.name; }

class AttentionVsReference : public ::testing::TestWithParam<Case> {};

TEST_P(AttentionVsReference, OutputAndLseMatchFloat64) {
  const Stats st = run_config(GetParam());
  EXPECT_GT(st.rows, 0);
}

// Key lengths 0/1/63/64/65/130 and a few thousand; whole and cut sequences; folded query
// lengths 1..192 with and without a partial last tile; part counts 1 and 160.
const Case kCases[] = {
    {Dtype::bf16, {"bf16_short_whole_one_part", false, {0, 1, 63, 64, 65, 130}, 1, 16, 1, 1}},
    {Dtype::fp16,
     {"fp16_short_causal_160_parts",
      true,
      {0, 1, 63, 64, 65, 130},
      2,
      8,
      1,
      160,
      Pages::shuffled,
      0.2,
      2}},
    {Dtype::bf16,
     {"bf16_long_causal_cut",
      true,
      {2500, 3001},
      2,
      32,
      1,
      16,
      Pages::shuffled,
      0.07216878364870323,
      3}},
    {Dtype::fp16,
     {"fp16_two_tiles_partial_repeated_pages",
      false,
      {1100, 130, 2000},
      1,
      65,
      2,
      7,
      Pages::repeated,
      0.1,
      4}},
    {Dtype::bf16,
     {"bf16_three_full_tiles_repeated_pages",
      true,
      {700, 65},
      3,
      64,
      2,
      5,
      Pages::repeated,
      0.125,
      5}},
    {Dtype::fp16,
     {"fp16_partial_third_tile_160_parts",
      true,
      {200, 1000},
      10,
      13,
      1,
      160,
      Pages::shuffled,
      0.3,
      6}},
    {Dtype::bf16,
     {"bf16_single_row_whole_long",
      false,
      {3000},
      1,
      1,
      2,
      1,
      Pages::shuffled,
      0.041666666666666664,
      7}},
    {Dtype::fp16,
     {"fp16_noncausal_cut_multi_head",
      false,
      {64, 1000, 0},
      1,
      3,
      2,
      9,
      Pages::repeated,
      0.125,
      8}},
    // The FP8 cache (last field): the reference holds the dequantised values the kernel must
    // compute, so the tolerance is the one above.
    {Dtype::bf16,
     {"fp8_bf16_short_whole_one_part",
      false,
      {0, 1, 63, 64, 65, 130},
      1,
      16,
      1,
      1,
      Pages::shuffled,
      0.125,
      31,
      true}},
    {Dtype::fp16,
     {"fp8_fp16_short_causal_160_parts",
      true,
      {0, 1, 63, 64, 65, 130},
      2,
      8,
      1,
      160,
      Pages::shuffled,
      0.2,
      32,
      true}},
    {Dtype::bf16,
     {"fp8_bf16_long_causal_cut",
      true,
      {2500, 3001},
      2,
      32,
      1,
      16,
      Pages::shuffled,
      0.07216878364870323,
      33,
      true}},
    {Dtype::fp16,
     {"fp8_fp16_two_tiles_partial_repeated_pages",
      false,
      {1100, 130, 2000},
      1,
      65,
      2,
      7,
      Pages::repeated,
      0.1,
      34,
      true}},
    {Dtype::bf16,
     {"fp8_bf16_three_full_tiles_repeated_pages",
      true,
      {700, 65},
      3,
      64,
      2,
      5,
      Pages::repeated,
      0.125,
      35,
      true}},
    {Dtype::fp16,
     {"fp8_fp16_single_row_whole_long",
      false,
      {3000},
      1,
      1,
      2,
      1,
      Pages::shuffled,
      0.041666666666666664,
      36,
      true}},
    {Dtype::bf16,
     {"fp8_bf16_noncausal_cut_multi_head",
      false,
      {64, 1000, 0},
      1,
      3,
      2,
      9,
      Pages::repeated,
      0.125,
      37,
      true}},
};

INSTANTIATE_TEST_SUITE_P(Configs, AttentionVsReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.cfg.name; });

// The same configurations with 8, 16 and 32 folded rows per key head, which the launcher sends to
// the small-row kernel (N = 16 for 8 and 16 rows, N = 32 for 32): causal ones with several query
// positions (the mask differs per row), the others with one or two.
std::vector<Case> small_row_cases() {
  std::vector<Case> out;
  for (const Case& c : kCases)
    for (int rows : {8, 16, 32}) {
      Case v = c;
      const int query_len = c.cfg.causal ? (rows == 16 ? 4 : 2) : (rows == 16 ? 2 : 1);
      v.cfg.query_len = query_len;
      v.cfg.num_groups = rows / query_len;
      v.cfg.name = c.cfg.name + "_rows" + std::to_string(rows);
      v.cfg.seed = c.cfg.seed + 100 * rows;
      out.push_back(v);
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(SmallRows, AttentionVsReference, ::testing::ValuesIn(small_row_cases()),
                         [](const auto& info) { return info.param.cfg.name; });

// Causal decode with more query positions than two tiles of keys: early rows see nothing of
// the first two tiles visited (their running maximum stays -inf across tiles), some pieces of a
// cut sequence are invisible to a row (split LSE -inf), and the short sequence leaves early rows
// without any key (zero output, LSE +inf).
TEST(Attention, LongCausalQueryMasksEveryPartiallyVisibleTile) {
  const Stats cut = run_config(
      {Dtype::bf16, {"long_query_cut", true, {300, 50}, 150, 1, 1, 8, Pages::shuffled, 0.125, 9}});
  EXPECT_GT(cut.empty_rows, 0);
  EXPECT_GT(cut.empty_split_rows, 0);
  EXPECT_GT(cut.split_rows, 0);
  // One part walks tiles 4, 3, 2, ...: rows 0..41 see no key of tiles 4 and 3.
  run_config(
      {Dtype::fp16, {"long_query_whole", true, {300}, 150, 1, 1, 1, Pages::shuffled, 0.125, 10}});
}

// The batched reference (rows together, the whole row merged from the pieces) against the plain
// one-row float64 attention, on a causal batch cut into several pieces.
TEST(AttentionReference, BatchedRowsAndMergedPiecesEqualThePlainReference) {
  Batch<cutlass::bfloat16_t> t(
      {"reference", true, {700, 130, 1}, 3, 4, 2, 6, Pages::repeated, 0.125, 12});
  int merged = 0;
  for (int b = 0; b < t.batch; ++b) {
    const auto pieces = t.pieces(b);
    merged += pieces.size() > 1;
    for (int h = 0; h < t.heads; ++h) {
      const auto refs = t.references(b, h, pieces);
      ASSERT_EQ(refs.size(), size_t(t.seqlen_q));
      for (int i = 0; i < t.seqlen_q; ++i) {
        SCOPED_TRACE("b=" + std::to_string(b) + " h=" + std::to_string(h) +
                     " i=" + std::to_string(i));
        auto expect_same = [](const RefRow& got, const RefRow& want) {
          ASSERT_EQ(got.empty, want.empty);
          if (want.empty) return;
          EXPECT_NEAR(got.lse, want.lse, 1e-12 * std::max(1.0, std::fabs(want.lse)));
          for (int d = 0; d < kHeadDimV; ++d)
            ASSERT_NEAR(got.out[d], want.out[d], 1e-12) << "d=" << d;
        };
        expect_same(refs[i].whole, t.reference(b, h, i, 0, t.seqlens[b]));
        ASSERT_EQ(refs[i].pieces.size(), pieces.size());
        for (size_t k = 0; k < pieces.size(); ++k)
          expect_same(refs[i].pieces[k], t.reference(b, h, i, pieces[k].first, pieces[k].second));
      }
    }
  }
  EXPECT_GT(merged, 0) << "no sequence was cut: the merge is not exercised";
}

// Split slots far beyond 2^31 / (heads * seqlen_q * 512): the accumulator offsets are 64-bit
// (a 32-bit product would wrap and write outside the accumulators).
TEST(Attention, SplitAccumulatorOffsetsAreSixtyFourBit) {
  const int shift = 70000;  // 70000 * 64 rows * 512 > 2^31
  const Stats st =
      run_config({Dtype::bf16, {"slot_offsets", false, {300, 200}, 1, 64, 1, 8}}, shift);
  EXPECT_GT(st.split_rows, 0);
}

// ------------------------------------------------------------- values that do not fit the call

// What a row of the output must be after a call with one bad value.
enum class Want { ref, nan, ref_or_nan };

using Bf16Batch = Batch<cutlass::bfloat16_t>;

// Plans `lens` with `parts` parts into `metadata` / `num_splits` (a plan of another call).
void plan_into(std::vector<int> lens, int parts, std::vector<int>& metadata,
               std::vector<int>& num_splits) {
  metadata.assign(size_t(parts) * TileSchedulerMetaDataSize, 0);
  num_splits.assign(lens.size() + 1, 0);
  Mla_metadata_params mp = vesk::launch::make_scheduler_record(
      lens.data(), int(lens.size()), metadata.data(), num_splits.data(), parts);
  get_mla_metadata_func(mp, nullptr);
}

struct BadValueCase {
  std::string name;
  std::function<void(Bf16Batch&)> mutate;                    // before the record is filled
  std::function<void(Vesk_fwd_mla_params&)> patch;           // after (may be empty)
  std::function<Want(const Bf16Batch&, int b, int i)> want;  // per sequence b, folded row i
};

// Runs one case: no device error or report, every row either the float64 reference or NaN
// (all 512 columns and lse) as the case wants, and nothing written outside the outputs and
// the accumulator slots.
void run_bad_value_case(const BadValueCase& c, bool fp8_cache) {
  SCOPED_TRACE(c.name + (fp8_cache ? " (FP8 cache)" : ""));
  vesk::sim::reset_device();
  // A zero-length sequence, a whole one and cut ones over six parts; causal, two query positions.
  Bf16Batch t(
      {c.name, true, {300, 0, 130, 700}, 2, 8, 1, 6, Pages::shuffled, 0.125, 21, fp8_cache});
  c.mutate(t);
  Vesk_fwd_mla_params p = t.params();
  if (c.patch) c.patch(p);
  launch(t, p);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty()) << joined_reports();

  const double u = unit_roundoff<cutlass::bfloat16_t>();
  int bad = 0, nan_rows = 0;
  std::ostringstream why;
  auto fail = [&](const std::string& w) {
    if (bad++ < 8) why << w << "\n";
  };
  for (int b = 0; b < t.batch; ++b)
    for (int i = 0; i < t.seqlen_q; ++i) {
      const Want want = c.want(t, b, i);
      const cutlass::bfloat16_t* o = t.out_row(b, i, 0);
      const float lse = t.lse[size_t(b) * t.seqlen_q + i];
      const std::string at = "b=" + std::to_string(b) + " i=" + std::to_string(i) + ": ";
      int nan_cols = 0;
      for (int d = 0; d < kHeadDimV; ++d) nan_cols += std::isnan(float(o[d]));
      const bool is_nan = nan_cols == kHeadDimV && std::isnan(lse);
      nan_rows += is_nan;
      if (want == Want::nan || (want == Want::ref_or_nan && is_nan)) {
        if (!is_nan)
          fail(at + "want NaN, got lse " + std::to_string(lse) + ", " + std::to_string(nan_cols) +
               " NaN columns");
        continue;
      }
      const RefRow ref = t.reference(b, 0, i, 0, t.seqlens[b]);
      if (ref.empty) {
        if (lse != std::numeric_limits<float>::infinity())
          fail(at + "empty row lse " + std::to_string(lse));
        continue;
      }
      if (!(std::fabs(lse - ref.lse) <= lse_tolerance(ref.lse)))
        fail(at + "lse " + std::to_string(lse) + " vs " + std::to_string(ref.lse));
      for (int d = 0; d < kHeadDimV; ++d)
        if (!(std::fabs(double(float(o[d])) - ref.out[d]) <=
              2 * u * (1.0 + std::fabs(ref.out[d])))) {
          fail(at + "out[" + std::to_string(d) + "] " + std::to_string(float(o[d])) + " vs " +
               std::to_string(ref.out[d]));
          break;
        }
    }
  // Nothing outside: guard rows, the softmax_lse tail and the accumulators' tail guards.
  for (int b = 0; b < t.batch; ++b)
    for (int i = t.seqlen_q; i < t.seqlen_q + kGuardRows; ++i)
      if (float(t.out_row(b, i, 0)[0]) != float(cutlass::bfloat16_t(kSentinel)))
        fail("guard row written");
  const size_t slot_rows = size_t(t.batch + t.cfg.num_parts) * t.seqlen_q;
  for (size_t x = size_t(t.batch) * t.seqlen_q; x < t.lse.size(); ++x)
    if (t.lse[x] != kSentinel) {
      fail("softmax_lse tail written");
      break;
    }
  for (size_t x = slot_rows; x < t.lse_accum.size(); ++x)
    if (t.lse_accum[x] != kSentinel) {
      fail("softmax_lse_accum written past its slots");
      break;
    }
  for (size_t x = slot_rows * kHeadDimV; x < t.out_accum.size(); ++x)
    if (t.out_accum[x] != kSentinel) {
      fail("out_accum written past its slots");
      break;
    }
  EXPECT_EQ(bad, 0) << why.str();
  bool wants_nan = false;
  for (int b = 0; b < t.batch; ++b) wants_nan |= c.want(t, b, 0) == Want::nan;
  if (wants_nan) EXPECT_GT(nan_rows, 0);
}

// Sequences in `nan` must be NaN, the others the reference.
std::function<Want(const Bf16Batch&, int, int)> nan_in(std::vector<int> nan) {
  return [nan](const Bf16Batch&, int b, int) {
    return std::find(nan.begin(), nan.end(), b) != nan.end() ? Want::nan : Want::ref;
  };
}
// Sequences in `nan` must be NaN, the others may be NaN (they share a part with one) or right.
std::function<Want(const Bf16Batch&, int, int)> nan_in_else_either(std::vector<int> nan) {
  return [nan](const Bf16Batch&, int b, int) {
    return std::find(nan.begin(), nan.end(), b) != nan.end() ? Want::nan : Want::ref_or_nan;
  };
}
auto all_nan = [](const Bf16Batch&, int, int) { return Want::nan; };
auto all_ref = [](const Bf16Batch&, int, int) { return Want::ref; };
// Every sequence with keys is NaN; the zero-length one has no keys either way.
auto nan_where_keys = [](const Bf16Batch& t, int b, int) {
  return t.seqlens[b] > 0 ? Want::nan : Want::ref;
};

// A plan of the fixture's batch {300, 0, 130, 700} over six parts, made by hand so that sequences
// 0, 2 and 3 are cut in two (the scheduler splits only sequence 3 there): part records and
// num_splits {0, 2, 3, 5, 7}.
void hand_made_plan(Bf16Batch& t) {
  t.metadata = {0, 0,   0, 128, 0, 4, 300, 300,  //
                0, 128, 1, 0,   1, 4, 300, 0,    //
                2, 0,   2, 64,  0, 4, 130, 130,  //
                2, 64,  3, 320, 1, 4, 130, 700,  //
                3, 320, 3, 700, 1, 4, 700, 700,  //
                4, 0,   3, 700, 0, 4, 0,   0};
  t.num_splits = {0, 2, 3, 5, 7};
}

// One table row per class of bad value: stale and mixed plans, page numbers and key lengths the
// tables cannot hold, split slots past the accumulators, and scales that are finite but not
// positive or that round to 0 or past 2^80 in float32.
TEST(AttentionBadValues, RowsTouchedByABadValueAreNanAndNothingElseIsTouched) {
  const std::vector<BadValueCase> cases = {
      {"plan for a larger batch",
       [](Bf16Batch& t) {
         plan_into({300, 0, 130, 700, 900, 64, 65, 2000}, 6, t.metadata, t.num_splits);
       },
       {},
       all_nan},
      {"plan for a smaller batch, num_splits of this call",
       [](Bf16Batch& t) {
         std::vector<int> ns;
         plan_into({300, 0, 130}, 6, t.metadata, ns);
       },
       {},
       all_nan},
      {"plan for other key lengths",
       [](Bf16Batch& t) {
         plan_into({236, 0, 66, 636}, 6, t.metadata, t.num_splits);
       },
       {},
       nan_in_else_either({0, 3})},
      {"plan reused one step later (same tile counts)",
       [](Bf16Batch& t) {
         t.seqlens[0] = 301;  // still five tiles; the page table holds the new key
         t.block_table[size_t(0) * t.max_blocks + 4] = t.block_table[size_t(0) * t.max_blocks + 3];
       },
       {},
       nan_in_else_either({0})},
      {"num_splits of a plan with other parts",
       [](Bf16Batch& t) {
         std::vector<int> md, other;
         plan_into(t.seqlens, 2, md, other);
         t.num_splits = other;
       },
       {},
       // Every sequence whose split count differs between the two plans must be NaN.
       [](const Bf16Batch& t, int b, int) {
         static const std::vector<int> own = [&] {
           std::vector<int> md, ns;
           plan_into(t.seqlens, t.cfg.num_parts, md, ns);
           return ns;
         }();
         return own[b + 1] - own[b] != t.num_splits[b + 1] - t.num_splits[b] ? Want::nan
                                                                             : Want::ref_or_nan;
       }},
      {"a valid plan made by hand", hand_made_plan, {}, all_ref},
      // The cut of sequence 0 between parts 0 and 1 moved off the 64-key grid (128 to 100): both
      // parts would count keys 64..127.
      {"cut off the key-tile grid",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.metadata[3] = t.metadata[8 + 1] = 100;
       },
       {},
       nan_in_else_either({0})},
      // Each of sequences 0, 2 and 3 keeps its two splits, but sequence 2's slots are sequence
      // 0's (sequence 1's range runs backwards): no sequence may use them.
      {"num_splits ranges overlapping between sequences",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.num_splits = {0, 2, 0, 2, 4};
       },
       {},
       all_nan},
      {"num_splits descending after the first sequence",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.num_splits = {0, 2, 3, 1, 3};
       },
       // Sequence 3's slots overlap sequence 0's; sequence 1 has one split and keeps its rows.
       {},
       nan_in({0, 2, 3})},
      // Equal neighbours and a negative start: no overlap, yet not strictly ascending, so the
      // rule holds (a sequence with an empty or negative range fails its own check too).
      {"num_splits equal neighbours in the middle",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.num_splits = {0, 2, 2, 4, 6};
       },
       {},
       all_nan},
      {"num_splits equal neighbours at the end",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.num_splits = {0, 2, 3, 5, 5};
       },
       {},
       nan_in({0, 2, 3})},
      {"num_splits starting below 0",
       [](Bf16Batch& t) {
         hand_made_plan(t);
         t.num_splits = {-1, 1, 2, 4, 6};
       },
       {},
       nan_in({0, 2, 3})},
      {"split slots past the accumulators",
       [](Bf16Batch& t) {
         for (auto& x : t.num_splits) x += t.batch + t.cfg.num_parts;
       },
       {},
       all_nan},
      {"page number past the cache",
       [](Bf16Batch& t) { t.block_table[size_t(2) * t.max_blocks + 1] = t.num_pages; },
       {},
       nan_in({2})},
      {"negative page number",
       [](Bf16Batch& t) { t.block_table[size_t(3) * t.max_blocks + 10] = -1; },
       {},
       nan_in({3})},
      {"key length reaching unused table entries",
       [](Bf16Batch& t) {
         t.seqlens[2] = 200;  // tiles 0..3; entry 3 is unused (1 << 28)
         t.plan(t.cfg.num_parts);
       },
       {},
       nan_in({2})},
      {"key length past the table's columns",
       [](Bf16Batch& t) {
         t.seqlens[0] = t.max_blocks * kPageBlockSize + 1;
         t.plan(t.cfg.num_parts);
       },
       {},
       nan_in({0})},
      {"key length near INT_MAX",
       [](Bf16Batch& t) {
         t.seqlens[3] = std::numeric_limits<int>::max();
         t.plan(t.cfg.num_parts);
       },
       {},
       nan_in({3})},
      {"negative key length",
       [](Bf16Batch& t) {
         t.seqlens[1] = -5;
         t.plan(t.cfg.num_parts);
       },
       {},
       nan_in({1})},
      {"key cache without pages", [](Bf16Batch&) {},
       [](Vesk_fwd_mla_params& p) { p.num_blocks = 0; }, nan_where_keys},
      {"block table without columns", [](Bf16Batch&) {},
       [](Vesk_fwd_mla_params& p) { p.block_table_cols = 0; }, nan_where_keys},
      {"NaN in one query row",
       [](Bf16Batch& t) {
         t.q[(size_t(3) * t.seqlen_q + 5) * kHeadDim + 17] = cutlass::bfloat16_t(NAN);
       },
       {},
       [](const Bf16Batch&, int b, int i) { return b == 3 && i == 5 ? Want::nan : Want::ref; }},
      {"softmax_scale 0", [](Bf16Batch& t) { t.cfg.scale = 0.0; }, {}, all_ref},
      {"negative softmax_scale", [](Bf16Batch& t) { t.cfg.scale = -0.125; }, {}, all_ref},
      {"softmax_scale rounding to 0 in float32",
       [](Bf16Batch& t) { t.cfg.scale = 1e-50; },
       {},
       all_ref},
      {"softmax_scale past 2^80", [](Bf16Batch& t) { t.cfg.scale = 1e30; }, {}, all_ref},
  };
  for (const bool fp8_cache : {false, true})
    for (const BadValueCase& c : cases) run_bad_value_case(c, fp8_cache);
}

TEST(AttentionLayout, SharedStorageAndSwizzledTileOffsets) {
  static_assert(sizeof(vesk::SharedStorageMLA<Bf16Traits>) == 230400);
  static_assert(sizeof(vesk::SharedStorageMLA<Fp16Traits>) == 230400);
  using namespace cute;
  alignas(1024) static cutlass::bfloat16_t tile[64 * 576];
  Tensor sK = make_tensor(make_smem_ptr(tile), Bf16Traits::SmemLayoutK{});
  auto byte_offset = [&](auto const& ref) {
    return reinterpret_cast<const char*>(&ref) - reinterpret_cast<const char*>(tile);
  };
  EXPECT_EQ(byte_offset(sK(9, 130)), 17556);
  // K-major SW128: chunk c at 8192c, row r at 128r, 16-byte unit u at (u ^ r % 8) * 16.
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 576; ++c)
      ASSERT_EQ(byte_offset(sK(r, c)),
                (c / 64) * 8192 + r * 128 + (((c % 64) / 8) ^ (r % 8)) * 16 + (c % 8) * 2)
          << r << "," << c;
  // The value view of each output half is the key tile read transposed.
  for (int half = 0; half < 2; ++half) {
    Tensor sVt = make_tensor(make_smem_ptr(tile + half * 256 * 64), Bf16Traits::SmemLayoutVtHalf{});
    for (int key = 0; key < 64; ++key)
      for (int c = 0; c < 256; ++c)
        ASSERT_EQ(&sVt(c, key), &sK(key, 256 * half + c)) << half << "," << key << "," << c;
  }
  // Float staging: 64-column tiles at 16384, 256-byte rows, 32-byte group g at (g ^ r % 8) * 32.
  Tensor sO =
      make_tensor(make_smem_ptr(reinterpret_cast<float*>(tile)), Bf16Traits::SmemLayoutOaccum{});
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 512; ++c)
      ASSERT_EQ(byte_offset(sO(r, c)),
                (c / 64) * 16384 + r * 256 + (((c % 64) / 8) ^ (r % 8)) * 32 + (c % 8) * 4);
  // The epilogue layout fits in the main-loop layout, behind the two statistics arrays.
  static vesk::SharedStorageMLA<Bf16Traits> ss;
  auto at = [&](const void* p) {
    return reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(&ss);
  };
  EXPECT_EQ(at(ss.smem_q.data()), 0);
  EXPECT_EQ(at(ss.smem_k.data()), 73728);
  EXPECT_EQ(at(ss.smem_p.data()), 221184);
  EXPECT_EQ(at(ss.smem_scale.data()), 229376);
  EXPECT_EQ(at(ss.smem_max.data()), 0);
  EXPECT_EQ(at(ss.smem_sum.data()), 1024);
  EXPECT_EQ(at(ss.smem_o.data()), 2048);
}

// Descriptors the kernel's tiled MMAs build for its shared tiles, written out by one warpgroup.
template <class KT>
VESK_KERNEL(128)
descriptor_probe_kernel(uint64_t* out) {
  using namespace cute;
  VESK_DYNAMIC_SHARED(char, smem);
  auto& ss = *reinterpret_cast<vesk::SharedStorageMLA<KT>*>(smem);
  typename KT::TiledMma tiled_mma;
  auto thr_mma = tiled_mma.get_thread_slice(threadIdx.x);
  Tensor tSrQ = thr_mma.partition_fragment_A(
      make_tensor(make_smem_ptr(ss.smem_q.data()), typename KT::SmemLayoutQ{}));
  Tensor tSrK = thr_mma.partition_fragment_B(
      make_tensor(make_smem_ptr(ss.smem_k.data()), typename KT::SmemLayoutK{}));
  typename KT::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(threadIdx.x);
  Tensor tOrVt = thr_mma_o.partition_fragment_B(
      make_tensor(make_smem_ptr(ss.smem_k.data() + 256 * 64),
                  typename KT::SmemLayoutVtHalf{}));  // value columns 256..511
  if (threadIdx.x == 0) {
    for (int k = 0; k < 36; ++k) out[k] = tSrQ(0, 0, k).desc_;
    for (int k = 0; k < 36; ++k) out[36 + k] = tSrK(0, 0, k).desc_;
    for (int k = 0; k < 4; ++k) out[72 + k] = tOrVt(0, 0, k).desc_;
  }
}

// The documented encodings: K-major SW128 (SBO 1024, LBO 1, k-step kk at (kk/4)*8192 +
// (kk%4)*32) and the MN-major value view (LBO 8192, SBO 1024, 2048 bytes per 16 keys).
TEST(AttentionLayout, DescriptorsOfTheSharedTiles) {
  vesk::sim::reset_device();
  std::vector<uint64_t> d(76, 0);
  auto kernel = &descriptor_probe_kernel<Bf16Traits>;
  ASSERT_EQ(
      vesk::rt::cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 230400),
      cudaSuccess);
  ASSERT_EQ(vesk_test::run_kernel(kernel, dim3(1), dim3(128), 230400, d.data()), cudaSuccess);
  ASSERT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  auto start = [](uint64_t x) { return uint32_t(x & 0x3FFF) << 4; };
  auto lbo = [](uint64_t x) { return uint32_t((x >> 16) & 0x3FFF); };
  auto sbo = [](uint64_t x) { return uint32_t((x >> 32) & 0x3FFF); };
  auto mode = [](uint64_t x) { return uint32_t(x >> 62); };
  auto base_offset = [](uint64_t x) { return uint32_t((x >> 49) & 7); };
  const uint32_t q0 = start(d[0]);
  EXPECT_EQ(q0 % 1024, 0u);
  for (int kk = 0; kk < 36; ++kk) {
    for (int op = 0; op < 2; ++op) {
      const uint64_t x = d[36 * op + kk];
      EXPECT_EQ(start(x), q0 + op * 73728 + (kk / 4) * 8192 + (kk % 4) * 32) << op << " " << kk;
      EXPECT_EQ(lbo(x), 1u);
      EXPECT_EQ(sbo(x), 64u);
      EXPECT_EQ(mode(x), 1u);
      EXPECT_EQ(base_offset(x), 0u);
    }
  }
  for (int k = 0; k < 4; ++k) {
    const uint64_t x = d[72 + k];
    EXPECT_EQ(start(x), q0 + 73728 + 32768 + k * 2048) << k;
    EXPECT_EQ(lbo(x), 512u);
    EXPECT_EQ(sbo(x), 64u);
    EXPECT_EQ(mode(x), 1u);
  }
}

// ------------------------------------------------------------------------------ FP8 cache

using Fp8Bf16Traits = Vesk_fwd_kernel_traits_mla_fp8<Bf16Traits>;
using Fp8Tile = vesk::mla::Fp8KeyTile<Fp8Bf16Traits>;

// The device's e4m3 -> float16 conversion, every pair of codes, against the exact values.
TEST(Fp8Cache, E4m3PairsConvertExactlyToFloat16) {
  int nan_codes = 0;
  for (uint32_t x = 0; x < 65536; ++x) {
    const uint32_t h2 = vesk::dev::e4m3x2_to_f16x2(static_cast<uint16_t>(x));
    for (int half = 0; half < 2; ++half) {
      const double want = e4m3_value(static_cast<uint8_t>(x >> (8 * half)));
      const double got =
          double(float(cutlass::half_t::bitcast(static_cast<uint16_t>(h2 >> (16 * half)))));
      if (std::isnan(want)) {
        nan_codes += half == 0 && (x >> 8) == 0;
        ASSERT_TRUE(std::isnan(got)) << std::hex << x;
      } else {
        ASSERT_EQ(got, want) << std::hex << x << " half " << half;
        ASSERT_EQ(std::signbit(got), std::signbit(want)) << std::hex << x;
      }
    }
  }
  EXPECT_EQ(nan_codes, 2);  // 0x7F and 0xFF
}

// The device's float -> float16 pair conversion: every float16 value maps to itself, a float
// between two neighbours goes to the nearer one and a midpoint to the even one, overflow gives
// infinity; also the binade [2^-45, 2^-44), which rounds to (signed) zero.
TEST(Fp8Cache, FloatPairsRoundToNearestEvenFloat16) {
  auto to_half = [](float x) {
    return static_cast<uint16_t>(vesk::dev::f32x2_to_f16x2(x, 0.f) & 0xFFFF);
  };
  auto value = [](uint32_t h) {
    return double(float(cutlass::half_t::bitcast(static_cast<uint16_t>(h))));
  };
  for (uint32_t h = 0; h < 0x7C00; ++h) {  // finite non-negative float16 values
    for (const uint32_t sign : {0u, 0x8000u}) {
      const double v = value(h | sign);
      ASSERT_EQ(to_half(float(v)), h | sign) << std::hex << h;
      ASSERT_EQ(vesk::dev::f32x2_to_f16x2(0.f, float(v)) >> 16, h | sign);
      if (h + 1 == 0x7C00) continue;
      const double mid = 0.5 * (v + value((h + 1) | sign));  // exact in float
      const uint32_t even = (h % 2 == 0 ? h : h + 1) | sign;
      ASSERT_EQ(to_half(float(mid)), even) << std::hex << h;
      ASSERT_EQ(to_half(std::nextafter(float(mid), 0.f)), h | sign) << std::hex << h;
      ASSERT_EQ(to_half(std::nextafter(float(mid), sign ? -1e30f : 1e30f)), (h + 1) | sign)
          << std::hex << h;
    }
  }
  EXPECT_EQ(to_half(70000.f), 0x7C00);
  EXPECT_EQ(to_half(-1e30f), 0xFC00);
  EXPECT_EQ(to_half(std::ldexp(1.5f, -45)), 0x0000);
  EXPECT_EQ(to_half(-std::ldexp(1.f, -45)), 0x8000);
  EXPECT_EQ(to_half(std::nanf("")) & 0x7C00, 0x7C00);
  EXPECT_NE(to_half(std::nanf("")) & 0x3FF, 0);
}

// The device's conversion of a word's four e4m3 codes: bytes 0, 1 as e4m3x2_to_f16x2 of the low
// half, bytes 2, 3 of the high half; every code in every byte position.
TEST(Fp8Cache, E4m3QuadsConvertAsTheirTwoPairs) {
  for (uint32_t x = 0; x < 65536; ++x) {
    for (const uint32_t w : {x | (x << 16), x | ((x ^ 0xA55Au) << 16), (x << 16) | (x >> 3)}) {
      uint32_t lo = 0, hi = 0;
      vesk::dev::e4m3x4_to_f16x4(w, lo, hi);
      ASSERT_EQ(lo, vesk::dev::e4m3x2_to_f16x2(static_cast<uint16_t>(w & 0xFFFF))) << std::hex << w;
      ASSERT_EQ(hi, vesk::dev::e4m3x2_to_f16x2(static_cast<uint16_t>(w >> 16))) << std::hex << w;
      for (int b = 0; b < 4; ++b) {
        const double want = e4m3_value(static_cast<uint8_t>(w >> (8 * b)));
        const uint32_t h2 = b < 2 ? lo : hi;
        const double got =
            double(float(cutlass::half_t::bitcast(static_cast<uint16_t>(h2 >> (16 * (b % 2))))));
        if (std::isnan(want))
          ASSERT_TRUE(std::isnan(got)) << std::hex << w << " byte " << b;
        else
          ASSERT_TRUE(got == want && std::signbit(got) == std::signbit(want))
              << std::hex << w << " byte " << b;
      }
    }
  }
}

// The loader's placement: its offsets are SmemLayoutKCopy's; over the threads the output units
// and rope units cover the 64 x 576 tile exactly once; each thread's staged e4m3 units and scales
// lie inside its own output units, a piece writes none of the other piece's staged bytes and
// overwrites its own only after reading them (why conversion needs no barrier, and why the pieces
// can land and convert one by one); the eight threads of a group touch eight different 16-byte
// units of their 128-byte rows in every access (no bank conflict).
TEST(Fp8Cache, TileBytesLandInsideTheUnitsTheirThreadConverts) {
  using namespace cute;
  alignas(1024) static cutlass::bfloat16_t tile[64 * 576];
  Tensor sK = make_tensor(make_smem_ptr(tile), Fp8Bf16Traits::SmemLayoutKCopy{});
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 576; c += 8)
      ASSERT_EQ(Fp8Tile::unit_offset(r, c),
                reinterpret_cast<const char*>(&sK(r, c)) - reinterpret_cast<const char*>(tile));
  auto rows_of = [](int threads, int t) {
    std::vector<int> rows;
    for (int p = 0; p < 64 * 4 / threads; ++p)
      rows.push_back(threads == 128 ? Fp8Tile::row<128>(t, p) : Fp8Tile::row<256>(t, p));
    return rows;
  };
  for (const int threads : {128, 256}) {
    SCOPED_TRACE(threads);
    std::vector<int> owner(64 * 576 / 8, -1);
    for (int t = 0; t < threads; ++t) {
      const int j = Fp8Tile::lane(t);
      for (const int r : rows_of(threads, t)) {
        std::vector<int> own;
        for (int k = 0; k < 8; ++k)
          for (int h = 0; h < 2; ++h) own.push_back(Fp8Tile::output_unit(r, j, k, h));
        for (int h = 0; h < 2; ++h) own.push_back(Fp8Tile::rope_unit(r, j, h));
        for (int off : own) {
          ASSERT_EQ(owner[off / 16], -1) << "unit at " << off << " written by two threads";
          owner[off / 16] = t;
        }
        // Piece s: its scales and e4m3 units k = 4s .. 4s + 3.
        for (int s = 0; s < 2; ++s) {
          std::vector<int> landed = {Fp8Tile::scale_unit(r, j, s)};
          for (int k = 4 * s; k < 4 * s + 4; ++k) landed.push_back(Fp8Tile::staged_unit(r, j, k));
          for (size_t a = 0; a < landed.size(); ++a) {
            EXPECT_NE(std::find(own.begin(), own.end(), landed[a]), own.end())
                << "thread " << t << " row " << r;
            for (size_t b = 0; b < a; ++b) EXPECT_NE(landed[a], landed[b]);
          }
          // The outputs of unit k (written after its staged unit and the scales are read) never
          // hit the staged bytes of another unit of either piece or the other piece's scales.
          for (int k = 4 * s; k < 4 * s + 4; ++k)
            for (int h = 0; h < 2; ++h) {
              const int out = Fp8Tile::output_unit(r, j, k, h);
              for (int k2 = 0; k2 < 8; ++k2)
                if (k2 != k) EXPECT_NE(out, Fp8Tile::staged_unit(r, j, k2)) << r << " " << k;
              EXPECT_NE(out, Fp8Tile::scale_unit(r, j, 1 - s)) << r << " " << k;
            }
        }
      }
    }
    for (size_t u = 0; u < owner.size(); ++u)
      ASSERT_NE(owner[u], -1) << "unit " << u << " never written";
    // Banks: each access of the eight threads of a group (one unit of each thread's rows).
    auto distinct_units = [](std::vector<int> offs) {
      for (int& o : offs) o = (o % 128) / 16;
      std::sort(offs.begin(), offs.end());
      return std::unique(offs.begin(), offs.end()) == offs.end();
    };
    for (int g8 = 0; g8 < threads / 8; ++g8)
      for (int p = 0; p < 64 * 4 / threads; ++p) {
        auto access = [&](auto unit_of) {
          std::vector<int> offs;
          for (int t = 8 * g8; t < 8 * g8 + 8; ++t)
            offs.push_back(unit_of(rows_of(threads, t)[p], Fp8Tile::lane(t)));
          return distinct_units(offs);
        };
        for (int k = 0; k < 8; ++k)
          for (int h = 0; h < 2; ++h)
            EXPECT_TRUE(access([&](int r, int j) { return Fp8Tile::output_unit(r, j, k, h); }))
                << g8 << " " << k << " " << h;
        for (int h = 0; h < 2; ++h) {
          EXPECT_TRUE(access([&](int r, int j) { return Fp8Tile::rope_unit(r, j, h); }));
          EXPECT_TRUE(access([&](int r, int j) { return Fp8Tile::scale_unit(r, j, h); }));
        }
      }
  }
}

// The loader on its own, as any schedule would call it: kThreads threads issue the copies of one
// page, each waits for its own copies and converts, then the tile is published; the buffer then
// holds the dequantised rows in SmemLayoutKCopy, zeros from `rows` on, for 128 and 256 threads.
template <class KT, int kThreads>
VESK_KERNEL(kThreads)
fp8_tile_probe_kernel(const uint8_t* page, int rows, typename KT::Element* out) {
  VESK_DYNAMIC_SHARED(char, smem);
  auto* buffer = reinterpret_cast<typename KT::Element*>(smem);
  using Tile = vesk::mla::Fp8KeyTile<KT>;
  Tile::template issue<kThreads>(buffer, page, vesk::config::kFp8RowBytes, rows, threadIdx.x);
  vesk::dev::cp_async_wait<0>();
  Tile::template convert<kThreads>(buffer, threadIdx.x);
  __syncthreads();
  for (int x = threadIdx.x; x < 64 * 576; x += kThreads) out[x] = buffer[x];
}

template <class Element, int kThreads>
void expect_probe_tile(int rows) {
  SCOPED_TRACE(std::to_string(kThreads) + " threads, " + std::to_string(rows) + " rows");
  vesk::sim::reset_device();
  using KT =
      Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>>;
  // One page of one head: a one-sequence batch of 64 keys gives its FP8 rows and their values.
  Batch<Element> t({"probe", false, {64}, 1, 1, 1, 1, Pages::shuffled, 0.125, 51, true});
  const int page = t.block_table[0];
  const uint8_t* src = t.cache8.data() + size_t(page) * 64 * vesk::config::kFp8RowBytes;
  std::vector<Element> out(64 * 576, Element(kSentinel));
  auto kernel = &fp8_tile_probe_kernel<KT, kThreads>;
  ASSERT_EQ(
      vesk::rt::cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 73728),
      cudaSuccess);
  ASSERT_EQ(vesk_test::run_kernel(kernel, dim3(1), dim3(kThreads), 73728, src, rows, out.data()),
            cudaSuccess);
  ASSERT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  ASSERT_TRUE(vesk::sim::reports().empty()) << joined_reports();
  using namespace cute;
  Tensor sK = make_tensor(out.data(), typename KT::SmemLayoutKCopy{});
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 576; ++c) {
      const float want = r < rows ? float(t.cache[size_t(page * 64 + r) * 576 + c]) : 0.f;
      ASSERT_EQ(float(sK(r, c)), want) << "row " << r << " column " << c;
    }
}

TEST(Fp8Cache, LoaderFillsTheKeyBufferForAnyThreadCount) {
  expect_probe_tile<cutlass::bfloat16_t, 128>(64);
  expect_probe_tile<cutlass::half_t, 128>(37);
  expect_probe_tile<cutlass::bfloat16_t, 256>(1);
  expect_probe_tile<cutlass::half_t, 256>(64);
}

// One key per sequence: the softmax weight is exactly 1, so every output row is the dequantised
// latent of its key exactly: Element(float(e4m3) x its group's scale), one rounding, for
// both query types. Besides the random groups: a group of zeros, a float32-subnormal scale and a
// large one.
template <class Element>
void expect_single_key_rows_exact() {
  vesk::sim::reset_device();
  Batch<Element> t({"fp8_single_keys", false, std::vector<int>(24, 1), 1, 2, 1, 4, Pages::shuffled,
                    0.125, 41, true});
  auto row_of = [&](int b) { return size_t(t.key(b, 0, 0) - t.cache.data()) / kHeadDim; };
  t.set_fp8_group(row_of(1), 2, 1.f, true);
  t.set_fp8_group(row_of(2), 0, 3e-41f, false);
  t.set_fp8_group(row_of(3), 3, 21.75f, false);
  Vesk_fwd_mla_params p = t.params();
  launch(t, p);
  ASSERT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  ASSERT_TRUE(vesk::sim::reports().empty()) << joined_reports();
  for (int b = 0; b < t.batch; ++b)
    for (int i = 0; i < t.seqlen_q; ++i) {
      const Element* v = t.key(b, 0, 0);
      const Element* o = t.out_row(b, i, 0);
      // Equal values (a -0 latent comes out +0: the float accumulators start at +0).
      for (int d = 0; d < kHeadDimV; ++d)
        ASSERT_EQ(float(o[d]), float(v[d])) << "b=" << b << " i=" << i << " d=" << d;
    }
}
TEST(Fp8Cache, SingleKeyOutputIsExactlyTheDequantisedLatent) {
  expect_single_key_rows_exact<cutlass::bfloat16_t>();
  expect_single_key_rows_exact<cutlass::half_t>();
}

}  // namespace
