// State of the simulated warpgroup MMA of one block, shared by wgmma.cpp (issue, chains, the
// covering wait), wgmma_operands.cpp (shared operands, the product), wgmma_registers.cpp (the
// register rules) and gmma_decode.cpp (descriptors).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"

// Threads: t is a thread's index in the block, wt its index in its warpgroup (t % 128).
namespace vesk::sim::internal {

constexpr int kWarpgroup = 128;
constexpr int kWaitKey = 0x57474D57;  // "WGMW": the covering wait of a warpgroup
// Accumulator registers of an MMA in flight hold this signalling NaN (quiet bit clear).
constexpr std::uint32_t kPoisonBits = 0x7FA5A5A5u;

struct Issue {
  int n = 0;
  ElementKind kind = ElementKind::bf16;
  bool a_regs_used = false;
  bool a_mn = false;
  bool b_mn = false;
  bool accumulate = false;
  std::uint64_t desc_a = 0;
  std::uint64_t desc_b = 0;
};

// The warpgroup-uniform operations a thread has executed, compared at each MMA.
struct Counts {
  std::uint32_t fences = 0;
  std::uint32_t commits = 0;
  std::uint32_t waits = 0;
};

// Registers [lo, lo + 4 * values.size()) of a thread as its last warpgroup_fence_operand on them
// left them.
struct FencedRegisters {
  const unsigned char* lo = nullptr;
  std::vector<std::uint32_t> values;
  const unsigned char* hi() const { return lo + 4 * values.size(); }
};

struct WgmmaThread {
  bool fenced = false;  // wgmma.fence since the last wgmma.wait
  Counts counts;
  std::uint64_t issued = 0;  // MMAs issued: the index of the thread's next slot
  int wait_arg = 0;          // max_pending_groups of the wait the thread stands at
  // Stack bytes [snap_lo, snap_lo + snap.size()) at the last wgmma.fence (snap_lo null: none).
  const unsigned char* snap_lo = nullptr;
  std::vector<unsigned char> snap;
  // Register runs of the fragments passed to warpgroup_fence_operand, disjoint.
  std::vector<FencedRegisters> fenced_operands;
  std::vector<FencedRegisters> spare_runs;
};

// A registers of one thread as an MMA in flight read them.
struct ARegisters {
  const std::uint32_t* at[4];
  std::uint32_t value[4];
};

// An accumulator chain: MMAs on the same accumulator registers whose result is held here until
// each thread's covering wait delivers its part.
struct InFlight {
  int n = 0;
  std::array<bool, kWarpgroup> joined{};  // the thread's registers are in regs
  std::array<bool, kWarpgroup> delivered{};
  std::array<std::uint32_t, kWarpgroup> group{};  // the thread's commit count at its latest issue
  std::array<std::vector<ARegisters>, kWarpgroup> a_regs;  // per thread, of every MMA chained in
  std::vector<float*> regs;                                // thread-major: regs[wt * n/2 + i]
  std::vector<float> d;                                    // dense 64 x n, row-major
  // Shared operand bytes as read at issue, checked when the last thread has waited: the hardware
  // reads them until the MMA completes, so nothing may overwrite them before the covering wait.
  std::vector<std::uint32_t> read_at;
  std::vector<unsigned char> read_bytes;  // 16 per entry of read_at
  // The commit group of each read (the issuing threads' commit count): a wait that covers a group
  // completes that group's MMAs even while later groups of the chain run, so reads_released
  // (checked and released up to there) can move before the chain is delivered.
  std::vector<std::uint32_t> read_group;
  std::size_t reads_released = 0;
  int delivered_count = 0;
};

// One MMA of a warpgroup, from the first thread's issue until all 128 have issued it.
struct Slot {
  Issue issue;  // as the first thread issued it
  Counts counts;
  int lead = 0;  // that thread
  InFlight* op = nullptr;
  bool chained = false;  // accumulates onto a chain in flight (else starts op)
  int issued = 0;
  std::vector<float> a;   // A[m * 16 + k]
  std::vector<float> bt;  // B[k * n + col]
};

struct Warpgroup {
  std::vector<std::unique_ptr<InFlight>> ops;
  std::deque<std::unique_ptr<Slot>> slots;  // slots[i] has index slot_base + i
  std::uint64_t slot_base = 0;
};

struct WgmmaState {
  explicit WgmmaState(int threads)
      : threads(threads), warpgroups((threads + kWarpgroup - 1) / kWarpgroup) {}
  std::vector<WgmmaThread> threads;
  std::vector<Warpgroup> warpgroups;
  std::vector<std::unique_ptr<InFlight>> spare_ops;
  std::vector<std::unique_ptr<Slot>> spare_slots;
  std::vector<std::uint32_t> units;  // scratch: shared offsets of the 16-byte units an MMA reads
};

WgmmaState& wgmma();  // the calling block's (created at its first MMA operation)
// "block (x,y,z) warpgroup g" of the calling thread, the start of every wgmma report.
std::string where();

// ---- element values (gmma_decode.cpp)
extern const std::vector<float> half_table;  // every float16 value
inline float element_to_float(std::uint16_t bits, bool is_f16) {
  return is_f16 ? half_table[bits] : std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// ---- shared operands and the product (wgmma_operands.cpp)
// Reads the shared operands of a slot through its descriptors into the slot's dense arrays and
// checks the bytes read; the 16-byte units read (window offsets) are added to the chain's read set.
void collect_shared_operands(WgmmaState& st, Slot& slot);
// Checks and releases the shared reads of the chain's groups that a wait for at most
// max_pending of `commits` groups covers.
void release_covered_reads(InFlight& op, std::uint32_t commits, int max_pending);
// At the last covering wait of a chain: its shared operand bytes must be as the MMAs read them.
void check_operands_unchanged(const InFlight& op);
// d (64 x n) += a (64 x 16) times bt (16 x n).
void product(float* d, const float* a, const float* bt, int n);

// ---- register rules (wgmma_registers.cpp)
// wgmma.fence of the calling thread: the stack above `frame` is the thread's register file.
void snapshot_registers(WgmmaThread& th, const unsigned char* frame);
// warpgroup_fence_operand on the n 32-bit registers from lo.
void fence_operand_registers(WgmmaThread& th, const unsigned char* lo, std::size_t n);
// At issue: the A registers (when used) must be as at the thread's wgmma.fence and its last
// warpgroup_fence_operand on them.
void check_a_registers_at_issue(const WgmmaThread& th, int t, const std::uint32_t* const* a_regs);
// At the issue that starts a chain: thread t's accumulators, checked like the A registers, join
// the chain (their value as the initial accumulator unless scale-d is 0) and are poisoned.
void join_accumulators(const WgmmaThread& th, int t, InFlight& op, const Issue& is,
                       float* const* d);
// At the covering wait: the result into thread t's registers, after checking that nothing wrote
// its accumulators or changed the A registers the chain's MMAs read.
void deliver_registers(InFlight& op, int t);

}  // namespace vesk::sim::internal
