// Sparse attention (keys gathered from their cache slots) over the 16-bit key cache and the combine
// kernel with their launcher for cutlass::half_t queries.
#include "vesk_mla/launch/attention.h"

template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t, false>(Vesk_fwd_mla_params& params,
                                                                     cudaStream_t stream);
