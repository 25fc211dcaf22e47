// The GPU translation unit vesk_fwd_mla_bf16_sm90.cu, compiled by the host compiler over the simulated device.
#include "vesk_fwd_mla_bf16_sm90.cu"
