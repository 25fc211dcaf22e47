// Execution of one block: its threads as cooperative fibers on the worker's OS thread, barriers,
// warp collectives (__syncwarp, shuffles), generic collectives for the warpgroup MMA, deadlock
// detection, trap and fault reports.
//
// Scheduling: a ring of ready threads; the worker's own context resumes them in order. A thread
// runs until it must wait (barrier, collective) or ends; the last arriver at a barrier or
// collective makes the waiters ready and keeps running. When no thread is ready while some are
// still alive, the block is deadlocked. With a schedule seed the next thread is a random ready
// one (a PRNG per block, from the seed and the block index, so a run repeats), and at every
// switch point (barrier arrival and completion, collectives) the running thread may be re-queued
// although it need not wait: orders the fixed ring never produces, such as a consumer running
// before the stores a producer published too early, then occur.
//
// Barriers count warps, as the .aligned bar.sync / bar.arrive do: a lane waits until every
// non-exited lane of its warp has reached the barrier, then the warp arrives once.
//
// A fault (report, trap, deadlock, another block's fault) ends the block: every suspended fiber
// is resumed once more and its pending wait throws BlockAbort, which unwinds the kernel's frames
// up to the fiber's entry function.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core.h"
#include "race.h"
#include "vesk_sim/device.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// AddressSanitizer must be told about every switch between stacks. Boost.Context's ucontext
// backend does it itself when built with BOOST_USE_ASAN; with the (much faster) fcontext backend
// the block announces its own switches, which all pass through Block::run and Block::yield.
#if defined(__SANITIZE_ADDRESS__) && !defined(BOOST_USE_ASAN)
#define VESK_ASAN_START(fake, bottom, size) __sanitizer_start_switch_fiber(fake, bottom, size)
#define VESK_ASAN_FINISH(fake, bottom, size) __sanitizer_finish_switch_fiber(fake, bottom, size)
#else
#define VESK_ASAN_START(fake, bottom, size) ((void)0)
#define VESK_ASAN_FINISH(fake, bottom, size) ((void)0)
#endif

#if defined(BOOST_USE_UCONTEXT)
// The Debian Boost.Context library is built for the fcontext backend and lacks the two
// out-of-line pieces of the header-only ucontext backend (the thread's current activation
// record and its lazily created main-context record); they are defined here, as in Boost's
// own src/fiber.cpp for that backend.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t initializer_count = 0;
}  // namespace
fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (initializer_count++ == 0) current_record = new fiber_activation_record();
}
fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--initializer_count == 0) {
    delete current_record;
    current_record = nullptr;
  }
}
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local static fiber_activation_record_initializer initializer;
  return current_record;
}
}  // namespace boost::context::detail
#endif

namespace vesk::sim::core {

thread_local Block* tl_block = nullptr;

void outside_kernel() {
  std::fprintf(stderr, "vesk-sim: a device facility was called outside a kernel launch\n");
  std::abort();
}

// ------------------------------------------------------------------------------- stacks

StackPool::StackPool(std::size_t bytes) : bytes_(bytes) {}

StackPool::~StackPool() {
  const std::size_t page = 4096;
  for (void* base : all_) ::munmap(base, bytes_ + page);
}

boost::context::stack_context StackPool::allocate() {
  const std::size_t page = 4096;
  void* top;
  if (!free_.empty()) {
    top = free_.back();
    free_.pop_back();
#if defined(__SANITIZE_ADDRESS__)
    // A fiber unwound by an exception may leave its frames' redzones poisoned.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(top) - bytes_, bytes_);
#endif
  } else {
    void* base = ::mmap(nullptr, bytes_ + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page, PROT_NONE);  // overflow faults instead of corrupting a neighbour
    all_.push_back(base);
    top = static_cast<char*>(base) + page + bytes_;
  }
  boost::context::stack_context sc;
  sc.sp = top;
  sc.size = bytes_;
  return sc;
}

void StackPool::deallocate(boost::context::stack_context& sc) noexcept {
  try {
    free_.push_back(sc.sp);
  } catch (...) {
  }
}

// ------------------------------------------------------------------------------- reports

std::string thread_ranges(const std::vector<int>& ts_in) {
  std::vector<int> ts = ts_in;
  std::sort(ts.begin(), ts.end());
  std::string out;
  for (std::size_t i = 0; i < ts.size();) {
    std::size_t j = i;
    while (j + 1 < ts.size() && ts[j + 1] == ts[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ts[i]);
    if (j > i) out += "-" + std::to_string(ts[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

static std::string block_name(const Block& b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u)", b.block_idx.x, b.block_idx.y, b.block_idx.z);
  return buf;
}

std::string describe_thread(const Block& b, int t) {
  const uint3& i = b.threads[t].idx;
  char buf[160];
  std::snprintf(buf, sizeof buf, "thread %d (%u,%u,%u) of block (%u,%u,%u)", t, i.x, i.y, i.z, b.block_idx.x,
                b.block_idx.y, b.block_idx.z);
  return buf;
}

// ------------------------------------------------------------------------------- block

static std::size_t stack_bytes_default() {
  if (const char* e = std::getenv("VESK_SIM_STACK_KB")) {
    const long kb = std::atol(e);
    if (kb >= 64) return static_cast<std::size_t>(kb) * 1024;
  }
#if defined(__SANITIZE_ADDRESS__)
  return 1024 * 1024;  // redzones and unmerged frames
#else
  return 256 * 1024;
#endif
}

Block::Block(std::size_t stack_bytes) : stacks(stack_bytes ? stack_bytes : stack_bytes_default()) {
  window = static_cast<unsigned char*>(std::aligned_alloc(4096, kWindowBytes));
  snapshot = static_cast<unsigned char*>(std::aligned_alloc(4096, kWindowBytes));
  if (!window || !snapshot) throw std::bad_alloc();
  pending_unit.assign(kUnits, 0);
  landed_unit.assign(kUnits, 0);
  for (auto& s : arrival_stamp) s.reserve(kMaxThreads);
}

Block::~Block() {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(window, kWindowBytes);
#endif
  std::free(window);
  std::free(snapshot);
}

void Block::make_ready(int t) {
  threads[t].wait = WaitKind::none;
  std::size_t i = ready_head + ready_count;
  if (i >= ready.size()) i -= ready.size();
  ready[i] = t;
  ++ready_count;
}

void Block::make_ready_first(int t) {
  threads[t].wait = WaitKind::none;
  ready_head = (ready_head == 0 ? ready.size() : ready_head) - 1;
  ready[ready_head] = t;
  ++ready_count;
}

std::uint64_t Block::random() {  // splitmix64
  std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void Block::seeded_pick() {
  if (ready_count < 2) return;
  const std::size_t i = (ready_head + random() % ready_count) % ready.size();
  std::swap(ready[i], ready[ready_head]);
}

void Block::maybe_switch() {
  if (!in_fiber || aborted || in_completion) return;
  if (random() % 4 != 0) return;  // suspend at one switch point in four
  make_ready(current);
  yield(WaitKind::none, 0);
}

void Block::yield(WaitKind kind, int id) {
  ThreadState* th = &threads[current];
  th->wait = kind;
  th->wait_id = id;
  VESK_ASAN_START(&th->fake_stack, main_stack_bottom, main_stack_size);
  scheduler = std::move(scheduler).resume();
  th = &threads[current];
  VESK_ASAN_FINISH(th->fake_stack, &main_stack_bottom, &main_stack_size);
  if (aborted) throw BlockAbort{};  // resumed only to unwind
}

void Block::park() {
  aborted = true;
  launch->failed.store(true, std::memory_order_relaxed);
  for (;;) yield(WaitKind::parked, 0);  // throws when the scheduler unwinds this fiber
}

void Block::fail(const std::string& what) {
  record_report(what, true, true);
  aborted = true;
  launch->failed.store(true, std::memory_order_relaxed);
  if (in_fiber) park();
}

static std::string deadlock_message(const Block& b) {
  std::string msg = "deadlock in " + block_name(b) + ": every live thread waits and none can proceed;";
  for (int id = 0; id < kBarriers; ++id) {
    const Barrier& bar = b.barriers[id];
    if (bar.arrived_warps == 0) continue;
    msg += " barrier " + std::to_string(id) + " expects " + std::to_string(bar.expected) + " threads, " +
           std::to_string(bar.arrived_threads) + " arrived (waiting: threads " + thread_ranges(bar.waiters) + ");";
  }
  for (std::size_t w = 0; w < b.warp_barriers.size(); ++w) {
    const WarpBarrier& wb = b.warp_barriers[w];
    if (wb.id < 0) continue;
    std::vector<int> arrived, missing;
    const int present = std::min(32, b.nthreads - static_cast<int>(w) * 32);
    for (int l = 0; l < present; ++l) {
      if (wb.lanes & (1u << l)) arrived.push_back(l);
      else if (!b.threads[w * 32 + l].finished) missing.push_back(l);
    }
    msg += " warp " + std::to_string(w) + " at " + wb.what + " on barrier " + std::to_string(wb.id) + " (" +
           std::to_string(wb.count) + " threads): lanes " + thread_ranges(arrived) + " wait for lanes " +
           thread_ranges(missing) + ";";
  }
  for (std::size_t w = 0; w < b.warps.size(); ++w) {
    const WarpSlot& s = b.warps[w];
    if (s.arrived == 0) continue;
    char buf[96];
    std::snprintf(buf, sizeof buf, " warp %zu waits in %s (mask 0x%08x), lanes arrived: ", w,
                  s.kind == WarpSlot::syncwarp ? "__syncwarp" : "a shuffle", s.mask);
    std::vector<int> lanes;
    for (int t : s.waiters) lanes.push_back(t % 32);
    msg += buf + thread_ranges(lanes) + ";";
  }
  for (const Collective& c : b.collectives) {
    msg += " warpgroup collective " + std::to_string(c.key) + " of threads " + std::to_string(c.first) + "-" +
           std::to_string(c.first + c.count - 1) + ": " + std::to_string(c.arrived) + " of " +
           std::to_string(c.count) + " arrived (waiting: threads " + thread_ranges(c.waiters) + ");";
  }
  std::vector<int> exited;
  for (int t = 0; t < b.nthreads; ++t)
    if (b.threads[t].finished) exited.push_back(t);
  if (!exited.empty()) msg += " threads that exited: " + thread_ranges(exited) + ";";
  msg.pop_back();
  return msg;
}

void Block::run(Launch& l, std::uint64_t linear) {
  launch = &l;
  block_dim = l.block;
  grid_dim = l.grid;
  block_idx.x = static_cast<unsigned>(linear % l.grid.x);
  block_idx.y = static_cast<unsigned>((linear / l.grid.x) % l.grid.y);
  block_idx.z = static_cast<unsigned>(linear / (static_cast<std::uint64_t>(l.grid.x) * l.grid.y));
  nthreads = static_cast<int>(l.block.x * l.block.y * l.block.z);

  if (threads.size() < static_cast<std::size_t>(nthreads)) threads.resize(nthreads);
  for (int t = 0; t < nthreads; ++t) {
    ThreadState& th = threads[t];
    th.idx.x = t % l.block.x;
    th.idx.y = (t / l.block.x) % l.block.y;
    th.idx.z = t / (l.block.x * l.block.y);
    th.started = th.finished = false;
    th.wait = WaitKind::none;
    th.static_calls = 0;
    th.copies.clear();
    th.copy_head = 0;
    th.open_group = 0;
  }
  fibers.clear();
  fibers.resize(nthreads);
  ready.assign(nthreads, 0);
  ready_head = ready_count = 0;
  seeded = l.seeded;
  rng_state = l.seed ^ (0xd1b54a32d192ed03ull * (linear + 1));
  for (int t = 0; t < nthreads; ++t) make_ready(t);
  const int nwarps = (nthreads + 31) / 32;
  for (int id = 0; id < kBarriers; ++id) {
    Barrier& bar = barriers[id];
    bar.expected = bar.expected_warps = bar.arrived_warps = bar.arrived_threads = 0;
    bar.waiters.clear();
    ++bar.generation;
    if (arrival_stamp[id].size() < static_cast<std::size_t>(nwarps)) arrival_stamp[id].resize(nwarps, 0);
  }
  warp_barriers.resize(nwarps);
  warp_live.resize(nwarps);
  for (int w = 0; w < nwarps; ++w) {
    WarpBarrier& wb = warp_barriers[w];
    wb.id = -1;
    wb.lanes = 0;
    wb.arrived = 0;
    wb.finisher = -1;
    warp_live[w] = std::min(32, nthreads - 32 * w);
  }
  warps.assign(nwarps, WarpSlot{});
  collectives.clear();
  aborted = false;
  in_completion = false;
  live = nthreads;
  wgmma = nullptr;
  init_shared(l.dynamic_smem);

  tl_block = this;
  while (ready_count > 0 && !aborted) {
    if (l.failed.load(std::memory_order_relaxed)) {  // another block faulted: stop early
      aborted = true;
      break;
    }
    const int t = take_ready();
    current = t;
    ThreadState& th = threads[t];
    if (!th.started) {
      th.started = true;
      fibers[t] = boost::context::fiber(std::allocator_arg, PooledStack{&stacks, &last_stack},
                                        [this](boost::context::fiber&& sched) {
                                          VESK_ASAN_FINISH(nullptr, &main_stack_bottom, &main_stack_size);
                                          scheduler = std::move(sched);
                                          thread_main(current);
                                          VESK_ASAN_START(nullptr, main_stack_bottom, main_stack_size);
                                          return std::move(scheduler);
                                        });
      th.stack_bottom = static_cast<char*>(last_stack.sp) - last_stack.size;
      th.stack_size = last_stack.size;
      th.fake_stack = nullptr;
    }
    resume(t);
    if (!fibers[t]) {
      th.finished = true;
      --live;
      // Warp-mates gathering at a barrier no longer wait for this lane: when it was the last
      // one missing, one of them is woken to make the warp arrive.
      const int w = t / 32;
      WarpBarrier& wb = warp_barriers[w];
      if (--warp_live[w] > 0 && wb.id >= 0 && wb.finisher < 0 && wb.arrived == warp_live[w]) {
        wb.finisher = 32 * w + std::countr_zero(wb.lanes);
        make_ready(wb.finisher);
      }
    }
  }
  if (!aborted && live > 0 && !l.failed.load(std::memory_order_relaxed)) fail(deadlock_message(*this));
  // Unwind every fiber still suspended (faults, deadlock, or another block's fault): resumed
  // with `aborted` set, its pending yield throws BlockAbort, which its entry function catches.
  for (int t = 0; t < nthreads; ++t) {
    if (!fibers[t]) continue;
    aborted = true;
    resume(t);
  }
  fibers.clear();  // also releases the records of finished fibers (ucontext backend)
  current = -1;
  if (wgmma) {
    internal::destroy_wgmma_state(wgmma);
    wgmma = nullptr;
  }
  finish_shared();
  tl_block = nullptr;
}

void Block::resume(int t) {
  current = t;
  in_fiber = true;
  VESK_ASAN_START(&main_fake_stack, threads[t].stack_bottom, threads[t].stack_size);
  fibers[t] = std::move(fibers[t]).resume();
  VESK_ASAN_FINISH(main_fake_stack, nullptr, nullptr);
  in_fiber = false;
}

void Block::thread_main(int t) {
  try {
    (*launch->body)();
    const ThreadState& th = threads[t];
    if (pending_copies(th) > 0)
      fail(describe_thread(*this, t) + " exited with " + std::to_string(pending_copies(th)) +
           " cp.async copies that no wait covered");
  } catch (const BlockAbort&) {
    return;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    record_report(describe_thread(*this, t) + " ended with an exception: " + e.what(), true, true);
    aborted = true;
    launch->failed.store(true, std::memory_order_relaxed);
  }
}

// ------------------------------------------------------------------------------- barriers

static std::string warp_name(const Block& b, int w) {
  const int first = 32 * w, last = std::min(b.nthreads, first + 32) - 1;
  return "warp " + std::to_string(w) + " (threads " + std::to_string(first) + "-" + std::to_string(last) + ") of " +
         block_name(b);
}

// bar.sync (wait) / bar.arrive (!wait) on barrier `id` for `n` threads, executed by the running
// lane. The lane waits until every non-exited lane of its warp is there; the last of them makes
// the warp arrive. An arrive-form warp then goes on; a sync-form warp waits for the completion,
// which the arrival of the (n / 32)-th warp makes. Memory visibility is not modelled here.
[[gnu::cold, gnu::noinline]] static void bad_barrier(Block& b, int t, int id, int n, const char* what) {
  if (id < 0 || id >= kBarriers)
    b.fail(describe_thread(b, t) + ": " + what + " with barrier id " + std::to_string(id) + " (ids are 0-15)");
  if (n <= 0 || (n % 32 != 0 && n != b.nthreads))
    b.fail(describe_thread(b, t) + ": " + what + " on barrier " + std::to_string(id) + " with " +
           std::to_string(n) + " threads (a multiple of 32 is required)");
  b.fail(describe_thread(b, t) + ": " + what + " on barrier " + std::to_string(id) + " expects " +
         std::to_string(n) + " threads but the block has " + std::to_string(b.nthreads));
}

[[gnu::cold, gnu::noinline]] static void barrier_divergence(Block& b, int t, int id, int n, const char* what) {
  const int w = t / 32;
  const WarpBarrier& wb = b.warp_barriers[w];
  std::vector<int> lanes;
  for (int l = 0; l < 32; ++l)
    if (wb.lanes & (1u << l)) lanes.push_back(l);
  b.fail("barrier divergence in " + warp_name(b, w) + ": lane " + std::to_string(t % 32) + " reaches " + what +
         " on barrier " + std::to_string(id) + " (" + std::to_string(n) + " threads) while lanes " +
         thread_ranges(lanes) + " wait at " + wb.what + " on barrier " + std::to_string(wb.id) + " (" +
         std::to_string(wb.count) + " threads)");
}

// A warp arriving with another count than the barrier's earlier arrivals, or a second time
// before the barrier completed.
[[gnu::cold, gnu::noinline]] static void bad_warp_arrival(Block& b, int w, int id, int n, const char* what) {
  const Barrier& bar = b.barriers[id];
  if (bar.arrived_warps > 0 && bar.expected != n)
    b.fail(warp_name(b, w) + ": " + what + " on barrier " + std::to_string(id) + " with " + std::to_string(n) +
           " threads while " + std::to_string(bar.arrived_threads) + " threads arrived expecting " +
           std::to_string(bar.expected));
  b.fail(warp_name(b, w) + " arrives twice on barrier " + std::to_string(id) + " before it completed (" +
         std::to_string(bar.arrived_threads) + " of " + std::to_string(bar.expected) + " threads arrived)");
}

// Observed flavour: every lane of an arriving warp releases into the barrier; at completion the
// lanes waiting in bar.sync (and the completing warp's lanes when it syncs) acquire.
static void observe_warp_arrival([[maybe_unused]] Block& b, [[maybe_unused]] int id, [[maybe_unused]] int w,
                                 [[maybe_unused]] unsigned lanes, [[maybe_unused]] bool sync) {
#if defined(VESK_OBSERVE)
  for (unsigned m = lanes; m != 0; m &= m - 1) race::barrier_arrive(b, id, 32 * w + std::countr_zero(m), sync);
#endif
}

static void observe_barrier_completion([[maybe_unused]] Block& b, [[maybe_unused]] int id, [[maybe_unused]] int w,
                                       [[maybe_unused]] unsigned syncing_lanes) {
#if defined(VESK_OBSERVE)
  std::vector<int> acquirers = b.barriers[id].waiters;
  for (unsigned m = syncing_lanes; m != 0; m &= m - 1) acquirers.push_back(32 * w + std::countr_zero(m));
  race::barrier_complete(b, id, acquirers, -1);
#endif
}

static void barrier(int id, int n, bool wait, const char* what) {
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  const int w = t / 32, lane = t % 32;
  if (id < 0 || id >= kBarriers || n <= 0 || (n % 32 != 0 && n != b.nthreads) || n > ((b.nthreads + 31) / 32) * 32)
    [[unlikely]] bad_barrier(b, t, id, n, what);

  // ---- the lane reaches the barrier: gather with its warp-mates
  WarpBarrier& wb = b.warp_barriers[w];
  if (wb.id < 0) {
    wb.id = id;
    wb.count = n;
    wb.sync = wait;
    wb.what = what;
  } else if (wb.id != id || wb.count != n || wb.sync != wait) [[unlikely]] {
    barrier_divergence(b, t, id, n, what);
  }
  wb.lanes |= 1u << lane;
  ++wb.arrived;
  const std::uint32_t epoch = wb.epoch;
  while (wb.arrived < b.warp_live[w]) {
    b.yield(WaitKind::warp_barrier, id);
    if (wb.epoch != epoch) return;  // the warp arrived (sync: and the barrier completed)
    wb.finisher = -1;               // woken because the missing lanes exited
  }

  // ---- the warp arrives
  Barrier& bar = b.barriers[id];
  std::uint32_t& stamp = b.arrival_stamp[id][w];
  if ((bar.arrived_warps > 0 && bar.expected != n) || stamp == bar.generation) [[unlikely]]
    bad_warp_arrival(b, w, id, n, what);
  stamp = bar.generation;
  if (bar.arrived_warps == 0) {
    bar.expected = n;
    bar.expected_warps = (n + 31) / 32;
  }
  ++bar.arrived_warps;
  bar.arrived_threads += std::min(32, b.nthreads - 32 * w);
  const unsigned others = wb.lanes & ~(1u << lane);  // the warp's lanes suspended here
  observe_warp_arrival(b, id, w, others | (1u << lane), wait);
  ++wb.epoch;
  wb.id = -1;
  wb.lanes = 0;
  wb.arrived = 0;

  if (bar.arrived_warps == bar.expected_warps) {
    // ---- the barrier completes: every waiting lane and this warp's lanes go on
    observe_barrier_completion(b, id, w, wait ? others | (1u << lane) : 0u);
    for (int x : bar.waiters) b.make_ready(x);
    for (unsigned m = others; m != 0; m &= m - 1) b.make_ready(32 * w + std::countr_zero(m));
    bar.waiters.clear();
    bar.expected = bar.expected_warps = bar.arrived_warps = bar.arrived_threads = 0;
    ++bar.generation;
    if (b.fence_pending) b.publish_to_async_proxy();
    b.switch_point();
    return;
  }
  if (!wait) {
    // The warp goes on as one: its lanes run next (in the fixed order, before other warps).
    for (unsigned m = others; m != 0; m &= ~(1u << (31 - std::countl_zero(m))))
      b.make_ready_first(32 * w + 31 - std::countl_zero(m));
    b.switch_point();
    return;
  }
  for (unsigned m = others; m != 0; m &= m - 1) bar.waiters.push_back(32 * w + std::countr_zero(m));
  bar.waiters.push_back(t);
  b.yield(WaitKind::barrier, id);
}

// ------------------------------------------------------------------------------- warp collectives

namespace {
enum ShuffleMode { kIdx = 0, kUp = 1, kDown = 2, kXor = 3 };
const char* shuffle_name(int mode) {
  static const char* names[] = {"__shfl_sync", "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync"};
  return names[mode & 3];
}
}  // namespace

static void warp_collective(WarpSlot::Kind kind, unsigned mask, const void* in, void* out, std::size_t bytes,
                            int mode, int arg, int width) {
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  const int w = t / 32, lane = t % 32;
  const int present_lanes = std::min(32, b.nthreads - w * 32);
  const unsigned present = present_lanes == 32 ? ~0u : ((1u << present_lanes) - 1);
  const char* name = kind == WarpSlot::syncwarp ? "__syncwarp" : shuffle_name(mode);
  char buf[256];
  if (!(mask & (1u << lane))) {
    std::snprintf(buf, sizeof buf, ": %s with mask 0x%08x, which excludes the calling lane %d", name, mask, lane);
    b.fail(describe_thread(b, t) + buf);
  }
  if (mask & ~present) {
    std::snprintf(buf, sizeof buf, ": %s with mask 0x%08x names lanes that do not exist (warp has %d)", name, mask,
                  present_lanes);
    b.fail(describe_thread(b, t) + buf);
  }
  if (kind == WarpSlot::shuffle && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
    std::snprintf(buf, sizeof buf, ": %s with width %d (a power of two up to 32)", name, width);
    b.fail(describe_thread(b, t) + buf);
  }
  WarpSlot& s = b.warps[w];
  if (s.arrived == 0) {
    s.kind = kind;
    s.mask = mask;
    s.bytes = bytes;
    s.mode = mode;
    s.width = width;
  } else if (s.kind != kind || s.mask != mask || s.bytes != bytes || s.mode != mode || s.width != width) {
    std::vector<int> lanes;
    for (int x : s.waiters) lanes.push_back(x % 32);
    std::snprintf(buf, sizeof buf, ": lanes of warp %d disagree: lane %d calls %s with mask 0x%08x while lanes ", w,
                  lane, name, mask);
    std::string msg = describe_thread(b, t) + buf + thread_ranges(lanes);
    std::snprintf(buf, sizeof buf, " wait in %s with mask 0x%08x",
                  s.kind == WarpSlot::syncwarp ? "__syncwarp" : shuffle_name(s.mode), s.mask);
    b.fail(msg + buf);
  }
  s.in[lane] = in;
  s.out[lane] = out;
  s.arg[lane] = arg;
  if (++s.arrived < std::popcount(mask)) {
    s.waiters.push_back(t);
    b.yield(WaitKind::warp, w);
    return;
  }
  if (kind == WarpSlot::shuffle) {
    for (int l = 0; l < 32; ++l) {
      if (!(mask & (1u << l))) continue;
      const int seg_first = l & ~(width - 1), seg_last = seg_first + width - 1;
      const int a = s.arg[l];
      int src = l;
      switch (mode) {
        case kIdx: src = seg_first + (a & (width - 1)); break;
        case kUp: src = l - a >= seg_first ? l - a : l; break;
        case kDown: src = l + a <= seg_last ? l + a : l; break;
        default: src = (l ^ a) <= seg_last ? (l ^ a) : l; break;
      }
      if (src < 0 || src > 31 || !(mask & (1u << src))) {
        std::snprintf(buf, sizeof buf, ": %s in warp %d: lane %d reads lane %d, which does not take part (mask 0x%08x)",
                      name, w, l, src, mask);
        b.fail(describe_thread(b, t) + buf);
      }
      std::memcpy(s.out[l], s.in[src], bytes);
    }
  }
  VESK_OBSERVE_HOOK(warp_sync(b, w, mask));  // observed flavour: the lanes synchronise
  for (int x : s.waiters) b.make_ready(x);
  s.waiters.clear();
  s.arrived = 0;
  s.kind = WarpSlot::none;
  b.switch_point();
}

}  // namespace vesk::sim::core

// =============================================================================== kernel interface

namespace vesk::sim {
using namespace core;

uint3 thread_idx() { return block().threads[block().current].idx; }
uint3 block_idx() { return block().block_idx; }
dim3 block_dim() { return block().block_dim; }
dim3 grid_dim() { return block().grid_dim; }

void syncthreads() { barrier(0, block().nthreads, true, "__syncthreads"); }
void named_barrier_sync(int id, int num_threads) { barrier(id, num_threads, true, "bar.sync"); }
void named_barrier_arrive(int id, int num_threads) { barrier(id, num_threads, false, "bar.arrive"); }

void syncwarp(unsigned mask) { warp_collective(WarpSlot::syncwarp, mask, nullptr, nullptr, 0, 0, 0, 32); }

void shfl_bytes(int mode, unsigned mask, const void* value, void* out, std::size_t bytes, int arg, int width) {
  warp_collective(WarpSlot::shuffle, mask, value, out, bytes, mode, arg, width);
}

void shfl_xor_bytes(unsigned mask, const void* value, void* out, std::size_t bytes, int lane_mask, int width) {
  warp_collective(WarpSlot::shuffle, mask, value, out, bytes, kXor, lane_mask, width);
}

float exp2f_approx_ftz(float x) {
  const float y = std::exp2(x);
  return std::fpclassify(y) == FP_SUBNORMAL ? 0.f : y;
}
float log2f_approx(float x) { return std::log2(x); }

namespace {
// e4m3 codes are ordered like the magnitudes they encode: subnormal m x 2^-9 has code m (1..7),
// normal (1 + M/8) x 2^E has code (E + 7) x 8 + M. So the code of a magnitude is its multiple of
// the spacing at its binade, offset by the binade.
std::uint8_t e4m3_satfinite(float x) {
  if (std::isnan(x)) return 0x7F;
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  const float a = std::fabs(x);
  constexpr std::uint8_t kMaxFinite = 0x7E;  // 448
  if (a >= 448.f) return sign | kMaxFinite;  // [448, 464] rounds to 448 (even), the rest saturates
  if (a == 0.f) return sign;
  int exp2 = 0;
  std::frexp(a, &exp2);                         // a = m x 2^exp2, m in [0.5, 1)
  const int binade = std::max(exp2 - 1, -6);    // subnormals share the spacing of 2^-6
  const float units = std::nearbyint(std::ldexp(a, 3 - binade));  // exact scaling, then round to even
  const int code = (binade + 7) * 8 + static_cast<int>(units) - 8;
  return sign | static_cast<std::uint8_t>(std::min(code, int(kMaxFinite)));
}
}  // namespace

std::uint16_t cvt_e4m3x2_satfinite(float lo, float hi) {
  return static_cast<std::uint16_t>(e4m3_satfinite(lo) | (e4m3_satfinite(hi) << 8));
}

void trap() {
  Block& b = block();
  record_report(describe_thread(b, b.current) + " executed trap", false, true);
  b.park();
}

namespace internal {

int current_thread() { return block().current; }
int block_threads() { return block().nthreads; }
WgmmaState*& wgmma_state() { return block().wgmma; }
const unsigned char* current_stack_top() {
  const ThreadState& th = block().threads[block().current];
  return static_cast<const unsigned char*>(th.stack_bottom) + th.stack_size;
}

void collective(int key, int first, int count, const std::function<void()>& complete) {
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  if (t < first || t >= first + count || first < 0 || first + count > b.nthreads)
    b.fail(describe_thread(b, t) + ": collective " + std::to_string(key) + " over threads " + std::to_string(first) +
           "-" + std::to_string(first + count - 1) + " does not include the caller");
  std::size_t i = 0;
  for (; i < b.collectives.size(); ++i) {
    const Collective& c = b.collectives[i];
    if (c.first == first && c.count == count) break;
  }
  if (i == b.collectives.size()) {
    b.collectives.push_back(Collective{key, first, count, 0, {}});
  } else if (b.collectives[i].key != key) {
    b.fail(describe_thread(b, t) + ": threads " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
           " disagree: the caller reaches collective " + std::to_string(key) + " while threads " +
           thread_ranges(b.collectives[i].waiters) + " wait in collective " + std::to_string(b.collectives[i].key));
  }
  Collective& c = b.collectives[i];
  if (++c.arrived < count) {
    c.waiters.push_back(t);
    b.yield(WaitKind::collective, key);
    return;
  }
  std::vector<int> waiters = std::move(c.waiters);
  b.collectives.erase(b.collectives.begin() + static_cast<std::ptrdiff_t>(i));
  VESK_OBSERVE_HOOK(group_sync(b, first, count));  // observed flavour: the participants synchronise
  b.in_completion = true;  // the participants' stacks are in use: no switch until it returns
  complete();
  b.in_completion = false;
  for (int x : waiters) b.make_ready(x);
  b.switch_point();
}

void report(const std::string& what) {
  Block* b = tl_block;
  if (b && b->in_fiber) {
    b->fail(what);
    return;
  }
  record_report(what, true, true);
}

}  // namespace internal
}  // namespace vesk::sim
