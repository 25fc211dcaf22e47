// The split combine kernel launched directly on the simulated device: merges against a float64
// merge of the same partials, sequences it must leave alone, the capacity assertion and 64-bit
// accumulator offsets.
#include <gtest/gtest.h>

#include <sstream>

#include "mla_reference.h"
#include "vesk_mla/launch/attention.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/runtime.h"

namespace {

using namespace mla_test;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Split partials of a batch: sequence b has splits[b].size() splits; split i of b carries the
// log-sum-exp splits[b][i] (plus 0.25 per row) and a random partial row per (head, query row).
template <class Element>
struct Partials {
  int batch, seqlen_q, heads, hs;
  int slot_shift;
  std::vector<std::vector<float>> splits;
  std::vector<int> num_splits;
  std::vector<float> lse_accum, out_accum, lse;
  std::vector<Element> out;
  int64_t out_batch_stride;

  Partials(std::vector<std::vector<float>> s, int seqlen_q_, int heads_, int shift = 0,
           uint32_t seed = 11)
      : batch(int(s.size())),
        seqlen_q(seqlen_q_),
        heads(heads_),
        hs(seqlen_q_ * heads_),
        slot_shift(shift),
        splits(std::move(s)) {
    num_splits.assign(batch + 1, shift);
    for (int b = 0; b < batch; ++b) num_splits[b + 1] = num_splits[b] + int(splits[b].size());
    const size_t slots = size_t(num_splits[batch] - shift);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.f, 1.f);
    lse_accum.assign(slots * hs, 0.f);
    out_accum.resize(slots * hs * kHeadDimV);
    for (auto& x : out_accum) x = uni(rng);
    for (int b = 0; b < batch; ++b)
      for (size_t i = 0; i < splits[b].size(); ++i)
        for (int r = 0; r < hs; ++r)
          lse_accum[(size_t(num_splits[b] - shift) + i) * hs + r] = splits[b][i] + 0.25f * r;
    out_batch_stride = int64_t(seqlen_q + kGuardRows) * heads * kHeadDimV;
    out.assign(size_t(batch) * out_batch_stride, Element(kSentinel));
    lse.assign(size_t(batch) * hs, kSentinel);
  }

  // The buffers a launch may touch, for the simulator's bounds checks.
  void register_buffers(vesk::sim::GlobalBuffers& g) const {
    g.add(num_splits, "num_splits").add(lse_accum, "softmax_lse_accum").add(out_accum, "out_accum");
    g.add(lse, "softmax_lse").add(out, "out");
  }

  Vesk_fwd_mla_params params() {
    // Only what the combine kernel reads; the attention operands stay null.
    vesk::launch::AttentionCall c;
    c.batch_size = batch;
    c.seqlen_q = seqlen_q;
    c.num_heads = heads;
    c.head_size_v = kHeadDimV;
    c.num_splits = num_splits.data();
    c.softmax_lse_accum = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(lse_accum.data()) -
                                                   uintptr_t(slot_shift) * hs * sizeof(float));
    c.out_accum = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(out_accum.data()) -
                                           uintptr_t(slot_shift) * hs * kHeadDimV * sizeof(float));
    c.out = {out.data(), out_batch_stride, int64_t(heads) * kHeadDimV, kHeadDimV};
    c.softmax_lse = lse.data();
    c.num_accum_slots = num_splits[batch];
    return vesk::launch::make_record(c);
  }

  // Checks every row of the batch against the float64 merge; sequences with one split must
  // still hold the sentinel, and those with none (no plan gives a sequence zero splits) are NaN.
  void check(const std::string& name) {
    const double u = unit_roundoff<Element>();
    int bad = 0;
    std::ostringstream why;
    auto fail = [&](const std::string& w) {
      if (bad++ < 8) why << w << "\n";
    };
    for (int b = 0; b < batch; ++b) {
      const int n = int(splits[b].size());
      for (int h = 0; h < heads; ++h)
        for (int r = 0; r < seqlen_q; ++r) {
          const int rem = h * seqlen_q + r;
          const float got_lse = lse[size_t(b) * hs + rem];
          const Element* o =
              out.data() + b * out_batch_stride + (int64_t(r) * heads + h) * kHeadDimV;
          const std::string at = name + " b=" + std::to_string(b) + " h=" + std::to_string(h) +
                                 " r=" + std::to_string(r) + ": ";
          if (n == 1) {
            if (got_lse != kSentinel) fail(at + "one-split lse written");
            for (int d = 0; d < kHeadDimV; ++d)
              if (float(o[d]) != float(Element(kSentinel))) {
                fail(at + "one-split row written");
                break;
              }
            continue;
          }
          if (n == 0) {
            if (!std::isnan(got_lse)) fail(at + "zero-split lse " + std::to_string(got_lse));
            for (int d = 0; d < kHeadDimV; ++d)
              if (!std::isnan(float(o[d]))) {
                fail(at + "zero-split row not NaN");
                break;
              }
            continue;
          }
          std::vector<double> l(n);
          double m = -std::numeric_limits<double>::infinity();
          for (int i = 0; i < n; ++i) {
            l[i] = lse_accum[(size_t(num_splits[b] - slot_shift) + i) * hs + rem];
            m = std::max(m, l[i]);
          }
          double sum = 0;
          for (int i = 0; i < n; ++i) sum += m == -INFINITY ? 0.0 : std::exp(l[i] - m);
          const double L = sum == 0 ? std::numeric_limits<double>::infinity() : m + std::log(sum);
          // float32 merge of n partials (partial rows within [-1, 1]), then one rounding to the
          // element type.
          const double tol_f = (n + 4) * std::ldexp(1.0, -23);
          if (std::isinf(L) ? got_lse != kInf
                            : !(std::fabs(got_lse - L) <= tol_f * (1 + std::fabs(L))))
            fail(at + "lse " + std::to_string(got_lse) + " vs " + std::to_string(L));
          for (int d = 0; d < kHeadDimV; ++d) {
            double ref = 0;
            if (!std::isinf(L))
              for (int i = 0; i < n; ++i)
                ref += std::exp(l[i] - L) *
                       out_accum[((size_t(num_splits[b] - slot_shift) + i) * hs + rem) * kHeadDimV +
                                 d];
            // Weights from the differences to the largest lse carry a few float32 roundings
            // whatever L's magnitude; the partial rows are within [-1, 1].
            if (!(std::fabs(double(float(o[d])) - ref) <= u * std::fabs(ref) + tol_f)) {
              fail(at + "out[" + std::to_string(d) + "] " + std::to_string(float(o[d])) + " vs " +
                   std::to_string(ref));
              break;
            }
          }
        }
      for (int r = seqlen_q; r < seqlen_q + kGuardRows; ++r)
        for (int d = 0; d < heads * kHeadDimV; ++d)
          if (float(out[b * out_batch_stride + int64_t(r) * heads * kHeadDimV + d]) !=
              float(Element(kSentinel))) {
            fail(name + " guard row written");
            break;
          }
    }
    EXPECT_EQ(bad, 0) << why.str();
  }
};

template <class Element>
cudaError_t launch_combine(int capacity, Vesk_fwd_mla_params& p) {
  const dim3 grid(p.batch_size * p.num_heads * p.seqlen_q), block(128);
  auto go = [&](auto kernel) { return vesk_test::run_kernel(kernel, grid, block, 0, p); };
  switch (capacity) {
    case 32:
      return go(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 32>);
    case 64:
      return go(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 64>);
    case 96:
      return go(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 96>);
    case 128:
      return go(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 128>);
    default:
      return go(&vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 160>);
  }
}

std::vector<float> ramp(int n, float step) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = 3.f - step * float((i * 7) % n);
  return v;
}

struct CombineCase {
  std::string name;
  bool fp16;
  int capacity;
  std::vector<std::vector<float>> splits;  // per sequence, the log-sum-exp of each split
};

void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineVsReference : public ::testing::TestWithParam<CombineCase> {};

template <class Element>
void run_combine_case(const CombineCase& c) {
  vesk::sim::reset_device();
  Partials<Element> t(c.splits, 2, 2);
  vesk::sim::GlobalBuffers globals;
  t.register_buffers(globals);
  Vesk_fwd_mla_params p = t.params();
  EXPECT_EQ(launch_combine<Element>(c.capacity, p), cudaSuccess);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty());
  t.check(c.name);
}

TEST_P(CombineVsReference, MergesSplitsByLogSumExp) {
  if (GetParam().fp16)
    run_combine_case<cutlass::half_t>(GetParam());
  else
    run_combine_case<cutlass::bfloat16_t>(GetParam());
}

// Each case mixes sequences the kernel must merge with one it must leave alone (one split).
const CombineCase kCombineCases[] = {
    {"equal_lse_halves", false, 32, {{1.5f, 1.5f}, {0.5f}}},
    {"zero_and_minus_inf", true, 32, {{0.f, -kInf}, {2.f}}},
    {"all_minus_inf", false, 32, {{-kInf, -kInf, -kInf}, {1.f}}},
    {"no_splits", true, 32, {{}, {0.25f}, {}}},
    {"three_and_five", false, 64, {{0.3f, -2.f, 4.f}, {1.f, 9.f, -3.f, 0.f, 2.5f}, {7.f}}},
    {"far_apart", true, 96, {{80.f, -80.f, 0.f, 79.f}, {-1.f}}},
    // Large scores: float32 rounds the merged lse to a multiple of 2 here, so weights formed
    // against it (exp(lse_i - lse)) would be off by up to e.
    {"large_lse", false, 32, {{2.5e7f, 2.5e7f + 2.f, 2.5e7f - 2.f, 2.5e7f + 4.f, 2.5e7f}, {1.f}}},
    {"full_capacity_32", false, 32, {ramp(32, 0.5f), {3.f}}},
    {"capacity_64_with_33", true, 64, {ramp(33, 0.25f), {1.f}}},
    {"capacity_128_with_97", false, 128, {ramp(97, 0.1f), ramp(4, 1.f)}},
    {"full_capacity_160", true, 160, {ramp(160, 0.05f), {0.f}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CombineVsReference, ::testing::ValuesIn(kCombineCases),
                         [](const auto& info) { return info.param.name; });

// Split counts the combine cannot merge: one split too many for the capacity, and slots past
// the accumulators (num_splits from another plan). The row comes out NaN with NaN lse, without a
// trap and without reading the accumulators; the other sequence merges as usual.
TEST(Combine, SplitsItCannotMergeGiveNanRows) {
  struct BadSlots {
    const char* name;
    int capacity;         // combine instance
    int slots_shortfall;  // accumulator slots the record claims fewer than num_splits uses
  };
  for (const BadSlots& c : {BadSlots{"more splits than capacity", 32, 0},
                            BadSlots{"slots past the accumulators", 64, 1}}) {
    SCOPED_TRACE(c.name);
    vesk::sim::reset_device();
    Partials<cutlass::bfloat16_t> t({{0.5f, 1.f}, ramp(33, 0.5f)}, 1, 1);
    vesk::sim::GlobalBuffers globals;
    t.register_buffers(globals);
    Vesk_fwd_mla_params p = t.params();
    p.num_accum_slots -= c.slots_shortfall;
    EXPECT_EQ(launch_combine<cutlass::bfloat16_t>(c.capacity, p), cudaSuccess);
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(vesk::sim::reports().empty());
    EXPECT_TRUE(std::isnan(t.lse[1])) << t.lse[1];
    const cutlass::bfloat16_t* o = t.out.data() + t.out_batch_stride;
    for (int d = 0; d < kHeadDimV; ++d) ASSERT_TRUE(std::isnan(float(o[d]))) << d;
    // Sequence 0 is merged normally.
    EXPECT_NEAR(t.lse[0], std::log(std::exp(0.5) + std::exp(1.0)), 1e-5);
  }
  vesk::sim::reset_device();
}

// A NaN split log-sum-exp (a partial that met a NaN key or query) makes the merged row and its
// lse NaN: the maximum over the splits skips NaN, the sum must not.
TEST(Combine, NanSplitGivesNanRow) {
  for (int nan_split : {0, 2}) {
    vesk::sim::reset_device();
    Partials<cutlass::half_t> t({{0.5f, 1.f, -0.5f}, {0.25f, 2.f}}, 1, 1);
    t.lse_accum[size_t(nan_split) * t.hs] = NAN;
    Vesk_fwd_mla_params p = t.params();
    EXPECT_EQ(launch_combine<cutlass::half_t>(32, p), cudaSuccess);
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(std::isnan(t.lse[0])) << nan_split << ": " << t.lse[0];
    for (int d = 0; d < kHeadDimV; ++d) ASSERT_TRUE(std::isnan(float(t.out[d]))) << d;
    EXPECT_FALSE(std::isnan(t.lse[1]));
  }
}

// Slot 5000 of 1024 rows of 512 floats lies past 2^31 elements: offsets must be 64-bit.
TEST(Combine, AccumulatorOffsetsPastTwoToThe31) {
  vesk::sim::reset_device();
  Partials<cutlass::half_t> t({{0.5f, 1.f, -0.5f}}, 512, 2, 5000);
  vesk::sim::GlobalBuffers globals;
  t.register_buffers(globals);
  Vesk_fwd_mla_params p = t.params();
  EXPECT_EQ(launch_combine<cutlass::half_t>(32, p), cudaSuccess);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty());
  t.check("offsets");
}

}  // namespace
