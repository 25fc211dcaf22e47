// Entry of the split-KV decoding attention: one call enqueues the attention kernel and the
// combine kernel for a filled record on `stream`. Instantiated for cutlass::bfloat16_t and
// cutlass::half_t with head size 576 (vesk_fwd_mla_bf16_sm90.cu, vesk_fwd_mla_fp16_sm90.cu).
#pragma once

#include <driver_types.h>  // cudaStream_t

#include "vesk_mla_params.h"

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream);
