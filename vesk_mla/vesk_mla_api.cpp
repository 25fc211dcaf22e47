// Operator functions: argument checks, planning and launches. The same source serves the GPU
// module and the simulated module; the device is reached only through platform/device_context.h
// and the launchers.
#include "vesk_mla_api.h"

#include <c10/util/Exception.h>

#include "platform/device_context.h"
#include "vesk_fwd_mla_metadata.h"
#include "vesk_mla_params.h"

// ============================================================================== get_mla_metadata

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(false, "get_mla_metadata is being written");
}

// =========================================================================== mha_fwd_kvcache_mla

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  TORCH_CHECK(false, "mha_fwd_kvcache_mla is being written");
}
