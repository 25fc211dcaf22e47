// Simulator internals shared by its sources (not used by kernel code).
//
// Ownership inside sim/src: runtime.cpp (launch, worker pool, runtime stand-in), block.cpp (the
// block's fibers and schedule, on stacks.cpp's stacks), barrier.cpp, warp.cpp (shuffles and
// collectives), intrinsics.cpp (thread identity, arithmetic, trap), memory.cpp (shared memory,
// cp.async, proxy-fence tracking), text.cpp (the names in reports); the warpgroup MMA in
// wgmma.cpp (issue, chains, covering wait), wgmma_operands.cpp (shared operands, the product),
// wgmma_registers.cpp (register rules) and gmma_decode.cpp (descriptors); the observed-access
// flavour in race.cpp, banks.cpp and global_writes.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::sim::internal {

struct WgmmaState;  // defined in wgmma.cpp; one per block
void destroy_wgmma_state(WgmmaState*);

// The calling fiber's block and thread.
int current_thread();                      // linear thread index in the block
int block_threads();                       // threads in the block
unsigned char* shared_base();              // start of the block's shared window (4096-aligned)
std::size_t shared_size();                 // bytes the block allocated (dynamic + static so far)
WgmmaState*& wgmma_state();                // per-block slot, destroyed with the block
const unsigned char* current_stack_top();  // one past the highest byte of the calling fiber's stack

// Collective over the `count` threads first..first+count-1: each calls it once with the same
// key; the caller is suspended until all have arrived, then the last arriver runs `complete`
// (every other participant still suspended, so pointers into their stacks are valid) and all
// resume. A participant that never arrives makes the block deadlock, which is reported.
void collective(int key, int first, int count, const std::function<void()>& complete);

// Records a fault of the running kernel: written to stderr as "vesk-sim: <what>", kept in
// vesk::sim::reports(), and the launch ends with cudaErrorLaunchFailure (sticky). Called by a
// kernel thread (also inside a collective's `complete`) it does not return: the block ends and
// every fiber of it is unwound.
void report(const std::string& what);

// True when a cp.async issued by any thread of the block and not yet covered by its issuer's
// wait will write into [p, p + n).
bool pending_copy_overlaps(const void* p, std::size_t n);

// True when some byte of [p, p + n) was written by the generic proxy (ordinary stores or
// cp.async) and not yet published to the async proxy by a fence.proxy.async followed by a barrier.
bool unfenced_generic_write(const void* p, std::size_t n);

// True when [p, p + n) lies inside one global buffer registered for the running launch (see
// vesk::sim::GlobalBuffers), or when none is registered. Otherwise false, and *why (if not null)
// names the nearest registered buffer and how far the range lies outside it. Lock-free; callable
// from kernel threads of the launch.
bool global_range_known(const void* p, std::size_t n, std::string* why);

}  // namespace vesk::sim::internal
