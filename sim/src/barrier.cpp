// Barriers of a block: bar.sync / bar.arrive on ids 0-15 and __syncthreads (bar.sync 0).
//
// Barriers count warps, as the .aligned bar.sync / bar.arrive do: a lane waits until every
// non-exited lane of its warp has reached the barrier, then the warp arrives once. Lanes of one
// warp at different barriers, a warp arriving twice, or counts that disagree are reported.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"

namespace vesk::sim::core {

// bar.sync (wait) / bar.arrive (!wait) on barrier `id` for `n` threads, executed by the running
// lane. The lane waits until every non-exited lane of its warp is there; the last of them makes
// the warp arrive. An arrive-form warp then goes on; a sync-form warp waits for the completion,
// which the arrival of the (n / 32)-th warp makes. Memory visibility is not modelled here.
[[gnu::cold, gnu::noinline]] static void bad_barrier(Block& b, int t, int id, int n,
                                                     const char* what) {
  if (id < 0 || id >= kBarriers)
    b.fail(thread_name(b, t) + ": " + what + " with barrier id " + std::to_string(id) +
           " (ids are 0-15)");
  if (n <= 0 || (n % 32 != 0 && n != b.nthreads))
    b.fail(thread_name(b, t) + ": " + what + " on barrier " + std::to_string(id) + " with " +
           std::to_string(n) + " threads (a multiple of 32 is required)");
  b.fail(thread_name(b, t) + ": " + what + " on barrier " + std::to_string(id) + " expects " +
         std::to_string(n) + " threads but the block has " + std::to_string(b.nthreads));
}

[[gnu::cold, gnu::noinline]] static void barrier_divergence(Block& b, int t, int id, int n,
                                                            const char* what) {
  const int w = t / 32;
  const WarpBarrier& wb = b.warp_barriers[w];
  std::vector<int> lanes;
  for (int l = 0; l < 32; ++l)
    if (wb.lanes & (1u << l)) lanes.push_back(l);
  b.fail("barrier divergence in " + warp_name(b, w) + ": lane " + std::to_string(t % 32) +
         " reaches " + what + " on barrier " + std::to_string(id) + " (" + std::to_string(n) +
         " threads) while lanes " + thread_ranges(lanes) + " wait at " + wb.what + " on barrier " +
         std::to_string(wb.id) + " (" + std::to_string(wb.count) + " threads)");
}

// A warp arriving with another count than the barrier's earlier arrivals, or a second time
// before the barrier completed.
[[gnu::cold, gnu::noinline]] static void bad_warp_arrival(Block& b, int w, int id, int n,
                                                          const char* what) {
  const Barrier& bar = b.barriers[id];
  if (bar.arrived_warps > 0 && bar.expected != n)
    b.fail(warp_name(b, w) + ": " + what + " on barrier " + std::to_string(id) + " with " +
           std::to_string(n) + " threads while " + std::to_string(bar.arrived_threads) +
           " threads arrived expecting " + std::to_string(bar.expected));
  b.fail(warp_name(b, w) + " arrives twice on barrier " + std::to_string(id) +
         " before it completed (" + std::to_string(bar.arrived_threads) + " of " +
         std::to_string(bar.expected) + " threads arrived)");
}

// Observed flavour: every lane of an arriving warp releases into the barrier; at completion the
// lanes waiting in bar.sync (and the completing warp's lanes when it syncs) acquire.
static void observe_warp_arrival([[maybe_unused]] Block& b, [[maybe_unused]] int id,
                                 [[maybe_unused]] int w, [[maybe_unused]] unsigned lanes,
                                 [[maybe_unused]] bool sync) {
#if defined(VESK_OBSERVE)
  for (unsigned m = lanes; m != 0; m &= m - 1)
    race::barrier_arrive(b, id, 32 * w + std::countr_zero(m), sync);
#endif
}

static void observe_barrier_completion([[maybe_unused]] Block& b, [[maybe_unused]] int id,
                                       [[maybe_unused]] int w,
                                       [[maybe_unused]] unsigned syncing_lanes) {
#if defined(VESK_OBSERVE)
  std::vector<int> acquirers = b.barriers[id].waiters;
  for (unsigned m = syncing_lanes; m != 0; m &= m - 1)
    acquirers.push_back(32 * w + std::countr_zero(m));
  race::barrier_complete(b, id, acquirers, -1);
#endif
}

static void barrier(int id, int n, bool wait, const char* what) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  const int w = t / 32, lane = t % 32;
  if (id < 0 || id >= kBarriers || n <= 0 || (n % 32 != 0 && n != b.nthreads) ||
      n > ((b.nthreads + 31) / 32) * 32) [[unlikely]]
    bad_barrier(b, t, id, n, what);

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

}  // namespace vesk::sim::core

namespace vesk::sim {

void syncthreads() { core::barrier(0, core::block().nthreads, true, "__syncthreads"); }
void named_barrier_sync(int id, int num_threads) {
  core::barrier(id, num_threads, true, "bar.sync");
}
void named_barrier_arrive(int id, int num_threads) {
  core::barrier(id, num_threads, false, "bar.arrive");
}

}  // namespace vesk::sim
