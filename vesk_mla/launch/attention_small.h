// Launcher of the small-row attention path: the kernel of traits_small.h with N = 16 (1 .. 16
// folded rows) or N = 32 (17 .. 32), then the combine kernel, as launch_splitkv_mla does for the
// padded kernel; over block-table pages (dense entries) or gathered slots (sparse attention).
// Instantiated per element type and cache in instantiations/attention_small_* (dense) and
// instantiations/attention_sparse_* (sparse).
#pragma once

#include <type_traits>

#include "vesk_mla/kernels/traits_small.h"
#include "vesk_mla/launch/attention.h"

namespace vesk::launch {

template <int N, typename T, bool Fp8Keys>
using SmallCacheTraits =
    std::conditional_t<Fp8Keys,
                       Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla_small<N, T>>,
                       Vesk_fwd_kernel_traits_mla_small<N, T>>;
template <int N, typename T, bool Fp8Keys, bool Gather>
using SmallTraits =
    std::conditional_t<Gather, Vesk_fwd_kernel_traits_mla_sparse<SmallCacheTraits<N, T, Fp8Keys>>,
                       SmallCacheTraits<N, T, Fp8Keys>>;

template <typename T, bool Fp8Keys, bool Gather>
void launch_small(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.seqlen_q >= 1 && params.seqlen_q <= vesk::config::kSmallRowsMax);
  auto launch = [&](auto rows) {
    using Kernel_traits = SmallTraits<decltype(rows)::value, T, Fp8Keys, Gather>;
    launch_splitkv_mla<Kernel_traits, vesk::SharedStorageMLASmall<Kernel_traits>>(params, stream);
  };
  if (params.seqlen_q <= 16)
    launch(std::integral_constant<int, 16>{});
  else
    launch(std::integral_constant<int, 32>{});
}

}  // namespace vesk::launch

template <typename T, bool Fp8Keys>
void run_mha_fwd_splitkv_mla_small(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  // Gathered keys have their own entry (run_mha_fwd_splitkv_mla_sparse_small).
  VESK_HOST_ASSERT(params.indices_ptr == nullptr);
  vesk::launch::launch_small<T, Fp8Keys, false>(params, stream);
}

template <typename T, bool kFp8>
void run_mha_fwd_splitkv_mla_sparse_small(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.indices_ptr != nullptr && params.tokens_per_sequence > 0);
  vesk::launch::launch_small<T, kFp8, true>(params, stream);
}
