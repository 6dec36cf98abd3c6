// ARI engine: index maps, the ARI kernels and the device computation that
// the coefficient engine drives batch by batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device.cuh"
#include "metrics.hpp"

namespace tav {

// First label of a partition: every ARI the partition takes part in is 0 ...
constexpr int ZERO_ARI_MARKER = -1;
// ... or stays NaN (unless the other partition carries ZERO_ARI_MARKER).
constexpr int NAN_ARI_MARKER = -2;

struct FeaturePair {
  std::int64_t first;
  std::int64_t second;
};

struct HostFeaturePair {
  std::uint32_t first;
  std::uint32_t second;
};

// Number of feature pairs (i, j), i < j, of n features.
__host__ __device__ inline std::uint64_t feature_pair_count(std::uint64_t n) {
  return n < 2 ? 0 : n * (n - 1) / 2;
}

// Index of the first pair of row i (the pairs (i, j), j > i) of n features.
__host__ __device__ inline std::uint64_t feature_row_start(std::uint64_t i, std::uint64_t n) {
  return i * n - i * (i + 1) / 2;
}

// The row that holds `index`, found from an estimate by exact integer steps;
// an estimate that is already right is returned unchanged.
__host__ __device__ inline std::uint64_t exact_feature_row(std::uint64_t estimate,
                                                           std::uint64_t index, std::uint64_t n) {
  std::uint64_t i = estimate > n - 2 ? n - 2 : estimate;
  while (i > 0 && feature_row_start(i, n) > index) --i;
  while (i + 2 < n && feature_row_start(i + 1, n) <= index) ++i;
  return i;
}

// feature_comp_index -> (feat_i, feat_j), the form the ARI kernels evaluate:
// the smaller root of x^2 - (2n - 1)x + 2 index = 0 with a fused discriminant,
// then, for an index of a real pair, the row corrected exactly (the closed
// form alone moves row boundaries from 117,440,514 features on). Only the
// low 32 bits of n_features count.
__host__ __device__ inline FeaturePair feature_comp_to_pair(std::uint64_t index,
                                                            std::uint64_t n_features) {
  const std::uint64_t n = static_cast<std::uint32_t>(n_features);
  const std::int64_t b = 1 - 2 * static_cast<std::int64_t>(n);
  const double d = fma(static_cast<double>(b), static_cast<double>(b),
                       static_cast<double>(static_cast<std::int64_t>(index)) * -8.0);
  const double s = sqrt(d);
  const double x = (static_cast<double>(-b) - s) * 0.5;
  if (index < feature_pair_count(n)) {
    const double estimate = x >= 0.0 ? floor(x) : 0.0;
    const std::uint64_t i = exact_feature_row(static_cast<std::uint64_t>(estimate), index, n);
    return FeaturePair{static_cast<std::int64_t>(i),
                       static_cast<std::int64_t>(index - feature_row_start(i, n) + i + 1)};
  }
  if (d < 0.0) return FeaturePair{0, 0};  // no real root: floor(NaN) has no integer
  const std::int64_t i = static_cast<std::int64_t>(floor(x));
  if (i < 0) return FeaturePair{0, 0};
  const std::int64_t t = (b + i + 2) * i / 2 + static_cast<std::int64_t>(index);
  if (t < -1) return FeaturePair{0, 0};
  return FeaturePair{i, t + 1};
}

// feature_comp_index -> (feat_i, feat_j), the form the host evaluates once
// per feature pair: b*b rounded from an exact integer, and (0, 0) for an
// index it cannot map.
HostFeaturePair feature_comp_to_pair_host(std::uint64_t index, std::uint64_t n_features);

// Refuses (std::invalid_argument) a label array of `size` elements that
// holds fewer than n_features * n_parts * n_objs labels.
void check_label_count(std::size_t size, std::size_t n_features, std::size_t n_parts,
                       std::size_t n_objs);

template <class T>
const T* get_array_data(const pybind11::array_t<T, pybind11::array::c_style>& parts);

// ARIs of `out_size` consecutive ari_index values from batch_start on, left
// on the device (kernels may still run; later work on the stream follows them).
template <class T>
std::unique_ptr<device_vector<float>> ari_core(const T* parts, std::size_t n_features,
                                                       std::size_t n_parts, std::size_t n_objs,
                                                       std::size_t batch_start,
                                                       std::size_t batch_size);

std::unique_ptr<device_vector<float>> ari_int16_device(const int16_labels& parts,
                                                               std::size_t n_features,
                                                               std::size_t n_parts,
                                                               std::size_t n_objs,
                                                               std::size_t batch_start,
                                                               std::size_t batch_size);

std::vector<float> ari_batch(const int* parts, std::size_t n_features, std::size_t n_parts,
                             std::size_t n_objs, std::size_t batch_start, std::size_t batch_size);

}  // namespace tav
