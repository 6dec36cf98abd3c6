// The device's sticky fault, as the layer's runtime calls, its launcher and
// its model of the device vectors' library see it.
#pragma once

#include "hostdev/runtime.hpp"

namespace hostdev::detail {

// Marks the device as faulted. The fault is first pending: the last-error
// calls and launches do not report it (on the platform a kernel runs after
// its launch has returned) until a synchronising call has.
void set_device_fault(cudaError_t status) noexcept;

// The sticky fault, or cudaSuccess, marked as reported: a synchronising call
// (cudaDeviceSynchronize, cudaFree, a copy between host and device) reports
// it through this, after which every call that needs the device reports it.
cudaError_t report_fault() noexcept;

// The sticky fault once a synchronising call has reported it, else success.
cudaError_t reported_fault() noexcept;

// A library reduction's kernels are about to run: a reduction fault injected
// through the test control and due now marks the device as faulted (pending),
// as a faulting kernel does.
void take_reduction_fault() noexcept;

}  // namespace hostdev::detail
