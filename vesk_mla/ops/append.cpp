// append_kvcache_mla: writes new tokens into a 16-bit or an FP8 cache in place.
#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>

#include <utility>
// CUTLASS's platform header uses CUDA vector types that CUDA 13 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cutlass/numeric_types.h>
#pragma GCC diagnostic pop
#include <torch/types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/ops/checked_mode.h"
#include "vesk_mla/ops/checks.h"
#include "vesk_mla/ops/operators.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"

namespace {

// Picks the append launcher for one pair of element types. Input is the 16-bit type of the
// incoming rows and Slot the integer type of the slot indices; fp8 is a runtime flag because it
// chooses between two launchers, not a type. append_kvcache_mla settles all three from tensors it
// has already checked, and launch_or_raise runs the chosen launch.
template <typename Input, typename Slot>
void run_append(bool fp8, Vesk_append_params& params, cudaStream_t stream) {
  vesk::ops::launch_or_raise([&] {
    if (fp8) {
      run_append_kvcache_fp8<Input, Slot>(params, stream);
    } else {
      run_append_kvcache<Input, Slot>(params, stream);
    }
  });
}

}  // namespace

// Works in three stages: check every argument against kcache and the configured sizes, describe
// the call in a parameter record of raw pointers and strides, then dispatch on the input and slot
// types. The record carries no dtypes or shapes, so whatever the launch relies on must be
// established by the checks first.
void append_kvcache_mla(at::Tensor& kcache, const at::Tensor& latent, const at::Tensor& rope,
                        const at::Tensor& slots) {
  using vesk::config::kFp8RowBytes;
  using vesk::config::kHeadSize;
  using vesk::config::kHeadSizeV;
  using vesk::config::kPageBlockSize;
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(latent);
  CHECK_DEVICE(rope);
  CHECK_DEVICE(slots);
  const auto cache_type = kcache.scalar_type();
  const bool fp8 = cache_type == at::kFloat8_e4m3fn || cache_type == at::kByte;
  TORCH_CHECK(
      fp8 || cache_type == at::kBFloat16 || cache_type == at::kHalf,
      "kcache must have dtype bfloat16, float16, or float8_e4m3fn/uint8 for the FP8 cache, got ",
      kcache.dtype());
  // Columns are counted in cache elements: bytes for an FP8 row, 16-bit values otherwise.
  const int64_t row_size = fp8 ? kFp8RowBytes : kHeadSize;
  TORCH_CHECK(kcache.dim() == 4 && kcache.size(1) == kPageBlockSize && kcache.size(2) == 1 &&
                  kcache.size(3) == row_size,
              "kcache must have shape (num_blocks, ", kPageBlockSize, ", 1, ", row_size,
              ") for dtype ", kcache.dtype(), ", got ", kcache.sizes());
  TORCH_CHECK(kcache.stride(-1) == 1, "kcache must have contiguous last dimension");
  // Rows that share memory (a stride-0 expand) would take several tokens each and lose all but one,
  // so the written tensor is refused as PyTorch's in-place operations refuse it.
  at::assert_no_internal_overlap(kcache);

  TORCH_CHECK(latent.dim() == 2 && latent.size(1) == kHeadSizeV, "latent must have shape (n, ",
              kHeadSizeV, "), got ", latent.sizes());
  // The token count comes from latent; rope and slots must match it, one row and one slot per
  // token.
  const int64_t n = latent.size(0);
  // Latent and rope columns together make up one full head of kHeadSize values.
  TORCH_CHECK(rope.dim() == 2 && rope.size(0) == n && rope.size(1) == kHeadSize - kHeadSizeV,
              "rope must have shape (", n, ", ", kHeadSize - kHeadSizeV, "), got ", rope.sizes());
  TORCH_CHECK(latent.stride(-1) == 1 && rope.stride(-1) == 1,
              "latent and rope must have contiguous last dimensions");
  if (fp8) {
    TORCH_CHECK(latent.scalar_type() == at::kBFloat16 || latent.scalar_type() == at::kHalf,
                "latent must have dtype bfloat16 or float16 for the FP8 cache, got ",
                latent.dtype());
  } else {
    // The 16-bit path has a single Input type for source and cache, so the dtypes must be equal;
    // only the FP8 path takes inputs of another type than the cache.
    TORCH_CHECK(latent.dtype() == kcache.dtype(), "latent must have kcache's dtype (",
                kcache.dtype(), "), got ", latent.dtype());
  }
  TORCH_CHECK(rope.dtype() == latent.dtype(), "rope must have latent's dtype (", latent.dtype(),
              "), got ", rope.dtype());

  TORCH_CHECK(slots.scalar_type() == at::kLong || slots.scalar_type() == at::kInt,
              "slots must have dtype int64 or int32, got ", slots.dtype());
  TORCH_CHECK(slots.dim() == 1 && slots.size(0) == n, "slots must have shape (", n, "), got ",
              slots.sizes());
  CHECK_CONTIGUOUS(slots);

  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor*>{"latent", &latent},
                                {"rope", &rope},
                                {"slots", &slots}}) {
    TORCH_CHECK(t->device() == kcache.device(), name, " must be on kcache's device (",
                kcache.device(), "), got ", t->device());
  }
  // For example, a packed 16-bit cache row of 576 values is 1152 bytes, or 72 times 16, and
  // passes.
  TORCH_CHECK(vesk::ops::aligned_16(kcache, 3) && vesk::ops::aligned_16(latent, 1) &&
                  vesk::ops::aligned_16(rope, 1),
              "kcache, latent and rope must start on 16-byte boundaries with row strides that are "
              "multiples "
              "of 16 bytes");
  // The record stores the count as an int: 2^31 would not fit in the cast below.
  TORCH_CHECK(n < (int64_t(1) << 31), "append_kvcache_mla takes fewer than 2^31 tokens, got ", n);

  // Rows over all pages, in 64 bits so that a large cache cannot overflow the product.
  const int64_t num_slots = kcache.size(0) * kPageBlockSize;
  if (vesk::ops::checked_mode()) vesk::ops::check_slots(slots, num_slots);
  // An empty append still goes through all the checks above, but launches nothing.
  if (n == 0) return;

  // Must precede current_stream, which depends on the current device, and stay alive through the
  // launch.
  vesk::context::Guard guard(kcache);
  vesk::context::LaunchBuffers buffers;
  buffers.add(kcache, "kcache").add(latent, "latent").add(rope, "rope").add(slots, "slots");
  Vesk_append_params params{};
  params.cache_ptr = kcache.data_ptr();
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.slots_ptr = slots.data_ptr();
  params.num_tokens = static_cast<int>(n);
  params.num_slots = num_slots;
  // Strides are in elements, as PyTorch reports them, not in bytes.
  params.cache_block_stride = kcache.stride(0);
  params.cache_row_stride = kcache.stride(1);
  params.latent_row_stride = latent.stride(0);
  params.rope_row_stride = rope.stride(0);

  const cudaStream_t stream = vesk::context::current_stream();
  // Latent decides for rope too, since their dtypes are equal. The checks leave only bfloat16 and
  // float16, so false means float16.
  const bool bf16 = latent.scalar_type() == at::kBFloat16;
  const bool int64_slots = slots.scalar_type() == at::kLong;
  using bf16_t = cutlass::bfloat16_t;
  using f16_t = cutlass::half_t;
  if (bf16) {
    int64_slots ? run_append<bf16_t, int64_t>(fp8, params, stream)
                : run_append<bf16_t, int32_t>(fp8, params, stream);
  } else {
    int64_slots ? run_append<f16_t, int64_t>(fp8, params, stream)
                : run_append<f16_t, int32_t>(fp8, params, stream);
  }
}
