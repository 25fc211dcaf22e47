// Argument checks shared by the operator functions (each names the argument in its message), the
// alignment the kernels' 16-byte copies need, and launch failures raised as check errors.
#pragma once

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "vesk_mla/config.h"
#include "vesk_mla/platform/device_context.h"
#include "vesk_mla/platform/runtime.h"

// The device word is that of the build: "CUDA" for the GPU module, the CPU tensors of the
// simulated device otherwise.
#define CHECK_DEVICE(x) TORCH_CHECK(vesk::context::holds(x), #x " must be on " VESK_DEVICE_NAME)
#define CHECK_CONTIGUOUS(x) TORCH_CHECK((x).is_contiguous(), #x " must be contiguous")
#define CHECK_SHAPE(x, ...)                                  \
  TORCH_CHECK((x).sizes() == at::IntArrayRef({__VA_ARGS__}), \
              #x " must have shape (" #__VA_ARGS__ ")")

namespace vesk::ops {

// Data starting on a 16-byte boundary with the strides of the first `dims` dimensions multiples
// of 16 bytes (a dimension of at most one index has no stride to respect): the kernels move rows
// with 16-byte copies, and a misaligned source would be a device fault that ends the context.
inline bool aligned_16(const at::Tensor& t, int dims) {
  bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0;
  for (int d = 0; d < dims; ++d)
    ok = ok && (t.size(d) <= 1 || (t.stride(d) * t.element_size()) % 16 == 0);
  return ok;
}

// The plan's part records as the attention operators read them: [parts, 8] int32, contiguous,
// 1 to kMaxSmParts parts, on the device.
inline void check_scheduler_metadata(const at::Tensor& tile_scheduler_metadata) {
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2,
              "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
              "), got ", tile_scheduler_metadata.dim(), " dimensions");
  const int64_t parts = tile_scheduler_metadata.size(0);
  TORCH_CHECK(parts >= 1 && parts <= vesk::config::kMaxSmParts,
              "tile_scheduler_metadata must have between 1 and ", vesk::config::kMaxSmParts,
              " scheduler parts, got ", parts);

  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  CHECK_CONTIGUOUS(tile_scheduler_metadata);
}

// The launchers are torch-free and throw vesk::LaunchError; callers see c10::Error, same text.
template <class F>
void launch_or_raise(F&& launch) {
  try {
    launch();
  } catch (const vesk::LaunchError& e) {
    TORCH_CHECK(false, e.what());
  }
}

}  // namespace vesk::ops
