// The GPU unit append_sm90.cu, compiled by the host compiler over the simulated device.
#include "vesk_mla/instantiations/append_sm90.cu"
