// Append kernels with their launchers: 16-bit caches of cutlass::bfloat16_t and cutlass::half_t,
// and the FP8 cache from either input type, each with int64 and int32 slots.
#include "vesk_mla/launch/append.h"

#define VESK_APPEND_INSTANCES(Slot)                                                               \
  template void run_append_kvcache<cutlass::bfloat16_t, Slot>(Vesk_append_params&, cudaStream_t); \
  template void run_append_kvcache<cutlass::half_t, Slot>(Vesk_append_params&, cudaStream_t);     \
  template void run_append_kvcache_fp8<cutlass::bfloat16_t, Slot>(Vesk_append_params&,            \
                                                                  cudaStream_t);                  \
  template void run_append_kvcache_fp8<cutlass::half_t, Slot>(Vesk_append_params&, cudaStream_t);

VESK_APPEND_INSTANCES(int64_t)
VESK_APPEND_INSTANCES(int32_t)
