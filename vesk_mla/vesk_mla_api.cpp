// Operator functions: argument checks, planning and launches. The same source serves the GPU
// module and the simulated module; the device is reached only through platform/device_context.h
// and the launchers.
#include "vesk_mla_api.h"

#include <c10/util/Exception.h>
#include <torch/types.h>

#include "platform/device_context.h"
#include "vesk_fwd_mla_metadata.h"
#include "vesk_mla_params.h"

// ============================================================================== get_mla_metadata

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // Key lengths: device, contiguous, int32 (checked in this order). Only size(0) is used.
  TORCH_CHECK(vesk::device::holds(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The scheduler's shared arrays hold MaxBatchSize ints, num_splits needs batch_size + 1.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "seqlens_k must hold fewer than ", MaxBatchSize,
              " sequences, got ", seqlens_k.size(0));

  // One part per group of SMs that holds one attention block per query tile and key head, taken
  // from the device current at the call. All in 64 bits, so no operand is narrowed first.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k > 0, "num_heads_per_head_k must be positive, got ", num_heads_per_head_k);
  const int64_t sm_count = vesk::device::current_properties().multi_processor_count;
  const int64_t query_tiles = num_heads_per_head_k / 64 + (num_heads_per_head_k % 64 != 0);
  const int64_t num_sm_parts = sm_count / num_heads_k / query_tiles;
  TORCH_CHECK(num_sm_parts > 0, "no scheduler part fits: num_heads_k (", num_heads_k, ") x query tiles (",
              query_tiles, ") exceeds the device's ", sm_count, " multiprocessors");

  const auto options = seqlens_k.options();
  at::Tensor tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  vesk::device::Guard guard(seqlens_k);
  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.kv_block_size = 64;
  params.split_overhead_blocks = 5;
  params.num_sm_parts = static_cast<int>(num_sm_parts);
  get_mla_metadata_func(params, vesk::device::current_stream());
  return {tile_scheduler_metadata, num_splits};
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
