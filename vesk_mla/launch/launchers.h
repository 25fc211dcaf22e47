// Entries of the launch layer, torch-free: the tile scheduler and the split-KV decoding attention
// (attention kernel, then combine kernel) of one filled record, and the cache append, each
// enqueued on `stream`.
// Defined in launch/scheduler.h, launch/attention.h and launch/append.h; instantiated in
// instantiations/ for cutlass::bfloat16_t and cutlass::half_t with head size 576.
#pragma once

#include <driver_types.h>  // cudaStream_t (the toolkit's header serves both builds)

#include <cutlass/numeric_types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/params.h"

// Plans one batch: launches get_mla_metadata_kernel (one warp) on `stream`. Throws
// vesk::LaunchError (platform/runtime.h) if the batch is too large or the launch fails.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

// Throws vesk::LaunchError when a launch invariant does not hold or a launch fails.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Vesk_fwd_mla_params& params, cudaStream_t stream);

// The same over the FP8 key cache (kcache rows of config.h's 656-byte format; the record's key
// strides count bytes); instantiated for the same two query types.
template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Vesk_fwd_mla_params& params, cudaStream_t stream);

// The small-row path (8 .. 32 folded query rows per key head; launch/attention_small.h): the two
// entries above send a call with at most config::kSmallRowsMax rows there. Fp8Keys selects the
// cache.
template <typename T, bool Fp8Keys>
void run_mha_fwd_splitkv_mla_small(Vesk_fwd_mla_params& params, cudaStream_t stream);

// The padded kernel (64 query rows per block) whatever the row count: the entries above for more
// than config::kSmallRowsMax rows; instantiated beside them.
template <typename T, bool Fp8Keys>
void run_mha_fwd_splitkv_mla_padded(Vesk_fwd_mla_params& params, cudaStream_t stream);

// The attention instances are compiled once, in instantiations/: a unit that also sees the
// launcher's definition (launch/attention.h, e.g. a test) links to them instead of compiling every
// kernel again. A new instance is declared here beside its definition there.
extern template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vesk::config::kHeadSize>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla<cutlass::half_t, vesk::config::kHeadSize>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(Vesk_fwd_mla_params&,
                                                                      cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(Vesk_fwd_mla_params&,
                                                                  cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_padded<cutlass::bfloat16_t, false>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_padded<cutlass::half_t, false>(Vesk_fwd_mla_params&,
                                                                            cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_padded<cutlass::bfloat16_t, true>(Vesk_fwd_mla_params&,
                                                                               cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_padded<cutlass::half_t, true>(Vesk_fwd_mla_params&,
                                                                           cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_small<cutlass::bfloat16_t, false>(Vesk_fwd_mla_params&,
                                                                               cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_small<cutlass::half_t, false>(Vesk_fwd_mla_params&,
                                                                           cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_small<cutlass::bfloat16_t, true>(Vesk_fwd_mla_params&,
                                                                              cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_small<cutlass::half_t, true>(Vesk_fwd_mla_params&,
                                                                          cudaStream_t);

// Sparse attention: the record's sequences are (sequence, query token) pairs whose keys are the
// cache slots of params.indices_ptr (see launch/record.h); over the 16-bit cache of T (kFp8 false)
// or the FP8 cache; no causal instance. Instantiated for the same two query types.
template <typename T, bool kFp8>
void run_mha_fwd_splitkv_mla_sparse(Vesk_fwd_mla_params& params, cudaStream_t stream);
extern template void run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t, false>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t, false>(Vesk_fwd_mla_params&,
                                                                            cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t, true>(Vesk_fwd_mla_params&,
                                                                               cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t, true>(Vesk_fwd_mla_params&,
                                                                           cudaStream_t);
// Its small-row path (launch/attention_small.h), instantiated beside it.
template <typename T, bool kFp8>
void run_mha_fwd_splitkv_mla_sparse_small(Vesk_fwd_mla_params& params, cudaStream_t stream);
extern template void run_mha_fwd_splitkv_mla_sparse_small<cutlass::bfloat16_t, false>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse_small<cutlass::half_t, false>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse_small<cutlass::bfloat16_t, true>(
    Vesk_fwd_mla_params&, cudaStream_t);
extern template void run_mha_fwd_splitkv_mla_sparse_small<cutlass::half_t, true>(
    Vesk_fwd_mla_params&, cudaStream_t);

// Writes params.num_tokens tokens into a paged cache at their slots (Slot int64_t or int32_t),
// enqueued on `stream`: run_append_kvcache copies 16-bit rows of Element (cache, latent and rope
// share it); run_append_kvcache_fp8 quantises latent and rope of Input (bf16 or fp16) into FP8
// rows. Throws vesk::LaunchError when the launch fails. Defined in launch/append.h.
template <typename Element, typename Slot>
void run_append_kvcache(Vesk_append_params& params, cudaStream_t stream);
template <typename Input, typename Slot>
void run_append_kvcache_fp8(Vesk_append_params& params, cudaStream_t stream);

#if defined(VESK_KERNEL)  // code that includes platform/device.h first also sees the kernel
VESK_KERNEL(32) get_mla_metadata_kernel(Mla_metadata_params params);
#endif

// Merges params.num_parts (1 .. config::kMaxSmParts) partial attention states of each of
// params.num_rows rows by their log-sum-exps (kernels/combine.h), enqueued on `stream`; Element
// (cutlass::bfloat16_t, cutlass::half_t or float) is the type of the parts' and merged rows.
// Throws vesk::LaunchError when the launch fails. Defined in launch/combine.h.
template <typename Element>
void run_merge_attention_states(Vesk_merge_params& params, cudaStream_t stream);
