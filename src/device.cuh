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
#include <thrust/device_vector.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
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

// A fault of an earlier kernel is reported by the copy itself.
inline void check_before_host_copy() {}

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

// Kernels of the host target have finished when their launch returns, and
// the OpenMP copies know nothing of the device: a fault left by a kernel is
// reported here, as the platform's copy after a faulted kernel reports it.
inline void check_before_host_copy() {
  if (const cudaError_t fault = hostdev::control::device_fault()) {
    throw thrust::system_error(static_cast<int>(fault), thrust::system_category(),
                               "trivial_device_copy D->H failed");
  }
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

// Copies the first `count` elements of a device vector into host memory,
// waiting for the work before it on the default stream.
template <class T>
void copy_to_host(const thrust::device_vector<T>& from, std::size_t count, T* to) {
  check_before_host_copy();
  thrust::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count), to);
}

}  // namespace tav
