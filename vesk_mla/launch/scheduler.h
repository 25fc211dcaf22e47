// Launcher of the tile scheduler kernel (declared in launch/launchers.h). Included by the one
// unit per build that also defines the kernel.
#pragma once

#include "vesk_mla/config.h"
#include "vesk_mla/kernels/scheduler.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/runtime.h"

// The kernel trusts the batch limit, so it is checked before every launch. A launch error comes
// from the launch itself or, failing that, from the runtime's last error.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  void* args[] = {&params};
  VESK_HOST_ASSERT(params.batch_size < MaxBatchSize);
  const cudaError_t launched =
      vesk::rt::cudaLaunchKernel(get_mla_metadata_kernel, dim3(1), dim3(32), args, 0, stream);
  VESK_CUDA_CHECK(launched != cudaSuccess ? launched : vesk::rt::cudaGetLastError());
}
