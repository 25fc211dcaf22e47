// Launcher of the small-row attention path: the kernel of traits_small.h with N = 16 (1 .. 16
// folded rows) or N = 32 (17 .. 32), then the combine kernel, as launch_splitkv_mla does for the
// padded kernel. Instantiated per element type and cache in instantiations/attention_small_*.
#pragma once

#include <type_traits>

#include "vesk_mla/kernels/traits_small.h"
#include "vesk_mla/launch/attention.h"

namespace vesk::launch {

template <int N, typename T, bool Fp8Keys>
using SmallTraits =
    std::conditional_t<Fp8Keys,
                       Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla_small<N, T>>,
                       Vesk_fwd_kernel_traits_mla_small<N, T>>;

template <int N, typename T, bool Fp8Keys>
void launch_small(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Kernel_traits = SmallTraits<N, T, Fp8Keys>;
  launch_splitkv_mla<Kernel_traits, vesk::SharedStorageMLASmall<Kernel_traits>>(params, stream);
}

}  // namespace vesk::launch

template <typename T, bool Fp8Keys>
void run_mha_fwd_splitkv_mla_small(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.seqlen_q >= 1 && params.seqlen_q <= vesk::config::kSmallRowsMax);
  // No gathered key source here yet: sparse calls run the padded kernel.
  VESK_HOST_ASSERT(params.indices_ptr == nullptr);
  if (params.seqlen_q <= 16)
    vesk::launch::launch_small<16, T, Fp8Keys>(params, stream);
  else
    vesk::launch::launch_small<32, T, Fp8Keys>(params, stream);
}
