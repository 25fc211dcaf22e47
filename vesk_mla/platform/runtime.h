// The CUDA runtime calls the launchers make, reached as vesk::rt::<name>: CUDA's own functions
// in the GPU build, the simulator's stand-ins (same names and types) in the simulated build.
#pragma once

#if defined(VESK_SIM)
#include "vesk_sim/runtime.h"
namespace vesk::rt {
using ::vesk::sim::rt::cudaFuncSetAttribute;
using ::vesk::sim::rt::cudaGetDevice;
using ::vesk::sim::rt::cudaGetErrorString;
using ::vesk::sim::rt::cudaGetLastError;
using ::vesk::sim::rt::cudaLaunchKernel;
using ::vesk::sim::rt::device_generation;
}  // namespace vesk::rt
#else
#include <cuda_runtime.h>
namespace vesk::rt {
using ::cudaFuncSetAttribute;
using ::cudaGetDevice;
using ::cudaGetErrorString;
using ::cudaGetLastError;
using ::cudaLaunchKernel;
// Function attributes last as long as the device's context; PyTorch never resets a device, so
// there is one generation.
inline unsigned device_generation() { return 0; }
}  // namespace vesk::rt
#endif

#include <cstdio>
#include <cstdlib>

// Launch invariants and runtime errors in launchers end the process with status 1.
#define VESK_HOST_ASSERT(cond)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      std::exit(1);                                                                    \
    }                                                                                  \
  } while (0)

#define VESK_CUDA_CHECK(call)                                                                      \
  do {                                                                                             \
    cudaError_t vesk_status_ = (call);                                                             \
    if (vesk_status_ != cudaSuccess) {                                                             \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,                          \
                   ::vesk::rt::cudaGetErrorString(vesk_status_));                                  \
      std::exit(1);                                                                                \
    }                                                                                              \
  } while (0)
