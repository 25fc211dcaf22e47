// Tile scheduler kernel and its launcher on the simulated device: exact plans for small batches,
// the plan's invariants on random batches, and the launcher's and kernel's failure reports.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_mla/launch/host_plan.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_sim/runtime.h"
#include "launch_error.h"
#include "test_support.h"

// The plan's part records compare and print by the five ints the scheduler writes.
using Record = SchedulerPart;
bool operator==(const Record& a, const Record& b) {
  return a.begin_idx == b.begin_idx && a.begin_seqlen == b.begin_seqlen && a.end_idx == b.end_idx &&
         a.end_seqlen == b.end_seqlen && a.begin_n_split_idx == b.begin_n_split_idx;
}
void PrintTo(const Record& r, std::ostream* os) {
  *os << "(" << r.begin_idx << ", " << r.begin_seqlen << ", " << r.end_idx << ", " << r.end_seqlen
      << ", " << r.begin_n_split_idx << ")";
}

namespace {

using vesk::config::kPageBlockSize;
constexpr int kOverhead = vesk::config::kSplitOverheadBlocks;
// Fill value of every output int before a launch: shows ints the kernel failed to write.
constexpr int kUnwritten = 0x5eed5eed;

struct Plan {
  std::vector<Record> records;
  std::vector<int> num_splits;
};

Mla_metadata_params make_params(std::vector<int>& seqlens, std::vector<int>& metadata,
                                std::vector<int>& num_splits, int parts) {
  return vesk::launch::make_scheduler_record(seqlens.data(), static_cast<int>(seqlens.size()),
                                             metadata.data(), num_splits.data(), parts);
}

// Runs the launcher as get_mla_metadata does and reads the plan back.
Plan schedule(std::vector<int> seqlens, int parts) {
  std::vector<int> metadata(static_cast<size_t>(parts) * TileSchedulerMetaDataSize, kUnwritten);
  std::vector<int> num_splits(seqlens.size() + 1, kUnwritten);
  Mla_metadata_params params = make_params(seqlens, metadata, num_splits, parts);
  vesk::sim::GlobalBuffers globals;
  globals.add(seqlens, "seqlens_k")
      .add(metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits");
  get_mla_metadata_func(params, nullptr);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty());
  Plan plan;
  for (int p = 0; p < parts; ++p) {
    const int* r = &metadata[p * TileSchedulerMetaDataSize];
    plan.records.push_back(reinterpret_cast<const SchedulerPart*>(metadata.data())[p]);
    // Ints 5-7 identify the plan: the batch size, and the key lengths of the part's first and last
    // sequence (0 in a part without sequences).
    const bool has_sequences = r[0] <= r[2];
    EXPECT_EQ(r[5], static_cast<int>(seqlens.size())) << "part " << p;
    EXPECT_EQ(r[6], has_sequences ? seqlens.at(r[0]) : 0) << "part " << p;
    EXPECT_EQ(r[7], has_sequences ? seqlens.at(r[2]) : 0) << "part " << p;
  }
  plan.num_splits = num_splits;
  return plan;
}

// Checks the plan against what its readers rely on, without recomputing the walk:
//  - num_splits is a prefix array from 0 with at least one split per sequence, and the total
//    fits the batch_size + parts - 1 accumulator slots;
//  - each part covers a contiguous run of the batch; the pieces of every sequence, in part order,
//    chain from token 0 to its key length on 64-token boundaries, so every block is covered
//    exactly once, and carry the split indices 0, 1, 2, ... (at most one split per part);
//  - the split count of every sequence equals its number of pieces;
//  - empty parts only follow the end of the batch; no part costs more than its budget.
void expect_valid_plan(const std::vector<int>& seqlens, int parts, const Plan& plan) {
  const int batch = static_cast<int>(seqlens.size());
  ASSERT_EQ(plan.records.size(), static_cast<size_t>(parts));
  ASSERT_EQ(plan.num_splits.size(), static_cast<size_t>(batch + 1));
  ASSERT_EQ(plan.num_splits[0], 0);
  for (int i = 0; i < batch; ++i)
    ASSERT_GE(plan.num_splits[i + 1] - plan.num_splits[i], 1) << "sequence " << i;
  if (batch > 0) ASSERT_LE(plan.num_splits[batch], batch + parts - 1);

  long long total = 0;
  for (int len : seqlens)
    total += (static_cast<long long>(len) + kPageBlockSize - 1) / kPageBlockSize + kOverhead;
  const long long budget = (total + parts - 1) / parts + kOverhead;

  std::vector<int> covered(batch, 0);  // tokens covered so far, in part order
  std::vector<int> pieces(batch, 0);
  for (int p = 0; p < parts; ++p) {
    const Record& r = plan.records[p];
    if (r.begin_idx > r.end_idx) {
      EXPECT_EQ(r.begin_idx, batch) << "empty part " << p << " before the end of the batch";
      continue;
    }
    ASSERT_GE(r.begin_idx, 0);
    ASSERT_LT(r.end_idx, batch);
    long long cost = 0;
    for (int i = r.begin_idx; i <= r.end_idx; ++i) {
      const int begin = i == r.begin_idx ? r.begin_seqlen : 0;
      const int end = i == r.end_idx ? r.end_seqlen : seqlens[i];
      const int split = i == r.begin_idx ? r.begin_n_split_idx : 0;
      SCOPED_TRACE("part " + std::to_string(p) + ", sequence " + std::to_string(i));
      EXPECT_EQ(begin, covered[i]) << "pieces do not chain";
      EXPECT_EQ(split, pieces[i]) << "split index out of order";
      EXPECT_EQ(begin % kPageBlockSize, 0);
      EXPECT_TRUE(end % kPageBlockSize == 0 || end == seqlens[i]) << "end " << end;
      EXPECT_LE(end, seqlens[i]);
      if (seqlens[i] > 0) EXPECT_LT(begin, end) << "empty split of a non-empty sequence";
      cost +=
          (static_cast<long long>(end) - begin + kPageBlockSize - 1) / kPageBlockSize + kOverhead;
      covered[i] = end;
      ++pieces[i];
    }
    EXPECT_LE(cost, budget) << "part " << p;
  }
  for (int i = 0; i < batch; ++i) {
    EXPECT_EQ(covered[i], seqlens[i]) << "sequence " << i << " not covered to its end";
    EXPECT_EQ(pieces[i], plan.num_splits[i + 1] - plan.num_splits[i]) << "sequence " << i;
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { vesk::sim::reset_device(); }
  void TearDown() override { vesk::sim::reset_device(); }
};

struct PlanCase {
  const char* name;
  std::vector<int> seqlens;
  int parts;
  std::vector<Record> records;
  std::vector<int> num_splits;
};

TEST_F(SchedulerTest, ExactPlans) {
  const std::vector<PlanCase> cases = {
      {"four sequences over four parts",
       {1000, 200, 64, 3000},
       4,
       {{0, 0, 1, 64, 0}, {1, 64, 3, 512, 1}, {3, 512, 3, 1920, 1}, {3, 1920, 3, 3000, 2}},
       {0, 1, 3, 4, 7}},
      {"one long sequence cut into consecutive splits",
       {5000},
       3,
       {{0, 0, 0, 1792, 0}, {0, 1792, 0, 3584, 1}, {0, 3584, 0, 5000, 2}},
       {0, 3}},
      {"more parts than work: trailing empty parts",
       {100, 100},
       8,
       {{0, 0, 0, 100, 0},
        {1, 0, 1, 100, 0},
        {2, 0, 1, 100, 0},
        {2, 0, 1, 100, 0},
        {2, 0, 1, 100, 0},
        {2, 0, 1, 100, 0},
        {2, 0, 1, 100, 0},
        {2, 0, 1, 100, 0}},
       {0, 1, 2}},
      {"several whole sequences per part",
       std::vector<int>(10, 64),
       3,
       {{0, 0, 3, 64, 0}, {4, 0, 7, 64, 0}, {8, 0, 9, 64, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // payload 10: sequence 0 costs exactly 10 and completes; the next part starts afresh.
      {"cost equal to the budget completes the sequence",
       {300, 0},
       3,
       {{0, 0, 0, 300, 0}, {1, 0, 1, 0, 0}, {2, 0, 1, 0, 0}},
       {0, 1, 2}},
      // payload 13: after sequence 0 (cost 8) exactly the overhead is left, so sequence 1 is not
      // cut.
      {"leftover of one overhead does not cut the next sequence",
       {192, 650},
       3,
       {{0, 0, 0, 192, 0}, {1, 0, 1, 512, 0}, {1, 512, 1, 650, 1}},
       {0, 1, 3}},
      // Zero-length sequences cost one overhead each and end their part with end_seqlen 0.
      {"zero-length sequences",
       {0, 0},
       3,
       {{0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}, {2, 0, 1, 0, 0}},
       {0, 1, 2}},
      {"one part takes the whole batch", {1, 640, 100000}, 1, {{0, 0, 2, 100000, 0}}, {0, 1, 2, 3}},
      // No key length to take end_seqlen from: the scheduler stores 0.
      {"empty batch", {}, 3, {{0, 0, -1, 0, 0}, {0, 0, -1, 0, 0}, {0, 0, -1, 0, 0}}, {0}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = schedule(c.seqlens, c.parts);
    EXPECT_EQ(plan.records, c.records);
    EXPECT_EQ(plan.num_splits, c.num_splits);
    expect_valid_plan(c.seqlens, c.parts, plan);
  }
}

// Key lengths drawn from a mix that hits zero, exact multiples of the block, one token past a
// block, short and long sequences; batch sizes and part counts over their whole range.
TEST_F(SchedulerTest, RandomBatchesGiveValidPlans) {
  std::mt19937 rng(20261220);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto random_length = [&] {
    switch (pick(0, 5)) {
      case 0:
        return 0;
      case 1:
        return kPageBlockSize * pick(1, 500);
      case 2:
        return kPageBlockSize * pick(0, 500) + 1;
      case 3:
        return pick(1, 200);
      default:
        return pick(0, 40000);
    }
  };
  for (int round = 0; round < 400; ++round) {
    // Mostly small batches (cheap), some up to the limit.
    const int batch = round % 10 == 0 ? pick(1, MaxBatchSize - 1) : pick(1, 64);
    const int parts = round % 7 == 0 ? pick(1, 4) : pick(1, 160);
    std::vector<int> seqlens(batch);
    for (int& len : seqlens) len = random_length();
    SCOPED_TRACE("round " + std::to_string(round) + ": batch " + std::to_string(batch) +
                 ", parts " + std::to_string(parts));
    expect_valid_plan(seqlens, parts, schedule(seqlens, parts));
    if (HasFailure()) return;
  }
}

TEST_F(SchedulerTest, LargestBatchIsScheduled) {
  std::vector<int> seqlens(MaxBatchSize - 1);
  for (size_t i = 0; i < seqlens.size(); ++i) seqlens[i] = static_cast<int>((i * 7919) % 20000);
  for (int parts : {1, 132, 160}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    expect_valid_plan(seqlens, parts, schedule(seqlens, parts));
  }
}

// Key lengths at the int32 limit: the batch's cost exceeds the int32 range, the plan must not.
TEST_F(SchedulerTest, KeyLengthsAtTheInt32Limit) {
  constexpr int kLongest = std::numeric_limits<int>::max();
  const std::vector<int> full(MaxBatchSize - 1, kLongest);
  for (int parts : {1, 7, 160}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    expect_valid_plan(full, parts, schedule(full, parts));
    expect_valid_plan({kLongest, 0, kLongest - 64}, parts,
                      schedule({kLongest, 0, kLongest - 64}, parts));
  }
}

// The launcher's guard for direct callers: it throws before the kernel is launched.
TEST_F(SchedulerTest, BatchOfMaxBatchSizeThrows) {
  std::vector<int> seqlens(MaxBatchSize, 64), metadata(8 * TileSchedulerMetaDataSize, kUnwritten),
      num_splits(MaxBatchSize + 1, kUnwritten);
  Mla_metadata_params params = make_params(seqlens, metadata, num_splits, 8);
  const std::string report =
      expect_launch_error([&] { get_mla_metadata_func(params, nullptr); },
                          "Assertion failed \\([^()]*vesk_mla/launch/scheduler\\.h:[0-9]+\\): "
                          "params\\.batch_size < MaxBatchSize");
  EXPECT_TRUE(
      vesk_test::names_line_with(report, "VESK_HOST_ASSERT(params.batch_size < MaxBatchSize);"));
  EXPECT_EQ(num_splits, std::vector<int>(MaxBatchSize + 1, kUnwritten));
}

// A batch the kernel cannot plan (no parts) fails the completion check, which reports through
// device printf and traps; the launcher throws the launch failure, clears it, and the thread's
// next plan is right. (A negative key length is planned as an empty sequence.)
TEST_F(SchedulerTest, FailedCompletionCheckThrowsAndTheNextPlanWorks) {
  struct Case {
    std::vector<int> seqlens;
    int parts;
  };
  for (const Case& c : {Case{{100}, 0}, Case{{64, 300}, 0}}) {
    std::vector<int> seqlens = c.seqlens,
                     metadata(std::max(1, c.parts) * TileSchedulerMetaDataSize),
                     num_splits(seqlens.size() + 1);
    Mla_metadata_params params = make_params(seqlens, metadata, num_splits, c.parts);
    ::testing::internal::CaptureStdout();
    const std::string report = expect_launch_error(
        [&] { get_mla_metadata_func(params, nullptr); },
        "CUDA error \\([^()]*vesk_mla/launch/scheduler\\.h:[0-9]+\\): unspecified launch failure");
    EXPECT_TRUE(vesk_test::names_line_with(report, "VESK_CUDA_CHECK("));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("now_idx == batch_size && now_block == 0 && now_n_split_idx == 0"),
              std::string::npos)
        << printed;
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess) << "the raised error stays behind";
    vesk::sim::reset_device();  // the reports of the fault
    expect_valid_plan({100, 700, 5}, 4, schedule({100, 700, 5}, 4));
  }
}

// One thread's scheduler fault is not another thread's error.
TEST_F(SchedulerTest, AFaultStaysWithTheThreadThatLaunched) {
  std::thread faulty([] {
    std::vector<int> seqlens{64, 6400, 300}, metadata(TileSchedulerMetaDataSize), num_splits(4);
    Mla_metadata_params params = make_params(seqlens, metadata, num_splits, 0);  // no parts: traps
    const cudaError_t launched =
        vesk_test::run_kernel(get_mla_metadata_kernel, dim3(1), dim3(32), 0, params);
    EXPECT_EQ(launched, cudaErrorLaunchFailure);
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorLaunchFailure)
        << "sticky on the launching thread";
  });
  faulty.join();
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  vesk::sim::reset_device();
  expect_valid_plan({1000, 64}, 8, schedule({1000, 64}, 8));
}

// The host's plan (checked mode compares plans with it) is the kernel's, int for int.
TEST_F(SchedulerTest, HostPlanIsTheKernelPlan) {
  std::mt19937 rng(7);
  std::vector<std::pair<std::vector<int>, int>> cases = {{{}, 4},
                                                         {{0}, 1},
                                                         {{100, 300}, 8},
                                                         {{164, 364}, 8},
                                                         {{64, -6400, 300}, 8},
                                                         {{4096, 2817, 1503, 640, 3333, 97}, 132},
                                                         {{1, 64, 65}, 160}};
  for (int r = 0; r < 20; ++r) {
    std::vector<int> lens(1 + rng() % 40);
    for (int& l : lens) l = static_cast<int>(rng() % 9000);
    cases.push_back({lens, 1 + static_cast<int>(rng() % 160)});
  }
  for (const auto& [lens, parts] : cases) {
    SCOPED_TRACE("batch " + std::to_string(lens.size()) + ", parts " + std::to_string(parts));
    const Plan device = schedule(lens, parts);
    const vesk::launch::HostPlan host = vesk::launch::host_plan(
        lens.data(), static_cast<int>(lens.size()), parts, kPageBlockSize, kOverhead);
    EXPECT_TRUE(host.complete);
    EXPECT_EQ(host.num_splits, device.num_splits);
    for (int p = 0; p < parts; ++p) {
      const SchedulerPart &h = host.parts[p], &d = device.records[p];
      EXPECT_EQ(0, std::memcmp(&h, &d, sizeof(SchedulerPart))) << "part " << p;
    }
  }
}

// A negative key length is planned as an empty sequence, by the kernel and the host alike: the
// plan of the batch with 0 in its place, but for the part ends that record the length itself.
TEST_F(SchedulerTest, NegativeKeyLengthsArePlannedAsEmptySequences) {
  constexpr int kMin = std::numeric_limits<int>::min();
  const std::vector<std::pair<std::vector<int>, int>> cases = {{{-1}, 1},
                                                               {{-64, 100}, 2},
                                                               {{300, -65, 64}, 4},
                                                               {{kMin, 1, -128}, 3},
                                                               {{700, -6400, -1, 130}, 8}};
  for (const auto& [lens, parts] : cases) {
    SCOPED_TRACE("batch " + ::testing::PrintToString(lens) + ", parts " + std::to_string(parts));
    std::vector<int> empty = lens;
    for (int& l : empty) l = std::max(l, 0);
    const Plan want = schedule(empty, parts), device = schedule(lens, parts);
    const vesk::launch::HostPlan host = vesk::launch::host_plan(
        lens.data(), static_cast<int>(lens.size()), parts, kPageBlockSize, kOverhead);
    EXPECT_TRUE(host.complete);
    EXPECT_EQ(host.num_splits, want.num_splits);
    EXPECT_EQ(device.num_splits, want.num_splits);
    for (int p = 0; p < parts; ++p) {
      Record expected = want.records[p];
      const bool ends_whole =
          expected.end_idx >= 0 && expected.end_seqlen == empty[expected.end_idx];
      if (ends_whole) expected.end_seqlen = lens[expected.end_idx];
      EXPECT_EQ(host.parts[p], expected) << "part " << p;
      EXPECT_EQ(device.records[p], expected) << "part " << p;
    }
  }
}

// The same failure seen from a direct launch: the error is sticky and num_splits is not published.
TEST_F(SchedulerTest, FailedCompletionCheckLeavesTheDeviceError) {
  std::vector<int> seqlens{100, 200}, metadata(TileSchedulerMetaDataSize, kUnwritten),
      num_splits(3, kUnwritten);
  Mla_metadata_params params = make_params(seqlens, metadata, num_splits, 0);
  vesk::sim::GlobalBuffers globals;
  globals.add(seqlens, "seqlens_k")
      .add(metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits");
  ::testing::internal::CaptureStdout();
  const cudaError_t launched =
      vesk_test::run_kernel(get_mla_metadata_kernel, dim3(1), dim3(32), 0, params);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::regex assertion(
      R"(Assertion failed \([^()]*vesk_mla/kernels/scheduler\.h:[0-9]+\): now_idx == batch_size && )"
      R"(now_block == 0 && now_n_split_idx == 0\n)");
  EXPECT_TRUE(std::regex_search(printed, assertion)) << printed;
  EXPECT_TRUE(vesk_test::names_line_with(
      printed,
      "VESK_SCHEDULER_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);"));
  EXPECT_EQ(launched == cudaSuccess ? vesk::rt::cudaGetLastError() : launched,
            cudaErrorLaunchFailure);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorLaunchFailure) << "device error not sticky";
  EXPECT_FALSE(vesk::sim::reports().empty());
  EXPECT_EQ(num_splits, std::vector<int>(3, kUnwritten));
}

}  // namespace
