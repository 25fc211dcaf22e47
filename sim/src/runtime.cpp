// Launch of a grid on the worker pool, the runtime stand-in (errors, attributes) and the reports.
//
// A launch is synchronous: the calling thread and up to (workers - 1) pool threads take blocks
// from a shared counter until the grid is done or a block faults. Each worker owns a reusable
// Block (shared window, fiber stacks). Launches are serialised, which keeps stream order.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core.h"
#include "race.h"
#include "text.h"

namespace vesk::sim {
namespace core {
namespace {

std::mutex g_state_mutex;  // reports, attributes, properties
std::vector<std::string> g_reports;
std::unordered_map<const void*, int> g_max_dynamic_smem;
DeviceProperties g_properties;
// A fault of a running kernel stays with the host thread that made the launch (until
// reset_device() or clear_thread_error() on that thread), so one thread's fault never fails
// another thread's calls.
thread_local cudaError_t tl_sticky = cudaSuccess;
std::atomic<unsigned> g_generation{0};  // reset_device calls
thread_local cudaError_t tl_last_error = cudaSuccess;

class Pool {
 public:
  explicit Pool(int workers) {
    workers = std::max(1, workers);
    for (int i = 0; i < workers; ++i) blocks_.push_back(std::make_unique<Block>(0));
    for (int i = 1; i < workers; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(Launch& l) {
    const auto helpers = static_cast<int>(
        std::min<std::uint64_t>(l.total_blocks, static_cast<std::uint64_t>(blocks_.size())) - 1);
    if (helpers > 0) {
      {
        std::lock_guard<std::mutex> lk(m_);
        job_ = &l;
        helpers_ = helpers;
        running_ = helpers;
        ++generation_;
      }
      start_.notify_all();
    }
    run_blocks(*blocks_[0], l);
    if (helpers > 0) {
      std::unique_lock<std::mutex> lk(m_);
      done_.wait(lk, [this] { return running_ == 0; });
      job_ = nullptr;
    }
  }

 private:
  static void run_blocks(Block& b, Launch& l) {
    for (;;) {
      if (l.failed.load(std::memory_order_relaxed)) return;
      const std::uint64_t i = l.next_block.fetch_add(1, std::memory_order_relaxed);
      if (i >= l.total_blocks) return;
      b.run(l, i);
    }
  }

  void loop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      Launch* job;
      {
        std::unique_lock<std::mutex> lk(m_);
        start_.wait(lk, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (index > helpers_) continue;
        job = job_;
      }
      run_blocks(*blocks_[index], *job);
      {
        std::lock_guard<std::mutex> lk(m_);
        if (--running_ == 0) done_.notify_all();
      }
    }
  }

  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable start_, done_;
  std::uint64_t generation_ = 0;
  Launch* job_ = nullptr;
  int helpers_ = 0;
  int running_ = 0;
  bool stop_ = false;
};

// ---- registered global buffers

struct GlobalBuffer {
  std::uintptr_t begin, end;
  std::string name;
};
using GlobalSet = std::vector<GlobalBuffer>;  // sorted by begin

// The calling host thread's registrations, and the immutable copy its next launch uses.
struct HostGlobals {
  GlobalSet buffers;
  std::shared_ptr<const GlobalSet> published;
};
thread_local HostGlobals tl_globals;

std::shared_ptr<const GlobalSet> launch_globals() {
  HostGlobals& g = tl_globals;
  if (g.buffers.empty()) return nullptr;
  if (!g.published) g.published = std::make_shared<const GlobalSet>(g.buffers);
  return g.published;
}

// The set of the running launch (launches are serialised): read by the workers without a lock.
std::atomic<const GlobalSet*> g_running_globals{nullptr};

std::mutex g_launch_mutex;  // one launch at a time; guards g_pool
Pool* g_pool = nullptr;     // never destroyed: workers may still wait on it at exit
int g_workers = 0;

Pool* make_pool(int workers) { return new Pool(workers); }

int default_workers() {
  if (const char* e = std::getenv("VESK_SIM_THREADS")) {
    const int n = std::atoi(e);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The schedule: VESK_SIM_SCHEDULE_SEED read at the first launch, unless set_schedule_seed chose.
std::mutex g_schedule_mutex;
bool g_schedule_overridden = false;
ScheduleChoice g_schedule_override;

// fork from any thread. The forking thread takes the launch mutex and then the state and
// schedule mutexes (a launch in progress on another thread finishes first), so the child
// inherits none of them held by a thread it does not have. The child also has none of the
// pool's threads: it forgets the pool and builds its own at its first launch.
void lock_for_fork() {
  g_launch_mutex.lock();
  g_state_mutex.lock();
  g_schedule_mutex.lock();
}
void unlock_after_fork_parent() {
  g_schedule_mutex.unlock();
  g_state_mutex.unlock();
  g_launch_mutex.unlock();
}
void unlock_after_fork_child() {
  g_pool = nullptr;
  unlock_after_fork_parent();
}
const bool g_fork_handlers_registered =
    ::pthread_atfork(lock_for_fork, unlock_after_fork_parent, unlock_after_fork_child) == 0;

ScheduleChoice schedule_from_environment() {
  ScheduleChoice c;
  const char* e = std::getenv("VESK_SIM_SCHEDULE_SEED");
  if (e == nullptr || *e == '\0') return c;
  bool digits = true;
  for (const char* p = e; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
  errno = 0;
  const unsigned long long v = digits ? std::strtoull(e, nullptr, 10) : 0;
  if (!digits || errno != 0) {  // a seed as reports print it: decimal, at most 2^64 - 1
    c.valid = false;
    return c;
  }
  c.seeded = true;
  c.seed = v;
  return c;
}

// The seed of the launch the calling thread runs (or is about to make), for report texts.
std::string seed_note() {
  bool seeded;
  std::uint64_t seed;
  if (tl_block != nullptr && tl_block->launch != nullptr) {
    seeded = tl_block->launch->seeded;
    seed = tl_block->launch->seed;
  } else {
    const ScheduleChoice c = schedule_choice();
    seeded = c.seeded;
    seed = c.seed;
  }
  return seeded ? " [schedule seed " + std::to_string(seed) + "]" : std::string();
}

cudaError_t fail_call(cudaError_t e) {
  tl_last_error = e;
  return e;
}

// A fault inside a launch fails that launch (its caller's thread then holds the error); a fault
// reported outside any launch stays with the calling thread.
void mark_fault() {
  if (tl_block != nullptr && tl_block->launch != nullptr)
    tl_block->launch->failed.store(true, std::memory_order_relaxed);
  else
    tl_sticky = cudaErrorLaunchFailure;
}

cudaError_t config_error(cudaError_t e, const std::string& what) {
  record_report("launch refused: " + what, true, false);
  return fail_call(e);
}

}  // namespace

ScheduleChoice schedule_choice() {
  static const ScheduleChoice from_environment = schedule_from_environment();
  std::lock_guard<std::mutex> lk(g_schedule_mutex);
  return g_schedule_overridden ? g_schedule_override : from_environment;
}

void record_report(const std::string& what_in, bool print, bool device_fault) {
  const std::string what = what_in + seed_note();
  std::lock_guard<std::mutex> lk(g_state_mutex);
  if (print) std::fprintf(stderr, "vesk-sim: %s\n", what.c_str());
  g_reports.push_back(what);
  if (device_fault) mark_fault();
}

}  // namespace core

using namespace core;

DeviceProperties device_properties() {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  return g_properties;
}

void set_device_properties(int major, int minor, int multi_processor_count) {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  g_properties = DeviceProperties{major, minor, multi_processor_count};
}

std::vector<std::string> reports() {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  return g_reports;
}

void reset_device() {
  std::lock_guard<std::mutex> lk(g_state_mutex);
  g_reports.clear();
  g_max_dynamic_smem.clear();
  tl_sticky = cudaSuccess;
  g_generation.fetch_add(1);
  tl_last_error = cudaSuccess;
}

void set_schedule_seed(std::optional<std::uint64_t> seed) {
  std::lock_guard<std::mutex> lk(g_schedule_mutex);
  g_schedule_overridden = true;
  g_schedule_override = ScheduleChoice{seed.has_value(), seed.value_or(0), true};
}

std::optional<std::uint64_t> schedule_seed() {
  const ScheduleChoice c = schedule_choice();
  if (!c.seeded) return std::nullopt;
  return c.seed;
}

void set_worker_threads(int n) {
  std::lock_guard<std::mutex> lk(g_launch_mutex);
  delete g_pool;
  g_pool = nullptr;
  g_workers = std::max(0, n);  // 0: the default
}

void register_global(const void* ptr, std::size_t bytes, const std::string& name) {
  HostGlobals& g = tl_globals;
  const auto b = reinterpret_cast<std::uintptr_t>(ptr);
  auto it = std::lower_bound(g.buffers.begin(), g.buffers.end(), b,
                             [](const GlobalBuffer& x, std::uintptr_t v) { return x.begin < v; });
  if (it != g.buffers.end() && it->begin == b)
    *it = GlobalBuffer{b, b + bytes, name};
  else
    g.buffers.insert(it, GlobalBuffer{b, b + bytes, name});
  g.published.reset();
}

void unregister_global(const void* ptr) {
  HostGlobals& g = tl_globals;
  const auto b = reinterpret_cast<std::uintptr_t>(ptr);
  auto it = std::lower_bound(g.buffers.begin(), g.buffers.end(), b,
                             [](const GlobalBuffer& x, std::uintptr_t v) { return x.begin < v; });
  if (it != g.buffers.end() && it->begin == b) {
    g.buffers.erase(it);
    g.published.reset();
  }
}

GlobalBuffers::~GlobalBuffers() {
  for (const void* p : added_) unregister_global(p);
}

GlobalBuffers& GlobalBuffers::add(const void* ptr, std::size_t bytes, const std::string& name) {
  register_global(ptr, bytes, name);
  added_.push_back(ptr);
  return *this;
}

namespace internal {

bool global_range_known(const void* p, std::size_t n, std::string* why) {
  const GlobalSet* set = g_running_globals.load(std::memory_order_acquire);
  if (set == nullptr || set->empty()) return true;
  const auto lo = reinterpret_cast<std::uintptr_t>(p), hi = lo + n;
  // The last buffer starting at or below lo, and the first one above it.
  auto next = std::upper_bound(set->begin(), set->end(), lo,
                               [](std::uintptr_t v, const GlobalBuffer& x) { return v < x.begin; });
  if (next != set->begin()) {
    const GlobalBuffer& below = *std::prev(next);
    if (hi <= below.end && hi >= lo) return true;
  }
  if (why != nullptr) {
    const GlobalBuffer* below = next != set->begin() ? &*std::prev(next) : nullptr;
    const GlobalBuffer* above = next != set->end() ? &*next : nullptr;
    const GlobalBuffer* near;
    std::string rel;
    if (below != nullptr && lo < below->end) {
      near = below;
      rel = "starts inside '" + below->name + "' and ends " + std::to_string(hi - below->end) +
            " bytes past its end";
    } else {
      const std::uintptr_t none = ~std::uintptr_t{0};
      const std::uintptr_t d_below = below != nullptr ? lo - below->end : none;
      const std::uintptr_t d_above = above != nullptr ? above->begin - lo : none;
      near = d_below <= d_above ? below : above;
      rel = d_below <= d_above ? "starts " + std::to_string(d_below) + " bytes past the end of '" +
                                     below->name + "'"
                               : "starts " + std::to_string(d_above) +
                                     " bytes before the start of '" + above->name + "'";
    }
    const auto size_of = [](const GlobalBuffer& x) { return x.end - x.begin; };
    *why = "[" + address(lo) + ", +" + std::to_string(n) +
           ") lies outside every registered global buffer: it " + rel + " (" +
           std::to_string(size_of(*near)) + " bytes at " + address(near->begin) + ")";
    // Farther from its nearest buffer than that buffer's size: no small overrun of it, but a wild
    // index, such as a negative one read as unsigned, which lands far past the start of the
    // buffer it indexes. Name the buffer below that it lies nearest to in units of its own size.
    const GlobalBuffer* scaled = nullptr;
    if (lo >= near->end ? lo - near->end > size_of(*near) : near->begin - lo > size_of(*near)) {
      for (auto it = set->begin(); it != next; ++it) {
        const double ratio =
            double(lo - it->begin) / double(std::max<std::uintptr_t>(size_of(*it), 1));
        if (scaled == nullptr || ratio < double(lo - scaled->begin) /
                                             double(std::max<std::uintptr_t>(size_of(*scaled), 1)))
          scaled = &*it;
      }
    }
    if (scaled != nullptr && scaled != near)
      *why += "; it lies far from every buffer, nearest for its size to '" + scaled->name + "' (" +
              std::to_string(size_of(*scaled)) + " bytes at " + address(scaled->begin) +
              "), whose start it lies " + std::to_string(lo - scaled->begin) +
              " bytes past (a wild index into it, such as a negative one read as unsigned?)";
  }
  return false;
}

}  // namespace internal

namespace detail {

cudaError_t launch(const void* func, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   const BlockBody& body) {
  if (tl_block != nullptr) {
    record_report("kernel launch from inside a kernel is not supported", true, true);
    return fail_call(cudaErrorNotSupported);
  }
  if (const cudaError_t sticky = tl_sticky; sticky != cudaSuccess) return fail_call(sticky);
  if (func == nullptr) return fail_call(cudaErrorInvalidDeviceFunction);
  const std::uint64_t threads = static_cast<std::uint64_t>(block.x) * block.y * block.z;
  if (block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024 || block.y > 1024 ||
      block.z > 64 || threads > static_cast<std::uint64_t>(kMaxThreads))
    return config_error(cudaErrorInvalidConfiguration,
                        "block (" + std::to_string(block.x) + "," + std::to_string(block.y) + "," +
                            std::to_string(block.z) +
                            ") (at most 1024 threads; x, y <= 1024, z <= 64)");
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535 ||
      grid.z > 65535)
    return config_error(cudaErrorInvalidConfiguration, "grid (" + std::to_string(grid.x) + "," +
                                                           std::to_string(grid.y) + "," +
                                                           std::to_string(grid.z) + ")");
  int major, minor;
  std::size_t limit = kDefaultDynamicLimit;
  {
    std::lock_guard<std::mutex> lk(g_state_mutex);
    major = g_properties.major;
    minor = g_properties.minor;
    if (auto it = g_max_dynamic_smem.find(func); it != g_max_dynamic_smem.end())
      limit = static_cast<std::size_t>(it->second);
  }
  if (major != 9 || minor != 0)  // the kernels are built for sm_90a only
    return fail_call(cudaErrorNoKernelImageForDevice);
  if (dynamic_smem > limit)
    return config_error(cudaErrorInvalidValue,
                        std::to_string(dynamic_smem) +
                            " bytes of dynamic shared memory exceed the function's limit of " +
                            std::to_string(limit) +
                            " (cudaFuncAttributeMaxDynamicSharedMemorySize)");

  const ScheduleChoice schedule = schedule_choice();
  if (!schedule.valid)
    return config_error(cudaErrorInvalidValue,
                        std::string("VESK_SIM_SCHEDULE_SEED=") +
                            std::getenv("VESK_SIM_SCHEDULE_SEED") +
                            " is not a seed (an unsigned integer; empty for the fixed order)");

  Launch l;
  l.seeded = schedule.seeded;
  l.seed = schedule.seed;
  l.func = func;
  l.grid = grid;
  l.block = block;
  l.dynamic_smem = dynamic_smem;
  l.body = &body;
  l.total_blocks = static_cast<std::uint64_t>(grid.x) * grid.y * grid.z;
  {
    std::lock_guard<std::mutex> lk(g_launch_mutex);
    if (g_pool == nullptr) g_pool = make_pool(g_workers > 0 ? g_workers : default_workers());
    VESK_OBSERVE_HOOK(begin_launch());  // observed flavour: a fresh record of global writes
    const std::shared_ptr<const GlobalSet> globals = launch_globals();
    g_running_globals.store(globals.get(), std::memory_order_release);
    g_pool->run(l);
    g_running_globals.store(nullptr, std::memory_order_release);
  }
  std::fflush(stdout);  // device printf appears when the launch ends
  if (l.failed.load()) {
    tl_sticky = cudaErrorLaunchFailure;
    return fail_call(cudaErrorLaunchFailure);
  }
  return cudaSuccess;
}

}  // namespace detail

namespace rt {

cudaError_t cudaGetLastError() {
  if (const cudaError_t sticky = tl_sticky; sticky != cudaSuccess) return sticky;
  return std::exchange(tl_last_error, cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail_call(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

unsigned device_generation() { return g_generation.load(); }

cudaError_t cudaPeekAtLastError() {
  if (const cudaError_t sticky = tl_sticky; sticky != cudaSuccess) return sticky;
  return tl_last_error;
}

void clear_thread_error() {
  tl_sticky = cudaSuccess;
  tl_last_error = cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorNotSupported:
      return "operation not supported";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorIllegalInstruction:
      return "an illegal instruction was encountered";
    case cudaErrorMisalignedAddress:
      return "misaligned address";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    default:
      return "unrecognized error code";
  }
}

cudaError_t cudaFuncSetAttributeImpl(const void* func, cudaFuncAttribute attr, int value) {
  if (const cudaError_t sticky = tl_sticky; sticky != cudaSuccess) return fail_call(sticky);
  if (func == nullptr) return fail_call(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      if (value < 0 || static_cast<std::size_t>(value) > kMaxSharedPerBlock)
        return fail_call(cudaErrorInvalidValue);
      std::lock_guard<std::mutex> lk(g_state_mutex);
      g_max_dynamic_smem[func] = value;
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      return value >= -1 && value <= 100 ? cudaSuccess : fail_call(cudaErrorInvalidValue);
    default:
      return fail_call(cudaErrorInvalidValue);
  }
}

}  // namespace rt
}  // namespace vesk::sim
