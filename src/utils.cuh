// Diagnostics shared by the two engines: the CUDA check, the device and host
// memory reports, the device information report and the shared-memory fit
// check.
//
// Everything logs through the process-wide default logger under whatever
// level was set last. The reports run their queries whatever that level is;
// only their lines are filtered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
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

namespace tav {

// Read right after every launch: takes the calling thread's last error, and
// for a launch that was refused raises std::runtime_error "Kernel launch
// failed: " with the CUDA error text. A status left unread would be wiped by
// the next copy of the device-vector library, or reported by an unrelated
// later launch.
inline void check_kernel_launch() {
  if (const cudaError_t status = cudaGetLastError(); status != cudaSuccess) {
    throw std::runtime_error(std::string("Kernel launch failed: ") + cudaGetErrorString(status));
  }
}

// A byte count as text: whole bytes below 1 KB, otherwise the count in the
// largest binary unit it reaches, printed with "%f".
inline std::string format_memory_size(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024;
  constexpr std::uint64_t mib = kib * 1024;
  constexpr std::uint64_t gib = mib * 1024;
  const char* unit = nullptr;
  std::uint64_t scale = 1;
  if (bytes >= gib) {
    unit = "GB";
    scale = gib;
  } else if (bytes >= mib) {
    unit = "MB";
    scale = mib;
  } else if (bytes >= kib) {
    unit = "KB";
    scale = kib;
  } else {
    return std::to_string(bytes) + " bytes";
  }
  // The largest value, 2^64 / 2^30 = 2^34, needs 11 integer digits.
  char text[48];
  std::snprintf(text, sizeof text, "%f %s",
                static_cast<double>(bytes) / static_cast<double>(scale), unit);
  return text;
}

// Makes `device_id` the calling thread's current device, logs its free and
// total memory at debug level and returns the free bytes. The status of the
// memory query is not examined.
inline std::size_t log_cuda_memory_info(int device_id) {
  TAV_CHECK_CUDA(cudaSetDevice(device_id));
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  (void)cudaMemGetInfo(&free_bytes, &total_bytes);
  const std::string free_text = format_memory_size(free_bytes);
  const std::string total_text = format_memory_size(total_bytes);
  spdlog::default_logger_raw()->log(spdlog::level::debug, "Free memory: {}, Total memory: {}",
                                    free_text, total_text);
  return free_bytes;
}

// Whether `required_bytes` of dynamic shared memory per block fit the
// ordinary per-block limit of `device_id`, as (fits, message). A request
// above 90% of the limit still fits, with a warning text.
inline std::pair<bool, std::string> check_shared_memory_size(std::uint64_t required_bytes,
                                                             int device_id) {
  cudaDeviceProp prop{};
  TAV_CHECK_CUDA(get_device_properties(&prop, device_id));
  const std::uint64_t limit = prop.sharedMemPerBlock;
  if (limit < required_bytes) {
    return {false, fmt::format("Required shared memory ({} bytes) exceeds device limit ({} bytes)",
                               required_bytes, limit)};
  }
  if (static_cast<double>(required_bytes) > 0.9 * static_cast<double>(limit)) {
    return {true,
            fmt::format("Warning: Shared memory usage ({} bytes) is close to device limit ({} bytes)",
                        required_bytes, limit)};
  }
  return {true, fmt::format("Required shared memory size: {} bytes, within available: {} bytes",
                            required_bytes, limit)};
}

// Reads the virtual and resident sizes from a process status file in the
// format of "/proc/self/status", logs both in MB at debug level and returns
// the resident MB; 0, with an error line, when the file cannot be opened.
//
// Only a read piece (at most 127 characters) that begins with a key counts;
// a key without a number leaves its size as it was.
inline std::size_t log_host_memory_usage(const char* status_path) {
  std::FILE* file = std::fopen(status_path, "r");
  if (file == nullptr) {
    spdlog::default_logger_raw()->log(spdlog::level::err, "Failed to open {}", status_path);
    return 0;
  }
  std::size_t vm_size = 0;
  std::size_t vm_rss = 0;
  {
    const auto close = [](std::FILE* f) { std::fclose(f); };
    const std::unique_ptr<std::FILE, decltype(close)> owner(file, close);
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::strncmp(line, "VmSize:", 7) == 0) std::sscanf(line + 7, "%lu", &vm_size);
      if (std::strncmp(line, "VmRSS:", 6) == 0) std::sscanf(line + 6, "%lu", &vm_rss);
    }
  }
  vm_size >>= 10;
  vm_rss >>= 10;
  spdlog::default_logger_raw()->log(spdlog::level::debug,
                                    "Host Memory Usage: {} MB (RSS), {} MB (Virtual)", vm_rss,
                                    vm_size);
  return vm_rss;
}

// The report above for this process.
inline std::size_t log_host_memory_usage() { return log_host_memory_usage("/proc/self/status"); }

// Makes `device_id` the calling thread's current device and logs its
// description at debug level, ten lines, each with its own level test so
// that a filtered line costs nothing. The device selection, the property
// query and the version queries run whatever the level.
inline void log_cuda_device_info(int device_id) {
  TAV_CHECK_CUDA(cudaSetDevice(device_id));
  cudaDeviceProp prop{};
  TAV_CHECK_CUDA(get_device_properties(&prop, device_id));

  spdlog::logger* const logger = spdlog::default_logger_raw();
  constexpr auto debug = spdlog::level::debug;
  if (logger->should_log(debug)) logger->log(debug, "Device {}: \"{}\"", device_id, prop.name);

  int driver_version = 0;
  int runtime_version = 0;
  (void)cudaDriverGetVersion(&driver_version);
  (void)cudaRuntimeGetVersion(&runtime_version);

  if (logger->should_log(debug)) {
    logger->log(debug, "  CUDA Driver Version / Runtime Version          {}.{} / {}.{}",
                driver_version / 1000, (driver_version % 100) / 10, runtime_version / 1000,
                (runtime_version % 100) / 10);
  }
  if (logger->should_log(debug)) {
    logger->log(debug, "  CUDA Capability Major/Minor version number:    {}.{}", prop.major,
                prop.minor);
  }
  if (logger->should_log(debug)) {
    const double gbytes =
        static_cast<double>(static_cast<float>(prop.totalGlobalMem)) * 0x1p-30;
    logger->log(debug, "  Total amount of global memory:                 {:.2f} GBytes ({} bytes)",
                gbytes, static_cast<std::uint64_t>(prop.totalGlobalMem));
  }
  if (logger->should_log(debug)) {
    int clock_khz = 0;
    (void)cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device_id);
    const float clock = static_cast<float>(clock_khz);
    const float mhz = clock * 0.001f;
    const float ghz = clock * 0.000001f;
    logger->log(debug, "  GPU Clock rate:                                {:.0f} MHz ({:.2f} GHz)",
                mhz, ghz);
  }
  if (logger->should_log(debug)) {
    int memory_clock_khz = 0;
    (void)cudaDeviceGetAttribute(&memory_clock_khz, cudaDevAttrMemoryClockRate, device_id);
    const float mhz = static_cast<float>(memory_clock_khz) * 0.001f;
    logger->log(debug, "  Memory Clock rate:                             {:.0f} Mhz", mhz);
  }
  if (logger->should_log(debug)) {
    logger->log(debug, "  Memory Bus Width:                              {}-bit",
                prop.memoryBusWidth);
  }
  if (logger->should_log(debug)) {
    const float kbytes = static_cast<float>(prop.sharedMemPerBlock) / 1024.0f;
    logger->log(debug, "  Shared Memory per Block:                       {:.2f} KB", kbytes);
  }
  if (logger->should_log(debug)) {
    const float kbytes = static_cast<float>(prop.sharedMemPerMultiprocessor) / 1024.0f;
    logger->log(debug, "  Shared Memory per Multiprocessor:              {:.2f} KB", kbytes);
  }
  if (logger->should_log(debug)) {
    logger->log(debug, "  Number of Multiprocessors:                     {}",
                prop.multiProcessorCount);
  }
}

}  // namespace tav
