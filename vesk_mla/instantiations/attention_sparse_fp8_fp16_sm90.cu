// Sparse attention (keys gathered from their cache slots) over the FP8 key cache and the combine
// kernel with their launchers for cutlass::half_t queries: the padded kernel and the small-row one.
#include "vesk_mla/launch/attention_small.h"

template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t, true>(Vesk_fwd_mla_params& params,
                                                                    cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_sparse_small<cutlass::half_t, true>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
