// Shared memory of a block, cp.async and the async-proxy view used by the proxy-fence check.
//
// Window: 256 KiB, 4096-aligned, reused by the worker for each block. The dynamic allocation
// sits at offset 0; static arrays follow it. Everything a block can address is filled with 0xFF
// bytes when it starts (NaN in every float type). Under AddressSanitizer the bytes beyond the
// block's allocation are poisoned, so a kernel that strays past its shared memory is caught.
//
// cp.async: the 16 source bytes are read when the copy is issued (so an out-of-bounds source is
// reported at the issuing line) and land in shared memory at the issuer's wait that covers the
// copy's group. Until then the destination unit is pending: another copy into it, or a wgmma
// reading it (pending_copy_overlaps), is a race.
//
// Proxy fence: ordinary stores cannot be seen, so the block keeps a snapshot of the window as the
// async proxy last saw it. A barrier that completes after some thread executed
// fence.proxy.async copies the live window into the snapshot. Bytes differing from the snapshot,
// or landed by cp.async since, are unfenced generic writes. Approximation: one thread's fence
// publishes every write made before the barrier, including other threads' unfenced ones. This
// snapshot is only the fallback of the builds that cannot see stores: the observed-access flavour
// (VESK_OBSERVE, race.cpp) tracks each writer's own fences and replaces it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VESK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VESK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VESK_POISON(p, n) ((void)(p), (void)(n))
#define VESK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vesk::sim::core {

void Block::init_shared(std::size_t dyn) {
  dynamic_bytes = dyn;
  used = dyn;
  static_bytes = 0;
  statics.clear();
  fence_pending = false;
  VESK_UNPOISON(window, kWindowBytes);
  const std::size_t n = std::max(dirty, dyn);
  std::memset(window, 0xFF, n);
  std::memset(snapshot, 0xFF, n);
  std::memset(landed_unit.data(), 0, (n + 15) / 16);
  VESK_POISON(window + dyn, kWindowBytes - dyn);
  VESK_OBSERVE_HOOK(begin_block(*this));
}

void Block::finish_shared() {
  dirty = std::max(dirty, used);
  for (int t = 0; t < nthreads; ++t) {  // copies left by a block that ended early
    ThreadState& th = threads[t];
    for (std::size_t i = th.copy_head; i < th.copies.size(); ++i)
      pending_unit[th.copies[i].unit] = 0;
    th.copies.clear();
    th.copy_head = 0;
  }
  pending_total = 0;
  for (const Mbarrier& m : mbarriers)  // transfers left by a block that ended early
    for (const Transfer& x : m.transfers)
      std::memset(tma_pending.data() + x.dst / 16, 0, x.data.size() / 16);
  mbarriers.clear();
  tma_pending_total = 0;
  VESK_OBSERVE_HOOK(end_block(*this));
}

void Block::publish_to_async_proxy() {
#if defined(VESK_OBSERVE)
  fence_pending = false;  // the observed flavour tracks fences per thread (race.cpp)
  return;
#endif
  std::memcpy(snapshot, window, used);
  std::memset(landed_unit.data(), 0, (used + 15) / 16);
  fence_pending = false;
}

void Block::land_copies(ThreadState& th, std::uint64_t below_group) {
  while (th.copy_head < th.copies.size() && th.copies[th.copy_head].group < below_group)
    land_next_copy(th, -1);
}

void Block::land_copies_through(ThreadState& th, std::uint64_t end, int mbarrier) {
  while (th.copy_head < th.copies.size() && th.copies_landed < end) land_next_copy(th, mbarrier);
}

void Block::land_next_copy(ThreadState& th, int mbarrier) {
  const CopyRecord& c = th.copies[th.copy_head++];
  ++th.copies_landed;
  VESK_OBSERVE_HOOK(copy_landed(*this, static_cast<int>(&th - threads.data()), c.unit, mbarrier));
  std::memcpy(window + static_cast<std::size_t>(c.unit) * 16, c.data, 16);
  landed_unit[c.unit] = 1;
  pending_unit[c.unit] = 0;
  --pending_total;
  if (th.copy_head == th.copies.size()) {
    th.copies.clear();
    th.copy_head = 0;
  }
}

std::ptrdiff_t shared_offset(const Block& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  if (c < b.window || c > b.window + b.used) return -1;
  const std::size_t off = static_cast<std::size_t>(c - b.window);
  if (n > b.used - off) return -1;
  return static_cast<std::ptrdiff_t>(off);
}

}  // namespace vesk::sim::core

// =============================================================================== kernel interface

std::size_t __cvta_generic_to_shared(const void* ptr) {
  VESK_SIM_OWN_CODE();
  using namespace vesk::sim::core;
  Block& b = block();
  const std::ptrdiff_t off = shared_offset(b, ptr, 0);
  if (off < 0)
    b.fail(thread_name(b, b.current) + ": shared address of " + pointer(ptr) +
           ", which is not in the block's shared memory");
  return static_cast<std::size_t>(off);
}

namespace vesk::sim {
using namespace core;

void* dynamic_shared() { return block().window; }

void* static_shared(std::size_t bytes, std::size_t align, const void* site) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  ThreadState& th = b.threads[b.current];
  if (align < 16) align = 16;
  if ((align & (align - 1)) != 0 || align > 4096)
    b.fail(thread_name(b, b.current) + ": static shared array aligned to " + std::to_string(align) +
           " bytes (a power of two up to 4096)");
  // The same array for every thread: by call site when known, else by the thread's call order.
  const int ordinal = site ? -1 : th.static_calls++;
  int seen = 0;
  for (const StaticArray& a : b.statics) {
    const bool match = site ? a.site == site : (a.site == nullptr && seen++ == ordinal);
    if (!match) continue;
    if (a.bytes != bytes || a.align != align)
      b.fail(thread_name(b, b.current) + ": static shared array of " + std::to_string(bytes) +
             " bytes where other threads declared " + std::to_string(a.bytes) + " bytes");
    return b.window + a.offset;
  }
  const std::size_t off = (b.used + align - 1) & ~(align - 1);
  const std::size_t end = off + bytes;
  b.static_bytes += end - b.used;
  if (b.static_bytes > kMaxStaticShared || end > kMaxSharedPerBlock)
    b.fail(thread_name(b, b.current) + ": static shared arrays need " +
           std::to_string(b.static_bytes) + " bytes next to " + std::to_string(b.dynamic_bytes) +
           " dynamic bytes (limits: 49152 static, 232448 in all)");
  VESK_UNPOISON(b.window + b.used, end - b.used);
  std::memset(b.window + off, 0xFF, bytes);
  std::memset(b.snapshot + off, 0xFF, bytes);
  std::memset(b.landed_unit.data() + off / 16, 0, (bytes + 15) / 16);
  VESK_OBSERVE_HOOK(static_array(b, off, bytes));
  b.statics.push_back(StaticArray{site, bytes, align, off});
  b.used = end;
  return b.window + off;
}

void cp_async_16(void* smem_dst, const void* gmem_src, bool zero_fill) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const int t = b.current;
  const std::ptrdiff_t off = shared_offset(b, smem_dst, 16);
  if (off < 0)
    b.fail(thread_name(b, t) + ": cp.async destination " + pointer(smem_dst) +
           " is not 16 bytes inside the block's shared memory");
  if (off % 16 != 0)
    b.fail(thread_name(b, t) + ": cp.async destination at shared offset " + std::to_string(off) +
           " is not 16-byte aligned");
  if (!zero_fill) {
    if (reinterpret_cast<std::uintptr_t>(gmem_src) % 16 != 0)
      b.fail(thread_name(b, t) + ": cp.async source " + pointer(gmem_src) +
             " is not 16-byte aligned");
    const auto* s = static_cast<const unsigned char*>(gmem_src);
    if (s + 16 > b.window && s < b.window + kWindowBytes)
      b.fail(thread_name(b, t) + ": cp.async source " + pointer(gmem_src) +
             " lies in shared memory");
    if (std::string why; !internal::global_range_known(s, 16, &why))
      b.fail(thread_name(b, t) + ": cp.async source " + why);
  }
  const auto unit = static_cast<std::uint32_t>(off / 16);
  if (b.tma_pending[unit] != 0)
    b.fail(thread_name(b, t) + ": cp.async into shared offset " + std::to_string(off) +
           ", which a TMA transfer in flight onto " + mbarrier_name(b, b.tma_pending[unit] - 1) +
           " will still write");
  if (b.pending_unit[unit] != 0)
    b.fail(thread_name(b, t) + ": cp.async into shared offset " + std::to_string(off) +
           ", which a pending copy of " + thread_name(b, b.pending_unit[unit] - 1) +
           " will still write");
  VESK_OBSERVE_HOOK(copy_issue(b, t, unit));
  ThreadState& th = b.threads[t];
  th.copies.push_back(CopyRecord{unit, th.open_group, {}});
  if (zero_fill)
    std::memset(th.copies.back().data, 0, 16);
  else
    std::memcpy(th.copies.back().data, gmem_src, 16);
  b.pending_unit[unit] = static_cast<std::uint16_t>(t + 1);
  ++b.pending_total;
}

void cp_async_commit() {
  Block& b = block();
  ++b.threads[b.current].open_group;
}

void cp_async_wait(int max_pending_groups) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  ThreadState& th = b.threads[b.current];
  if (max_pending_groups < 0)
    b.fail(thread_name(b, b.current) + ": cp.async wait with " +
           std::to_string(max_pending_groups) + " groups");
  if (max_pending_groups == 0) {  // cp.async.wait_all: commit, then wait for every group
    ++th.open_group;
    b.land_copies(th, th.open_group);
    return;
  }
  const auto n = static_cast<std::uint64_t>(max_pending_groups);
  if (th.open_group > n) b.land_copies(th, th.open_group - n);
}

void fence_proxy_async() {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  b.fence_pending = true;
  VESK_OBSERVE_HOOK(proxy_fence(b, b.current));
}

namespace internal {

unsigned char* shared_base() { return block().window; }
std::size_t shared_size() { return block().used; }

bool pending_copy_overlaps(const void* p, std::size_t n) {
  const Block& b = block();
  if (b.pending_total + b.tma_pending_total == 0 || n == 0) return false;
  const auto* c = static_cast<const unsigned char*>(p);
  if (c + n <= b.window || c >= b.window + kWindowBytes) return false;
  const std::size_t lo = c < b.window ? 0 : static_cast<std::size_t>(c - b.window);
  const std::size_t hi = std::min(kWindowBytes, static_cast<std::size_t>(c + n - b.window));
  for (std::size_t u = lo / 16; u < (hi + 15) / 16; ++u)
    if (b.pending_unit[u] != 0 || b.tma_pending[u] != 0) return true;
  return false;
}

bool unfenced_generic_write(const void* p, std::size_t n) {
#if defined(VESK_OBSERVE)
  (void)p, (void)n;
  return false;  // the observed flavour checks each writer's own fence at the wgmma (race.cpp)
#endif
  const Block& b = block();
  const auto* c = static_cast<const unsigned char*>(p);
  if (n == 0 || c + n <= b.window || c >= b.window + b.used) return false;
  const std::size_t lo = c < b.window ? 0 : static_cast<std::size_t>(c - b.window);
  const std::size_t hi = std::min(b.used, static_cast<std::size_t>(c + n - b.window));
  for (std::size_t u = lo / 16; u < (hi + 15) / 16; ++u)
    if (b.landed_unit[u]) return true;
  return std::memcmp(b.window + lo, b.snapshot + lo, hi - lo) != 0;
}

}  // namespace internal
}  // namespace vesk::sim
