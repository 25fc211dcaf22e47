// The simulated device against the hardware's semantics: barriers, shuffles, cp.async, shared
// memory, launch configuration, trap and the fault reports. Kernels are written as the project's
// kernels are (vesk_mla/platform/device.h) and launched through vesk::rt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vesk_mla/kernels/utils.h"
#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/internal.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

namespace {

// Hands back the launch's error code instead of asserting on it, so a test can expect success or
// one particular refusal.
template <class... A>
cudaError_t run(A&&... a) {  // kernel, grid, block, dynamic shared bytes, arguments
  return vesk_test::run_kernel(std::forward<A>(a)...);
}
using vesk_test::any_report_contains;
// Points at the function, so all_reports() calls it. In the assertions below it stands in the
// streamed message, which gtest evaluates only when the assertion fails.
constexpr auto all_reports = &vesk_test::joined_reports;

// Runs in the fixed order (the expected reports name the first faulting thread of that order);
// tests of the seeded schedule set their seeds. The schedule the process was started with is
// restored afterwards.
class SimCore : public ::testing::Test {
 protected:
  // The seed is saved before it is overwritten. An empty seed selects the fixed order, which the
  // exact report texts in these tests depend on.
  void SetUp() override {
    vesk::sim::reset_device();
    saved_seed_ = vesk::sim::schedule_seed();
    vesk::sim::set_schedule_seed(std::nullopt);
  }
  void TearDown() override {
    vesk::sim::reset_device();
    // LaunchConfigurationIsValidated switches to 8, 0, 108, after which a launch is refused with
    // cudaErrorNoKernelImageForDevice. Putting the properties back here keeps that from reaching
    // later tests.
    vesk::sim::set_device_properties(9, 0, 132);
    vesk::sim::set_schedule_seed(saved_seed_);
  }
  // Empty when the process runs in the fixed order, so restoring it brings back either kind of
  // schedule.
  std::optional<std::uint64_t> saved_seed_;
  // A fault ends the launch with the sticky launch failure and leaves a report naming `what`.
  void expect_fault(cudaError_t launched, const std::string& what) {
    // The error is looked for twice, as the launch's own return value and as the last error. It
    // stays set afterwards, so a test that goes on launching must call reset_device first.
    EXPECT_EQ(launched, cudaErrorLaunchFailure);
    EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_TRUE(any_report_contains(what)) << "reports:\n" << all_reports();
  }
};

// ------------------------------------------------------------------------------ barriers

// Warpgroup 0 produces a tile per round and arrives on barrier 1 (never waits there); warpgroup 1
// syncs on it, consumes, and frees the buffer through barrier 2, on which the producer syncs.
VESK_KERNEL(256) producer_consumer_kernel(int rounds, int* out) {
  // Both barriers count 256 because arrivals and syncs add up: 128 threads of one warpgroup arrive
  // and 128 of the other sync. Without barrier 2 the producer could overwrite the tile with round
  // r + 1 while round r is still being read.
  VESK_SHARED_ARRAY(int, tile, 128, 16);
  const int t = threadIdx.x;
  for (int r = 0; r < rounds; ++r) {
    if (t < 128) {
      // Round 0 has no earlier reader to wait for, and waiting would deadlock, since the consumer
      // first arrives on barrier 2 after reading round 0. The consumer's arrival after the last
      // round has no matching sync; the launch must still succeed without a report.
      if (r > 0) vesk::dev::named_barrier_sync(2, 256);
      tile[t] = r * 1000 + t;
      vesk::dev::named_barrier_arrive(1, 256);
    } else {
      vesk::dev::named_barrier_sync(1, 256);
      // Thread 128 reads tile[127] and thread 255 reads tile[0], so out[r * 128 + i] becomes r *
      // 1000 + 127 - i. In round 2, i = 0 gives 2127.
      out[r * 128 + (t - 128)] = tile[255 - t];  // another thread's element
      vesk::dev::named_barrier_arrive(2, 256);
    }
  }
}

TEST_F(SimCore, NamedBarrierHandsDataFromArrivingToSyncingWarpgroup) {
  const int rounds = 5;
  std::vector<int> out(rounds * 128, -1);
  ASSERT_EQ(run(producer_consumer_kernel, dim3(1), dim3(256), 0, rounds, out.data()), cudaSuccess)
      << all_reports();
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < 128; ++i)
      ASSERT_EQ(out[r * 128 + i], r * 1000 + (127 - i)) << "round " << r << " i " << i;
  EXPECT_TRUE(vesk::sim::reports().empty()) << all_reports();
}

// Each thread reads its neighbour's element: correct only with the barrier in between.
VESK_KERNEL(128) neighbour_kernel(bool with_barrier, float* out) {
  // The element type is float because poison then reads as NaN, which the test can count. The
  // index wraps, so thread 127 reads v[0].
  VESK_SHARED_ARRAY(float, v, 128, 16);
  const int t = threadIdx.x;
  v[t] = static_cast<float>(t);
  if (with_barrier) __syncthreads();
  out[t] = v[(t + 1) % 128];
}

TEST_F(SimCore, MissingBarrierReadsPoison) {
  std::vector<float> out(128, 0.0f);
  ASSERT_EQ(run(neighbour_kernel, dim3(1), dim3(128), 0, true, out.data()), cudaSuccess);
  for (int t = 0; t < 128; ++t) ASSERT_EQ(out[t], static_cast<float>((t + 1) % 128));
  ASSERT_EQ(run(neighbour_kernel, dim3(1), dim3(128), 0, false, out.data()), cudaSuccess);
  // The count is only required to be positive: some neighbours may have stored already. In index
  // order, for example, thread 127 reads v[0] long after thread 0 wrote it.
  int nan = 0;
  for (float x : out) nan += std::isnan(x);
  EXPECT_GT(nan, 0) << "a read of a neighbour's element without a barrier must see poison";
}

enum class Broken {
  too_few_arrivals,
  early_exit,
  divergent_shuffle,
  count_mismatch,
  double_arrive,
  bad_id,
  split_warp
};

// Each case breaks one rule of the barriers or shuffles. Threads that get past their case go on to
// the store at the end and exit, which is how some of them come to be missing from a wait.
VESK_KERNEL(256) broken_kernel(Broken kind, int* out) {
  const int t = threadIdx.x;
  switch (kind) {
    case Broken::too_few_arrivals:  // only warpgroup 0 reaches barrier 3, which expects 256
      if (t < 128) vesk::dev::named_barrier_sync(3, 256);
      break;
    case Broken::early_exit:
      // Warp 0 exits whole, leaving 224 threads at __syncthreads. That is barrier 0 with the
      // block's full count of 256, as the expected report says.
      if (t >= 32) __syncthreads();
      break;
    case Broken::divergent_shuffle:
      // The mask names 32 lanes but only lanes 0-15 make the call, so the shuffle waits for lanes
      // that have already left.
      if (t % 32 < 16) out[t] = __shfl_xor_sync(0xffffffffu, t, 1);
      break;
    case Broken::count_mismatch:
      // The two warpgroups name different counts for one barrier. In the fixed order warpgroup 0
      // arrives first with 256, so the report blames the later arrival with 128.
      vesk::dev::named_barrier_sync(4, t < 128 ? 256 : 128);
      break;
    case Broken::double_arrive:  // warpgroup 0 arrives twice before warpgroup 1 syncs
      if (t < 128) {
        // An arrive does not wait, so the same warps come round again while the barrier still
        // lacks warpgroup 1. Counting them twice would reach 256 and release the barrier without
        // its partner.
        vesk::dev::named_barrier_arrive(5, 256);
        vesk::dev::named_barrier_arrive(5, 256);
      } else {
        vesk::dev::named_barrier_sync(5, 256);
      }
      break;
    case Broken::bad_id:
      // Barrier ids run from 0 to 15, so 16 is the first one out of range.
      vesk::dev::named_barrier_sync(16, 256);
      break;
    case Broken::split_warp:  // half of each warp at a barrier, the other half in a shuffle
      if (t % 32 < 16)
        vesk::dev::named_barrier_sync(6, 256);
      else
        out[t] = __shfl_xor_sync(0xffffffffu, t, 1);
      break;
  }
  out[blockIdx.x * 256 + t] = 1;
}

TEST_F(SimCore, BrokenSynchronisationIsReportedNotHung) {
  // The first string of each case goes to expect_fault and the loop then looks for each string of
  // the case. Lane and thread ranges in the texts, such as threads 0-127, follow from the
  // conditions in broken_kernel.
  const std::vector<std::tuple<Broken, std::vector<std::string>>> cases = {
      {Broken::too_few_arrivals,
       {"deadlock", "barrier 3 expects 256 threads, 128 arrived", "threads 0-127"}},
      {Broken::early_exit, {"deadlock", "barrier 0 expects 256", "threads that exited: 0-31"}},
      {Broken::divergent_shuffle, {"deadlock", "warp 0 waits in a shuffle", "0-15"}},
      {Broken::count_mismatch,
       {"barrier 4 with 128 threads while 128 threads arrived expecting 256"}},
      {Broken::double_arrive, {"arrives twice on barrier 5"}},
      {Broken::bad_id, {"barrier id 16"}},
      {Broken::split_warp,
       {"deadlock",
        "warp 0 at bar.sync on barrier 6 (256 threads): lanes 0-15 wait for lanes 16-31",
        "warp 7 waits in a shuffle (mask 0xffffffff), lanes arrived: 16-31"}},
  };
  std::vector<int> out(256, 0);
  for (const auto& [kind, needles] : cases) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(kind)));
    // The previous case left the sticky launch failure and its reports. Without the reset the next
    // launch would fail for the old reason and old reports could satisfy the search.
    vesk::sim::reset_device();
    expect_fault(run(broken_kernel, dim3(1), dim3(256), 0, kind, out.data()), needles[0]);
    for (const std::string& n : needles)
      EXPECT_TRUE(any_report_contains(n)) << n << "\n" << all_reports();
  }
}

TEST_F(SimCore, DeadlockInALargeGridEndsTheWholeLaunch) {
  // Sized for 500 blocks because warpgroup 1 skips the barrier and stores into its block's 256
  // elements before the deadlock is found.
  std::vector<int> out(500 * 256, 0);
  expect_fault(run(broken_kernel, dim3(500), dim3(256), 0, Broken::too_few_arrivals, out.data()),
               "deadlock");
  // Blocks already running may report too; the others never start.
  EXPECT_LE(vesk::sim::reports().size(), 64u);
}

// In each round the 256 threads increment 256 different elements, shifted by one from the round
// before: element 10 is raised by thread 10 in round 0 and by thread 9 in round 1. Each element
// therefore ends equal to rounds, provided the barriers keep the rounds apart.
VESK_KERNEL(256) many_barriers_kernel(int rounds, int* out) {
  VESK_SHARED_ARRAY(int, acc, 256, 16);
  const int t = threadIdx.x;
  acc[t] = 0;
  for (int r = 0; r < rounds; ++r) {
    // Placed at the head of the loop, the barrier also covers the zeroing of acc, so no thread
    // increments an element that its owner has yet to clear.
    __syncthreads();
    acc[(t + r) % 256] += 1;
  }
  // The last increment of acc[t] usually came from another thread, so one more barrier is needed
  // before reading it.
  __syncthreads();
  out[blockIdx.x * 256 + t] = acc[t];
}

TEST_F(SimCore, BarrierRoundsAreFast) {
  std::vector<int> out(256, 0);
  const int rounds = 1000;
  // The clock brackets the whole launch, so the time per round includes starting and ending the
  // block, spread over 1000 rounds.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(many_barriers_kernel, dim3(1), dim3(256), 0, rounds, out.data()), cudaSuccess);
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  for (int t = 0; t < 256; ++t) ASSERT_EQ(out[t], rounds);
  std::printf("256 threads, %d barrier rounds: %.0f us (%.2f us per round)\n", rounds, us,
              us / rounds);
#if !defined(__SANITIZE_ADDRESS__)
  // A loose ceiling of one millisecond per round, meant to catch a collapse and not small changes.
  // It is left out under AddressSanitizer, which slows the run.
  EXPECT_LT(us / rounds, 1000.0);
#endif
  // A grid as the attention launch has: 132 blocks of 256 threads, 10 barrier rounds each.
  std::vector<int> grid_out(132 * 256, 0);
  // For the grid only the results are asserted; the time is printed for information.
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(many_barriers_kernel, dim3(132), dim3(256), 0, 10, grid_out.data()), cudaSuccess);
  const double us1 =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
  for (int v : grid_out) ASSERT_EQ(v, 10);
  std::printf("grid of 132 blocks x 256 threads x 10 barrier rounds: %.0f us\n", us1);
}

// ------------------------------------------------------------------------------ per-warp barriers

enum class Diverge { ids, counts, kinds, converged };

// Warps 0 and 1 use barrier 1, warps 2 and 3 barrier 2; in the divergent cases the upper half of
// warp 0 takes another barrier instruction than its lower half.
VESK_KERNEL(128) divergence_kernel(Diverge kind, int* out) {
  // Each barrier counts 64 threads, which is two warps: threads 0-63 use barrier 1 and threads
  // 64-127 use barrier 2. Only lanes 16-31 of warp 0 ever leave that pattern.
  const int t = threadIdx.x;
  const bool upper0 = t >= 16 && t < 32;
  const int id = t < 64 ? 1 : 2;
  // In the converged case the upper half takes this branch too. Its id is 1, the same as the lower
  // half's, so warp 0 arrives as a whole.
  if (!upper0 || kind == Diverge::converged)
    vesk::dev::named_barrier_sync(id, 64);
  else if (kind == Diverge::ids)
    vesk::dev::named_barrier_sync(2, 64);
  else if (kind == Diverge::counts)
    vesk::dev::named_barrier_sync(1, 128);
  else
    vesk::dev::named_barrier_arrive(1, 64);
  out[t] = 1;
}

TEST_F(SimCore, LanesOfOneWarpAtDifferentBarriersAreReported) {
  const std::vector<std::tuple<Diverge, std::string>> cases = {
      {Diverge::ids,
       "reaches bar.sync on barrier 2 (64 threads) while lanes 0-15 wait at bar.sync on barrier 1"},
      {Diverge::counts,
       "reaches bar.sync on barrier 1 (128 threads) while lanes 0-15 wait at bar.sync on barrier 1 "
       "(64"},
      {Diverge::kinds,
       "reaches bar.arrive on barrier 1 (64 threads) while lanes 0-15 wait at bar.sync on barrier "
       "1"},
  };
  std::vector<int> out(128, 0);
  // The empty seed is the fixed order, in which lanes 0-15 are already waiting when lane 16
  // arrives. The seeds mix the lanes, and the divergence must be detected in those orders as well.
  for (const std::optional<std::uint64_t> seed :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5},
        std::optional<std::uint64_t>{6}}) {
    vesk::sim::set_schedule_seed(seed);
    for (const auto& [kind, needle] : cases) {
      SCOPED_TRACE(needle +
                   (seed ? " seed " + std::to_string(*seed) : std::string(" fixed order")));
      vesk::sim::reset_device();
      expect_fault(run(divergence_kernel, dim3(1), dim3(128), 0, kind, out.data()),
                   "barrier divergence in warp 0");
      // The full text says which lanes wait and which instruction comes second. That depends on
      // the order of the lanes, so it is compared in the fixed order alone; seeded runs check just
      // the warp named.
      if (!seed) EXPECT_TRUE(any_report_contains(needle)) << all_reports();
    }
    // The control run: the same kernel without divergence must succeed under the same schedule.
    // Clearing out first makes sure that the ones found afterwards come from this launch.
    vesk::sim::reset_device();
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(run(divergence_kernel, dim3(1), dim3(128), 0, Diverge::converged, out.data()),
              cudaSuccess)
        << all_reports();
    EXPECT_EQ(out, std::vector<int>(128, 1));
  }
}

// Warp 0's lanes 0-15 leave early (after a half-warp shuffle, so that in the fixed order they exit
// only once lanes 16-31 already wait at the barrier); the rest hand data across barrier 1.
// Counted per thread, 48 of 64 arrivals would never complete it; the hardware counts warps.
VESK_KERNEL(64) exited_lanes_kernel(int* out) {
  // Elements 0-15 are never written, because their threads leave before the store. The read index
  // 16 + (t + 1) % 48 stays within 16-63: thread 16 reads element 33 and gets 330, thread 63 reads
  // element 32 and gets 320.
  VESK_SHARED_ARRAY(int, v, 64, 16);
  const int t = threadIdx.x;
  if (t < 16) {
    // The mask names lanes 0-15 only, so the shuffle completes without the other half of the warp.
    // Each lane receives its partner's index, t ^ 1.
    out[t] = __shfl_xor_sync(0x0000ffffu, t, 1);
    return;
  }
  v[t] = 10 * t;
  // The count still names 64 threads although only 48 are left. Warp 0 has to count as a full warp
  // when its 16 live lanes arrive.
  vesk::dev::named_barrier_sync(1, 64);
  out[t] = v[16 + (t + 1) % 48];
  if (t < 32)
    vesk::dev::named_barrier_arrive(2, 64);  // and once more, warp 0 in the arrive form
  else
    vesk::dev::named_barrier_sync(2, 64);
}

// 48 threads: __syncthreads over a partial last warp.
VESK_KERNEL(48) partial_warp_kernel(int* out) {
  // Warp 0 has 32 lanes and warp 1 only 16, so a barrier that insisted on full warps would never
  // complete.
  VESK_SHARED_ARRAY(int, v, 48, 16);
  const int t = threadIdx.x;
  for (int r = 0; r < 3; ++r) {
    v[t] = 100 * r + t;
    __syncthreads();
    // The offset grows with the round, so stale data from an earlier round gives a wrong value: in
    // round 2, thread 47 reads element 2 and expects 202.
    out[48 * r + t] = v[(t + 1 + r) % 48];
    // Without this second barrier a fast thread could store its value for round r + 1 before a
    // neighbour had read the one for round r.
    __syncthreads();
  }
}

TEST_F(SimCore, WarpsArriveWithTheirLiveLanes) {
  for (const std::optional<std::uint64_t> seed :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
        std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{3}}) {
    SCOPED_TRACE(seed ? "seed " + std::to_string(*seed) : std::string("fixed order"));
    // One schedule setting covers both launches of the iteration, the block with exited lanes and
    // the one with a partial last warp.
    vesk::sim::set_schedule_seed(seed);
    vesk::sim::reset_device();
    std::vector<int> out(64, -1);
    ASSERT_EQ(run(exited_lanes_kernel, dim3(1), dim3(64), 0, out.data()), cudaSuccess)
        << all_reports();
    for (int t = 0; t < 64; ++t)
      EXPECT_EQ(out[t], t < 16 ? (t ^ 1) : 10 * (16 + (t + 1) % 48)) << t;
    std::vector<int> part(3 * 48, -1);
    ASSERT_EQ(run(partial_warp_kernel, dim3(2), dim3(48), 0, part.data()), cudaSuccess)
        << all_reports();
    for (int r = 0; r < 3; ++r)
      for (int t = 0; t < 48; ++t)
        EXPECT_EQ(part[48 * r + t], 100 * r + (t + 1 + r) % 48) << r << " " << t;
  }
}

// ------------------------------------------------------------------------------ seeded schedule

// Every thread appends its index to `order` between barriers: the order in which the block runs
// its threads, per block.
VESK_KERNEL(64) order_kernel(int* order, int* pos) {
  // The plain pos[b]++ is shared by the 64 threads of a block and relies on them not running at
  // the same moment. Each block has its own counter and its own 192 entries (3 rounds of 64),
  // because blocks may run on different workers.
  const int b = blockIdx.x, t = threadIdx.x;
  for (int r = 0; r < 3; ++r) {
    order[b * 192 + pos[b]++] = t;
    // The barrier closes the round, so each run of 64 entries holds the threads of one round and
    // never mixes two.
    __syncthreads();
  }
}

TEST_F(SimCore, SeedChoosesAReproducibleInterleaving) {
  // Returns the recorded order of both blocks, block 0 in entries 0-191 and block 1 in 192-383.
  // Starting from -1 makes an entry that was never written visible.
  auto orders = [&](std::optional<std::uint64_t> seed, int workers) {
    vesk::sim::set_schedule_seed(seed);
    vesk::sim::set_worker_threads(workers);
    std::vector<int> order(2 * 192, -1), pos(2, 0);
    EXPECT_EQ(run(order_kernel, dim3(2), dim3(64), 0, order.data(), pos.data()), cudaSuccess)
        << all_reports();
    vesk::sim::set_worker_threads(0);
    return order;
  };
  const std::vector<int> fixed = orders(std::nullopt, 2);
  for (int t = 0; t < 64; ++t)
    ASSERT_EQ(fixed[t], t) << "the fixed order starts threads in index order";
  // With one worker instead of two the blocks are shared out differently, but the order inside
  // each block must not change.
  EXPECT_EQ(orders(std::nullopt, 1), fixed);
  std::vector<std::vector<int>> seen;
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<int> o = orders(seed, 2);
    EXPECT_EQ(orders(seed, 1), o) << "a seed gives the same order, whichever worker runs a block";
    // Slice k covers block k / 3 and round k % 3. For example, k = 4 is block 1, round 1, entries
    // 256-319. Sorting a slice must give 0-63, which rules out a thread that was skipped or run
    // twice.
    for (int k = 0; k < 6; ++k) {  // each round of each block runs every thread once
      std::vector<int> round(o.begin() + 64 * k, o.begin() + 64 * (k + 1));
      std::sort(round.begin(), round.end());
      for (int t = 0; t < 64; ++t) ASSERT_EQ(round[t], t);
    }
    // If the seed were ignored, the checks above would still pass, since the fixed order is
    // reproducible too. This comparison shows that the seed has an effect.
    EXPECT_NE(o, fixed);
    EXPECT_NE(std::vector<int>(o.begin(), o.begin() + 192),
              std::vector<int>(o.begin() + 192, o.end()))
        << "blocks of one launch draw different orders";
    // Each new order is compared with those of the seeds before it, so two seeds that lead to the
    // same schedule fail here.
    for (const auto& other : seen) EXPECT_NE(o, other);
    seen.push_back(o);
  }
}

// Warp 0 publishes with bar.arrive before it stores its element (the bug); warp 1 syncs, then
// reads.
VESK_KERNEL(64) early_publish_kernel(bool arrive_first, float* out) {
  // The tile starts as poison, so a consumer that overtakes the producer's store reads NaN and not
  // a plausible number.
  VESK_SHARED_ARRAY(float, tile, 32, 16);
  const int t = threadIdx.x;
  if (t < 32) {
    // Arriving does not hold warp 0 back, and it already completes the barrier's count for this
    // warp. From here on warp 1 may run before the store below.
    if (arrive_first) vesk::dev::named_barrier_arrive(1, 64);
    tile[t] = static_cast<float>(t);
    if (!arrive_first) vesk::dev::named_barrier_arrive(1, 64);
  } else {
    vesk::dev::named_barrier_sync(1, 64);
    out[t - 32] = tile[t - 32];
  }
}

TEST_F(SimCore, SeededScheduleExposesAStorePublishedTooEarly) {
  // Counts the poisoned elements. An element that is not NaN must hold exactly the producer's
  // value, so nothing but poison or the right number is accepted.
  auto poisoned = [&](bool arrive_first) {
    std::vector<float> out(32, -1.0f);
    EXPECT_EQ(run(early_publish_kernel, dim3(1), dim3(64), 0, arrive_first, out.data()),
              cudaSuccess)
        << all_reports();
    int nan = 0;
    for (int i = 0; i < 32; ++i) {
      if (std::isnan(out[i]))
        ++nan;
      else
        EXPECT_EQ(out[i], static_cast<float>(i));
    }
    return nan;
  };
  EXPECT_EQ(poisoned(true), 0) << "the fixed order runs the producer's stores before the consumer";
  // Whether a given seed shows the bug depends on the order it draws, so one hit in four seeds is
  // enough. The correct kernel gets no such allowance and must show zero poisoned elements for
  // each seed.
  int seeds_exposing = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    vesk::sim::set_schedule_seed(seed);
    seeds_exposing += poisoned(true) > 0;
    EXPECT_EQ(poisoned(false), 0) << "seed " << seed
                                  << ": stores before the arrive are always seen";
  }
  EXPECT_GT(seeds_exposing, 0)
      << "no seed of 1-4 ran the consumer before the early-published stores";
}

TEST_F(SimCore, CorrectHandOffIsCleanUnderManySeeds) {
  const int rounds = 4;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    vesk::sim::set_schedule_seed(seed);
    // The two blocks of the launch store to the same 512 elements, as the kernel does not index by
    // block. Their values are equal, so one expected table serves for both.
    std::vector<int> out(rounds * 128, -1);
    ASSERT_EQ(run(producer_consumer_kernel, dim3(2), dim3(256), 0, rounds, out.data()), cudaSuccess)
        << all_reports();
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[r * 128 + i], r * 1000 + (127 - i)) << "round " << r << " i " << i;
    ASSERT_TRUE(vesk::sim::reports().empty()) << all_reports();
  }
}

TEST_F(SimCore, ReportsOfASeededLaunchNameTheSeed) {
  std::vector<int> out(256, 0);
  expect_fault(run(broken_kernel, dim3(1), dim3(256), 0, Broken::too_few_arrivals, out.data()),
               "deadlock");
  EXPECT_FALSE(any_report_contains("seed")) << all_reports();
  // The first launch failed, so its sticky error and its reports have to go before the seeded
  // launch can be judged by its own.
  vesk::sim::reset_device();
  vesk::sim::set_schedule_seed(12345);
  EXPECT_EQ(vesk::sim::schedule_seed(), std::optional<std::uint64_t>(12345));
  expect_fault(run(broken_kernel, dim3(1), dim3(256), 0, Broken::too_few_arrivals, out.data()),
               "deadlock");
  EXPECT_TRUE(any_report_contains("[schedule seed 12345]")) << all_reports();
}

// ------------------------------------------------------------------------------ shuffles

VESK_KERNEL(64) butterfly_kernel(float* sum, float* mx, double* dsum, int* seg, int* bcast) {
  // Exchanging with the lane at distance 16, 8, 4, 2 and 1 and combining each time doubles the
  // lanes covered per step. After five steps each lane holds the reduction over its 32 lanes.
  const int t = threadIdx.x, lane = t % 32;
  // Since 7 is odd, (lane * 7) % 32 takes each value 0-31 once, with the maximum 31 at lane 9.
  // Subtracting 3 for warp 1 gives the warps different maxima, 31 and 28, so a mix-up between
  // warps shows.
  float s = static_cast<float>(lane * lane),
        m = static_cast<float>((lane * 7) % 32) - 3.0f * (t / 32);
  double d = 0.5 * lane + t;
  for (int o = 16; o >= 1; o /= 2) {
    s += __shfl_xor_sync(0xffffffffu, s, o);
    m = std::max(m, __shfl_xor_sync(0xffffffffu, m, o));
    d += __shfl_xor_sync(0xffffffffu, d, o);
  }
  int g = lane;
  // Distances 4, 2 and 1 never leave a group of 8 lanes. Lanes 8-15 therefore sum to 92, which is
  // 8 * 8 + 28.
  for (int o = 4; o >= 1; o /= 2)
    g += __shfl_xor_sync(0xffffffffu, g, o, 8);  // segments of 8 lanes
  sum[t] = s;
  mx[t] = m;
  dsum[t] = d;
  seg[t] = g;
  // Every lane receives the value of lane 5 of its own warp: 50 in warp 0 and 370 in warp 1.
  bcast[t] = __shfl_sync(0xffffffffu, t * 10, 5);
}

TEST_F(SimCore, XorButterflyReducesAcrossTheWarp) {
  std::vector<float> sum(64), mx(64);
  std::vector<double> dsum(64);
  std::vector<int> seg(64), bcast(64);
  ASSERT_EQ(run(butterfly_kernel, dim3(1), dim3(64), 0, sum.data(), mx.data(), dsum.data(),
                seg.data(), bcast.data()),
            cudaSuccess)
      << all_reports();
  for (int t = 0; t < 64; ++t) {
    const int w = t / 32, lane = t % 32;
    EXPECT_EQ(sum[t], 10416.0f);  // sum of squares 0..31
    EXPECT_EQ(mx[t], 31.0f - 3.0f * w);
    // The lane part gives 0.5 * 496 = 248 and the thread indices give 496, plus 1024 in warp 1.
    // The totals are 744 and 1768, both exact in double, so equality is a fair test.
    EXPECT_EQ(dsum[t], 0.5 * 496 + 496 + 32.0 * 32 * w);
    const int base = lane & ~7;
    EXPECT_EQ(seg[t], 8 * base + 28);
    EXPECT_EQ(bcast[t], (w * 32 + 5) * 10);
  }
}

// ------------------------------------------------------------------------------ transcendentals

// The kernel's exp2 keeps subnormal results (below -126 it squares the approximation at half the
// argument) and the special values; ex2.approx.ftz under it flushes subnormal results to zero.
// lg2.approx.f32 without .ftz.
TEST_F(SimCore, Exp2AndLog2KeepSubnormalsAndSpecialValues) {
  // One table serves three functions. NAN in the log2 column marks the negative arguments, for
  // which the logarithm must be NaN. The argument -150.5 gives 0 because its power is below half
  // the smallest subnormal, 2^-149.
  const float inf = INFINITY;
  const struct {
    float x, exp2, log2;
  } cases[] = {
      {-126.f, std::ldexp(1.f, -126), NAN},  // smallest normal result
      {-127.f, std::ldexp(1.f, -127), NAN},  // subnormal results, not flushed to zero
      {-130.f, std::ldexp(1.f, -130), NAN},
      {-149.f, std::ldexp(1.f, -149), NAN},
      {-150.5f, 0.f, NAN},
      {0.f, 1.f, -inf},
      {1.f, 2.f, 0.f},
      {-inf, 0.f, NAN},
      {inf, inf, inf},
      {std::ldexp(1.f, -140), 1.f, -140.f},  // subnormal argument of lg2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::mla::exp2_keep_subnormal(c.x), c.exp2) << c.x;
    // The expected flushed result is derived from the exact one: 2^-127 is subnormal and becomes
    // 0, while 2^-126 is still normal and stays.
    const float flushed = std::fpclassify(c.exp2) == FP_SUBNORMAL ? 0.f : c.exp2;
    EXPECT_EQ(vesk::dev::exp2f_approx_ftz(c.x), flushed) << c.x;
    if (std::isnan(c.log2)) {
      // EXPECT_EQ cannot be used here because NaN never equals NaN. The entries marked NAN all
      // have negative arguments, so the check comes down to the result being NaN.
      EXPECT_TRUE(c.x >= 0.f || std::isnan(vesk::dev::log2f_approx(c.x))) << c.x;
    } else {
      EXPECT_EQ(vesk::dev::log2f_approx(c.x), c.log2) << c.x;
    }
  }
  // A NaN argument is tested outside the table for the same reason: comparing the results for
  // equality would always fail.
  EXPECT_TRUE(std::isnan(vesk::mla::exp2_keep_subnormal(NAN)));
  EXPECT_TRUE(std::isnan(vesk::dev::exp2f_approx_ftz(NAN)));
  EXPECT_TRUE(std::isnan(vesk::dev::log2f_approx(NAN)));
}

// ------------------------------------------------------------------------------ e4m3 conversion

using vesk_test::e4m3_value;

// The conversion packs two values, the first into the low byte. Narrowing to eight bits keeps that
// one and drops the code of the 0.f passed as the second.
std::uint8_t to_e4m3(float x) {
  return static_cast<std::uint8_t>(vesk::dev::cvt_e4m3x2_satfinite(x, 0.f));
}

// cvt.rn.satfinite.e4m3x2.f32: every finite code is its own value's result; a value halfway
// between two neighbours takes the even code, one a float32 step either side the nearer code.
TEST_F(SimCore, E4m3ConversionRoundsToNearestEvenOverEveryCode) {
  for (int sign : {0x00, 0x80}) {
    // The loop stops before 0x7E because each step also needs code + 1 to be finite; 0x7E is 448,
    // the largest finite value, and 0x7F is NaN. With the sign bit set, hi is the neighbour
    // further from zero.
    for (int code = 0; code < 0x7E; ++code) {
      const int c = sign | code;
      const float lo = static_cast<float>(e4m3_value(c)),
                  hi = static_cast<float>(e4m3_value(c + 1));
      ASSERT_EQ(to_e4m3(lo), c) << lo;
      const float mid =
          static_cast<float>((e4m3_value(c) + e4m3_value(c + 1)) / 2);  // exact in float
      // Codes 0x38 and 0x39 are 1 and 1.125. Their midpoint 1.0625 goes to the even code 0x38, one
      // float step below it also gives 0x38, and one step above gives 0x39.
      EXPECT_EQ(to_e4m3(mid), code % 2 == 0 ? c : c + 1) << mid;
      EXPECT_EQ(to_e4m3(std::nextafter(mid, lo)), c) << mid;
      EXPECT_EQ(to_e4m3(std::nextafter(mid, hi)), c + 1) << mid;
    }
  }
}

TEST_F(SimCore, E4m3ConversionSaturatesAndKeepsTheByteOrder) {
  // Out-of-range values and infinities end at the largest finite code of their sign, 0x7E or 0xFE,
  // while NaN stays NaN. Negative zero keeps its sign bit.
  const struct {
    float x;
    int code;
  } cases[] = {
      {448.f, 0x7E},
      {464.f, 0x7E},  // the tie above 448 rounds to it (even)
      {465.f, 0x7E},
      {1e30f, 0x7E},
      {INFINITY, 0x7E},
      {-500.f, 0xFE},
      {-INFINITY, 0xFE},
      {NAN, 0x7F},
      {-0.f, 0x80},
      {0.f, 0x00},
      {std::ldexp(1.f, -10), 0x00},  // half the smallest subnormal: tie to zero
      {std::nextafter(std::ldexp(1.f, -10), 1.f), 0x01},
      {std::ldexp(1.f, -140), 0x00},  // a float32 subnormal
  };
  for (const auto& c : cases) EXPECT_EQ(to_e4m3(c.x), c.code) << c.x;
  EXPECT_EQ(vesk::dev::cvt_e4m3x2_satfinite(1.f, -2.f), 0xC038);  // 1 = 0x38 low, -2 = 0xC0 high
}

// ------------------------------------------------------------------------------ shared memory

VESK_KERNEL(64) poison_kernel(std::uint32_t* words, float* f, int* h_nan, int* addr_ok) {
  // The kernel reads its memory before anything has been stored there and passes on what it found.
  // It covers three kinds of allocation: dynamic bytes, a float array and a half array with a
  // larger alignment.
  VESK_DYNAMIC_SHARED(unsigned char, dyn);
  VESK_SHARED_ARRAY(float, stat, 64, 16);
  VESK_SHARED_ARRAY(cutlass::half_t, halves, 64, 128);
  const int t = threadIdx.x, b = blockIdx.x;
  std::uint32_t w;
  // The bytes are copied rather than read through a cast pointer, which gives the raw bit pattern
  // whatever type the memory is declared with.
  std::memcpy(&w, dyn + 4 * t, 4);
  words[b * 64 + t] = w;
  f[b * 64 + t] = stat[t];
  h_nan[b * 64 + t] = std::isnan(static_cast<float>(halves[t]));
  __syncthreads();
  // Scribble so that the next block on this worker would see it if the window were not re-poisoned.
  std::memset(dyn + 4 * t, 0, 4);
  stat[t] = 1.0f;
  halves[t] = cutlass::half_t(2.0f);
  const auto d = reinterpret_cast<std::uintptr_t>(dyn);
  const auto s = reinterpret_cast<std::uintptr_t>(&stat[0]);
  const auto hh = reinterpret_cast<std::uintptr_t>(&halves[0]);
  // Checks the layout of the window: the dynamic part comes first at shared address 0, stat
  // follows after its 4096 bytes, and halves follows after the 256 bytes of stat on a 128-byte
  // boundary. The generic-to-shared conversion must give the distance from the start of the
  // window.
  addr_ok[b * 64 + t] = d % 1024 == 0 && s >= d + 4096 && s % 16 == 0 && hh % 128 == 0 &&
                        hh >= s + 256 && __cvta_generic_to_shared(dyn) == 0 &&
                        __cvta_generic_to_shared(&stat[0]) == s - d;
}

TEST_F(SimCore, FreshSharedMemoryIsPoisonInEveryBlock) {
  vesk::sim::set_worker_threads(1);  // one window reused by all blocks
  const int blocks = 3;
  std::vector<std::uint32_t> words(blocks * 64);
  std::vector<float> f(blocks * 64);
  std::vector<int> h_nan(blocks * 64), ok(blocks * 64);
  ASSERT_EQ(run(poison_kernel, dim3(blocks), dim3(64), 4096, words.data(), f.data(), h_nan.data(),
                ok.data()),
            cudaSuccess)
      << all_reports();
  vesk::sim::set_worker_threads(0);
  for (int i = 0; i < blocks * 64; ++i) {
    EXPECT_EQ(words[i], 0xFFFFFFFFu) << i;
    EXPECT_TRUE(std::isnan(f[i])) << i;
    EXPECT_EQ(h_nan[i], 1) << i;
    EXPECT_EQ(ok[i], 1) << i;
  }
}

// Static arrays are one array per declaration, whichever branch a thread takes first.
VESK_DEVICE int* producer_array() {
  VESK_SHARED_ARRAY(int, p, 32, 16);
  return p;
}
VESK_DEVICE int* consumer_array() {
  VESK_SHARED_ARRAY(int, c, 32, 16);
  return c;
}
// The two halves of the block meet the declarations in opposite order. If storage were handed out
// by order of arrival, thread 5 and thread 37 would both get the same array as mine.
VESK_KERNEL(64) specialised_kernel(int* out) {
  const int t = threadIdx.x;
  int* mine = t < 32 ? producer_array() : consumer_array();
  int* other = t < 32 ? consumer_array() : producer_array();
  mine[t % 32] = t;
  __syncthreads();
  // Thread 5 stores 5 in p[5] and reads 37 from c[5]; thread 37 does the reverse. The added 100000
  // makes the result wrong if both functions return one array.
  out[t] = other[t % 32] + (mine == other ? 100000 : 0);
}

TEST_F(SimCore, StaticArraysAreSharedPerDeclaration) {
  std::vector<int> out(64);
  ASSERT_EQ(run(specialised_kernel, dim3(1), dim3(64), 0, out.data()), cudaSuccess)
      << all_reports();
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], t < 32 ? t + 32 : t - 32);
}

// The threads fill the buffer together, each taking every 128th element from its own index, and
// each then sums the whole. With bytes = 0 both loops are empty and thread 0 stores 0, which lets
// the configuration test launch it without dynamic memory.
VESK_KERNEL(128) big_dynamic_kernel(int bytes, int* out) {
  VESK_DYNAMIC_SHARED(int, smem);
  const int n = bytes / 4, t = threadIdx.x;
  for (int i = t; i < n; i += 128) smem[i] = i;
  __syncthreads();
  long long s = 0;
  for (int i = 0; i < n; ++i) s += smem[i];
  if (t == 0) *out = static_cast<int>(s % 1000003);
}

TEST_F(SimCore, DynamicSharedAbove48KiBNeedsTheAttribute) {
  // 200 KiB is 51200 ints. Their sum is 1310694400, so the kernel should store 690470 after the
  // modulo.
  const int bytes = 200 * 1024;
  int out = 0;
  EXPECT_EQ(run(big_dynamic_kernel, dim3(1), dim3(128), bytes, bytes, &out), cudaErrorInvalidValue);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess) << "a refused launch is not sticky";
  // 232449 is 227 KiB plus one byte and is refused. The attribute is therefore not raised, and the
  // valid request below has to set it.
  EXPECT_EQ(vesk::rt::cudaFuncSetAttribute(big_dynamic_kernel,
                                           cudaFuncAttributeMaxDynamicSharedMemorySize, 232449),
            cudaErrorInvalidValue);
  // Drops the error left by the refused request, so that it is not taken for one from a later
  // call.
  vesk::rt::cudaGetLastError();
  ASSERT_EQ(vesk::rt::cudaFuncSetAttribute(big_dynamic_kernel,
                                           cudaFuncAttributeMaxDynamicSharedMemorySize, bytes),
            cudaSuccess);
  ASSERT_EQ(run(big_dynamic_kernel, dim3(2), dim3(128), bytes, bytes, &out), cudaSuccess)
      << all_reports();
  const long long n = bytes / 4;
  EXPECT_EQ(out, static_cast<int>((n * (n - 1) / 2) % 1000003));
  // The attribute acts as a limit: four bytes more than it allows are refused again, although the
  // same kernel has just run.
  EXPECT_EQ(run(big_dynamic_kernel, dim3(1), dim3(128), bytes + 4, bytes + 4, &out),
            cudaErrorInvalidValue);
}

TEST_F(SimCore, LaunchConfigurationIsValidated) {
  int out = 0;
  // The refused shapes are a block of 1025 threads, one of 32 * 32 * 2 = 2048 although each
  // dimension is small, empty blocks and grids, and a grid y of 65536. The last shape has 8 * 4 *
  // 4 = 128 threads and must run.
  const std::vector<std::tuple<dim3, dim3, cudaError_t>> cases = {
      {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 32, 2), cudaErrorInvalidConfiguration},
      {dim3(1), dim3(0), cudaErrorInvalidConfiguration},
      {dim3(1, 65536), dim3(32), cudaErrorInvalidConfiguration},
      {dim3(0), dim3(32), cudaErrorInvalidConfiguration},
      {dim3(3, 2, 2), dim3(8, 4, 4), cudaSuccess},
  };
  for (const auto& [grid, block, expected] : cases) {
    EXPECT_EQ(run(big_dynamic_kernel, grid, block, 0, 0, &out), expected)
        << grid.x << "," << grid.y << " / " << block.x << "," << block.y << "," << block.z;
    // Reading the error also clears it, since a refused launch is not sticky. Each case therefore
    // starts from success without a device reset.
    EXPECT_EQ(vesk::rt::cudaGetLastError(), expected);
  }
  vesk::sim::set_device_properties(8, 0, 108);
  EXPECT_EQ(run(big_dynamic_kernel, dim3(1), dim3(32), 0, 0, &out),
            cudaErrorNoKernelImageForDevice);
}

VESK_KERNEL(256) identity_kernel(int* out) {
  // Numbers blocks and threads with x running fastest. In a 5 x 3 x 2 grid, block (4, 2, 1) is 4 +
  // 5 * (2 + 3 * 1) = 29.
  const int b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const int t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const int n = blockDim.x * blockDim.y * blockDim.z;
  __syncthreads();
  // Adding to a zeroed array, instead of assigning, exposes a thread that runs twice: its non-zero
  // value would come out doubled.
  out[b * n + t] += b * 1000 + t;
}

TEST_F(SimCore, EveryBlockAndThreadRunsOnceWithItsIdentity) {
  const dim3 grid(5, 3, 2), block(16, 4, 2);
  std::vector<int> out(30 * 128, 0);
  ASSERT_EQ(run(identity_kernel, grid, block, 0, out.data()), cudaSuccess);
  for (int b = 0; b < 30; ++b)
    for (int t = 0; t < 128; ++t) ASSERT_EQ(out[b * 128 + t], b * 1000 + t);
}

// ------------------------------------------------------------------------------ cp.async

// Thread t copies 3 groups of 16 bytes and looks at each destination before and after waits.
VESK_KERNEL(32) cp_async_kernel(const float* src, float* seen) {
  // Each thread owns 12 floats, three groups of four. The commit after each copy closes a group,
  // and cp_async_wait<N> leaves at most the N newest groups pending.
  VESK_SHARED_ARRAY(float, dst, 32 * 12, 128);
  const int t = threadIdx.x;
  float* d = dst + 12 * t;
  for (int g = 0; g < 3; ++g) {
    // The last argument asks for zero fill, which only group 2 does. Its destination must become 0
    // whatever the source holds.
    vesk::sim::cp_async_16(d + 4 * g, src + 12 * t + 4 * g, g == 2);
    vesk::dev::cp_async_commit();
  }
  float* s = seen + 4 * 12 * t;
  s[0] = d[0];                    // nothing landed yet
  vesk::dev::cp_async_wait<2>();  // group 0 landed
  s[1] = d[0];
  s[2] = d[4];
  vesk::dev::cp_async_wait<1>();  // group 1 landed
  s[3] = d[4];
  s[4] = d[8];
  vesk::dev::cp_async_wait<0>();  // all landed; group 2 is zero fill
  s[5] = d[8];
}

TEST_F(SimCore, AsyncCopiesLandAtTheCoveringWait) {
  std::vector<float> src(32 * 12);
  // Adding 0.5 keeps every source value different from zero, so a zero fill cannot be mistaken for
  // a real copy.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) + 0.5f;
  // The copy requires a source aligned to 16 bytes, so the values are moved into an array that
  // guarantees it.
  alignas(16) static float src_aligned[32 * 12];
  std::memcpy(src_aligned, src.data(), sizeof src_aligned);
  std::vector<float> seen(32 * 48, 0.0f);
  ASSERT_EQ(run(cp_async_kernel, dim3(1), dim3(32), 0, src_aligned, seen.data()), cudaSuccess)
      << all_reports();
  for (int t = 0; t < 32; ++t) {
    const float* s = &seen[48 * t];
    // The odd entries s[1], s[3] and s[5] were read after the covering wait and hold data; s[0],
    // s[2] and s[4] were read one wait too early and must still be poison.
    EXPECT_TRUE(std::isnan(s[0]));
    EXPECT_EQ(s[1], src[12 * t]);
    EXPECT_TRUE(std::isnan(s[2]));
    EXPECT_EQ(s[3], src[12 * t + 4]);
    EXPECT_TRUE(std::isnan(s[4]));
    EXPECT_EQ(s[5], 0.0f);
  }
}

enum class CopyFault { overlap, never_waited, misaligned_dst, misaligned_src, global_dst };

VESK_KERNEL(64) copy_fault_kernel(CopyFault kind, const float* src, float* out) {
  VESK_SHARED_ARRAY(float, tile, 256, 16);
  const int t = threadIdx.x;
  switch (kind) {
    case CopyFault::overlap:  // threads 0 and 32 copy into the same unit, both pending
      // Nothing waits between the two copies, so thread 0's copy is still pending when thread 32
      // targets the same 16 bytes.
      vesk::sim::cp_async_16(tile + 4 * (t % 32), src, false);
      __syncthreads();
      break;
    case CopyFault::never_waited:  // no wait: the copy never lands, the reader sees poison
      vesk::sim::cp_async_16(tile + 4 * t, src + 4 * t, false);
      vesk::dev::cp_async_commit();
      __syncthreads();
      out[t] = tile[4 * t];
      // Returns instead of breaking, because the wait after the switch would cover the copy and
      // hide the fault.
      return;
    case CopyFault::misaligned_dst:
      vesk::sim::cp_async_16(tile + 1, src, false);
      break;
    case CopyFault::misaligned_src:
      vesk::sim::cp_async_16(tile + 4 * t, src + 1, false);
      break;
    case CopyFault::global_dst:
      // out is ordinary host memory, whereas the destination of a copy has to lie inside the
      // block's shared memory.
      vesk::sim::cp_async_16(out, src, false);
      break;
  }
  vesk::dev::cp_async_wait<0>();
}

TEST_F(SimCore, CopyFaultsAreReported) {
  alignas(16) static float src[256] = {};
  // Starts at 1 while src holds zeros, so the NaN checked after the loop can only come from a read
  // of poisoned shared memory.
  std::vector<float> out(64, 1.0f);
  const std::vector<std::tuple<CopyFault, std::string>> cases = {
      {CopyFault::overlap, "which a pending copy of thread 0"},
      {CopyFault::never_waited, "cp.async copies that no wait covered"},
      {CopyFault::misaligned_dst, "is not 16-byte aligned"},
      {CopyFault::misaligned_src, "source"},
      {CopyFault::global_dst, "not 16 bytes inside the block's shared memory"},
  };
  for (const auto& [kind, needle] : cases) {
    SCOPED_TRACE(needle);
    vesk::sim::reset_device();
    expect_fault(run(copy_fault_kernel, dim3(1), dim3(64), 0, kind, src, out.data()), needle);
  }
  // Thread 63 completes the barrier, reads its never-landed destination and exits (the fault).
  EXPECT_TRUE(std::isnan(out[63])) << "the missing wait leaves the destination poisoned";
}

// ------------------------------------------------------------------------------ proxy fence

// Checks the async-proxy view the warpgroup MMA relies on: generic writes and landed copies are
// unfenced until a fence.proxy.async followed by a barrier publishes them.
VESK_KERNEL(128) proxy_kernel(const float* src, int* flags) {
  VESK_SHARED_ARRAY(float, a, 512, 1024);
  namespace in = vesk::sim::internal;
  const int t = threadIdx.x;
  // Thread 0 alone asks, and the barrier then holds the others until the answer is stored. Without
  // it a thread could already be changing the array for the next step.
  auto probe = [&](int k) {
    if (t == 0) flags[k] = in::unfenced_generic_write(a, sizeof(float) * 512);
    __syncthreads();
  };
  probe(0);  // untouched poison
  a[t] = 1.0f;
  __syncthreads();
  probe(1);  // written, no fence
  // The fence alone does not publish the writes; the barrier after it does. Probe 2 comes after
  // both and expects 0.
  vesk::dev::fence_view_async_shared();
  __syncthreads();
  probe(2);  // fenced and published
  // 128 threads times 4 floats cover the whole array of 512, so the landed copies touch every part
  // that the later probes examine.
  vesk::sim::cp_async_16(a + 4 * t, src + 4 * t, false);
  // The four bytes from a + 3 are the last four of thread 0's 16-byte copy, so a partial overlap
  // has to count.
  if (t == 0) flags[3] = in::pending_copy_overlaps(a + 3, 4);
  __syncthreads();
  // A barrier does not land a copy; only the wait below does. The copy must therefore still show
  // as pending here.
  if (t == 0) flags[4] = in::pending_copy_overlaps(a, 16);  // thread 0's copy: no wait yet
  vesk::dev::cp_async_wait<0>();
  __syncthreads();
  probe(5);  // landed (same bytes as before would not matter): unfenced
  vesk::dev::fence_view_async_shared();
  __syncthreads();
  probe(6);
  // 2048 bytes are all 512 floats, and after the wait no copy may be pending in them.
  if (t == 0) flags[7] = in::pending_copy_overlaps(a, 2048);
}

TEST_F(SimCore, ProxyFenceViewAndPendingCopies) {
  alignas(16) static float src[512];
  for (float& x : src) x = 1.0f;  // equal to what the generic writes left
  std::vector<int> flags(8, -1);
  ASSERT_EQ(run(proxy_kernel, dim3(1), dim3(128), 0, src, flags.data()), cudaSuccess)
      << all_reports();
  EXPECT_EQ(flags, (std::vector<int>{0, 1, 0, 1, 1, 1, 0, 0}));
}

// ------------------------------------------------------------------------------ collectives

VESK_KERNEL(256) collective_kernel(int* out) {
  namespace in = vesk::sim::internal;
  const int t = threadIdx.x;
  // First thread of the caller's warpgroup, 0 or 128. The two warpgroups use the same id 7 and are
  // told apart by this value.
  const int first = (t / 128) * 128;
  int mine = t * 3;
  // Thread-local storage belongs to the operating system's thread, so the simulated threads share
  // these slots only because the block stays on one worker. The size covers the largest block,
  // 1024 threads.
  static thread_local int* slots[1024];
  slots[t] = &mine;  // the completing thread reads every participant's stack
  int total = -1;
  // The callback runs once, in one participant, while the other 127 are suspended and their local
  // variables stay valid. It replaces each of them with the sum; a second run would add up the
  // sums.
  in::collective(7, first, 128, [&] {
    int s = 0;
    for (int i = first; i < first + 128; ++i) s += *slots[i];
    total = s;
    for (int i = first; i < first + 128; ++i) *slots[i] = s;
  });
  out[t] = mine + (total == -1 ? 0 : 0);
}

TEST_F(SimCore, CollectiveRunsOnceWithAllParticipantsSuspended) {
  std::vector<int> out(256);
  ASSERT_EQ(run(collective_kernel, dim3(1), dim3(256), 0, out.data()), cudaSuccess)
      << all_reports();
  for (int t = 0; t < 256; ++t) {
    const int first = (t / 128) * 128;
    // Three times the sum of the warpgroup's indices: 24384 for threads 0-127 and 73536 for
    // threads 128-255.
    EXPECT_EQ(out[t], 3 * (128 * first + 127 * 128 / 2));
  }
}

// ------------------------------------------------------------------------------ trap

VESK_KERNEL(64) trap_kernel(int bad_block, int* out) {
  const int t = threadIdx.x;
  __syncthreads();
  // Passing -1 as bad_block turns into the largest unsigned value, which no block index here
  // reaches, so the same kernel also serves as the run without a trap.
  if (blockIdx.x == static_cast<unsigned>(bad_block) && t == 3) {
    printf("Assertion failed in block %d thread %d\n", bad_block, t);
    vesk::dev::trap();
  }
  // Thread 3 never gets here in the trapping block, so the barrier cannot complete there and none
  // of its threads reaches the store.
  __syncthreads();
  out[blockIdx.x * 64 + t] = 1;
}

TEST_F(SimCore, TrapPrintsEndsTheLaunchAndLeavesAStickyError) {
  std::vector<int> out(8 * 64, 0);
  testing::internal::CaptureStdout();
  const cudaError_t e = run(trap_kernel, dim3(8), dim3(64), 0, 2, out.data());
  // The capture ends before the first assertion, so that failure messages go to the real output.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_NE(printed.find("Assertion failed in block 2 thread 3"), std::string::npos) << printed;
  // Only block 2 is checked. Other blocks may have finished or not by the time the launch ended,
  // so their elements are left open.
  for (int t = 0; t < 64; ++t)
    EXPECT_EQ(out[2 * 64 + t], 0) << "the trapping block stops at the trap";
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaErrorLaunchFailure) << "sticky";
  EXPECT_STREQ(vesk::rt::cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  // This launch would not trap, yet it is refused because the earlier failure still stands. Only
  // reset_device makes the device usable again.
  EXPECT_EQ(run(trap_kernel, dim3(1), dim3(64), 0, -1, out.data()), cudaErrorLaunchFailure);
  vesk::sim::reset_device();
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(run(trap_kernel, dim3(8), dim3(64), 0, -1, out.data()), cudaSuccess);
  for (int i = 0; i < 8 * 64; ++i) EXPECT_EQ(out[i], 1);
}

}  // namespace

// ------------------------------------------------------------------------------ fork

// A death test's forked child has none of the parent's worker threads; its launches still run.
TEST(SimCoreDeathTest, ForkedChildLaunchesOnItsOwnWorkers) {
  // The fast style forks without starting the program anew, so the child inherits the runtime's
  // memory but not its threads, which is the situation to test.
  GTEST_FLAG_SET(death_test_style, "fast");
  vesk::sim::set_worker_threads(4);
  std::vector<int> out(30 * 128, 0);
  // The launch in the parent comes before the fork so that the runtime has already been in use
  // when the child is created.
  ASSERT_EQ(run(identity_kernel, dim3(30), dim3(128), 0, out.data()), cudaSuccess);
  // The child exits with 3 on success and 4 on a wrong result. Neither is a usual exit code, so an
  // ordinary early exit cannot pass. Its check value 29005 is block 29, thread 5.
  EXPECT_EXIT(
      {
        std::vector<int> o(30 * 128, 0);
        const bool ok = run(identity_kernel, dim3(30), dim3(128), 0, o.data()) == cudaSuccess &&
                        o[29 * 128 + 5] == 29005;
        std::exit(ok ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
  // This test does not use the fixture, so it has to put the worker setting back itself.
  vesk::sim::set_worker_threads(0);
}

// ------------------------------------------------------------------------------ sanitizers

#if defined(__SANITIZE_ADDRESS__)
namespace {
// The kind selects where the overrun happens, and index is the first element past the end: 64 for
// the shared array and 16 for the source buffer on the heap.
VESK_KERNEL(32) overrun_kernel(int kind, int index, const float* src, float* out) {
  VESK_SHARED_ARRAY(float, a, 64, 16);
  const float* base = a;
  if (kind == 0) out[threadIdx.x] = base[index];  // past the block's shared allocation
  if (kind == 1) vesk::sim::cp_async_16(a, src + index, false);  // source past its buffer
  vesk::dev::cp_async_wait<0>();
}

TEST(SimCoreDeathTest, OverrunsInsideKernelsAreCaughtByAddressSanitizer) {
  // This style starts the test program again for the child instead of continuing from a fork of
  // the running, multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> out(32), src(16);
  EXPECT_DEATH(run(overrun_kernel, dim3(1), dim3(32), 0, 0, 64, src.data(), out.data()),
               "AddressSanitizer: use-after-poison");
  EXPECT_DEATH(run(overrun_kernel, dim3(1), dim3(32), 0, 1, 16, src.data(), out.data()),
               "heap-buffer-overflow");
}
}  // namespace
#endif
