// Argument checks shared by the operator functions (each names the argument in its message), the
// alignment the kernels' 16-byte copies need, and launch failures raised as check errors.
#pragma once

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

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

// The kernels scale scores in float32: a scale that is not a finite float32 (inf, NaN, or a
// double such as 1e300 that overflows) would give an unsplit row a finite output with lse +inf,
// the value that means "no keys".
inline void check_softmax_scale(double softmax_scale) {
  TORCH_CHECK(std::fabs(softmax_scale) <= std::numeric_limits<float>::max(),
              "softmax_scale must be a finite float32 value, got ", softmax_scale);
}

// Pages of a cache as the kernels count them (int32): a larger cache would be narrowed to a
// wrong page count (no error, rows refused or all NaN).
inline int cache_pages(const at::Tensor& kcache) {
  TORCH_CHECK(kcache.size(0) <= std::numeric_limits<int>::max(), "kcache must have at most ",
              std::numeric_limits<int>::max(), " pages (kcache.size(0)), got ", kcache.size(0));
  return static_cast<int>(kcache.size(0));
}

// The message for an FP8-typed cache whose rows are not the FP8 row format.
inline std::string fp8_row_message(const at::Tensor& kcache) {
  return c10::str("kcache of dtype ", kcache.scalar_type(), " is the FP8 cache, whose rows are ",
                  vesk::config::kFp8RowBytes,
                  " bytes (512 e4m3 latent values, 4 float32 group scales, 64 bfloat16 rope "
                  "values), got rows of ",
                  kcache.size(-1), " (a 16-bit cache has q's dtype)");
}

// An out= buffer: on q's device, of `dtype` and `shape`. Checked before anything is written.
inline void check_output_buffer(const at::Tensor& t, const char* name, at::IntArrayRef shape,
                                at::ScalarType dtype, const at::Tensor& q) {
  TORCH_CHECK(t.device() == q.device(), name, " must be on q's device (", q.device(), "), got ",
              t.device());
  TORCH_CHECK(t.scalar_type() == dtype, name, " must have dtype ", dtype, ", got ",
              t.scalar_type());
  TORCH_CHECK(t.sizes() == shape, name, " must have shape ", shape, ", got ", t.sizes());
}

// The rows of an out= buffer as the kernels store them: 16-byte copies of contiguous columns.
inline void check_output_rows(const at::Tensor& out) {
  TORCH_CHECK(out.stride(-1) == 1, "out must have contiguous last dimension");
  TORCH_CHECK(aligned_16(out, 3),
              "out must start on a 16-byte boundary with strides that are multiples of 16 bytes");
}

// Both tensors of the plan given (None reaches the operators as an undefined tensor).
inline void check_plan_given(const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits) {
  TORCH_CHECK(tile_scheduler_metadata.defined(),
              "tile_scheduler_metadata is None: pass the plan that get_mla_metadata returned");
  TORCH_CHECK(num_splits.defined(),
              "num_splits is None: pass the plan that get_mla_metadata returned");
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
