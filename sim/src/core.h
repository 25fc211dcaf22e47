// State of the simulated device shared by block.cpp (fibers, schedule), barrier.cpp, warp.cpp
// (collectives), memory.cpp (shared memory, cp.async, proxy fence) and runtime.cpp (launch,
// worker pool, runtime calls).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/context/fiber.hpp>
#include <driver_types.h>
#include <vector_types.h>

#include "vesk_sim/internal.h"
#include "vesk_sim/runtime.h"

namespace vesk::sim::core {

constexpr std::size_t kWindowBytes = 256 * 1024;         // addressable shared window of a block
constexpr std::size_t kMaxSharedPerBlock = 232448;       // sm_90: 227 KiB per block (opt-in)
constexpr std::size_t kDefaultDynamicLimit = 48 * 1024;  // without the opt-in attribute
constexpr std::size_t kMaxStaticShared = 48 * 1024;      // static __shared__ limit
constexpr int kBarriers = 16;
constexpr int kMaxThreads = 1024;
constexpr std::size_t kUnits = kWindowBytes / 16;  // 16-byte units of the window

// One launch: its configuration and the flags shared by the workers running its blocks.
struct Launch {
  const void* func = nullptr;
  dim3 grid, block;
  std::size_t dynamic_smem = 0;
  const detail::BlockBody* body = nullptr;
  std::uint64_t total_blocks = 0;
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<bool> failed{false};  // a block faulted: the others stop at their next switch
  bool seeded = false;              // seeded schedule (else the fixed order)
  std::uint64_t seed = 0;
};

// The schedule seed new launches use (runtime.cpp): VESK_SIM_SCHEDULE_SEED unless a test set one.
struct ScheduleChoice {
  bool seeded = false;
  std::uint64_t seed = 0;
  bool valid = true;  // false: the environment variable is not a number
};
ScheduleChoice schedule_choice();

// Reusable fiber stacks of one worker (mmap'ed with a guard page below each stack).
class StackPool {
 public:
  explicit StackPool(std::size_t bytes);
  ~StackPool();
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  std::size_t bytes_;
  std::vector<void*> free_;  // tops of free stacks
  std::vector<void*> all_;   // mapping bases
};

struct PooledStack {
  StackPool* pool;
  boost::context::stack_context* last;  // where the allocated stack is recorded
  boost::context::stack_context allocate() { return *last = pool->allocate(); }
  void deallocate(boost::context::stack_context& sc) noexcept { pool->deallocate(sc); }
};

// Thrown inside a suspended fiber that the block resumes only to unwind it (fault, deadlock).
struct BlockAbort {};

enum class WaitKind : std::uint8_t {
  none,
  barrier,
  warp_barrier,
  warp,
  collective,
  mbarrier,
  registers,
  parked
};

struct CopyRecord {
  std::uint32_t unit;      // destination 16-byte unit in the window
  std::uint64_t group;     // the issuing thread's commit group
  unsigned char data[16];  // source bytes, read at issue
  bool tracked = false;    // a noinc arrival waits for it: the issuer may exit before it lands
};

struct ThreadState {
  uint3 idx{};
  bool started = false;
  bool finished = false;
  WaitKind wait = WaitKind::none;
  int wait_id = 0;
  int static_calls = 0;
  // cp.async: pending copies in issue order (copy_head.. are pending), current open group
  std::vector<CopyRecord> copies;
  std::size_t copy_head = 0;
  std::uint64_t open_group = 0;
  std::uint64_t copies_landed = 0;  // copies landed so far: the absolute index of copies[copy_head]
  // the fiber's stack, for AddressSanitizer's fiber-switch annotations
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
};

// A barrier counts warps (bar.sync / bar.arrive are the .aligned forms): `expected` threads
// complete it on expected / 32 warps (rounded up for __syncthreads over a partial last warp).
struct Barrier {
  int expected = 0;  // threads, as the instruction states them
  int expected_warps = 0;
  int arrived_warps = 0;
  int arrived_threads = 0;       // lanes present in the arrived warps (for reports)
  std::uint32_t generation = 1;  // never reset: arrival stamps of earlier blocks stay stale
  std::vector<int> waiters;      // threads of arrived warps that wait for completion (sync)
};

// The lanes of one warp gathering at a barrier instruction: the warp arrives when every
// non-exited lane has reached it. Lanes of one warp at different ids, counts or kinds before
// the warp's arrival is barrier divergence.
struct WarpBarrier {
  int id = -1;  // -1: no lane of the warp is gathering
  int count = 0;
  bool sync = false;
  unsigned lanes = 0;       // lanes arrived (all but the running one suspended)
  int arrived = 0;          // popcount of `lanes`
  std::uint32_t epoch = 0;  // advanced at each arrival of the warp
  const char* what = "";
  int finisher = -1;  // a lane woken to complete the arrival after warp-mates exited
};

// A pending warp-level collective (__syncwarp or a shuffle) of one warp.
struct WarpSlot {
  enum Kind : std::uint8_t { none, syncwarp, shuffle } kind = none;
  unsigned mask = 0;
  int arrived = 0;
  std::size_t bytes = 0;
  int mode = 0;
  int width = 32;
  const void* in[32]{};
  void* out[32]{};
  int arg[32]{};
  std::vector<int> waiters;
};

struct Collective {
  int key, first, count, arrived;
  std::vector<int> waiters;
};

// A cp.async.mbarrier.arrive.noinc whose copies have not all landed: the arrival of `thread` it
// triggers once its copies [.., copies_end) (absolute indices) have landed.
struct DeferredArrival {
  int thread;
  std::uint64_t copies_end;
};

// A cp.async.bulk.tensor in flight: its box, read at issue, lands on its mbarrier's phase.
struct Transfer {
  int issuer;
  std::uint32_t dst;  // shared offset of the box
  std::vector<unsigned char>
      data;  // the box as it lands (swizzled, zero-filled), data.size() bytes
};

// An mbarrier object (64 bits in shared memory, at `offset`): arrival count per phase, arrivals
// missing in the current phase, its tx-count and the number of completed phases. Copies that
// complete on the barrier (TMA transfers, noinc arrivals) are held until every thread arrival of
// the phase is in, then land.
struct Mbarrier {
  std::uint32_t offset = 0;
  int expected = 0;
  int pending = 0;          // arrivals still missing, the deferred ones included
  std::int64_t tx = 0;      // bytes expected (expect_tx) minus bytes completed in this phase
  std::uint32_t phase = 0;  // completed phases
  std::int64_t expected_tx = 0, landed_tx = 0;  // of the current phase (for reports)
  std::vector<int> waiters;
  std::vector<DeferredArrival> deferred;
  std::vector<Transfer> transfers;
};

struct StaticArray {
  const void* site;  // call site key, or null for arrays matched by call order
  std::size_t bytes, align, offset;
};

// One block being run by a worker; the object is reused for the worker's next block.
struct Block {
  explicit Block(std::size_t stack_bytes);
  ~Block();

  StackPool stacks;  // first member: destroyed after every fiber that uses its stacks

  // ---- run one block of `launch` (on the worker's OS thread)
  void run(Launch& launch, std::uint64_t linear_block);
  void thread_main(int t);  // body of thread t's fiber
  void resume(int t);       // switch from the worker to thread t until it yields

  // ---- called by the running fiber
  void yield(WaitKind kind, int id);  // suspend the running thread until made ready
  void make_ready(int t);
  void make_ready_first(int t);  // ahead of the other ready threads
  // A point where, in the seeded schedule, the running thread may be suspended and re-queued
  // even though it need not wait (barrier arrivals and completions, collectives; callable from
  // any device facility). Free in the fixed order.
  void switch_point() {
    if (seeded) [[unlikely]]
      maybe_switch();
  }
  void maybe_switch();
  int take_ready() {  // next thread to run (fixed order or seeded pick)
    if (seeded) [[unlikely]]
      seeded_pick();
    const int t = ready[ready_head];
    if (++ready_head == ready.size()) ready_head = 0;
    --ready_count;
    return t;
  }
  void seeded_pick();                  // moves a random ready thread to the head of the ring
  std::uint64_t random();              // the block's schedule PRNG (seeded mode)
  [[noreturn]] void park();            // end the block from the running thread
  void fail(const std::string& what);  // report and park (no return inside a fiber)

  // ---- memory (memory.cpp)
  void init_shared(std::size_t dynamic_bytes);
  void finish_shared();
  void publish_to_async_proxy();  // barrier completion after a proxy fence
  void land_copies(ThreadState& th, std::uint64_t below_group);
  // Lands the thread's copies up to absolute index `end` (cp.async.mbarrier.arrive.noinc).
  void land_copies_through(ThreadState& th, std::uint64_t end, int mbarrier);
  // Lands the thread's oldest pending copy: at its wait, or (mbarrier >= 0) as a write completing
  // on that mbarrier's phase.
  void land_next_copy(ThreadState& th, int mbarrier);
  // mbarrier.cpp: the thread arrivals of the phase are in: the noinc arrivals and TMA transfers
  // land, and the phase completes when nothing is missing.
  void settle_mbarrier(int index);
  void mbarriers_at_exit();  // every thread exited: copies still in flight are reported
  std::size_t pending_copies(const ThreadState& th) const {
    return th.copies.size() - th.copy_head;
  }

  Launch* launch = nullptr;
  uint3 block_idx{};
  dim3 block_dim, grid_dim;
  int nthreads = 0;
  int current = -1;
  bool in_fiber = false;
  bool aborted = false;
  int live = 0;

  std::vector<ThreadState> threads;
  std::vector<boost::context::fiber> fibers;
  boost::context::fiber scheduler;
  std::vector<int> ready;  // ring buffer of ready threads
  std::size_t ready_head = 0, ready_count = 0;
  bool seeded = false;         // seeded schedule: random ready pick, switch points
  bool in_completion = false;  // running a collective's completion (no switch points there)
  std::uint64_t rng_state = 0;

  Barrier barriers[kBarriers];
  std::vector<std::uint32_t> arrival_stamp[kBarriers];  // per warp: generation it arrived in
  std::vector<WarpBarrier> warp_barriers;               // per warp
  std::vector<int> warp_live;                           // per warp: lanes not exited
  std::vector<WarpSlot> warps;
  std::vector<Collective> collectives;
  std::vector<Mbarrier> mbarriers;        // in the order of their first init (mbarrier.cpp)
  std::vector<std::uint8_t> tma_pending;  // per unit: mbarrier index + 1 of a TMA in flight, or 0
  std::size_t tma_pending_total = 0;
  // setmaxnreg: per warpgroup its registers per thread, and the block's allocation (registers)
  std::vector<int> warpgroup_registers;
  std::vector<int> register_requests;  // per warpgroup: the count its waiting inc asks for, or 0
  int register_budget = 0;
  std::vector<int> register_waiters;

  // shared memory window, its async-proxy view and per-unit copy bookkeeping
  unsigned char* window = nullptr;
  unsigned char* snapshot = nullptr;
  std::vector<std::uint16_t> pending_unit;  // issuing thread + 1 of the pending copy, or 0
  std::vector<std::uint8_t> landed_unit;    // written by cp.async since the last publication
  std::size_t pending_total = 0;
  std::size_t dynamic_bytes = 0;
  std::size_t used = 0;  // dynamic + static bytes allocated
  std::size_t static_bytes = 0;
  std::size_t dirty = 0;  // high-water mark of bytes used by earlier blocks
  std::vector<StaticArray> statics;
  bool fence_pending = false;

  internal::WgmmaState* wgmma = nullptr;
  // the worker's own stack, learned at the first switch into a fiber (ASan annotations)
  const void* main_stack_bottom = nullptr;
  std::size_t main_stack_size = 0;
  void* main_fake_stack = nullptr;
  boost::context::stack_context last_stack{};
};

// The block and thread of the calling OS thread (null outside a launch).
extern thread_local Block* tl_block;

[[noreturn]] void outside_kernel();
inline Block& block() {
  if (tl_block == nullptr) [[unlikely]]
    outside_kernel();
  return *tl_block;
}

// Offset of p in the window when [p, p + n) lies inside the block's allocation, else -1
// (memory.cpp).
std::ptrdiff_t shared_offset(const Block& b, const void* p, std::size_t n);

// Registers per thread a block of `threads` threads starts with in every warpgroup
// (setmaxnreg.cpp): the most one SM gives it.
int initial_registers(int threads);

// Index of the block's initialised mbarrier at `bar` (mbarrier.cpp); anything else is reported,
// naming the operation `what`.
int find_mbarrier(Block& b, const void* bar, const char* what);

// The deadlock report's text on the block's mbarrier waits (mbarrier.cpp) and setmaxnreg waits
// (setmaxnreg.cpp).
std::string mbarrier_deadlock_text(const Block& b);
std::string register_deadlock_text(const Block& b);

// Reports (runtime.cpp): record, print, and make the device error sticky when `device_fault`.
void record_report(const std::string& what, bool print, bool device_fault);

}  // namespace vesk::sim::core
