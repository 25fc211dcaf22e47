// Launchers of the append kernels (declared in launch/launchers.h). Included by the one unit per
// build that also defines the kernels.
#pragma once

#include <cstdint>

#include "vesk_mla/kernels/append.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/runtime.h"

namespace vesk::launch {

// One block per kAppendTokensPerBlock tokens; nothing is launched for zero tokens.
template <auto Kernel>
void launch_append(Vesk_append_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.num_tokens >= 0);
  if (params.num_tokens == 0) return;
  const int64_t blocks =
      (int64_t(params.num_tokens) + kAppendTokensPerBlock - 1) / kAppendTokensPerBlock;
  void* args[] = {&params};
  VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(Kernel, dim3(unsigned(blocks)), dim3(kAppendThreads),
                                             args, 0, stream));
  VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
}

}  // namespace vesk::launch

template <typename Element, typename Slot>
void run_append_kvcache(Vesk_append_params& params, cudaStream_t stream) {
  vesk::launch::launch_append<&vesk::vesk_append_kvcache_kernel<Element, Slot>>(params, stream);
}

template <typename Input, typename Slot>
void run_append_kvcache_fp8(Vesk_append_params& params, cudaStream_t stream) {
  vesk::launch::launch_append<&vesk::vesk_append_kvcache_fp8_kernel<Input, Slot>>(params, stream);
}
