// Warpgroup MMA (wgmma.mma_async m64nNk16, f32 accumulators, 16-bit operands) of the simulated device.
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
// Register rules. From an MMA's issue to the wgmma.wait that covers its commit group, the issuing
// thread's accumulator registers belong to the MMA: they are filled with a signalling-NaN pattern
// at issue, so an early read yields NaN in whatever it feeds, and an early write is reported at the
// covering wait (registers that no longer hold the pattern). The
// result reaches the registers at the covering wait (deliver). A registers are read at issue by
// value; a change before the covering wait is reported. A change of an MMA's A or accumulator
// registers between the thread's wgmma.fence and the MMA's issue is reported too: the fence
// snapshots the thread's stack (where the kernel's register fragments live), the issue compares.
//
// The covering wait is a collective of the warpgroup (wgmma.wait_group is .aligned): once all 128
// threads stand at it, every MMA they issued has run, and each thread takes its part.
// Registers must still exist at the covering wait (CUTLASS kernels wait inside the fragment's scope).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"
#include "race.h"

namespace vesk::sim {
namespace internal {

namespace {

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

struct ThreadState {
  bool fenced = false;        // wgmma.fence since the last wgmma.wait
  Counts counts;
  std::uint64_t issued = 0;   // MMAs issued: the index of the thread's next slot
  int wait_arg = 0;           // max_pending_groups of the wait the thread stands at
  // Stack bytes [snap_lo, snap_lo + snap.size()) at the last wgmma.fence (snap_lo null: none).
  const unsigned char* snap_lo = nullptr;
  std::vector<unsigned char> snap;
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
  std::array<bool, kWarpgroup> joined{};     // the thread's registers are in regs
  std::array<bool, kWarpgroup> delivered{};
  std::array<std::uint32_t, kWarpgroup> group{};  // the thread's commit count at its latest issue
  std::array<std::vector<ARegisters>, kWarpgroup> a_regs;  // per thread, of every MMA chained in
  std::vector<float*> regs;               // thread-major: regs[t * n/2 + i]
  std::vector<float> d;                   // dense 64 x n, row-major
  // Shared operand bytes as read at issue, checked when the last thread has waited: the hardware
  // reads them until the MMA completes, so nothing may overwrite them before the covering wait.
  std::vector<std::uint32_t> read_at;
  std::vector<unsigned char> read_bytes;  // 16 per entry of read_at
  int delivered_count = 0;
};

// One MMA of a warpgroup, from the first thread's issue until all 128 have issued it.
struct Slot {
  Issue issue;      // as the first thread issued it
  Counts counts;
  int lead = 0;     // that thread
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

}  // namespace

struct WgmmaState {
  explicit WgmmaState(int threads) : threads(threads), warpgroups((threads + kWarpgroup - 1) / kWarpgroup) {}
  std::vector<ThreadState> threads;
  std::vector<Warpgroup> warpgroups;
  std::vector<std::unique_ptr<InFlight>> spare_ops;
  std::vector<std::unique_ptr<Slot>> spare_slots;
  std::vector<std::uint32_t> units;  // scratch: shared offsets of the 16-byte units an MMA reads
};

void destroy_wgmma_state(WgmmaState* s) { delete s; }

namespace {

WgmmaState& state() {
  WgmmaState*& s = wgmma_state();
  if (s == nullptr) s = new WgmmaState(block_threads());
  return *s;
}

std::string where() {
  const uint3 b = block_idx();
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u) warpgroup %d", b.x, b.y, b.z, current_thread() / kWarpgroup);
  return buf;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Reports the first run of read units that satisfies `hit`; one coarse query over the whole span
// keeps the common (clean) case at a single call.
template <class Hit>
bool check_units(const std::uint32_t* begin, const std::uint32_t* end, const Hit& hit, std::uint32_t* lo,
                 std::uint32_t* hi) {
  if (begin == end) return false;
  const auto [mn, mx] = std::minmax_element(begin, end);
  unsigned char* base = shared_base();
  if (!hit(base + *mn, *mx + 16 - *mn)) return false;
  std::vector<std::uint32_t> units(begin, end);
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  for (std::size_t i = 0; i < units.size();) {
    std::size_t j = i + 1;
    while (j < units.size() && units[j] == units[j - 1] + 16) ++j;
    const std::uint32_t run_lo = units[i], run_hi = units[j - 1] + 16;
    if (hit(base + run_lo, run_hi - run_lo)) {
      *lo = run_lo;
      *hi = run_hi;
      return true;
    }
    i = j;
  }
  return false;
}

void check_shared_reads(const std::uint32_t* begin, const std::uint32_t* end, const char* operand) {
  VESK_OBSERVE_HOOK(wgmma_reads(begin, end, operand));  // observed flavour: ordering, proxy fence, in use
  std::uint32_t lo = 0, hi = 0;
  char buf[256];
  if (check_units(begin, end, pending_copy_overlaps, &lo, &hi)) {
    std::snprintf(buf, sizeof buf,
                  "wgmma operand %s reads shared bytes [%u, %u) that a pending cp.async will write (no covering "
                  "cp.async wait before the MMA)",
                  operand, lo, hi);
    report(where() + ": " + buf);
  }
  if (check_units(begin, end, unfenced_generic_write, &lo, &hi)) {
    std::snprintf(buf, sizeof buf,
                  "wgmma operand %s reads shared bytes [%u, %u) written through the generic proxy without "
                  "fence.proxy.async (fence_view_async_shared) before the barrier that published them",
                  operand, lo, hi);
    report(where() + ": " + buf);
  }
}

[[gnu::target_clones("arch=x86-64-v3", "default")]] void product(float* __restrict d, const float* __restrict a,
                                                                  const float* __restrict bt, int n) {
  for (int m = 0; m < 64; ++m) {
    float* __restrict row = d + m * n;
    for (int k = 0; k < 16; ++k) {
      const float av = a[m * 16 + k];
      const float* __restrict b = bt + k * n;
      for (int j = 0; j < n; ++j) row[j] += av * b[j];
    }
  }
}

// Every float16 value, built at load time (no guard on the decoding path).
const std::vector<float> half_table = [] {
  std::vector<float> t(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) t[i] = static_cast<float>(cutlass::half_t::bitcast(static_cast<std::uint16_t>(i)));
  return t;
}();

inline float half_to_float(std::uint16_t h) { return half_table[h]; }

float element_to_float(std::uint16_t bits, bool is_f16) {
  return is_f16 ? half_to_float(bits) : std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

inline bool same16(const unsigned char* x, const unsigned char* y) {
  std::uint64_t a[2], b[2];
  std::memcpy(a, x, 16);
  std::memcpy(b, y, 16);
  return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}


inline std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

const char* issue_mismatch(const Issue& x, const Counts& cx, const Issue& y, const Counts& cy) {
  if (x.n != y.n || x.kind != y.kind || x.a_regs_used != y.a_regs_used || x.a_mn != y.a_mn || x.b_mn != y.b_mn)
    return "a different wgmma operation";
  if (!x.a_regs_used && x.desc_a != y.desc_a) return "a different A descriptor";
  if (x.desc_b != y.desc_b) return "a different B descriptor";
  if (x.accumulate != y.accumulate) return "a different scale-d";
  if (cx.fences != cy.fences) return "after a different number of wgmma.fence";
  if (cx.commits != cy.commits) return "after a different number of wgmma.commit_group";
  if (cx.waits != cy.waits) return "after a different number of wgmma.wait_group";
  return nullptr;
}

// Copies the stack bytes [lo, hi) of the calling fiber; the range holds ASan redzones.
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

// The 4 bytes at p as of the thread's last wgmma.fence; false when p was not on its stack then.
bool at_fence(const ThreadState& th, const void* p, std::uint32_t* value) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (th.snap_lo == nullptr || b < th.snap_lo || b + 4 > th.snap_lo + th.snap.size()) return false;
  std::memcpy(value, th.snap.data() + (b - th.snap_lo), 4);
  return true;
}

std::string thread_name(int tid) { return "thread " + std::to_string(tid); }

// Reads the shared operands of a slot through its descriptors into the slot's dense arrays and
// checks the bytes read; the 16-byte units read (window offsets) are added to the chain's read set.
void collect_shared_operands(WgmmaState& st, Slot& slot) {
  const Issue& is = slot.issue;
  const bool f16 = is.kind == ElementKind::f16;
  st.units.clear();
  if (!is.a_regs_used) {
    const std::string err = gmma::decode_smem_operand(shared_base(), shared_size(), is.desc_a, is.a_mn, 64, f16,
                                                      false, slot.a.data(), &st.units);
    if (!err.empty()) report(where() + ": wgmma A descriptor " + hex(is.desc_a) + ": " + err);
    check_shared_reads(st.units.data(), st.units.data() + st.units.size(), "A");
  }
  const std::size_t b_units = st.units.size();
  const std::string err = gmma::decode_smem_operand(shared_base(), shared_size(), is.desc_b, is.b_mn, is.n, f16, true,
                                                    slot.bt.data(), &st.units);
  if (!err.empty()) report(where() + ": wgmma B descriptor " + hex(is.desc_b) + ": " + err);
  check_shared_reads(st.units.data() + b_units, st.units.data() + st.units.size(), "B");

  InFlight& op = *slot.op;
  const std::size_t old = op.read_at.size();
  op.read_at.insert(op.read_at.end(), st.units.begin(), st.units.end());
  op.read_bytes.resize(16 * op.read_at.size());
  unsigned char* dst = op.read_bytes.data() + 16 * old;
  const unsigned char* base = shared_base();
  for (std::uint32_t u : st.units) {
    std::memcpy(dst, base + u, 16);
    dst += 16;
  }
}

InFlight* new_chain(WgmmaState& st, Warpgroup& wg, int n) {
  std::unique_ptr<InFlight> op;
  if (!st.spare_ops.empty()) {
    op = std::move(st.spare_ops.back());
    st.spare_ops.pop_back();
  } else {
    op = std::make_unique<InFlight>();
  }
  op->n = n;
  op->joined.fill(false);
  op->delivered.fill(false);
  for (auto& v : op->a_regs) v.clear();
  op->read_at.clear();
  op->read_bytes.clear();
  op->regs.assign(static_cast<std::size_t>(kWarpgroup) * (n / 2), nullptr);
  op->d.assign(static_cast<std::size_t>(64) * n, 0.0f);
  op->delivered_count = 0;
  wg.ops.push_back(std::move(op));
  return wg.ops.back().get();
}

// Thread tid's part of one MMA (see the top of the file).
void issue_mma(WgmmaState& st, int tid, const Issue& is, const std::uint32_t* const* a_regs, float* const* d) {
  ThreadState& th = st.threads[tid];
  Warpgroup& wg = st.warpgroups[tid / kWarpgroup];
  const int t = tid % kWarpgroup;
  if (is.n < 8 || is.n > 256 || is.n % 8 != 0) report(where() + ": wgmma with unsupported N " + std::to_string(is.n));
  const int per = is.n / 2;

  // The chain in flight on these accumulator registers, if any.
  InFlight* mine = nullptr;
  for (auto& op : wg.ops) {
    if (op->n == is.n && op->joined[t] && !op->delivered[t] &&
        std::equal(d, d + per, op->regs.begin() + static_cast<std::ptrdiff_t>(t) * per)) {
      mine = op.get();
      break;
    }
  }

  Slot* slot;
  const std::uint64_t index = th.issued++;
  if (index - wg.slot_base == wg.slots.size()) {
    std::unique_ptr<Slot> fresh;
    if (!st.spare_slots.empty()) {
      fresh = std::move(st.spare_slots.back());
      st.spare_slots.pop_back();
    } else {
      fresh = std::make_unique<Slot>();
    }
    if (fresh->a.size() < 64 * 16) fresh->a.resize(64 * 16);
    if (fresh->bt.size() < static_cast<std::size_t>(16 * per * 2)) fresh->bt.resize(static_cast<std::size_t>(16 * per * 2));
    fresh->issue = is;
    fresh->counts = th.counts;
    fresh->lead = tid;
    fresh->issued = 0;
    fresh->chained = mine != nullptr;
    fresh->op = mine != nullptr ? mine : new_chain(st, wg, is.n);
    slot = fresh.get();
    wg.slots.push_back(std::move(fresh));
    collect_shared_operands(st, *slot);
  } else {
    slot = wg.slots[index - wg.slot_base].get();
    if (const char* what = issue_mismatch(slot->issue, slot->counts, is, th.counts))
      report(where() + ": wgmma is not warpgroup-uniform: thread " + std::to_string(tid) + " issued it with " + what +
             " than thread " + std::to_string(slot->lead));
    if (slot->chained ? mine != slot->op : mine != nullptr)
      report(where() + ": wgmma is not warpgroup-uniform: thread " + std::to_string(tid) + " issued it " +
             (mine != nullptr ? "onto the accumulators of an MMA in flight" : "on fresh accumulator registers") +
             ", thread " + std::to_string(slot->lead) + (slot->chained ? " onto those of an MMA in flight" :
             " on fresh accumulator registers"));
  }
  if (!th.fenced)
    report(where() + ": wgmma issued without wgmma.fence (warpgroup_arrive) since the last register access "
                     "(wgmma.wait) of thread " + std::to_string(tid));

  // Registers the MMA uses must be as they were at the thread's fence (the chain's own
  // accumulators excepted: they hold the poison of the MMA before).
  std::uint32_t was = 0;
  if (is.a_regs_used)
    for (int r = 0; r < 4; ++r)
      if (at_fence(th, a_regs[r], &was) && was != *a_regs[r])
        report(where() + ": " + thread_name(tid) + " changed A register " + std::to_string(r) +
               " between wgmma.fence and the wgmma that reads it");
  InFlight& op = *slot->op;
  if (mine == nullptr) {
    // One pass: compare with the fence, take the initial value, poison. A chained MMA finds the
    // poison in place; a write since is seen at the covering wait.
    const float poison = std::bit_cast<float>(kPoisonBits);
    const unsigned char* snap_lo = th.snap_lo;
    const std::size_t snap_size = snap_lo != nullptr ? th.snap.size() : 0;
    int changed = -1;
    op.joined[t] = true;
    float** regs = op.regs.data() + static_cast<std::ptrdiff_t>(t) * per;
    for (int i = 0; i < per; ++i) {
      float* r = d[i];
      const std::uint32_t now = bits_of(*r);
      const auto off = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(r) - snap_lo);
      if (off + 4 <= snap_size) {
        std::uint32_t then;
        std::memcpy(&then, th.snap.data() + off, 4);
        if (then != now && changed < 0) changed = i;
      }
      regs[i] = r;
      const gmma::RowCol rc = gmma::accumulator_coord(t, i);
      op.d[rc.row * is.n + rc.col] = is.accumulate ? std::bit_cast<float>(now) : 0.0f;
      *r = poison;
    }
    if (changed >= 0)
      report(where() + ": " + thread_name(tid) + " changed accumulator register " + std::to_string(changed) +
             " between wgmma.fence and the wgmma that uses it");
  }
  op.group[t] = th.counts.commits;

  if (is.a_regs_used) {
    const bool f16 = is.kind == ElementKind::f16;
    float* a = slot->a.data();
    for (int r = 0; r < 4; ++r)
      for (int h = 0; h < 2; ++h) {
        const gmma::RowCol rc = gmma::a_register_coord(t, r, h);
        a[rc.row * 16 + rc.col] = element_to_float(static_cast<std::uint16_t>(*a_regs[r] >> (16 * h)), f16);
      }
    op.a_regs[t].push_back({{a_regs[0], a_regs[1], a_regs[2], a_regs[3]}, {*a_regs[0], *a_regs[1], *a_regs[2], *a_regs[3]}});
  }

  if (++slot->issued < kWarpgroup) return;
  // The whole warpgroup has issued it: slots complete in issue order, so this is the oldest.
  if (wg.slots.front().get() != slot)
    report(where() + ": wgmma is not warpgroup-uniform: an MMA completed before an older one of the warpgroup");
  if (slot->chained && !slot->issue.accumulate) std::fill(op.d.begin(), op.d.end(), 0.0f);
  product(op.d.data(), slot->a.data(), slot->bt.data(), is.n);
  st.spare_slots.push_back(std::move(wg.slots.front()));
  wg.slots.pop_front();
  ++wg.slot_base;
}

// Run by the last thread of the warpgroup to reach a covering wait.
void all_at_wait(WgmmaState& st, int first) {
  Warpgroup& wg = st.warpgroups[first / kWarpgroup];
  if (!wg.slots.empty()) {
    const Slot& s = *wg.slots.front();
    report(where() + ": wgmma is not warpgroup-uniform: the warpgroup's threads stand at wgmma.wait_group while " +
           std::to_string(s.issued) + " of 128 threads issued one more wgmma (first thread " + std::to_string(s.lead) +
           ")");
  }
  for (int t = 1; t < kWarpgroup; ++t)
    if (st.threads[first + t].wait_arg != st.threads[first].wait_arg)
      report(where() + ": wgmma.wait_group is not warpgroup-uniform: thread " + std::to_string(first + t) + " waits for " +
             std::to_string(st.threads[first + t].wait_arg) + " pending groups, thread " + std::to_string(first) +
             " for " + std::to_string(st.threads[first].wait_arg));
}

bool covers(const InFlight& op, int t, const ThreadState& th, int max_pending) {
  return op.joined[t] && !op.delivered[t] && op.group[t] + static_cast<std::uint32_t>(max_pending) < th.counts.commits;
}

// The covering wait of thread tid: its part of every chain whose latest group is complete.
void deliver(WgmmaState& st, int tid, int max_pending) {
  ThreadState& th = st.threads[tid];
  auto& ops = st.warpgroups[tid / kWarpgroup].ops;
  const int t = tid % kWarpgroup;
  for (std::size_t k = 0; k < ops.size();) {
    InFlight& op = *ops[k];
    if (!covers(op, t, th, max_pending)) {
      ++k;
      continue;
    }
    const int per = op.n / 2;
    float* const* regs = op.regs.data() + static_cast<std::ptrdiff_t>(t) * per;
    for (int i = 0; i < per; ++i)
      if (bits_of(*regs[i]) != kPoisonBits)
        report(where() + ": " + thread_name(tid) + " wrote accumulator register " + std::to_string(i) +
               " of a wgmma before the wgmma.wait that covers it");
    for (int i = 0; i < per; ++i) {
      const gmma::RowCol rc = gmma::accumulator_coord(t, i);
      *regs[i] = op.d[rc.row * op.n + rc.col];
    }
    for (const ARegisters& ar : op.a_regs[t])
      for (int r = 0; r < 4; ++r)
        if (*ar.at[r] != ar.value[r])
          report(where() + ": " + thread_name(tid) + " changed A register " + std::to_string(r) +
                 " of a wgmma before the wgmma.wait that covers it");
    op.a_regs[t].clear();
    op.delivered[t] = true;
    if (++op.delivered_count < kWarpgroup) {
      ++k;
      continue;
    }
    // The last thread's covering wait: the shared operand bytes must be as the MMAs read them.
    VESK_OBSERVE_HOOK(wgmma_done(op.read_at.data(), op.read_at.size()));  // observed: operands released
    const unsigned char* base = shared_base();
    for (std::size_t u = 0; u < op.read_at.size(); ++u)
      if (!same16(base + op.read_at[u], op.read_bytes.data() + 16 * u))
        report(where() + ": shared bytes [" + std::to_string(op.read_at[u]) + ", " + std::to_string(op.read_at[u] + 16) +
               ") read by a wgmma changed before the wgmma.wait that covers it (a copy or store overwrote an "
               "operand in use)");
    st.spare_ops.push_back(std::move(ops[k]));
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

}  // namespace
}  // namespace internal

namespace gmma {

namespace {

// Descriptor fields in bytes and the swizzle width in 16-byte units per row (1 = no swizzle).
struct Fields {
  std::uint64_t start, lbo, sbo;
  unsigned w;
};

template <bool F16>
inline void convert8(const unsigned char* src, float* dst, std::ptrdiff_t stride) {
  std::uint16_t v[8];
  std::memcpy(v, src, 16);
  for (int e = 0; e < 8; ++e) dst[e * stride] = internal::element_to_float(v[e], F16);
}

// Walks the 16-byte units of the operand: K-major (x = row, y = k-unit 0..1) or MN-major
// (x = 8-element unit along MN, y = k-row 0..15); returns the first out-of-window offset, or -1.
template <bool MN, bool F16, bool KRows>
std::int64_t gather(const unsigned char* window, std::size_t window_size, const Fields& f, int rows, float* out,
                    std::vector<std::uint32_t>* units_read) {
  const std::uint64_t row_bytes = 16 * f.w, mask = f.w - 1;
  const int xs = MN ? rows / 8 : rows, ys = MN ? 16 : 2;
  if (units_read != nullptr) units_read->reserve(units_read->size() + static_cast<std::size_t>(xs) * ys);
  for (int x = 0; x < xs; ++x) {
    for (int y = 0; y < ys; ++y) {
      std::uint64_t logical;
      if constexpr (!MN) {
        logical = f.w == 1 ? f.start + (x % 8) * 16 + (x / 8) * f.sbo + y * f.lbo
                           : f.start + (x % 8) * row_bytes + (x / 8) * f.sbo + y * 16;
      } else {
        logical = f.w == 1 ? f.start + x * f.sbo + (y % 8) * 16 + (y / 8) * f.lbo
                           : f.start + (x % f.w) * 16 + (x / f.w) * f.lbo + (y % 8) * row_bytes + (y / 8) * f.sbo;
      }
      const std::uint64_t phys = logical ^ (((logical >> 7) & mask) << 4);
      if (phys + 16 > window_size) return static_cast<std::int64_t>(phys);
      if (units_read != nullptr) units_read->push_back(static_cast<std::uint32_t>(phys));
      // Element e of the unit is (r, k) = MN ? (8x + e, y) : (x, 8y + e).
      if constexpr (MN) {
        if constexpr (KRows) convert8<F16>(window + phys, out + y * rows + 8 * x, 1);
        else convert8<F16>(window + phys, out + 8 * x * 16 + y, 16);
      } else {
        if constexpr (KRows) convert8<F16>(window + phys, out + 8 * y * rows + x, rows);
        else convert8<F16>(window + phys, out + x * 16 + 8 * y, 1);
      }
    }
  }
  return -1;
}

}  // namespace

std::string decode_smem_operand(const unsigned char* window, std::size_t window_size, std::uint64_t desc,
                                bool mn_major, int rows, bool is_f16, bool out_k_rows, float* out,
                                std::vector<std::uint32_t>* units_read) {
  const unsigned base_offset = (desc >> 49) & 7;
  const unsigned mode = static_cast<unsigned>(desc >> 62);
  // mode 1 = 128-byte swizzle, 2 = 64-byte, 3 = 32-byte, 0 = none.
  const Fields f{(desc & 0x3FFF) << 4, ((desc >> 16) & 0x3FFF) << 4, ((desc >> 32) & 0x3FFF) << 4,
                 mode == 1 ? 8u : mode == 2 ? 4u : mode == 3 ? 2u : 1u};
  const std::uint64_t row_bytes = 16 * f.w, atom = 8 * row_bytes;
  if (rows % 8 != 0) return "operand extent " + std::to_string(rows) + " is not a multiple of 8";
  if (mode != 0) {
    // The XOR acts on absolute addresses, so a tile must start on its swizzle atom; a K-major
    // k-slice may start inside the atom's first row (32-byte steps), as long as it stays in it.
    if (base_offset != 0) return "non-zero base offset " + std::to_string(base_offset) + " (unsupported)";
    const std::uint64_t off = f.start % atom;
    if (mn_major ? off != 0 : off + 32 > row_bytes)
      return "start address " + std::to_string(f.start) + " is not aligned to its " + std::to_string(atom) +
             "-byte swizzle atom";
  }
  using G = std::int64_t (*)(const unsigned char*, std::size_t, const Fields&, int, float*,
                             std::vector<std::uint32_t>*);
  static constexpr G table[8] = {gather<false, false, false>, gather<false, false, true>, gather<false, true, false>,
                                 gather<false, true, true>,   gather<true, false, false>,  gather<true, false, true>,
                                 gather<true, true, false>,   gather<true, true, true>};
  const std::int64_t bad = table[4 * mn_major + 2 * is_f16 + out_k_rows](window, window_size, f, rows, out, units_read);
  if (bad >= 0)
    return "reads bytes [" + std::to_string(bad) + ", " + std::to_string(bad + 16) + ") outside the shared window of " +
           std::to_string(window_size) + " bytes";
  return {};
}

}  // namespace gmma

void wgmma_issue(int n, ElementKind kind, bool a_from_registers, bool b_mn_major, bool a_mn_major, std::uint64_t desc_a,
                 const std::uint32_t* const* a_regs, std::uint64_t desc_b, float* const* d, bool accumulate) {
  using namespace internal;
  WgmmaState& st = state();
  const int t = current_thread();
  const int first = t / kWarpgroup * kWarpgroup;
  if (first + kWarpgroup > block_threads()) {
    report(where() + ": wgmma issued by thread " + std::to_string(t) + ", whose warpgroup (threads " +
           std::to_string(first) + ".." + std::to_string(first + kWarpgroup - 1) + ") is not complete in a block of " +
           std::to_string(block_threads()) + " threads");
    return;
  }
  issue_mma(st, t, Issue{n, kind, a_from_registers, a_mn_major, b_mn_major, accumulate, desc_a, desc_b}, a_regs, d);
}

void wgmma_fence() {
  using namespace internal;
  ThreadState& th = state().threads[current_thread()];
  th.fenced = true;
  ++th.counts.fences;
  // The kernel's register fragments live in the frames above this one.
  const auto* lo = static_cast<const unsigned char*>(__builtin_frame_address(0));
  const unsigned char* hi = current_stack_top();
  if (hi == nullptr || lo >= hi) {
    th.snap_lo = nullptr;
    return;
  }
  th.snap.resize(static_cast<std::size_t>(hi - lo));
  copy_stack(th.snap.data(), lo, hi);
  th.snap_lo = lo;
}

void wgmma_commit() { ++internal::state().threads[internal::current_thread()].counts.commits; }

void wgmma_wait(int max_pending_groups) {
  using namespace internal;
  WgmmaState& st = state();
  const int tid = current_thread();
  ThreadState& th = st.threads[tid];
  if (max_pending_groups < 0 || max_pending_groups > 7) {
    report(where() + ": wgmma.wait_group " + std::to_string(max_pending_groups) + " outside 0..7");
    max_pending_groups = std::clamp(max_pending_groups, 0, 7);
  }
  ++th.counts.waits;
  th.fenced = false;
  th.snap_lo = nullptr;
  const int first = tid / kWarpgroup * kWarpgroup;
  if (first + kWarpgroup > block_threads()) return;  // its MMAs were refused at issue
  const auto& ops = st.warpgroups[tid / kWarpgroup].ops;
  const bool any = std::any_of(ops.begin(), ops.end(), [&](const auto& op) {
    return covers(*op, tid % kWarpgroup, th, max_pending_groups);
  });
  if (!any) return;
  // Covering wait: the warpgroup meets here, so every MMA its threads issued has run.
  th.wait_arg = max_pending_groups;
  collective(kWaitKey, first, kWarpgroup, [&st, first] { all_at_wait(st, first); });
  deliver(st, tid, max_pending_groups);
}

}  // namespace vesk::sim
