// get_mla_metadata: the key lengths' checks, the part count of the current device and the
// scheduler's launch.
#include <c10/util/Exception.h>
#include <torch/types.h>

#include <vector>

#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_mla/ops/checked_mode.h"
#include "vesk_mla/ops/checks.h"
#include "vesk_mla/ops/heuristics.h"
#include "vesk_mla/ops/operators.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"

// Turns a batch of key lengths into the plan the attention operators take: a table of part records
// and the split counts. Arguments are validated first, then the part count is derived from the
// current device, both outputs are allocated, and the scheduler launch fills them. The plan is
// therefore tied to these lengths, head counts and device, and checked mode later compares it on
// that basis.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // Key lengths: device, contiguous, int32 (checked in this order). Only size(0) is used.
  CHECK_DEVICE(seqlens_k);
  // The launch record carries only a raw pointer and a count, so strides would be lost.
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size), got ", seqlens_k.dim(),
              " dimensions");
  // The narrowed value is not used until the size check below has passed.
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The scheduler's shared arrays hold MaxBatchSize ints, num_splits needs batch_size + 1.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "seqlens_k must hold fewer than ", MaxBatchSize,
              " sequences (the scheduler kernel's shared arrays hold the batch's ", MaxBatchSize,
              " split counts; split larger batches into several plans and calls), got ",
              seqlens_k.size(0));

  // Parts for the device current at the call.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  // Both head counts must be positive before num_sm_parts divides by them.
  TORCH_CHECK(num_heads_per_head_k > 0, "num_heads_per_head_k must be positive, got ",
              num_heads_per_head_k);
  const int64_t sm_count = vesk::context::current_properties().multi_processor_count;
  const int64_t num_sm_parts = vesk::ops::num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k);
  // Integer division yields zero when one group does not fit: 8 multiprocessors with 16 key heads
  // give 8 / 16 = 0.
  TORCH_CHECK(num_sm_parts > 0, "no scheduler part fits: num_heads_k (", num_heads_k,
              ") x query tiles (", vesk::ops::query_tiles(num_heads_per_head_k),
              ") exceeds the device's ", sm_count,
              " multiprocessors (the attention grid holds one block per query tile, key head and "
              "part: at most ",
              64 * (sm_count / num_heads_k), " query rows per key head fit one call here)");

  // Both outputs inherit int32 and the device from seqlens_k, which is why its dtype is checked
  // above.
  const auto options = seqlens_k.options();
  at::Tensor tile_scheduler_metadata =
      at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  // One entry more than there are sequences, so an empty batch still gets one.
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  // Runs before the launch, so a negative length raises an error instead of reaching the
  // scheduler.
  if (vesk::ops::checked_mode()) vesk::ops::check_lengths_non_negative(seqlens_k);

  vesk::context::Guard guard(seqlens_k);
  vesk::context::LaunchBuffers buffers;
  buffers.add(seqlens_k, "seqlens_k")
      .add(tile_scheduler_metadata, "tile_scheduler_metadata")
      .add(num_splits, "num_splits");
  Mla_metadata_params params = vesk::launch::make_scheduler_record(
      seqlens_k.data_ptr<int>(), batch_size, tile_scheduler_metadata.data_ptr<int>(),
      num_splits.data_ptr<int>(), static_cast<int>(num_sm_parts));
  // A vesk::LaunchError from the launcher leaves here as a c10::Error, like the argument checks.
  vesk::ops::launch_or_raise(
      [&] { get_mla_metadata_func(params, vesk::context::current_stream()); });
  // Callers rely on this order: part records first, split counts second.
  return {tile_scheduler_metadata, num_splits};
}
