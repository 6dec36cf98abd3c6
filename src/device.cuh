// The one place where the two device targets differ.
//
// Compiled by nvcc, this header maps the module's device vocabulary onto the
// CUDA runtime, CUB and cuRAND; compiled as C++ for the host target, onto the
// CPU device layer, with Thrust on its OpenMP device system. Kernels and host
// code use only what is named here (and the CUDA runtime calls both targets
// share), so they are one text for both.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>

#include <thrust/copy.h>
#include <thrust/device_ptr.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/mr/allocator.h>
#include <thrust/mr/device_memory_resource.h>
#include <thrust/mr/memory_resource.h>
#include <thrust/reduce.h>
#include <thrust/system_error.h>

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#include <cub/block/block_reduce.cuh>
#include <cub/util_type.cuh>
#include <curand_kernel.h>
#else
#include "hostdev/block_reduce.hpp"
#include "hostdev/control.hpp"
#include "hostdev/curand.hpp"
#include "hostdev/kernel.hpp"
#include "hostdev/runtime.hpp"
#include "hostdev/thrust.hpp"
#endif

namespace tav {

#if defined(__CUDACC__)

template <class Key, class Value>
using KeyValuePair = cub::KeyValuePair<Key, Value>;
using ArgMax = cub::ArgMax;
template <class T, int BlockThreads>
using BlockReduce = cub::BlockReduce<T, BlockThreads>;

// Launches `kernel` on the default stream. The launch status is left as the
// calling thread's last error, as a kernel launch does.
template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   Args&&... args) {
  kernel<<<grid, block, shared_bytes>>>(static_cast<Params>(args)...);
}

// Launches a kernel whose threads never cooperate (no shared memory, barrier
// or shuffle): on the GPU an ordinary launch.
template <class... Params, class... Args>
void launch_independent_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                               std::size_t shared_bytes, Args&&... args) {
  kernel<<<grid, block, shared_bytes>>>(static_cast<Params>(args)...);
}

// The block's dynamic shared memory, 16-byte aligned.
template <class T>
__device__ __forceinline__ T* dynamic_shared_memory() {
  extern __shared__ __align__(16) unsigned char tav_dynamic_shared[];
  return reinterpret_cast<T*>(tav_dynamic_shared);
}

#else

template <class Key, class Value>
using KeyValuePair = hostdev::KeyValuePair<Key, Value>;
using ArgMax = hostdev::ArgMax;
template <class T, int BlockThreads>
using BlockReduce = hostdev::BlockReduce<T, BlockThreads>;

template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   Args&&... args) {
  hostdev::launch(kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
}

// The host target shares the threads of each block out to its workers.
template <class... Params, class... Args>
void launch_independent_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                               std::size_t shared_bytes, Args&&... args) {
  hostdev::launch_independent(kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
}

template <class T>
inline T* dynamic_shared_memory() noexcept {
  return static_cast<T*>(hostdev::detail::dynamic_shared_memory());
}

#endif

// Device-properties query under the name of the running toolkit.
inline cudaError_t get_device_properties(cudaDeviceProp* prop, int device) {
#if CUDART_VERSION >= 13000
  return cudaGetDeviceProperties(prop, device);
#else
  return cudaGetDeviceProperties_v2(prop, device);
#endif
}

// Device memory of the module's buffers. Allocation is the device-vector
// library's own (its device memory resource: cudaMalloc, and on failure the
// last error cleared and its bad_alloc). The release cannot throw: after a
// kernel fault every cudaFree returns the sticky fault, and the library's own
// release would throw that from the vector's noexcept destructor and end the
// process. The dropped status is reported again by the next runtime call that
// needs the device.
class device_memory_resource final : public thrust::mr::memory_resource<thrust::device_ptr<void>> {
 public:
  pointer do_allocate(std::size_t bytes, std::size_t alignment) override {
    auto* library = thrust::mr::get_global_resource<thrust::device_memory_resource>();
    return pointer(thrust::raw_pointer_cast(library->allocate(bytes, alignment)));
  }

  void do_deallocate(pointer p, std::size_t, std::size_t) noexcept override {
    (void)cudaFree(thrust::raw_pointer_cast(p));
  }
};

template <class T>
using device_allocator = thrust::mr::stateless_resource_allocator<T, device_memory_resource>;

// The module's owning device buffer.
template <class T>
using device_vector = thrust::device_vector<T, device_allocator<T>>;

// The execution policy of the module's device algorithms: their temporary
// storage comes from the module's allocator. The library's default temporary
// storage throws a failed free from its noexcept release, so that a fault met
// by an algorithm's wait would end the process while the algorithm's error
// unwinds, instead of reaching the caller.
inline auto device_policy() { return thrust::device(device_allocator<char>()); }

// Copies the first `count` elements of a device vector into host memory,
// waiting for the work before it on the default stream.
template <class T>
void copy_to_host(const device_vector<T>& from, std::size_t count, T* to) {
  thrust::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count), to);
}

}  // namespace tav
