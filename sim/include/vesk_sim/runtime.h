// The simulated CUDA runtime: the calls the launchers make, with the CUDA runtime's own names
// and types (cudaError_t, dim3, cudaStream_t come from the toolkit's headers), in a namespace of
// their own so that they never clash with a real libcudart loaded in the same process.
// Launches run synchronously on the calling thread's pool; stream order is therefore kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <driver_types.h>  // cudaError_t, cudaStream_t, cudaFuncAttribute
#include <vector_types.h>  // dim3

namespace vesk::sim {

// What the simulated device reports as the current device (default: 9.0, 132 SMs).
struct DeviceProperties {
  int major = 9;
  int minor = 0;
  int multi_processor_count = 132;
};
DeviceProperties device_properties();
void set_device_properties(int major, int minor, int multi_processor_count);

// Reports (races, deadlocks, traps, refused launches, ...) since the last reset, oldest first.
// A fault of a running kernel also makes cudaErrorLaunchFailure sticky for the host thread that
// launched it, until that thread calls reset_device() or rt::clear_thread_error().
std::vector<std::string> reports();
// Clears the calling thread's sticky error, the recorded reports and the recorded function
// attributes.
void reset_device();
// OS threads that run blocks; 0 restores the default (VESK_SIM_THREADS, else hardware concurrency).
void set_worker_threads(int n);
// Order in which a block's threads run. std::nullopt: the fixed order (threads in index order,
// a waiter resumed after the thread that released it). A seed: a reproducible pseudo-random
// order per block, with the running thread also suspended at random at barriers and collectives,
// so that ordering bugs the fixed order hides show up; reports then name the seed. The default
// is VESK_SIM_SCHEDULE_SEED (unset or empty: the fixed order); this setter overrides it.
void set_schedule_seed(std::optional<std::uint64_t> seed);
std::optional<std::uint64_t> schedule_seed();

// Global buffers of the launches made by the calling host thread. While any is registered, a
// kernel's cp.async whose source lies outside every one of them is reported (naming the nearest
// buffer and the distance past its end), even where the bytes belong to the same heap block.
// Registrations are per host thread (each launching thread has its own set), so concurrent tests
// or operator calls do not see each other's buffers. A range registered twice (same start) is
// replaced.
void register_global(const void* ptr, std::size_t bytes, const std::string& name);
void unregister_global(const void* ptr);

// Scoped registration: every buffer added is unregistered when the object goes out of scope.
class GlobalBuffers {
 public:
  GlobalBuffers() = default;
  GlobalBuffers(const GlobalBuffers&) = delete;
  GlobalBuffers& operator=(const GlobalBuffers&) = delete;
  ~GlobalBuffers();
  GlobalBuffers& add(const void* ptr, std::size_t bytes, const std::string& name);
  template <class T>
  GlobalBuffers& add(const std::vector<T>& v, const std::string& name) {
    return add(v.data(), v.size() * sizeof(T), name);
  }

 private:
  std::vector<const void*> added_;
};

namespace detail {
using BlockBody = std::function<void()>;
// Runs body once per thread of every block of the grid (synchronously); returns the launch's
// result: a configuration error, the sticky error of an earlier fault, cudaErrorLaunchFailure
// when a block faulted (trap, deadlock, race report), else cudaSuccess.
cudaError_t launch(const void* func, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   const BlockBody& body);
}  // namespace detail

namespace rt {

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
// Drops the calling thread's sticky and last error: a failed call has been reported, and the
// thread's later calls should work.
void clear_thread_error();
cudaError_t cudaGetDevice(int* device);  // the one simulated device: 0
// Counts reset_device calls, which drop the function attributes as a device reset does; what a
// launcher remembers of a function's attributes holds only within one generation.
unsigned device_generation();
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaFuncSetAttributeImpl(const void* func, cudaFuncAttribute attr, int value);

template <class... P>
cudaError_t cudaFuncSetAttribute(void (*func)(P...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttributeImpl(reinterpret_cast<const void*>(func), attr, value);
}

// The observed-access build instruments kernel code; the copy of the launch's parameters into a
// thread's call is parameter space, not global memory, so it is not observed.
#if defined(__SANITIZE_THREAD__)
#define VESK_SIM_UNOBSERVED __attribute__((no_sanitize_thread))
#else
#define VESK_SIM_UNOBSERVED
#endif

// cudaLaunchKernel(func, grid, block, args, dynamic shared bytes, stream): args[i] points at
// the i-th kernel parameter; each is copied, as a launch copies its parameters.
template <class... P>
cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 grid, dim3 block, void** args,
                             std::size_t dynamic_smem = 0, cudaStream_t stream = nullptr) {
  (void)stream;
  return std::apply(
      [&](auto... params) {
        return ::vesk::sim::detail::launch(
            reinterpret_cast<const void*>(func), grid, block, dynamic_smem,
            [func, params...]() VESK_SIM_UNOBSERVED { func(params...); });
      },
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<std::decay_t<P>...>(*static_cast<std::decay_t<P>*>(args[I])...);
      }(std::index_sequence_for<P...>{}));
}

}  // namespace rt
}  // namespace vesk::sim
