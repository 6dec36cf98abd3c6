// Diagnostics: the CUDA check, the byte-count texts, the device and host
// memory reports, the shared-memory fit check and the device information
// report, on the CPU device layer with chosen properties and failures.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "log_capture.hpp"
#include "utils.cuh"

namespace {

using hostdev::control::Site;
using tav_test::LogCapture;
using tav_test::StderrLog;
using spdlog::level::level_enum;

using Lines = std::vector<std::string>;

// The three levels each level-parameterized suite runs at. The memory and device reports appear
// only at debug, while error lines and exits must show the same behaviour at all three.
constexpr level_enum kSystemLevels[] = {spdlog::level::debug, spdlog::level::info,
                                        spdlog::level::err};

// Builds the instance name from the level, so instances read as debug, info and error. spdlog
// spells err as "error".
std::string level_name(const testing::TestParamInfo<level_enum>& info) {
  const auto name = spdlog::level::to_string_view(info.param);
  // A string_view need not end in a NUL, so the name is copied by pointer and length rather than
  // as a C string.
  return std::string(name.data(), name.size());
}

// The full stderr of a child that dies in a library check must be this one line and nothing else,
// so both ends are anchored. The site is inside utils.cuh at any line, with any directory prefix
// before it. Status 35 is the value of cudaErrorInsufficientDriver.
const char* const kInsufficientDriverLine =
    "^CUDA Error: CUDA driver version is insufficient for CUDA runtime version at "
    "[^\n]*utils\\.cuh:[0-9]+\n$";

// Shared fixture: it sets the death-test style and clears the device layer's configuration and
// injected failures around every test, so one test's settings never reach the next.
class Diagnostics : public testing::Test {
 protected:
  void SetUp() override {
    // In the threadsafe style the child re-runs the binary for just this test up to the death
    // statement. Any config() or inject() call made before EXPECT_EXIT is therefore repeated in
    // the child, which is why the failure tests can set it up outside the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hostdev::control::reset();
  }
  // Resetting again after the test keeps injected failures from reaching suites such as
  // FormatMemorySize, which do not derive from this fixture.
  void TearDown() override { hostdev::control::reset(); }
};

// Gives parameterized suites the same reset and death-test setup as the plain fixture.
template <class Param>
class DiagnosticsWith : public Diagnostics, public testing::WithParamInterface<Param> {};

// ---------------------------------------------------------------------------
// check_cuda_error and the check site

using CheckCudaError = DiagnosticsWith<level_enum>;

// The abort=true call shows that success never exits, even when exiting is allowed. If it did
// exit, this test would end without reaching its expectation.
TEST_P(CheckCudaError, SuccessWritesNothingAndReturns) {
  LogCapture log(GetParam());
  tav::check_cuda_error(cudaSuccess, "site.cu", 1, false);
  tav::check_cuda_error(cudaSuccess, "site.cu", 2, true);  // would end the test if it exited
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_P(CheckCudaError, WithoutAbortWritesTheErrorLineAndReturns) {
  LogCapture log(GetParam());
  tav::check_cuda_error(cudaErrorInvalidDevice, "src/engine.cu", 42, false);
  EXPECT_EQ(log.lines(), Lines{"CUDA Error: invalid device ordinal at src/engine.cu:42"});
}

// StderrLog is built inside the death statement so that the child's logger writes to the stderr
// the matcher reads. The anchored pattern proves exactly one line is written before the exit.
TEST_P(CheckCudaError, WithAbortWritesOneLineAndExitsWithTheStatus) {
  const level_enum level = GetParam();
  EXPECT_EXIT(
      {
        StderrLog log(level);
        tav::check_cuda_error(cudaErrorInsufficientDriver, "dir/site.cu", 7, true);
      },
      testing::ExitedWithCode(35),
      "^CUDA Error: CUDA driver version is insufficient for CUDA runtime version at "
      "dir/site\\.cu:7\n$");
}

// Runs each test of the suite once per level in kSystemLevels.
INSTANTIATE_TEST_SUITE_P(SystemLevels, CheckCudaError, testing::ValuesIn(kSystemLevels), level_name);

// The parent sees only the low eight bits of the exit status, so the expected code is masked. For
// example, cudaErrorLaunchFailure is 719, and 719 & 0xFF is 207. This pattern is not anchored, so
// it only has to appear somewhere in stderr.
TEST_F(Diagnostics, ExitStatusSeenByTheParentIsTheLowEightBits) {
  EXPECT_EXIT(
      {
        StderrLog log;
        tav::check_cuda_error(cudaErrorLaunchFailure, "k.cu", 3, true);
      },
      testing::ExitedWithCode(static_cast<int>(cudaErrorLaunchFailure) & 0xFF),
      "CUDA Error: unspecified launch failure at k\\.cu:3");
}

// Unlike the library functions, whose checks report utils.cuh, the macro reports the file and line
// where it is written.
TEST_F(Diagnostics, CheckSiteReportsItsOwnFileAndLine) {
  // __LINE__ + 4 must land on the TAV_CHECK_CUDA line below, so adding or removing lines between
  // here and that call breaks the expected site.
  const int site_line = __LINE__ + 4;
  EXPECT_EXIT(
      {
        StderrLog log;
        TAV_CHECK_CUDA(cudaErrorNoDevice);
      },
      testing::ExitedWithCode(static_cast<int>(cudaErrorNoDevice)),
      "no CUDA-capable device is detected at [^\n]*test_utils\\.cpp:" + std::to_string(site_line) +
          "\n");
}

// ---------------------------------------------------------------------------
// format_memory_size

using FormatMemorySize = testing::TestWithParam<std::pair<std::uint64_t, const char*>>;

TEST_P(FormatMemorySize, Text) {
  // The text must match exactly, including the six decimals and the unit spelling.
  EXPECT_EQ(tav::format_memory_size(GetParam().first), GetParam().second);
}

// The unit changes at each power of 1024 before rounding. So 1023 stays in bytes and 1024 becomes
// 1.000000 KB, while 1048575 bytes stays in KB as 1048575/1024 = 1023.999023. 17179869183 bytes is
// just under 16 GB and rounds to 16.000000 at six decimals without changing unit.
INSTANTIATE_TEST_SUITE_P(
    UnitEdges, FormatMemorySize,
    testing::Values(std::pair<std::uint64_t, const char*>{0, "0 bytes"},
                    std::pair<std::uint64_t, const char*>{1, "1 bytes"},
                    std::pair<std::uint64_t, const char*>{1023, "1023 bytes"},
                    std::pair<std::uint64_t, const char*>{1024, "1.000000 KB"},
                    std::pair<std::uint64_t, const char*>{1536, "1.500000 KB"},
                    std::pair<std::uint64_t, const char*>{1048575, "1023.999023 KB"},
                    std::pair<std::uint64_t, const char*>{1048576, "1.000000 MB"},
                    std::pair<std::uint64_t, const char*>{1073741823, "1023.999999 MB"},
                    std::pair<std::uint64_t, const char*>{1073741824, "1.000000 GB"},
                    std::pair<std::uint64_t, const char*>{17179869183, "16.000000 GB"},
                    std::pair<std::uint64_t, const char*>{17179869184, "16.000000 GB"},
                    // rounds to 2^64 as a double: the widest text there is
                    std::pair<std::uint64_t, const char*>{UINT64_MAX, "17179869184.000000 GB"}));

// ---------------------------------------------------------------------------
// log_cuda_memory_info

using DeviceMemoryReport = DiagnosticsWith<level_enum>;

TEST_P(DeviceMemoryReport, ReturnsFreeBytesAndLogsOnlyAtDebug) {
  // The report reads these values from device 0. 123456789 / 1048576 = 117.737569 MB, and
  // 17179869184 is exactly 16 GB.
  hostdev::control::config().free_memory = 123456789;
  hostdev::control::config().total_memory = 17179869184;
  LogCapture log(GetParam());
  // The free byte count is returned at every level. Only the logging depends on the level.
  EXPECT_EQ(tav::log_cuda_memory_info(0), 123456789u);
  if (GetParam() == spdlog::level::debug) {
    EXPECT_EQ(log.lines(), Lines{"Free memory: 117.737569 MB, Total memory: 16.000000 GB"});
  } else {
    EXPECT_EQ(log.lines(), Lines{});
  }
}

TEST_P(DeviceMemoryReport, FailedDeviceSelectionEndsTheProcessWhateverTheLevel) {
  // The device is selected before any level check, so a failed selection ends the process even at
  // info and err.
  hostdev::control::inject(Site::set_device, cudaErrorInsufficientDriver);
  const level_enum level = GetParam();
  EXPECT_EXIT(
      {
        StderrLog log(level);
        tav::log_cuda_memory_info(0);
      },
      testing::ExitedWithCode(35), kInsufficientDriverLine);
}

INSTANTIATE_TEST_SUITE_P(SystemLevels, DeviceMemoryReport, testing::ValuesIn(kSystemLevels), level_name);

// Ordinal 1 is rejected by the device layer with cudaErrorInvalidDevice (101). That value fits in
// eight bits, so the parent sees it unchanged.
TEST_F(Diagnostics, DeviceMemoryReportOfAMissingDeviceEndsTheProcess) {
  EXPECT_EXIT(
      {
        StderrLog log;
        tav::log_cuda_memory_info(1);
      },
      testing::ExitedWithCode(static_cast<int>(cudaErrorInvalidDevice)),
      "^CUDA Error: invalid device ordinal at [^\n]*utils\\.cuh:[0-9]+\n$");
}

// ---------------------------------------------------------------------------
// check_shared_memory_size

struct FitCase {
  // Written into sharedMemPerBlock, the per-block limit the fit check reads from device 0.
  std::size_t limit;
  std::uint64_t required;
  // Whether the required size counts as fitting. Warnings still count as fitting.
  bool fits;
  // The exact text the check returns.
  const char* message;
};

using SharedMemoryFit = DiagnosticsWith<FitCase>;

TEST_P(SharedMemoryFit, OutcomeAndMessage) {
  const FitCase& c = GetParam();
  hostdev::control::config().props.sharedMemPerBlock = c.limit;
  LogCapture log;
  // The check returns its verdict and text together and logs nothing itself, as the expectation
  // below confirms.
  const auto [fits, message] = tav::check_shared_memory_size(c.required, 0);
  EXPECT_EQ(fits, c.fits);
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(log.lines(), Lines{});  // the caller logs the message
}

// Three outcomes are pinned. Within: required is at most 0.9 × limit. Warning: above that but not
// above the limit. Exceeds: above the limit. With 49152, 0.9 × 49152 = 44236.8, so 44236 is within
// and 44237 warns. A limit of 0 admits only 0. UINT64_MAX is printed in full, without wrapping.
INSTANTIATE_TEST_SUITE_P(
    Limits, SharedMemoryFit,
    testing::Values(
        FitCase{49152, 0, true, "Required shared memory size: 0 bytes, within available: 49152 bytes"},
        FitCase{49152, 44236, true,
                "Required shared memory size: 44236 bytes, within available: 49152 bytes"},
        FitCase{49152, 44237, true,
                "Warning: Shared memory usage (44237 bytes) is close to device limit (49152 bytes)"},
        FitCase{49152, 49152, true,
                "Warning: Shared memory usage (49152 bytes) is close to device limit (49152 bytes)"},
        FitCase{49152, 49153, false,
                "Required shared memory (49153 bytes) exceeds device limit (49152 bytes)"},
        FitCase{49152, UINT64_MAX, false,
                "Required shared memory (18446744073709551615 bytes) exceeds device limit (49152 "
                "bytes)"},
        // 0.9 * 1000 is exactly 900 as a double
        FitCase{1000, 900, true, "Required shared memory size: 900 bytes, within available: 1000 bytes"},
        FitCase{1000, 901, true,
                "Warning: Shared memory usage (901 bytes) is close to device limit (1000 bytes)"},
        FitCase{1000, 1000, true,
                "Warning: Shared memory usage (1000 bytes) is close to device limit (1000 bytes)"},
        FitCase{1000, 1001, false,
                "Required shared memory (1001 bytes) exceeds device limit (1000 bytes)"},
        FitCase{0, 0, true, "Required shared memory size: 0 bytes, within available: 0 bytes"},
        FitCase{0, 1, false, "Required shared memory (1 bytes) exceeds device limit (0 bytes)"}));

// The fit check queries device properties with an aborting check, so a failed query exits with one
// line from utils.cuh.
TEST_F(Diagnostics, FailedPropertyQueryOfTheFitCheckEndsTheProcess) {
  hostdev::control::inject(Site::get_device_properties, cudaErrorInsufficientDriver);
  EXPECT_EXIT(
      {
        StderrLog log;
        tav::check_shared_memory_size(1024, 0);
      },
      testing::ExitedWithCode(35), kInsufficientDriverLine);
}

// ---------------------------------------------------------------------------
// log_host_memory_usage

// A status file with the given text, removed at the end of the test.
class StatusFile {
 public:
  // The file sits under gtest's temporary directory and is named after the running test, so
  // parallel or repeated instances do not share a file.
  explicit StatusFile(const std::string& text) : path_(testing::TempDir() + unique_name()) {
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before any test reads it.
    std::ofstream(path_) << text;
  }
  // Removal happens when the object goes out of scope. Its result is ignored.
  ~StatusFile() { std::remove(path_.c_str()); }
  // Copies are deleted so that only one object ever removes the file.
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  // current_test_info() is only set while a test runs, so a StatusFile must be built inside a test
  // body.
  static std::string unique_name() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      // Parameterized test names contain '/', for example "SizesInWholeMegabytes/OneMegabyte",
      // which would otherwise name a subdirectory.
      if (ch == '/') ch = '_';
    }
    return "tav_status_" + name + ".txt";
  }

  std::string path_;
};

struct StatusCase {
  // Instance name shown after the '/'.
  const char* label;
  // Entire file content handed to the report.
  std::string text;
  // Expected RSS in whole megabytes, which is also the return value.
  std::size_t rss_mb;
  // Expected virtual size in whole megabytes. It only appears in the logged line.
  std::size_t virtual_mb;
};

// The single line the host report writes at debug.
std::string host_line(std::size_t rss_mb, std::size_t virtual_mb) {
  return "Host Memory Usage: " + std::to_string(rss_mb) + " MB (RSS), " +
         std::to_string(virtual_mb) + " MB (Virtual)";
}

using HostMemoryReport = DiagnosticsWith<StatusCase>;

TEST_P(HostMemoryReport, SizesInWholeMegabytes) {
  const StatusCase& c = GetParam();
  const StatusFile file(c.text);
  {
    // With no level given, the capture receives debug lines, as the expected line shows.
    LogCapture log;
    EXPECT_EQ(tav::log_host_memory_usage(file.path()), c.rss_mb);
    EXPECT_EQ(log.lines(), Lines{host_line(c.rss_mb, c.virtual_mb)});
  }
  // Above debug nothing is logged, but the file is still read and the RSS still returned.
  for (const level_enum level : {spdlog::level::info, spdlog::level::err}) {
    LogCapture log(level);
    EXPECT_EQ(tav::log_host_memory_usage(file.path()), c.rss_mb);
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// Unrelated leading lines that the parser must skip.
const std::string kStatusHead = "Name:\tpython3\nUmask:\t0022\nState:\tR (running)\n";

// kB counts are divided by 1024 and truncated: 1023 kB gives 0, 1536 gives 1, 10751 gives 10.
// Counts of 2^32 kB and more are kept whole, as in WideCounts. A key counts only at the start of a
// piece, in exact case. An absent key leaves 0, and a later match replaces an earlier one. With
// 127 'x' the key starts the second piece and is found. With 126 the second piece starts at
// "mRSS:" and is not.
INSTANTIATE_TEST_SUITE_P(
    StatusFiles, HostMemoryReport,
    testing::Values(
        StatusCase{"BelowOneMegabyte", kStatusHead + "VmSize:\t    10240 kB\nVmRSS:\t    1023 kB\n",
                   0, 10},
        StatusCase{"OneMegabyte", kStatusHead + "VmSize:\t    10240 kB\nVmRSS:\t    1024 kB\n", 1,
                   10},
        StatusCase{"RoundedDown", kStatusHead + "VmSize:\t    10751 kB\nVmRSS:\t    1536 kB\n", 1,
                   10},
        StatusCase{"WideCounts", "VmSize:\t4294967296 kB\nVmRSS:\t4294967295 kB\n", 4194303,
                   4194304},
        StatusCase{"NoVmSizeLine", kStatusHead + "VmPeak:\t  20480 kB\nVmRSS:\t    3072 kB\n", 3, 0},
        StatusCase{"NoVmRssLine", kStatusHead + "VmSize:\t    20480 kB\nVmHWM:\t    3072 kB\n", 0,
                   20},
        StatusCase{"KeyNotAtLineStart",
                   "Name:\tVmRSS: 4096 kB\n VmRSS:\t4096 kB\n\tVmSize:\t8192 kB\n"
                   "Notes:5120 kB VmRSS:\nTotal:7168 kB VmSize:\n",
                   0, 0},
        StatusCase{"KeyInOtherCase", "vmrss:\t4096 kB\nVMRSS:\t4096 kB\nvmSize:\t8192 kB\n", 0, 0},
        StatusCase{"KeyWithoutNumberKeepsTheEarlierValue",
                   "VmRSS:\t3072 kB\nVmRSS:\tunknown\nVmSize:\n", 3, 0},
        StatusCase{"LaterLineOverwrites", "VmRSS:\t1024 kB\nVmSize:\t2048 kB\nVmRSS:\t5120 kB\n", 5,
                   2},
        // Lines are read in pieces of at most 127 characters, and each piece
        // is tested as if it began a line.
        StatusCase{"PieceOfALongLineStartingWithAKey",
                   std::string(127, 'x') + "VmRSS:\t6144 kB\n", 6, 0},
        StatusCase{"PieceOfALongLineStartingOneCharacterLate",
                   std::string(126, 'x') + "VmRSS:\t6144 kB\n", 0, 0}),
    [](const testing::TestParamInfo<StatusCase>& p) { return std::string(p.param.label); });

// The directory does not exist, so the open fails. At every level, including err, the result is 0
// plus exactly one line naming the path.
TEST_F(Diagnostics, HostMemoryReportOfAnUnopenableFileIsOneErrorLineAndZero) {
  const std::string path = testing::TempDir() + "tav_no_such_dir/status";
  for (const level_enum level : kSystemLevels) {
    LogCapture log(level);
    EXPECT_EQ(tav::log_host_memory_usage(path.c_str()), 0u);
    EXPECT_EQ(log.lines(), Lines{"Failed to open " + path});
  }
}

// With no argument the report reads this process's own status. Its values vary between runs, so
// only relations are checked: the logged RSS equals the returned one, is at least 1 MB, and is not
// above the virtual size.
TEST_F(Diagnostics, HostMemoryReportOfThisProcess) {
  LogCapture log;
  const std::size_t rss_mb = tav::log_host_memory_usage();
  const Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // regex_match must cover the whole line, so extra text anywhere fails the test.
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(Host Memory Usage: (\d+) MB \(RSS\), (\d+) MB \(Virtual\))")))
      << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(rss_mb));
  EXPECT_GT(rss_mb, 0u);
  EXPECT_GE(std::stoull(m[2].str()), rss_mb);
}

// ---------------------------------------------------------------------------
// log_cuda_device_info

struct DeviceCase {
  const char* label;
  const char* name;
  // Encoded as major × 1000 + minor × 10 and shown as major.minor. For example, 12040 reads 12.4
  // and 11080 reads 11.8.
  int driver_version;
  int runtime_version;
  int major;
  int minor;
  // Shown in GBytes as bytes / 2^30 with two decimals, plus the raw count. For example,
  // 16928342016 gives 15.77.
  std::size_t total_global_mem;
  // Given in kHz and shown in MHz with a GHz figure. For example, 1590000 reads 1590 MHz.
  int clock_rate_khz;
  int memory_clock_rate_khz;
  int memory_bus_width;
  // Shown in KB with two decimals, so 1000 bytes reads 0.98 KB.
  std::size_t shared_per_block;
  std::size_t shared_per_multiprocessor;
  int multiprocessors;
  Lines expected;
};

// Copies every field of a case into the device layer. Clock rates and versions go to config
// fields, and the rest go to device 0's properties.
void configure(const DeviceCase& c) {
  auto& config = hostdev::control::config();
  // "%s" copies a name containing '%' literally. snprintf cuts a long name to fit and always ends
  // it with a NUL.
  std::snprintf(config.props.name, sizeof config.props.name, "%s", c.name);
  config.driver_version = c.driver_version;
  config.runtime_version = c.runtime_version;
  config.props.major = c.major;
  config.props.minor = c.minor;
  config.props.totalGlobalMem = c.total_global_mem;
  config.clock_rate_khz = c.clock_rate_khz;
  config.memory_clock_rate_khz = c.memory_clock_rate_khz;
  config.props.memoryBusWidth = c.memory_bus_width;
  config.props.sharedMemPerBlock = c.shared_per_block;
  config.props.sharedMemPerMultiprocessor = c.shared_per_multiprocessor;
  config.props.multiProcessorCount = c.multiprocessors;
}

using DeviceInfoReport = DiagnosticsWith<DeviceCase>;

// The ten lines must match in order and text. The name is quoted as given, with inner quotes left
// as they are, as in the NoDriver case.
TEST_P(DeviceInfoReport, TenLinesAtDebug) {
  configure(GetParam());
  LogCapture log;
  tav::log_cuda_device_info(0);
  EXPECT_EQ(log.lines(), GetParam().expected);
}

// The device is still configured above debug, so only the level explains the empty output.
TEST_P(DeviceInfoReport, NothingAboveDebug) {
  configure(GetParam());
  for (const level_enum level : {spdlog::level::info, spdlog::level::err}) {
    LogCapture log(level);
    tav::log_cuda_device_info(0);
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// The memory clock line spells the unit "Mhz". That spelling is part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceInfoReport,
    testing::Values(
        DeviceCase{"Sixteen",
                   "Emulated Device A",
                   12040,
                   12050,
                   7,
                   5,
                   16928342016,
                   1590000,
                   5001000,
                   256,
                   49152,
                   65536,
                   40,
                   {"Device 0: \"Emulated Device A\"",
                    "  CUDA Driver Version / Runtime Version          12.4 / 12.5",
                    "  CUDA Capability Major/Minor version number:    7.5",
                    "  Total amount of global memory:                 15.77 GBytes (16928342016 bytes)",
                    "  GPU Clock rate:                                1590 MHz (1.59 GHz)",
                    "  Memory Clock rate:                             5001 Mhz",
                    "  Memory Bus Width:                              256-bit",
                    "  Shared Memory per Block:                       48.00 KB",
                    "  Shared Memory per Multiprocessor:              64.00 KB",
                    "  Number of Multiprocessors:                     40"}},
        // The GHz figure is a single-precision product just below 1.545.
        DeviceCase{"Eight",
                   "Emulated Device B",
                   11080,
                   12050,
                   8,
                   6,
                   8589934592,
                   1545000,
                   7000000,
                   128,
                   65536,
                   102400,
                   28,
                   {"Device 0: \"Emulated Device B\"",
                    "  CUDA Driver Version / Runtime Version          11.8 / 12.5",
                    "  CUDA Capability Major/Minor version number:    8.6",
                    "  Total amount of global memory:                 8.00 GBytes (8589934592 bytes)",
                    "  GPU Clock rate:                                1545 MHz (1.54 GHz)",
                    "  Memory Clock rate:                             7000 Mhz",
                    "  Memory Bus Width:                              128-bit",
                    "  Shared Memory per Block:                       64.00 KB",
                    "  Shared Memory per Multiprocessor:              100.00 KB",
                    "  Number of Multiprocessors:                     28"}},
        // Just below 1.755 GHz; a driver version of 0 (no driver) reads 0.0.
        DeviceCase{"NoDriver",
                   "Emulated \"C\"",
                   0,
                   13000,
                   7,
                   5,
                   12884901888,
                   1755000,
                   5001000,
                   64,
                   1000,
                   65536,
                   1,
                   {"Device 0: \"Emulated \"C\"\"",
                    "  CUDA Driver Version / Runtime Version          0.0 / 13.0",
                    "  CUDA Capability Major/Minor version number:    7.5",
                    "  Total amount of global memory:                 12.00 GBytes (12884901888 bytes)",
                    "  GPU Clock rate:                                1755 MHz (1.75 GHz)",
                    "  Memory Clock rate:                             5001 Mhz",
                    "  Memory Bus Width:                              64-bit",
                    "  Shared Memory per Block:                       0.98 KB",
                    "  Shared Memory per Multiprocessor:              64.00 KB",
                    "  Number of Multiprocessors:                     1"}}),
    [](const testing::TestParamInfo<DeviceCase>& p) { return std::string(p.param.label); });

// The memory and clock figures go through single precision: a float
// conversion can move the GBytes figure across a rounding tie, and the GHz
// figure is a product with the float nearest 1e-6 (not a double product,
// not a quotient).
struct FigureCase {
  // Bytes divided by 2^30 in single precision.
  std::size_t total_global_mem;
  // kHz multiplied by the float nearest 1e-6 to give the GHz figure.
  int clock_rate_khz;
  const char* memory_line;
  const char* clock_line;
};

using DeviceInfoFigures = DiagnosticsWith<FigureCase>;

// Only the memory and clock lines are compared. The other eight lines use default properties.
TEST_P(DeviceInfoFigures, MemoryAndClockLines) {
  const FigureCase& c = GetParam();
  hostdev::control::config().props.totalGlobalMem = c.total_global_mem;
  hostdev::control::config().clock_rate_khz = c.clock_rate_khz;
  LogCapture log;
  tav::log_cuda_device_info(0);
  const Lines lines = log.lines();
  // Stops before indexing if the report has fewer than ten lines.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[3], c.memory_line);
  EXPECT_EQ(lines[4], c.clock_line);
}

// Each case sits where the arithmetic used decides the second decimal. A switch to double
// precision or to division therefore changes at least one expected line.
INSTANTIATE_TEST_SUITE_P(
    SinglePrecision, DeviceInfoFigures,
    testing::Values(
        FigureCase{16928342016, 1590000,
                   "  Total amount of global memory:                 15.77 GBytes (16928342016 bytes)",
                   "  GPU Clock rate:                                1590 MHz (1.59 GHz)"},
        FigureCase{8589934592, 1545000,
                   "  Total amount of global memory:                 8.00 GBytes (8589934592 bytes)",
                   "  GPU Clock rate:                                1545 MHz (1.54 GHz)"},
        FigureCase{1079110534, 1755000,  // exactly 1.0050000008 GB, as a float just below
                   "  Total amount of global memory:                 1.00 GBytes (1079110534 bytes)",
                   "  GPU Clock rate:                                1755 MHz (1.75 GHz)"},
        FigureCase{1143535040, 1075000,  // 1.06499999 GB exactly; a double GHz product: 1.07
                   "  Total amount of global memory:                 1.07 GBytes (1143535040 bytes)",
                   "  GPU Clock rate:                                1075 MHz (1.08 GHz)"},
        FigureCase{17179869184, 1065000,  // a float quotient would show 1.07 GHz
                   "  Total amount of global memory:                 16.00 GBytes (17179869184 bytes)",
                   "  GPU Clock rate:                                1065 MHz (1.06 GHz)"}));

using DeviceInfoFailure = DiagnosticsWith<level_enum>;

// The device is made current and its properties queried whatever the level,
// so a failure of either still ends the process above debug.
TEST_P(DeviceInfoFailure, FailedDeviceSelection) {
  // Selection happens before any level check, so the process ends at every level.
  hostdev::control::inject(Site::set_device, cudaErrorInsufficientDriver);
  const level_enum level = GetParam();
  EXPECT_EXIT(
      {
        StderrLog log(level);
        tav::log_cuda_device_info(0);
      },
      testing::ExitedWithCode(35), kInsufficientDriverLine);
}

// The anchored pattern allows only the error line. No report line may be written before the
// property query succeeds, even at debug.
TEST_P(DeviceInfoFailure, FailedPropertyQueryWritesNothingOfTheReport) {
  hostdev::control::inject(Site::get_device_properties, cudaErrorInsufficientDriver);
  const level_enum level = GetParam();
  EXPECT_EXIT(
      {
        StderrLog log(level);
        tav::log_cuda_device_info(0);
      },
      testing::ExitedWithCode(35), kInsufficientDriverLine);
}

INSTANTIATE_TEST_SUITE_P(SystemLevels, DeviceInfoFailure, testing::ValuesIn(kSystemLevels), level_name);

// Ordinal 1 fails with cudaErrorInvalidDevice, and its value is the exit status the parent sees.
TEST_F(Diagnostics, DeviceInfoOfAMissingDeviceEndsTheProcess) {
  EXPECT_EXIT(
      {
        StderrLog log;
        tav::log_cuda_device_info(1);
      },
      testing::ExitedWithCode(static_cast<int>(cudaErrorInvalidDevice)),
      "^CUDA Error: invalid device ordinal at [^\n]*utils\\.cuh:[0-9]+\n$");
}

}  // namespace
