// The GPU unit attention_sparse_fp16_sm90.cu, compiled by the host compiler over the simulated
// device.
#include "vesk_mla/instantiations/attention_sparse_fp16_sm90.cu"
