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
// The thread-sanitizer build gives every thread a fiber of its own, and tells
// the sanitizer the platform's ordering (tsan.hpp).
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

#include "hostdev/kernel.hpp"
#include "state.hpp"
#include "tsan.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTDEV_ASAN 1
#else
#define HOSTDEV_ASAN 0
#endif

namespace hostdev::detail {

namespace {

#if HOSTDEV_ASAN
constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kUnpoisonBytes = 64 * 1024;
#else
constexpr std::size_t kStackSize = 128 * 1024;
#endif
constexpr std::size_t kGuardSize = 4096;
// The thread-sanitizer build gives every thread of a block a fiber (and a
// sanitizer identity) of its own, and runs independent threads on fibers too.
constexpr bool kThreadPerFiber = tsan::kEnabled;
// Threads an independent launch hands a worker at a time: about four chunks
// per worker, so that the last ones even out, and no more than this.
constexpr unsigned long long kMaxIndependentChunk = 64;

// One fiber stack, mapped once and reused for every block the worker runs.
class FiberStack {
 public:
  // Stacks are mapped at page-aligned addresses, so their tops would all fall
  // into the same cache sets; each starts a few cache lines lower than the
  // last (by its `index`), which keeps a block's fibers from evicting each
  // other at every switch.
  explicit FiberStack(std::size_t index) : colour_((index * 17 % 256) * 64) {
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
  void* top() const noexcept {
    return static_cast<char*>(base_) + kGuardSize + kStackSize - colour_;
  }
  static constexpr std::size_t size() noexcept { return kStackSize; }

 private:
  void* base_;
  std::size_t colour_;
};

// What an emulated thread is doing.
enum class Wait : unsigned char { not_started, running, barrier, warp, done };

// A fiber: a stack and, while it is parked, the context to resume it by. A
// worker keeps its fibers for the life of the process; a fiber whose thread
// has finished parks in its loop as idle and is handed the next thread that
// needs one, in this block or the next, without being made again.
struct Fiber {
  explicit Fiber(std::size_t index) : stack(index) {}
  FiberStack stack;
  Context context;             // no context: the stack is free for a fresh one
  void* fake_stack = nullptr;  // the sanitizer's, while parked idle
};

struct EmuThread {
  Context context;  // where the thread resumes while it is parked
  uint3 thread_idx;
  unsigned generation;  // of the barrier or warp exchange it waits at
  Wait wait;
  Fiber* fiber;      // the fiber running it
  void* fake_stack;  // the sanitizer's, while parked
};

struct Warp {
  unsigned generation = 0;
  unsigned arrived = 0;
  unsigned mask = 0;
  std::uint64_t values[2][32];
};

struct Grid {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes;
  KernelBody body;
  void* context;
  unsigned long long total_blocks;
  bool independent;               // threads are shared out, not blocks
  unsigned long long work_items;  // blocks, or every thread of every block
  unsigned long long chunk;       // work items a worker takes at a time
  std::atomic<unsigned long long> next{0};
  std::atomic<bool> faulted{false};
};

class BlockRunner;
HOSTDEV_FAST_TLS thread_local BlockRunner* tls_runner = nullptr;

// Runs blocks on the calling OS thread; one per worker, reused across launches.
//
// Scheduling is cooperative and round robin: a thread that must wait parks
// its fiber and passes control straight to the next fiber (a thread not yet
// started first, else the next runnable one after it in thread order), so a
// barrier costs one switch per thread and the worker's own context is
// resumed only when the block is complete or has faulted.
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
    current_block_coords() = &block_coords_;
    shared_.reset();
    if (g.shared_bytes > 0) {
      shared_.reset(static_cast<unsigned char*>(
          ::operator new(g.shared_bytes, std::align_val_t(16))));
    }
    current_shared_range() =
        SharedRange{reinterpret_cast<std::uintptr_t>(shared_.get()), g.shared_bytes};
    prepare_threads(g);
    if (g.independent && !kThreadPerFiber) {
      run_independent_threads(g);
    } else {
      independent_ = g.independent;
      run_blocks(g);
      independent_ = false;
    }
    current_shared_range() = SharedRange{0, 0};
    shared_.reset();
  }

  void run_blocks(Grid& g) {
    for (;;) {
      if (g.faulted.load(std::memory_order_relaxed)) break;
      const unsigned long long b = g.next.fetch_add(1, std::memory_order_relaxed);
      if (b >= g.total_blocks) break;
      if (!run_block(g, b)) {
        g.faulted.store(true, std::memory_order_relaxed);
        set_device_fault(cudaErrorLaunchFailure);
      }
    }
  }

  // Runs threads of the grid in chunks of consecutive (block, thread)
  // numbers, each on the worker's own stack: they never wait for each other.
  void run_independent_threads(Grid& g) {
    independent_ = true;
    const unsigned long long per_block = n_threads_;
    const unsigned long long chunk = g.chunk;
    for (;;) {
      const unsigned long long first = g.next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= g.work_items) break;
      const unsigned long long last = std::min(first + chunk, g.work_items);
      for (unsigned long long item = first; item < last; ++item) {
        const unsigned long long linear = item / per_block;
        set_block_index(g, linear);
        current_thread_idx() = &threads_[item % per_block].thread_idx;
        g.body(g.context);
      }
    }
    current_thread_idx() = nullptr;
    independent_ = false;
  }

  SwitchPlan arrive_at_barrier(const char* file, int line) noexcept {
    const tsan::Hidden bookkeeping;
    const unsigned me = current_;
    if (independent_) {
      cooperation_in_independent_launch();
      return SwitchPlan{nullptr, nullptr};
    }
    if (bar_count_ == 0) {
      bar_file_ = file;
      bar_line_ = line;
    } else if (line != bar_line_ || (file != bar_file_ && std::strcmp(file, bar_file_) != 0)) {
      fault();  // threads wait at different barriers
    }
    tsan::release(keys_.barrier[bar_gen_ & 1]);
    if (++bar_count_ == live_) {  // the last to arrive releases the others and goes on
      bar_count_ = 0;
      ++bar_gen_;
      return SwitchPlan{nullptr, nullptr};
    }
    EmuThread& e = threads_[me];
    e.wait = Wait::barrier;
    e.generation = bar_gen_;
    return plan_switch(&e.context, &e.fake_stack);
  }

  SwitchPlan arrive_at_exchange(unsigned mask, std::uint64_t value, unsigned src_lane,
                                std::uint64_t* result) noexcept {
    const tsan::Hidden bookkeeping;  // the values handed on order nothing
    const unsigned me = current_;
    *result = value;
    if (independent_) {
      cooperation_in_independent_launch();
      return SwitchPlan{nullptr, nullptr};
    }
    const unsigned lane = me % 32;
    Warp& w = warps_[me / 32];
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
    if (w.arrived == w.mask) {  // the last lane completes the exchange and goes on
      ++w.generation;
      w.arrived = 0;
      if ((mask >> src_lane & 1u) != 0) *result = w.values[generation & 1][src_lane];
      return SwitchPlan{nullptr, nullptr};
    }
    EmuThread& e = threads_[me];
    e.wait = Wait::warp;
    e.generation = generation;
    return plan_switch(&e.context, &e.fake_stack);
  }

  // After the wait of an exchange: the waiting thread is the current one again.
  std::uint64_t exchange_result(unsigned mask, std::uint64_t value,
                                unsigned src_lane) const noexcept {
    const tsan::Hidden bookkeeping;
    if ((mask >> src_lane & 1u) == 0) return value;
    return warps_[current_ / 32].values[threads_[current_].generation & 1][src_lane];
  }

  // The current thread has been jumped back to: the sanitizer's switch ends.
  void resumed() noexcept { asan_finish(threads_[current_].fake_stack); }

  // The barrier of generation bar_gen_ - 1 is complete: every thread that
  // leaves it, resumed or the last to arrive, does so before the next can
  // complete.
  void left_barrier() const noexcept {
    const tsan::Hidden bookkeeping;
    tsan::acquire(keys_.barrier[(bar_gen_ - 1) & 1]);
  }

  unsigned lane() const noexcept {
    const tsan::Hidden bookkeeping;
    return current_ % 32;
  }

 private:
  // A kernel launched as independent threads used a barrier or a shuffle: the
  // device faults; the thread cannot be stopped here, so it runs on.
  __attribute__((noinline, cold)) void cooperation_in_independent_launch() noexcept {
    set_device_fault(cudaErrorLaunchFailure);
  }

  void set_block_index(const Grid& g, unsigned long long linear) noexcept {
    const unsigned long long gx = g.grid.x;
    const unsigned long long gy = g.grid.y;
    block_coords_.block_idx = uint3{static_cast<unsigned>(linear % gx),
                                    static_cast<unsigned>(linear / gx % gy),
                                    static_cast<unsigned>(linear / (gx * gy))};
  }

  // Runs block `linear` of the grid; false when it faulted.
  bool run_block(Grid& g, unsigned long long linear) {
    for (auto& w : warps_) {
      w.generation = 0;
      w.arrived = 0;
    }
    set_block_index(g, linear);
    for (EmuThread& e : threads_) {
      e.wait = Wait::not_started;
      e.fiber = nullptr;
    }
    next_unstarted_ = 0;
    live_ = n_threads_;
    bar_count_ = 0;
    bar_gen_ = 0;
    faulted_ = false;

    tsan::release(keys_.block_start);  // the block follows all the worker has done
    Fiber* first = take_fiber();
    jump(&first->context, first, &main_context_, identities_.of_thread(0));
    // Back here when the block is over. The threads a fault left parked
    // never end: the worker takes over what they did as well.
    if (faulted_) identities_.release_each(n_threads_, keys_.block_end);
    tsan::acquire(keys_.block_end);
    current_thread_idx() = nullptr;
    if (faulted_) {
      // Fibers parked in the faulted block are abandoned where they stand.
      idle_.clear();
      for (auto& f : fibers_) f->context = Context{};
#if HOSTDEV_ASAN
      // Their frames' red zones stay poisoned; the stacks are reused.
      for (auto& f : fibers_) __asan_unpoison_memory_region(f->stack.bottom(), FiberStack::size());
#endif
    }
    return !faulted_;
  }

  // Sets up the threads of a block of the grid's shape: everything but the
  // block index is the same for every block the worker runs.
  void prepare_threads(Grid& g) {
    grid_ = &g;
    const unsigned n = g.block.x * g.block.y * g.block.z;
    threads_.resize(n);
    warps_.resize((n + 31) / 32);
    block_coords().block_dim = g.block;
    block_coords().grid_dim = g.grid;
    unsigned x = 0, y = 0, z = 0;
    for (EmuThread& e : threads_) {
      e.thread_idx = uint3{x, y, z};
      if (++x == g.block.x) {
        x = 0;
        if (++y == g.block.y) {
          y = 0;
          ++z;
        }
      }
    }
    n_threads_ = n;
    identities_.prepare(n);
    if (kThreadPerFiber) {
      while (fibers_.size() < n) fibers_.push_back(std::make_unique<Fiber>(fibers_.size()));
    }
  }

  // A fiber for the next thread to start: an idle one, else one made afresh
  // (on a stack no parked context uses). Out of line: it keeps the barrier's
  // common path short.
  __attribute__((noinline)) Fiber* take_fiber() {
    if (kThreadPerFiber) return own_fiber(next_unstarted_);
    if (!idle_.empty()) {
      Fiber* f = idle_.back();
      idle_.pop_back();
      return f;
    }
    Fiber* f = nullptr;
    for (auto& candidate : fibers_) {
      if (candidate->context.sp == nullptr && candidate.get() != starting_) {
        f = candidate.get();
        break;
      }
    }
    if (f == nullptr) {
      fibers_.push_back(std::make_unique<Fiber>(fibers_.size()));
      f = fibers_.back().get();
    }
#if HOSTDEV_ASAN
    // Frames of contexts that never returned left their red zones poisoned.
    __asan_unpoison_memory_region(static_cast<char*>(f->stack.top()) - kUnpoisonBytes,
                                  kUnpoisonBytes);
#endif
    starting_ = f;
    f->context = fresh_context(f->stack.top(), &fiber_entry);
    return f;
  }

  // In the thread-sanitizer build a fiber runs one thread of a block, the
  // same one in every block: the stack of a thread that ends is taken by no
  // other, whose locals would otherwise appear to race with its own.
  Fiber* own_fiber(unsigned t) noexcept {
    Fiber* f = fibers_[t].get();
    if (f->context.sp == nullptr) {  // fresh, or left by a faulted block
      starting_ = f;
      f->context = fresh_context(f->stack.top(), &fiber_entry);
    }
    return f;
  }

  // Leaves the current context for `target`, a context on the stack of fiber
  // `on` (null: the worker's own), which runs as the sanitizer's identity
  // `as`; `save` receives the context to resume this one by (null when this
  // context is never resumed).
  void jump(const Context* target, const Fiber* on, Context* save, tsan::Identity as) noexcept {
    void* fake_stack = nullptr;
    Context never_resumed;
    asan_start(save != nullptr ? &fake_stack : nullptr, on);
    tsan::become(as);
    switch_context(save != nullptr ? save : &never_resumed, target);
    asan_finish(fake_stack);
  }

  static void fiber_entry() noexcept {
    tsan::hide();          // the layer's code on a fiber is its own bookkeeping
    asan_finish(nullptr);  // a fresh context has no fake stack of its own
    BlockRunner& self = *tls_runner;
    Fiber* f = self.starting_;
    self.starting_ = nullptr;
    self.fiber_loop(f);
  }

  [[noreturn]] void fiber_loop(Fiber* self) noexcept {
    for (;;) {
      while (next_unstarted_ < n_threads_) {
        run_thread(next_unstarted_++, self);
        if (kThreadPerFiber) break;
      }
      if (!kThreadPerFiber) idle_.push_back(self);
      // Parked here until handed a new thread to start.
      const SwitchPlan plan = plan_switch(&self->context, &self->fake_stack);
      tsan::show();
      switch_as_planned(plan);
      tsan::hide();
      asan_finish(self->fake_stack);
    }
  }

  void run_thread(unsigned t, Fiber* self) noexcept {
    EmuThread& e = threads_[t];
    e.fiber = self;
    make_current(t);
    tsan::show();
    tsan::acquire(keys_.block_start);
    grid_->body(grid_->context);
    tsan::release(keys_.block_end);
    tsan::hide();
    // The thread may have parked and been resumed; `current_` is `t` again.
    e.wait = Wait::done;
    --live_;
    if (bar_count_ > 0 && bar_count_ == live_) {  // its leaving completes a barrier
      bar_count_ = 0;
      ++bar_gen_;
    }
  }

  // Thread `t` is the one running from here on.
  void make_current(unsigned t) noexcept {
    EmuThread& e = threads_[t];
    e.wait = Wait::running;
    current_ = t;
    current_thread_idx() = &e.thread_idx;
  }

  bool runnable(const EmuThread& e, unsigned t) const noexcept {
    switch (e.wait) {
      case Wait::barrier: return e.generation != bar_gen_;
      case Wait::warp: return e.generation != warps_[t / 32].generation;
      default: return false;
    }
  }

  // Where the current context (to be saved in `save`) goes next: a thread not
  // yet started, else the next runnable thread after the current one. With
  // neither, the block is complete (no live thread) or deadlocked (a fault),
  // and the worker's context goes on. The jump itself is the caller's.
  SwitchPlan plan_switch(Context* save, void** fake_stack) noexcept {
    if (next_unstarted_ < n_threads_) {
      Fiber* f = take_fiber();
      asan_start(fake_stack, f);
      return tsan::plan_to(&f->context, save, identities_.of_thread(next_unstarted_));
    }
    const unsigned n = n_threads_;
    unsigned t = current_;
    for (unsigned step = 0; step < n; ++step) {
      if (++t == n) t = 0;
      EmuThread& e = threads_[t];
      if (runnable(e, t)) {
        make_current(t);  // before the jump, so that the resumed thread need do nothing
        asan_start(fake_stack, e.fiber);
        return tsan::plan_to(&e.context, save, identities_.of_thread(t));
      }
    }
    if (live_ != 0) faulted_ = true;  // every live thread waits for one that never comes
    asan_start(fake_stack, nullptr);
    return tsan::plan_to(&main_context_, save, identities_.worker());
  }

  // Sanitizer bookkeeping of a switch to the stack of `on` (null: the
  // worker's own); `fake_stack` null when the context left is never resumed.
  void asan_start(void** fake_stack, const Fiber* on) const noexcept {
#if HOSTDEV_ASAN
    __sanitizer_start_switch_fiber(fake_stack,
                                   on != nullptr ? on->stack.bottom() : main_stack_bottom_,
                                   on != nullptr ? FiberStack::size() : main_stack_size_);
#else
    (void)fake_stack;
    (void)on;
#endif
  }

  static void asan_finish(void* fake_stack) noexcept {
#if HOSTDEV_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
    (void)fake_stack;
#endif
  }

  // Called in the bookkeeping of an arrival, which is never left.
  [[noreturn]] __attribute__((noinline, cold)) void fault() noexcept {
    faulted_ = true;
    tsan::show();
    jump(&main_context_, nullptr, nullptr, identities_.worker());
    std::abort();  // unreachable
  }

  Grid* grid_ = nullptr;
  std::vector<EmuThread> threads_;
  std::vector<Warp> warps_;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<Fiber*> idle_;
  Fiber* starting_ = nullptr;
  unsigned n_threads_ = 0;
  unsigned next_unstarted_ = 0;
  unsigned live_ = 0;
  unsigned current_ = 0;
  unsigned bar_count_ = 0;
  unsigned bar_gen_ = 0;
  const char* bar_file_ = nullptr;
  int bar_line_ = 0;
  bool faulted_ = false;
  bool independent_ = false;
  BlockCoords block_coords_{};
  Context main_context_;
  void* main_stack_bottom_ = nullptr;
  std::size_t main_stack_size_ = 0;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> shared_{
      nullptr, [](unsigned char* p) { ::operator delete(p, std::align_val_t(16)); }};
  tsan::Identities identities_;
  tsan::Keys keys_;
};

// The worker's runner, made on first use; it lives as long as the process.
BlockRunner& this_runner() {
  if (tls_runner == nullptr) tls_runner = new BlockRunner;
  return *tls_runner;
}

// Work items that make it worth waking one more worker.
unsigned long long work_per_helper(const Grid& g) noexcept {
  return g.chunk;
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
        std::min<unsigned long long>(threads_.size(), (g.work_items - 1) / work_per_helper(g)));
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

// The pool of this process. A child made by fork() has only the thread that
// forked, not the workers: it starts a pool of its own on its first launch
// (the parent's is left behind, as its threads are).
struct PoolSlot {
  std::mutex mutex;
  WorkerPool* pool = nullptr;
};

PoolSlot* forked_pool_slot = nullptr;

void forget_pool_in_child() {
  new (&forked_pool_slot->mutex) std::mutex;  // another thread may have held it at the fork
  forked_pool_slot->pool = nullptr;
}

PoolSlot& pool_slot() {
  static PoolSlot* slot = [] {
    auto* s = new PoolSlot;
    forked_pool_slot = s;
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
    return s;
  }();
  return *slot;
}

WorkerPool& pool() {
  PoolSlot& slot = pool_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.pool == nullptr) slot.pool = new WorkerPool(control::worker_count());
  return *slot.pool;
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
            void* context, Threads threads) noexcept {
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
  if (const cudaError_t fault = take_injection(control::Site::fault)) {
    // The launch is accepted; its kernel faults as it runs.
    set_device_fault(fault);
    return;
  }
  Grid g;
  g.grid = grid;
  g.block = block;
  g.shared_bytes = dynamic_shared_bytes;
  g.body = body;
  g.context = context;
  g.total_blocks = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
  // Independent threads are shared out one by one, unless the kernel asks
  // for shared memory, which belongs to a block.
  g.independent = threads == Threads::independent && dynamic_shared_bytes == 0;
  g.work_items =
      g.independent ? g.total_blocks * block.x * block.y * block.z : g.total_blocks;
  g.chunk = g.independent ? std::clamp<unsigned long long>(
                                g.work_items / (4ull * control::worker_count()), 1,
                                kMaxIndependentChunk)
                          : 1;
  pool().run(g);
}

SwitchPlan arrive_at_barrier(const char* file, int line) noexcept {
  return tls_runner->arrive_at_barrier(file, line);
}

SwitchPlan arrive_at_exchange(unsigned mask, std::uint64_t value, unsigned src_lane,
                              std::uint64_t* result) noexcept {
  return tls_runner->arrive_at_exchange(mask, value, src_lane, result);
}

#if HOSTDEV_ASAN
void resumed() noexcept { tls_runner->resumed(); }
#endif

std::uint64_t exchange_result(unsigned mask, std::uint64_t value, unsigned src_lane) noexcept {
  return tls_runner->exchange_result(mask, value, src_lane);
}

unsigned lane_id() noexcept { return tls_runner->lane(); }

#if HOSTDEV_TSAN
void left_barrier() noexcept { tls_runner->left_barrier(); }
#endif

}  // namespace hostdev::detail
