// Figures of the CPU device layer's launcher: the cost of a barrier switch
// between fibers, of launching empty blocks, and of a 128-thread block with
// six barriers. Prints the figures; checks nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device.cuh"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time since `start`, in seconds, on the monotonic clock.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `reps` runs of `run`, in seconds.
template <class F>
double best_of(int reps, F run) {
  // Starts above any real time, so the first run always becomes the minimum; with reps of 0 this
  // value is returned unchanged.
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Each thread passes `barriers` barriers and adds 0+1+...+(barriers-1) to its index; with 128
// threads every barrier makes each thread give way once.
__global__ void many_barriers(int barriers, unsigned* sink) {
  unsigned acc = threadIdx.x;
  for (int i = 0; i < barriers; ++i) {
    __syncthreads();
    acc += static_cast<unsigned>(i);
  }
  // A comparison the compiler cannot settle ahead of time, so the loop and its barriers are not
  // dropped.
  if (acc == 0xffffffffu) *sink = acc;  // keeps the loop
}

__global__ void empty_kernel() {}

__global__ void six_barriers(float* out) {
  __shared__ float s[128];
  const unsigned t = threadIdx.x;
  // Each thread fills its own slot before the first barrier, so reads of a neighbour's slot after
  // that barrier find a written value.
  s[t] = static_cast<float>(t);
  for (int i = 0; i < 6; ++i) {
    __syncthreads();
    // Reads the next thread's slot, with thread 127 wrapping round to slot 0.
    const float v = s[(t + 1) % 128];
    if (i % 2 == 1) s[t] = v + 1.0f;
  }
  // Each block writes its own 128 floats, so `out` must hold blocks * 128 of them.
  out[blockIdx.x * 128 + t] = s[t];
}

// Ends the run with status 1 and the phase's name on stderr when the last launch left an error.
void check(const char* what) {
  const cudaError_t s = cudaGetLastError();
  if (s != cudaSuccess) {
    std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(s));
    std::exit(1);
  }
}

}  // namespace

int main() {
  const unsigned workers = hostdev::control::worker_count();
  unsigned sink = 0;
  std::printf("CPU device layer, %u worker threads\n", workers);

  // Barrier switches on one worker: one block, 128 threads, many barriers.
  {
    const int barriers = 20000;
    const double t = best_of(5, [&] {
      tav::launch_kernel(many_barriers, dim3(1), dim3(128), 0, barriers, &sink);
    });
    check("many_barriers");
    // Every one of the 128 threads passes every barrier once: 128 * 20000 = 2,560,000 switches.
    const double switches = 128.0 * barriers;
    std::printf("barriers, 1 block x 128 threads x %d barriers: %.1f ms\n", barriers, t * 1e3);
    std::printf("  %.2f M barriers/s per worker, %.1f ns per barrier-switch (one thread in, next out)\n",
                barriers / t / 1e6, t / switches * 1e9);
  }
  // The same on every worker at once.
  {
    const int barriers = 5000;
    // Four blocks per worker, so every worker has blocks to run; 8 workers give 32 blocks.
    const unsigned blocks = workers * 4;
    const double t = best_of(3, [&] {
      tav::launch_kernel(many_barriers, dim3(blocks), dim3(128), 0, barriers, &sink);
    });
    check("many_barriers grid");
    // Multiplying the time by the worker count turns the wall time into the cost per switch on one
    // worker, as if all workers ran side by side.
    const double switches = 128.0 * barriers * blocks;
    std::printf("barriers, %u blocks on %u workers: %.1f ns per barrier-switch per worker\n", blocks,
                workers, t * workers / switches * 1e9);
  }
  // Empty 128-thread blocks: one large grid, and one block per launch.
  {
    const unsigned blocks = 200000;
    const double t = best_of(5, [&] {
      tav::launch_kernel(empty_kernel, dim3(blocks), dim3(128), 0);
    });
    check("empty grid");
    // The first figure is wall time per block; the second scales it by the worker count to give
    // one worker's cost per block.
    std::printf("empty 128-thread blocks, grid of %u: %.1f ns per block (%.1f ns per block per worker)\n",
                blocks, t / blocks * 1e9, t * workers / blocks * 1e9);
    const int launches = 20000;
    const double t1 = best_of(3, [&] {
      // Each launch carries a single empty block, so the figure is mostly the cost of the launch
      // itself.
      for (int i = 0; i < launches; ++i) tav::launch_kernel(empty_kernel, dim3(1), dim3(128), 0);
    });
    check("single-block launches");
    std::printf("launch of one empty 128-thread block: %.2f us per launch\n", t1 / launches * 1e6);
    const double t8 = best_of(3, [&] {
      // A tenth as many launches, each with one block per worker.
      for (int i = 0; i < launches / 10; ++i) {
        tav::launch_kernel(empty_kernel, dim3(workers), dim3(128), 0);
      }
    });
    check("worker-wide launches");
    std::printf("launch of %u empty 128-thread blocks (one per worker): %.2f us per launch\n", workers,
                t8 / (launches / 10) * 1e6);
  }
  // 128-thread blocks with six barriers.
  {
    const unsigned blocks = 20000;
    std::vector<float> out(std::size_t(blocks) * 128);
    const double t = best_of(5, [&] {
      tav::launch_kernel(six_barriers, dim3(blocks), dim3(128), 0, out.data());
    });
    check("six_barriers");
    std::printf("128-thread block with 6 barriers, grid of %u: %.2f us per block per worker "
                "(%.2f us per block overall)\n",
                blocks, t * workers / blocks * 1e6, t / blocks * 1e6);
    // The fastest of 2000 single-block launches, launch cost included.
    const double one = best_of(2000, [&] {
      tav::launch_kernel(six_barriers, dim3(1), dim3(128), 0, out.data());
    });
    check("six_barriers single");
    std::printf("one such block alone (launch included): %.2f us\n", one * 1e6);
  }
  // The exit status reads `sink`, so its stores stay observable; it stays 0 unless a kernel wrote
  // it.
  return sink == 0xdeadbeefu;
}
