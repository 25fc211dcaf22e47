// Split-KV attention and combine kernels with their launcher for cutlass::bfloat16_t queries and
// cache.
#include "vesk_mla/launch/attention.h"

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Vesk_fwd_mla_params& params,
                                                                cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_padded<cutlass::bfloat16_t, false>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
