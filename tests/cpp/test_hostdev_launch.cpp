// The CPU device layer's launcher and device facilities: launch validation,
// thread coordinates, shared memory, barriers, warp shuffles, atomics, the
// block reduction and the faults of a block that cannot go on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device.cuh"

namespace {

using hostdev::control::Site;

// Resets the layer's control state before and after each test, so limits, injected failures and
// sticky faults set by one test never reach the next.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override { hostdev::control::reset(); }
  void TearDown() override { hostdev::control::reset(); }
};

// Flattened indices with x varying fastest. For block (8, 4, 2), thread (1, 2, 1) is 1 + 8 * (2 +
// 4 * 1) = 49; blocks are numbered the same way over the grid.
unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
unsigned linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
unsigned linear_block() { return blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z); }

// ---------------------------------------------------------------------------
// Validation

__global__ void count_threads(int* ran) { atomicAdd(ran, 1); }

// One launch configuration and the error that the launch is expected to leave; what also names the
// test instance.
struct ConfigCase {
  const char* what;
  dim3 grid;
  dim3 block;
  std::size_t shared;
  cudaError_t expected;
};

class LaunchConfig : public Launch, public ::testing::WithParamInterface<ConfigCase> {};

// count_threads adds one per thread that runs, so ran equals the total thread count after an
// accepted launch and stays 0 after a refused one.
TEST_P(LaunchConfig, ValidatedAsThePlatformDoes) {
  const auto& c = GetParam();
  int ran = 0;
  tav::launch_kernel(count_threads, c.grid, c.block, c.shared, &ran);
  // Peeking must not clear the error: the following get returns the same code, and only then does
  // a second get return success.
  EXPECT_EQ(cudaPeekAtLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // a refused launch is not sticky
  // A refused launch leaves the device usable, so synchronizing reports no error.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  if (c.expected == cudaSuccess) {
    EXPECT_EQ(ran, static_cast<int>(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y *
                                    c.block.z));
  } else {
    EXPECT_EQ(ran, 0);  // a refused launch runs nothing
  }
}

// These cases expect 1024 threads per block, 64 in z, 65535 blocks in y and z, fewer than 2^31 in
// x and 49152 bytes of dynamic shared memory. block_wraps_32_bits multiplies out to 2^32, which is
// 0 in 32 bits, so the block size must not be checked through a 32-bit product. When both block
// and shared size are bad, the configuration error is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Limits, LaunchConfig,
    ::testing::Values(
        ConfigCase{"one_thread", dim3(1), dim3(1), 0, cudaSuccess},
        ConfigCase{"block_1024", dim3(2), dim3(1024), 0, cudaSuccess},
        ConfigCase{"block_32x32", dim3(1), dim3(32, 32), 0, cudaSuccess},
        ConfigCase{"block_z_64", dim3(1), dim3(1, 1, 64), 0, cudaSuccess},
        ConfigCase{"block_y_1024", dim3(1), dim3(1, 1024, 1), 0, cudaSuccess},
        ConfigCase{"block_1025", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"block_32x33", dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"block_z_65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"block_x_2048_product", dim3(1), dim3(2048, 1, 1), 0,
                   cudaErrorInvalidConfiguration},
        ConfigCase{"block_wraps_32_bits", dim3(1), dim3(65536, 65536, 1), 0,
                   cudaErrorInvalidConfiguration},
        ConfigCase{"empty_block_x", dim3(1), dim3(0, 1, 1), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"empty_block_z", dim3(1), dim3(4, 4, 0), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"empty_grid_x", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"empty_grid_y", dim3(1, 0, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"empty_grid_z", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"grid_y_65535", dim3(1, 65535, 1), dim3(1), 0, cudaSuccess},
        ConfigCase{"grid_y_65536", dim3(1, 65536, 1), dim3(1), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"grid_z_65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"grid_x_2_31", dim3(2147483648u), dim3(1), 0, cudaErrorInvalidConfiguration},
        ConfigCase{"grid_x_max_unsigned", dim3(0xffffffffu), dim3(1), 0,
                   cudaErrorInvalidConfiguration},
        ConfigCase{"shared_at_limit", dim3(3), dim3(32), 49152, cudaSuccess},
        ConfigCase{"shared_above_limit", dim3(1), dim3(32), 49153, cudaErrorInvalidValue},
        ConfigCase{"shared_huge", dim3(1), dim3(32), std::size_t(1) << 40, cudaErrorInvalidValue},
        ConfigCase{"bad_block_and_shared", dim3(1), dim3(2048), 49153,
                   cudaErrorInvalidConfiguration}),
    [](const auto& info) { return std::string(info.param.what); });

// The limits come from the mutable config().props: lowering the grid x limit to 64 and shared
// memory to 1000 bytes makes 64 and 1000 pass and 65 and 1001 fail, with the same error codes as
// the default limits.
TEST_F(Launch, ConfiguredLimitsAreEnforced) {
  hostdev::control::config().props.maxGridSize[0] = 64;
  hostdev::control::config().props.sharedMemPerBlock = 1000;
  int ran = 0;
  tav::launch_kernel(count_threads, dim3(64), dim3(1), 1000, &ran);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(ran, 64);
  tav::launch_kernel(count_threads, dim3(65), dim3(1), 0, &ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  tav::launch_kernel(count_threads, dim3(1), dim3(1), 1001, &ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Still 64: neither refused launch ran a thread.
  EXPECT_EQ(ran, 64);
}

TEST_F(Launch, InjectedLaunchFailureRunsNothing) {
  int ran = 0;
  // The injected error replaces the next launch: nothing runs, the error is reported once and is
  // not sticky, and the launch after it runs all 4 * 32 = 128 threads.
  hostdev::control::inject(Site::launch, cudaErrorLaunchOutOfResources);
  tav::launch_kernel(count_threads, dim3(4), dim3(32), 0, &ran);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  tav::launch_kernel(count_threads, dim3(4), dim3(32), 0, &ran);
  EXPECT_EQ(ran, 128);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // With 2 as the last argument, the first launch still succeeds (ran goes to 129) and the second
  // fails with the injected code without running.
  hostdev::control::inject(Site::launch, cudaErrorInvalidDeviceFunction, 2);
  tav::launch_kernel(count_threads, dim3(1), dim3(1), 0, &ran);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  tav::launch_kernel(count_threads, dim3(1), dim3(1), 0, &ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(ran, 129);
}

// The typed launch converts each argument to the kernel's parameter type.
__global__ void store_converted(std::uint32_t narrow, double wide, short* out_s, double* out_d) {
  *out_s = static_cast<short>(narrow);
  *out_d = wide;
}

// Arguments are passed through the kernel's parameter types: the 64-bit value 2^32 + 7 is cut to 7
// by the uint32_t parameter, and the int 3 becomes the double 3.0.
TEST_F(Launch, ArgumentsAreConvertedToParameterTypes) {
  short s = 0;
  double d = 0;
  const std::uint64_t big = (std::uint64_t(1) << 32) + 7;  // cut to 32 bits
  tav::launch_kernel(store_converted, dim3(1), dim3(1), 0, big, 3, &s, &d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(d, 3.0);
}

// ---------------------------------------------------------------------------
// Coordinates and parallel blocks

struct Coord {
  // Thread index, block index, block size and grid size, as one thread saw them.
  unsigned tx, ty, tz, bx, by, bz, dx, dy, dz, gx, gy, gz;
};

// Slot = linear block * threads per block + linear thread, so the output is block-major with x
// fastest, in the same order as the loops of the tests.
__global__ void record_coords(Coord* out) {
  const unsigned i = linear_block() * block_threads() + linear_thread();
  out[i] = Coord{threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                 blockDim.x,  blockDim.y,  blockDim.z,  gridDim.x,  gridDim.y,  gridDim.z};
}

struct ShapeCase {
  const char* what;
  dim3 grid;
  dim3 block;
};

class LaunchShape : public Launch, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(LaunchShape, EveryThreadSeesItsOwnCoordinates) {
  const auto& c = GetParam();
  const unsigned nb = c.block.x * c.block.y * c.block.z;
  const unsigned ng = c.grid.x * c.grid.y * c.grid.z;
  // Unset slots start with all-ones indices and zero sizes, so any thread that never wrote fails
  // the checks.
  std::vector<Coord> out(std::size_t(nb) * ng, Coord{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0, 0, 0, 0, 0, 0});
  tav::launch_kernel(record_coords, c.grid, c.block, 0, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::size_t i = 0;
  // The six nested loops walk the slots in the kernel's own order, so i advances once per
  // innermost step and names the expected thread at each slot.
  for (unsigned bz = 0; bz < c.grid.z; ++bz)
    for (unsigned by = 0; by < c.grid.y; ++by)
      for (unsigned bx = 0; bx < c.grid.x; ++bx)
        for (unsigned tz = 0; tz < c.block.z; ++tz)
          for (unsigned ty = 0; ty < c.block.y; ++ty)
            for (unsigned tx = 0; tx < c.block.x; ++tx, ++i) {
              const Coord& o = out[i];
              ASSERT_EQ(o.tx, tx) << i;
              ASSERT_EQ(o.ty, ty) << i;
              ASSERT_EQ(o.tz, tz) << i;
              ASSERT_EQ(o.bx, bx) << i;
              ASSERT_EQ(o.by, by) << i;
              ASSERT_EQ(o.bz, bz) << i;
              ASSERT_EQ(o.dx, c.block.x);
              ASSERT_EQ(o.dy, c.block.y);
              ASSERT_EQ(o.dz, c.block.z);
              ASSERT_EQ(o.gx, c.grid.x);
              ASSERT_EQ(o.gy, c.grid.y);
              ASSERT_EQ(o.gz, c.grid.z);
            }
}

// Threads launched as independent ones are shared out to the workers one by
// one, and still each see their own coordinates.
TEST_P(LaunchShape, IndependentThreadsSeeTheSameCoordinates) {
  const auto& c = GetParam();
  // The count is taken in size_t so that the product of six dimensions is formed without unsigned
  // int wrapping.
  const std::size_t n = std::size_t{c.block.x} * c.block.y * c.block.z * c.grid.x * c.grid.y * c.grid.z;
  std::vector<Coord> blocks(n), threads(n);
  tav::launch_kernel(record_coords, c.grid, c.block, 0, blocks.data());
  tav::launch_independent_kernel(record_coords, c.grid, c.block, 0, threads.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Both launches fill the same layout, so a byte-for-byte match means each independent thread
  // recorded exactly what its block-launched twin did.
  EXPECT_EQ(std::memcmp(blocks.data(), threads.data(), n * sizeof(Coord)), 0);
}

// Shapes cover partial warps (33), 2-D and 3-D blocks and grids, and a grid of 300 blocks laid out
// along y only.
INSTANTIATE_TEST_SUITE_P(Shapes, LaunchShape,
                         ::testing::Values(ShapeCase{"single", dim3(1), dim3(1)},
                                           ShapeCase{"line", dim3(7), dim3(33)},
                                           ShapeCase{"block_2d", dim3(3), dim3(8, 5)},
                                           ShapeCase{"block_3d", dim3(2), dim3(4, 3, 5)},
                                           ShapeCase{"grid_2d", dim3(3, 4), dim3(16)},
                                           ShapeCase{"grid_3d_block_3d", dim3(3, 2, 4), dim3(2, 3, 4)},
                                           ShapeCase{"grid_y_long", dim3(1, 300, 1), dim3(2)}),
                         [](const auto& info) { return std::string(info.param.what); });

// Coordinates survive a barrier: every fiber reads its own after switching.
__global__ void coords_across_barriers(unsigned* out) {
  // Each thread records its indices before four barriers and compares them after every one; ok
  // stays 1 only if every comparison matched.
  const unsigned before = linear_thread();
  const unsigned block = linear_block();
  unsigned ok = 1;
  for (int i = 0; i < 4; ++i) {
    __syncthreads();
    ok &= linear_thread() == before && linear_block() == block;
  }
  out[block * block_threads() + before] = ok;
}

TEST_F(Launch, CoordinatesSurviveBarriers) {
  const dim3 grid(5, 2), block(8, 4, 2);
  // 5 * 2 = 10 blocks of 8 * 4 * 2 = 64 threads each.
  std::vector<unsigned> out(10 * 64, 0);
  tav::launch_kernel(coords_across_barriers, grid, block, 0, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned v) { return v == 1; }));
}

// More values than there are registers, integer and floating point, live
// across every kind of wait: a fiber switch must hand each thread back its
// own.
struct Live {
  // Eight 64-bit integers and eight doubles per thread, all live across each wait.
  std::uint64_t i[8];
  double d[8];
};

// Seeds the values from the thread index so that every thread's set differs; the integer product
// wraps modulo 2^64.
__host__ __device__ inline Live live_start(unsigned t) {
  Live v{};
  for (int k = 0; k < 8; ++k) {
    v.i[k] = (t + 1) * 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(k);
    v.d[k] = 0.25 * t + k;
  }
  return v;
}

// Each value is mixed with a neighbour, so a single value swapped with another thread's changes
// the whole state from then on.
__host__ __device__ inline void live_step(Live& v, int round) {
  for (int k = 0; k < 8; ++k) {
    v.i[k] = v.i[k] * 6364136223846793005ull + v.i[(k + 1) % 8] + static_cast<std::uint64_t>(round);
    v.d[k] = v.d[k] * 1.0009765625 + v.d[(k + 3) % 8] * 0.5;
  }
}

__host__ __device__ inline double live_digest(const Live& v) {
  double sum = 0.0;
  // The top 24 bits of each integer plus each double; the host computes the same sum in the same
  // order, so exact equality holds.
  for (int k = 0; k < 8; ++k) sum += static_cast<double>(v.i[k] >> 40) + v.d[k];
  return sum;
}

__global__ void live_values_across_waits(double* out) {
  const unsigned t = linear_thread();
  Live v = live_start(t);
  for (int round = 0; round < 6; ++round) {
    // Even rounds wait at a barrier, odd rounds at a shuffle with delta 0, which hands each lane
    // back its own 0 and so adds nothing; the result must match a run with no waits at all.
    if (round % 2 == 0) {
      __syncthreads();
    } else {
      v.i[0] += static_cast<std::uint64_t>(__shfl_down_sync(0xffffffffu, 0, 0));
    }
    live_step(v, round);
  }
  out[linear_block() * block_threads() + t] = live_digest(v);
}

TEST_F(Launch, LiveValuesSurviveBarriersAndShuffles) {
  // 96 threads make three full warps, so the full-mask shuffle has every lane present.
  const unsigned blocks = 3, threads = 96;
  std::vector<double> out(blocks * threads, 0.0);
  tav::launch_kernel(live_values_across_waits, dim3(blocks), dim3(threads), 0, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      // The host replays live_start and live_step for the thread with no waits, giving the digest
      // that every block's thread t must reach.
      Live v = live_start(t);
      for (int round = 0; round < 6; ++round) live_step(v, round);
      ASSERT_EQ(out[b * threads + t], live_digest(v)) << "block " << b << " thread " << t;
    }
  }
}

// Blocks that wait for one another can only finish if they run at once.
__global__ void rendezvous(std::atomic<unsigned>* arrived, unsigned expected, int* met) {
  // Each block announces itself and spins for up to ten seconds until every block has. If blocks
  // ran one after another, the first would time out and met would come out below the block count.
  arrived->fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived->load() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  if (arrived->load() >= expected) atomicAdd(met, 1);
}

TEST_F(Launch, BlocksRunInParallelOnWorkers) {
  // One block per worker, so every worker must run a block at once for all of them to meet.
  const unsigned workers = hostdev::control::worker_count();
  if (workers < 2) GTEST_SKIP() << "one worker thread";
  std::atomic<unsigned> arrived{0};
  int met = 0;
  tav::launch_kernel(rendezvous, dim3(workers), dim3(1), 0, &arrived, workers, &met);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(met, static_cast<int>(workers));
}

__global__ void record_worker(std::mutex* m, std::set<std::thread::id>* ids) {
  // The pause keeps each block busy long enough for others to start on other workers; the set
  // holds, under the mutex, the ids of the threads that ran blocks.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::lock_guard<std::mutex> lock(*m);
  ids->insert(std::this_thread::get_id());
}

TEST_F(Launch, ConsecutiveLaunchesReuseTheWorkers) {
  if (hostdev::control::worker_count() < 2) GTEST_SKIP() << "one worker thread";
  std::mutex m;
  std::set<std::thread::id> ids;
  // Twenty launches of 16 blocks. More than one id shows the blocks were spread over workers, and
  // no more ids than workers shows that later launches ran on the same threads rather than on new
  // ones.
  for (int i = 0; i < 20; ++i) {
    tav::launch_kernel(record_worker, dim3(16), dim3(1), 0, &m, &ids);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_GT(ids.size(), 1u);
  EXPECT_LE(ids.size(), hostdev::control::worker_count());
}

// Launches from several host threads at once are each run whole.
TEST_F(Launch, LaunchesFromSeveralHostThreads) {
  std::vector<int> counts(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each host thread has its own counter, so a launch that ran only partly or mixed with another
    // would show as a wrong total of 50 * 9 * 64.
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < 50; ++i) tav::launch_kernel(count_threads, dim3(9), dim3(64), 0, &counts[t]);
    });
  }
  for (auto& t : threads) t.join();
  for (int c : counts) EXPECT_EQ(c, 50 * 9 * 64);
}

// ---------------------------------------------------------------------------
// Shared memory

__global__ void static_shared_per_block(unsigned* out) {
  // Thread 0 sets the block's shared values, the first barrier makes every add come after that,
  // and the second makes every read come after all adds; a block that saw another block's shared
  // variables would have the wrong owner or count.
  __shared__ unsigned owner;
  __shared__ int count;
  if (linear_thread() == 0) {
    owner = linear_block();
    count = 0;
  }
  __syncthreads();
  atomicAdd(&count, 1);
  __syncthreads();
  const unsigned i = linear_block() * block_threads() + linear_thread();
  out[i] = owner == linear_block() && count == static_cast<int>(block_threads()) ? 1u : 0u;
}

TEST_F(Launch, StaticSharedMemoryBelongsToTheBlock) {
  const unsigned blocks = 200, threads = 96;
  std::vector<unsigned> out(blocks * threads, 0);
  tav::launch_kernel(static_shared_per_block, dim3(blocks), dim3(threads), 0, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Every one of the 200 * 96 threads must have seen its own block's values.
  EXPECT_EQ(std::count(out.begin(), out.end(), 1u), static_cast<long>(out.size()));
}

// What thread 0 of a block saw: the buffer address, the size reported for the launch, and a flag
// that starts at 1.
struct DynamicSeen {
  std::uintptr_t address;
  std::size_t size;
  unsigned ok;
};

__global__ void dynamic_shared(DynamicSeen* out) {
  unsigned char* bytes = tav::dynamic_shared_memory<unsigned char>();
  const std::size_t size = hostdev::detail::dynamic_shared_memory_size();
  const unsigned t = threadIdx.x, n = blockDim.x;
  // Every byte is written by one thread and read back by another after the
  // barrier; the last byte belongs to the block too.
  for (std::size_t i = t; i < size; i += n) bytes[i] = static_cast<unsigned char>(i * 7 + blockIdx.x);
  __syncthreads();
  unsigned ok = 1;
  // Reads from (t + 1) % n, so each checked byte was written by a different thread than the reader
  // whenever n > 1.
  for (std::size_t i = (t + 1) % n; i < size; i += n) {
    ok &= bytes[i] == static_cast<unsigned char>(i * 7 + blockIdx.x);
  }
  if (t == 0) out[blockIdx.x] = DynamicSeen{reinterpret_cast<std::uintptr_t>(bytes), size, 1};
  // The barrier makes thread 0's entry with ok = 1 land before any thread subtracts from it.
  __syncthreads();
  atomicAdd(&out[blockIdx.x].ok, ok - 1);  // any mismatch brings it down from 1
}

class LaunchDynamicShared : public Launch, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LaunchDynamicShared, ExactlyTheLaunchedSizeAligned) {
  const std::size_t bytes = GetParam();
  const unsigned blocks = 24;
  // Entries start with size 0 and ok 0, so a block that never wrote its entry fails.
  std::vector<DynamicSeen> out(blocks, DynamicSeen{1, 0, 0});
  tav::launch_kernel(dynamic_shared, dim3(blocks), dim3(64), bytes, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(out[b].size, bytes);
    EXPECT_EQ(out[b].ok, 1u);
    EXPECT_NE(out[b].address, 0u);
    // The buffer must be non-null and 16-byte aligned, and report exactly the size passed to the
    // launch.
    EXPECT_EQ(out[b].address % 16, 0u);
  }
}

// Sizes around the 16-byte alignment (1, 15, 16), odd sizes, and 49152, the shared limit of the
// default config.
INSTANTIATE_TEST_SUITE_P(Sizes, LaunchDynamicShared,
                         ::testing::Values(std::size_t(1), std::size_t(15), std::size_t(16),
                                           std::size_t(100), std::size_t(4099),
                                           std::size_t(49152)));

__global__ void dynamic_shared_size(std::size_t* out) {
  out[blockIdx.x] = hostdev::detail::dynamic_shared_memory_size();
}

TEST_F(Launch, DynamicSharedSizeFollowsEachLaunch) {
  // The 9s show any block that did not write; the second launch with size 0 shows that the size
  // does not carry over from the launch with 48.
  std::size_t out[4] = {9, 9, 9, 9};
  tav::launch_kernel(dynamic_shared_size, dim3(4), dim3(1), 48, out);
  for (std::size_t v : out) EXPECT_EQ(v, 48u);
  tav::launch_kernel(dynamic_shared_size, dim3(4), dim3(1), 0, out);
  for (std::size_t v : out) EXPECT_EQ(v, 0u);
}

// ---------------------------------------------------------------------------
// Barriers

// Rotates a block-wide array by one place per round: each round reads the
// neighbour's value, waits, writes, waits. A missing or leaky barrier shows as
// a wrong rotation.
__global__ void rotate(unsigned* out, int rounds) {
  // Dynamic shared memory of n unsigned values. After r rounds buf[t] = (t + r) % n: with n = 4
  // and one round, buf[0] = 1. The first barrier keeps any thread from overwriting a value a
  // neighbour has not read yet; the second keeps the next round's reads from seeing a
  // half-finished write.
  unsigned* buf = tav::dynamic_shared_memory<unsigned>();
  const unsigned t = linear_thread(), n = block_threads();
  buf[t] = t;
  __syncthreads();
  for (int r = 0; r < rounds; ++r) {
    const unsigned v = buf[(t + 1) % n];
    __syncthreads();
    buf[t] = v;
    __syncthreads();
  }
  out[linear_block() * n + t] = buf[t];
}

class LaunchBarrier : public Launch, public ::testing::WithParamInterface<dim3> {};

TEST_P(LaunchBarrier, OrdersSharedMemoryAcrossRounds) {
  const dim3 block = GetParam();
  const unsigned n = block.x * block.y * block.z;
  const unsigned blocks = 6;
  const int rounds = 13;
  std::vector<unsigned> out(blocks * n, ~0u);
  // With 13 rounds and a block of 32, thread t must end with (t + 13) % 32.
  tav::launch_kernel(rotate, dim3(blocks), block, n * sizeof(unsigned), out.data(), rounds);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < n; ++t) ASSERT_EQ(out[b * n + t], (t + rounds) % n) << b << " " << t;
}

// Sizes on both sides of a warp (31, 32, 33), the 1024 maximum, and 2-D and 3-D blocks.
INSTANTIATE_TEST_SUITE_P(Blocks, LaunchBarrier,
                         ::testing::Values(dim3(1), dim3(2), dim3(31), dim3(32), dim3(33),
                                           dim3(128), dim3(1024), dim3(16, 8), dim3(8, 4, 4)));

// Threads that leave early do not hold the barrier of the rest.
__global__ void early_exit(unsigned* out, unsigned stay) {
  __shared__ unsigned sum;
  const unsigned t = threadIdx.x;
  // sum is cleared before the first barrier, so the early exits below come after it is set.
  if (t == 0) sum = 0;
  __syncthreads();
  if (t >= stay) return;
  // Each remaining thread adds t + 1, giving stay * (stay + 1) / 2, e.g. 15 for stay = 5, once the
  // barriers pass without the exited threads.
  atomicAdd(&sum, t + 1);
  __syncthreads();
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = sum;
}

TEST_F(Launch, ThreadsThatExitDoNotHoldTheBarrier) {
  for (unsigned stay : {1u, 5u, 64u, 127u}) {
    SCOPED_TRACE(stay);
    std::vector<unsigned> out(4 * 128, ~0u);
    tav::launch_kernel(early_exit, dim3(4), dim3(128), 0, out.data(), stay);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned b = 0; b < 4; ++b)
      for (unsigned t = 0; t < 128; ++t)
        ASSERT_EQ(out[b * 128 + t], t < stay ? stay * (stay + 1) / 2 : ~0u) << b << " " << t;
  }
}

// Threads that exit before the first barrier, the others all arriving later.
__global__ void exit_first(unsigned* out) {
  // The even threads leave before any barrier, and the odd ones must still pass it.
  if (threadIdx.x % 2 == 0) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

TEST_F(Launch, HalfTheBlockExitsBeforeTheBarrier) {
  std::vector<unsigned> out(64, 0);
  tav::launch_kernel(exit_first, dim3(1), dim3(64), 0, out.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Odd threads wrote 1 and even ones left 0 untouched.
  for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(out[t], t % 2) << t;
}

// ---------------------------------------------------------------------------
// Warp shuffles

template <class T>
T lane_value(unsigned t) {
  if constexpr (std::is_floating_point_v<T>) {
    // Halves and a shift make values that differ for every thread; the extra term for 8-byte types
    // uses bits that a float would lose.
    return static_cast<T>(t) * T(0.5) - T(3.25) + (sizeof(T) == 8 ? T(1e-12) * t : T(0));
  } else {
    // The unsigned product wraps modulo 2^32 before the conversion to T.
    return static_cast<T>(t * 2654435761u) - static_cast<T>(7);
  }
}

template <class T>
__global__ void shuffle_down(T* out, unsigned delta, int width) {
  const unsigned t = threadIdx.x;
  // Each thread contributes lane_value of its own index and stores what the shuffle gives it.
  out[blockIdx.x * blockDim.x + t] = __shfl_down_sync(0xffffffffu, lane_value<T>(t), delta, width);
}

template <class T>
class Shuffle : public Launch {};

using ShuffleTypes = ::testing::Types<int, unsigned, float, double, long long>;
TYPED_TEST_SUITE(Shuffle, ShuffleTypes);

TYPED_TEST(Shuffle, DownByEveryOffsetAndWidth) {
  using T = TypeParam;
  // Two blocks of 128 threads, four warps each.
  const unsigned n = 128;  // four warps
  for (int width : {32, 16, 8, 4, 2, 1}) {
    for (unsigned delta : {0u, 1u, 2u, 4u, 8u, 16u, 3u, 31u}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << " delta " << delta);
      std::vector<T> out(2 * n);
      tav::launch_kernel(shuffle_down<T>, dim3(2), dim3(n), 0, out.data(), delta, width);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      for (unsigned i = 0; i < 2 * n; ++i) {
        const unsigned t = i % n;
        const unsigned lane = t % 32;
        const unsigned w = static_cast<unsigned>(width);
        // A lane reads the thread delta places on only if that stays inside its segment of width
        // lanes, otherwise it keeps its own value. Width 8, delta 3: lane 4 (4 + 3 = 7) reads lane
        // 7, lane 5 (5 + 3 = 8) keeps its own; delta 0 or width 1 always keeps its own.
        const unsigned src = lane % w + delta < w ? t + delta : t;
        ASSERT_EQ(out[i], lane_value<T>(src)) << i;
      }
    }
  }
}

// A warp reduction through shuffles, repeated: each exchange of a warp must
// give the values of that exchange, not of the one before or after.
__global__ void warp_sums(int* out, int rounds) {
  const unsigned t = threadIdx.x;
  int total = 0;
  for (int r = 0; r < rounds; ++r) {
    // Offsets 16, 8, 4, 2, 1 fold the warp's 32 values into lane 0, the only lane whose total is
    // written.
    int v = static_cast<int>(t) * (r + 1);
    for (unsigned offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    total += v;
  }
  if (t % 32 == 0) out[t / 32] = total;
}

TEST_F(Launch, RepeatedWarpReductions) {
  const int rounds = 9;
  std::vector<int> out(8, 0);
  tav::launch_kernel(warp_sums, dim3(1), dim3(256), 0, out.data(), rounds);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int w = 0; w < 8; ++w) {
    int lanes = 0;
    for (int l = 0; l < 32; ++l) lanes += w * 32 + l;
    // Each round r adds (r + 1) times the sum of the warp's thread indices, so nine rounds give 45
    // times that sum: for warp 0, 496 * 45 = 22320.
    EXPECT_EQ(out[w], lanes * rounds * (rounds + 1) / 2) << w;
  }
}

// ---------------------------------------------------------------------------
// Atomics

struct Totals {
  int i;
  unsigned u;
  float f;
  unsigned long long ull;
};

// Adds to the shared variables of the block and to one global Totals. The 2^33 step makes the
// 64-bit total depend on bits above 32, and every float sum stays exact, e.g. 0.5 * 128 = 64.
__global__ void atomic_totals(Totals* global, int* block_ok) {
  __shared__ int si;
  __shared__ unsigned su;
  __shared__ float sf;
  if (threadIdx.x == 0) {
    si = 0;
    su = 0;
    sf = 0.0f;
  }
  __syncthreads();
  atomicAdd(&si, 2);
  atomicAdd(&su, 3u);
  atomicAdd(&sf, 0.5f);
  atomicAdd(&global->i, -1);
  atomicAdd(&global->u, 1u);
  atomicAdd(&global->f, 1.0f);
  atomicAdd(&global->ull, 1ull << 33);
  __syncthreads();
  if (threadIdx.x == 0) {
    const unsigned n = blockDim.x;
    block_ok[blockIdx.x] = si == static_cast<int>(2 * n) && su == 3 * n && sf == 0.5f * n;
  }
}

TEST_F(Launch, AtomicAddTotalsAreExactAcrossBlocks) {
  const unsigned blocks = 512, threads = 128;
  Totals totals{0, 0, 0.0f, 0};
  std::vector<int> ok(blocks, 0);
  tav::launch_kernel(atomic_totals, dim3(blocks), dim3(threads), 0, &totals, ok.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const unsigned n = blocks * threads;
  // 512 * 128 = 65536 threads; the float total is exact because it stays below 2^24, and the
  // 64-bit total is 65536 * 2^33 = 2^49.
  EXPECT_EQ(totals.i, -static_cast<int>(n));
  EXPECT_EQ(totals.u, n);
  EXPECT_EQ(totals.f, static_cast<float>(n));
  EXPECT_EQ(totals.ull, static_cast<unsigned long long>(n) << 33);
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), static_cast<long>(blocks));
}

// Every thread gets a distinct old value: the additions are atomic.
__global__ void atomic_tickets(unsigned* counter, float* fcounter, unsigned* tickets,
                               float* ftickets) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // The value each add returns is the counter before it; sorted, all 16384 must form 0 .. n - 1
  // with no repeat or gap, and the float tickets stay exact below 2^24.
  tickets[i] = atomicAdd(counter, 1u);
  ftickets[i] = atomicAdd(fcounter, 1.0f);
}

TEST_F(Launch, AtomicAddReturnsTheOldValue) {
  const unsigned blocks = 256, threads = 64, n = blocks * threads;
  unsigned counter = 0;
  float fcounter = 0.0f;
  std::vector<unsigned> tickets(n);
  std::vector<float> ftickets(n);
  tav::launch_kernel(atomic_tickets, dim3(blocks), dim3(threads), 0, &counter, &fcounter,
                     tickets.data(), ftickets.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::sort(tickets.begin(), tickets.end());
  std::sort(ftickets.begin(), ftickets.end());
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(tickets[i], i);
    ASSERT_EQ(ftickets[i], static_cast<float>(i));
  }
}

// ---------------------------------------------------------------------------
// Block reduction

using Pair = tav::KeyValuePair<int, float>;

__global__ void block_argmax(const int* keys, const float* values, Pair* out) {
  using Reduce = tav::BlockReduce<Pair, 128>;
  // The reduction's temporary storage lives in block shared memory; only thread 0's result is
  // written out.
  __shared__ typename Reduce::TempStorage storage;
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * 128 + t;
  const Pair best = Reduce(storage).Reduce(Pair(keys[i], values[i]), tav::ArgMax());
  if (t == 0) out[blockIdx.x] = best;
}

struct ReduceCase {
  const char* what;
  std::vector<float> values;  // 128 per block
};

Pair expected_argmax(const int* keys, const float* values) {
  // Reference: the larger value wins, and among equal values the smaller key.
  Pair best(keys[0], values[0]);
  for (int t = 1; t < 128; ++t) {
    if (values[t] > best.value || (values[t] == best.value && keys[t] < best.key)) {
      best = Pair(keys[t], values[t]);
    }
  }
  return best;
}

// One block's 128 values of a given kind: all equal, few distinct values, random, the maximum in
// the last lane, equal maxima in lane 17 of every warp, or all negative and strictly falling.
std::vector<float> block_values(int kind, std::mt19937& rng) {
  std::vector<float> v(128);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> real(-1.0f, 1.0f);
  for (int t = 0; t < 128; ++t) {
    switch (kind) {
      case 0: v[t] = 1.0f; break;                              // all tied
      case 1: v[t] = static_cast<float>(small(rng)); break;    // many ties
      case 2: v[t] = real(rng); break;                         // distinct
      case 3: v[t] = t == 127 ? 2.0f : real(rng); break;       // last lane of last warp
      case 4: v[t] = t % 32 == 17 ? 5.0f : -5.0f; break;       // ties across warps
      case 5: v[t] = -1e30f - static_cast<float>(t); break;    // all negative, first wins
      default: v[t] = 0.0f;
    }
  }
  return v;
}

TEST_F(Launch, BlockArgMaxTakesTheSmallestKeyAmongTies) {
  // A fixed seed makes the values and key orders the same on every run.
  std::mt19937 rng(7);
  const int kinds = 6, reps = 8, blocks = kinds * reps;
  std::vector<int> keys(blocks * 128);
  std::vector<float> values;
  for (int b = 0; b < blocks; ++b) {
    const auto v = block_values(b % kinds, rng);
    values.insert(values.end(), v.begin(), v.end());
    // keys: a shuffled order, so that the smallest key is not the first thread
    std::iota(keys.begin() + b * 128, keys.begin() + (b + 1) * 128, 1000 * b);
    std::shuffle(keys.begin() + b * 128, keys.begin() + (b + 1) * 128, rng);
  }
  std::vector<Pair> out(blocks, Pair(-1, -1.0f));
  tav::launch_kernel(block_argmax, dim3(blocks), dim3(128), 0, keys.data(), values.data(),
                     out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int b = 0; b < blocks; ++b) {
    SCOPED_TRACE(::testing::Message() << "block " << b << " kind " << b % kinds);
    const Pair want = expected_argmax(&keys[b * 128], &values[b * 128]);
    EXPECT_EQ(out[b].key, want.key);
    EXPECT_EQ(out[b].value, want.value);
  }
}

// ---------------------------------------------------------------------------
// Faults

__global__ void different_barriers(int* after) {
  // The two halves wait at two different barrier calls, which the test expects to be treated as a
  // fault and not as one meeting.
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  atomicAdd(after, 1);
}

__global__ void shuffle_with_exited_lane(int* after) {
  // Lane 5 has left, so the full-mask shuffle of its warp can never be met.
  if (threadIdx.x == 5) return;
  (void)__shfl_down_sync(0xffffffffu, 1, 1);
  atomicAdd(after, 1);
}

__global__ void barrier_against_shuffle(int* after) {
  // Half the warp waits at a barrier while the other half waits at a shuffle.
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    (void)__shfl_down_sync(0xffffffffu, 1, 1);
  }
  atomicAdd(after, 1);
}

__global__ void shuffle_mask_without_self(int* after) {
  (void)__shfl_down_sync(0x0000ffffu, 1, 1);  // lanes 16..31 are not in the mask
  atomicAdd(after, 1);
}

__global__ void shuffle_in_partial_warp(int* after) {
  (void)__shfl_down_sync(0xffffffffu, 1, 1);  // the block's last warp has 8 lanes
  atomicAdd(after, 1);
}

__global__ void barrier_in_one_block_only(int* after) {
  // Only block 3 deadlocks: half its threads wait at a barrier while the
  // others wait at a shuffle of a full warp.
  if (blockIdx.x == 3 && threadIdx.x >= 32) {
    __syncthreads();
  } else if (blockIdx.x == 3) {
    if (threadIdx.x == 0) return;
    (void)__shfl_down_sync(0xffffffffu, 1, 1);
  }
  atomicAdd(after, 1);
}

struct FaultCase {
  const char* what;
  void (*kernel)(int*);
  dim3 grid;
  dim3 block;
};

class LaunchFault : public Launch, public ::testing::WithParamInterface<FaultCase> {};

// A faulting kernel launches without error; the fault sits on the device and is first reported by
// synchronizing, then stays until reset.
TEST_P(LaunchFault, StopsTheBlockAndIsReportedByTheNextWait) {
  const auto& c = GetParam();
  int after = 0;
  tav::launch_kernel(c.kernel, c.grid, c.block, 0, &after);
  // The launch itself reports nothing; the fault is the device's.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(hostdev::control::device_fault(), cudaErrorLaunchFailure);
  // A launch queued behind the faulted kernel runs nothing and, the fault
  // not yet reported, reports nothing either.
  int queued = 0;
  // This launch comes after the fault and runs no thread, yet reports no launch error.
  tav::launch_kernel(count_threads, dim3(2), dim3(8), 0, &queued);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  // Sticky from then on.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  int after_sticky = 0;
  tav::launch_kernel(count_threads, dim3(1), dim3(1), 0, &after_sticky);
  EXPECT_EQ(after_sticky, 0);  // a faulted device runs nothing more
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // The fault is the device's, not the host thread's: a new host thread sees it too.
  std::thread([] { EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure); }).join();

  // Reset clears the fault, and the next launch runs all 3 * 32 = 96 threads.
  hostdev::control::reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  int ran = 0;
  tav::launch_kernel(count_threads, dim3(3), dim3(32), 0, &ran);
  EXPECT_EQ(ran, 96);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Each kernel leaves a block whose threads wait where they cannot all meet; the last one faults in
// only one block out of 64.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LaunchFault,
    ::testing::Values(FaultCase{"different_barriers", different_barriers, dim3(1), dim3(32)},
                      FaultCase{"shuffle_with_exited_lane", shuffle_with_exited_lane, dim3(2), dim3(64)},
                      FaultCase{"barrier_against_shuffle", barrier_against_shuffle, dim3(1), dim3(32)},
                      FaultCase{"mask_without_self", shuffle_mask_without_self, dim3(1), dim3(32)},
                      FaultCase{"partial_warp", shuffle_in_partial_warp, dim3(1), dim3(40)},
                      FaultCase{"one_block_of_many", barrier_in_one_block_only, dim3(64), dim3(64)}),
    [](const auto& info) { return std::string(info.param.what); });

// After a faulted block, the worker runs the next grid's blocks afresh: the
// fibers that were left parked hold nothing of it.
TEST_F(Launch, WorkersRecoverAfterAFault) {
  // Three times over: fault, reset, then a barrier-heavy rotation of 8 blocks of 256 threads that
  // must come out exact.
  for (int round = 0; round < 3; ++round) {
    int after = 0;
    tav::launch_kernel(barrier_against_shuffle, dim3(16), dim3(128), 0, &after);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    hostdev::control::reset();
    std::vector<unsigned> out(8 * 256, ~0u);
    tav::launch_kernel(rotate, dim3(8), dim3(256), 256 * sizeof(unsigned), out.data(), 5);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned b = 0; b < 8; ++b)
      for (unsigned t = 0; t < 256; ++t) ASSERT_EQ(out[b * 256 + t], (t + 5) % 256);
  }
}

TEST_F(Launch, IndependentThreadsRunOnSeveralWorkers) {
  // Needs at least two workers to show threads spread over them.
  if (hostdev::control::worker_count() < 2) GTEST_SKIP() << "one worker";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread-sanitizer build runs each block's threads on its fibers";
#endif
  std::mutex m;
  std::set<std::thread::id> ids;
  // One block of 1024 threads, each pausing 200 microseconds; more than one recorded id shows the
  // threads of one block ran on several workers.
  tav::launch_independent_kernel(record_worker, dim3(1), dim3(1024), 0, &m, &ids);
  EXPECT_GT(ids.size(), 1u);
}

__global__ void barrier_in_independent_threads() { __syncthreads(); }

// A barrier has no meaning for threads launched as independent ones: the launch succeeds and
// synchronizing reports the fault.
TEST_F(Launch, BarrierInIndependentThreadsFaults) {
  tav::launch_independent_kernel(barrier_in_independent_threads, dim3(2), dim3(64), 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

}  // namespace
