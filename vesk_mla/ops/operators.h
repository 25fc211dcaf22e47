// The operator functions behind the registered operators (defined in ops/metadata.cpp,
// ops/attention.cpp, ops/sparse.cpp, ops/append.cpp and ops/merge.cpp).
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <vector>

#include "vesk_mla/params.h"

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);

// mha_fwd_kvcache_mla over the FP8 key cache: kcache [num_blocks, 64, num_heads_k, 656] of
// dtype float8_e4m3fn or uint8 (config.h's row format); the value of a key is its dequantised
// latent (no value cache). Same checks, folding, plan and results otherwise.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

// The out= forms of the three attention operators: the same checks, plan and results, written
// into the caller's out [batch_size, seqlen_q, num_heads, head_size_v] (q's dtype) and lse_out
// float32 [batch_size, num_heads, seqlen_q] (shape, dtype and device checked before anything is
// written; out's rows on 16-byte boundaries). Nothing is allocated for the results where the
// buffers have the kernels' layout; the split accumulators are still allocated per call.
void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                             const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal,
                             const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, at::Tensor& out, at::Tensor& lse_out);
void mha_fwd_kvcache_mla_fp8_out(const at::Tensor& q, const at::Tensor& kcache,
                                 const int64_t head_size_v, const at::Tensor& seqlens_k,
                                 const at::Tensor& block_table, const double softmax_scale,
                                 bool is_causal, const at::Tensor& tile_scheduler_metadata,
                                 const at::Tensor& num_splits, at::Tensor& out,
                                 at::Tensor& lse_out);

// Everything mha_fwd_kvcache_mla does before its launch (checks, folding, allocations), then the
// filled record instead of the launch. The simulated module exposes it to tests of the record.
Vesk_fwd_mla_params mha_fwd_kvcache_mla_record(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits);

// Sparse attention (ops/sparse.cpp): q [batch, seqlen_q, heads, 576] bf16/fp16 against the keys
// each token names: indices int32 [batch, seqlen_q, topk] of cache slots (page * 64 + row;
// negative: no key), of which the first topk_length[b] (int32 [batch], optional; all topk without
// it) are keys. kcache is the 16-bit cache of q's dtype [num_blocks, 64, 1, 576] or the FP8 cache
// [num_blocks, 64, 1, 656]. The plan is get_mla_metadata's over batch * seqlen_q "sequences" (the
// (sequence, token) pairs, in order) of those key counts with num_heads_per_head_k = heads. Returns
// out [batch, seqlen_q, heads, 512] and lse [batch, heads, seqlen_q].
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache,
                                                   const at::Tensor& indices,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits);

void mha_fwd_kvcache_mla_sparse_out(const at::Tensor& q, const at::Tensor& kcache,
                                    const at::Tensor& indices,
                                    const std::optional<at::Tensor>& topk_length,
                                    const double softmax_scale,
                                    const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, at::Tensor& out,
                                    at::Tensor& lse_out);

// Writes n new tokens into a paged cache: latent [n, 512] and rope [n, 64] at slots [n]
// (int64 or int32; slot = page * 64 + row; a negative slot skips its token). kcache is
// [num_blocks, 64, 1, 576] of bf16/fp16 (latent and rope of its dtype) or the FP8 cache
// [num_blocks, 64, 1, 656] of float8_e4m3fn/uint8 (latent and rope bf16 or fp16, quantised).
// Checked mode raises on a slot past the cache and on a slot named twice; unchecked the kernel
// skips slots past the cache.
void append_kvcache_mla(at::Tensor& kcache, const at::Tensor& latent, const at::Tensor& rope,
                        const at::Tensor& slots);

// Merges k partial attention states of the same rows by their log-sum-exps (ops/merge.cpp):
// out_parts [k, *rows, 512] of bfloat16, float16 or float32 (1 <= k <= 160, at most three row
// dimensions, any strides with the last dimension contiguous) and lse_parts float32 [k, *rows]
// (any strides), lse +inf (or -inf) marking a part without keys. Returns the merged out [*rows,
// 512] of out_parts' dtype and lse float32 [*rows] (+inf and out 0 where every part is empty; NaN
// where a part's lse is NaN), laid out as the first part where it is dense.
std::vector<at::Tensor> merge_attention_states(const at::Tensor& out_parts,
                                               const at::Tensor& lse_parts);
