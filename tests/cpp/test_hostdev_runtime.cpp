// The CPU device layer's runtime calls: status texts against the platform's
// own runtime library, device selection, properties, memory figures,
// versions, the per-thread last-error rules, injected failures and the
// TAV_HOSTDEV environment form of the test control.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device.cuh"

namespace {

using hostdev::control::Site;

class Hostdev : public ::testing::Test {
 protected:
  void SetUp() override { hostdev::control::reset(); }
  void TearDown() override { hostdev::control::reset(); }
};

// ---------------------------------------------------------------------------
// Status texts

// The platform's runtime library, loaded privately so that its symbols do not
// meet the layer's.
class PlatformRuntime {
 public:
  // RTLD_LOCAL keeps libcudart's symbols out of the global namespace, so the layer's own
  // cudaGetErrorName and friends still resolve in this binary. A failed dlopen leaves handle_
  // null; operator bool reports that, and the tests print dlerror to explain it.
  PlatformRuntime() : handle_(dlopen(TAV_CUDA_LIBRARY_DIR "/libcudart.so", RTLD_NOW | RTLD_LOCAL)) {}
  // Copying is deleted because two copies would dlclose the same handle twice.
  PlatformRuntime(const PlatformRuntime&) = delete;
  PlatformRuntime& operator=(const PlatformRuntime&) = delete;
  ~PlatformRuntime() {
    if (handle_ != nullptr) dlclose(handle_);
  }

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Casts the dlsym result to the requested function type, and is null when the symbol is absent.
  // The caller must pass an F that matches the symbol's real signature, as TextFn does for the two
  // text functions.
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

using TextFn = const char*(cudaError_t);

// Every status the layer returns itself, or is asked to inject by the tests
// of the module.
const cudaError_t kLayerStatuses[] = {
    cudaSuccess,
    cudaErrorInvalidValue,
    cudaErrorMemoryAllocation,
    cudaErrorInitializationError,
    cudaErrorCudartUnloading,
    cudaErrorInvalidConfiguration,
    cudaErrorInsufficientDriver,
    cudaErrorDevicesUnavailable,
    cudaErrorInvalidDeviceFunction,
    cudaErrorNoDevice,
    cudaErrorInvalidDevice,
    cudaErrorStartupFailure,
    cudaErrorNotReady,
    cudaErrorIllegalAddress,
    cudaErrorLaunchOutOfResources,
    cudaErrorLaunchTimeout,
    cudaErrorIllegalInstruction,
    cudaErrorLaunchFailure,
    cudaErrorNotPermitted,
    cudaErrorNotSupported,
    cudaErrorUnknown,
};

// For each status in kLayerStatuses, the layer's name and description must equal the platform's
// byte for byte, since EXPECT_STREQ compares the texts, not the pointers.
TEST(HostdevTexts, NameAndStringOfEveryLayerStatusMatchThePlatform) {
  PlatformRuntime rt;
  ASSERT_TRUE(rt) << dlerror();
  auto* name = rt.get<TextFn>("cudaGetErrorName");
  auto* text = rt.get<TextFn>("cudaGetErrorString");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(text, nullptr);
  for (cudaError_t s : kLayerStatuses) {
    SCOPED_TRACE(static_cast<int>(s));
    EXPECT_STREQ(cudaGetErrorName(s), name(s));
    EXPECT_STREQ(cudaGetErrorString(s), text(s));
  }
}

TEST(HostdevTexts, UnknownCodesAreUnrecognized) {
  PlatformRuntime rt;
  ASSERT_TRUE(rt) << dlerror();
  auto* name = rt.get<TextFn>("cudaGetErrorName");
  auto* text = rt.get<TextFn>("cudaGetErrorString");
  // For each of these codes, the platform's own answers are checked too, so both sides must give
  // the same fallback text for name and description alike.
  for (int code : {-1, 5000, 12345, 0x7fffffff}) {
    const auto s = static_cast<cudaError_t>(code);
    SCOPED_TRACE(code);
    EXPECT_STREQ(cudaGetErrorName(s), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorString(s), "unrecognized error code");
    EXPECT_STREQ(name(s), "unrecognized error code");
    EXPECT_STREQ(text(s), "unrecognized error code");
  }
}

// The layer names a subset of the platform's codes; for the rest it must say
// "unrecognized error code" rather than give a wrong text.
TEST(HostdevTexts, NoCodeGetsAnotherCodesText) {
  PlatformRuntime rt;
  ASSERT_TRUE(rt) << dlerror();
  auto* name = rt.get<TextFn>("cudaGetErrorName");
  auto* text = rt.get<TextFn>("cudaGetErrorString");
  // This sweeps every code from 0 to 1100. Where the layer gives no name, its description must
  // also be the fallback; where it does name a code, both texts must equal the platform's, so no
  // code can carry another code's text.
  for (int code = 0; code <= 1100; ++code) {
    const auto s = static_cast<cudaError_t>(code);
    SCOPED_TRACE(code);
    if (std::strcmp(cudaGetErrorName(s), "unrecognized error code") == 0) {
      EXPECT_STREQ(cudaGetErrorString(s), "unrecognized error code");
      continue;
    }
    EXPECT_STREQ(cudaGetErrorName(s), name(s));
    EXPECT_STREQ(cudaGetErrorString(s), text(s));
  }
}

TEST(HostdevTexts, PlatformRuntimeAgreesOnVersionsWithoutADriver) {
  PlatformRuntime rt;
  ASSERT_TRUE(rt) << dlerror();
  int platform_runtime = -1;
  // This calls the platform library's cudaRuntimeGetVersion through the looked-up pointer, without
  // going through the layer.
  ASSERT_EQ(rt.get<cudaError_t(int*)>("cudaRuntimeGetVersion")(&platform_runtime), cudaSuccess);
  // This is a plain TEST with no fixture, so reset puts the layer's configured runtime version
  // back to its default before the comparison.
  hostdev::control::reset();
  int layer_runtime = -1;
  ASSERT_EQ(cudaRuntimeGetVersion(&layer_runtime), cudaSuccess);
  EXPECT_EQ(layer_runtime, platform_runtime);
  // CUDART_VERSION is the value from the header at compile time. The layer's default must match it
  // as well as the loaded library.
  EXPECT_EQ(layer_runtime, CUDART_VERSION);
}

// ---------------------------------------------------------------------------
// Device selection, properties, attributes, memory, versions

TEST_F(Hostdev, OneDeviceNumberedZero) {
  // The -1 start makes an output that was never written fail the check.
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Hostdev, OtherDeviceNumbersAreInvalid) {
  for (int d : {1, 2, -1, 1000}) {
    SCOPED_TRACE(d);
    // Each refused number also becomes the calling thread's last error.
    EXPECT_EQ(cudaSetDevice(d), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    cudaDeviceProp prop;
    EXPECT_EQ(tav::get_device_properties(&prop, d), cudaErrorInvalidDevice);
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, d), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  }
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  // Negative and far-out numbers are refused like 1 and 2, and none of them changes the current
  // device.
  EXPECT_EQ(device, 0);  // a refused selection leaves the device as it was
}

TEST_F(Hostdev, DefaultPropertiesAreThoseOfAComputeCapability75Device) {
  cudaDeviceProp p;
  // The 0xab fill makes any field the layer does not write show up as garbage rather than as a
  // lucky zero. STRNE on the name checks that the name was written.
  std::memset(&p, 0xab, sizeof p);
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  EXPECT_STRNE(p.name, "");
  EXPECT_EQ(p.major, 7);
  EXPECT_EQ(p.minor, 5);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.maxThreadsDim[0], 1024);
  EXPECT_EQ(p.maxThreadsDim[1], 1024);
  EXPECT_EQ(p.maxThreadsDim[2], 64);
  EXPECT_EQ(p.maxGridSize[0], 2147483647);
  EXPECT_EQ(p.maxGridSize[1], 65535);
  EXPECT_EQ(p.maxGridSize[2], 65535);
  EXPECT_EQ(p.sharedMemPerBlock, 49152u);
  EXPECT_GT(p.totalGlobalMem, 0u);
  EXPECT_GE(p.multiProcessorCount, 1);
}

TEST_F(Hostdev, ConfiguredPropertiesAndAttributesAreReported) {
  // config() returns the live settings that the query calls read, so edits take effect without any
  // reset.
  auto& c = hostdev::control::config();
  std::snprintf(c.props.name, sizeof c.props.name, "%s", "Configured device");
  c.props.sharedMemPerBlock = 1000;
  c.props.multiProcessorCount = 3;
  c.clock_rate_khz = 1234567;
  c.memory_clock_rate_khz = 7654321;
  c.driver_version = 12080;
  c.runtime_version = 12090;
  cudaDeviceProp p;
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "Configured device");
  EXPECT_EQ(p.sharedMemPerBlock, 1000u);
  EXPECT_EQ(p.multiProcessorCount, 3);
  int clock = 0, memory_clock = 0, driver = 0, runtime = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_EQ(cudaDeviceGetAttribute(&memory_clock, cudaDevAttrMemoryClockRate, 0), cudaSuccess);
  EXPECT_EQ(clock, 1234567);
  EXPECT_EQ(memory_clock, 7654321);
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(driver, 12080);
  EXPECT_EQ(runtime, 12090);

  // reset restores the default figures: 49152 bytes of shared memory and a clock of 1000000 kHz.
  hostdev::control::reset();  // back to the defaults
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.sharedMemPerBlock, 49152u);
  EXPECT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_EQ(clock, 1000000);
}

// Every null output pointer is refused. The final check sees cudaErrorInvalidValue because each
// refusal overwrote the last error with the same status.
TEST_F(Hostdev, NullOutputsAreInvalidValues) {
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(tav::get_device_properties(nullptr, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrClockRate, 0), cudaErrorInvalidValue);
  std::size_t bytes = 0;
  EXPECT_EQ(cudaMemGetInfo(nullptr, &bytes), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemGetInfo(&bytes, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDriverGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Reads /proc/meminfo as whitespace-separated triples of key, value and unit. It returns the
// value, in KiB, of the line whose key is key followed by a colon, or 0 if no such line was read.
std::size_t meminfo_kib(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  std::size_t v = 0;
  std::string unit;
  while (in >> k >> v >> unit) {
    if (k == key + ":") return v;
  }
  return 0;
}

TEST_F(Hostdev, MemoryFiguresAreTheHostsUnlessConfigured) {
  std::size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  // MemTotal is given in KiB, so 16384000 kB must appear as exactly 16777216000 bytes.
  EXPECT_EQ(total_bytes, meminfo_kib("MemTotal") * 1024);
  // MemAvailable moves while the test runs; it must be near the host's figure.
  const double available = static_cast<double>(meminfo_kib("MemAvailable")) * 1024;
  // The tolerance is 5% of the host's figure: with 8 GiB available, a difference of about 410 MiB
  // either way still passes.
  EXPECT_NEAR(static_cast<double>(free_bytes), available, 0.05 * available);
  EXPECT_LE(free_bytes, total_bytes);

  // Once the figures are configured they are reported as set, with no reference to the host.
  hostdev::control::config().free_memory = 123456789;
  hostdev::control::config().total_memory = 987654321;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  EXPECT_EQ(free_bytes, 123456789u);
  EXPECT_EQ(total_bytes, 987654321u);
}

TEST_F(Hostdev, UnsupportedAttributeIsAnInvalidValue) {
  // The -7 sentinel shows whether the refused query wrote anything; only the status is checked
  // here.
  int value = -7;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// ---------------------------------------------------------------------------
// Last-error rules

TEST_F(Hostdev, LastErrorIsReturnedAndClearedPeekLeavesIt) {
  // This starts at success because SetUp has just reset the layer.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);  // success does not clear it
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // The get on the line above cleared the error, so a second get and a peek both see success.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Hostdev, LaterFailureReplacesTheLastError) {
  // Only the most recent failure is kept: the invalid-device error is overwritten by the
  // invalid-value error that follows it.
  EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Hostdev, EveryThreadHasItsOwnLastError) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  cudaError_t other_before = cudaErrorUnknown, other_after = cudaErrorUnknown;
  cudaError_t other_own = cudaErrorUnknown;
  // The new thread starts at success despite the main thread's pending error. join comes before
  // the captured values are read, so the thread's writes are complete when they are checked.
  std::thread([&] {
    other_before = cudaPeekAtLastError();
    (void)cudaGetDevice(nullptr);
    other_own = cudaPeekAtLastError();
    other_after = cudaGetLastError();
  }).join();
  EXPECT_EQ(other_before, cudaSuccess);
  EXPECT_EQ(other_own, cudaErrorInvalidValue);
  EXPECT_EQ(other_after, cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);  // untouched by the other thread
}

// ---------------------------------------------------------------------------
// Injected failures

struct InjectionCase {
  const char* what;
  Site site;
  cudaError_t status;
};

// Maps an injection site to the one runtime call that consults it. The launch and fault sites have
// no plain call here and fall through to cudaErrorUnknown, which is why no HostdevInjection case
// uses them.
cudaError_t call_at(Site site) {
  cudaDeviceProp p;
  switch (site) {
    case Site::set_device: return cudaSetDevice(0);
    case Site::get_device_properties: return tav::get_device_properties(&p, 0);
    case Site::synchronize: return cudaDeviceSynchronize();
    case Site::launch:
    case Site::fault: break;
  }
  return cudaErrorUnknown;
}

class HostdevInjection : public Hostdev, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(HostdevInjection, NextCallFailsOnceAndSetsTheLastError) {
  const auto& c = GetParam();
  // Without a count, only the next call at the site fails; that failure also sets the last error,
  // and the call after it succeeds.
  hostdev::control::inject(c.site, c.status);
  EXPECT_EQ(call_at(c.site), c.status);
  EXPECT_EQ(cudaGetLastError(), c.status);
  EXPECT_EQ(call_at(c.site), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_P(HostdevInjection, NthCallFails) {
  const auto& c = GetParam();
  // With a count of 3, calls at the site are counted: the first two succeed, the third fails and
  // the fourth succeeds again.
  hostdev::control::inject(c.site, c.status, 3);
  EXPECT_EQ(call_at(c.site), cudaSuccess);
  EXPECT_EQ(call_at(c.site), cudaSuccess);
  EXPECT_EQ(call_at(c.site), c.status);
  EXPECT_EQ(call_at(c.site), cudaSuccess);
}

TEST_P(HostdevInjection, NthZeroFailsEveryCallUntilReset) {
  const auto& c = GetParam();
  // A count of 0 fails every call at the site until the injection is replaced with cudaSuccess or
  // reset clears it.
  hostdev::control::inject(c.site, c.status, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call_at(c.site), c.status);
  hostdev::control::inject(c.site, cudaSuccess);  // clears
  EXPECT_EQ(call_at(c.site), cudaSuccess);
  hostdev::control::inject(c.site, c.status, 0);
  hostdev::control::reset();
  EXPECT_EQ(call_at(c.site), cudaSuccess);
}

TEST_P(HostdevInjection, OtherSitesAreUnaffected) {
  const auto& c = GetParam();
  hostdev::control::inject(c.site, c.status, 0);
  // Only the three sites that call_at can reach are compared, and the site under test is skipped.
  for (Site other : {Site::set_device, Site::get_device_properties, Site::synchronize}) {
    if (other != c.site) {
      EXPECT_EQ(call_at(other), cudaSuccess);
    }
  }
}

// Each case's what field becomes the test name suffix. The two set_device cases differ only in the
// status they inject.
INSTANTIATE_TEST_SUITE_P(
    Sites, HostdevInjection,
    ::testing::Values(InjectionCase{"set_device_no_driver", Site::set_device, cudaErrorInsufficientDriver},
                      InjectionCase{"set_device_no_device", Site::set_device, cudaErrorNoDevice},
                      InjectionCase{"properties", Site::get_device_properties, cudaErrorInitializationError},
                      InjectionCase{"synchronize_fault", Site::synchronize, cudaErrorLaunchFailure},
                      InjectionCase{"synchronize_address", Site::synchronize, cudaErrorIllegalAddress}),
    [](const auto& info) { return std::string(info.param.what); });

// An injected property failure leaves the caller's structure untouched.
TEST_F(Hostdev, InjectedPropertyFailureWritesNothing) {
  hostdev::control::inject(Site::get_device_properties, cudaErrorInsufficientDriver);
  cudaDeviceProp p;
  std::memset(&p, 0x5a, sizeof p);
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaErrorInsufficientDriver);
  // The name's first byte still holds the fill, so the refused call wrote nothing into the
  // structure.
  EXPECT_EQ(static_cast<unsigned char>(p.name[0]), 0x5a);
}

// ---------------------------------------------------------------------------
// The environment form: the test binary runs itself with TAV_HOSTDEV set and
// a filter that picks the HostdevEnvironmentChild tests, which check what the
// settings did and are skipped in a normal run.

bool in_environment_child() {
  // Only the exact value "1" marks a child process, so an empty or other value runs the tests as a
  // parent.
  const char* env = std::getenv("TAV_HOSTDEV_TEST_CHILD");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

TEST(HostdevEnvironmentChild, SettingsApply) {
  if (!in_environment_child()) GTEST_SKIP() << "runs in a child process only";
  cudaDeviceProp p;
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "Env device");
  EXPECT_EQ(p.sharedMemPerBlock, 1000u);
  // Each check here matches one key in the settings string that SettingsComeFromTavHostdev passes
  // in.
  EXPECT_EQ(p.maxGridSize[0], 64);
  EXPECT_EQ(p.multiProcessorCount, 5);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 6);
  std::size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  EXPECT_EQ(free_bytes, 1000u);
  EXPECT_EQ(total_bytes, 4000u);
  int clock = 0, driver = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_EQ(clock, 777);
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(driver, 0);
  // workers=3 sets the number of workers the layer reports.
  EXPECT_EQ(hostdev::control::worker_count(), 3u);
  // inject.synchronize=719@2 and inject.set_device=35
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInsufficientDriver);
  // The set_device injection has no count, so only its first call fails. The synchronize injection
  // carries @2, so the second wait fails and the third succeeds.
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // reset() applies the environment again
  hostdev::control::reset();
  // set_device fails once more after the reset, which shows that reset read TAV_HOSTDEV again.
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInsufficientDriver);
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.sharedMemPerBlock, 1000u);
}

// Runs this binary again with TAV_HOSTDEV set and the child marker on, and with a gtest filter.
// The child's stdout and stderr go to a log file, which is read into *err. It returns the exit
// status, or 128 plus the signal number when the child was killed (SIGSEGV gives 139). An
// unreadable executable path gives -1, a log file that cannot be opened gives 126, and a failed
// exec gives 127.
int run_self(const std::string& filter, const std::string& settings, std::string* err) {
  char exe[4096];
  // readlink does not add a terminating NUL, so sizeof exe - 1 leaves room for the one written on
  // the next lines.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  // One file per parent process: ctest runs the tests of this binary in parallel.
  const std::string log =
      ::testing::TempDir() + "hostdev_env_child." + std::to_string(getpid()) + ".log";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TAV_HOSTDEV", settings.c_str(), 1);
    setenv("TAV_HOSTDEV_TEST_CHILD", "1", 1);
    if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
    // gtest prints its PASSED line on stdout, so stdout is pointed at the same log file as stderr.
    dup2(fileno(stderr), STDOUT_FILENO);
    const std::string f = "--gtest_filter=" + filter;
    execl(exe, exe, f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostdevEnvironment, SettingsComeFromTavHostdev) {
  // This skips wherever the child marker is set, so a child process never forks again.
  if (in_environment_child()) GTEST_SKIP();
  std::string out;
  const int rc = run_self(
      "HostdevEnvironmentChild.SettingsApply",
      "name=Env device;sharedMemPerBlock=1000;maxGridSize=64;multiProcessorCount=5;major=8;"
      "minor=6;freeMemory=1000;totalMemory=4000;clockRate=777;driverVersion=0;workers=3;"
      "inject.synchronize=719@2;inject.set_device=35",
      &out);
  EXPECT_EQ(rc, 0) << out;
  // An exit code of 0 would also come from a filter that matched no test. The PASSED count proves
  // that SettingsApply actually ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(HostdevEnvironment, UnknownSettingsAreReportedOnStderr) {
  if (in_environment_child()) GTEST_SKIP();
  std::string out;
  // The child runs Nothing, whose first use of the layer reads these misspelled keys. Exit code 0
  // shows that unknown keys are reported on stderr without failing the run.
  const int rc = run_self("HostdevEnvironmentChild.Nothing", "sharedMemPerBlok=1;inject.lunch=2", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("TAV_HOSTDEV: unknown setting 'sharedMemPerBlok'"), std::string::npos) << out;
  EXPECT_NE(out.find("TAV_HOSTDEV: unknown injection site 'inject.lunch'"), std::string::npos)
      << out;
}

TEST(HostdevEnvironmentChild, Nothing) {
  if (!in_environment_child()) GTEST_SKIP() << "runs in a child process only";
  // First use of the layer reads TAV_HOSTDEV.
  cudaDeviceProp p;
  ASSERT_EQ(tav::get_device_properties(&p, 0), cudaSuccess);
  // The default shared-memory size is unchanged, so the misspelled key was not applied as the real
  // one.
  EXPECT_EQ(p.sharedMemPerBlock, 49152u);
}

}  // namespace
