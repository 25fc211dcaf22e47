// GPU extension module _vesk_mla_rolkadenupfix: an empty Python module; loading the library
// registers the operators for the CUDA dispatch key.
#include <Python.h>

#include "torch-ext/registration.h"

namespace {

const torch::Library* const operators = vesk::binding::register_operators(
    "_vesk_mla_rolkadenupfix", c10::DispatchKey::CUDA, __FILE__, __LINE__, [](torch::Library&) {});

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_vesk_mla_rolkadenupfix",
                          nullptr,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_mla_rolkadenupfix() { return PyModule_Create2(&module_def, 3); }
