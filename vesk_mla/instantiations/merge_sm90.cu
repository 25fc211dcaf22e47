// Merge kernels with their launcher: rows of cutlass::bfloat16_t, cutlass::half_t and float.
#include "vesk_mla/launch/combine.h"

template void run_merge_attention_states<cutlass::bfloat16_t>(Vesk_merge_params&, cudaStream_t);
template void run_merge_attention_states<cutlass::half_t>(Vesk_merge_params&, cudaStream_t);
template void run_merge_attention_states<float>(Vesk_merge_params&, cudaStream_t);
