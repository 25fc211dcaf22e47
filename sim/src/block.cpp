// Execution of one block: its threads as cooperative fibers on the worker's OS thread, the
// schedule, deadlock detection and the end of a block that faulted. Barriers are in barrier.cpp,
// collectives in warp.cpp.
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
// A fault (report, trap, deadlock, another block's fault) ends the block: every suspended fiber
// is resumed once more and its pending wait throws BlockAbort, which unwinds the kernel's frames
// up to the fiber's entry function.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core.h"
#include "race.h"
#include "text.h"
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

namespace vesk::sim::core {

thread_local Block* tl_block = nullptr;

void outside_kernel() {
  std::fprintf(stderr, "vesk-sim: a device facility was called outside a kernel launch\n");
  std::abort();
}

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
  tma_pending.assign(kUnits, 0);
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
  // The next fiber runs its kernel code observed; this one is in the simulator's own code again
  // when it resumes.
  VESK_SIM_OWN_CODE_SUSPEND(own);
  VESK_ASAN_START(&th->fake_stack, main_stack_bottom, main_stack_size);
  scheduler = std::move(scheduler).resume();
  th = &threads[current];
  VESK_ASAN_FINISH(th->fake_stack, &main_stack_bottom, &main_stack_size);
  VESK_SIM_OWN_CODE_RESUME(own);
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
  std::string msg =
      "deadlock in " + block_name(b.block_idx) + ": every live thread waits and none can proceed;";
  for (int id = 0; id < kBarriers; ++id) {
    const Barrier& bar = b.barriers[id];
    if (bar.arrived_warps == 0) continue;
    msg += " barrier " + std::to_string(id) + " expects " + std::to_string(bar.expected) +
           " threads, " + std::to_string(bar.arrived_threads) + " arrived (waiting: threads " +
           thread_ranges(bar.waiters) + ");";
  }
  for (std::size_t w = 0; w < b.warp_barriers.size(); ++w) {
    const WarpBarrier& wb = b.warp_barriers[w];
    if (wb.id < 0) continue;
    std::vector<int> arrived, missing;
    const int present = std::min(32, b.nthreads - static_cast<int>(w) * 32);
    for (int l = 0; l < present; ++l) {
      if (wb.lanes & (1u << l))
        arrived.push_back(l);
      else if (!b.threads[w * 32 + l].finished)
        missing.push_back(l);
    }
    msg += " warp " + std::to_string(w) + " at " + wb.what + " on barrier " +
           std::to_string(wb.id) + " (" + std::to_string(wb.count) + " threads): lanes " +
           thread_ranges(arrived) + " wait for lanes " + thread_ranges(missing) + ";";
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
    msg += " warpgroup collective " + std::to_string(c.key) + " of threads " +
           std::to_string(c.first) + "-" + std::to_string(c.first + c.count - 1) + ": " +
           std::to_string(c.arrived) + " of " + std::to_string(c.count) +
           " arrived (waiting: threads " + thread_ranges(c.waiters) + ");";
  }
  msg += mbarrier_deadlock_text(b);
  msg += register_deadlock_text(b);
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
    th.copies_landed = 0;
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
    if (arrival_stamp[id].size() < static_cast<std::size_t>(nwarps))
      arrival_stamp[id].resize(nwarps, 0);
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
  mbarriers.clear();
  warpgroup_registers.assign((nthreads + 127) / 128, initial_registers(nthreads));
  register_budget =
      initial_registers(nthreads) * 128 * static_cast<int>(warpgroup_registers.size());
  register_requests.assign(warpgroup_registers.size(), 0);
  register_waiters.clear();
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
      fibers[t] =
          boost::context::fiber(std::allocator_arg, PooledStack{&stacks, &last_stack},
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
  if (!aborted && live > 0 && !l.failed.load(std::memory_order_relaxed))
    fail(deadlock_message(*this));
  if (!aborted && live == 0) mbarriers_at_exit();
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
    VESK_SIM_OWN_CODE();
    const ThreadState& th = threads[t];
    std::size_t uncovered = 0;  // copies a noinc arrival tracks land without the issuer
    for (std::size_t i = th.copy_head; i < th.copies.size(); ++i)
      uncovered += !th.copies[i].tracked;
    if (uncovered > 0)
      fail(thread_name(*this, t) + " exited with " + std::to_string(uncovered) +
           " cp.async copies that no wait covered");
  } catch (const BlockAbort&) {
    return;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    VESK_SIM_OWN_CODE();
    record_report(thread_name(*this, t) + " ended with an exception: " + e.what(), true, true);
    aborted = true;
    launch->failed.store(true, std::memory_order_relaxed);
  }
}

}  // namespace vesk::sim::core
