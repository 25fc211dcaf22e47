// The simulated device's mbarrier, TMA and setmaxnreg against the hardware's semantics: phases
// and parity, transaction counts, box copies with the 128-byte swizzle (as CuTe's swizzled layout
// reads them) and zero fill, noinc arrivals, and the register pool of setmaxnreg; each broken use
// with the report that names its cause.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

namespace {

using namespace cute;
namespace G = cute::GMMA;
constexpr auto all_reports = &vesk_test::joined_reports;

class SimMbarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::sim::reset_device();
    saved_seed_ = vesk::sim::schedule_seed();
    vesk::sim::set_schedule_seed(std::nullopt);
  }
  void TearDown() override {
    vesk::sim::reset_device();
    vesk::sim::set_schedule_seed(saved_seed_);
  }
  void expect_reports(cudaError_t e, const std::vector<std::string>& fragments) {
    const std::string r = all_reports();
    if (fragments.empty()) {
      EXPECT_EQ(e, cudaSuccess) << r;
      EXPECT_TRUE(r.empty()) << r;
      return;
    }
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    for (const std::string& f : fragments)
      EXPECT_NE(r.find(f), std::string::npos) << "missing '" << f << "' in:\n" << r;
  }
  std::optional<std::uint64_t> saved_seed_;
};

// ------------------------------------------------------------------------------ phases

// Warp 1 produces a word per round and arrives (count 32); warp 0 waits on the round's parity and
// reads it. `rounds` rounds, then warp 0 waits once more with parity `last_parity`.
VESK_KERNEL(64) rounds_kernel(int rounds, int last_parity, int* out) {
  VESK_SHARED_ARRAY(std::uint64_t, bar, 1, 8);
  VESK_SHARED_ARRAY(int, word, 32, 16);
  const int t = threadIdx.x;
  if (t == 0) vesk::dev::mbarrier_init(&bar[0], 32);
  __syncthreads();
  for (int k = 0; k < rounds; ++k) {
    if (t >= 32) {
      word[t - 32] = 100 * k + t;
      vesk::dev::mbarrier_arrive(&bar[0]);
      vesk::dev::named_barrier_sync(1, 64);  // the next round's store waits for the readers
    } else {
      vesk::dev::mbarrier_wait(&bar[0], k & 1);
      out[k * 32 + t] = word[31 - t];
      vesk::dev::named_barrier_sync(1, 64);
    }
  }
  if (t < 32 && last_parity >= 0) vesk::dev::mbarrier_wait(&bar[0], last_parity);
}

TEST_F(SimMbarrier, PhasesCompleteOnTheirArrivalsAndWaitsTakeTheParity) {
  std::vector<int> out(4 * 32, -1);
  // After 4 completed phases the barrier is in phase 4 (parity 0): a wait with parity 1 observes
  // phase 3 and returns. In the fixed order and in seeded ones.
  for (const std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>(), {1}, {2}, {3}}) {
    SCOPED_TRACE(seed.value_or(0));
    vesk::sim::set_schedule_seed(seed);
    expect_reports(vesk_test::run_kernel(rounds_kernel, dim3(1), dim3(64), 0, 4, 1, out.data()),
                   {});
    for (int k = 0; k < 4; ++k)
      for (int t = 0; t < 32; ++t) ASSERT_EQ(out[k * 32 + t], 100 * k + 63 - t);
  }
  // A wait with parity 0 there waits for phase 4, which nothing completes.
  vesk::sim::set_schedule_seed(std::nullopt);
  vesk::sim::reset_device();
  expect_reports(vesk_test::run_kernel(rounds_kernel, dim3(1), dim3(64), 0, 4, 0, out.data()),
                 {"deadlock", "mbarrier 0 (shared offset ",
                  "in phase 4 (parity 0): threads 0-31 "
                  "wait with parity 0",
                  "32 of its 32 arrivals are missing"});
}

// One thread drives a barrier of arrival count 2 through one of the cases below.
enum class Drive : int {
  two_arrivals,       // phase 0 completes; a wait with parity 0 returns
  one_arrival,        // 1 of 2: the wait deadlocks
  first_phase_wait,   // nothing arrives: the wait for phase 0 deadlocks
  over_arrival,       // expect_tx keeps the phase open, then a third arrival
  uninitialised,      // a wait on a word no init made a barrier
  wait_before_first,  // parity 1 on a fresh barrier: the phase before the first, returns
};

VESK_KERNEL(32) drive_kernel(int drive, int* out) {
  VESK_SHARED_ARRAY(std::uint64_t, bar, 2, 8);
  if (threadIdx.x != 0) return;
  const auto d = static_cast<Drive>(drive);
  vesk::dev::mbarrier_init(&bar[0], 2);
  int parity = 0;
  switch (d) {
    case Drive::two_arrivals:
      vesk::dev::mbarrier_arrive(&bar[0]);
      vesk::dev::mbarrier_arrive(&bar[0]);
      break;
    case Drive::one_arrival:
      vesk::dev::mbarrier_arrive(&bar[0]);
      break;
    case Drive::first_phase_wait:
      break;
    case Drive::over_arrival:
      vesk::dev::mbarrier_expect_tx(&bar[0], 64);
      vesk::dev::mbarrier_arrive(&bar[0]);
      vesk::dev::mbarrier_arrive(&bar[0]);
      vesk::dev::mbarrier_arrive(&bar[0]);
      break;
    case Drive::uninitialised:
      vesk::dev::mbarrier_wait(&bar[1], 0);
      break;
    case Drive::wait_before_first:
      parity = 1;
      break;
  }
  vesk::dev::mbarrier_wait(&bar[0], parity);
  out[0] = 1;
}

TEST_F(SimMbarrier, ArrivalCountsAndTheirFaults) {
  struct Case {
    Drive drive;
    std::vector<std::string> fragments;  // empty: completes
  };
  const Case cases[] = {
      {Drive::two_arrivals, {}},
      {Drive::wait_before_first, {}},
      {Drive::one_arrival,
       {"deadlock", "mbarrier 0 (shared offset ", "in phase 0 (parity 0): threads 0 wait",
        "1 of its 2 arrivals are missing"}},
      {Drive::first_phase_wait,
       {"deadlock", "2 of its 2 arrivals are missing",
        "a stage that starts free is waited on with parity 1"}},
      {Drive::over_arrival,
       {"mbarrier.arrive on mbarrier 0", "in its phase 0, which has all its 2 arrivals already"}},
      {Drive::uninitialised,
       {"mbarrier.try_wait.parity on shared offset 8, which no mbarrier.init initialised"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.drive));
    vesk::sim::reset_device();
    int out = 0;
    expect_reports(vesk_test::run_kernel(drive_kernel, dim3(1), dim3(32), 0, int(c.drive), &out),
                   c.fragments);
    if (c.fragments.empty()) EXPECT_EQ(out, 1);
  }
}

// ------------------------------------------------------------------------------ TMA

// Thread 0 loads the box at `coords` (the map's rank of them) onto a barrier with `expect` bytes
// announced (arrive.expect_tx); every thread waits on phase 0 and copies the box's shared bytes
// to `out`. With `expect_more` the barrier expects a second transfer's bytes too.
VESK_KERNEL(128)
box_kernel(const __grid_constant__ vesk::dev::TensorMap map, int c0, int c1, int c2,
           unsigned expect, int box_bytes, unsigned char* out) {
  VESK_DYNAMIC_SHARED(unsigned char, smem);
  auto* bar = reinterpret_cast<std::uint64_t*>(smem + 32768);
  const int t = threadIdx.x;
  if (t == 0) vesk::dev::mbarrier_init(bar, 1);
  __syncthreads();
  if (t == 0) {
    vesk::dev::mbarrier_arrive_expect_tx(bar, expect);
    if (map.rank == 2)
      vesk::dev::tma_load(map, bar, smem, c0, c1);
    else
      vesk::dev::tma_load(map, bar, smem, c0, c1, c2);
  }
  vesk::dev::mbarrier_wait(bar, 0);
  for (int i = t; i < box_bytes; i += 128) out[i] = smem[i];
}

cudaError_t run_box(const vesk::dev::TensorMap& map, int c0, int c1, int c2, unsigned expect,
                    std::vector<unsigned char>& out) {
  return vesk_test::run_kernel(box_kernel, dim3(1), dim3(128), 32768 + 64, map, c0, c1, c2, expect,
                               static_cast<int>(out.size()), out.data());
}

// A 100 x 64 bf16 matrix (128-byte rows) in 64 x 64 boxes with the 128-byte swizzle: the box as it
// lands is the kernel's K-major SW128 tile layout of CuTe, and rows or columns outside the matrix
// are zeros.
TEST_F(SimMbarrier, TmaBoxLandsInCutesSwizzledLayoutWithZerosOutside) {
  using E = cutlass::bfloat16_t;
  constexpr int kRows = 100, kCols = 64;
  std::vector<std::uint16_t> matrix(kRows * kCols);
  for (int i = 0; i < kRows * kCols; ++i) matrix[i] = static_cast<std::uint16_t>(i + 1);
  vesk::dev::TensorMap map;
  const std::uint64_t dims[] = {kCols, kRows}, strides[] = {kCols * 2};
  const std::uint32_t box[] = {64, 64};
  ASSERT_EQ(vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::bf16, 2, matrix.data(), dims,
                                         strides, box, true),
            "");
  using Tile = decltype(tile_to_shape(G::Layout_K_SW128_Atom<E>{}, Shape<_64, _64>{}));
  struct Case {
    int c0, c1;  // column, row of the box's first element
  };
  for (const Case c : {Case{0, 0}, Case{0, 64}, Case{-8, 40}}) {
    SCOPED_TRACE(std::to_string(c.c0) + "," + std::to_string(c.c1));
    vesk::sim::reset_device();
    std::vector<unsigned char> out(8192);
    ASSERT_EQ(run_box(map, c.c0, c.c1, 0, 8192, out), cudaSuccess) << all_reports();
    alignas(1024) static std::uint16_t landed[64 * 64];  // CuTe swizzles absolute addresses
    std::memcpy(landed, out.data(), sizeof landed);
    Tensor tile = make_tensor(make_smem_ptr(reinterpret_cast<E*>(landed)), Tile{});
    for (int r = 0; r < 64; ++r)
      for (int col = 0; col < 64; ++col) {
        const int gr = c.c1 + r, gc = c.c0 + col;
        const bool inside = gr >= 0 && gr < kRows && gc >= 0 && gc < kCols;
        ASSERT_EQ(reinterpret_cast<const std::uint16_t&>(tile(r, col)),
                  inside ? matrix[gr * kCols + gc] : 0)
            << r << "," << col;
      }
  }
}

// A 3-D u32 tensor with padded strides, unswizzled: the box lands dense, dimension 0 innermost.
TEST_F(SimMbarrier, TmaBoxOfRankThreeLandsDenseWithPaddedStrides) {
  constexpr int kX = 12, kY = 5, kZ = 3, kRowWords = 16, kPlaneWords = 96;
  std::vector<std::uint32_t> tensor(kZ * kPlaneWords, 0xDEADBEEF);
  for (int z = 0; z < kZ; ++z)
    for (int y = 0; y < kY; ++y)
      for (int x = 0; x < kX; ++x)
        tensor[z * kPlaneWords + y * kRowWords + x] = z * 10000 + y * 100 + x;
  vesk::dev::TensorMap map;
  const std::uint64_t dims[] = {kX, kY, kZ}, strides[] = {kRowWords * 4, kPlaneWords * 4};
  const std::uint32_t box[] = {8, 4, 2};
  ASSERT_EQ(vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::u32, 3, tensor.data(), dims,
                                         strides, box, false),
            "");
  std::vector<unsigned char> out(8 * 4 * 2 * 4);
  ASSERT_EQ(run_box(map, 8, 3, 1, 256, out), cudaSuccess) << all_reports();
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        std::uint32_t v;
        std::memcpy(&v, out.data() + 4 * ((z * 4 + y) * 8 + x), 4);
        const int gx = 8 + x, gy = 3 + y, gz = 1 + z;
        ASSERT_EQ(v, gx < kX && gy < kY && gz < kZ ? std::uint32_t(gz * 10000 + gy * 100 + gx) : 0u)
            << x << "," << y << "," << z;
      }
}

TEST_F(SimMbarrier, TensorMapArgumentsAreChecked) {
  alignas(16) static std::uint16_t matrix[64 * 64];
  vesk::dev::TensorMap map;
  const std::uint64_t dims[] = {64, 64}, strides[] = {128}, odd_stride[] = {100};
  const std::uint32_t box[] = {64, 64}, narrow[] = {4, 8}, wide[] = {128, 8};
  using vesk::dev::TmaElement;
  EXPECT_EQ(
      vesk::dev::encode_tensor_map(map, TmaElement::bf16, 2, matrix, dims, strides, box, true), "");
  EXPECT_NE(
      vesk::dev::encode_tensor_map(map, TmaElement::bf16, 2, matrix, dims, odd_stride, box, true)
          .find("stride 100 bytes (a multiple of 16"),
      std::string::npos);
  EXPECT_NE(
      vesk::dev::encode_tensor_map(map, TmaElement::bf16, 2, matrix, dims, strides, narrow, false)
          .find("spans 8 bytes (a multiple of 16)"),
      std::string::npos);
  EXPECT_NE(
      vesk::dev::encode_tensor_map(map, TmaElement::bf16, 2, matrix, dims, strides, wide, true)
          .find("more than the 128-byte swizzle"),
      std::string::npos);
  EXPECT_NE(vesk::dev::encode_tensor_map(map, TmaElement::bf16, 2,
                                         reinterpret_cast<const char*>(matrix) + 8, dims, strides,
                                         box, true)
                .find("not 16-byte aligned"),
            std::string::npos);
}

// expect_tx against the bytes that land: equal completes the phase; more announced than lands
// leaves the phase open (a deadlock naming the bytes still expected); fewer announced than land
// is a tx underflow; none announced lets the phase complete without the copy.
TEST_F(SimMbarrier, TransactionBytesMustMatchTheBytesThatLand) {
  alignas(16) static std::uint16_t matrix[64 * 64];
  vesk::dev::TensorMap map;
  const std::uint64_t dims[] = {64, 64}, strides[] = {128};
  const std::uint32_t box[] = {64, 16};  // 2048 bytes
  ASSERT_EQ(vesk::dev::encode_tensor_map(map, vesk::dev::TmaElement::bf16, 2, matrix, dims, strides,
                                         box, true),
            "");
  struct Case {
    unsigned expect;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {2048, {}},
      {2064,
       {"deadlock", "mbarrier 0 (shared offset 32768) in phase 0 (parity 0)",
        "its tx-count still expects 16 bytes (expect_tx 2064, landed 2048)"}},
      {1024,
       {"tx underflow on mbarrier 0 (shared offset 32768) in its phase 0: transfers completed "
        "2048 bytes where expect_tx announced 1024"}},
      // No bytes announced: the arrival completes phase 0 at once, and the copy waits for phase
      // 1's arrival, which never comes.
      {0,
       {"the block ended with 1 TMA transfers (2048 bytes) and 0 noinc arrivals in flight on "
        "mbarrier 0 (shared offset 32768), whose phase 1 still misses 1 thread arrivals"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    vesk::sim::reset_device();
    std::vector<unsigned char> out(2048);
    expect_reports(run_box(map, 0, 0, 0, c.expect, out), c.fragments);
  }
}

// ------------------------------------------------------------------------------ noinc

// Warp 0 copies a row of 16-byte units by cp.async and arrives with noinc (no cp.async wait), then
// exits; warp 1 waits on phase 0 and reads the row.
VESK_KERNEL(64) noinc_kernel(const uint4* rows, unsigned* out) {
  VESK_SHARED_ARRAY(std::uint64_t, bar, 1, 8);
  VESK_SHARED_ARRAY(uint4, row, 32, 16);
  const int t = threadIdx.x;
  if (t == 0) vesk::dev::mbarrier_init(&bar[0], 32);
  __syncthreads();
  if (t < 32) {
    vesk::dev::cp_async_16_or_zero(&row[t], &rows[t], true);
    vesk::dev::cp_async_commit();
    vesk::dev::cp_async_mbarrier_arrive_noinc(&bar[0]);
    return;
  }
  vesk::dev::mbarrier_wait(&bar[0], 0);
  out[t - 32] = row[63 - t].x + row[63 - t].w;
}

TEST_F(SimMbarrier, NoincArrivalsCompleteWhenTheirCopiesLand) {
  std::vector<uint4> rows(32);
  for (unsigned i = 0; i < 32; ++i) rows[i] = uint4{i, 0, 0, 1000 * i};
  for (const std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>(), {1}, {2}, {3}}) {
    SCOPED_TRACE(seed.value_or(0));
    vesk::sim::set_schedule_seed(seed);
    std::vector<unsigned> out(32, 0);
    expect_reports(vesk_test::run_kernel(noinc_kernel, dim3(1), dim3(64), 0,
                                         static_cast<const uint4*>(rows.data()), out.data()),
                   {});
    for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(out[i], 1001 * (31 - i));
  }
}

// ------------------------------------------------------------------------------ setmaxnreg

// 384 threads (168 registers per thread at launch: 64,512 in all). Warpgroup 2 is the producer
// and gives registers back with dec; warpgroups 0 and 1 ask for `consumer` with inc (and wait,
// in the fixed order, until the producer's dec has run). `split` makes warp 1 ask for another
// count than the rest of its warpgroup.
VESK_KERNEL(384) registers_kernel(int consumer, int split, int* out) {
  const int t = threadIdx.x;
  if (t >= 256) {
    vesk::dev::setmaxnreg_dec<40>();
  } else if (split && t >= 32 && t < 64) {
    vesk::dev::setmaxnreg_inc<224>();
  } else if (consumer == 232) {
    vesk::dev::setmaxnreg_inc<232>();
  } else {
    vesk::dev::setmaxnreg_inc<240>();
  }
  out[t] = 1;
}

TEST_F(SimMbarrier, SetmaxnregKeepsTheWarpgroupsWithinTheBlocksRegisters) {
  struct Case {
    int consumer, split;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {232, 0, {}},  // 40 x 128 + 232 x 256 = 64,512: the whole allocation
      {240,
       0,
       {"deadlock", "warpgroup 1 waits in setmaxnreg.inc for 240 registers per thread",
        "hold 57344 of its 64512 registers"}},
      {232, 1, {"disagree"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consumer + 1000 * c.split);
    vesk::sim::reset_device();
    std::vector<int> out(384, 0);
    expect_reports(vesk_test::run_kernel(registers_kernel, dim3(1), dim3(384), 0, c.consumer,
                                         c.split, out.data()),
                   c.fragments);
  }
}

}  // namespace
