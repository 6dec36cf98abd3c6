// Kernel launch of the CPU device layer.
//
// A grid's blocks are shared out to a pool of worker threads (the launching
// thread works too); each worker runs one block at a time. Within a block
// every thread is a fiber on the worker. A fiber runs threads one after the
// other for as long as they finish without waiting, so a kernel without
// barriers costs one fiber per block. A thread that waits (barrier, warp
// shuffle) parks its fiber and control passes straight to the next fiber that
// can run, or to a new fiber for the next thread not yet started; the
// worker's own context is resumed only when the block is complete or faulted.
#include <sys/mman.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "hostdev/kernel.hpp"
#include "state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTDEV_ASAN 1
#else
#define HOSTDEV_ASAN 0
#endif

namespace hostdev::detail {

namespace {

namespace ctx = boost::context::detail;

#if HOSTDEV_ASAN
constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kUnpoisonBytes = 64 * 1024;
#else
constexpr std::size_t kStackSize = 128 * 1024;
#endif
constexpr std::size_t kGuardSize = 4096;

// One fiber stack, mapped once and reused for every block the worker runs.
class FiberStack {
 public:
  FiberStack() {
    void* p = mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mprotect(p, kGuardSize, PROT_NONE);  // overflow faults instead of corrupting
    base_ = p;
  }
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  ~FiberStack() { munmap(base_, kStackSize + kGuardSize); }

  void* bottom() const noexcept { return static_cast<char*>(base_) + kGuardSize; }
  void* top() const noexcept { return static_cast<char*>(base_) + kGuardSize + kStackSize; }
  static constexpr std::size_t size() noexcept { return kStackSize; }

 private:
  void* base_;
};

enum class State : unsigned char { not_started, ready, running, at_barrier, at_warp, done };

struct EmuThread {
  ThreadCoords coords;
  State state;
  ctx::fcontext_t context;  // saved context while parked
  FiberStack* stack;        // stack of the fiber that runs this thread
  unsigned warp_generation;
};

struct Warp {
  unsigned generation = 0;
  unsigned arrived = 0;
  unsigned mask = 0;
  std::uint64_t values[2][32];
  std::vector<unsigned> waiters;
};

struct Grid {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  KernelBody body;
  void* context;
  unsigned long long total_blocks;
  std::atomic<unsigned long long> next{0};
  std::atomic<bool> faulted{false};
};

// Runs blocks on the calling OS thread; one per worker, reused across launches.
class BlockRunner {
 public:
  BlockRunner() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &main_stack_bottom_, &main_stack_size_);
      pthread_attr_destroy(&attr);
    }
  }

  void run_grid(Grid& g) {
    shared_.reset();
    shared_size_ = g.shared_bytes;
    if (g.shared_bytes > 0) {
      shared_.reset(static_cast<unsigned char*>(
          ::operator new(g.shared_bytes, std::align_val_t(16))));
    }
    prepare_threads(g);
    for (;;) {
      if (g.faulted.load(std::memory_order_relaxed)) break;
      const unsigned long long b = g.next.fetch_add(1, std::memory_order_relaxed);
      if (b >= g.total_blocks) break;
      if (!run_block(g, b)) {
        g.faulted.store(true, std::memory_order_relaxed);
        set_device_fault(cudaErrorLaunchFailure);
      }
    }
    shared_.reset();
    shared_size_ = 0;
  }

  void* shared_memory() const noexcept { return shared_.get(); }
  std::size_t shared_size() const noexcept { return shared_size_; }

  void syncthreads(const char* file, int line) noexcept {
    EmuThread& me = threads_[current_];
    if (at_barrier_ == 0) {
      barrier_file_ = file;
      barrier_line_ = line;
    } else if (line != barrier_line_ ||
               (file != barrier_file_ && std::strcmp(file, barrier_file_) != 0)) {
      fault();  // threads wait at different barriers
    }
    ++at_barrier_;
    me.state = State::at_barrier;
    barrier_waiters_.push_back(current_);
    if (at_barrier_ == live_) {
      release_barrier();
      me.state = State::running;
      return;
    }
    park(me);
  }

  std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, unsigned src_lane) noexcept {
    const unsigned me_index = current_;
    EmuThread& me = threads_[me_index];
    const unsigned lane = lane_of(me_index);
    Warp& w = warps_[me_index / 32];
    const unsigned bit = 1u << lane;
    if ((mask & bit) == 0 || src_lane >= 32) fault();
    if (w.arrived == 0) {
      w.mask = mask;
    } else if (w.mask != mask) {
      fault();  // lanes disagree on who takes part
    }
    const unsigned generation = w.generation;
    w.values[generation & 1][lane] = value;
    w.arrived |= bit;
    if (w.arrived == w.mask) {
      ++w.generation;
      w.arrived = 0;
      for (unsigned t : w.waiters) {
        threads_[t].state = State::ready;
        ready_.push_back(t);
      }
      w.waiters.clear();
    } else {
      me.state = State::at_warp;
      me.warp_generation = generation;
      w.waiters.push_back(me_index);
      park(me);
    }
    if ((mask >> src_lane & 1u) == 0) return value;
    return w.values[generation & 1][src_lane];
  }

  unsigned lane() const noexcept { return lane_of(current_); }

 private:
  static unsigned lane_of(unsigned linear) noexcept { return linear % 32; }

  // Runs block `linear` of the grid; false when it faulted.
  bool run_block(Grid& g, unsigned long long linear) {
    for (auto& w : warps_) {
      w.generation = 0;
      w.arrived = 0;
      w.waiters.clear();
    }
    const unsigned long long gx = g.grid.x;
    const unsigned long long gy = g.grid.y;
    const uint3 block_idx{static_cast<unsigned>(linear % gx),
                          static_cast<unsigned>(linear / gx % gy),
                          static_cast<unsigned>(linear / (gx * gy))};
    for (EmuThread& e : threads_) {
      e.coords.block_idx = block_idx;
      e.state = State::not_started;
      e.stack = nullptr;
    }
    next_unstarted_ = 0;
    live_ = n_threads_;
    at_barrier_ = 0;
    barrier_waiters_.clear();
    ready_.clear();
    ready_head_ = 0;
    faulted_ = false;
    free_stacks_.clear();
    for (auto& s : stacks_) free_stacks_.push_back(s.get());

    switch_to(fresh_fiber(), &main_context_);  // returns when the block is over
    current_coords() = nullptr;
#if HOSTDEV_ASAN
    if (faulted_) {
      // Fibers left parked at any depth: their frames' red zones stay poisoned.
      for (auto& st : stacks_) __asan_unpoison_memory_region(st->bottom(), FiberStack::size());
    }
#endif
    return !faulted_;
  }

  // Sets up the threads of a block of the grid's shape: everything but the
  // block index is the same for every block the worker runs.
  void prepare_threads(Grid& g) {
    grid_ = &g;
    const unsigned n = g.block.x * g.block.y * g.block.z;
    threads_.resize(n);
    warps_.resize((n + 31) / 32);
    unsigned x = 0, y = 0, z = 0;
    for (EmuThread& e : threads_) {
      e.coords.thread_idx = uint3{x, y, z};
      e.coords.block_dim = g.block;
      e.coords.grid_dim = g.grid;
      if (++x == g.block.x) {
        x = 0;
        if (++y == g.block.y) {
          y = 0;
          ++z;
        }
      }
    }
    n_threads_ = n;
  }

  struct Target {
    ctx::fcontext_t context;
    const void* stack_bottom;
    std::size_t stack_size;
  };

  Target fresh_fiber() {
    if (free_stacks_.empty()) {
      stacks_.push_back(std::make_unique<FiberStack>());
      free_stacks_.push_back(stacks_.back().get());
    }
    // Only a running fiber or the worker asks for a fresh fiber, never a fiber
    // that is finishing (no thread is left unstarted then), so the stack
    // taken here is never the one in use.
    FiberStack* s = free_stacks_.back();
    free_stacks_.pop_back();
    starting_stack_ = s;
#if HOSTDEV_ASAN
    // Frames of fibers that never returned left their red zones poisoned.
    __asan_unpoison_memory_region(static_cast<char*>(s->top()) - kUnpoisonBytes, kUnpoisonBytes);
#endif
    return Target{ctx::make_fcontext(s->top(), FiberStack::size(), &fiber_entry), s->bottom(),
                  FiberStack::size()};
  }

  // Leaves the current context for `target`; `save` receives the context to
  // resume this one by (null when this context is never resumed).
  void switch_to(Target target, ctx::fcontext_t* save) noexcept {
#if HOSTDEV_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(save != nullptr ? &fake_stack : nullptr, target.stack_bottom,
                                   target.stack_size);
#endif
    save_slot_ = save;
    ctx::transfer_t t = ctx::jump_fcontext(target.context, this);
#if HOSTDEV_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    if (save_slot_ != nullptr) *save_slot_ = t.fctx;
  }

  static void fiber_entry(ctx::transfer_t t) noexcept {
#if HOSTDEV_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    auto* self = static_cast<BlockRunner*>(t.data);
    if (self->save_slot_ != nullptr) *self->save_slot_ = t.fctx;
    self->fiber_main(self->starting_stack_);
  }

  [[noreturn]] void fiber_main(FiberStack* stack) noexcept {
    while (next_unstarted_ < n_threads_) {
      const unsigned t = next_unstarted_++;
      run_thread(t, stack);
    }
    // Nothing left for this fiber to start: hand its stack back and go on
    // with whatever can run. This context is never resumed.
    free_stacks_.push_back(stack);
    dispatch(nullptr);
    std::abort();  // unreachable: dispatch does not return without a save slot
  }

  void run_thread(unsigned t, FiberStack* stack) noexcept {
    EmuThread& e = threads_[t];
    e.state = State::running;
    e.stack = stack;
    current_ = t;
    current_coords() = &e.coords;
    grid_->body(grid_->context);
    // The fiber may have been parked and resumed; `current_` is `t` again.
    e.state = State::done;
    --live_;
    if (at_barrier_ > 0 && at_barrier_ == live_) release_barrier();
  }

  void release_barrier() noexcept {
    // The thread that completes the barrier (by arriving or by leaving) goes
    // on running; every other waiter becomes ready.
    for (unsigned w : barrier_waiters_) {
      if (w == current_) continue;
      threads_[w].state = State::ready;
      ready_.push_back(w);
    }
    barrier_waiters_.clear();
    at_barrier_ = 0;
  }

  // Parks the current thread and runs others until it is ready again.
  void park(EmuThread& me) noexcept {
    const unsigned me_index = current_;
    dispatch(&me.context);
    current_ = me_index;
    me.state = State::running;
    current_coords() = &me.coords;
  }

  // Switches to the next thread that can run: a parked thread that is ready,
  // else a new fiber for the next thread not yet started. With neither, the
  // block is complete (no live thread) or deadlocked (a fault).
  void dispatch(ctx::fcontext_t* save) noexcept {
    if (ready_head_ < ready_.size()) {
      const unsigned t = ready_[ready_head_++];
      if (ready_head_ == ready_.size()) {
        ready_.clear();
        ready_head_ = 0;
      }
      EmuThread& e = threads_[t];
      switch_to(Target{e.context, e.stack->bottom(), FiberStack::size()}, save);
      return;
    }
    if (next_unstarted_ < n_threads_) {
      switch_to(fresh_fiber(), save);
      return;
    }
    if (live_ != 0) faulted_ = true;  // every live thread waits for one that never comes
    switch_to(main_target(), save);
  }

  Target main_target() const noexcept {
    return Target{main_context_, main_stack_bottom_, main_stack_size_};
  }

  [[noreturn]] void fault() noexcept {
    faulted_ = true;
    switch_to(main_target(), nullptr);
    std::abort();  // unreachable
  }

  Grid* grid_ = nullptr;
  std::vector<EmuThread> threads_;
  std::vector<Warp> warps_;
  std::vector<std::unique_ptr<FiberStack>> stacks_;
  std::vector<FiberStack*> free_stacks_;
  std::vector<unsigned> ready_;
  std::size_t ready_head_ = 0;
  std::vector<unsigned> barrier_waiters_;
  unsigned n_threads_ = 0;
  unsigned next_unstarted_ = 0;
  unsigned live_ = 0;
  unsigned at_barrier_ = 0;
  unsigned current_ = 0;
  const char* barrier_file_ = nullptr;
  int barrier_line_ = 0;
  bool faulted_ = false;
  FiberStack* starting_stack_ = nullptr;
  ctx::fcontext_t main_context_ = nullptr;
  ctx::fcontext_t* save_slot_ = nullptr;
  void* main_stack_bottom_ = nullptr;
  std::size_t main_stack_size_ = 0;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> shared_{
      nullptr, [](unsigned char* p) { ::operator delete(p, std::align_val_t(16)); }};
  std::size_t shared_size_ = 0;
};

BlockRunner& this_runner() {
  thread_local BlockRunner runner;
  return runner;
}

// Worker threads that share a grid's blocks with the launching thread. The
// pool lives for the process, as a device does.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned workers) {
    for (unsigned i = 1; i < workers; ++i) threads_.emplace_back([this] { work(); });
    for (auto& t : threads_) t.detach();
  }

  void run(Grid& g) {
    std::lock_guard<std::mutex> one_grid_at_a_time(launch_mutex_);
    const unsigned helpers = static_cast<unsigned>(
        std::min<unsigned long long>(threads_.size(), g.total_blocks - 1));
    if (helpers > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &g;
      wanted_ = helpers;
      ++generation_;
      cv_work_.notify_all();
    }
    this_runner().run_grid(g);
    if (helpers > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Every block has been taken (or the grid faulted): helpers that have
      // not woken yet need not come; wait only for those still running.
      wanted_ = 0;
      cv_done_.wait(lock, [&] { return active_ == 0; });
      job_ = nullptr;
    }
  }

 private:
  void work() {
    unsigned seen = 0;
    for (;;) {
      Grid* g;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_work_.wait(lock, [&] { return generation_ != seen && wanted_ > 0; });
        seen = generation_;
        --wanted_;
        ++active_;
        g = job_;
      }
      this_runner().run_grid(*g);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        if (active_ == 0 && wanted_ == 0) cv_done_.notify_all();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_work_;
  std::condition_variable cv_done_;
  Grid* job_ = nullptr;
  unsigned generation_ = 0;
  unsigned wanted_ = 0;
  unsigned active_ = 0;
};

WorkerPool& pool() {
  static WorkerPool* p = new WorkerPool(control::worker_count());
  return *p;
}

cudaError_t validate(dim3 grid, dim3 block, std::size_t shared_bytes) noexcept {
  const cudaDeviceProp& p = device_config().props;
  const unsigned long long threads =
      static_cast<unsigned long long>(block.x) * block.y * block.z;
  if (threads == 0 || threads > static_cast<unsigned>(p.maxThreadsPerBlock) ||
      block.x > static_cast<unsigned>(p.maxThreadsDim[0]) ||
      block.y > static_cast<unsigned>(p.maxThreadsDim[1]) ||
      block.z > static_cast<unsigned>(p.maxThreadsDim[2])) {
    return cudaErrorInvalidConfiguration;
  }
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 ||
      grid.x > static_cast<unsigned>(p.maxGridSize[0]) ||
      grid.y > static_cast<unsigned>(p.maxGridSize[1]) ||
      grid.z > static_cast<unsigned>(p.maxGridSize[2])) {
    return cudaErrorInvalidConfiguration;
  }
  if (shared_bytes > p.sharedMemPerBlock) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

void launch(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, KernelBody body,
            void* context) noexcept {
  if (const cudaError_t injected = take_injection(control::Site::launch)) {
    record(injected);
    return;
  }
  if (control::device_fault() != cudaSuccess) {
    // A faulted device runs nothing more. The launch reports the fault only
    // once a synchronising call has: until then the host has not learnt of
    // it (on the platform the launch is queued behind the faulting kernel).
    record(reported_fault());
    return;
  }
  if (const cudaError_t bad = validate(grid, block, dynamic_shared_bytes)) {
    record(bad);
    return;
  }
  Grid g;
  g.grid = grid;
  g.block = block;
  g.shared_bytes = dynamic_shared_bytes;
  g.body = body;
  g.context = context;
  g.total_blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
  pool().run(g);
}

void* dynamic_shared_memory() noexcept { return this_runner().shared_memory(); }

std::size_t dynamic_shared_memory_size() noexcept { return this_runner().shared_size(); }

void syncthreads(const char* file, int line) noexcept { this_runner().syncthreads(file, line); }

std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, unsigned src_lane) noexcept {
  return this_runner().warp_exchange(mask, value, src_lane);
}

unsigned lane_id() noexcept { return this_runner().lane(); }

}  // namespace hostdev::detail
