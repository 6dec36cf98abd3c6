// ARI engine: the ARI kernels, the device computation and the batch driver
// behind ari_int32.
#include <cmath>
#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics.cuh"
#include "utils.cuh"

namespace tav {

namespace {

// Largest k whose table size k*k + 2k the kernels' 32-bit cell arithmetic holds.
constexpr int kMaxLabelCount = 46339;
constexpr std::uint64_t kMaxObjects = std::uint64_t{1} << 31;

// Cells of one ARI table: k*k counts, k row sums, k column sums, rounded up
// to an even number so that the four 64-bit pair counts after them align.
__host__ __device__ inline std::uint64_t table_cells(std::uint32_t k) {
  const std::uint64_t cells = std::uint64_t{k} * k + 2 * std::uint64_t{k};
  return cells + (cells & 1);
}

// The ARI of one block's partition pair, with `cells` the block's table
// (shared or global) and `pair_counts` the four 64-bit counts after it.
template <class T>
__device__ void ari_block(const T* parts, std::uint64_t n_features, std::uint64_t n_parts,
                          std::uint64_t n_objs, std::uint64_t n_elems_per_feat,
                          std::uint64_t n_part_pairs, int k, std::uint64_t batch_start,
                          unsigned int* cells, long long* pair_counts, float* out) {
  const std::uint64_t b = blockIdx.x;
  const int u = static_cast<int>(threadIdx.x);
  const int stride = static_cast<int>(blockDim.x);

  const std::uint64_t ari_index = batch_start + b;
  const std::uint64_t comp = ari_index / n_part_pairs;
  const std::uint64_t q = ari_index % n_part_pairs;
  const FeaturePair features = feature_comp_to_pair(comp, n_features);
  const std::uint64_t m = q / n_parts;
  const std::uint64_t l = q % n_parts;
  const T* part_a = parts + static_cast<std::uint64_t>(features.first) * n_elems_per_feat + m * n_objs;
  const T* part_b = parts + static_cast<std::uint64_t>(features.second) * n_elems_per_feat + l * n_objs;

  // Markers: the whole block leaves before its first barrier.
  const int first_a = part_a[0];
  const int first_b = part_b[0];
  if (first_a == ZERO_ARI_MARKER || first_b == ZERO_ARI_MARKER) {
    if (u == 0) out[b] = 0.0f;
    return;
  }
  if (first_a == NAN_ARI_MARKER || first_b == NAN_ARI_MARKER) return;

  const int kk = k * k;
  unsigned int* row_sums = cells + kk;
  unsigned int* col_sums = cells + kk + k;
  const int n = static_cast<int>(static_cast<std::uint32_t>(n_objs));
  // n_objs < 2^31, so an object index plus one stride stays below 2^32.
  const std::uint32_t n_u = static_cast<std::uint32_t>(n);
  const std::uint32_t stride_u = static_cast<std::uint32_t>(stride);

  for (int c = u; c < kk; c += stride) cells[c] = 0;
  __syncthreads();

  for (std::uint32_t o = static_cast<std::uint32_t>(u); o < n_u; o += stride_u) {
    const int x = part_a[o];
    const int y = part_b[o];
    if (x < 0 || y < 0 || x >= k || y >= k) continue;
    atomicAdd(&cells[x * k + y], 1u);
  }
  __syncthreads();

  for (int x = u; x < k; x += stride) {
    row_sums[x] = 0;
    col_sums[x] = 0;
  }
  __syncthreads();

  for (int c = u; c < kk; c += stride) {
    const unsigned int v = cells[c];
    atomicAdd(&col_sums[c % k], v);
    atomicAdd(&row_sums[c / k], v);
  }
  __syncthreads();

  long long sum_sq = 0;
  if (u == 0) {
    for (int c = 0; c < kk; ++c) {
      const int v = static_cast<int>(cells[c]);
      sum_sq += static_cast<long long>(v) * v;
    }
  }
  __syncthreads();

  if (u == 0) {
    const long long n64 = n;
    const long long tp = sum_sq - n64;
    pair_counts[3] = tp;
    long long fp = 0;
    for (int x = 0; x < k; ++x) {
      for (int y = 0; y < k; ++y) {
        fp += static_cast<long long>(static_cast<int>(cells[x * k + y])) *
              static_cast<int>(col_sums[y]);
      }
    }
    fp -= sum_sq;
    pair_counts[1] = fp;
    long long fn = 0;
    for (int y = 0; y < k; ++y) {
      for (int x = 0; x < k; ++x) {
        fn += static_cast<long long>(static_cast<int>(cells[x * k + y])) *
              static_cast<int>(row_sums[x]);
      }
    }
    fn -= sum_sq;
    pair_counts[2] = fn;
    const long long tn = n64 * n64 - sum_sq - fn - fp;
    pair_counts[0] = tn;

    double ari = 1.0;
    if (fn != 0 || fp != 0) {
      const double dtp = static_cast<double>(tp);
      const double dtn = static_cast<double>(tn);
      const double dfp = static_cast<double>(fp);
      const double dfn = static_cast<double>(fn);
      const double tp_fn = dtp + dfn;
      const double fn_tn = dfn + dtn;
      const double tp_fp = dtp + dfp;
      const double fp_tn = dfp + dtn;
      const double fp_times_fn = dfp * dfn;
      const double cross = tp_fp * fp_tn;
      const double numerator = fma(dtp, dtn, -fp_times_fn) * 2.0;
      const double denominator = fma(tp_fn, fn_tn, cross);
      ari = numerator / denominator;
    }
    out[b] = static_cast<float>(ari);
  }
  __syncthreads();
}

// One block per ARI, the table in dynamic shared memory.
template <class T>
__global__ void ari_kernel(const T* parts, std::uint64_t batch_size, std::uint64_t n_features,
                           std::uint64_t n_parts, std::uint64_t n_objs,
                           std::uint64_t n_elems_per_feat, std::uint64_t n_part_pairs,
                           std::uint32_t k, std::uint64_t batch_start, float* out) {
  (void)batch_size;
  unsigned int* cells = dynamic_shared_memory<unsigned int>();
  long long* pair_counts = reinterpret_cast<long long*>(cells + table_cells(k));
  ari_block(parts, n_features, n_parts, n_objs, n_elems_per_feat, n_part_pairs,
            static_cast<int>(k), batch_start, cells, pair_counts, out);
}

// One block per ARI, the table in the block's slice of global_scratch.
template <class T>
__global__ void ari_kernel_global(const T* parts, std::uint64_t batch_size,
                                  std::uint64_t n_features, std::uint64_t n_parts,
                                  std::uint64_t n_objs, std::uint64_t n_elems_per_feat,
                                  std::uint64_t n_part_pairs, std::uint32_t k,
                                  std::uint64_t batch_start, int* global_scratch, float* out) {
  (void)batch_size;
  const std::uint64_t t = table_cells(k);
  unsigned int* cells =
      reinterpret_cast<unsigned int*>(global_scratch + std::uint64_t{blockIdx.x} * (t + 8));
  long long* pair_counts = reinterpret_cast<long long*>(cells + t);
  ari_block(parts, n_features, n_parts, n_objs, n_elems_per_feat, n_part_pairs,
            static_cast<int>(k), batch_start, cells, pair_counts, out);
}

struct AriCounts {
  std::uint64_t n_part_pairs;
  std::uint64_t n_aris;
  std::uint64_t out_size;
};

AriCounts ari_counts(std::size_t n_features, std::size_t n_parts, std::size_t batch_start,
                     std::size_t batch_size) {
  AriCounts c{};
  c.n_part_pairs = std::uint64_t{n_parts} * n_parts;
  c.n_aris = (std::uint64_t{n_features} * (n_features - 1) / 2) * c.n_part_pairs;
  if (batch_start < c.n_aris) {
    c.out_size = c.n_aris - batch_start;
    if (batch_size != 0 && batch_size < c.out_size) c.out_size = batch_size;
  }
  return c;
}

// Calls launch(first, blocks) for consecutive ranges of at most `grid_limit`
// blocks that together cover [0, total), and checks each launch as it is
// made. A limit of 0 is taken as 1, so that the device refuses the grid
// instead of the loop never ending.
template <class Launch>
void launch_in_grids(std::uint64_t total, std::uint64_t grid_limit, Launch launch) {
  const std::uint64_t limit = std::max<std::uint64_t>(grid_limit, 1);
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t blocks = std::min(total - done, limit);
    launch(done, dim3(static_cast<unsigned int>(blocks)));
    check_kernel_launch();
    done += blocks;
  }
}

[[noreturn]] void refuse_batch_start() {
  throw std::invalid_argument("Batch start index exceeds total number of ARIs");
}

// Blocks one launch may have in x on device 0.
std::uint64_t max_grid_blocks() {
  cudaDeviceProp prop{};
  TAV_CHECK_CUDA(get_device_properties(&prop, 0));
  return static_cast<std::uint64_t>(prop.maxGridSize[0]);
}

template <class T>
constexpr char format_letter();
template <>
constexpr char format_letter<short>() { return 'h'; }
template <>
constexpr char format_letter<int>() { return 'i'; }

}  // namespace

HostFeaturePair feature_comp_to_pair_host(std::uint64_t index, std::uint64_t n_features) {
  const std::uint64_t n = static_cast<std::uint32_t>(n_features);
  const std::int64_t b = 1 - 2 * static_cast<std::int64_t>(n);
  // b*b is exact as an integer and rounded once to double; 128 bits keep it
  // exact where 64 would overflow (beyond about 1.5e9 features).
  const __int128 b_squared = static_cast<__int128>(b) * b;
  const double d = static_cast<double>(b_squared) - 8.0 * static_cast<double>(index);
  if (d < 0) return HostFeaturePair{0, 0};
  const double s = std::sqrt(d);
  const double x = (-static_cast<double>(b) - s) * 0.5;
  if (index < feature_pair_count(n)) {
    const std::uint64_t i =
        exact_feature_row(static_cast<std::uint64_t>(std::floor(x)), index, n);
    return HostFeaturePair{static_cast<std::uint32_t>(i),
                           static_cast<std::uint32_t>(index - feature_row_start(i, n) + i + 1)};
  }
  const std::int64_t i = static_cast<std::int64_t>(std::floor(x));
  constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (i < 0 || i > kMax32) return HostFeaturePair{0, 0};
  const std::int64_t j = static_cast<std::int64_t>(index) + (b + i + 2) * i / 2 + 1;
  if (j < 0 || j > kMax32) return HostFeaturePair{0, 0};
  return HostFeaturePair{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
}

void check_label_count(std::size_t size, std::size_t n_features, std::size_t n_parts,
                       std::size_t n_objs) {
  std::size_t per_feature = 0;
  std::size_t needed = 0;
  if (__builtin_mul_overflow(n_parts, n_objs, &per_feature) ||
      __builtin_mul_overflow(n_features, per_feature, &needed) || size < needed) {
    throw std::invalid_argument(
        "Label array holds fewer than n_features * n_parts * n_objs labels");
  }
}

template <class T>
const T* get_array_data(const pybind11::array_t<T, pybind11::array::c_style>& parts) {
  const pybind11::buffer_info view = parts.request();
  if (view.format.size() != 1 || view.format[0] != format_letter<T>()) {
    throw std::runtime_error("Incompatible format: expected an int array!");
  }
  if (view.ndim != 3) throw std::runtime_error("Incompatible buffer dimension!");
  return static_cast<const T*>(view.ptr);
}

template <class T>
std::unique_ptr<device_vector<float>> ari_core(const T* parts, std::size_t n_features,
                                                       std::size_t n_parts, std::size_t n_objs,
                                                       std::size_t batch_start,
                                                       std::size_t batch_size) {
  if (parts == nullptr || n_features == 0 || n_parts == 0 || n_objs == 0) {
    throw std::invalid_argument("Invalid input parameters");
  }
  const AriCounts c = ari_counts(n_features, n_parts, batch_start, batch_size);
  if (batch_start >= c.n_aris) refuse_batch_start();
  if (n_objs >= kMaxObjects) {
    throw std::invalid_argument("n_objs must be below 2^31");
  }
  const std::uint64_t n_elems_per_feat = std::uint64_t{n_parts} * n_objs;
  const std::uint64_t n_labels = std::uint64_t{n_features} * n_elems_per_feat;
  spdlog::logger& log = *spdlog::default_logger_raw();

  log.debug("Memory before device allocations: ");
  const std::size_t free_before_alloc = log_cuda_memory_info(0);
  device_vector<T> d_parts(parts, parts + n_labels);
  auto d_out = std::make_unique<device_vector<float>>(
      c.out_size, std::numeric_limits<float>::quiet_NaN());
  log.debug("Memory after device allocations: ");
  const std::size_t free_after_alloc = log_cuda_memory_info(0);
  log.debug("  Device memory used: {} MB",
            static_cast<std::uint64_t>(free_before_alloc - free_after_alloc) >> 20);

  const int max_label =
      thrust::reduce(device_policy(), d_parts.begin(), d_parts.end(), -1, thrust::maximum<T>());
  const int k = max_label + 1;
  const std::uint64_t t = table_cells(static_cast<std::uint32_t>(k));
  const std::size_t shared_mem_size = static_cast<std::size_t>(4 * t + 32);
  const auto [fits, message] = check_shared_memory_size(shared_mem_size, 0);
  log.debug("Shared memory check: {}", message);

  log.debug("Memory before kernel launch: ");
  const std::size_t free_before_launch = log_cuda_memory_info(0);
  const T* d_parts_data = thrust::raw_pointer_cast(d_parts.data());
  float* d_out_data = thrust::raw_pointer_cast(d_out->data());
  // One block per ARI; a batch larger than one grid goes in consecutive launches.
  const std::uint64_t grid_limit = max_grid_blocks();
  if (fits) {
    log.debug("Using shared memory kernel for k={}", k);
    launch_in_grids(c.out_size, grid_limit, [&](std::uint64_t first, dim3 grid) {
      launch_kernel(ari_kernel<T>, grid, dim3(128), shared_mem_size, d_parts_data, c.out_size,
                    n_features, n_parts, n_objs, n_elems_per_feat, c.n_part_pairs,
                    static_cast<std::uint32_t>(k), batch_start + first, d_out_data + first);
    });
  } else {
    log.debug("Using global memory kernel for k={}", k);
    std::uint64_t scratch_bytes = 0;
    if (__builtin_mul_overflow((t + 8) * 4, c.out_size, &scratch_bytes)) throw std::bad_alloc();
    device_vector<char> global_scratch(scratch_bytes, 0);
    int* scratch = reinterpret_cast<int*>(thrust::raw_pointer_cast(global_scratch.data()));
    launch_in_grids(c.out_size, grid_limit, [&](std::uint64_t first, dim3 grid) {
      launch_kernel(ari_kernel_global<T>, grid, dim3(128), 0, d_parts_data, c.out_size,
                    n_features, n_parts, n_objs, n_elems_per_feat, c.n_part_pairs,
                    static_cast<std::uint32_t>(k), batch_start + first,
                    scratch + first * (t + 8), d_out_data + first);
    });
  }  // the scratch's release waits for the kernel

  log.debug("Memory after kernel launch: ");
  const std::size_t free_after_launch = log_cuda_memory_info(0);
  log.debug("  Device memory used in kernel: {} bytes",
            static_cast<std::uint64_t>(free_before_launch - free_after_launch));
  log.debug("Debug: d_out->size() = {}", static_cast<std::uint64_t>(d_out->size()));
  return d_out;
}

std::unique_ptr<device_vector<float>> ari_int16_device(const int16_labels& parts,
                                                               std::size_t n_features,
                                                               std::size_t n_parts,
                                                               std::size_t n_objs,
                                                               std::size_t batch_start,
                                                               std::size_t batch_size) {
  const short* data = get_array_data<short>(parts);
  check_label_count(static_cast<std::size_t>(parts.size()), n_features, n_parts, n_objs);
  return ari_core<short>(data, n_features, n_parts, n_objs, batch_start, batch_size);
}

std::vector<float> ari_batch(const int* parts, std::size_t n_features, std::size_t n_parts,
                             std::size_t n_objs, std::size_t batch_start, std::size_t batch_size) {
  const AriCounts c = ari_counts(n_features, n_parts, batch_start, batch_size);
  if (batch_start >= c.n_aris) refuse_batch_start();
  std::vector<float> host(c.out_size, 0.0f);
  const auto d_out = ari_core<int>(parts, n_features, n_parts, n_objs, batch_start, c.out_size);
  copy_to_host(*d_out, d_out->size(), host.data());
  return host;
}

std::vector<float> ari_int32(const int32_labels& parts, std::size_t n_features,
                             std::size_t n_parts, std::size_t n_objs, std::size_t batch_start,
                             std::size_t batch_size) {
  const int* data = get_array_data<int>(parts);
  const std::size_t size = static_cast<std::size_t>(parts.size());
  check_label_count(size, n_features, n_parts, n_objs);
  // The kernels' 32-bit table arithmetic holds k * k + 2k only up to this k.
  const std::size_t n_labels = n_features * n_parts * n_objs;
  for (std::size_t i = 0; i < n_labels; ++i) {
    if (data[i] >= kMaxLabelCount) {
      throw std::invalid_argument("Partition labels must be below " +
                                  std::to_string(kMaxLabelCount));
    }
  }
  return ari_batch(data, n_features, n_parts, n_objs, batch_start, batch_size);
}

template const short* get_array_data<short>(const int16_labels&);
template const int* get_array_data<int>(const int32_labels&);
template std::unique_ptr<device_vector<float>> ari_core<short>(
    const short*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
template std::unique_ptr<device_vector<float>> ari_core<int>(
    const int*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);

}  // namespace tav
