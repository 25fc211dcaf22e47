// Warpgroup MMA (wgmma.mma_async m64nNk16, f32 accumulators, 16-bit operands) of the simulated device.
//
// Each of the 128 threads of a warpgroup calls wgmma_issue with its own registers; the call is a
// collective, and the last thread to arrive runs the whole instruction for the warpgroup while the
// others are suspended (so pointers into their registers are valid):
//   - checks that every thread passed the same operation, descriptors and scale-D, and that each
//     has executed wgmma.fence since its last wgmma.wait;
//   - decodes A (descriptor or the threads' A registers) and B (descriptor) once into dense float
//     arrays, reading shared memory through the descriptor exactly as the hardware does (start
//     address, LBO, SBO, swizzle on absolute shared addresses; all four layout modes, K- or
//     MN-major, as CuTe's canonical GMMA layouts define them), and checks the bytes read against
//     pending cp.async destinations and unfenced generic-proxy writes;
//   - multiplies in float32 into a dense 64 x N accumulator held by the simulator.
// The result reaches the threads' accumulator registers only when each thread's wgmma.wait covers
// the instruction's commit group, so reading accumulators before the wait (or waiting on the wrong
// group) shows stale values, as it may on the hardware. MMAs issued back to back on the same
// accumulator registers chain through the held result without a wait, as the hardware allows.
// Registers must still exist at the covering wait (CUTLASS kernels wait inside the fragment's scope).
// A registers and shared operands are read at issue time; a thread that changes its A registers
// before its covering wait, and shared operand bytes that change before the last thread's covering
// wait (a store or a landed cp.async over an operand in use), are reported.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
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
constexpr int kCollectiveKey = 0x57474D41;  // "WGMA"

struct Issue {
  int n = 0;
  ElementKind kind = ElementKind::bf16;
  bool a_regs_used = false;
  bool a_mn = false;
  bool b_mn = false;
  bool accumulate = false;
  std::uint64_t desc_a = 0;
  std::uint64_t desc_b = 0;
  const std::uint32_t* const* a_regs = nullptr;
  float* const* d = nullptr;
};

struct ThreadState {
  bool fenced = false;         // wgmma.fence since the last wgmma.wait
  std::uint32_t fences = 0;    // counts of the warpgroup-uniform operations, compared at each MMA
  std::uint32_t commits = 0;
  std::uint32_t waits = 0;
  Issue issue;
};

// A registers of one thread as an MMA in flight read them.
struct ARegisters {
  const std::uint32_t* at[4];
  std::uint32_t value[4];
};

// An MMA result not yet delivered to every thread's registers.
struct InFlight {
  std::array<std::vector<ARegisters>, kWarpgroup> a_regs;  // per thread, of every MMA chained in
  int n = 0;
  std::uint32_t group = 0;                // commit count of the threads when last issued
  std::vector<float*> regs;               // thread-major: regs[t * n/2 + i]
  std::vector<float> d;                   // dense 64 x n, row-major
  std::array<bool, kWarpgroup> delivered{};
  // Shared operand bytes as read at issue, checked when the last thread has waited: the hardware
  // reads them until the MMA completes, so nothing may overwrite them before the covering wait.
  std::vector<std::uint32_t> read_at;
  std::vector<unsigned char> read_bytes;  // 16 per entry of read_at
  int delivered_count = 0;
};

}  // namespace

struct WgmmaState {
  explicit WgmmaState(int threads) : threads(threads), warpgroups((threads + kWarpgroup - 1) / kWarpgroup) {}
  std::vector<ThreadState> threads;
  std::vector<std::vector<std::unique_ptr<InFlight>>> warpgroups;  // in-flight MMAs per warpgroup
  std::vector<std::unique_ptr<InFlight>> spare;
  // Scratch of the running MMA.
  std::vector<float> a = std::vector<float>(64 * 16);    // A[m * 16 + k]
  std::vector<float> bt = std::vector<float>(16 * 256);  // B[k * n + col]
  std::vector<std::uint32_t> units;                      // shared offsets of the 16-byte units read
};

void destroy_wgmma_state(WgmmaState* s) { delete s; }

namespace {

WgmmaState& state() {
  WgmmaState*& s = wgmma_state();
  if (s == nullptr) s = new WgmmaState(block_threads());
  return *s;
}

std::string where() {
  const uint3& b = block_idx();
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

const char* issue_mismatch(const ThreadState& a, const ThreadState& b) {
  const Issue &x = a.issue, &y = b.issue;
  if (x.n != y.n || x.kind != y.kind || x.a_regs_used != y.a_regs_used || x.a_mn != y.a_mn || x.b_mn != y.b_mn)
    return "a different wgmma operation";
  if (!x.a_regs_used && x.desc_a != y.desc_a) return "a different A descriptor";
  if (x.desc_b != y.desc_b) return "a different B descriptor";
  if (x.accumulate != y.accumulate) return "a different scale-d";
  if (a.fences != b.fences) return "after a different number of wgmma.fence";
  if (a.commits != b.commits) return "after a different number of wgmma.commit_group";
  if (a.waits != b.waits) return "after a different number of wgmma.wait_group";
  return nullptr;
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

InFlight* find_in_flight(std::vector<std::unique_ptr<InFlight>>& ops, const WgmmaState& st, int first, int n) {
  const int per = n / 2;
  for (auto& op : ops) {
    if (op->n != n || op->regs[0] != st.threads[first].issue.d[0]) continue;
    bool same = true;
    for (int t = 0; t < kWarpgroup && same; ++t) {
      float* const* d = st.threads[first + t].issue.d;
      same = std::equal(d, d + per, op->regs.begin() + static_cast<std::ptrdiff_t>(t) * per);
    }
    if (same) return op.get();
  }
  return nullptr;
}

void run_mma(WgmmaState& st, int first) {
  const ThreadState& lead = st.threads[first];
  for (int t = 1; t < kWarpgroup; ++t) {
    if (const char* what = issue_mismatch(lead, st.threads[first + t])) {
      report(where() + ": wgmma is not warpgroup-uniform: thread " + std::to_string(first + t) + " issued it with " +
             what + " than thread " + std::to_string(first));
      return;
    }
  }
  for (int t = 0; t < kWarpgroup; ++t) {
    if (!st.threads[first + t].fenced) {
      report(where() + ": wgmma issued without wgmma.fence (warpgroup_arrive) since the last register access "
                       "(wgmma.wait) of thread " + std::to_string(first + t));
      break;
    }
  }
  const Issue& is = lead.issue;
  const int n = is.n;
  const bool f16 = is.kind == ElementKind::f16;
  if (n < 8 || n > 256 || n % 8 != 0) {
    report(where() + ": wgmma with unsupported N " + std::to_string(n));
    return;
  }

  // A: 64 x 16, row-major.
  float* a = st.a.data();
  st.units.clear();
  if (is.a_regs_used) {
    for (int t = 0; t < kWarpgroup; ++t) {
      const std::uint32_t* const* regs = st.threads[first + t].issue.a_regs;
      for (int r = 0; r < 4; ++r) {
        for (int h = 0; h < 2; ++h) {
          const gmma::RowCol rc = gmma::a_register_coord(t, r, h);
          a[rc.row * 16 + rc.col] = element_to_float(static_cast<std::uint16_t>(*regs[r] >> (16 * h)), f16);
        }
      }
    }
  } else {
    const std::string err =
        gmma::decode_smem_operand(shared_base(), shared_size(), is.desc_a, is.a_mn, 64, f16, false, a, &st.units);
    if (!err.empty()) {
      report(where() + ": wgmma A descriptor " + hex(is.desc_a) + ": " + err);
      return;
    }
    check_shared_reads(st.units.data(), st.units.data() + st.units.size(), "A");
  }
  const std::size_t b_units = st.units.size();
  // B: 16 x n, k-rows.
  float* bt = st.bt.data();
  const std::string err =
      gmma::decode_smem_operand(shared_base(), shared_size(), is.desc_b, is.b_mn, n, f16, true, bt, &st.units);
  if (!err.empty()) {
    report(where() + ": wgmma B descriptor " + hex(is.desc_b) + ": " + err);
    return;
  }
  check_shared_reads(st.units.data() + b_units, st.units.data() + st.units.size(), "B");

  // Accumulator: the held result of an MMA in flight on the same registers, else the registers.
  auto& ops = st.warpgroups[first / kWarpgroup];
  const int per = n / 2;
  InFlight* op = find_in_flight(ops, st, first, n);
  if (op == nullptr) {
    std::unique_ptr<InFlight> fresh;
    if (!st.spare.empty()) {
      fresh = std::move(st.spare.back());
      st.spare.pop_back();
    } else {
      fresh = std::make_unique<InFlight>();
    }
    fresh->n = n;
    for (auto& v : fresh->a_regs) v.clear();
    fresh->read_at.clear();
    fresh->read_bytes.clear();
    fresh->regs.resize(static_cast<std::size_t>(kWarpgroup) * per);
    fresh->d.resize(static_cast<std::size_t>(64) * n);
    for (int t = 0; t < kWarpgroup; ++t) {
      float* const* d = st.threads[first + t].issue.d;
      std::copy(d, d + per, fresh->regs.begin() + static_cast<std::ptrdiff_t>(t) * per);
      if (is.accumulate) {
        for (int i = 0; i < per; ++i) {
          const gmma::RowCol rc = gmma::accumulator_coord(t, i);
          fresh->d[rc.row * n + rc.col] = *d[i];
        }
      }
    }
    if (!is.accumulate) std::fill(fresh->d.begin(), fresh->d.end(), 0.0f);
    op = fresh.get();
    ops.push_back(std::move(fresh));
  } else if (!is.accumulate) {
    std::fill(op->d.begin(), op->d.end(), 0.0f);
  } else if (op->delivered_count > 0) {
    // Threads that already received the held result own their registers again.
    for (int t = 0; t < kWarpgroup; ++t) {
      if (!op->delivered[t]) continue;
      for (int i = 0; i < per; ++i) {
        const gmma::RowCol rc = gmma::accumulator_coord(t, i);
        op->d[rc.row * n + rc.col] = *op->regs[t * per + i];
      }
    }
  }
  if (is.a_regs_used) {
    for (int t = 0; t < kWarpgroup; ++t) {
      const std::uint32_t* const* at = st.threads[first + t].issue.a_regs;
      op->a_regs[t].push_back({{at[0], at[1], at[2], at[3]}, {*at[0], *at[1], *at[2], *at[3]}});
    }
  }
  {
    const std::size_t old = op->read_at.size();
    op->read_at.insert(op->read_at.end(), st.units.begin(), st.units.end());
    op->read_bytes.resize(16 * op->read_at.size());
    unsigned char* dst = op->read_bytes.data() + 16 * old;
    const unsigned char* base = shared_base();
    for (std::uint32_t u : st.units) {
      std::memcpy(dst, base + u, 16);
      dst += 16;
    }
  }
  op->delivered.fill(false);
  op->delivered_count = 0;
  op->group = lead.commits;
  product(op->d.data(), a, bt, n);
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
  ThreadState& th = st.threads[t];
  th.issue = Issue{n, kind, a_from_registers, a_mn_major, b_mn_major, accumulate, desc_a, desc_b, a_regs, d};
  collective(kCollectiveKey, first, kWarpgroup, [&st, first] { run_mma(st, first); });
}

void wgmma_fence() {
  internal::ThreadState& th = internal::state().threads[internal::current_thread()];
  th.fenced = true;
  ++th.fences;
}

void wgmma_commit() { ++internal::state().threads[internal::current_thread()].commits; }

void wgmma_wait(int max_pending_groups) {
  using namespace internal;
  WgmmaState& st = state();
  const int tid = current_thread();
  ThreadState& th = st.threads[tid];
  if (max_pending_groups < 0 || max_pending_groups > 7) {
    report(where() + ": wgmma.wait_group " + std::to_string(max_pending_groups) + " outside 0..7");
    max_pending_groups = std::clamp(max_pending_groups, 0, 7);
  }
  ++th.waits;
  th.fenced = false;
  // Deliver this thread's part of every MMA whose group is older than the newest max_pending_groups.
  auto& ops = st.warpgroups[tid / kWarpgroup];
  const int t = tid % kWarpgroup;
  for (std::size_t k = 0; k < ops.size();) {
    InFlight& op = *ops[k];
    if (op.group + static_cast<std::uint32_t>(max_pending_groups) < th.commits && !op.delivered[t]) {
      const int per = op.n / 2;
      for (int i = 0; i < per; ++i) {
        const gmma::RowCol rc = gmma::accumulator_coord(t, i);
        *op.regs[t * per + i] = op.d[rc.row * op.n + rc.col];
      }
      for (const ARegisters& ar : op.a_regs[t])
        for (int r = 0; r < 4; ++r)
          if (*ar.at[r] != ar.value[r])
            report(where() + ": thread " + std::to_string(tid) + " changed A register " + std::to_string(r) +
                   " of a wgmma before the wgmma.wait that covers it");
      op.a_regs[t].clear();
      op.delivered[t] = true;
      if (++op.delivered_count == kWarpgroup) {
        VESK_OBSERVE_HOOK(wgmma_done(op.read_at.data(), op.read_at.size()));  // observed: operands released
        const unsigned char* base = shared_base();
        for (std::size_t u = 0; u < op.read_at.size(); ++u)
          if (!same16(base + op.read_at[u], op.read_bytes.data() + 16 * u))
            report(where() + ": shared bytes [" + std::to_string(op.read_at[u]) + ", " +
                   std::to_string(op.read_at[u] + 16) + ") read by a wgmma changed before the wgmma.wait that "
                   "covers it (a copy or store overwrote an operand in use)");
        st.spare.push_back(std::move(ops[k]));
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
    }
    ++k;
  }
}

}  // namespace vesk::sim
