// merge_attention_states: merges k partial attention states (out, lse) of the same rows.
#include <c10/util/Exception.h>

#include <vector>
// CUTLASS's platform header uses CUDA vector types that CUDA 13 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cutlass/numeric_types.h>
#pragma GCC diagnostic pop
#include <torch/types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/ops/checks.h"
#include "vesk_mla/ops/operators.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"

namespace {

// The row dimensions of `t` (its sizes and strides between the part dimension and `end`) padded
// in front with size-1 dimensions to three.
void row_layout(const at::Tensor& t, int64_t end, int64_t (&sizes)[3], int64_t (&strides)[3]) {
  const int64_t dims = end - 1;
  for (int64_t d = 0; d < 3; ++d) {
    const int64_t src = d - (3 - dims) + 1;
    sizes[d] = src >= 1 ? t.size(src) : 1;
    strides[d] = src >= 1 ? t.stride(src) : 0;
  }
}

// Four consecutive elements of every row start on a boundary of four elements.
bool rows_aligned_4(const at::Tensor& t, int64_t dims) {
  bool ok = reinterpret_cast<uintptr_t>(t.data_ptr()) % (4 * t.element_size()) == 0;
  for (int64_t d = 0; d < dims; ++d) ok = ok && (t.size(d) <= 1 || t.stride(d) % 4 == 0);
  return ok;
}

}  // namespace

std::vector<at::Tensor> merge_attention_states(const at::Tensor& out_parts,
                                               const at::Tensor& lse_parts) {
  using vesk::config::kHeadSizeV;
  using vesk::config::kMaxSmParts;
  CHECK_DEVICE(out_parts);
  CHECK_DEVICE(lse_parts);
  TORCH_CHECK(lse_parts.device() == out_parts.device(), "lse_parts must be on out_parts' device (",
              out_parts.device(), "), got ", lse_parts.device());
  const auto dtype = out_parts.scalar_type();
  TORCH_CHECK(dtype == at::kBFloat16 || dtype == at::kHalf || dtype == at::kFloat,
              "out_parts must have dtype bfloat16, float16 or float32, got ", out_parts.dtype());
  TORCH_CHECK(out_parts.dim() >= 2 && out_parts.dim() <= 5 && out_parts.size(-1) == kHeadSizeV,
              "out_parts must have shape (num_parts, *rows, ", kHeadSizeV,
              ") with at most three row dimensions, got ", out_parts.sizes());
  TORCH_CHECK(out_parts.stride(-1) == 1, "out_parts must have contiguous last dimension");
  TORCH_CHECK(lse_parts.scalar_type() == at::kFloat, "lse_parts must have dtype float32, got ",
              lse_parts.dtype());
  const int64_t row_dims_end = out_parts.dim() - 1;
  TORCH_CHECK(
      lse_parts.sizes() == out_parts.sizes().slice(0, row_dims_end),
      "lse_parts must have shape (num_parts, *rows) = ", out_parts.sizes().slice(0, row_dims_end),
      " (out_parts' shape without its last "
      "dimension), got ",
      lse_parts.sizes());
  const int64_t num_parts = out_parts.size(0);
  TORCH_CHECK(num_parts >= 1 && num_parts <= kMaxSmParts, "out_parts must hold between 1 and ",
              kMaxSmParts, " parts, got ", num_parts);
  TORCH_CHECK(rows_aligned_4(out_parts, row_dims_end),
              "out_parts must start on a boundary of four elements with strides that are "
              "multiples of four elements");
  const int64_t num_rows = lse_parts[0].numel();
  TORCH_CHECK(num_rows < (int64_t(1) << 31),
              "merge_attention_states takes fewer than 2^31 rows, "
              "got ",
              num_rows);

  // The merged states keep the layout of the first part where it is dense (a view of the
  // attention operators' lse [b, h, s] as [b, s, h] merges into the same memory order).
  at::Tensor out = at::empty_like(out_parts[0]);
  at::Tensor lse = at::empty_like(lse_parts[0]);
  if (num_rows == 0) return {out, lse};

  Vesk_merge_params params{};
  params.out_parts_ptr = out_parts.data_ptr();
  params.lse_parts_ptr = lse_parts.data_ptr<float>();
  params.out_ptr = out.data_ptr();
  params.lse_ptr = lse.data_ptr<float>();
  params.num_parts = static_cast<int>(num_parts);
  params.num_rows = num_rows;
  params.out_part_stride = out_parts.stride(0);
  params.lse_part_stride = lse_parts.stride(0);
  row_layout(out_parts, row_dims_end, params.row_sizes, params.out_parts_row_stride);
  int64_t sizes[3];
  row_layout(lse_parts, row_dims_end, sizes, params.lse_parts_row_stride);
  // The merged tensors have no part dimension: their row dimensions start at 0.
  const at::Tensor out_rows = out.unsqueeze(0), lse_rows = lse.unsqueeze(0);
  row_layout(out_rows, row_dims_end, sizes, params.out_row_stride);
  row_layout(lse_rows, row_dims_end, sizes, params.lse_row_stride);

  vesk::context::Guard guard(out_parts);
  vesk::context::LaunchBuffers buffers;
  buffers.add(out_parts, "out_parts").add(lse_parts, "lse_parts").add(out, "out").add(lse, "lse");
  const cudaStream_t stream = vesk::context::current_stream();
  vesk::ops::launch_or_raise([&] {
    if (dtype == at::kBFloat16) {
      run_merge_attention_states<cutlass::bfloat16_t>(params, stream);
    } else if (dtype == at::kHalf) {
      run_merge_attention_states<cutlass::half_t>(params, stream);
    } else {
      run_merge_attention_states<float>(params, stream);
    }
  });
  return {out, lse};
}
