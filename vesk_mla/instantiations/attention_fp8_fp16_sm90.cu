// Split-KV attention over the FP8 key cache and the combine kernel with their launcher for
// cutlass::half_t queries.
#include "vesk_mla/launch/attention.h"

template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(Vesk_fwd_mla_params& params,
                                                           cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_padded<cutlass::half_t, true>(Vesk_fwd_mla_params& params,
                                                                    cudaStream_t stream);
