// Runtime calls of the CPU device layer: status texts, device selection and
// properties, device memory, memory figures, versions, synchronisation and
// the last-error rules, with the test control that configures them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "state.hpp"

namespace hostdev::detail {
namespace {

struct Injection {
  cudaError_t status = cudaSuccess;
  unsigned countdown = 0;  // calls left until the failing one; 0 with status set: every call
  bool active = false;
};

struct LayerState {
  std::mutex mutex;
  control::DeviceConfig config{};
  Injection injections[static_cast<int>(control::Site::reduction) + 1];
  cudaError_t fault = cudaSuccess;
  // A fault stays pending until cudaDeviceSynchronize has reported it; from
  // then on the last-error calls and every launch report it as well.
  bool fault_reported = false;
  unsigned workers = 0;
  // The host's available memory when the configuration was last set: the
  // device's size when none is configured.
  std::size_t host_available = 0;
  // Device memory handed out by cudaMalloc and not yet freed: address and
  // the bytes it occupies, and their sum.
  std::unordered_map<void*, std::size_t> allocations;
  std::size_t in_use = 0;
};

thread_local cudaError_t tls_last_error = cudaSuccess;
thread_local int tls_device = 0;

std::size_t meminfo_bytes(const char* key) noexcept {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  const std::size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, key_len) == 0) {
      std::sscanf(line + key_len, "%llu", &kb);
      break;
    }
  }
  std::fclose(f);
  return static_cast<std::size_t>(kb) * 1024u;
}

// What the host can still give without swapping: the kernel's estimate, or
// its free pages where the kernel gives none.
std::size_t host_available_memory() noexcept {
  if (const std::size_t available = meminfo_bytes("MemAvailable:")) return available;
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// One worker per CPU the process may run on (its affinity mask, which
// taskset and container limits narrow), not per CPU of the machine.
unsigned default_workers() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

control::DeviceConfig default_config() noexcept {
  control::DeviceConfig c{};
  std::snprintf(c.props.name, sizeof c.props.name, "%s", "CPU device layer");
  c.props.totalGlobalMem = meminfo_bytes("MemTotal:");
  c.props.sharedMemPerBlock = 49152;
  c.props.regsPerBlock = 65536;
  c.props.warpSize = 32;
  c.props.maxThreadsPerBlock = 1024;
  c.props.maxThreadsDim[0] = 1024;
  c.props.maxThreadsDim[1] = 1024;
  c.props.maxThreadsDim[2] = 64;
  c.props.maxGridSize[0] = 2147483647;
  c.props.maxGridSize[1] = 65535;
  c.props.maxGridSize[2] = 65535;
  c.props.major = 7;
  c.props.minor = 5;
  c.props.multiProcessorCount = static_cast<int>(default_workers());
  c.props.sharedMemPerMultiprocessor = 65536;
  c.props.memoryBusWidth = 64;
  c.clock_rate_khz = 1000000;
  c.memory_clock_rate_khz = 1000000;
  c.driver_version = 13000;
  c.runtime_version = CUDART_VERSION;
  return c;
}

bool parse_site(std::string_view name, control::Site& site) noexcept {
  if (name == "set_device") site = control::Site::set_device;
  else if (name == "get_device_properties") site = control::Site::get_device_properties;
  else if (name == "launch") site = control::Site::launch;
  else if (name == "synchronize") site = control::Site::synchronize;
  else if (name == "fault") site = control::Site::fault;
  else if (name == "reduction") site = control::Site::reduction;
  else return false;
  return true;
}

void arm(Injection& inj, cudaError_t status, unsigned nth) noexcept {
  inj.status = status;
  inj.countdown = nth;
  inj.active = status != cudaSuccess;
}

// Applies one "key=value" setting of TAV_HOSTDEV; unknown keys are reported
// on stderr so that a misspelt test setting does not pass silently.
void apply_setting(LayerState& s, std::string_view key, const std::string& value) noexcept {
  const unsigned long long n = std::strtoull(value.c_str(), nullptr, 0);
  const int i = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
  auto& c = s.config;
  if (key == "name") std::snprintf(c.props.name, sizeof c.props.name, "%s", value.c_str());
  else if (key == "major") c.props.major = i;
  else if (key == "minor") c.props.minor = i;
  else if (key == "totalGlobalMem") c.props.totalGlobalMem = n;
  else if (key == "sharedMemPerBlock") c.props.sharedMemPerBlock = n;
  else if (key == "sharedMemPerMultiprocessor") c.props.sharedMemPerMultiprocessor = n;
  else if (key == "multiProcessorCount") c.props.multiProcessorCount = i;
  else if (key == "memoryBusWidth") c.props.memoryBusWidth = i;
  else if (key == "maxGridSize") c.props.maxGridSize[0] = i;
  else if (key == "clockRate") c.clock_rate_khz = i;
  else if (key == "memoryClockRate") c.memory_clock_rate_khz = i;
  else if (key == "driverVersion") c.driver_version = i;
  else if (key == "runtimeVersion") c.runtime_version = i;
  else if (key == "freeMemory") c.free_memory = n;
  else if (key == "totalMemory") c.total_memory = n;
  else if (key == "workers") s.workers = std::max(1u, static_cast<unsigned>(n));
  else if (key.substr(0, 7) == "inject.") {
    control::Site site;
    if (!parse_site(key.substr(7), site)) {
      std::fprintf(stderr, "TAV_HOSTDEV: unknown injection site '%.*s'\n",
                   static_cast<int>(key.size()), key.data());
      return;
    }
    const std::size_t at = value.find('@');
    const unsigned nth = at == std::string::npos
                             ? 1u
                             : static_cast<unsigned>(std::strtoul(value.c_str() + at + 1, nullptr, 10));
    arm(s.injections[static_cast<int>(site)], static_cast<cudaError_t>(i), nth);
  } else {
    std::fprintf(stderr, "TAV_HOSTDEV: unknown setting '%.*s'\n", static_cast<int>(key.size()),
                 key.data());
  }
}

void apply_environment(LayerState& s) noexcept {
  const char* env = std::getenv("TAV_HOSTDEV");
  if (env == nullptr) return;
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view item = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t eq = item.find('=');
    if (item.empty() || eq == std::string_view::npos) continue;
    apply_setting(s, item.substr(0, eq), std::string(item.substr(eq + 1)));
  }
}

void reset_locked(LayerState& s) noexcept {
  s.config = default_config();
  for (auto& inj : s.injections) inj = Injection{};
  s.fault = cudaSuccess;
  s.fault_reported = false;
  s.workers = default_workers();
  s.host_available = host_available_memory();
  apply_environment(s);
}

// The device's free memory: its size (configured, or the host's available
// memory) less what cudaMalloc has handed out and not yet freed.
std::size_t free_memory_locked(const LayerState& s) noexcept {
  const std::size_t size = s.config.free_memory != 0 ? s.config.free_memory : s.host_available;
  return size > s.in_use ? size - s.in_use : 0;
}

LayerState& state() noexcept {
  static LayerState* s = [] {
    auto* st = new LayerState;  // lives for the process, like the device it stands for
    reset_locked(*st);
    // The device's copies, fills and reductions run on OpenMP threads, which
    // a child made by fork() does not have (the OpenMP runtime would wait
    // for them): there they run on the one thread the child has.
    pthread_atfork(nullptr, nullptr, [] { omp_set_num_threads(1); });
    return st;
  }();
  return *s;
}

}  // namespace

cudaError_t take_injection(control::Site site) noexcept {
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Injection& inj = s.injections[static_cast<int>(site)];
  if (!inj.active) return cudaSuccess;
  if (inj.countdown == 0) return inj.status;  // every call
  if (--inj.countdown > 0) return cudaSuccess;
  inj.active = false;
  return inj.status;
}

cudaError_t record(cudaError_t status) noexcept {
  if (status != cudaSuccess) tls_last_error = status;
  return status;
}

void set_device_fault(cudaError_t status) noexcept {
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fault == cudaSuccess) s.fault = status;
}

cudaError_t report_fault() noexcept {
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fault != cudaSuccess) s.fault_reported = true;
  return s.fault;
}

cudaError_t reported_fault() noexcept {
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.fault_reported ? s.fault : cudaSuccess;
}

void take_reduction_fault() noexcept {
  if (control::device_fault() != cudaSuccess) return;  // a faulted device runs nothing
  if (const cudaError_t fault = take_injection(control::Site::reduction)) set_device_fault(fault);
}

const control::DeviceConfig& device_config() noexcept { return state().config; }

namespace {

// Device allocations are aligned as the platform's are.
constexpr std::size_t kAllocationAlignment = 256;

// Host memory for a device allocation of `bytes` (> 0), recorded as handed
// out; null when the device's free memory cannot hold it (rounded up to the
// alignment, as it occupies the device) or the host has none to give.
void* allocate(std::size_t bytes) noexcept {
  if (bytes > std::numeric_limits<std::size_t>::max() - (kAllocationAlignment - 1)) return nullptr;
  const std::size_t rounded = (bytes + kAllocationAlignment - 1) & ~(kAllocationAlignment - 1);
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (rounded > free_memory_locked(s)) return nullptr;
  void* p = std::aligned_alloc(kAllocationAlignment, rounded);
  if (p == nullptr) return nullptr;
  try {
    s.allocations.emplace(p, rounded);
  } catch (...) {  // no room to record it: the allocation fails
    std::free(p);
    return nullptr;
  }
  s.in_use += rounded;
  return p;
}

// Gives back an allocation; false when `p` was not handed out (or is gone).
bool release(void* p) noexcept {
  LayerState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.allocations.find(p);
    if (it == s.allocations.end()) return false;
    s.in_use -= it->second;
    s.allocations.erase(it);
  }
  std::free(p);
  return true;
}

// The device's free and total memory, as cudaMemGetInfo reports them.
void memory_figures(std::size_t& free_bytes, std::size_t& total_bytes) noexcept {
  LayerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  free_bytes = free_memory_locked(s);
  total_bytes = s.config.total_memory != 0 ? s.config.total_memory : meminfo_bytes("MemTotal:");
}

}  // namespace

}  // namespace hostdev::detail

namespace hostdev::control {

DeviceConfig& config() noexcept { return detail::state().config; }

void inject(Site site, cudaError_t status, unsigned nth) noexcept {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  detail::arm(s.injections[static_cast<int>(site)], status, nth);
}

void reset() noexcept {
  auto& s = detail::state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    detail::reset_locked(s);
  }
  detail::tls_last_error = cudaSuccess;
}

cudaError_t device_fault() noexcept {
  auto& s = detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.fault;
}

unsigned worker_count() noexcept { return detail::state().workers; }

}  // namespace hostdev::control

using hostdev::detail::record;
using hostdev::detail::take_injection;
using hostdev::control::Site;

extern "C" const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorCudartUnloading: return "cudaErrorCudartUnloading";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorDevicesUnavailable: return "cudaErrorDevicesUnavailable";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorStartupFailure: return "cudaErrorStartupFailure";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorIllegalInstruction: return "cudaErrorIllegalInstruction";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotPermitted: return "cudaErrorNotPermitted";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    default: break;
  }
  return "unrecognized error code";
}

extern "C" const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorCudartUnloading: return "driver shutting down";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorDevicesUnavailable: return "CUDA-capable device(s) is/are busy or unavailable";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorStartupFailure: return "startup failure in cuda runtime";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
    default: break;
  }
  return "unrecognized error code";
}

extern "C" cudaError_t cudaGetLastError() {
  const cudaError_t fault = hostdev::detail::reported_fault();
  if (fault != cudaSuccess) return fault;  // sticky: never cleared
  const cudaError_t last = hostdev::detail::tls_last_error;
  hostdev::detail::tls_last_error = cudaSuccess;
  return last;
}

extern "C" cudaError_t cudaPeekAtLastError() {
  const cudaError_t fault = hostdev::detail::reported_fault();
  return fault != cudaSuccess ? fault : hostdev::detail::tls_last_error;
}

extern "C" cudaError_t cudaSetDevice(int device) {
  if (const cudaError_t injected = take_injection(Site::set_device)) return record(injected);
  if (const cudaError_t fault = hostdev::detail::reported_fault()) return record(fault);
  if (device != 0) return record(cudaErrorInvalidDevice);
  hostdev::detail::tls_device = device;
  return cudaSuccess;
}

extern "C" cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = hostdev::detail::tls_device;
  return cudaSuccess;
}

extern "C" cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

extern "C" cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (const cudaError_t injected = take_injection(Site::get_device_properties)) {
    return record(injected);
  }
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (device != 0) return record(cudaErrorInvalidDevice);
  *prop = hostdev::detail::device_config().props;
  return cudaSuccess;
}

extern "C" cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device != 0) return record(cudaErrorInvalidDevice);
  const auto& c = hostdev::detail::device_config();
  switch (attr) {
    case cudaDevAttrClockRate: *value = c.clock_rate_khz; return cudaSuccess;
    case cudaDevAttrMemoryClockRate: *value = c.memory_clock_rate_khz; return cudaSuccess;
    default: return record(cudaErrorInvalidValue);
  }
}

extern "C" cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  if (free_bytes == nullptr || total_bytes == nullptr) return record(cudaErrorInvalidValue);
  if (const cudaError_t fault = hostdev::detail::reported_fault()) return record(fault);
  hostdev::detail::memory_figures(*free_bytes, *total_bytes);
  return cudaSuccess;
}

extern "C" cudaError_t cudaDriverGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = hostdev::detail::device_config().driver_version;
  return cudaSuccess;
}

extern "C" cudaError_t cudaRuntimeGetVersion(int* version) {
  if (version == nullptr) return record(cudaErrorInvalidValue);
  *version = hostdev::detail::device_config().runtime_version;
  return cudaSuccess;
}

extern "C" cudaError_t cudaDeviceSynchronize() {
  // Kernels have finished when their launch returns; what is left to report
  // is a sticky fault or an injected status.
  const cudaError_t fault = hostdev::detail::report_fault();
  if (fault != cudaSuccess) return record(fault);
  return record(take_injection(Site::synchronize));
}

// Device memory is host memory here, as much as the device's free memory
// holds. After a reported sticky fault the device hands out nothing more.
extern "C" cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
  if (pointer == nullptr) return record(cudaErrorInvalidValue);
  if (const cudaError_t fault = hostdev::detail::reported_fault()) return record(fault);
  if (bytes == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void* p = hostdev::detail::allocate(bytes);
  *pointer = p;
  return p != nullptr ? cudaSuccess : record(cudaErrorMemoryAllocation);
}

// A free waits for the device: a sticky fault, pending or reported, is its
// status (the memory is given back all the same). A pointer cudaMalloc did
// not hand out is an invalid value; null is nothing to free.
extern "C" cudaError_t cudaFree(void* pointer) {
  const bool released = pointer == nullptr || hostdev::detail::release(pointer);
  if (const cudaError_t fault = hostdev::detail::report_fault()) return record(fault);
  return released ? cudaSuccess : record(cudaErrorInvalidValue);
}
