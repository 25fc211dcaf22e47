// Entry points of GCC's thread-sanitizer instrumentation for the observed-access flavour: the
// kernel translation units are compiled with -fsanitize=thread but linked without the sanitizer's
// runtime; their loads and stores arrive here and go to the race detector (race.cpp), which
// returns at once for accesses outside a running block. This file itself is not instrumented.
// Atomic operations are performed as asked (sequentially consistent) and not observed.
#include <cstddef>
#include <cstdint>

#include "race.h"

using vesk::sim::race::access;

// The return address is the instrumented access in the kernel code (for the bank figures per
// source line).
#define VESK_SITE __builtin_return_address(0)
// The suffix n is also the byte count passed to access(). Aligned, unaligned and volatile forms
// can share one body because the detector works from address and length: 4 bytes at window offset
// 6 give g0 = 3 and g1 = (6 + 4 + 1) / 2 = 5, so granules 3 and 4 are checked. VESK_SITE has to
// expand directly in the entry function; inside a helper called from here it could yield an
// address in this file instead of the kernel's.
#define VESK_TSAN_RW(n)                                                                 \
  extern "C" void __tsan_read##n(void* p) { access(p, n, false, VESK_SITE); }           \
  extern "C" void __tsan_write##n(void* p) { access(p, n, true, VESK_SITE); }           \
  extern "C" void __tsan_unaligned_read##n(void* p) { access(p, n, false, VESK_SITE); } \
  extern "C" void __tsan_unaligned_write##n(void* p) { access(p, n, true, VESK_SITE); } \
  extern "C" void __tsan_volatile_read##n(void* p) { access(p, n, false, VESK_SITE); }  \
  extern "C" void __tsan_volatile_write##n(void* p) { access(p, n, true, VESK_SITE); }
// A one-byte access is checked as its whole 2-byte granule: offset 5 gives g0 = 2 and g1 = 3, the
// same granule as offset 4.
VESK_TSAN_RW(1)
VESK_TSAN_RW(2)
VESK_TSAN_RW(4)
VESK_TSAN_RW(8)
VESK_TSAN_RW(16)

extern "C" void __tsan_read_range(void* p, std::size_t n) { access(p, n, false, VESK_SITE); }
// The length is known only at run time and may be zero; access() returns early then, before off +
// n - 1 could wrap.
extern "C" void __tsan_write_range(void* p, std::size_t n) { access(p, n, true, VESK_SITE); }
// Instrumented units call this from a startup constructor, so the symbol must exist. It has
// nothing to set up, since state() builds each worker's detector on first use.
extern "C" void __tsan_init() {}
// Entry and exit calls serve to maintain a call stack; reports here use thread names and sync
// points, so none is kept.
extern "C" void __tsan_func_entry(void*) {}
extern "C" void __tsan_func_exit() {}
// Virtual table pointer stores arrive here instead of at __tsan_write8, so with an empty body they
// are not checked for races.
extern "C" void __tsan_vptr_update(void**, void*) {}
extern "C" void __tsan_vptr_read(void**) {}

// Unlike the plain hooks, which only announce an access, these calls replace the kernel's atomic,
// so each must perform it and return its result. The ignored int arguments are memory orders;
// sequential consistency is at least as strong as any requested. No vector clock changes, so a
// flag passed through an atomic orders nothing for the detector. compare_exchange_val returns the
// old value either way: with *a = 5, c = 3 fails and is overwritten with 5, while c = 5 succeeds
// and already equals it.
#define VESK_TSAN_ATOMIC(bits, T)                                                                  \
  extern "C" T __tsan_atomic##bits##_load(const volatile T* a, int) {                              \
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                                \
  extern "C" void __tsan_atomic##bits##_store(volatile T* a, T v, int) {                           \
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                      \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_exchange(volatile T* a, T v, int) {                           \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_add(volatile T* a, T v, int) {                          \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_sub(volatile T* a, T v, int) {                          \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_and(volatile T* a, T v, int) {                          \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_or(volatile T* a, T v, int) {                           \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                              \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_xor(volatile T* a, T v, int) {                          \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_fetch_nand(volatile T* a, T v, int) {                         \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  extern "C" int __tsan_atomic##bits##_compare_exchange_strong(volatile T* a, T* c, T v, int,      \
                                                               int) {                              \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);        \
  }                                                                                                \
  extern "C" int __tsan_atomic##bits##_compare_exchange_weak(volatile T* a, T* c, T v, int, int) { \
    return __atomic_compare_exchange_n(a, c, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);         \
  }                                                                                                \
  extern "C" T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T c, T v, int, int) {     \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);              \
    return c;                                                                                      \
  }
// The first argument only forms the symbol name and the type sets the operand width, so the two
// must agree; a mismatch would still compile but access the wrong number of bytes.
VESK_TSAN_ATOMIC(8, std::uint8_t)
VESK_TSAN_ATOMIC(16, std::uint16_t)
VESK_TSAN_ATOMIC(32, std::uint32_t)
VESK_TSAN_ATOMIC(64, std::uint64_t)

extern "C" void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// A signal fence restrains only compiler reordering within one thread, whereas the thread fence
// above also orders memory between threads. Neither advances a detector clock.
extern "C" void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
