// The GPU unit merge_sm90.cu, compiled by the host compiler over the simulated device.
#include "vesk_mla/instantiations/merge_sm90.cu"
