// Diagnostics shared by the two engines: the CUDA check, the device and host
// memory reports, the device information report and the shared-memory fit
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "device.cuh"

namespace tav {

// Logs a failed status as "CUDA Error: {} at {}:{}" and, with `abort`, ends
// the process with the status as exit code.
inline void check_cuda_error(cudaError_t status, const char* file, int line, bool abort) {
  if (status == cudaSuccess) return;
  spdlog::default_logger_raw()->log(spdlog::level::err, "CUDA Error: {} at {}:{}",
                                    cudaGetErrorString(status), file, line);
  if (abort) std::exit(static_cast<int>(status));
}

}  // namespace tav

// Check site: the status of `call`, this file and this line.
#define TAV_CHECK_CUDA(call) ::tav::check_cuda_error((call), __FILE__, __LINE__, true)
