// Block-wide reduction of the CPU device layer, with the interface of the
// platform's block reduction: warp shuffles down with offsets 1, 2, 4, 8 and
// 16 inside each warp, then lane 0 of every warp stores its aggregate and
// thread 0 folds the aggregates of warps 1, 2, ... into its own, in order.
#pragma once

#include "hostdev/kernel.hpp"

namespace hostdev {

template <class Key, class Value>
struct KeyValuePair {
  Key key;
  Value value;
  KeyValuePair() = default;
  KeyValuePair(Key k, Value v) : key(k), value(v) {}
};

// Larger value wins; between equal values the smaller key.
struct ArgMax {
  template <class Key, class Value>
  KeyValuePair<Key, Value> operator()(const KeyValuePair<Key, Value>& a,
                                      const KeyValuePair<Key, Value>& b) const noexcept {
    if (b.value > a.value || (a.value == b.value && b.key < a.key)) return b;
    return a;
  }
};

template <class T, int BlockThreads>
class BlockReduce {
  static_assert(BlockThreads % 32 == 0, "whole warps only");
  static constexpr int kWarps = BlockThreads / 32;

 public:
  struct TempStorage {
    T warp_aggregates[kWarps];
  };

  explicit BlockReduce(TempStorage& storage) noexcept : storage_(storage) {}

  // The block's aggregate, valid in thread 0.
  template <class Op>
  T Reduce(T input, Op op) noexcept {
    T acc = warp_reduce(input, op);
    const unsigned t = threadIdx.x;
    if (t % 32 == 0) storage_.warp_aggregates[t / 32] = acc;
    __syncthreads();
    if (t == 0) {
      for (int w = 1; w < kWarps; ++w) acc = op(acc, storage_.warp_aggregates[w]);
    }
    return acc;
  }

 private:
  template <class Op>
  static T warp_reduce(T acc, Op op) noexcept {
    const unsigned lane = threadIdx.x % 32;
    for (unsigned offset = 1; offset < 32; offset *= 2) {
      T other = shuffle_down(acc, offset);
      if (lane + offset <= 31) acc = op(acc, other);
    }
    return acc;
  }

  // A pair that fits one shuffle moves in one exchange of the warp.
  template <class Key, class Value>
  static KeyValuePair<Key, Value> shuffle_down(const KeyValuePair<Key, Value>& v,
                                               unsigned offset) noexcept {
    if constexpr (sizeof(KeyValuePair<Key, Value>) <= 8) {
      return __shfl_down_sync(0xffffffffu, v, offset);
    } else {
      return KeyValuePair<Key, Value>(__shfl_down_sync(0xffffffffu, v.key, offset),
                                      __shfl_down_sync(0xffffffffu, v.value, offset));
    }
  }
  template <class U>
  static U shuffle_down(const U& v, unsigned offset) noexcept {
    return __shfl_down_sync(0xffffffffu, v, offset);
  }

  TempStorage& storage_;
};

}  // namespace hostdev
