// What the platform's Thrust does to the runtime's state, done by the host
// build's device system (OpenMP) too, so that host code that depends on it
// fails here as it would on a GPU:
//
// - device memory (the device system's memory resource, behind every
//   thrust::device_vector) comes from cudaMalloc and goes back through
//   cudaFree; a failed allocation clears the last error and throws the
//   library's bad_alloc, and a failed free throws "CUDA free failed", which
//   inside a vector's noexcept release ends the process;
// - so does the device system's default temporary storage (algorithms
//   called without an allocator of their own), whose failed free throws
//   "device free failed" from the temporary buffer's noexcept release;
//   with an allocator (thrust::device(alloc)) it comes from the allocator;
// - every operation on device memory reads and clears the calling thread's
//   last error, as the platform's error helper does after each step. A fill
//   or other element-wise pass is a kernel launch there, so a launch error
//   left pending by an earlier launch is reported as its own ("parallel_for
//   failed"); a copy between host and device and a reduction clear it
//   silently;
// - once the device has faulted, fills, reductions and copies fail with the
//   fault, as their waits for the device do on the platform. A reduction
//   holds its temporary storage across its wait: a fault it meets there
//   releases that storage while the error unwinds, and with the default
//   temporary storage that release ends the process.
//
// Included after Thrust's headers: the memory resource's members are
// explicitly specialised before anything uses them, and the operations
// below are found by argument-dependent lookup as better matches than the
// OpenMP system's own for the device system's tag.
#pragma once

#include <cstddef>
#include <type_traits>

#include <omp.h>

#include <thrust/detail/execute_with_allocator.h>
#include <thrust/detail/temporary_array.h>
#include <thrust/device_vector.h>
#include <thrust/iterator/iterator_traits.h>
#include <thrust/mr/fancy_pointer_resource.h>
#include <thrust/mr/new.h>
#include <thrust/reduce.h>
#include <thrust/system/cuda/error.h>
#include <thrust/system/detail/bad_alloc.h>
#include <thrust/system/omp/memory_resource.h>
#include <thrust/system_error.h>

#include "hostdev/control.hpp"
#include "hostdev/fault.hpp"
#include "hostdev/runtime.hpp"

namespace hostdev::detail {

// The platform's error helper: clears the last error, then throws for a
// failed status.
inline void throw_on_error(cudaError_t status, const char* what) {
  (void)cudaGetLastError();
  if (status != cudaSuccess) {
    throw thrust::system::system_error(static_cast<int>(status), thrust::cuda_category(), what);
  }
}

// The OpenMP runtime is not instrumented, and the thread sanitizer would see
// its threads' work as unordered with the caller's: in that build the device's
// passes and reductions run on the calling thread (with the same results).
inline void device_work_on_calling_thread() noexcept {
#if defined(__SANITIZE_THREAD__)
  omp_set_num_threads(1);
#endif
}

// Whether an iterator reaches device memory.
template <class Iterator>
constexpr bool on_device_v = std::is_convertible_v<typename thrust::iterator_system<Iterator>::type,
                                                   thrust::system::omp::detail::tag>;

// cudaMalloc as the library calls it: a refusal clears the last error and
// throws the library's bad_alloc.
inline void* device_allocate(std::size_t bytes) {
  void* p = nullptr;
  const cudaError_t status = cudaMalloc(&p, bytes);
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    throw thrust::system::detail::bad_alloc(thrust::cuda_category().message(status).c_str());
  }
  return p;
}

// An element-wise pass over device memory: the launch (a launch error left
// pending is reported as the pass's own), then the wait for the device.
template <class Pass>
void device_pass(Pass&& pass) {
  device_work_on_calling_thread();
  throw_on_error(cudaPeekAtLastError(), "parallel_for failed");
  if (control::device_fault() == cudaSuccess) pass();
  throw_on_error(report_fault(), "parallel_for: failed to synchronize");
}

// A reduction as the library runs it on the device: the last error cleared,
// a slot for the result from the policy's temporary storage (device memory,
// which a faulted device refuses), the reduction's kernels, and the wait,
// which reports a fault while the slot is still held.
template <class Policy, class Iterator, class T, class Op>
T device_reduce(thrust::system::omp::detail::execution_policy<Policy>& exec, Iterator first,
                Iterator last, T init, Op op) {
  static_assert(std::is_trivially_copyable_v<T>, "the result slot is not initialised");
  device_work_on_calling_thread();
  throw_on_error(cudaSuccess, "after reduction step 1");
  thrust::detail::temporary_array<T, Policy> result(exec, 1);
  take_reduction_fault();
  if (control::device_fault() == cudaSuccess) {
    result[0] = thrust::system::omp::detail::reduce(exec, first, last, init, op);
  }
  throw_on_error(report_fault(), "reduce failed to synchronize");
  return result[0];
}

}  // namespace hostdev::detail

THRUST_NAMESPACE_BEGIN

using hostdev_device_resource = mr::fancy_pointer_resource<mr::new_delete_resource, omp::pointer<void>>;

template <>
inline omp::pointer<void> hostdev_device_resource::do_allocate(std::size_t bytes, std::size_t) {
  return omp::pointer<void>(hostdev::detail::device_allocate(bytes));
}

template <>
inline void hostdev_device_resource::do_deallocate(omp::pointer<void> p, std::size_t, std::size_t) {
  const cudaError_t status = cudaFree(p.get());
  if (status != cudaSuccess) hostdev::detail::throw_on_error(status, "CUDA free failed");
}

namespace system::omp::detail {

// The device system's default temporary storage.
inline void* malloc(tag&, std::size_t bytes) { return hostdev::detail::device_allocate(bytes); }

template <class Pointer>
void free(tag&, Pointer p) {
  hostdev::detail::throw_on_error(cudaFree(thrust::raw_pointer_cast(p)), "device free failed");
}

// Fills, transforms and element-wise copies within device memory end here.
template <class Iterator, class Size, class Function>
Iterator for_each_n(tag& exec, Iterator first, Size n, Function f) {
  if (n <= 0) return first;
  Iterator end = first;
  hostdev::detail::device_pass(
      [&] { end = for_each_n(static_cast<execution_policy<tag>&>(exec), first, n, f); });
  return end;
}

// Returns first advanced by the length of the range, which can differ from
// `last` (a transform's zipped output passes its start as the end).
template <class Iterator, class Function>
Iterator for_each(tag& exec, Iterator first, Iterator last, Function f) {
  if (first == last) return last;
  Iterator end = first;
  hostdev::detail::device_pass(
      [&] { end = for_each(static_cast<execution_policy<tag>&>(exec), first, last, f); });
  return end;
}

// Reductions with the default temporary storage, and with an allocator's.
template <class Iterator, class T, class Op>
T reduce(tag& exec, Iterator first, Iterator last, T init, Op op) {
  return hostdev::detail::device_reduce(exec, first, last, init, op);
}

template <class Allocator, class Iterator, class T, class Op>
T reduce(thrust::detail::execute_with_allocator<Allocator, execution_policy>& exec, Iterator first,
         Iterator last, T init, Op op) {
  return hostdev::detail::device_reduce(exec, first, last, init, op);
}

}  // namespace system::omp::detail

namespace system::cpp::detail {

// Copies between host and device memory are dispatched to the host system.
template <class In>
void device_copy_status(std::ptrdiff_t n) {
  if (n <= 0) return;
  hostdev::detail::throw_on_error(hostdev::detail::report_fault(),
                                  hostdev::detail::on_device_v<In>
                                      ? "trivial_device_copy D->H failed"
                                      : "__copy::trivial_device_copy H->D: failed");
}

template <class In, class Out,
          std::enable_if_t<hostdev::detail::on_device_v<In> || hostdev::detail::on_device_v<Out>,
                           int> = 0>
Out copy(tag& exec, In first, In last, Out result) {
  device_copy_status<In>(thrust::distance(first, last));
  return copy(static_cast<execution_policy<tag>&>(exec), first, last, result);
}

template <class In, class Size, class Out,
          std::enable_if_t<hostdev::detail::on_device_v<In> || hostdev::detail::on_device_v<Out>,
                           int> = 0>
Out copy_n(tag& exec, In first, Size n, Out result) {
  device_copy_status<In>(static_cast<std::ptrdiff_t>(n));
  return copy_n(static_cast<execution_policy<tag>&>(exec), first, n, result);
}

}  // namespace system::cpp::detail

THRUST_NAMESPACE_END
