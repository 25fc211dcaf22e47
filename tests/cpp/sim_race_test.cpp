// The observed-access flavour: the race detector over barriers, cp.async, wgmma operands and the
// proxy fence, the cross-block check of global writes, and the bank-conflict figures. Each broken
// kernel has a clean twin that differs only in the ordering under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "vesk_mla/platform/device.h"
#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/observe.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

// Lane l loads one word at word offset l * stride (stride 0: every lane the same word), or a
// 16-byte vector at l * stride * 16 bytes. External linkage: the figures name it.
VESK_KERNEL(32) bank_kernel(int stride, int wide, unsigned* out) {
  VESK_SHARED_ARRAY(unsigned, words, 4096, 16);
  const int l = threadIdx.x;
  if (wide) {
    // A 128-bit scalar: one 16-byte access, as CuTe's 128-bit copies (uint4 is copied by fields).
    const unsigned __int128 v = reinterpret_cast<const unsigned __int128*>(words)[l * stride];
    out[l] = static_cast<unsigned>(v ^ (v >> 64));
  } else {
    out[l] = words[l * stride];
  }
}

namespace {

template <class K, class... A>
cudaError_t run(K&& kernel, dim3 grid, dim3 block, A&&... a) {  // no dynamic shared memory
  return vesk_test::run_kernel(kernel, grid, block, 0, std::forward<A>(a)...);
}
constexpr auto all_reports = &vesk_test::joined_reports;

enum Variant : int { clean = 0, broken = 1 };

// ---------------------------------------------------------------- kernels

// Warpgroup 0 fills a tile and publishes it on barrier 1; warpgroup 1 syncs there and reads it.
VESK_KERNEL(256) publish_kernel(int variant, int* out) {
  VESK_SHARED_ARRAY(int, tile, 128, 16);
  const int t = threadIdx.x;
  if (t < 128) {
    if (variant == broken) vesk::dev::named_barrier_arrive(1, 256);
    tile[t] = t + 7;
    if (variant == clean) vesk::dev::named_barrier_arrive(1, 256);
  } else {
    vesk::dev::named_barrier_sync(1, 256);
    out[t - 128] = tile[255 - t];
  }
}

// Both halves write their tile and read the other's; the barrier between is __syncthreads, or,
// broken, an arrive on the first half's side (which then does not wait for the second half).
VESK_KERNEL(256) exchange_kernel(int variant, int* out) {
  VESK_SHARED_ARRAY(int, tile, 256, 16);
  const int t = threadIdx.x;
  tile[t] = t;
  if (variant == broken && t < 128)
    vesk::dev::named_barrier_arrive(0, 256);
  else
    __syncthreads();
  out[t] = tile[255 - t];
}

// Every thread reads a neighbour's 16 bytes of the buffer, then the buffer is refilled by cp.async:
// after the barrier that ends the reads, or, broken, before it.
VESK_KERNEL(128) refill_kernel(int variant, const uint4* src, int* out) {
  VESK_SHARED_ARRAY(uint4, buf, 128, 16);
  const int t = threadIdx.x;
  buf[t] = uint4{unsigned(t), 0, 0, 0};
  __syncthreads();
  const int v = int(buf[(t + 1) % 128].x);
  if (variant == broken) vesk::sim::cp_async_16(&buf[t], &src[t], false);
  __syncthreads();
  if (variant == clean) vesk::sim::cp_async_16(&buf[t], &src[t], false);
  vesk::sim::cp_async_wait(0);
  __syncthreads();
  out[t] = v + int(buf[(t + 5) % 128].x);
}

// Lane 0 writes a word that lane 31 reads: after a shuffle (or __syncwarp) of the warp, or,
// broken, with nothing between (lanes of a warp are not ordered by themselves).
VESK_KERNEL(32) warp_kernel(int variant, int* out) {
  VESK_SHARED_ARRAY(int, word, 4, 16);
  const int l = threadIdx.x;
  if (l == 0) word[0] = 42;
  int v = l;
  if (variant == clean) v = __shfl_xor_sync(0xffffffffu, v, 1);
  if (variant == 2) __syncwarp();
  out[l] = v + (l == 31 ? word[0] : 0);
}

// A thread reads its own cp.async destination: after the covering wait, or, broken, before it.
VESK_KERNEL(32) pending_read_kernel(int variant, const uint4* src, int* out) {
  VESK_SHARED_ARRAY(uint4, buf, 32, 16);
  const int t = threadIdx.x;
  vesk::sim::cp_async_16(&buf[t], &src[t], false);
  int v = 0;
  if (variant == broken) v = int(buf[t].x);
  vesk::sim::cp_async_wait(0);
  out[t] = v + int(buf[t].x);
}

// One m64n8k16 wgmma over shared A (64 x 16) and B (8 x 16), K-major, no swizzle: 8-row core
// matrices of 128 bytes, LBO 128 (the two 8-element k halves), SBO 256 (8-row groups).
constexpr std::uint32_t kA = 0, kB = 2048, kTileBytes = 2304;
std::uint64_t desc(std::uint32_t start) {
  return (std::uint64_t(start >> 4) & 0x3FFF) | (std::uint64_t(128 >> 4) << 16) |
         (std::uint64_t(256 >> 4) << 32);
}

void mma(float (&d)[4]) {
  float* regs[4] = {&d[0], &d[1], &d[2], &d[3]};
  vesk::sim::wgmma_fence();
  vesk::sim::wgmma_issue(8, vesk::sim::ElementKind::bf16, false, false, false, desc(kA), nullptr,
                         desc(kB), regs, false);
  vesk::sim::wgmma_commit();
}

// How the operand tile reaches the async proxy.
enum Feed : int {
  copy_fence_after_wait = 0,      // cp.async, wait, fence, barrier (clean)
  copy_fence_before_wait = 1,     // fence, then the wait at which the copies land
  copy_fence_by_one = 2,          // only thread 0 fences
  store_fence_each = 3,           // ordinary stores, every writer fences (clean)
  store_fence_by_one = 4,         // ordinary stores, only thread 0 fences
  store_no_barrier = 5,           // ordinary stores and fences, no barrier before the wgmma
  store_during_mma = 6,           // clean feed, then a store into B before the covering wait
  store_after_mma = 7,            // clean feed, the store after the wait and a barrier (clean)
  store_fence_after_barrier = 8,  // ordinary stores, barrier, then each writer's fence
};

VESK_KERNEL(128) mma_kernel(int feed, const uint4* src, float* out) {
  VESK_DYNAMIC_SHARED(uint4, tile);
  const int t = threadIdx.x;
  const bool copies = feed <= copy_fence_by_one || feed >= store_during_mma;
  for (std::uint32_t u = t; u < kTileBytes / 16; u += 128) {
    if (copies)
      vesk::sim::cp_async_16(&tile[u], &src[u], false);
    else
      tile[u] = src[u];
  }
  if (copies) vesk::sim::cp_async_commit();
  if (feed == copy_fence_before_wait) vesk::dev::fence_view_async_shared();
  if (copies) vesk::sim::cp_async_wait(0);
  const bool fences = feed != copy_fence_before_wait &&
                      ((feed != copy_fence_by_one && feed != store_fence_by_one) || t == 0);
  if (fences && feed != store_fence_after_barrier) vesk::dev::fence_view_async_shared();
  if (feed != store_no_barrier) __syncthreads();
  if (feed == store_fence_after_barrier) vesk::dev::fence_view_async_shared();
  float d[4];
  mma(d);
  if (feed == store_during_mma && t == 3) tile[kB / 16 + 1] = uint4{};
  vesk::sim::wgmma_wait(0);
  if (feed == store_after_mma) {
    __syncthreads();
    if (t == 3) tile[kB / 16 + 1] = uint4{};
  }
  for (int i = 0; i < 4; ++i) out[t * 4 + i] = d[i];
}

// Each block writes one float of `out`: its own (blocks side by side in one 16-byte unit), or,
// broken, all the same one.
VESK_KERNEL(32) global_kernel(int variant, float* out) {
  if (threadIdx.x == 0) out[variant == broken ? 0 : blockIdx.x] = float(blockIdx.x);
}

// Each thread adds element `offset` + lane of `in` into out[lane]: a read one row past a tensor
// that stays inside its heap block is invisible without the launch's buffer list.
VESK_KERNEL(32) bounded_read_kernel(const float* in, int offset, float* out) {
  out[threadIdx.x] = in[offset + threadIdx.x];
}

// A barrier id the hardware does not have: a fault the simulator finds outside the detector.
VESK_KERNEL(32) bad_barrier_kernel(int* out) {
  vesk::dev::named_barrier_sync(16, 32);
  out[threadIdx.x] = 1;
}

// ---------------------------------------------------------------- mbarrier pipelines

// A two-stage pipeline of four 16-row tiles of a 64 x 64 bf16 matrix: warpgroup 0 consumes
// (waits on the stage's full barrier, reads, releases it on its empty barrier), thread 128 produces
// (waits on the empty barrier, announces the bytes, issues the TMA load). In the fixed order the
// consumers run first.
enum Pipeline : int {
  pipeline_sound = 0,
  pipeline_read_before_wait = 1,    // tile 0 is read before its full barrier's wait
  pipeline_parity_not_flipped = 2,  // the consumers wait on the full barriers with parity 0 always
  pipeline_early_release = 3,       // the consumers arrive on the empty barrier before their read
  pipeline_no_expect_tx = 4,        // the producer arrives on the full barrier without expect_tx
};

VESK_KERNEL(256)
pipeline_kernel(const __grid_constant__ vesk::dev::TensorMap map, int variant, int* out) {
  VESK_DYNAMIC_SHARED(unsigned char, smem);
  auto* full = reinterpret_cast<std::uint64_t*>(smem + 4096);
  std::uint64_t* empty = full + 2;
  const int t = threadIdx.x;
  if (t == 0)
    for (int s = 0; s < 2; ++s) {
      vesk::dev::mbarrier_init(&full[s], 1);
      vesk::dev::mbarrier_init(&empty[s], 128);
    }
  __syncthreads();
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    const int s = k % 2, phase = (k / 2) & 1;
    const auto* stage = reinterpret_cast<const std::uint16_t*>(smem + s * 2048);
    if (t == 128) {
      vesk::dev::mbarrier_wait(&empty[s], phase ^ 1);
      if (variant == pipeline_no_expect_tx)
        vesk::dev::mbarrier_arrive(&full[s]);
      else
        vesk::dev::mbarrier_arrive_expect_tx(&full[s], 2048);
      vesk::dev::tma_load(map, &full[s], smem + s * 2048, 0, 16 * k);
    } else if (t < 128) {
      const bool read_first = variant == pipeline_read_before_wait && k == 0;
      if (read_first) sum += stage[t] + stage[t + 512];
      vesk::dev::mbarrier_wait(&full[s], variant == pipeline_parity_not_flipped ? 0 : phase);
      if (variant == pipeline_early_release) vesk::dev::mbarrier_arrive(&empty[s]);
      if (!read_first) sum += stage[t] + stage[t + 512];
      if (variant != pipeline_early_release) vesk::dev::mbarrier_arrive(&empty[s]);
    }
  }
  out[t] = sum;
}

// Warpgroup 0 multiplies a 2304-byte operand tile (the m64n8k16 operands above) that arrives by
// TMA; the variants put a second TMA load or generic stores around it.
enum TmaFeed : int {
  tma_feed_sound = 0,                 // TMA, wait, wgmma (no proxy fence: the TMA is async-proxy)
  tma_feed_during_mma = 1,            // a second TMA over the tile before the covering wgmma.wait
  tma_feed_after_mma = 2,             // the second TMA after the covering wait (sound)
  tma_feed_over_stores = 3,           // stores into the tile, barrier, then the TMA over them
  tma_feed_over_fenced_stores = 4,    // the same with each writer's fence before the barrier
  tma_feed_syncthreads_for_wait = 5,  // __syncthreads after the load instead of the mbarrier wait
};

VESK_KERNEL(128)
tma_mma_kernel(const __grid_constant__ vesk::dev::TensorMap map, int variant, float* out) {
  VESK_DYNAMIC_SHARED(uint4, tile);
  auto* bar = reinterpret_cast<std::uint64_t*>(reinterpret_cast<char*>(tile) + 4096);
  const int t = threadIdx.x;
  if (t == 0) vesk::dev::mbarrier_init(bar, 1);
  if (variant == tma_feed_over_stores || variant == tma_feed_over_fenced_stores) {
    for (std::uint32_t u = t; u < kTileBytes / 16; u += 128) tile[u] = uint4{};
    if (variant == tma_feed_over_fenced_stores) vesk::dev::fence_view_async_shared();
  }
  __syncthreads();
  auto load = [&] {
    vesk::dev::mbarrier_arrive_expect_tx(bar, kTileBytes);
    vesk::dev::tma_load(map, bar, tile, 0, 0);
  };
  if (t == 0) load();
  if (variant == tma_feed_syncthreads_for_wait)
    __syncthreads();  // orders the issue, not the landing
  else
    vesk::dev::mbarrier_wait(bar, 0);
  float d[4];
  mma(d);
  if (variant == tma_feed_during_mma && t == 0) load();
  vesk::sim::wgmma_wait(0);
  if (variant == tma_feed_after_mma) {
    __syncthreads();  // the operand reads end at the last thread's covering wait
    if (t == 0) load();
    vesk::dev::mbarrier_wait(bar, 1);
  }
  for (int i = 0; i < 4; ++i) out[t * 4 + i] = d[i];
}

// Warp 0 copies a row by cp.async, arrives with noinc on barrier 0, then arrives on barrier 1
// (ordinarily); warp 1 waits on barrier 0 and reads the row, or, broken, waits on barrier 1 only:
// its completion orders warp 0's program, not the copies, which complete on barrier 0.
VESK_KERNEL(64) noinc_read_kernel(int variant, const uint4* rows, int* out) {
  VESK_SHARED_ARRAY(std::uint64_t, bar, 2, 8);
  VESK_SHARED_ARRAY(uint4, row, 32, 16);
  const int t = threadIdx.x;
  if (t == 0) {
    vesk::dev::mbarrier_init(&bar[0], 32);
    vesk::dev::mbarrier_init(&bar[1], 32);
  }
  __syncthreads();
  if (t < 32) {
    vesk::dev::cp_async_16_or_zero(&row[t], &rows[t], true);
    vesk::dev::cp_async_mbarrier_arrive_noinc(&bar[0]);
    vesk::dev::mbarrier_arrive(&bar[1]);
    return;
  }
  vesk::dev::mbarrier_wait(&bar[variant == clean ? 0 : 1], 0);
  out[t - 32] = int(row[63 - t].x);
}

class SimRace : public ::testing::Test {
 protected:
  void SetUp() override { vesk::sim::reset_device(); }
  void TearDown() override { vesk::sim::reset_device(); }
  // The launch fails with one race report containing every fragment.
  void expect_race(cudaError_t e, const std::vector<std::string>& fragments) {
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    const std::string r = all_reports();
    for (const std::string& f : fragments)
      EXPECT_NE(r.find(f), std::string::npos) << "missing '" << f << "' in:\n" << r;
    EXPECT_NE(r.find("race: "), std::string::npos) << r;
  }
  void expect_clean(cudaError_t e) {
    EXPECT_EQ(e, cudaSuccess);
    EXPECT_TRUE(vesk::sim::reports().empty()) << all_reports();
  }
};

TEST_F(SimRace, ObservedBuild) { EXPECT_TRUE(vesk::sim::observed_build()); }

TEST_F(SimRace, ArriveBeforeThePublishedStores) {
  std::vector<int> out(128, -1);
  expect_clean(run(publish_kernel, dim3(1), dim3(256), int(clean), out.data()));
  for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 127 - i + 7);
  vesk::sim::reset_device();
  expect_race(run(publish_kernel, dim3(1), dim3(256), int(broken), out.data()),
              {"write/read on shared bytes [0, 4)", "load by thread 255 ",
               "(last barrier passed: bar.sync 1)", "earlier write by thread 0 ",
               "(last barrier passed: bar.arrive 1)"});
}

TEST_F(SimRace, SyncthreadsReplacedByAnArriveOnOneSide) {
  std::vector<int> out(256, -1);
  expect_clean(run(exchange_kernel, dim3(1), dim3(256), int(clean), out.data()));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], 255 - i);
  vesk::sim::reset_device();
  // The arriving half reads the other half's tile before it is written.
  expect_race(run(exchange_kernel, dim3(1), dim3(256), int(broken), out.data()),
              {"read/write on shared bytes", "store by thread 128 ", "earlier read by thread 127 ",
               "(last barrier passed: bar.arrive 0)",
               "(last barrier passed: none since the block started)"});
}

TEST_F(SimRace, WarpCollectivesOrderTheirLanes) {
  std::vector<int> out(32, -1);
  expect_clean(run(warp_kernel, dim3(1), dim3(32), int(clean), out.data()));
  EXPECT_EQ(out[31], 30 + 42);
  expect_clean(run(warp_kernel, dim3(1), dim3(32), 2, out.data()));
  EXPECT_EQ(out[31], 31 + 42);
  vesk::sim::reset_device();
  expect_race(
      run(warp_kernel, dim3(1), dim3(32), int(broken), out.data()),
      {"write/read on shared bytes [0, 4)", "load by thread 31 ", "earlier write by thread 0 ",
       "(last barrier passed: none since the block started)"});
}

TEST_F(SimRace, CopyIntoABufferBeforeTheBarrierThatEndsItsReads) {
  std::vector<uint4> src(128, uint4{100, 0, 0, 0});
  std::vector<int> out(128, -1);
  expect_clean(run(refill_kernel, dim3(1), dim3(128), int(clean), src.data(), out.data()));
  for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], (i + 1) % 128 + 100);
  vesk::sim::reset_device();
  expect_race(run(refill_kernel, dim3(1), dim3(128), int(broken), src.data(), out.data()),
              {"read/write on shared bytes [0, 16)", "cp.async issued by thread 0 ",
               "earlier read by thread 127 ", "__syncthreads (bar.sync 0)"});
}

TEST_F(SimRace, OrdinaryReadOfAPendingCopyDestination) {
  std::vector<uint4> src(32, uint4{9, 0, 0, 0});
  std::vector<int> out(32, -1);
  expect_clean(run(pending_read_kernel, dim3(1), dim3(32), int(clean), src.data(), out.data()));
  EXPECT_EQ(out[31], 9);
  vesk::sim::reset_device();
  expect_race(run(pending_read_kernel, dim3(1), dim3(32), int(broken), src.data(), out.data()),
              {"load of shared bytes [0, 4) by thread 0 ", "pending cp.async of thread 0 ",
               "covering cp.async wait"});
}

struct FeedCase {
  const char* name;
  int feed;
  std::vector<std::string> fragments;  // empty: clean
};

class SimRaceFeed : public SimRace, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(SimRaceFeed, WgmmaOperandsReachTheAsyncProxy) {
  const FeedCase& c = GetParam();
  std::vector<uint4> src(kTileBytes / 16);
  for (std::size_t i = 0; i < src.size(); ++i)
    src[i] = uint4{0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u};
  std::vector<float> out(512, -1.f);
  int feed = c.feed;
  const uint4* s = src.data();
  float* o = out.data();
  void* a[] = {&feed, &s, &o};
  const cudaError_t e =
      vesk::rt::cudaLaunchKernel(mma_kernel, dim3(1), dim3(128), a, 4096, nullptr);
  if (c.fragments.empty()) {
    expect_clean(e);
    for (float v : out) ASSERT_EQ(v, 16.f);  // all-ones bf16 operands, k = 16
  } else {
    expect_race(e, c.fragments);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, SimRaceFeed,
    ::testing::Values(
        FeedCase{"copy_fence_after_wait", copy_fence_after_wait, {}},
        FeedCase{"copy_fence_before_wait",
                 copy_fence_before_wait,
                 {"proxy fence missing: wgmma operand A", "by thread 0 ",
                  "no fence.proxy.async after the write"}},
        FeedCase{"copy_fence_by_one_thread",
                 copy_fence_by_one,
                 {"proxy fence missing: wgmma operand A", "reads shared bytes [128, 144)",
                  "by thread 8 ", "no fence.proxy.async after the write"}},
        FeedCase{"store_fence_each", store_fence_each, {}},
        FeedCase{"store_fence_by_one_thread",
                 store_fence_by_one,
                 {"proxy fence missing",
                  "reads shared bytes [128, 144) written through the generic proxy by thread 8 "}},
        FeedCase{"store_no_barrier",
                 store_no_barrier,
                 {"write/read on shared bytes [0, 16): wgmma operand A of warpgroup 0",
                  "write by thread 0 ", "ordered by no barrier before the wgmma"}},
        FeedCase{"store_during_mma",
                 store_during_mma,
                 {"store to shared bytes [2064, 2080) by thread 3 ",
                  "a wgmma of warpgroup 0 still reads"}},
        FeedCase{"store_after_mma", store_after_mma, {}},
        // The MMA reads its operands at the first issuing thread, which may come before the other
        // writers' fences or after them: either way the fences are not ordered before the read.
        FeedCase{"store_fence_after_barrier",
                 store_fence_after_barrier,
                 {"proxy fence missing", "written through the generic proxy by thread "}}),
    [](const ::testing::TestParamInfo<FeedCase>& i) { return std::string(i.param.name); });

vesk::dev::TensorMap matrix_map(const void* base, std::uint64_t cols, std::uint64_t rows,
                                std::uint32_t box_cols, std::uint32_t box_rows,
                                vesk::dev::TmaElement element) {
  vesk::dev::TensorMap map;
  const std::uint64_t dims[] = {cols, rows},
                      strides[] = {cols * vesk::sim::tma_element_bytes(element)};
  const std::uint32_t box[] = {box_cols, box_rows};
  EXPECT_EQ(vesk::dev::encode_tensor_map(map, element, 2, base, dims, strides, box, false), "");
  return map;
}

struct PipelineCase {
  const char* name;
  int variant;
  std::vector<std::string> fragments;  // empty: clean
};

class SimRacePipeline : public SimRace, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(SimRacePipeline, StagesOrderedByTheirMbarrierPhases) {
  const PipelineCase& c = GetParam();
  std::vector<std::uint16_t> matrix(64 * 64);
  for (int i = 0; i < 64 * 64; ++i) matrix[i] = static_cast<std::uint16_t>(i % 1000);
  const vesk::dev::TensorMap map =
      matrix_map(matrix.data(), 64, 64, 64, 16, vesk::dev::TmaElement::bf16);
  std::vector<int> out(256, -1);
  const cudaError_t e = vesk_test::run_kernel(pipeline_kernel, dim3(1), dim3(256), 4096 + 64, map,
                                              c.variant, out.data());
  if (c.fragments.empty()) {
    expect_clean(e);
    for (int t = 0; t < 128; ++t) {
      int sum = 0;
      for (int k = 0; k < 4; ++k) sum += matrix[1024 * k + t] + matrix[1024 * k + t + 512];
      ASSERT_EQ(out[t], sum) << t;
    }
  } else {
    expect_race(e, c.fragments);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SimRacePipeline,
    ::testing::Values(
        PipelineCase{"sound", pipeline_sound, {}},
        PipelineCase{
            "read_before_wait",
            pipeline_read_before_wait,
            {"read/write on shared bytes [0, 2048)",
             "cp.async.bulk.tensor onto mbarrier 0 (shared offset 4096) by thread 128 ",
             "earlier read by thread 0 ",
             "thread 0 has observed no phase of mbarrier 0, on which this copy completes"}},
        PipelineCase{"parity_not_flipped",
                     pipeline_parity_not_flipped,
                     {"read/write on shared bytes [0, 2048)", "earlier read by thread ",
                      "(last barrier passed: a wait on mbarrier 0)",
                      "has observed phase 0 of mbarrier 0, while this copy completes its phase 1"}},
        PipelineCase{"early_release",
                     pipeline_early_release,
                     {"read/write on shared bytes [0, 2048)",
                      "cp.async.bulk.tensor onto mbarrier 0 (shared offset 4096) by thread 128 ",
                      "thread 0 had arrived on mbarrier 1 before its read (the stage was released "
                      "before its last read)"}},
        PipelineCase{"no_expect_tx",
                     pipeline_no_expect_tx,
                     {"load of shared bytes [0, 2) by thread 0 ",
                      "which a TMA transfer in flight onto mbarrier 0 (shared offset 4096) (in its "
                      "phase 1) will still write",
                      "a missing expect_tx, or one made after the arrival, lets a phase complete "
                      "without its copy"}}),
    [](const ::testing::TestParamInfo<PipelineCase>& i) { return std::string(i.param.name); });

class SimRaceTmaFeed : public SimRace, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(SimRaceTmaFeed, TmaWritesAndWgmmaOperands) {
  const PipelineCase& c = GetParam();
  std::vector<uint4> src(kTileBytes / 16,
                         uint4{0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u});
  // The tile as a 144 x 16-byte matrix, one box.
  const vesk::dev::TensorMap map =
      matrix_map(src.data(), 16, 144, 16, 144, vesk::dev::TmaElement::u8);
  std::vector<float> out(512, -1.f);
  const cudaError_t e = vesk_test::run_kernel(tma_mma_kernel, dim3(1), dim3(128), 4096 + 64, map,
                                              c.variant, out.data());
  if (c.fragments.empty()) {
    expect_clean(e);
    for (float v : out) ASSERT_EQ(v, 16.f);
  } else {
    expect_race(e, c.fragments);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SimRaceTmaFeed,
    ::testing::Values(
        PipelineCase{"sound", tma_feed_sound, {}},
        PipelineCase{"during_mma",
                     tma_feed_during_mma,
                     {"cp.async.bulk.tensor onto mbarrier 0 (shared offset 4096) by thread 0 ",
                      "writes shared bytes [0, 16), which a wgmma of warpgroup 0 still reads "
                      "(issued, not yet covered by its wgmma.wait)"}},
        PipelineCase{"after_mma", tma_feed_after_mma, {}},
        PipelineCase{
            "over_stores",
            tma_feed_over_stores,
            {"proxy fence missing: cp.async.bulk.tensor onto mbarrier 0",
             "overwrites shared bytes [0, 2) written through the generic proxy by thread 0 "}},
        PipelineCase{"over_fenced_stores", tma_feed_over_fenced_stores, {}},
        PipelineCase{
            "syncthreads_for_wait",
            tma_feed_syncthreads_for_wait,
            {"write/read on shared bytes [0, 16): wgmma operand A of warpgroup 0 and a copy "
             "(TMA, or cp.async with a noinc arrival) completing on mbarrier 0 (shared "
             "offset 4096) in its phase 0, whose phase the issuing thread did not observe"}}),
    [](const ::testing::TestParamInfo<PipelineCase>& i) { return std::string(i.param.name); });

TEST_F(SimRace, NoincCopiesAreOrderedByTheBarriersPhase) {
  std::vector<uint4> rows(32);
  for (unsigned i = 0; i < 32; ++i) rows[i] = uint4{i + 5, 0, 0, 0};
  std::vector<int> out(32, -1);
  const uint4* r = rows.data();
  expect_clean(
      vesk_test::run_kernel(noinc_read_kernel, dim3(1), dim3(64), 0, int(clean), r, out.data()));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(out[i], 31 - i + 5);
  vesk::sim::reset_device();
  expect_race(
      vesk_test::run_kernel(noinc_read_kernel, dim3(1), dim3(64), 0, int(broken), r, out.data()),
      {"write/read on shared bytes [512, 516)", "load by thread 32 ",
       "(last barrier passed: a wait on mbarrier 1)",
       "a copy (TMA, or cp.async with a noinc arrival) completing on mbarrier 0",
       "thread 32 observed no phase of that mbarrier"});
}

TEST_F(SimRace, BlocksOfALaunchWritingTheSameGlobalBytes) {
  std::vector<float> out(8, -1.f);
  expect_clean(run(global_kernel, dim3(8), dim3(32), int(clean), out.data()));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(out[i], float(i));
  // A second launch writing the same bytes again is ordered after the first.
  expect_clean(run(global_kernel, dim3(8), dim3(32), int(clean), out.data()));
  vesk::sim::reset_device();
  expect_race(run(global_kernel, dim3(8), dim3(32), int(broken), out.data()),
              {"write/write on global bytes", "between blocks of one launch",
               "thread 0 (0,0,0) of block ("});
}

TEST_F(SimRace, OrdinaryGlobalAccessesStayInsideTheLaunchsBuffers) {
  std::vector<float> heap(4 * 32, 1.f), out(32);  // rows 0-2 are the tensor, row 3 its neighbour
  vesk::sim::GlobalBuffers buffers;
  buffers.add(heap.data(), 3 * 32 * sizeof(float), "in").add(out, "out");
  expect_clean(run(bounded_read_kernel, dim3(1), dim3(32), static_cast<const float*>(heap.data()),
                   2 * 32, out.data()));
  vesk::sim::reset_device();
  expect_race(run(bounded_read_kernel, dim3(1), dim3(32), static_cast<const float*>(heap.data()),
                  3 * 32, out.data()),
              {"load of global bytes by thread 0 ", "outside every buffer of the launch",
               "past the end of 'in'"});
}

// With the launch's buffers registered, every address outside them is a fault: the simulator's
// own reading and writing while it reports (a message's text, say, built by library code the
// linker may take from an instrumented kernel object) must not be taken for the kernel's. Each
// broken kernel gets its one true report.
TEST_F(SimRace, TheTrueReportWhileTheLaunchsBuffersAreRegistered) {
  std::vector<uint4> src(kTileBytes / 16,
                         uint4{0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u});
  std::vector<float> out(512, -1.f);
  std::vector<int> ints(256, -1);
  vesk::sim::GlobalBuffers buffers;
  buffers.add(src, "src").add(out, "out").add(ints, "ints");
  const uint4* s = src.data();
  auto run_mma = [&](int feed) {
    float* o = out.data();
    void* a[] = {&feed, &s, &o};
    return vesk::rt::cudaLaunchKernel(mma_kernel, dim3(1), dim3(128), a, 4096, nullptr);
  };
  struct Case {
    const char* name;
    std::function<cudaError_t()> launch;
    std::string report;
  };
  const Case cases[] = {
      {"fence before the copy wait (wgmma operand hook)",
       [&] { return run_mma(copy_fence_before_wait); },
       "race: proxy fence missing: wgmma operand A"},
      {"fence by one thread (wgmma operand hook)", [&] { return run_mma(copy_fence_by_one); },
       "race: proxy fence missing: wgmma operand A"},
      {"copy before the readers' barrier (cp.async issue hook)",
       [&] { return run(refill_kernel, dim3(1), dim3(128), int(broken), s, ints.data()); },
       "race: read/write on shared bytes [0, 16): cp.async issued by thread 0 "},
      {"store into an operand in use (access check)", [&] { return run_mma(store_during_mma); },
       "race: store to shared bytes [2064, 2080) by thread 3 "},
      {"barrier id 16 (a simulator check)",
       [&] { return run(bad_barrier_kernel, dim3(1), dim3(32), ints.data()); },
       "thread 0 (0,0,0) of block (0,0,0): bar.sync with barrier id 16 (ids are 0-15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::sim::reset_device();
    EXPECT_EQ(c.launch(), cudaErrorLaunchFailure);
    const std::vector<std::string> r = vesk::sim::reports();
    ASSERT_EQ(r.size(), 1u) << all_reports();
    EXPECT_EQ(r[0].rfind(c.report, 0), 0u) << r[0];
  }
}

TEST_F(SimRace, BankConflictsPerWarpAccess) {
  struct Case {
    int stride, wide;
    std::uint64_t extra;  // extra wavefronts of the one warp access
  };
  const Case cases[] = {
      {1, 0, 0},    // 32 consecutive words: one wavefront
      {0, 0, 0},    // one word for every lane: a broadcast
      {2, 0, 1},    // two lanes per bank
      {32, 0, 31},  // all lanes in bank 0
      {33, 0, 0},   // stride coprime with 32
      {1, 1, 0},    // 16-byte vectors, consecutive: four conflict-free phases
      {2, 1, 4},    // 16-byte vectors at 32-byte stride: every phase two-way
  };
  std::vector<unsigned> out(32);
  std::string line_of[2];  // source line of the narrow and of the wide load
  for (const Case& c : cases) {
    vesk::sim::reset_bank_figures();
    ASSERT_EQ(run(bank_kernel, dim3(1), dim3(32), c.stride, c.wide, out.data()), cudaSuccess)
        << all_reports();
    const vesk::sim::BankFigures f =
        vesk::sim::bank_figures(reinterpret_cast<const void*>(&bank_kernel));
    EXPECT_EQ(f.warp_accesses, 1u) << "stride " << c.stride << " wide " << c.wide;
    EXPECT_EQ(f.extra_wavefronts, c.extra) << "stride " << c.stride << " wide " << c.wide;
    EXPECT_NE(f.name.find("bank_kernel"), std::string::npos) << f.name;
    // The access is attributed to its line of this file.
    ASSERT_EQ(f.sites.size(), 1u);
    EXPECT_EQ(f.sites[0].extra_wavefronts, c.extra);
    const std::string line = vesk::sim::site_source(f.sites[0].site);
    EXPECT_EQ(line.rfind("tests/cpp/sim_race_test.cpp:", 0), 0u) << line;
    if (line_of[c.wide].empty()) line_of[c.wide] = line;
    EXPECT_EQ(line, line_of[c.wide]);
  }
  EXPECT_NE(line_of[0], line_of[1]);
}

}  // namespace
