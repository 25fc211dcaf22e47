// The split capacities of the combine and merge kernels, and the merge kernel's launcher (declared
// in launch/launchers.h, instantiated in instantiations/merge_sm90.cu).
#pragma once

#include <cstdint>
#include <type_traits>

#include "vesk_mla/config.h"
#include "vesk_mla/kernels/combine.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/runtime.h"

namespace vesk::launch {

// The combine and merge kernels' capacities (parts of one row): every multiple of
// kCombineCapacityStep up to kMaxSmParts, the most scheduler parts the operators accept.
inline constexpr int kCombineCapacityStep = 32;
static_assert(vesk::config::kMaxSmParts % kCombineCapacityStep == 0,
              "the largest combine capacity must be kMaxSmParts");

// Calls launch(std::integral_constant<int, C>{}) for the smallest capacity C from Capacity up that
// covers `parts`; more than kMaxSmParts parts is a launch invariant violated.
template <int Capacity, typename Launch>
void with_capacity_up_to(int parts, Launch&& launch) {
  if (parts <= Capacity) {
    launch(std::integral_constant<int, Capacity>{});
  } else if constexpr (Capacity < vesk::config::kMaxSmParts) {
    with_capacity_up_to<Capacity + kCombineCapacityStep>(parts, launch);
  } else {
    VESK_HOST_ASSERT(false);
  }
}

}  // namespace vesk::launch

template <typename Element>
void run_merge_attention_states(Vesk_merge_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.num_parts >= 1 && params.num_parts <= vesk::config::kMaxSmParts);
  VESK_HOST_ASSERT(params.num_rows >= 0 && params.num_rows < (int64_t(1) << 31));
  if (params.num_rows == 0) return;
  void* args[] = {&params};
  vesk::launch::with_capacity_up_to<vesk::launch::kCombineCapacityStep>(
      params.num_parts, [&](auto capacity) {
        VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(
            &vesk::vesk_merge_attention_states_kernel<Element, decltype(capacity)::value>,
            dim3(unsigned(params.num_rows)), dim3(vesk::kCombineThreads), args, 0, stream));
        VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
      });
}
