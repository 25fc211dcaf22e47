// Register rules of the simulated warpgroup MMA.
//
// From an MMA's issue to the wgmma.wait that covers its commit group, the issuing thread's
// accumulator registers belong to the MMA: they are filled with a signalling-NaN pattern at issue,
// so an early read yields NaN in whatever it feeds, and an early write is reported at the covering
// wait (registers that no longer hold the pattern). The result reaches the registers at the
// covering wait. A registers are read at issue by value; a change before the covering wait is
// reported.
//
// Before the issue, two fences order the thread's own register accesses against the MMA:
//   - wgmma.fence (warpgroup_arrive) snapshots the thread's stack, where the kernel's register
//     fragments live; an A or accumulator register that changed between it and the issue is
//     reported.
//   - warpgroup_fence_operand on a fragment records its registers' values; an A or accumulator
//     register of a fenced fragment that changed since the last fence_operand on it is reported
//     at the issue (on the GPU nothing keeps the compiler from moving that access across the MMA).
//     Registers never passed to warpgroup_fence_operand are not checked by this rule.
// A chained MMA finds its accumulators poisoned by the MMA before; only its A registers are
// checked.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "vesk_sim/internal.h"
#include "wgmma_state.h"

namespace vesk::sim::internal {

namespace {

// Copies the stack bytes [lo, hi) of the calling fiber. Under ASan the range holds redzones, which
// an uninstrumented word loop reads (memcpy would be checked).
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address, optimize("no-tree-loop-distribute-patterns"))) void copy_stack(
    unsigned char* dst, const unsigned char* lo, const unsigned char* hi) {
  const std::size_t words = static_cast<std::size_t>(hi - lo) / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t v;
    __builtin_memcpy(&v, lo + 8 * w, 8);
    __builtin_memcpy(dst + 8 * w, &v, 8);
  }
  for (const unsigned char* p = lo + 8 * words; p < hi; ++p) dst[p - lo] = *p;
}
#else
void copy_stack(unsigned char* dst, const unsigned char* lo, const unsigned char* hi) {
  std::memcpy(dst, lo, static_cast<std::size_t>(hi - lo));
}
#endif

// The 4 bytes at p as of the thread's last wgmma.fence; false when p was not on its stack then.
bool at_fence(const WgmmaThread& th, const void* p, std::uint32_t* value) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (th.snap_lo == nullptr || b < th.snap_lo || b + 4 > th.snap_lo + th.snap.size()) return false;
  std::memcpy(value, th.snap.data() + (b - th.snap_lo), 4);
  return true;
}

// The 4 bytes at p as of the thread's last warpgroup_fence_operand on them; false when no fenced
// fragment holds p. `hint` is the run found last (consecutive registers share a run).
inline bool at_fence_operand(const WgmmaThread& th, const void* p, std::uint32_t* value,
                             std::size_t& hint) {
  const auto* b = static_cast<const unsigned char*>(p);
  const auto& runs = th.fenced_operands;
  if (runs.empty()) return false;
  if (hint >= runs.size() || b < runs[hint].lo || b + 4 > runs[hint].hi()) {
    hint = 0;
    while (hint < runs.size() && (b < runs[hint].lo || b + 4 > runs[hint].hi())) ++hint;
    if (hint == runs.size()) return false;
  }
  *value = runs[hint].values[static_cast<std::size_t>(b - runs[hint].lo) / 4];
  return true;
}

std::string thread_text(int t) { return "thread " + std::to_string(t); }

}  // namespace

void snapshot_registers(WgmmaThread& th, const unsigned char* lo) {
  const unsigned char* hi = current_stack_top();
  if (hi == nullptr || lo >= hi) {
    th.snap_lo = nullptr;
    return;
  }
  th.snap.resize(static_cast<std::size_t>(hi - lo));
  copy_stack(th.snap.data(), lo, hi);
  th.snap_lo = lo;
}

void fence_operand_registers(WgmmaThread& th, const unsigned char* lo, std::size_t n) {
  auto& runs = th.fenced_operands;
  const unsigned char* hi = lo + 4 * n;
  // Registers of a recorded run (the same fragment, or a slice of it, fenced again: the usual
  // case) are refreshed in place.
  for (FencedRegisters& run : runs) {
    if (run.lo <= lo && hi <= run.hi()) {
      std::memcpy(run.values.data() + (lo - run.lo) / 4, lo, 4 * n);
      return;
    }
  }
  // Otherwise the range and the runs it overlaps become one run (each of those overlaps the
  // range, so together they cover one interval), which keeps what they recorded beyond it.
  const unsigned char* new_lo = lo;
  const unsigned char* new_hi = hi;
  for (const FencedRegisters& run : runs) {
    if (run.lo < hi && lo < run.hi()) {
      new_lo = std::min(new_lo, run.lo);
      new_hi = std::max(new_hi, run.hi());
    }
  }
  FencedRegisters merged;
  if (!th.spare_runs.empty()) {
    merged = std::move(th.spare_runs.back());
    th.spare_runs.pop_back();
  }
  merged.lo = new_lo;
  merged.values.resize(static_cast<std::size_t>(new_hi - new_lo) / 4);
  for (std::size_t k = 0; k < runs.size();) {
    FencedRegisters& run = runs[k];
    if (run.lo < hi && lo < run.hi()) {
      std::memcpy(merged.values.data() + (run.lo - new_lo) / 4, run.values.data(),
                  4 * run.values.size());
      th.spare_runs.push_back(std::move(run));
      run = std::move(runs.back());
      runs.pop_back();
    } else {
      ++k;
    }
  }
  std::memcpy(merged.values.data() + (lo - new_lo) / 4, lo, 4 * n);
  runs.push_back(std::move(merged));
}

void check_a_registers_at_issue(const WgmmaThread& th, int t, const std::uint32_t* const* a_regs) {
  std::uint32_t was = 0;
  for (int r = 0; r < 4; ++r)
    if (at_fence(th, a_regs[r], &was) && was != *a_regs[r])
      report(where() + ": " + thread_text(t) + " changed A register " + std::to_string(r) +
             " between wgmma.fence and the wgmma that reads it");
  std::size_t hint = 0;
  for (int r = 0; r < 4; ++r)
    if (at_fence_operand(th, a_regs[r], &was, hint) && was != *a_regs[r])
      report(where() + ": " + thread_text(t) + " changed A register " + std::to_string(r) +
             " after its last warpgroup_fence_operand and before the wgmma that reads it");
}

void join_accumulators(const WgmmaThread& th, int t, InFlight& op, const Issue& is,
                       float* const* d) {
  // One pass: compare with both fences, take the initial value, poison. A chained MMA finds the
  // poison in place; a write since is seen at the covering wait.
  const int wt = t % kWarpgroup, per = is.n / 2;
  const float poison = std::bit_cast<float>(kPoisonBits);
  const unsigned char* snap_lo = th.snap_lo;
  const std::size_t snap_size = snap_lo != nullptr ? th.snap.size() : 0;
  const bool operands_fenced = !th.fenced_operands.empty();
  std::size_t hint = 0;
  const unsigned char* run_lo = nullptr;
  const unsigned char* run_hi = nullptr;
  const std::uint32_t* run_values = nullptr;
  int changed = -1, changed_since_operand_fence = -1;
  op.joined[wt] = true;
  float** regs = op.regs.data() + static_cast<std::ptrdiff_t>(wt) * per;
  for (int i = 0; i < per; ++i) {
    float* r = d[i];
    const std::uint32_t now = std::bit_cast<std::uint32_t>(*r);
    const auto off = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(r) - snap_lo);
    if (off + 4 <= snap_size) {
      std::uint32_t then;
      std::memcpy(&then, th.snap.data() + off, 4);
      if (then != now && changed < 0) changed = i;
    }
    if (operands_fenced && changed_since_operand_fence < 0) {
      // The accumulators of a fragment are one run: its bounds stay in registers of the loop.
      const auto* b = reinterpret_cast<const unsigned char*>(r);
      if (b < run_lo || b + 4 > run_hi) {
        std::uint32_t then;
        if (at_fence_operand(th, r, &then, hint)) {
          run_lo = th.fenced_operands[hint].lo;
          run_hi = th.fenced_operands[hint].hi();
          run_values = th.fenced_operands[hint].values.data();
          if (then != now) changed_since_operand_fence = i;
        }
      } else if (run_values[(b - run_lo) / 4] != now) {
        changed_since_operand_fence = i;
      }
    }
    regs[i] = r;
    const gmma::RowCol rc = gmma::accumulator_coord(wt, i);
    op.d[rc.row * is.n + rc.col] = is.accumulate ? std::bit_cast<float>(now) : 0.0f;
    *r = poison;
  }
  if (changed >= 0)
    report(where() + ": " + thread_text(t) + " changed accumulator register " +
           std::to_string(changed) + " between wgmma.fence and the wgmma that uses it");
  if (changed_since_operand_fence >= 0)
    report(where() + ": " + thread_text(t) + " changed accumulator register " +
           std::to_string(changed_since_operand_fence) +
           " after its last warpgroup_fence_operand and before the wgmma that uses it");
}

void deliver_registers(InFlight& op, int t) {
  const int wt = t % kWarpgroup, per = op.n / 2;
  float* const* regs = op.regs.data() + static_cast<std::ptrdiff_t>(wt) * per;
  for (int i = 0; i < per; ++i)
    if (std::bit_cast<std::uint32_t>(*regs[i]) != kPoisonBits)
      report(where() + ": " + thread_text(t) + " wrote accumulator register " + std::to_string(i) +
             " of a wgmma before the wgmma.wait that covers it");
  for (int i = 0; i < per; ++i) {
    const gmma::RowCol rc = gmma::accumulator_coord(wt, i);
    *regs[i] = op.d[rc.row * op.n + rc.col];
  }
  for (const ARegisters& ar : op.a_regs[wt])
    for (int r = 0; r < 4; ++r)
      if (*ar.at[r] != ar.value[r])
        report(where() + ": " + thread_text(t) + " changed A register " + std::to_string(r) +
               " of a wgmma before the wgmma.wait that covers it");
  op.a_regs[wt].clear();
  op.delivered[wt] = true;
}

}  // namespace vesk::sim::internal
