// The CPU device layer's device memory (cudaMalloc and cudaFree with the
// platform's rules, before and after a kernel fault), an injected kernel
// fault, and what the device-vector library does to the runtime's state on
// the host device system: the last error it clears, the launch errors and
// faults it reports, and the release that ends the process after a fault.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.cuh"

namespace {

using hostdev::control::Site;

class DeviceMemory : public ::testing::Test {
 protected:
  void SetUp() override { hostdev::control::reset(); }
  void TearDown() override { hostdev::control::reset(); }
};

__global__ void set_flag(int* flag) { *flag = 1; }

// A kernel that faults with an illegal address, as the device reports it.
void fault_the_device() {
  int flag = 0;
  hostdev::control::inject(Site::fault, cudaErrorIllegalAddress);
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);
  ASSERT_EQ(flag, 0);  // the faulting kernel did not get to its store
}

TEST_F(DeviceMemory, AllocationsFollowThePlatformsRules) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // freed already
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  int on_the_stack = 0;
  EXPECT_EQ(cudaFree(&on_the_stack), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);

  void* none = &on_the_stack;
  EXPECT_EQ(cudaMalloc(&none, 0), cudaSuccess);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(cudaMalloc(&p, std::numeric_limits<std::size_t>::max()), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(nullptr, 8), cudaErrorInvalidValue);
  (void)cudaGetLastError();
}

TEST_F(DeviceMemory, InjectedFaultIsStickyOnceAFreeHasReportedIt) {
  void* held = nullptr;
  ASSERT_EQ(cudaMalloc(&held, 64), cudaSuccess);
  fault_the_device();
  // The launch was accepted, and the fault is not known to the host yet.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(hostdev::control::device_fault(), cudaErrorIllegalAddress);
  void* later = nullptr;
  ASSERT_EQ(cudaMalloc(&later, 64), cudaSuccess);

  // A free waits for the device and meets the fault; from then on every call
  // that needs the device returns it, and reading it does not clear it.
  EXPECT_EQ(cudaFree(held), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaFree(later), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  void* refused = nullptr;
  EXPECT_EQ(cudaMalloc(&refused, 64), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorIllegalAddress);
  std::size_t free_bytes = 0, total_bytes = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  int flag = 0;
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalAddress);

  hostdev::control::reset();  // a new process, as far as the device goes
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(DeviceMemory, NthAcceptedLaunchFaults) {
  int flag = 0;
  hostdev::control::inject(Site::fault, cudaErrorIllegalAddress, 2);
  hostdev::control::inject(Site::launch, cudaErrorInvalidConfiguration);
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);  // refused: does not count
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);
  EXPECT_EQ(flag, 1);
  flag = 0;
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}

// ---------------------------------------------------------------------------
// The device-vector library on the host device system.

// Leaves a refused launch's status as the calling thread's last error.
void leave_a_launch_error() {
  int flag = 0;
  hostdev::control::inject(Site::launch, cudaErrorInvalidConfiguration);
  tav::launch_kernel(set_flag, dim3(1), dim3(1), 0, &flag);
  ASSERT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
}

using Vector = tav::device_vector<int>;

struct LibraryCase {
  const char* what;
  void (*before)();
  void (*operation)(Vector&);
  const char* thrown;  // null: the operation succeeds
};

void copy_back(Vector& v) {
  std::vector<int> host(v.size());
  thrust::copy(v.begin(), v.end(), host.begin());
}
void copy_in(Vector& v) {
  const std::vector<int> host(v.size(), 5);
  thrust::copy(host.begin(), host.end(), v.begin());
}
void construct_from_host(Vector&) {
  const std::vector<int> host(16, 5);
  const Vector copy(host.begin(), host.end());
}
void reduce(Vector& v) { (void)thrust::reduce(v.begin(), v.end(), -1, thrust::maximum<int>()); }
void fill(Vector& v) { thrust::fill(v.begin(), v.end(), 3); }

constexpr const char* kIllegal = "cudaErrorIllegalAddress: an illegal memory access was encountered";

class DeviceLibrary : public DeviceMemory, public ::testing::WithParamInterface<LibraryCase> {};

// Whatever the outcome, the library's own error helper has cleared the
// calling thread's last error (a sticky fault excepted).
TEST_P(DeviceLibrary, ClearsTheLastErrorAndReportsWhatTheDeviceWould) {
  const LibraryCase& c = GetParam();
  Vector v(16, 1);
  c.before();
  if (c.thrown == nullptr) {
    EXPECT_NO_THROW(c.operation(v));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return;
  }
  try {
    c.operation(v);
    ADD_FAILURE() << "no error";
  } catch (const thrust::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), c.thrown);
  }
  if (hostdev::control::device_fault() == cudaSuccess) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeviceLibrary,
    ::testing::Values(
        // A copy's status is its own; a fill is a kernel launch, whose check
        // takes a launch error left pending as its own.
        LibraryCase{"copy_back_after_launch_error", leave_a_launch_error, copy_back, nullptr},
        LibraryCase{"copy_in_after_launch_error", leave_a_launch_error, copy_in, nullptr},
        LibraryCase{"construct_after_launch_error", leave_a_launch_error, construct_from_host, nullptr},
        LibraryCase{"reduce_after_launch_error", leave_a_launch_error, reduce, nullptr},
        LibraryCase{"fill_after_launch_error", leave_a_launch_error, fill,
                    "parallel_for failed: cudaErrorInvalidConfiguration: invalid configuration argument"},
        LibraryCase{"copy_back_after_fault", fault_the_device, copy_back,
                    "trivial_device_copy D->H failed: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        LibraryCase{"copy_in_after_fault", fault_the_device, copy_in,
                    "__copy::trivial_device_copy H->D: failed: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        LibraryCase{"fill_after_fault", fault_the_device, fill,
                    "parallel_for: failed to synchronize: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        LibraryCase{"reduce_after_fault", fault_the_device, reduce,
                    "reduce failed to synchronize: cudaErrorIllegalAddress: an illegal memory access was encountered"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeviceMemory, AllocationAfterAReportedFaultIsTheLibrarysBadAlloc) {
  fault_the_device();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  try {
    Vector v(4, 0);
    ADD_FAILURE() << "allocated";
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(std::string(e.what()), std::string("std::bad_alloc: ") + kIllegal);
  }
}

// After a fault every cudaFree fails. The library's own release throws that
// from a noexcept destructor, which ends the process; the module's buffers
// drop the status and the process goes on.
void release_after_fault_with_the_librarys_vector() {
  thrust::device_vector<int> v(16, 1);
  fault_the_device();
}

void release_after_fault_with_the_modules_vector() {
  {
    Vector v(16, 1);
    fault_the_device();
  }
  std::exit(cudaGetLastError() == cudaErrorIllegalAddress ? 0 : 1);
}

TEST(DeviceMemoryDeathTest, LibrarysReleaseAfterAFaultEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(release_after_fault_with_the_librarys_vector(), "CUDA free failed: .*IllegalAddress");
  EXPECT_EXIT(release_after_fault_with_the_modules_vector(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
