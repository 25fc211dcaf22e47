// The GPU unit scheduler_sm90.cu, compiled by the host compiler over the simulated device.
#include "vesk_mla/instantiations/scheduler_sm90.cu"
