// Simulated extension module _vesk_mla_rolkadenupfix_sim: the same operators over the simulated
// device, for CPU tensors, plus helpers: set_device_properties / device_properties choose and read
// what the device reports (major, minor, multiprocessors), and _mha_fwd_kvcache_mla_record runs
// mha_fwd_kvcache_mla up to its launch and returns the filled parameter record as text.
#include <Python.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "torch-ext/registration.h"
#include "vesk_mla/ops/operators.h"
#include "vesk_mla/params.h"
#include "vesk_sim/runtime.h"

namespace {

void set_device_properties(int64_t major, int64_t minor, int64_t multi_processor_count) {
  TORCH_CHECK(multi_processor_count > 0, "multi_processor_count must be positive");
  vesk::sim::set_device_properties(static_cast<int>(major), static_cast<int>(minor),
                                   static_cast<int>(multi_processor_count));
}

std::vector<int64_t> device_properties() {
  const auto p = vesk::sim::device_properties();
  return {p.major, p.minor, p.multi_processor_count};
}

// "name=value" pairs separated by spaces, in field order; floats in exact hexadecimal notation,
// pointers as unsigned integers, the flag as 0 or 1.
std::string format_record(const Vesk_fwd_mla_params& p) {
  std::string s;
  char buf[96];
  auto i = [&](const char* name, int64_t v) {
    std::snprintf(buf, sizeof(buf), "%s=%" PRId64 " ", name, v);
    s += buf;
  };
  auto f = [&](const char* name, float v) {
    std::snprintf(buf, sizeof(buf), "%s=%a ", name, static_cast<double>(v));
    s += buf;
  };
  auto ptr = [&](const char* name, const void* v) {
    std::snprintf(buf, sizeof(buf), "%s=%" PRIuPTR " ", name, reinterpret_cast<uintptr_t>(v));
    s += buf;
  };
  i("batch_size", p.batch_size);
  i("seqlen_q", p.seqlen_q);
  i("head_size", p.head_size);
  i("d_v", p.d_v);
  i("num_heads", p.num_heads);
  i("heads_per_head_k", p.heads_per_head_k);
  i("num_groups", p.num_groups);
  i("is_causal", p.is_causal ? 1 : 0);
  f("softmax_scale", p.softmax_scale);
  f("softmax_scale_log2", p.softmax_scale_log2);
  ptr("seqlens_k_ptr", p.seqlens_k_ptr);
  ptr("q_ptr", p.q_ptr);
  ptr("k_ptr", p.k_ptr);
  ptr("v_ptr", p.v_ptr);
  ptr("out_ptr", p.out_ptr);
  ptr("softmax_lse_ptr", p.softmax_lse_ptr);
  i("q_batch_stride", p.q_batch_stride);
  i("k_batch_stride", p.k_batch_stride);
  i("v_batch_stride", p.v_batch_stride);
  i("out_batch_stride", p.out_batch_stride);
  i("q_row_stride", p.q_row_stride);
  i("k_row_stride", p.k_row_stride);
  i("v_row_stride", p.v_row_stride);
  i("out_row_stride", p.out_row_stride);
  i("q_head_stride", p.q_head_stride);
  i("k_head_stride", p.k_head_stride);
  i("v_head_stride", p.v_head_stride);
  i("out_head_stride", p.out_head_stride);
  ptr("block_table_ptr", p.block_table_ptr);
  i("block_table_batch_stride", p.block_table_batch_stride);
  i("page_block_size", p.page_block_size);
  ptr("tile_scheduler_metadata_ptr", p.tile_scheduler_metadata_ptr);
  i("num_sm_parts", p.num_sm_parts);
  ptr("num_splits_ptr", p.num_splits_ptr);
  ptr("softmax_lse_accum_ptr", p.softmax_lse_accum_ptr);
  ptr("out_accum_ptr", p.out_accum_ptr);
  i("num_blocks", p.num_blocks);
  i("block_table_cols", p.block_table_cols);
  i("num_accum_slots", p.num_accum_slots);
  if (!s.empty()) s.pop_back();
  return s;
}

std::string mha_fwd_kvcache_mla_record_text(const at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_, int64_t head_size_v,
                                            const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                            double softmax_scale, bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  at::Tensor q_handle = q;  // the operator rebinds its handle to the folded query
  return format_record(mha_fwd_kvcache_mla_record(q_handle, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                                  softmax_scale, is_causal, tile_scheduler_metadata,
                                                  num_splits));
}

const torch::Library* const operators = vesk::binding::register_operators(
    "_vesk_mla_rolkadenupfix_sim", c10::DispatchKey::CPU, __FILE__, __LINE__, [](torch::Library& lib) {
      lib.def("set_device_properties(int major, int minor, int multi_processor_count) -> ()",
              TORCH_FN(set_device_properties));
      lib.def("device_properties() -> int[]", TORCH_FN(device_properties));
      // Serves tensors of every device (it launches nothing), so that tests can reach the
      // operator's device checks with tensors that are not on the simulated device.
      lib.def("_mha_fwd_kvcache_mla_record(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, "
              "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, "
              "Tensor tile_scheduler_metadata, Tensor num_splits) -> str",
              TORCH_FN(mha_fwd_kvcache_mla_record_text));
    });

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vesk_mla_rolkadenupfix_sim", nullptr, 0, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_mla_rolkadenupfix_sim() { return PyModule_Create2(&module_def, 3); }
