// The CPU device layer's device memory (cudaMalloc and cudaFree with the
// platform's rules, before and after a kernel fault, on a device of finite
// size), an injected kernel fault, and what the device-vector library does to
// the runtime's state on the host device system: the last error it clears,
// the launch errors and faults it reports, and the releases that end the
// process after a fault.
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

std::size_t device_free_memory() {
  std::size_t free_bytes = 0, total_bytes = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  return free_bytes;
}

// A configured device of 1 MiB: cudaMalloc hands out what its free memory
// holds (an allocation occupies whole 256-byte units) and refuses the rest
// until it is given back; cudaMemGetInfo follows.
TEST_F(DeviceMemory, DeviceOfConfiguredSizeHandsOutWhatItsFreeMemoryHolds) {
  constexpr std::size_t kSize = 1 << 20;
  hostdev::control::config().free_memory = kSize;
  hostdev::control::config().total_memory = 4 * kSize;
  std::size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  EXPECT_EQ(free_bytes, kSize);
  EXPECT_EQ(total_bytes, 4 * kSize);

  void* big = nullptr;
  ASSERT_EQ(cudaMalloc(&big, 600 * 1024), cudaSuccess);
  void* small = nullptr;
  ASSERT_EQ(cudaMalloc(&small, 1), cudaSuccess);
  EXPECT_EQ(device_free_memory(), kSize - 600 * 1024 - 256);

  void* refused = &free_bytes;
  EXPECT_EQ(cudaMalloc(&refused, 600 * 1024), cudaErrorMemoryAllocation);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(device_free_memory(), kSize - 600 * 1024 - 256);  // a refusal takes nothing

  void* rest = nullptr;  // exactly what is left fits
  ASSERT_EQ(cudaMalloc(&rest, kSize - 600 * 1024 - 256), cudaSuccess);
  EXPECT_EQ(device_free_memory(), 0u);
  EXPECT_EQ(cudaMalloc(&refused, 1), cudaErrorMemoryAllocation);
  (void)cudaGetLastError();

  EXPECT_EQ(cudaFree(big), cudaSuccess);
  EXPECT_EQ(device_free_memory(), 600u * 1024);
  EXPECT_EQ(cudaMalloc(&big, 600 * 1024), cudaSuccess);
  for (void* p : {big, small, rest}) EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(device_free_memory(), kSize);
}

// Unconfigured, the device is as large as the host's available memory: a
// request beyond it is refused without asking the host.
TEST_F(DeviceMemory, UnconfiguredDeviceIsAsLargeAsTheHostsAvailableMemory) {
  const std::size_t free_bytes = device_free_memory();
  ASSERT_GT(free_bytes, 0u);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, free_bytes + 256), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  (void)cudaGetLastError();
  ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
  EXPECT_EQ(device_free_memory(), free_bytes - (1 << 20));
  EXPECT_EQ(cudaFree(p), cudaSuccess);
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

// A kernel of a library reduction faults with an illegal address.
void fault_the_next_reduction() {
  hostdev::control::inject(Site::reduction, cudaErrorIllegalAddress);
}

using Vector = tav::device_vector<int>;

struct LibraryCase {
  const char* what;
  void (*before)();
  void (*operation)(Vector&);
  cudaError_t status;  // cudaSuccess: the operation succeeds
  const char* thrown;  // the error's text; null where the platform gives one of two
};

void copy_back(Vector& v) {
  std::vector<int> host(v.size());
  thrust::copy(v.begin(), v.end(), host.begin());
}
void copy_in(Vector& v) {
  const std::vector<int> host(v.size(), 5);
  thrust::copy(host.begin(), host.end(), v.begin());
}
// On the platform a copy to the device after a fault that no call has
// reported yet fails with it, or succeeds and leaves it to the next wait.
void copy_in_and_back(Vector& v) {
  copy_in(v);
  copy_back(v);
}
void construct_from_host(Vector&) {
  const std::vector<int> host(16, 5);
  const Vector copy(host.begin(), host.end());
}
// The largest element, with the library's default temporary storage and
// with the module's allocator.
int max_on_the_default_storage(Vector& v) {
  return thrust::reduce(v.begin(), v.end(), -1, thrust::maximum<int>());
}
int max_with_the_modules_allocator(Vector& v) {
  return thrust::reduce(tav::device_policy(), v.begin(), v.end(), -1, thrust::maximum<int>());
}
void reduce(Vector& v) { (void)max_on_the_default_storage(v); }
void reduce_with_the_modules_allocator(Vector& v) { (void)max_with_the_modules_allocator(v); }
void fill(Vector& v) { thrust::fill(v.begin(), v.end(), 3); }

constexpr const char* kIllegal = "cudaErrorIllegalAddress: an illegal memory access was encountered";

class DeviceLibrary : public DeviceMemory, public ::testing::WithParamInterface<LibraryCase> {};

// Whatever the outcome, the library's own error helper has cleared the
// calling thread's last error (a sticky fault excepted).
TEST_P(DeviceLibrary, ClearsTheLastErrorAndReportsWhatTheDeviceWould) {
  const LibraryCase& c = GetParam();
  Vector v(16, 1);
  c.before();
  if (c.status == cudaSuccess) {
    EXPECT_NO_THROW(c.operation(v));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return;
  }
  try {
    c.operation(v);
    ADD_FAILURE() << "no error";
  } catch (const thrust::system::system_error& e) {
    EXPECT_EQ(e.code().value(), c.status) << e.what();
    if (c.thrown != nullptr) EXPECT_EQ(std::string(e.what()), c.thrown);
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
        LibraryCase{"copy_back_after_launch_error", leave_a_launch_error, copy_back, cudaSuccess,
                    nullptr},
        LibraryCase{"copy_in_after_launch_error", leave_a_launch_error, copy_in, cudaSuccess,
                    nullptr},
        LibraryCase{"construct_after_launch_error", leave_a_launch_error, construct_from_host,
                    cudaSuccess, nullptr},
        LibraryCase{"reduce_after_launch_error", leave_a_launch_error, reduce, cudaSuccess,
                    nullptr},
        LibraryCase{"reduce_with_the_modules_allocator_after_launch_error", leave_a_launch_error,
                    reduce_with_the_modules_allocator, cudaSuccess, nullptr},
        LibraryCase{"fill_after_launch_error", leave_a_launch_error, fill,
                    cudaErrorInvalidConfiguration,
                    "parallel_for failed: cudaErrorInvalidConfiguration: invalid configuration argument"},
        LibraryCase{"copy_back_after_fault", fault_the_device, copy_back, cudaErrorIllegalAddress,
                    "trivial_device_copy D->H failed: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        LibraryCase{"copy_in_and_back_after_fault", fault_the_device, copy_in_and_back,
                    cudaErrorIllegalAddress, nullptr},
        LibraryCase{"fill_after_fault", fault_the_device, fill, cudaErrorIllegalAddress,
                    "parallel_for: failed to synchronize: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        // With the module's allocator the reduction's temporary storage is
        // released quietly while the wait's error goes on to the caller.
        LibraryCase{"reduce_with_the_modules_allocator_after_fault", fault_the_device,
                    reduce_with_the_modules_allocator, cudaErrorIllegalAddress,
                    "reduce failed to synchronize: cudaErrorIllegalAddress: an illegal memory access was encountered"},
        LibraryCase{"reduce_with_the_modules_allocator_when_it_faults", fault_the_next_reduction,
                    reduce_with_the_modules_allocator, cudaErrorIllegalAddress,
                    "reduce failed to synchronize: cudaErrorIllegalAddress: an illegal memory access was encountered"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeviceMemory, AllocationAfterAReportedFaultIsTheLibrarysBadAlloc) {
  Vector held(16, 1);
  fault_the_device();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string refused = std::string("std::bad_alloc: ") + kIllegal;
  try {
    Vector v(4, 0);
    ADD_FAILURE() << "allocated";
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(std::string(e.what()), refused);
  }
  // A reduction's temporary storage is refused alike, whichever provides it.
  for (void (*operation)(Vector&) : {reduce, reduce_with_the_modules_allocator}) {
    try {
      operation(held);
      ADD_FAILURE() << "reduced";
    } catch (const std::bad_alloc& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
}

// A reduction's temporary storage is device memory: a device that holds the
// labels but not that storage refuses the reduction, and one that holds both
// has it all back afterwards.
TEST_F(DeviceMemory, ReductionsTakeTheirTemporaryStorageFromTheDevice) {
  std::vector<int> labels(64, 1);
  labels[40] = 9;
  Vector v(labels.begin(), labels.end());
  for (int (*operation)(Vector&) : {max_on_the_default_storage, max_with_the_modules_allocator}) {
    hostdev::control::config().free_memory = 256;  // all the vector occupies
    EXPECT_THROW((void)operation(v), std::bad_alloc);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    hostdev::control::config().free_memory = 0;
    const std::size_t before = device_free_memory();
    EXPECT_EQ(operation(v), 9);
    EXPECT_EQ(device_free_memory(), before);
  }
}

TEST_F(DeviceMemory, NthReductionFaults) {
  Vector v(16, 1);
  hostdev::control::inject(Site::reduction, cudaErrorIllegalAddress, 2);
  EXPECT_EQ(max_with_the_modules_allocator(v), 1);
  EXPECT_THROW(reduce_with_the_modules_allocator(v), thrust::system::system_error);
  EXPECT_EQ(hostdev::control::device_fault(), cudaErrorIllegalAddress);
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

// A reduction on the library's default temporary storage that meets a fault
// at its wait throws; the storage's release, while that unwinds, meets the
// fault again and throws from a noexcept release, as on the platform.
void reduce_on_the_default_storage_after(void (*fault)()) {
  Vector v(16, 1);
  fault();
  reduce(v);
}

TEST(DeviceMemoryDeathTest, DefaultTemporaryStorageOfAFaultedReductionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(reduce_on_the_default_storage_after(fault_the_device),
               "device free failed: .*IllegalAddress");
  EXPECT_DEATH(reduce_on_the_default_storage_after(fault_the_next_reduction),
               "device free failed: .*IllegalAddress");
}

}  // namespace
