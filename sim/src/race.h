// Observed-access flavour of the simulator (VESK_OBSERVE): a happens-before race detector over the
// block's synchronisation, per-thread proxy-fence tracking, bank-conflict counting and a
// cross-block check of global writes. The kernel translation units are compiled with GCC's
// thread-sanitizer instrumentation only; observe.cpp receives their loads and stores. Hooks into
// block.cpp, memory.cpp, runtime.cpp and wgmma.cpp are the one-line VESK_OBSERVE_HOOK calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(VESK_OBSERVE)
#define VESK_OBSERVE_HOOK(call) (::vesk::sim::race::call)
#else
#define VESK_OBSERVE_HOOK(call) ((void)0)
#endif

namespace vesk::sim::core {
struct Block;
}

namespace vesk::sim::race {

// Sync-point kinds named in reports ("last barrier passed").
enum class SyncKind : std::uint8_t { start, bar_sync, bar_arrive, warp, group };

void begin_launch();                                     // before the blocks of a launch run
void begin_block(core::Block& b);                        // shared window initialised
void end_block(core::Block& b);                          // block finished (flushes bank figures)
void static_array(core::Block& b, std::size_t off, std::size_t bytes);  // a fresh static array

// Barrier `id`: thread t arrives (sync or arrive); then, at completion, the threads that wait in
// bar.sync (and the completing thread when it syncs) acquire every arriver's release.
void barrier_arrive(core::Block& b, int id, int t, bool sync);
void barrier_complete(core::Block& b, int id, const std::vector<int>& waiters, int completing_syncer);
// Warp collective (shuffle, __syncwarp) of the lanes in `mask` of warp w; generic collective
// (warpgroup MMA) of threads first..first+count-1: all participants synchronise.
void warp_sync(core::Block& b, int w, unsigned mask);
void group_sync(core::Block& b, int first, int count);

void copy_issue(core::Block& b, int t, std::uint32_t unit);   // cp.async into 16-byte unit
void copy_landed(core::Block& b, int t, std::uint32_t unit);  // at the issuer's covering wait
void proxy_fence(core::Block& b, int t);

// wgmma operand reads: checked when the warpgroup's first thread issues the MMA (ordered after a
// write only when every thread of the warpgroup is), in use until the warpgroup's last covering wait.
void wgmma_reads(const std::uint32_t* units_begin, const std::uint32_t* units_end, const char* operand);
void wgmma_done(const std::uint32_t* units, std::size_t n);

// Entry of every observed access (observe.cpp); `site` is the address of the access in the code.
void access(const void* p, std::size_t n, bool write, const void* site);

}  // namespace vesk::sim::race
