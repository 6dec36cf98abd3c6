// The launcher's account to ThreadSanitizer, in the thread-sanitizer build;
// in every other build each function here does nothing.
//
// Every emulated thread runs as a sanitizer fiber of its own, and the
// launcher tells the sanitizer exactly the ordering the platform gives:
// - a switch between the threads of a block orders nothing;
// - a barrier orders what any of its threads did before it before what any
//   of them does after it: each arriving thread releases, each leaving
//   thread acquires, on the barrier's key;
// - the start of a block follows the launch, and the end of every block
//   comes before the launch returns;
// - blocks that one worker runs one after the other hand the worker's shared
//   memory on, so they follow each other; blocks on different workers are
//   not ordered.
// The launcher's own bookkeeping on a fiber (the scheduler's records, the
// values a warp exchanges) is hidden from the sanitizer: it is neither
// checked nor remembered, so only the kernels' own accesses can be reported.
#pragma once

#include <vector>

#include "hostdev/kernel.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define HOSTDEV_TSAN 1
extern "C" {
// The sanitizer runtime's dynamic annotations (not in its public header).
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#else
#define HOSTDEV_TSAN 0
#endif

namespace hostdev::detail::tsan {

inline constexpr bool kEnabled = HOSTDEV_TSAN != 0;

// A sanitizer fiber: the identity the sanitizer gives the running code.
using Identity = void*;

// Keys the ordering is told on; only their addresses matter.
struct Keys {
  char block_start = 0;  // released by the worker as a block starts
  char block_end = 0;    // released by each thread as it ends
  char barrier[2] = {};  // by barrier generation, odd and even
};

inline void release(const char& key) noexcept {
#if HOSTDEV_TSAN
  __tsan_release(const_cast<char*>(&key));
#else
  (void)key;
#endif
}

inline void acquire(const char& key) noexcept {
#if HOSTDEV_TSAN
  __tsan_acquire(const_cast<char*>(&key));
#else
  (void)key;
#endif
}

// The code that runs on from here does so as `to`, unordered with what ran
// before. Inline: the frame that switches is the one that goes on, so that
// every function returns as the identity it was called as.
__attribute__((always_inline)) inline void become(Identity to) noexcept {
#if HOSTDEV_TSAN
  __tsan_switch_to_fiber(to, __tsan_switch_to_fiber_no_sync);
#else
  (void)to;
#endif
}

// Accesses between hide() and show() of the running identity are the
// layer's own: neither checked nor remembered.
inline void hide() noexcept {
#if HOSTDEV_TSAN
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

inline void show() noexcept {
#if HOSTDEV_TSAN
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

// The layer's own bookkeeping for the length of a scope.
class Hidden {
 public:
  Hidden() noexcept { hide(); }
  ~Hidden() { show(); }
  Hidden(const Hidden&) = delete;
  Hidden& operator=(const Hidden&) = delete;
};

// The identities of a worker's emulated threads, made when first needed and
// kept for the worker's life, and the worker's own. A sanitizer fiber is
// costly (most of a megabyte, and a process may hold only about 8000), so a
// block's threads beyond the first kDistinct share: thread t runs as
// identity t % kDistinct (every thread of the module's blocks has its own).
class Identities {
 public:
  static constexpr unsigned kDistinct = 256;

  Identities() noexcept {
#if HOSTDEV_TSAN
    worker_ = __tsan_get_current_fiber();
#endif
  }
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;
  ~Identities() {
#if HOSTDEV_TSAN
    for (Identity id : threads_) __tsan_destroy_fiber(id);
#endif
  }

  // Makes the identities a block of `threads` threads runs as.
  void prepare(unsigned threads) {
#if HOSTDEV_TSAN
    const unsigned wanted = threads < kDistinct ? threads : kDistinct;
    while (threads_.size() < wanted) threads_.push_back(__tsan_create_fiber(0));
#else
    (void)threads;
#endif
  }

  Identity of_thread(unsigned t) const noexcept {
    return kEnabled ? threads_[t % kDistinct] : nullptr;
  }
  Identity worker() const noexcept { return worker_; }

  // The worker gathers what the identities of a block of `threads` have
  // done, as each would release on `key` at its end: for a block whose
  // threads were abandoned where they stood.
  void release_each(unsigned threads, const char& key) const noexcept {
    if (!kEnabled) return;
    const unsigned n = threads < kDistinct ? threads : kDistinct;
    for (unsigned t = 0; t < n; ++t) {
      become(threads_[t]);  // read as the worker, which owns the list
      release(key);
      become(worker_);
    }
  }

 private:
  std::vector<Identity> threads_;
  Identity worker_ = nullptr;
};

// A switch plan that also names the identity the resumed context runs as.
inline SwitchPlan plan_to(const Context* target, Context* save, Identity as) noexcept {
#if HOSTDEV_TSAN
  return SwitchPlan{target, save, as};
#else
  (void)as;
  return SwitchPlan{target, save};
#endif
}

}  // namespace hostdev::detail::tsan
