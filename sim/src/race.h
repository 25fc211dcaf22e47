// Observed-access flavour of the simulator (VESK_OBSERVE): a happens-before race detector over the
// block's synchronisation, per-thread proxy-fence tracking, bank-conflict counting and a
// cross-block check of global writes. The kernel translation units are compiled with GCC's
// thread-sanitizer instrumentation only; observe.cpp receives their loads and stores. Hooks into
// barrier.cpp, warp.cpp, memory.cpp, runtime.cpp and the wgmma files are the one-line
// VESK_OBSERVE_HOOK calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(VESK_OBSERVE)
#define VESK_OBSERVE_HOOK(call) (::vesk::sim::race::call)
#else
#define VESK_OBSERVE_HOOK(call) ((void)0)
#endif

// The simulator's own code running on a kernel thread's fiber, from here to the end of the scope:
// the inline library code it calls (std::string, std::vector) may be the instrumented copy the
// linker took from a kernel translation unit, and those accesses are not the kernel's. Every entry
// of the simulator that kernel code calls, and every hook, opens such a scope. A fiber switch
// leaves the scope of the suspended thread (VESK_SIM_OWN_CODE_SUSPEND / _RESUME in Block::yield).
#if defined(VESK_OBSERVE)
#define VESK_SIM_OWN_CODE() const ::vesk::sim::race::OwnCode vesk_own_code_
#define VESK_SIM_OWN_CODE_SUSPEND(saved) \
  const bool saved = std::exchange(::vesk::sim::race::tl_own_code, false)
#define VESK_SIM_OWN_CODE_RESUME(saved) (::vesk::sim::race::tl_own_code = saved)
#else
#define VESK_SIM_OWN_CODE() ((void)0)
#define VESK_SIM_OWN_CODE_SUSPEND(saved) ((void)0)
#define VESK_SIM_OWN_CODE_RESUME(saved) ((void)0)
#endif

namespace vesk::sim::core {
struct Block;
}

namespace vesk::sim::race {

// Set while the simulator's own code runs on a fiber (see VESK_SIM_OWN_CODE): accesses then are
// not observed.
extern thread_local bool tl_own_code;
struct OwnCode {
  bool saved;
  OwnCode() : saved(tl_own_code) { tl_own_code = true; }
  ~OwnCode() { tl_own_code = saved; }
  OwnCode(const OwnCode&) = delete;
  OwnCode& operator=(const OwnCode&) = delete;
};

// Sync-point kinds named in reports ("last barrier passed").
enum class SyncKind : std::uint8_t {
  start,
  bar_sync,
  bar_arrive,
  warp,
  group,
  mbar_arrive,
  mbar_wait,
  mbar_wait_none  // a wait that returned on the phase before the first (acquires nothing)
};

void begin_launch();               // before the blocks of a launch run
void begin_block(core::Block& b);  // shared window initialised
void end_block(core::Block& b);    // block finished (flushes bank figures)
void static_array(core::Block& b, std::size_t off, std::size_t bytes);  // a fresh static array

// Barrier `id`: thread t arrives (sync or arrive); then, at completion, the threads that wait in
// bar.sync (and the completing thread when it syncs) acquire every arriver's release.
void barrier_arrive(core::Block& b, int id, int t, bool sync);
void barrier_complete(core::Block& b, int id, const std::vector<int>& waiters,
                      int completing_syncer);
// Warp collective (shuffle, __syncwarp) of the lanes in `mask` of warp w; generic collective
// (warpgroup MMA) of threads first..first+count-1: all participants synchronise.
void warp_sync(core::Block& b, int w, unsigned mask);
void group_sync(core::Block& b, int first, int count);

void copy_issue(core::Block& b, int t, std::uint32_t unit);  // cp.async into 16-byte unit
// At the issuer's covering wait (mbarrier -1: the issuer's write), or when the mbarrier a noinc
// arrival tracks it on lands it (a write of that mbarrier's phase, as a TMA write).
void copy_landed(core::Block& b, int t, std::uint32_t unit, int mbarrier);
void proxy_fence(core::Block& b, int t);

// mbarrier `index` of the block: initialised; thread t arrives (also the noinc arrival, at its
// instruction); a phase completes; thread t's wait observes the completion of phase `observed`
// (acquire; -1: the phase before the first).
void mbarrier_init(core::Block& b, int index);
void mbarrier_arrive(core::Block& b, int index, int t);
void mbarrier_complete(core::Block& b, int index);
void mbarrier_acquire(core::Block& b, int index, int t, std::int64_t observed);
// cp.async.bulk.tensor by thread t into shared [dst, dst + bytes) completing on mbarrier `index`:
// checked at issue as t's write (everything before it ordered before the issue, no wgmma reading
// the bytes, generic writes there fenced by their writers); recorded at landing as a write of the
// mbarrier's clock entry in its current phase (an async-proxy write: wgmma needs no fence for it).
// Copies of noinc arrivals land as such writes too.
void tma_issue(core::Block& b, int t, int index, std::uint32_t dst, std::uint32_t bytes);
void tma_landed(core::Block& b, int index, std::uint32_t dst, std::uint32_t bytes);

// wgmma operand reads: checked when the warpgroup's first thread issues the MMA (ordered after a
// write only when every thread of the warpgroup is), in use until the warpgroup's last covering
// wait.
void wgmma_reads(const std::uint32_t* units_begin, const std::uint32_t* units_end,
                 const char* operand);
void wgmma_done(const std::uint32_t* units, std::size_t n);

// Entry of every observed access (observe.cpp); `site` is the address of the access in the code.
void access(const void* p, std::size_t n, bool write, const void* site);

}  // namespace vesk::sim::race
