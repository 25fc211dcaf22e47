// Small-row attention (8 .. 32 folded query rows) for cutlass::bfloat16_t queries over the
// FP8 key cache, with the combine kernel and the launcher.
#include "vesk_mla/launch/attention_small.h"

template void run_mha_fwd_splitkv_mla_small<cutlass::bfloat16_t, true>(Vesk_fwd_mla_params& params,
                                                                       cudaStream_t stream);
