// The CPU device layer under ThreadSanitizer: the layer tells the sanitizer
// the platform's ordering and nothing more, so a race between the threads of
// a block, or between blocks, is reported, and the same kernel mended by the
// barrier or the atomic it lacks is not. Each kernel runs in a child process
// whose report and exit status are checked, so a build whose annotations do
// nothing fails here. Only the thread-sanitizer build runs these tests.
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device.cuh"

namespace {

// The status the sanitizer gives a process that has reported (its default).
constexpr int kReportedStatus = 66;

// Thread 0 writes the block's shared memory, the block's last thread reads
// it: ordered only by the barrier.
__global__ void shared_handoff(int* out, bool barrier) {
  int* cell = tav::dynamic_shared_memory<int>();
  if (threadIdx.x == 0) *cell = 7;
  if (barrier) __syncthreads();
  if (threadIdx.x == blockDim.x - 1) *out = *cell;
}

// The same through static shared storage, between the warps of a block.
__global__ void static_shared_handoff(int* out, bool barrier) {
  __shared__ int cell;
  if (threadIdx.x == 40) cell = 9;
  if (barrier) __syncthreads();
  if (threadIdx.x == 3) *out = cell;
}

// Every thread of a block adds to one shared counter.
__global__ void shared_adds(int* out, bool atomic) {
  int* counter = tav::dynamic_shared_memory<int>();
  if (threadIdx.x == 0) *counter = 0;
  __syncthreads();
  if (atomic) {
    atomicAdd(counter, 1);
  } else {
    *counter += 1;
  }
  __syncthreads();
  if (threadIdx.x == 0) *out = *counter;
}

// Spins until `*flag` reaches `value` (or ten seconds have passed), with
// relaxed loads, which order nothing.
void spin_until(const unsigned* flag, unsigned value) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (__atomic_load_n(flag, __ATOMIC_RELAXED) < value &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// Thread 0 of each of two blocks adds to one global cell. The blocks first
// wait for each other, so that they run at once on two workers; then block 1
// adds after block 0 has (at the same instant the sanitizer could miss the
// pair). The flags are relaxed atomics: they order nothing.
__global__ void two_blocks_add(int* cell, unsigned* flags, bool atomic) {
  if (threadIdx.x != 0) return;
  unsigned* arrived = &flags[0];
  unsigned* added = &flags[1];
  __atomic_fetch_add(arrived, 1u, __ATOMIC_RELAXED);
  spin_until(arrived, 2);
  if (blockIdx.x == 1) spin_until(added, 1);
  if (atomic) {
    atomicAdd(cell, 1);
  } else {
    *cell += 1;
  }
  __atomic_store_n(added, 1u, __ATOMIC_RELAXED);
}

// Every lane takes lane + 1's value from a shuffle. Lane 1 has also written
// shared memory before it, which lane 0 reads after it only if `read_shared`:
// a shuffle hands values on but orders no memory access.
__global__ void shuffle_handoff(int* out, bool read_shared) {
  int* cell = tav::dynamic_shared_memory<int>();
  const unsigned lane = threadIdx.x;
  if (lane == 1) *cell = 11;
  const int next = __shfl_down_sync(0xffffffffu, static_cast<int>(lane) * 3, 1);
  out[lane] = next + (read_shared && lane == 0 ? *cell : 0);
}

// Launches a kernel and waits for it; any failure ends the child with a
// status the tests do not expect.
template <class... Params, class... Args>
void run(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared, Args... args) {
  tav::launch_kernel(kernel, grid, block, shared, args...);
  if (cudaGetLastError() != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
    std::_Exit(3);
  }
}

struct RaceCase {
  const char* what;
  const char* kernel;      // the function the report names
  void (*launch)(bool);  // the kernel, mended (true) or not
};

const RaceCase kRaceCases[] = {
    {"shared_memory_between_threads", "shared_handoff",
     [](bool mended) {
       int out = 0;
       run(shared_handoff, dim3(1), dim3(128), sizeof(int), &out, mended);
     }},
    {"static_shared_memory_between_warps", "static_shared_handoff",
     [](bool mended) {
       int out = 0;
       run(static_shared_handoff, dim3(1), dim3(64), 0, &out, mended);
     }},
    {"shared_memory_adds_in_a_block", "shared_adds",
     [](bool mended) {
       int out = 0;
       run(shared_adds, dim3(1), dim3(96), sizeof(int), &out, mended);
     }},
    {"global_memory_between_blocks", "two_blocks_add",
     [](bool mended) {
       // Two workers whatever the machine, so that the blocks can meet.
       setenv("TAV_HOSTDEV", "workers=2", 1);
       hostdev::control::reset();
       int cell = 0;
       unsigned flags[2] = {};
       run(two_blocks_add, dim3(2), dim3(1), 0, &cell, flags, mended);
     }},
    {"shared_memory_after_a_shuffle", "shuffle_handoff",
     [](bool mended) {
       int out[32] = {};
       run(shuffle_handoff, dim3(1), dim3(32), sizeof(int), out, !mended);
     }},
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.what; }

class Race : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "race reports come from the thread-sanitizer build only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hostdev::control::reset();
  }
  void TearDown() override { hostdev::control::reset(); }
};

TEST_P(Race, IsReportedInTheKernel) {
  const RaceCase& c = GetParam();
  EXPECT_EXIT(
      {
        c.launch(false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kReportedStatus),
      ::testing::ContainsRegex(std::string("SUMMARY: ThreadSanitizer: data race [^\n]* in [^\n]*") +
                               c.kernel + "\\("));
}

TEST_P(Race, MendedIsNotReported) {
  const RaceCase& c = GetParam();
  EXPECT_EXIT(
      {
        c.launch(true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Race, ::testing::ValuesIn(kRaceCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
