// Shared operands of the simulated warpgroup MMA: read through the descriptors at the first
// thread's issue and checked against pending cp.async destinations and unfenced generic-proxy
// writes, kept to be compared at the covering wait; and the float32 product.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"
#include "wgmma_state.h"

namespace vesk::sim::internal {

namespace {

// Reports the first run of read units that satisfies `hit`; one coarse query over the whole span
// keeps the common (clean) case at a single call.
template <class Hit>
bool check_units(const std::uint32_t* begin, const std::uint32_t* end, const Hit& hit,
                 std::uint32_t* lo, std::uint32_t* hi) {
  if (begin == end) return false;
  const auto [mn, mx] = std::minmax_element(begin, end);
  unsigned char* base = shared_base();
  // The span also covers gaps between units that no MMA reads, so a hit here settles nothing and
  // only a miss ends the search. Units 0 and 64 give one query of 80 bytes from 0.
  if (!hit(base + *mn, *mx + 16 - *mn)) return false;
  // Works on a copy because the caller's order is still needed when the units join the chain's
  // read set. Duplicates must go: a repeated 16 in 0, 16, 16, 32 would break the run at the second
  // 16.
  std::vector<std::uint32_t> units(begin, end);
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  for (std::size_t i = 0; i < units.size();) {
    std::size_t j = i + 1;
    while (j < units.size() && units[j] == units[j - 1] + 16) ++j;
    // Units 0, 16 and 48 give the runs [0, 32) and [48, 64), so a pending write to bytes 32 to 47
    // is not reported. The reported range is the whole run, which may be wider than the bytes
    // actually hit.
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
  VESK_OBSERVE_HOOK(
      wgmma_reads(begin, end, operand));  // observed flavour: ordering, proxy fence, in use
  std::uint32_t lo = 0, hi = 0;
  if (check_units(begin, end, pending_copy_overlaps, &lo, &hi))
    report(where() + ": wgmma operand " + operand + " reads shared bytes " +
           core::byte_range(lo, hi) +
           " that a pending cp.async (before its covering wait) or TMA transfer (before its "
           "mbarrier phase completed) will write");
  if (check_units(begin, end, unfenced_generic_write, &lo, &hi))
    report(where() + ": wgmma operand " + operand + " reads shared bytes " +
           core::byte_range(lo, hi) +
           " written through the generic proxy without fence.proxy.async (fence_view_async_shared) "
           "before the "
           "barrier that published them");
}

// memcpy allows any alignment, and the OR of the two XORs is zero only when all 128 bits agree.
inline bool same16(const unsigned char* x, const unsigned char* y) {
  std::uint64_t a[2], b[2];
  std::memcpy(a, x, 16);
  std::memcpy(b, y, 16);
  return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}

}  // namespace

void collect_shared_operands(WgmmaState& st, Slot& slot) {
  const Issue& is = slot.issue;
  const bool f16 = is.kind == ElementKind::f16;
  // The scratch list serves the whole block; units left from an earlier MMA would enter this
  // chain's read set.
  st.units.clear();
  if (!is.a_regs_used) {
    const std::string err = gmma::decode_smem_operand(
        shared_base(), shared_size(), is.desc_a, is.a_mn, 64, f16, false, slot.a.data(), &st.units);
    if (!err.empty())
      report(where() + ": wgmma A descriptor " + core::hex64(is.desc_a) + ": " + err);
    check_shared_reads(st.units.data(), st.units.data() + st.units.size(), "A");
  }
  // Decoding B appends to the same list, so this index splits the two operands for the reports; it
  // is 0 when A comes from registers. An index survives the reallocation that appending may cause,
  // a pointer would not.
  const std::size_t b_units = st.units.size();
  const std::string err = gmma::decode_smem_operand(
      shared_base(), shared_size(), is.desc_b, is.b_mn, is.n, f16, true, slot.bt.data(), &st.units);
  if (!err.empty()) report(where() + ": wgmma B descriptor " + core::hex64(is.desc_b) + ": " + err);
  check_shared_reads(st.units.data() + b_units, st.units.data() + st.units.size(), "B");

  InFlight& op = *slot.op;
  // A chain collects the reads of several MMAs, so the new ones go behind the old. resize fills
  // only the added entries: 10 reads of group 0 followed by 6 at commit count 1 leave entries 0 to
  // 9 at 0 and set 10 to 15 to 1.
  const std::size_t old = op.read_at.size();
  op.read_at.insert(op.read_at.end(), st.units.begin(), st.units.end());
  op.read_group.resize(op.read_at.size(), slot.counts.commits);
  op.read_bytes.resize(16 * op.read_at.size());
  // Taken after the resize, which may move the buffer.
  unsigned char* dst = op.read_bytes.data() + 16 * old;
  const unsigned char* base = shared_base();
  for (std::uint32_t u : st.units) {
    std::memcpy(dst, base + u, 16);
    dst += 16;
  }
}

namespace {
// Reads [begin, end) of the chain: released, and their bytes as the MMAs read them.
void check_reads(const InFlight& op, std::size_t begin, std::size_t end) {
  VESK_OBSERVE_HOOK(
      wgmma_done(op.read_at.data() + begin, end - begin));  // observed: operands released
  const unsigned char* base = shared_base();
  for (std::size_t u = begin; u < end; ++u)
    if (!same16(base + op.read_at[u], op.read_bytes.data() + 16 * u))
      report(where() + ": shared bytes " + core::byte_range(op.read_at[u], op.read_at[u] + 16) +
             " read by a wgmma changed before the wgmma.wait that covers it (a copy or store "
             "overwrote an "
             "operand in use)");
}
}  // namespace

void check_operands_unchanged(const InFlight& op) {
  // Starts at reads_released because earlier reads were compared when their group was covered, and
  // their memory may have been reused since.
  check_reads(op, op.reads_released, op.read_at.size());
}

void release_covered_reads(InFlight& op, std::uint32_t commits, int max_pending) {
  std::size_t end = op.reads_released;
  // With 3 commits and max_pending 1, groups 0 and 1 are covered (1 + 1 < 3) and group 2 is not.
  // Adding on the left avoids the unsigned wrap of commits - max_pending when fewer groups were
  // committed than may stay pending. The scan stops at the first uncovered read, so it relies on
  // groups being appended in rising order.
  while (end < op.read_at.size() &&
         op.read_group[end] + static_cast<std::uint32_t>(max_pending) < commits)
    ++end;
  if (end == op.reads_released) return;
  check_reads(op, op.reads_released, end);
  op.reads_released = end;
}

// The loader picks the x86-64-v3 clone on processors that support it. The result is added to d, so
// d must already hold the initial accumulator, and the three arrays must not overlap.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void product(float* __restrict d,
                                                                 const float* __restrict a,
                                                                 const float* __restrict bt,
                                                                 int n) {
  for (int m = 0; m < 64; ++m) {
    float* __restrict row = d + m * n;
    // With k outside j, the inner loop walks one row of d and one row of bt contiguously, which
    // suits vector code. For n = 16, m = 2 and k = 3 it scales bt[48..63] by a[35] into d[32..47].
    for (int k = 0; k < 16; ++k) {
      const float av = a[m * 16 + k];
      const float* __restrict b = bt + k * n;
      for (int j = 0; j < n; ++j) row[j] += av * b[j];
    }
  }
}

}  // namespace vesk::sim::internal
