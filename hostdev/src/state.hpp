// Internal state of the CPU device layer shared by its runtime calls and its
// launcher: the device configuration, pending injected failures, the sticky
// device fault and the per-thread last error.
#pragma once

#include "hostdev/control.hpp"
#include "hostdev/fault.hpp"

namespace hostdev::detail {

// The status an injected failure gives the current call at `site`, or
// cudaSuccess when none is due.
cudaError_t take_injection(control::Site site) noexcept;

// Records a status as the calling thread's last error (success is ignored).
cudaError_t record(cudaError_t status) noexcept;

const control::DeviceConfig& device_config() noexcept;

}  // namespace hostdev::detail
