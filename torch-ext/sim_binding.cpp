// Simulated extension module _vesk_mla_rolkadenupfix_sim: the same operators over the simulated
// device, for CPU tensors, plus helpers: set_device_properties / device_properties choose and read
// what the device reports (major, minor, multiprocessors); _mha_fwd_kvcache_mla_record runs
// mha_fwd_kvcache_mla up to its launch and returns the filled parameter record as text, and
// _mha_fwd_kvcache_mla_record_fields names its fields; _config gives config.h's constants.
#include <Python.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "torch-ext/registration.h"
#include "vesk_mla/config.h"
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

// "name=value" pairs separated by spaces, one per field of VESK_FWD_MLA_PARAMS_FIELDS in its
// order; integers in decimal, the flag as 0 or 1, scales in exact hexadecimal notation, pointers
// as unsigned integers.
void print_field(std::string& s, const char* name, int64_t v) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s=%" PRId64 " ", name, v);
  s += buf;
}
void print_field(std::string& s, const char* name, int v) { print_field(s, name, int64_t(v)); }
void print_field(std::string& s, const char* name, bool v) {
  print_field(s, name, int64_t(v ? 1 : 0));
}
void print_field(std::string& s, const char* name, float v) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s=%a ", name, static_cast<double>(v));
  s += buf;
}
void print_field(std::string& s, const char* name, const void* v) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s=%" PRIuPTR " ", name, reinterpret_cast<uintptr_t>(v));
  s += buf;
}

std::string format_record(const Vesk_fwd_mla_params& p) {
  std::string s;
#define VESK_PRINT_FIELD(type, name, kind, value) print_field(s, #name, p.name);
  VESK_FWD_MLA_PARAMS_FIELDS(VESK_PRINT_FIELD)
#undef VESK_PRINT_FIELD
  if (!s.empty()) s.pop_back();
  return s;
}

// "name:kind" of every field, in the record's order.
std::vector<std::string> record_fields() {
  std::vector<std::string> fields;
#define VESK_NAME_FIELD(type, name, kind, value) fields.push_back(#name ":" #kind);
  VESK_FWD_MLA_PARAMS_FIELDS(VESK_NAME_FIELD)
#undef VESK_NAME_FIELD
  return fields;
}

// "NAME=value" of every constant of config.h under its Python name.
std::string config_text() {
  std::string s;
#define VESK_PRINT_CONSTANT(name, value) s += std::string(#name "=") + std::to_string(value) + " ";
  VESK_CONFIG_CONSTANTS(VESK_PRINT_CONSTANT)
#undef VESK_PRINT_CONSTANT
  if (!s.empty()) s.pop_back();
  return s;
}

std::string mha_fwd_kvcache_mla_record_text(const at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, double softmax_scale,
                                            bool is_causal,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  at::Tensor q_handle = q;  // the operator rebinds its handle to the folded query
  return format_record(mha_fwd_kvcache_mla_record(q_handle, kcache, vcache_, head_size_v, seqlens_k,
                                                  block_table, softmax_scale, is_causal,
                                                  tile_scheduler_metadata, num_splits));
}

const torch::Library* const operators = vesk::binding::register_operators(
    "_vesk_mla_rolkadenupfix_sim", c10::DispatchKey::CPU, __FILE__, __LINE__,
    [](torch::Library& lib) {
      lib.def("set_device_properties(int major, int minor, int multi_processor_count) -> ()",
              TORCH_FN(set_device_properties));
      lib.def("device_properties() -> int[]", TORCH_FN(device_properties));
      // Serves tensors of every device (it launches nothing), so that tests can reach the
      // operator's device checks with tensors that are not on the simulated device.
      lib.def(
          "_mha_fwd_kvcache_mla_record(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, "
          "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, "
          "Tensor tile_scheduler_metadata, Tensor num_splits) -> str",
          TORCH_FN(mha_fwd_kvcache_mla_record_text));
      lib.def("_mha_fwd_kvcache_mla_record_fields() -> str[]", TORCH_FN(record_fields));
      lib.def("_config() -> str", TORCH_FN(config_text));
    });

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_vesk_mla_rolkadenupfix_sim",
                          nullptr,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_mla_rolkadenupfix_sim() { return PyModule_Create2(&module_def, 3); }
