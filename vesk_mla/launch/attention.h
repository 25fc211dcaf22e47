// Launcher of the split-KV decoding attention: the attention kernel and then the combine kernel
// of one call, on one stream. Instantiated per element type in instantiations/.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "vesk_mla/config.h"
#include "vesk_mla/kernels/attention.h"
#include "vesk_mla/kernels/combine.h"
#include "vesk_mla/launch/combine.h"
#include "vesk_mla/kernels/traits.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/runtime.h"

namespace vesk::launch {

// Raises the dynamic shared-memory limit of `Kernel` to `bytes` on the current device, once per
// kernel, device (and device generation) rather than on every call: the attribute stays set, and
// the call costs host time on every decoded layer. Devices past 63 are set every time.
template <auto Kernel>
void set_max_dynamic_smem_once(int bytes) {
  static std::atomic<std::uint64_t> devices_set{0};
  static std::atomic<unsigned> generation{0};
  int device = 0;
  VESK_CUDA_CHECK(vesk::rt::cudaGetDevice(&device));
  const unsigned now = vesk::rt::device_generation();
  if (generation.exchange(now) != now) devices_set.store(0);
  const std::uint64_t bit = device >= 0 && device < 64 ? std::uint64_t(1) << device : 0;
  if (bit != 0 && (devices_set.load() & bit) != 0) return;
  VESK_CUDA_CHECK(
      vesk::rt::cudaFuncSetAttribute(Kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes));
  devices_set.fetch_or(bit);
}

template <auto Kernel>
struct KernelOf {
  static constexpr auto kernel = Kernel;
};

// Enqueues the attention kernel and then the combine kernel of one call on `stream`.
template <typename Kernel_traits, typename SharedStorage>
void launch_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  VESK_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int smem_size = int(sizeof(SharedStorage));
  static_assert(Kernel_traits::kSmallRows || smem_size == 230400,
                "query tile, two key tiles, P and the rescale slots");
  void* args[] = {&params};

  auto launch_attention = [&](auto of) {
    constexpr auto kernel = decltype(of)::kernel;
    set_max_dynamic_smem_once<kernel>(smem_size);
    VESK_CUDA_CHECK(
        vesk::rt::cudaLaunchKernel(kernel, dim3(num_m_block, params.num_heads, params.num_sm_parts),
                                   dim3(Kernel_traits::kNThreads, 1, 1), args, smem_size, stream));
    VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
  };
  if constexpr (Kernel_traits::kGatherKeys) {
    // Sparse attention has no causal instance: the indices say which keys a query sees.
    VESK_HOST_ASSERT(!params.is_causal);
    launch_attention(
        KernelOf<&vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>>{});
  } else if (params.is_causal) {
    launch_attention(
        KernelOf<&vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>>{});
  } else {
    launch_attention(
        KernelOf<&vesk::vesk_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>>{});
  }

  using Element = typename Kernel_traits::Element;
  using ElementAccum = typename Kernel_traits::ElementAccum;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  const dim3 grid_combine(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
  with_capacity_up_to<kCombineCapacityStep>(params.num_sm_parts, [&](auto capacity) {
    VESK_CUDA_CHECK(vesk::rt::cudaLaunchKernel(
        &vesk::vesk_fwd_splitkv_mla_combine_kernel<Element, ElementAccum, index_t, kHeadDimV,
                                                   decltype(capacity)::value>,
        grid_combine, dim3(vesk::kCombineThreads, 1, 1), args, 0, stream));
    VESK_CUDA_CHECK(vesk::rt::cudaGetLastError());
  });
}

// The attention traits of the one configuration, for query and cache element T.
template <typename T>
using AttentionTraits =
    Vesk_fwd_kernel_traits_mla<vesk::config::kHeadSize, vesk::config::kQueryRowsPerTile,
                               vesk::config::kPageBlockSize, vesk::config::kAttentionWarps, T,
                               vesk::config::kHeadSizeV>;

}  // namespace vesk::launch

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Headdim == vesk::config::kHeadSize);
  // The assertion's text names the number: d_v == kHeadSizeV.
  static_assert(vesk::config::kHeadSizeV == 512);
  VESK_HOST_ASSERT(params.d_v == 512);
  VESK_HOST_ASSERT(params.k_ptr == params.v_ptr);  // the value of a key is its first 512 columns
  if (params.seqlen_q <= vesk::config::kSmallRowsMax) {
    run_mha_fwd_splitkv_mla_small<T, false>(params, stream);
    return;
  }
  run_mha_fwd_splitkv_mla_padded<T, false>(params, stream);
}

// The same attention over the FP8 key cache (rows of config.h's 656-byte format, strides in
// bytes) for a T query: the kernel dequantises each key tile to T in shared memory.
template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(vesk::config::kHeadSizeV == 512);
  VESK_HOST_ASSERT(params.d_v == 512);
  VESK_HOST_ASSERT(params.k_ptr == params.v_ptr);  // the value of a key is its dequantised latent
  if (params.seqlen_q <= vesk::config::kSmallRowsMax) {
    run_mha_fwd_splitkv_mla_small<T, true>(params, stream);
    return;
  }
  run_mha_fwd_splitkv_mla_padded<T, true>(params, stream);
}

// The padded kernel (64 query rows per block) of either cache, whatever the number of rows.
template <typename T, bool Fp8Keys>
void run_mha_fwd_splitkv_mla_padded(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  using Base = vesk::launch::AttentionTraits<T>;
  using Kernel_traits = std::conditional_t<Fp8Keys, Vesk_fwd_kernel_traits_mla_fp8<Base>, Base>;
  vesk::launch::launch_splitkv_mla<Kernel_traits, vesk::SharedStorageMLA<Kernel_traits>>(params,
                                                                                         stream);
}

// Sparse attention over gathered keys (params.indices_ptr: one cache slot per key of each
// (sequence, token) pair, the record's "sequences") from the 16-bit cache of T (kFp8 false) or
// the FP8 cache, for a T query: the small-row kernel up to config::kSmallRowsMax heads, else the
// padded one.
template <typename T, bool kFp8>
void run_mha_fwd_splitkv_mla_sparse(Vesk_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(vesk::config::kHeadSizeV == 512);
  VESK_HOST_ASSERT(params.d_v == 512);
  VESK_HOST_ASSERT(params.k_ptr == params.v_ptr);
  VESK_HOST_ASSERT(params.indices_ptr != nullptr && params.tokens_per_sequence > 0);
  if (params.seqlen_q <= vesk::config::kSmallRowsMax) {  // a pair's rows are its heads
    run_mha_fwd_splitkv_mla_sparse_small<T, kFp8>(params, stream);
    return;
  }
  using Base = vesk::launch::AttentionTraits<T>;
  using Cache = std::conditional_t<kFp8, Vesk_fwd_kernel_traits_mla_fp8<Base>, Base>;
  using Kernel_traits = Vesk_fwd_kernel_traits_mla_sparse<Cache>;
  vesk::launch::launch_splitkv_mla<Kernel_traits, vesk::SharedStorageMLA<Kernel_traits>>(params,
                                                                                         stream);
}
