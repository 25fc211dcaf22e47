// Simulated extension module _vesk_mla_rolkadenupfix_sim: the same operators over the simulated
// device, for CPU tensors, plus set_device_properties to choose what the device reports.
#include <Python.h>

#include "registration.h"
#include "vesk_sim/runtime.h"

namespace {

void set_device_properties(int64_t major, int64_t minor, int64_t multi_processor_count) {
  TORCH_CHECK(multi_processor_count > 0, "multi_processor_count must be positive");
  vesk::sim::set_device_properties(static_cast<int>(major), static_cast<int>(minor),
                                   static_cast<int>(multi_processor_count));
}

const torch::Library* const operators = vesk::binding::register_operators(
    "_vesk_mla_rolkadenupfix_sim", c10::DispatchKey::CPU, __FILE__, __LINE__, [](torch::Library& lib) {
      lib.def("set_device_properties(int major, int minor, int multi_processor_count) -> ()",
              TORCH_FN(set_device_properties));
    });

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vesk_mla_rolkadenupfix_sim", nullptr, 0, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_mla_rolkadenupfix_sim() { return PyModule_Create2(&module_def, 3); }
