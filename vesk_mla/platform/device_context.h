// What the operator functions ask of "the device": its properties, whether a tensor lives on it,
// a scoped device guard, the current stream and the list of a launch's buffers. On the GPU build
// this is CUDA through ATen; in the simulated build the device's memory is ordinary CPU tensors and
// its properties are those set with vesk::sim::set_device_properties (default 9.0 with 132
// multiprocessors).
#pragma once

#include <ATen/ATen.h>
#include <optional>

#if defined(VESK_SIM)
#include "vesk_sim/runtime.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGraphsC10Utils.h>
#include <c10/cuda/CUDAGuard.h>
#endif

// The device the operators' tensors must be on, as their device checks name it.
#if defined(VESK_SIM)
#define VESK_DEVICE_NAME "CPU (the simulated device)"
#else
#define VESK_DEVICE_NAME "CUDA"
#endif

namespace vesk::context {

struct Properties {
  int major;
  int minor;
  int multi_processor_count;
};

#if defined(VESK_SIM)

inline Properties current_properties() {
  const auto p = ::vesk::sim::device_properties();
  return {p.major, p.minor, p.multi_processor_count};
}
inline bool holds(const at::Tensor& t) { return t.device().is_cpu(); }
// The simulated device is the process's memory: there is nothing to switch.
class Guard {
 public:
  explicit Guard(const at::Tensor&) {}
};
inline cudaStream_t current_stream() { return nullptr; }
// Nothing is ever captured into a CUDA graph on the simulated device.
inline bool capturing() { return false; }

// The tensors a launch may touch, known to the simulated device for the launch's duration: a
// copy or access outside all of them is reported as a device fault.
class LaunchBuffers {
 public:
  LaunchBuffers& add(const at::Tensor& t, const char* name) {
    if (t.numel() == 0) return *this;
    int64_t last = 0;  // element offset of the last element the view reaches
    for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
    buffers_.add(t.data_ptr(), static_cast<std::size_t>(last + 1) * t.element_size(), name);
    return *this;
  }

 private:
  ::vesk::sim::GlobalBuffers buffers_;
};

#else

inline Properties current_properties() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->major, p->minor, p->multiProcessorCount};
}
inline bool holds(const at::Tensor& t) { return t.is_cuda(); }
// Makes the tensor's device current for the guard's lifetime (no switch for an index-less device).
class Guard {
 public:
  explicit Guard(const at::Tensor& t) : guard_(t.device()) {}

 private:
  c10::cuda::OptionalCUDAGuard guard_;
};
inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }
// Whether the current stream is being captured into a CUDA graph.
inline bool capturing() {
  return c10::cuda::currentStreamCaptureStatusMayInitCtx() != c10::cuda::CaptureStatus::None;
}

// The GPU checks its own accesses: nothing to record.
class LaunchBuffers {
 public:
  LaunchBuffers& add(const at::Tensor&, const char*) { return *this; }
};

#endif

}  // namespace vesk::context
