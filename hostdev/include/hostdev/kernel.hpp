// Device side of the CPU device layer: kernel qualifiers, thread coordinates,
// block barriers, warp shuffles, atomics and the typed kernel launch.
//
// Blocks run on a pool of worker threads, one block at a time per worker;
// inside a block every thread is a fiber of that worker. Static __shared__
// storage is therefore worker-local storage, and dynamic shared memory is a
// buffer of exactly the launched size owned by the worker for the launch.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hostdev/context.hpp"
#include "hostdev/runtime.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Kernels are ordinary C++ functions here; the toolkit's qualifiers become
// plain C++ (static shared storage: one object per worker thread).
#undef __global__
#undef __device__
#undef __host__
#undef __forceinline__
#undef __shared__
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __shared__ static thread_local

// Thread-locals the kernels read on every access: the initial-exec model
// makes each read a plain load in the module. (UBSan's null checks misread
// such addresses, so the sanitizer build keeps the default model.)
#if defined(__SANITIZE_ADDRESS__)
#define HOSTDEV_FAST_TLS
#else
#define HOSTDEV_FAST_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace hostdev::detail {

// What every thread of the block a worker runs shares: its coordinates.
struct BlockCoords {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
};

// The address range of the dynamic shared memory of the worker's block
// (empty when it has none).
struct SharedRange {
  std::uintptr_t begin;
  std::uintptr_t size;
};

// Local constant-initialised thread_locals with the initial-exec model: a
// read of threadIdx and friends is a plain load, with no TLS call and no
// weak init symbol (which UBSan misreads as a null address).
inline const uint3*& current_thread_idx() noexcept {
  HOSTDEV_FAST_TLS static thread_local const uint3* current = nullptr;
  return current;
}

inline BlockCoords*& current_block_coords() noexcept {
  HOSTDEV_FAST_TLS static thread_local BlockCoords* current = nullptr;
  return current;
}

inline BlockCoords& block_coords() noexcept { return *current_block_coords(); }

inline SharedRange& current_shared_range() noexcept {
  HOSTDEV_FAST_TLS static thread_local SharedRange range{0, 0};
  return range;
}

using KernelBody = void (*)(void*);

// Validates the configuration, runs every block and leaves the launch status
// (or a sticky fault) where the runtime calls find it.
// How the threads of a launch relate: cooperating threads of a block share
// its barriers, shuffles and shared memory; independent threads never do, so
// the threads of one block may run on several workers at once.
enum class Threads { cooperating, independent };

void launch(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, KernelBody body,
            void* context, Threads threads = Threads::cooperating) noexcept;

// The dynamic shared memory of the block the calling worker runs (null and
// 0 bytes when the launch asked for none).
inline void* dynamic_shared_memory() noexcept {
  return reinterpret_cast<void*>(current_shared_range().begin);
}
inline std::size_t dynamic_shared_memory_size() noexcept { return current_shared_range().size; }

// A wait is a jump to another fiber made in the kernel's own frame: a return
// through a frame of the layer right after a fiber switch would be
// mispredicted (the return stack belongs to the fiber left), at a cost
// comparable to the switch itself. The layer decides where to go and makes
// the thread it resumes the running one (`arrive_*`), and the kernel jumps;
// only the sanitizer has to settle the arrival (`resumed`).
struct SwitchPlan {
  const Context* target;  // null: go on without waiting
  Context* save;          // where the context left is kept
#if defined(__SANITIZE_THREAD__)
  void* fiber = nullptr;  // the sanitizer's fiber of the thread resumed
#endif
};

SwitchPlan arrive_at_barrier(const char* file, int line) noexcept;

// Deposits `value` for the calling lane in the exchange of its warp; `result`
// receives the value of lane `src_lane` at once when the exchange completes
// with this lane, else after the wait through exchange_result.
SwitchPlan arrive_at_exchange(unsigned mask, std::uint64_t value, unsigned src_lane,
                              std::uint64_t* result) noexcept;

#if defined(__SANITIZE_ADDRESS__)
void resumed() noexcept;
#endif

#if defined(__SANITIZE_THREAD__)
// The calling thread leaves a barrier: it acquires what every thread did
// before it.
void left_barrier() noexcept;
#endif

std::uint64_t exchange_result(unsigned mask, std::uint64_t value, unsigned src_lane) noexcept;

unsigned lane_id() noexcept;

// The jump of a plan; in the thread-sanitizer build the sanitizer first
// switches to the resumed thread's fiber, unordered with the one left.
__attribute__((always_inline)) inline void switch_as_planned(const SwitchPlan& plan) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(plan.fiber, __tsan_switch_to_fiber_no_sync);
#endif
  switch_context(plan.save, plan.target);
}

__attribute__((always_inline)) inline void wait(const SwitchPlan& plan) noexcept {
  switch_as_planned(plan);
#if defined(__SANITIZE_ADDRESS__)
  resumed();
#endif
}

}  // namespace hostdev::detail

#define threadIdx (*::hostdev::detail::current_thread_idx())
#define blockIdx (::hostdev::detail::block_coords().block_idx)
#define blockDim (::hostdev::detail::block_coords().block_dim)
#define gridDim (::hostdev::detail::block_coords().grid_dim)


inline void __syncthreads(const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) noexcept {
  const ::hostdev::detail::SwitchPlan plan = ::hostdev::detail::arrive_at_barrier(file, line);
  if (plan.target != nullptr) ::hostdev::detail::wait(plan);
#if defined(__SANITIZE_THREAD__)
  ::hostdev::detail::left_barrier();
#endif
}

template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) noexcept {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                "shuffles move values of at most 8 bytes");
  const unsigned lane = ::hostdev::detail::lane_id();
  const unsigned w = static_cast<unsigned>(width);
  const unsigned src = (lane % w) + delta < w ? lane + delta : lane;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  std::uint64_t result = 0;
  const ::hostdev::detail::SwitchPlan plan =
      ::hostdev::detail::arrive_at_exchange(mask, bits, src, &result);
  if (plan.target != nullptr) {
    ::hostdev::detail::wait(plan);
    result = ::hostdev::detail::exchange_result(mask, bits, src);
  }
  bits = result;
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

namespace hostdev::detail {

// Every thread of a block runs on the same worker and switches only at
// barriers and shuffles, so an add to the block's dynamic shared memory needs
// no atomic instruction. The thread-sanitizer build keeps every add atomic,
// as the sanitizer must see it.
inline bool in_block_shared(const void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  (void)address;
  return false;
#else
  const SharedRange& shared = current_shared_range();
  return reinterpret_cast<std::uintptr_t>(address) - shared.begin < shared.size;
#endif
}

template <class T>
T add_to(T* address, T value) noexcept {
  if (in_block_shared(address)) {
    const T old = *address;
    *address = static_cast<T>(old + value);
    return old;
  }
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

}  // namespace hostdev::detail

inline int atomicAdd(int* address, int value) noexcept {
  return ::hostdev::detail::add_to(address, value);
}
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) noexcept {
  return ::hostdev::detail::add_to(address, value);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) noexcept {
  return ::hostdev::detail::add_to(address, value);
}
inline float atomicAdd(float* address, float value) noexcept {
  if (::hostdev::detail::in_block_shared(address)) {
    const float old = *address;
    *address = old + value;
    return old;
  }
  std::uint32_t* word = reinterpret_cast<std::uint32_t*>(address);
  std::uint32_t expected = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    float old;
    std::memcpy(&old, &expected, sizeof old);
    const float sum = old + value;
    std::uint32_t desired;
    std::memcpy(&desired, &sum, sizeof desired);
    if (__atomic_compare_exchange_n(word, &expected, desired, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      return old;
    }
  }
}

namespace hostdev {

// The typed launch: converts the arguments to the kernel's parameter types
// (as a kernel launch does), then runs the grid.
template <class... Params, class... Args>
void launch_as(detail::Threads threads, void (*kernel)(Params...), dim3 grid, dim3 block,
               std::size_t dynamic_shared_bytes, Args&&... args) noexcept {
  static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
  struct Call {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> params;
  };
  Call call{kernel, std::tuple<std::decay_t<Params>...>(static_cast<Params>(args)...)};
  detail::launch(
      grid, block, dynamic_shared_bytes,
      [](void* context) {
        Call& c = *static_cast<Call*>(context);
        std::apply(c.kernel, c.params);
      },
      &call, threads);
}

template <class... Params, class... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
            Args&&... args) noexcept {
  launch_as(detail::Threads::cooperating, kernel, grid, block, dynamic_shared_bytes,
            std::forward<Args>(args)...);
}

// A launch whose threads never cooperate (no barrier, shuffle or shared
// memory): the threads of a block are shared out to the workers.
template <class... Params, class... Args>
void launch_independent(void (*kernel)(Params...), dim3 grid, dim3 block,
                        std::size_t dynamic_shared_bytes, Args&&... args) noexcept {
  launch_as(detail::Threads::independent, kernel, grid, block, dynamic_shared_bytes,
            std::forward<Args>(args)...);
}

}  // namespace hostdev
