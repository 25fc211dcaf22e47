// Fiber stacks and backend: each worker keeps its threads' stacks for its next blocks, mmap'ed
// with a guard page below each, so an overflow faults instead of corrupting a neighbour.
#include <sys/mman.h>

#include <new>

#include "core.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(BOOST_USE_UCONTEXT)
// The Debian Boost.Context library is built for the fcontext backend and lacks the two
// out-of-line pieces of the header-only ucontext backend (the thread's current activation
// record and its lazily created main-context record); they are defined here, as in Boost's
// own src/fiber.cpp for that backend.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t initializer_count = 0;
}  // namespace
fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (initializer_count++ == 0) current_record = new fiber_activation_record();
}
fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--initializer_count == 0) {
    delete current_record;
    current_record = nullptr;
  }
}
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local static fiber_activation_record_initializer initializer;
  return current_record;
}
}  // namespace boost::context::detail
#endif

namespace vesk::sim::core {

StackPool::StackPool(std::size_t bytes) : bytes_(bytes) {}

StackPool::~StackPool() {
  const std::size_t page = 4096;
  for (void* base : all_) ::munmap(base, bytes_ + page);
}

boost::context::stack_context StackPool::allocate() {
  const std::size_t page = 4096;
  void* top;
  if (!free_.empty()) {
    top = free_.back();
    free_.pop_back();
#if defined(__SANITIZE_ADDRESS__)
    // A fiber unwound by an exception may leave its frames' redzones poisoned.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(top) - bytes_, bytes_);
#endif
  } else {
    void* base = ::mmap(nullptr, bytes_ + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page, PROT_NONE);  // overflow faults instead of corrupting a neighbour
    all_.push_back(base);
    top = static_cast<char*>(base) + page + bytes_;
  }
  boost::context::stack_context sc;
  sc.sp = top;
  sc.size = bytes_;
  return sc;
}

void StackPool::deallocate(boost::context::stack_context& sc) noexcept {
  try {
    free_.push_back(sc.sp);
  } catch (...) {
  }
}

}  // namespace vesk::sim::core
