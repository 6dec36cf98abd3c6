// Test control of the CPU device layer.
//
// Tests use it to give the emulated device other properties and to make
// chosen runtime calls fail with a chosen status, so that every failure path
// of host code can be driven without a GPU. From Python (or any process) the
// same settings come from the environment variable TAV_HOSTDEV, read once
// when the layer is first used:
//
//   TAV_HOSTDEV="sharedMemPerBlock=1000;maxGridSize=64;inject.synchronize=719@2"
//
// Keys: name, major, minor, totalGlobalMem, sharedMemPerBlock,
// sharedMemPerMultiprocessor, multiProcessorCount, memoryBusWidth,
// maxGridSize (x extent), clockRate, memoryClockRate (kHz), driverVersion,
// runtimeVersion, freeMemory and totalMemory (the device's size in bytes:
// cudaMalloc refuses, with cudaErrorMemoryAllocation, a request larger than
// freeMemory less what it has handed out and not yet freed, and
// cudaMemGetInfo reports that figure and totalMemory; 0 means the host's
// available memory as the layer is first used or reset, and its total
// memory), workers (worker threads), and inject.SITE=STATUS[@N] with SITE
// one of set_device, get_device_properties, launch, synchronize: the N-th
// call from now (default 1) returns STATUS; @0 makes every call return it.
// SITE fault: the N-th launch from now that is accepted runs nothing: its
// kernel faults, leaving STATUS (700, an illegal address, say) as the
// device's sticky fault. SITE reduction: the same for the N-th reduction of
// the device-vector library on a healthy device, whose kernels fault before
// its wait.
#pragma once

#include <cstddef>

#include "hostdev/runtime.hpp"

namespace hostdev::control {

struct DeviceConfig {
  cudaDeviceProp props;
  int clock_rate_khz;
  int memory_clock_rate_khz;
  int driver_version;
  int runtime_version;
  std::size_t free_memory;   // 0: the host's available memory
  std::size_t total_memory;  // 0: the host's total memory
};

// Where an injected status strikes: a runtime call, the kernel of an
// accepted launch (fault), or the kernels of a library reduction.
enum class Site { set_device, get_device_properties, launch, synchronize, fault, reduction };

// The emulated device's configuration; changes take effect on the next call.
DeviceConfig& config() noexcept;

// The `nth` call at `site` from now on (1: the next one) returns `status`
// once; nth == 0 makes every call at `site` return it until cleared.
void inject(Site site, cudaError_t status, unsigned nth = 1) noexcept;

// Restores the default configuration (with the TAV_HOSTDEV settings applied
// again), clears all injections, the sticky device fault and the calling
// thread's last error.
void reset() noexcept;

// The sticky fault left by a kernel that faulted, or cudaSuccess. The fault
// is pending until a synchronising call (cudaDeviceSynchronize, cudaFree)
// has reported it: until then the last-error calls do not see it and a
// launch runs nothing but reports nothing, as on the platform, where a
// kernel runs after its launch has returned. Once reported, every call that
// needs the device returns it. This query does not count as reporting it.
cudaError_t device_fault() noexcept;

// Number of worker threads that run blocks.
unsigned worker_count() noexcept;

}  // namespace hostdev::control
