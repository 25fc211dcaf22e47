// mbarrier objects of a block: init, arrive, expect_tx, the parity wait, and
// cp.async.mbarrier.arrive.noinc. The TMA transfers that complete on them are issued in tma.cpp.
//
// An mbarrier counts arrivals per phase (its init count) and a tx-count: expect_tx adds bytes,
// each landing transfer subtracts its box's bytes. The phase completes when every arrival is in
// and the tx-count is 0; then the next phase begins with the full arrival count. A wait with
// parity P returns once the barrier's phase parity differs from P (the phase with parity P has
// completed); a wait on the phase in progress suspends the thread until it completes.
//
// Asynchronous completions land late, where the ordering rules allow the most checking: the TMA
// transfers and the copies of noinc arrivals of a phase land once every thread arrival of the
// phase is in (until then their destinations are pending: an access to them is a race). Bytes
// landing beyond the phase's expect_tx are a tx underflow; a phase short of bytes never completes,
// which the deadlock report names.
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"

namespace vesk::sim::core {

int find_mbarrier(Block& b, const void* bar, const char* what) {
  const std::ptrdiff_t off = shared_offset(b, bar, 8);
  if (off < 0 || off % 8 != 0)
    b.fail(thread_name(b, b.current) + ": " + what + " on " + pointer(bar) +
           ", which is not an 8-byte aligned address in the block's shared memory");
  for (std::size_t i = 0; i < b.mbarriers.size(); ++i)
    if (b.mbarriers[i].offset == static_cast<std::uint32_t>(off)) {
      if (b.mbarriers[i].expected == 0)
        b.fail(thread_name(b, b.current) + ": " + what + " on " +
               mbarrier_name(b, static_cast<int>(i)) + " after its mbarrier.inval");
      return static_cast<int>(i);
    }
  b.fail(thread_name(b, b.current) + ": " + what + " on shared offset " + std::to_string(off) +
         ", which no mbarrier.init initialised");
  return -1;  // not reached
}

static void complete_phase(Block& b, int index) {
  Mbarrier& m = b.mbarriers[index];
  ++m.phase;
  m.pending = m.expected;
  m.tx = m.expected_tx = m.landed_tx = 0;
  VESK_OBSERVE_HOOK(mbarrier_complete(b, index));
  for (int w : m.waiters) {
    VESK_OBSERVE_HOOK(mbarrier_acquire(b, index, w, static_cast<std::int64_t>(m.phase) - 1));
    b.make_ready(w);
  }
  m.waiters.clear();
}

void Block::settle_mbarrier(int index) {
  Mbarrier& m = mbarriers[index];
  if (m.pending > static_cast<int>(m.deferred.size())) return;  // thread arrivals missing
  for (const DeferredArrival& d : m.deferred)
    land_copies_through(threads[d.thread], d.copies_end, index);
  m.pending -= static_cast<int>(m.deferred.size());
  m.deferred.clear();
  for (const Transfer& x : m.transfers) {
    const auto bytes = static_cast<std::uint32_t>(x.data.size());
    VESK_OBSERVE_HOOK(tma_landed(*this, index, x.dst, bytes));
    // An async-proxy write: the async proxy's view (the proxy-fence snapshot) sees it at once.
    std::memcpy(window + x.dst, x.data.data(), bytes);
    std::memcpy(snapshot + x.dst, x.data.data(), bytes);
    for (std::uint32_t u = x.dst / 16; u < (x.dst + bytes) / 16; ++u) tma_pending[u] = 0;
    tma_pending_total -= bytes / 16;
    m.tx -= bytes;
    m.landed_tx += bytes;
  }
  m.transfers.clear();
  if (m.tx < 0)
    fail("tx underflow on " + mbarrier_name(*this, index) + " in its phase " +
         std::to_string(m.phase) + ": transfers completed " + std::to_string(m.landed_tx) +
         " bytes where expect_tx announced " + std::to_string(m.expected_tx) +
         " (a missing or too small expect_tx)");
  if (m.tx == 0) complete_phase(*this, index);
}

void Block::mbarriers_at_exit() {
  for (std::size_t i = 0; i < mbarriers.size(); ++i) {
    const Mbarrier& m = mbarriers[i];
    std::size_t bytes = 0;
    for (const Transfer& x : m.transfers) bytes += x.data.size();
    if (m.transfers.empty() && m.deferred.empty()) continue;
    fail("the block ended with " + std::to_string(m.transfers.size()) + " TMA transfers (" +
         std::to_string(bytes) + " bytes) and " + std::to_string(m.deferred.size()) +
         " noinc arrivals in flight on " + mbarrier_name(*this, static_cast<int>(i)) +
         ", whose phase " + std::to_string(m.phase) + " still misses " +
         std::to_string(m.pending - static_cast<int>(m.deferred.size())) + " thread arrivals");
  }
}

// The deadlock report's part on mbarriers: each one with waiting threads, and why its phase does
// not complete.
std::string mbarrier_deadlock_text(const Block& b) {
  std::string msg;
  for (std::size_t i = 0; i < b.mbarriers.size(); ++i) {
    const Mbarrier& m = b.mbarriers[i];
    if (m.waiters.empty()) continue;
    const int parity = static_cast<int>(m.phase & 1);
    msg += " " + mbarrier_name(b, static_cast<int>(i)) + " in phase " + std::to_string(m.phase) +
           " (parity " + std::to_string(parity) + "): threads " + thread_ranges(m.waiters) +
           " wait with parity " + std::to_string(parity) + " for that phase to complete;";
    const int missing = m.pending - static_cast<int>(m.deferred.size());
    if (missing > 0)
      msg += " " + std::to_string(missing) + " of its " + std::to_string(m.expected) +
             " arrivals are missing;";
    if (m.tx > 0)
      msg += " its tx-count still expects " + std::to_string(m.tx) + " bytes (expect_tx " +
             std::to_string(m.expected_tx) + ", landed " + std::to_string(m.landed_tx) +
             "): the transfers of the phase bring fewer bytes than its expect_tx;";
    if (m.phase == 0 && missing == m.expected)
      msg +=
          " no phase has completed and nothing arrived: a wait for the first phase (a stage "
          "that starts free is waited on with parity 1);";
  }
  return msg;
}

}  // namespace vesk::sim::core

namespace vesk::sim {
using namespace core;

void mbarrier_init(std::uint64_t* bar, int arrival_count) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const std::ptrdiff_t off = shared_offset(b, bar, 8);
  if (off < 0 || off % 8 != 0)
    b.fail(thread_name(b, b.current) + ": mbarrier.init on " + pointer(bar) +
           ", which is not an 8-byte aligned address in the block's shared memory");
  if (arrival_count < 1 || arrival_count >= (1 << 20))
    b.fail(thread_name(b, b.current) + ": mbarrier.init with arrival count " +
           std::to_string(arrival_count) + " (1 to 2^20 - 1)");
  int index = -1;
  for (std::size_t i = 0; i < b.mbarriers.size(); ++i)
    if (b.mbarriers[i].offset == static_cast<std::uint32_t>(off)) index = static_cast<int>(i);
  if (index < 0) {
    index = static_cast<int>(b.mbarriers.size());
    if (index >= 254)  // pending TMA destinations record the barrier in a byte
      b.fail(thread_name(b, b.current) + ": mbarrier.init of a 255th mbarrier in the block");
    b.mbarriers.emplace_back();
  }
  Mbarrier& m = b.mbarriers[index];
  if (!m.waiters.empty() || !m.transfers.empty() || !m.deferred.empty())
    b.fail(thread_name(b, b.current) + ": mbarrier.init on " + mbarrier_name(b, index) +
           " while threads wait on it or copies are in flight onto it");
  m = Mbarrier{};
  m.offset = static_cast<std::uint32_t>(off);
  m.expected = m.pending = arrival_count;
  std::memset(bar, 0, 8);  // the object's bytes, so that a stray read finds no poison pattern
  VESK_OBSERVE_HOOK(mbarrier_init(b, index));
}

void mbarrier_inval(std::uint64_t* bar) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const int index = find_mbarrier(b, bar, "mbarrier.inval");
  Mbarrier& m = b.mbarriers[index];
  if (!m.waiters.empty() || !m.transfers.empty() || !m.deferred.empty())
    b.fail(thread_name(b, b.current) + ": mbarrier.inval on " + mbarrier_name(b, index) +
           " while threads wait on it or copies are in flight onto it");
  m.expected = 0;
}

static void arrive(Block& b, int index, const char* what) {
  Mbarrier& m = b.mbarriers[index];
  if (m.pending <= static_cast<int>(m.deferred.size()))
    b.fail(thread_name(b, b.current) + ": " + what + " on " + mbarrier_name(b, index) +
           " in its phase " + std::to_string(m.phase) + ", which has all its " +
           std::to_string(m.expected) + " arrivals already");
  VESK_OBSERVE_HOOK(mbarrier_arrive(b, index, b.current));
  --m.pending;
  b.settle_mbarrier(index);
  b.switch_point();
}

static void expect_tx(Block& b, int index, std::uint32_t bytes, const char* what) {
  Mbarrier& m = b.mbarriers[index];
  if (bytes >= (1u << 20) || m.tx + bytes >= (1 << 20))
    b.fail(thread_name(b, b.current) + ": " + what + " of " + std::to_string(bytes) + " bytes on " +
           mbarrier_name(b, index) + " takes its tx-count beyond 2^20 - 1");
  m.tx += bytes;
  m.expected_tx += bytes;
}

void mbarrier_arrive(std::uint64_t* bar) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  arrive(b, find_mbarrier(b, bar, "mbarrier.arrive"), "mbarrier.arrive");
}

void mbarrier_expect_tx(std::uint64_t* bar, std::uint32_t bytes) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  expect_tx(b, find_mbarrier(b, bar, "mbarrier.expect_tx"), bytes, "mbarrier.expect_tx");
}

void mbarrier_arrive_expect_tx(std::uint64_t* bar, std::uint32_t bytes) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const int index = find_mbarrier(b, bar, "mbarrier.arrive.expect_tx");
  expect_tx(b, index, bytes, "mbarrier.arrive.expect_tx");
  arrive(b, index, "mbarrier.arrive.expect_tx");
}

bool mbarrier_try_wait(std::uint64_t* bar, int parity) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  b.switch_point();
  const int index = find_mbarrier(b, bar, "mbarrier.try_wait.parity");
  Mbarrier& m = b.mbarriers[index];
  if (parity != 0 && parity != 1)
    b.fail(thread_name(b, b.current) + ": mbarrier.try_wait.parity with parity " +
           std::to_string(parity) + " (0 or 1)");
  if (static_cast<int>(m.phase & 1) != parity) {
    VESK_OBSERVE_HOOK(
        mbarrier_acquire(b, index, b.current, static_cast<std::int64_t>(m.phase) - 1));
    return true;
  }
  m.waiters.push_back(b.current);
  b.yield(WaitKind::mbarrier, index);
  return true;
}

void cp_async_mbarrier_arrive_noinc(std::uint64_t* bar) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const char* what = "cp.async.mbarrier.arrive.noinc";
  const int index = find_mbarrier(b, bar, what);
  Mbarrier& m = b.mbarriers[index];
  const int t = b.current;
  ThreadState& th = b.threads[t];
  if (b.pending_copies(th) == 0) {  // nothing in flight: the arrival happens now
    arrive(b, index, what);
    return;
  }
  if (m.pending <= static_cast<int>(m.deferred.size()))
    b.fail(thread_name(b, t) + ": " + what + " on " + mbarrier_name(b, index) + " in its phase " +
           std::to_string(m.phase) + ", which has all its " + std::to_string(m.expected) +
           " arrivals already");
  VESK_OBSERVE_HOOK(mbarrier_arrive(b, index, t));
  for (std::size_t i = th.copy_head; i < th.copies.size(); ++i) th.copies[i].tracked = true;
  m.deferred.push_back(DeferredArrival{t, th.copies_landed + b.pending_copies(th)});
  b.settle_mbarrier(index);
  b.switch_point();
}

}  // namespace vesk::sim
