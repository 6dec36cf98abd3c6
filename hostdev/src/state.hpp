// Internal state of the CPU device layer shared by its runtime calls and its
// launcher: the device configuration, pending injected failures, the sticky
// device fault and the per-thread last error.
#pragma once

#include "hostdev/control.hpp"

namespace hostdev::detail {

// The status an injected failure gives the current call at `site`, or
// cudaSuccess when none is due.
cudaError_t take_injection(control::Site site) noexcept;

// Records a status as the calling thread's last error (success is ignored).
cudaError_t record(cudaError_t status) noexcept;

// Marks the device as faulted. The fault is first pending: the last-error
// calls and launches do not report it (on the platform a kernel runs after
// its launch has returned) until cudaDeviceSynchronize has.
void set_device_fault(cudaError_t status) noexcept;

// The sticky fault, or cudaSuccess, marked as reported: cudaDeviceSynchronize
// reports it through this, after which the last-error calls report it too.
cudaError_t report_fault() noexcept;

// The sticky fault once a synchronising call has reported it, else success.
cudaError_t reported_fault() noexcept;

const control::DeviceConfig& device_config() noexcept;

}  // namespace hostdev::detail
