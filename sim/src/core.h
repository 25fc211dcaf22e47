// State of the simulated device shared by block.cpp (fibers, barriers, collectives), memory.cpp
// (shared memory, cp.async, proxy fence) and runtime.cpp (launch, worker pool, runtime calls).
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

constexpr std::size_t kWindowBytes = 256 * 1024;        // addressable shared window of a block
constexpr std::size_t kMaxSharedPerBlock = 232448;      // sm_90: 227 KiB per block (opt-in)
constexpr std::size_t kDefaultDynamicLimit = 48 * 1024; // without the opt-in attribute
constexpr std::size_t kMaxStaticShared = 48 * 1024;     // static __shared__ limit
constexpr int kBarriers = 16;
constexpr int kMaxThreads = 1024;
constexpr std::size_t kUnits = kWindowBytes / 16;       // 16-byte units of the window

// One launch: its configuration and the flags shared by the workers running its blocks.
struct Launch {
  const void* func = nullptr;
  dim3 grid, block;
  std::size_t dynamic_smem = 0;
  const detail::BlockBody* body = nullptr;
  std::uint64_t total_blocks = 0;
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<bool> failed{false};  // a block faulted: the others stop at their next switch
};

// Reusable fiber stacks of one worker (mmap'ed with a guard page below each stack).
class StackPool {
 public:
  explicit StackPool(std::size_t bytes);
  ~StackPool();
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  std::size_t bytes_;
  std::vector<void*> free_;   // tops of free stacks
  std::vector<void*> all_;    // mapping bases
};

struct PooledStack {
  StackPool* pool;
  boost::context::stack_context* last;  // where the allocated stack is recorded
  boost::context::stack_context allocate() { return *last = pool->allocate(); }
  void deallocate(boost::context::stack_context& sc) noexcept { pool->deallocate(sc); }
};

// Thrown inside a suspended fiber that the block resumes only to unwind it (fault, deadlock).
struct BlockAbort {};

enum class WaitKind : std::uint8_t { none, barrier, warp, collective, parked };

struct CopyRecord {
  std::uint32_t unit;          // destination 16-byte unit in the window
  std::uint64_t group;         // the issuing thread's commit group
  unsigned char data[16];      // source bytes, read at issue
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
  // the fiber's stack, for AddressSanitizer's fiber-switch annotations
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
};

struct Barrier {
  int expected = 0;
  int arrived = 0;
  std::uint32_t generation = 1;  // never reset: arrival stamps of earlier blocks stay stale
  std::vector<int> waiters;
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
  void thread_main(int t);                // body of thread t's fiber
  void resume(int t);                     // switch from the worker to thread t until it yields

  // ---- called by the running fiber
  void yield(WaitKind kind, int id);      // suspend the running thread until made ready
  void make_ready(int t);
  [[noreturn]] void park();               // end the block from the running thread
  void fail(const std::string& what);     // report and park (no return inside a fiber)

  // ---- memory (memory.cpp)
  void init_shared(std::size_t dynamic_bytes);
  void finish_shared();
  void publish_to_async_proxy();          // barrier completion after a proxy fence
  void land_copies(ThreadState& th, std::uint64_t below_group);
  std::size_t pending_copies(const ThreadState& th) const { return th.copies.size() - th.copy_head; }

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
  std::vector<int> ready;        // ring buffer of ready threads
  std::size_t ready_head = 0, ready_count = 0;

  Barrier barriers[kBarriers];
  std::vector<std::uint32_t> arrival_stamp[kBarriers];  // per thread: generation it arrived in
  std::vector<WarpSlot> warps;
  std::vector<Collective> collectives;

  // shared memory window, its async-proxy view and per-unit copy bookkeeping
  unsigned char* window = nullptr;
  unsigned char* snapshot = nullptr;
  std::vector<std::uint16_t> pending_unit;   // issuing thread + 1 of the pending copy, or 0
  std::vector<std::uint8_t> landed_unit;     // written by cp.async since the last publication
  std::size_t pending_total = 0;
  std::size_t dynamic_bytes = 0;
  std::size_t used = 0;        // dynamic + static bytes allocated
  std::size_t static_bytes = 0;
  std::size_t dirty = 0;       // high-water mark of bytes used by earlier blocks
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

// Reports (runtime.cpp): record, print, and make the device error sticky when `device_fault`.
void record_report(const std::string& what, bool print, bool device_fault);
std::string describe_thread(const Block& b, int t);
std::string thread_ranges(const std::vector<int>& ts);

}  // namespace vesk::sim::core
