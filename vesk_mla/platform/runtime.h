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

#include <stdexcept>
#include <string>

namespace vesk {

// A launch invariant or runtime error of a launcher. The launchers are torch-free (the C++ tests
// call them directly), so they throw this; the operator functions rethrow it as c10::Error with
// the same text.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace rt {
// After a failed call has been reported: the simulated device drops the calling thread's error
// so that its later calls work; on a GPU the last (non-sticky) error is read and so cleared.
inline void clear_reported_error() {
#if defined(VESK_SIM)
  ::vesk::sim::rt::clear_thread_error();
#else
  (void)::cudaGetLastError();
#endif
}
}  // namespace rt

inline std::string where_text(const char* kind, const char* file, int line) {
  return std::string(kind) + " (" + file + ":" + std::to_string(line) + "): ";
}

}  // namespace vesk

// Launch invariants and runtime errors in launchers throw vesk::LaunchError with the report line
// ("Assertion failed (file:line): cond", "CUDA error (file:line): text").
#define VESK_HOST_ASSERT(cond)                                                               \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      throw ::vesk::LaunchError(::vesk::where_text("Assertion failed", __FILE__, __LINE__) + \
                                #cond);                                                      \
    }                                                                                        \
  } while (0)

#define VESK_CUDA_CHECK(call)                                                         \
  do {                                                                                \
    cudaError_t vesk_status_ = (call);                                                \
    if (vesk_status_ != cudaSuccess) {                                                \
      std::string vesk_text_ = ::vesk::where_text("CUDA error", __FILE__, __LINE__) + \
                               ::vesk::rt::cudaGetErrorString(vesk_status_);          \
      ::vesk::rt::clear_reported_error();                                             \
      throw ::vesk::LaunchError(vesk_text_);                                          \
    }                                                                                 \
  } while (0)
