// Coefficient engine: counts, the batch driver, the maximum kernel, the
// p-value stage and its kernels; and the demonstration function.
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "coef.hpp"
#include "metrics.cuh"
#include "utils.cuh"

namespace py = pybind11;

namespace tav {

namespace {

// Feature pairs per batch: the pairs of 5000 features.
constexpr std::size_t max_batch_feature_comp = 12497500;
// Largest n_parts whose batch_n_aris (n_parts^2 * max_batch_feature_comp) fits 64 bits.
constexpr std::size_t kMaxBatchParts = 1214921;
constexpr int kReductionThreads = 128;

// Coefficient and best partition pair of each feature pair of a batch: block
// b reduces the n_aris_per_comp ARIs of pair b. Any NaN makes the coefficient
// NaN with pair (0, 0); otherwise the largest ARI (the smallest part_pair_index
// among equals) clipped at 0, with its (m, l).
template <class T>
__global__ void findMaxAriKernel(const T* aris, std::uint8_t* max_parts, T* max_aris, int n_parts,
                                 int n_aris_per_comp) {
  using Pair = KeyValuePair<int, T>;
  using Reduce = BlockReduce<Pair, kReductionThreads>;
  __shared__ std::uint8_t block_has_nan;
  __shared__ typename Reduce::TempStorage temp_storage;

  const std::int64_t b = blockIdx.x;
  const std::int64_t per_comp = n_aris_per_comp;
  const T* pair_aris = aris + b * per_comp;
  T best_value = T(-1);
  int best_index = -1;
  bool nan_seen = false;
  for (std::uint64_t q = threadIdx.x; q < static_cast<std::uint64_t>(per_comp); q += blockDim.x) {
    const T v = pair_aris[q];
    if (isnan(v)) {
      nan_seen = true;
    } else if (v > best_value) {
      best_value = v;
      best_index = static_cast<int>(q);
    }
  }

  if (threadIdx.x == 0) block_has_nan = 0;
  __syncthreads();
  if (nan_seen) block_has_nan = 1;
  __syncthreads();
  if (block_has_nan) {
    if (threadIdx.x == 0) {
      max_aris[b] = std::numeric_limits<T>::quiet_NaN();
      max_parts[2 * b] = 0;
      max_parts[2 * b + 1] = 0;
    }
    return;
  }

  const Pair best = Reduce(temp_storage).Reduce(Pair(best_index, best_value), ArgMax());
  if (threadIdx.x == 0) {
    max_aris[b] = best.value > T(0) ? best.value : T(0);
    const int q = best.key;
    const int m = q / n_parts;
    max_parts[2 * b] = static_cast<std::uint8_t>(m);
    max_parts[2 * b + 1] = static_cast<std::uint8_t>(q - m * n_parts);
  }
}

// The host vector a pybind11 NumPy array of `count` elements copies.
template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

std::size_t compute_n_feature_comp(std::size_t n_features) {
  std::size_t product = 0;
  if (n_features > 1 && __builtin_mul_overflow(n_features, n_features - 1, &product)) {
    throw std::range_error(
        "Feature comparison count would exceed maximum representable value: n_features too large");
  }
  return (n_features * (n_features - 1)) >> 1;
}

std::size_t compute_n_aris(std::size_t n_feature_comp, std::size_t n_parts) {
  std::size_t a = 0;
  std::size_t b = 0;
  if (__builtin_mul_overflow(n_feature_comp, n_parts, &a)) {
    throw std::range_error(
        "ARI count would exceed maximum representable value: n_feature_comp * n_partitions too "
        "large");
  }
  if (__builtin_mul_overflow(a, n_parts, &b)) {
    throw std::range_error(
        "ARI count would exceed maximum representable value: n_feature_comp * n_partitions * "
        "n_partitions too large");
  }
  return b;
}

pybind11::object compute_coef(const int16_labels& parts, std::size_t n_features,
                              std::size_t n_parts, std::size_t n_objs, bool return_parts,
                              std::optional<unsigned int> pvalue_n_perms) {
  (void)return_parts;  // accepted for the interface; the result is the same either way
  spdlog::logger& log = *spdlog::default_logger_raw();

  if (std::getenv("TAV_GPU_LOGGING") != nullptr) {
    spdlog::set_level(spdlog::level::debug);
    log.debug("CUDA Device Info:");
    log_cuda_device_info(0);
    log.debug("CUDA Memory Info:");
    log_cuda_memory_info(0);
  } else {
    spdlog::set_level(spdlog::level::err);
  }

  const std::size_t n_part_pairs = n_parts * n_parts;
  const std::size_t batch_n_aris = n_part_pairs * max_batch_feature_comp;
  const std::size_t n_feature_comp = compute_n_feature_comp(n_features);
  compute_n_aris(n_feature_comp, n_parts);
  const std::size_t n_aris = n_part_pairs * n_feature_comp;
  if (n_parts > kMaxBatchParts) {
    throw std::range_error(
        "Batch ARI count would exceed maximum representable value: n_partitions too large");
  }
  check_label_count(static_cast<std::size_t>(parts.size()), n_features, n_parts, n_objs);

  log.debug("Debug Info:");
  log.debug("  n_features: {}", n_features);
  log.debug("  n_partitions: {}", n_parts);
  log.debug("  n_objects: {}", n_objs);
  log.debug("  n_feature_comp: {}", n_feature_comp);
  log.debug("  n_aris: {}", n_aris);
  log.debug("  batch_n_aris: {}", batch_n_aris);

  log.debug("Allocating host memory...");
  log.debug("  Memory before allocation: ");
  const std::size_t host_before = log_host_memory_usage();
  std::vector<float> coef_values(n_feature_comp, std::numeric_limits<float>::quiet_NaN());
  std::vector<std::uint8_t> max_parts(2 * n_feature_comp, 255);
  std::optional<std::vector<float>> pvalues;
  if (pvalue_n_perms) pvalues.emplace(n_feature_comp, std::numeric_limits<float>::quiet_NaN());
  log.debug("  Memory after allocation: ");
  const std::size_t host_after = log_host_memory_usage();
  log.debug("  Memory used: {} MB", static_cast<std::uint64_t>(host_after - host_before));

  log.debug("Allocating device memory...");
  log.debug("  max_batch_feature_comp: {}", max_batch_feature_comp);
  log.debug("  Memory before allocation: ");
  const std::size_t device_before = log_cuda_memory_info(0);
  thrust::device_vector<float> d_max_aris(max_batch_feature_comp,
                                          std::numeric_limits<float>::quiet_NaN());
  thrust::device_vector<std::uint8_t> d_max_parts(2 * max_batch_feature_comp, 255);
  std::vector<float> staging_aris(max_batch_feature_comp, 0.0f);
  std::vector<std::uint8_t> staging_parts(2 * max_batch_feature_comp, 0);
  log.debug("  Memory after allocation: ");
  const std::size_t device_after = log_cuda_memory_info(0);
  log.debug("  Memory used: {} MB", static_cast<std::uint64_t>(device_before - device_after) >> 20);

  if (n_aris > 0) {
    const std::size_t n_batches = (n_aris + batch_n_aris - 1) / batch_n_aris;
    for (std::size_t batch_start = 0; batch_start < n_aris; batch_start += batch_n_aris) {
      log.debug("Processing batch {} of {}", batch_start / batch_n_aris + 1, n_batches);
      log.debug("  Start index: {}", batch_start);
      log.debug("  Batch size: {}", batch_n_aris);
      log.debug("  Memory before batch: ");
      const std::size_t batch_before = log_cuda_memory_info(0);
      const std::size_t current_batch_size = std::min(n_aris - batch_start, batch_n_aris);
      log.debug("  Current batch size: {}", current_batch_size);

      auto d_out = ari_int16_device(parts, n_features, n_parts, n_objs, batch_start,
                                    current_batch_size);
      const std::size_t batch_n_feature_comp = current_batch_size / n_part_pairs;
      log.debug("  Launching reduction kernel with {} blocks, {} threads per block",
                static_cast<int>(batch_n_feature_comp), kReductionThreads);
      launch_kernel(findMaxAriKernel<float>,
                    dim3(static_cast<unsigned int>(batch_n_feature_comp)), dim3(kReductionThreads),
                    0, thrust::raw_pointer_cast(d_out->data()),
                    thrust::raw_pointer_cast(d_max_parts.data()),
                    thrust::raw_pointer_cast(d_max_aris.data()), static_cast<int>(n_parts),
                    static_cast<int>(n_part_pairs));
      if (const cudaError_t status = cudaGetLastError(); status != cudaSuccess) {
        throw std::runtime_error(std::string("Kernel launch failed: ") +
                                 cudaGetErrorString(status));
      }
      if (const cudaError_t status = cudaDeviceSynchronize(); status != cudaSuccess) {
        throw std::runtime_error(std::string("Device synchronization failed: ") +
                                 cudaGetErrorString(status));
      }
      copy_to_host(d_max_aris, batch_n_feature_comp, staging_aris.data());
      copy_to_host(d_max_parts, 2 * batch_n_feature_comp, staging_parts.data());

      const std::size_t base = batch_start / n_part_pairs;
      for (std::size_t b = 0; b < batch_n_feature_comp && base + b < n_feature_comp; ++b) {
        coef_values[base + b] = staging_aris[b];
        max_parts[2 * (base + b)] = staging_parts[2 * b];
        max_parts[2 * (base + b) + 1] = staging_parts[2 * b + 1];
      }
      log.debug("  Memory after batch: ");
      const std::size_t batch_after = log_cuda_memory_info(0);
      log.debug("  Memory used in batch: {} MB",
                static_cast<std::uint64_t>(batch_before - batch_after) >> 20);
    }
  }

  if (pvalue_n_perms && *pvalue_n_perms != 0) {
    throw std::runtime_error("p-values are not built yet");
  }

  py::object coefs = to_numpy(coef_values);
  py::object second = pvalues ? py::object(to_numpy(*pvalues)) : py::object(py::none());
  py::array flat_parts(py::dtype::of<std::uint8_t>(),
                       std::vector<py::ssize_t>{static_cast<py::ssize_t>(max_parts.size())},
                       std::vector<py::ssize_t>{}, max_parts.data());
  py::array best_parts = flat_parts.reshape({static_cast<py::ssize_t>(n_feature_comp), py::ssize_t{2}});
  return py::make_tuple(coefs, second, best_parts);
}

pybind11::object example_return_optional_vectors(bool include_first, bool include_second,
                                                 bool include_third) {
  std::optional<std::vector<float>> first;
  std::optional<std::vector<int>> second;
  std::optional<std::vector<double>> third;
  if (include_first) first.emplace({1.0f, 2.0f, 3.0f});
  if (include_second) second.emplace({4, 5, 6});
  if (include_third) third.emplace({7.0, 8.0, 9.0});

  // None for an absent vector, otherwise a new list filled element by element
  // through the binding library's caster. A failed element leaves a null
  // object, which make_tuple refuses by its position.
  auto to_python = [](const auto& values) -> py::object {
    if (!values) return py::none();
    py::list list(values->size());  // "Could not allocate list object!" on failure
    py::ssize_t index = 0;
    for (const auto& value : *values) {
      py::object item = py::cast(value);
      if (!item) return py::object();
      PyList_SET_ITEM(list.ptr(), index++, item.release().ptr());
    }
    return std::move(list);
  };
  return py::make_tuple(to_python(first), to_python(second), to_python(third));
}

}  // namespace tav
