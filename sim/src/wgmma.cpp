// Warpgroup MMA (wgmma.mma_async m64nNk16, f32 accumulators, 16-bit operands) of the simulated
// device.
//
// An MMA issue does not block: each of the 128 threads of a warpgroup records its part of the
// MMA into the warpgroup's next slot (slots follow the threads' issue order), and the thread that
// completes a slot runs the product for the whole warpgroup.
//   - The first thread to issue a slot decodes its shared operands: A (unless from registers) and
//     B are read through the descriptors once into dense float arrays, exactly as the hardware
//     does (start address, LBO, SBO, swizzle on absolute shared addresses; all four layout modes,
//     K- or MN-major, as CuTe's canonical GMMA layouts define them); the bytes read are checked
//     against pending cp.async destinations and unfenced generic-proxy writes, and kept to be
//     compared at the covering wait (see collect_shared_operands).
//   - Every later thread is compared with the first: same operation, descriptors, scale-D, and
//     the same counts of fence / commit / wait; each must have executed wgmma.fence since its
//     last wgmma.wait. A threads write their A registers (by value) into the slot's dense A and
//     their accumulator registers into the chain's dense accumulator.
//   - The 128th thread multiplies in float32 into the dense 64 x N accumulator of the chain.
// MMAs issued back to back on the same accumulator registers form a chain: they accumulate onto
// the held result without a wait, as the hardware allows.
//
// Register rules: see wgmma_registers.cpp.
//
// The covering wait is a collective of the warpgroup (wgmma.wait_group is .aligned): once all 128
// threads stand at it, every MMA they issued has run, and each thread takes its part.
// A wait that covers only the earlier groups of a chain (wait_group 1 behind a second group on
// the same accumulators) releases their shared operands; the registers come with the chain's
// latest group.
// Registers must still exist at the covering wait (CUTLASS kernels wait inside the fragment's
// scope).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"
#include "wgmma_state.h"

namespace vesk::sim {
namespace internal {

void destroy_wgmma_state(WgmmaState* s) { delete s; }

WgmmaState& wgmma() {
  WgmmaState*& s = wgmma_state();
  if (s == nullptr) s = new WgmmaState(block_threads());
  return *s;
}

std::string where() { return core::warpgroup_name(core::block(), current_thread()); }

namespace {

const char* issue_mismatch(const Issue& x, const Counts& cx, const Issue& y, const Counts& cy) {
  if (x.n != y.n || x.kind != y.kind || x.a_regs_used != y.a_regs_used || x.a_mn != y.a_mn ||
      x.b_mn != y.b_mn)
    return "a different wgmma operation";
  if (!x.a_regs_used && x.desc_a != y.desc_a) return "a different A descriptor";
  if (x.desc_b != y.desc_b) return "a different B descriptor";
  if (x.accumulate != y.accumulate) return "a different scale-d";
  if (cx.fences != cy.fences) return "after a different number of wgmma.fence";
  if (cx.commits != cy.commits) return "after a different number of wgmma.commit_group";
  if (cx.waits != cy.waits) return "after a different number of wgmma.wait_group";
  return nullptr;
}

// An object from the spares of its kind (their buffers keep their capacity), else a new one.
template <class T>
std::unique_ptr<T> reuse(std::vector<std::unique_ptr<T>>& spares) {
  if (spares.empty()) return std::make_unique<T>();
  std::unique_ptr<T> p = std::move(spares.back());
  spares.pop_back();
  return p;
}

InFlight* new_chain(WgmmaState& st, Warpgroup& wg, int n) {
  std::unique_ptr<InFlight> op = reuse(st.spare_ops);
  op->n = n;
  op->joined.fill(false);
  op->delivered.fill(false);
  for (auto& v : op->a_regs) v.clear();
  op->read_at.clear();
  op->read_bytes.clear();
  op->read_group.clear();
  op->reads_released = 0;
  op->regs.assign(static_cast<std::size_t>(kWarpgroup) * (n / 2), nullptr);
  op->d.assign(static_cast<std::size_t>(64) * n, 0.0f);
  op->delivered_count = 0;
  wg.ops.push_back(std::move(op));
  return wg.ops.back().get();
}

// The chain in flight on the accumulator registers d of warpgroup thread wt, if any.
InFlight* chain_of(Warpgroup& wg, int wt, int n, float* const* d) {
  const int per = n / 2;
  for (auto& op : wg.ops)
    if (op->n == n && op->joined[wt] && !op->delivered[wt] &&
        std::equal(d, d + per, op->regs.begin() + static_cast<std::ptrdiff_t>(wt) * per))
      return op.get();
  return nullptr;
}

// The slot of the thread's next MMA: a new one when the thread is the first of its warpgroup to
// issue it (its shared operands are read now), else the one the first thread opened, which the
// thread's issue must match.
Slot& slot_for(WgmmaState& st, Warpgroup& wg, WgmmaThread& th, int t, const Issue& is,
               InFlight* mine) {
  const std::uint64_t index = th.issued++;
  if (index - wg.slot_base < wg.slots.size()) {
    Slot& slot = *wg.slots[index - wg.slot_base];
    if (const char* what = issue_mismatch(slot.issue, slot.counts, is, th.counts))
      report(where() + ": wgmma is not warpgroup-uniform: thread " + std::to_string(t) +
             " issued it with " + what + " than thread " + std::to_string(slot.lead));
    if (slot.chained ? mine != slot.op : mine != nullptr)
      report(
          where() + ": wgmma is not warpgroup-uniform: thread " + std::to_string(t) +
          " issued it " +
          (mine != nullptr ? "onto the accumulators of an MMA in flight"
                           : "on fresh accumulator registers") +
          ", thread " + std::to_string(slot.lead) +
          (slot.chained ? " onto those of an MMA in flight" : " on fresh accumulator registers"));
    return slot;
  }
  std::unique_ptr<Slot> fresh = reuse(st.spare_slots);
  const int per = is.n / 2;
  if (fresh->a.size() < 64 * 16) fresh->a.resize(64 * 16);
  if (fresh->bt.size() < static_cast<std::size_t>(16 * per * 2))
    fresh->bt.resize(static_cast<std::size_t>(16 * per * 2));
  fresh->issue = is;
  fresh->counts = th.counts;
  fresh->lead = t;
  fresh->issued = 0;
  fresh->chained = mine != nullptr;
  fresh->op = mine != nullptr ? mine : new_chain(st, wg, is.n);
  Slot& slot = *fresh;
  wg.slots.push_back(std::move(fresh));
  collect_shared_operands(st, slot);
  return slot;
}

// Thread wt's A registers (by value) into the slot's dense A, and kept to be checked at the wait.
void read_a_registers(Slot& slot, InFlight& op, int wt, bool f16,
                      const std::uint32_t* const* a_regs) {
  float* a = slot.a.data();
  for (int r = 0; r < 4; ++r)
    for (int h = 0; h < 2; ++h) {
      const gmma::RowCol rc = gmma::a_register_coord(wt, r, h);
      a[rc.row * 16 + rc.col] =
          element_to_float(static_cast<std::uint16_t>(*a_regs[r] >> (16 * h)), f16);
    }
  op.a_regs[wt].push_back({{a_regs[0], a_regs[1], a_regs[2], a_regs[3]},
                           {*a_regs[0], *a_regs[1], *a_regs[2], *a_regs[3]}});
}

// The whole warpgroup has issued the slot's MMA: slots complete in issue order, so it is the
// oldest.
void complete_slot(WgmmaState& st, Warpgroup& wg, Slot& slot) {
  if (wg.slots.front().get() != &slot)
    report(
        where() +
        ": wgmma is not warpgroup-uniform: an MMA completed before an older one of the warpgroup");
  InFlight& op = *slot.op;
  if (slot.chained && !slot.issue.accumulate) std::fill(op.d.begin(), op.d.end(), 0.0f);
  product(op.d.data(), slot.a.data(), slot.bt.data(), slot.issue.n);
  st.spare_slots.push_back(std::move(wg.slots.front()));
  wg.slots.pop_front();
  ++wg.slot_base;
}

// Thread t's part of one MMA (see the top of the file).
void issue_mma(WgmmaState& st, int t, const Issue& is, const std::uint32_t* const* a_regs,
               float* const* d) {
  WgmmaThread& th = st.threads[t];
  Warpgroup& wg = st.warpgroups[t / kWarpgroup];
  const int wt = t % kWarpgroup;
  if (is.n < 8 || is.n > 256 || is.n % 8 != 0)
    report(where() + ": wgmma with unsupported N " + std::to_string(is.n));
  InFlight* mine = chain_of(wg, wt, is.n, d);
  Slot& slot = slot_for(st, wg, th, t, is, mine);
  if (!th.fenced)
    report(where() +
           ": wgmma issued without wgmma.fence (warpgroup_arrive) since the last register access "
           "(wgmma.wait) of thread " +
           std::to_string(t));
  // Registers the MMA uses must be as they were at the thread's fences (the chain's own
  // accumulators excepted: they hold the poison of the MMA before).
  if (is.a_regs_used) check_a_registers_at_issue(th, t, a_regs);
  InFlight& op = *slot.op;
  if (mine == nullptr) join_accumulators(th, t, op, is, d);
  op.group[wt] = th.counts.commits;
  if (is.a_regs_used) read_a_registers(slot, op, wt, is.kind == ElementKind::f16, a_regs);
  if (++slot.issued == kWarpgroup) complete_slot(st, wg, slot);
}

// Run by the last thread of the warpgroup to reach a covering wait.
void all_at_wait(WgmmaState& st, int first) {
  Warpgroup& wg = st.warpgroups[first / kWarpgroup];
  if (!wg.slots.empty()) {
    const Slot& s = *wg.slots.front();
    report(where() +
           ": wgmma is not warpgroup-uniform: the warpgroup's threads stand at wgmma.wait_group "
           "while " +
           std::to_string(s.issued) + " of 128 threads issued one more wgmma (first thread " +
           std::to_string(s.lead) + ")");
  }
  for (int wt = 1; wt < kWarpgroup; ++wt)
    if (st.threads[first + wt].wait_arg != st.threads[first].wait_arg)
      report(where() + ": wgmma.wait_group is not warpgroup-uniform: thread " +
             std::to_string(first + wt) + " waits for " +
             std::to_string(st.threads[first + wt].wait_arg) + " pending groups, thread " +
             std::to_string(first) + " for " + std::to_string(st.threads[first].wait_arg));
  // The groups the wait covers are complete, also those of chains whose later groups still run.
  for (auto& op : wg.ops)
    release_covered_reads(*op, st.threads[first].counts.commits, st.threads[first].wait_arg);
}

bool covers(const InFlight& op, int wt, const WgmmaThread& th, int max_pending) {
  return op.joined[wt] && !op.delivered[wt] &&
         op.group[wt] + static_cast<std::uint32_t>(max_pending) < th.counts.commits;
}

// Whether the wait completes an earlier group of a chain that stays in flight (its shared reads
// are released then).
bool covers_reads(const InFlight& op, int wt, const WgmmaThread& th, int max_pending) {
  return op.joined[wt] && !op.delivered[wt] && op.reads_released < op.read_at.size() &&
         op.read_group[op.reads_released] + static_cast<std::uint32_t>(max_pending) <
             th.counts.commits;
}

// The covering wait of thread t: its part of every chain whose latest group is complete.
void deliver(WgmmaState& st, int t, int max_pending) {
  WgmmaThread& th = st.threads[t];
  auto& ops = st.warpgroups[t / kWarpgroup].ops;
  const int wt = t % kWarpgroup;
  for (std::size_t k = 0; k < ops.size();) {
    InFlight& op = *ops[k];
    if (!covers(op, wt, th, max_pending)) {
      ++k;
      continue;
    }
    deliver_registers(op, t);
    if (++op.delivered_count < kWarpgroup) {
      ++k;
      continue;
    }
    // The last thread's covering wait: the shared operand bytes must be as the MMAs read them.
    check_operands_unchanged(op);
    st.spare_ops.push_back(std::move(ops[k]));
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

}  // namespace
}  // namespace internal

void wgmma_issue(int n, ElementKind kind, bool a_from_registers, bool b_mn_major, bool a_mn_major,
                 std::uint64_t desc_a, const std::uint32_t* const* a_regs, std::uint64_t desc_b,
                 float* const* d, bool accumulate) {
  VESK_SIM_OWN_CODE();
  using namespace internal;
  WgmmaState& st = wgmma();
  const int t = current_thread();
  const int first = t / kWarpgroup * kWarpgroup;
  if (first + kWarpgroup > block_threads()) {
    report(where() + ": wgmma issued by thread " + std::to_string(t) +
           ", whose warpgroup (threads " + std::to_string(first) + ".." +
           std::to_string(first + kWarpgroup - 1) + ") is not complete in a block of " +
           std::to_string(block_threads()) + " threads");
    return;
  }
  issue_mma(st, t,
            Issue{n, kind, a_from_registers, a_mn_major, b_mn_major, accumulate, desc_a, desc_b},
            a_regs, d);
}

void wgmma_fence() {
  VESK_SIM_OWN_CODE();
  using namespace internal;
  WgmmaThread& th = wgmma().threads[current_thread()];
  th.fenced = true;
  ++th.counts.fences;
  // The kernel's register fragments live in the frames above this one.
  snapshot_registers(th, static_cast<const unsigned char*>(__builtin_frame_address(0)));
}

void wgmma_fence_operand(const void* regs, std::size_t bytes) {
  VESK_SIM_OWN_CODE();
  using namespace internal;
  fence_operand_registers(wgmma().threads[current_thread()],
                          static_cast<const unsigned char*>(regs), bytes / 4);
}

void wgmma_commit() { ++internal::wgmma().threads[internal::current_thread()].counts.commits; }

void wgmma_wait(int max_pending_groups) {
  VESK_SIM_OWN_CODE();
  using namespace internal;
  WgmmaState& st = wgmma();
  const int t = current_thread();
  WgmmaThread& th = st.threads[t];
  if (max_pending_groups < 0 || max_pending_groups > 7) {
    report(where() + ": wgmma.wait_group " + std::to_string(max_pending_groups) + " outside 0..7");
    max_pending_groups = std::clamp(max_pending_groups, 0, 7);
  }
  ++th.counts.waits;
  th.fenced = false;
  th.snap_lo = nullptr;
  const int first = t / kWarpgroup * kWarpgroup;
  if (first + kWarpgroup > block_threads()) return;  // its MMAs were refused at issue
  const auto& ops = st.warpgroups[t / kWarpgroup].ops;
  const bool any = std::any_of(ops.begin(), ops.end(), [&](const auto& op) {
    return covers(*op, t % kWarpgroup, th, max_pending_groups) ||
           covers_reads(*op, t % kWarpgroup, th, max_pending_groups);
  });
  if (!any) return;
  // Covering wait: the warpgroup meets here, so every MMA its threads issued has run.
  th.wait_arg = max_pending_groups;
  collective(kWaitKey, first, kWarpgroup, [&st, first] { all_at_wait(st, first); });
  deliver(st, t, max_pending_groups);
}

}  // namespace vesk::sim
