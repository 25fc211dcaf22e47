// The GPU translation unit vesk_fwd_mla_metadata.cu, compiled by the host compiler over the simulated device.
#include "vesk_fwd_mla_metadata.cu"
