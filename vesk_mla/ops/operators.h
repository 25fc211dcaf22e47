// The two operator functions behind the registered operators.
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
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table,
                                                const double softmax_scale, bool is_causal,
                                                const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits);

// Everything mha_fwd_kvcache_mla does before its launch (checks, folding, allocations), then the
// filled record instead of the launch. The simulated module exposes it to tests of the record.
Vesk_fwd_mla_params mha_fwd_kvcache_mla_record(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits);
