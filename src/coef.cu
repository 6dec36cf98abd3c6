// Coefficient engine: counts, the batch driver, the maximum kernel, the
// p-value stage and its kernels; and the demonstration function.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>

#include "coef.cuh"
#include "coef.hpp"
#include "metrics.cuh"
#include "utils.cuh"

namespace py = pybind11;

namespace tav {

namespace {

// Feature pairs per batch: the pairs of 5000 features.
constexpr std::size_t max_batch_feature_comp = 12497500;
// Largest n_parts whose n_parts^2, the ARIs of one feature pair, fits the
// maximum kernel's signed 32-bit count (and batch_n_aris then fits 64 bits).
constexpr std::size_t kMaxBatchParts = 46340;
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
  __shared__ unsigned int block_nan_count;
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

  // Threads that saw a NaN count themselves atomically: a plain store by each
  // of them would be a race between the threads of the block.
  if (threadIdx.x == 0) block_nan_count = 0;
  __syncthreads();
  if (nan_seen) atomicAdd(&block_nan_count, 1u);
  __syncthreads();
  if (block_nan_count != 0) {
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

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A zero-filled host buffer of `count` elements. The zeros come from the
// allocator (fresh pages are zero), so pages a call never reaches are never
// written.
template <class T>
std::unique_ptr<T[], FreeDeleter> zeroed_host_buffer(std::size_t count) {
  static_assert(std::is_trivially_copyable_v<T>, "raw zeroed memory holds only plain values");
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr && count != 0) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

// The host vector a pybind11 NumPy array of `count` elements copies.
template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// The permutation test.

__global__ void initRandomStates(curandStateXORWOW* states, unsigned int n_states,
                                 unsigned int seed) {
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= n_states) return;
  curand_init(static_cast<unsigned long long>(seed), id, 0, &states[id]);
}

__global__ void generatePermutations(curandStateXORWOW* states, unsigned int* perms,
                                     unsigned int n_perms, unsigned int n_objs) {
  const unsigned int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= n_perms) return;
  unsigned int* row = perms + static_cast<std::uint64_t>(p) * n_objs;
  for (unsigned int t = 0; t < n_objs; ++t) row[t] = t;
  if (n_objs < 2) return;
  curandStateXORWOW state = states[p];
  for (unsigned int t = n_objs - 1; t > 0; --t) {
    const unsigned int s = curand(&state) % (t + 1);
    const unsigned int held = row[t];
    row[t] = row[s];
    row[s] = held;
  }
  states[p] = state;
}

namespace {

// Scratch of one thread of computePermutationTAV: a K x K contingency table
// (K <= 16, stride K) and its marginals, 1152 bytes.
constexpr int kMaxPermLabels = 16;

struct PermTable {
  unsigned int cells[kMaxPermLabels * kMaxPermLabels];
  unsigned int row_sums[kMaxPermLabels];
  unsigned int col_sums[kMaxPermLabels];
};

// Sum of C(c, 2) over k counts.
__device__ __forceinline__ std::uint64_t sum_pair_counts(const unsigned int* counts, int k) {
  std::uint64_t sum = 0;
  for (int i = 0; i < k; ++i) {
    const std::uint64_t c = counts[i];
    if (c >= 2) sum += c * (c - 1) / 2;
  }
  return sum;
}

// ARI, by index, expected index and maximum index, of partition `a` against
// partition `b` read at the entries of `row`. Objects with a negative label
// are left out of the table; a label above 15 gives 0.0. The pair sums and
// the index are 64-bit, so every count of objects is exact.
template <class Label>
__device__ __forceinline__ float permuted_ari(const Label* a, const Label* b,
                                              const unsigned int* row, unsigned int n_objs,
                                              double total_pairs, PermTable& table) {
  int max_label = 0;
  for (unsigned int t = 0; t < n_objs; ++t) {
    const int x = a[t];
    const int y = b[row[t]];
    if (x > max_label) max_label = x;
    if (y > max_label) max_label = y;
  }
  if (max_label >= kMaxPermLabels) return 0.0f;

  const int k = max_label + 1;
  for (int c = 0; c < k * k; ++c) table.cells[c] = 0;
  for (int c = 0; c < k; ++c) {
    table.row_sums[c] = 0;
    table.col_sums[c] = 0;
  }
  std::uint64_t sum_squares = 0;
  for (unsigned int t = 0; t < n_objs; ++t) {
    const int x = a[t];
    const int y = b[row[t]];
    if (x < 0 || y < 0) continue;
    const std::uint64_t c = ++table.cells[x * k + y];
    sum_squares += 2 * c - 1;
  }
  for (int x = 0; x < k; ++x) {
    for (int y = 0; y < k; ++y) {
      const unsigned int c = table.cells[x * k + y];
      table.row_sums[x] += c;
      table.col_sums[y] += c;
    }
  }
  const std::uint64_t sum_comb_a = sum_pair_counts(table.row_sums, k);
  const std::uint64_t sum_comb_b = sum_pair_counts(table.col_sums, k);
  const std::uint64_t sum_comb = (sum_squares - n_objs) / 2;

  // Full agreement: no pair of objects is joined by one partition and split
  // by the other. The general form would divide by zero for two partitions
  // that each put every object in one cluster.
  if (sum_comb == sum_comb_a && sum_comb == sum_comb_b) return 1.0f;
  // No pair joined by either partition, yet a nonzero index: objects with a
  // negative label were left out of the table.
  if (sum_comb_a == 0 && sum_comb_b == 0) return 0.0f;
  const double comb_a = static_cast<double>(sum_comb_a);
  const double comb_b = static_cast<double>(sum_comb_b);
  const double expected_index = comb_a * comb_b / total_pairs;
  const double max_index = (comb_a + comb_b) * 0.5;
  const double denominator = max_index - expected_index;
  if (fabs(denominator) < 1e-10) return 0.0f;
  return static_cast<float>((static_cast<double>(sum_comb) - expected_index) / denominator);
}

}  // namespace

template <class Label, class T>
__global__ void computePermutationTAV(const Label* parts_a, const Label* parts_b,
                                      const unsigned int* perms, T* out, unsigned int n_perms,
                                      unsigned int n_parts, unsigned int n_objs) {
  const unsigned int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= n_perms) return;
  const unsigned int* row = perms + static_cast<std::uint64_t>(p) * n_objs;
  const unsigned int n_checked = n_objs < 10 ? n_objs : 10;
  for (unsigned int t = 0; t < n_checked; ++t) {
    if (row[t] >= n_objs) {
      out[p] = T(0);
      return;
    }
  }
  if (n_parts == 0 || n_objs == 0) {
    out[p] = T(0);
    return;
  }

  const double total_pairs = static_cast<double>(n_objs) * static_cast<double>(n_objs - 1) * 0.5;
  PermTable table;
  T best = T(0);
  bool has_candidate = false;
  for (unsigned int a = 0; a < n_parts; ++a) {
    const Label* part_a = parts_a + static_cast<std::uint64_t>(a) * n_objs;
    if (part_a[0] < 0) continue;
    for (unsigned int b = 0; b < n_parts; ++b) {
      const Label* part_b = parts_b + static_cast<std::uint64_t>(b) * n_objs;
      if (part_b[0] < 0) continue;
      const T ari = static_cast<T>(permuted_ari(part_a, part_b, row, n_objs, total_pairs, table));
      if (!has_candidate || ari > best) {
        best = ari;
        has_candidate = true;
      }
    }
  }
  out[p] = has_candidate ? best : T(0);
}

template <class T>
__global__ void computePValues(const T* perm_coefs, const T* observed, T* pvalues,
                               std::uint64_t n_comp, unsigned int n_perms) {
  const std::uint64_t i = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n_comp) return;
  const T o = observed[i];
  const T* row = perm_coefs + i * n_perms;
  // A permuted coefficient is compared at the coefficient's floor, 0, as
  // the observed one was clipped there; a NaN stays NaN and never counts.
  unsigned int count = 0;
  for (unsigned int p = 0; p < n_perms; ++p) {
    const T v = row[p] < T(0) ? T(0) : row[p];
    if (v >= o) ++count;
  }
  pvalues[i] = static_cast<T>(count + 1) / static_cast<T>(n_perms + 1);
}

template __global__ void computePermutationTAV<short, float>(const short*, const short*,
                                                             const unsigned int*, float*,
                                                             unsigned int, unsigned int,
                                                             unsigned int);
template __global__ void computePValues<float>(const float*, const float*, float*, std::uint64_t,
                                               unsigned int);

void check_pvalue_n_perms(unsigned int n_perms) {
  if (n_perms == std::numeric_limits<unsigned int>::max()) {
    throw std::invalid_argument("pvalue_n_perms must be below 4294967295");
  }
}

namespace {

// a * b, or std::length_error naming the buffer that could not be sized.
std::size_t buffer_elements(std::size_t a, std::size_t b, const char* buffer) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    throw std::length_error(std::string("p-value stage: ") + buffer + " too large");
  }
  return product;
}

// What the permutation test needs of one feature, read from host memory:
// how many of its partitions take part (first label >= 0), and whether one of
// those holds a label beyond the permutation kernel's table.
struct PermutationFeature {
  unsigned int taking_part = 0;
  bool wide_labels = false;
};

std::vector<PermutationFeature> survey_features(const short* parts, std::size_t n_features,
                                                std::size_t n_parts, std::size_t n_objs) {
  std::vector<PermutationFeature> features(n_features);
  if (n_objs == 0) return features;  // no partition has a first label
  for (std::size_t f = 0; f < n_features; ++f) {
    for (std::size_t l = 0; l < n_parts; ++l) {
      const short* partition = parts + (f * n_parts + l) * n_objs;
      if (partition[0] < 0) continue;
      ++features[f].taking_part;
      if (!features[f].wide_labels) {
        features[f].wide_labels =
            std::any_of(partition, partition + n_objs,
                        [](short label) { return label >= kMaxPermLabels; });
      }
    }
  }
  return features;
}

// The kernel gives a partition pair with a label above its table's range the
// ARI 0.0, whatever the objects' order, so such a pair's permuted
// coefficients are not those of the observed one and it gets no p-value.
bool beyond_permutation_table(const PermutationFeature& i, const PermutationFeature& j) {
  return (i.wide_labels && j.taking_part > 0) || (j.wide_labels && i.taking_part > 0);
}

}  // namespace

void compute_pvalues(const short* parts, std::size_t n_features, std::size_t n_parts,
                     std::size_t n_objs, unsigned int n_perms,
                     const std::vector<float>& coef_values, std::vector<float>& pvalues) {
  check_pvalue_n_perms(n_perms);
  const std::size_t n_feature_comp = coef_values.size();
  if (pvalues.size() != n_feature_comp) {
    throw std::invalid_argument("p-value stage: pvalues and coef_values differ in length");
  }
  const std::size_t slab = buffer_elements(n_parts, n_objs, "label array");
  const std::size_t n_labels = buffer_elements(n_features, slab, "label array");
  const std::size_t n_perm_entries = buffer_elements(n_perms, n_objs, "permutations");
  const std::size_t n_perm_coefs = buffer_elements(n_feature_comp, n_perms, "perm_coefs");
  spdlog::logger& log = *spdlog::default_logger_raw();

  log.debug("Computing p-values with {} permutations", n_perms);
  if (n_feature_comp == 0) {
    // Nothing to test: no buffer, no launch, no wait.
    log.debug("Computing permutation TAV values for {} feature comparisons",
              static_cast<std::uint64_t>(n_feature_comp));
    log.debug("Computing final p-values");
    log.debug("P-value computation completed successfully");
    return;
  }

  device_vector<short> d_parts(parts, parts + n_labels);
  device_vector<curandStateXORWOW> states(n_perms);
  device_vector<unsigned int> perms(n_perm_entries, 0u);
  device_vector<float> perm_coefs(n_perm_coefs, 0.0f);
  device_vector<float> observed(coef_values.begin(), coef_values.end());
  device_vector<float> d_pvalues(n_feature_comp, 0.0f);

  const dim3 block(kPermutationThreads);
  const std::uint64_t perm_blocks =
      (static_cast<std::uint64_t>(n_perms) + kPermutationThreads - 1) / kPermutationThreads;
  const dim3 perm_grid(static_cast<unsigned int>(perm_blocks));
  unsigned int* d_perms = thrust::raw_pointer_cast(perms.data());

  launch_independent_kernel(initRandomStates, perm_grid, block, 0,
                            thrust::raw_pointer_cast(states.data()), n_perms, kPermutationSeed);
  check_kernel_launch();
  TAV_CHECK_CUDA(cudaDeviceSynchronize());
  launch_independent_kernel(generatePermutations, perm_grid, block, 0,
                            thrust::raw_pointer_cast(states.data()), d_perms, n_perms,
                            static_cast<unsigned int>(n_objs));
  check_kernel_launch();
  TAV_CHECK_CUDA(cudaDeviceSynchronize());

  log.debug("Computing permutation TAV values for {} feature comparisons",
            static_cast<std::uint64_t>(n_feature_comp));
  const std::vector<PermutationFeature> features =
      survey_features(parts, n_features, n_parts, n_objs);
  std::vector<bool> untested(n_feature_comp, false);
  const short* d_labels = thrust::raw_pointer_cast(d_parts.data());
  float* d_perm_coefs = thrust::raw_pointer_cast(perm_coefs.data());
  for (std::size_t k = 0; k < n_feature_comp; ++k) {
    const HostFeaturePair pair = feature_comp_to_pair_host(k, n_features);
    if (std::max(pair.first, pair.second) >= n_features) {
      log.error("Invalid feature indices: feat_i={}, feat_j={}, n_features={}", pair.first,
                pair.second, static_cast<std::uint64_t>(n_features));
      continue;
    }
    const PermutationFeature& feature_i = features[pair.first];
    const PermutationFeature& feature_j = features[pair.second];
    if (beyond_permutation_table(feature_i, feature_j)) {
      untested[k] = true;
      continue;
    }
    // The feature with more partitions taking part stays in place; on a tie, feat_j.
    const bool j_stays = feature_j.taking_part >= feature_i.taking_part;
    const std::size_t fixed = j_stays ? pair.second : pair.first;
    const std::size_t moved = j_stays ? pair.first : pair.second;
    launch_independent_kernel(
        computePermutationTAV<short, float>, perm_grid, block, 0, d_labels + fixed * slab,
        d_labels + moved * slab, d_perms, d_perm_coefs + k * static_cast<std::size_t>(n_perms),
        n_perms, static_cast<unsigned int>(n_parts), static_cast<unsigned int>(n_objs));
    check_kernel_launch();
    TAV_CHECK_CUDA(cudaDeviceSynchronize());
  }

  log.debug("Computing final p-values");
  const std::uint64_t pvalue_blocks =
      (static_cast<std::uint64_t>(n_feature_comp) + kPermutationThreads - 1) / kPermutationThreads;
  launch_independent_kernel(computePValues<float>, dim3(static_cast<unsigned int>(pvalue_blocks)),
                            block, 0, static_cast<const float*>(d_perm_coefs),
                            static_cast<const float*>(thrust::raw_pointer_cast(observed.data())),
                            thrust::raw_pointer_cast(d_pvalues.data()),
                            static_cast<std::uint64_t>(n_feature_comp), n_perms);
  check_kernel_launch();
  TAV_CHECK_CUDA(cudaDeviceSynchronize());

  copy_to_host(d_pvalues, n_feature_comp, pvalues.data());
  for (std::size_t k = 0; k < n_feature_comp; ++k) {
    if (std::isnan(coef_values[k]) || untested[k]) {
      pvalues[k] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  log.debug("P-value computation completed successfully");
}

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
  if (pvalue_n_perms) check_pvalue_n_perms(*pvalue_n_perms);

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
  device_vector<float> d_max_aris(max_batch_feature_comp,
                                          std::numeric_limits<float>::quiet_NaN());
  device_vector<std::uint8_t> d_max_parts(2 * max_batch_feature_comp, 255);
  const auto staging_aris = zeroed_host_buffer<float>(max_batch_feature_comp);
  const auto staging_parts = zeroed_host_buffer<std::uint8_t>(2 * max_batch_feature_comp);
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

      auto d_out =
          ari_int16_device(parts, n_features, n_parts, n_objs, batch_start, current_batch_size);
      const std::size_t batch_n_feature_comp = current_batch_size / n_part_pairs;
      log.debug("  Launching reduction kernel with {} blocks, {} threads per block",
                static_cast<int>(batch_n_feature_comp), kReductionThreads);
      launch_kernel(findMaxAriKernel<float>, dim3(static_cast<unsigned int>(batch_n_feature_comp)),
                    dim3(kReductionThreads), 0, thrust::raw_pointer_cast(d_out->data()),
                    thrust::raw_pointer_cast(d_max_parts.data()),
                    thrust::raw_pointer_cast(d_max_aris.data()), static_cast<int>(n_parts),
                    static_cast<int>(n_part_pairs));
      check_kernel_launch();
      if (const cudaError_t status = cudaDeviceSynchronize(); status != cudaSuccess) {
        throw std::runtime_error(std::string("Device synchronization failed: ") +
                                 cudaGetErrorString(status));
      }
      copy_to_host(d_max_aris, batch_n_feature_comp, staging_aris.get());
      copy_to_host(d_max_parts, 2 * batch_n_feature_comp, staging_parts.get());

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
    compute_pvalues(parts.data(), n_features, n_parts, n_objs, *pvalue_n_perms, coef_values,
                    *pvalues);
  }

  py::object coefs = to_numpy(coef_values);
  py::object second = pvalues ? py::object(to_numpy(*pvalues)) : py::object(py::none());
  py::array flat_parts(py::dtype::of<std::uint8_t>(),
                       std::vector<py::ssize_t>{static_cast<py::ssize_t>(max_parts.size())},
                       std::vector<py::ssize_t>{}, max_parts.data());
  py::array best_parts =
      flat_parts.reshape({static_cast<py::ssize_t>(n_feature_comp), py::ssize_t{2}});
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
