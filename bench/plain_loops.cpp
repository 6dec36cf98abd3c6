// Plain C++ loops that compute what the module computes, the obvious way:
// a dense contingency table per partition pair, on `threads` std::threads.
// The benchmark compares the module's host target with them.
//
//   plain_loops ari|coef|perm LABELS N_FEATURES N_PARTS N_OBJS THREADS [PERMS N_PERMS]
//
// LABELS is a raw int16 file [n_features][n_parts][n_objs]; PERMS a raw uint32
// file [n_perms][n_objs]. Prints the seconds taken and a checksum.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the whole file as an array of T, with bytes / sizeof(T) elements; exits with status 2 when
// the file cannot be opened.
template <class T>
std::vector<T> read_raw(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  // The file was opened at its end, so this position is its size in bytes.
  const std::streamsize bytes = in.tellg();
  std::vector<T> out(static_cast<std::size_t>(bytes) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), bytes);
  return out;
}

// Scratch space for one ARI: a k*k contingency table stored row by row, plus its row and column
// sums, reused from call to call.
struct Table {
  int k;
  std::vector<std::int64_t> cells, rows, cols;
  explicit Table(int k_) : k(k_), cells(std::size_t(k_) * k_), rows(k_), cols(k_) {}
};

// ARI of two label vectors (labels in [0, k)), pair-counting form.
double ari(const std::int16_t* a, const std::int16_t* b, const std::uint32_t* perm, int n,
           Table& t) {
  // Clears the counts left by the previous call.
  std::fill(t.cells.begin(), t.cells.end(), 0);
  std::fill(t.rows.begin(), t.rows.end(), 0);
  std::fill(t.cols.begin(), t.cols.end(), 0);
  for (int o = 0; o < n; ++o) {
    const int x = a[o];
    // With `perm`, object o of `a` is paired with object perm[o] of `b`; null means the identity.
    const int y = b[perm ? perm[o] : o];
    ++t.cells[std::size_t(x) * t.k + y];
    ++t.rows[x];
    ++t.cols[y];
  }
  // Sums of squared counts give ordered pair counts; each includes the n pairs of an object with
  // itself.
  std::int64_t sum_sq = 0, rows_sq = 0, cols_sq = 0;
  for (auto c : t.cells) sum_sq += c * c;
  for (auto r : t.rows) rows_sq += r * r;
  for (auto c : t.cols) cols_sq += c * c;
  const double nn = double(n) * n;
  // Subtracting n drops the self pairs from tp; fp and fn cancel them between their two sums, so
  // every count covers ordered pairs of distinct objects.
  const double tp = double(sum_sq - n), fp = double(cols_sq - sum_sq), fn = double(rows_sq - sum_sq);
  const double tn = nn - sum_sq - fp - fn;
  // Identical partitions: with a = b = [0,0,1], cells, rows and columns all square-sum to 5, so fp
  // = fn = 0 and the result is 1.
  if (fp == 0 && fn == 0) return 1.0;
  // Ordered counts are twice the unordered ones; numerator and denominator are both of degree two,
  // so the factor cancels.
  return 2.0 * (tp * tn - fn * fp) / ((tp + fn) * (fn + tn) + (tp + fp) * (fp + tn));
}

// Each thread takes the next index from a shared atomic counter until n is reached, so f runs
// concurrently on distinct indices; with 0 threads f never runs.
template <class F>
void parallel_for(std::size_t n, unsigned threads, F f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s ari|coef|perm LABELS NF NP NO THREADS [PERMS NPERMS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto labels = read_raw<std::int16_t>(argv[2]);
  const std::size_t nf = std::strtoull(argv[3], nullptr, 10);
  const std::size_t np = std::strtoull(argv[4], nullptr, 10);
  const int no = std::atoi(argv[5]);
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[6]));
  std::vector<std::uint32_t> perms;
  std::size_t n_perms = 0;
  if (mode == "perm") {
    perms = read_raw<std::uint32_t>(argv[7]);
    n_perms = std::strtoull(argv[8], nullptr, 10);
  }
  // Table size: one more than the largest label, and at least 1.
  int k = 1;
  for (auto v : labels) k = std::max(k, v + 1);

  // Each unordered feature pair i < j once: nf features give nf(nf-1)/2 pairs.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < nf; ++i)
    for (std::size_t j = i + 1; j < nf; ++j) pairs.emplace_back(i, j);
  // Partition p of feature f starts at (f*np + p)*no in the labels.
  auto part = [&](std::size_t f, std::size_t p) { return labels.data() + (f * np + p) * no; };

  std::vector<double> out;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "ari") {
    out.resize(pairs.size() * np * np);
    parallel_for(out.size(), threads, [&](std::size_t a) {
      // thread_local, so each pool thread builds one table and reuses it for every index it takes.
      thread_local Table t(k);
      // a = pair*np*np + m*np + l; with np = 3, a = 14 gives pair 1, q = 5, and partitions 1 and
      // 2.
      const auto [i, j] = pairs[a / (np * np)];
      const std::size_t q = a % (np * np);
      out[a] = ari(part(i, q / np), part(j, q % np), nullptr, no, t);
    });
  } else if (mode == "coef") {
    out.resize(pairs.size());
    parallel_for(out.size(), threads, [&](std::size_t c) {
      thread_local Table t(k);
      double best = -1;
      for (std::size_t m = 0; m < np; ++m)
        for (std::size_t l = 0; l < np; ++l)
          best = std::max(best, ari(part(pairs[c].first, m), part(pairs[c].second, l), nullptr, no, t));
      // The coefficient is the largest ARI over all np*np partition pairs, raised to 0 when
      // negative.
      out[c] = std::max(best, 0.0);
    });
  } else {
    out.resize(pairs.size() * n_perms);
    parallel_for(out.size(), threads, [&](std::size_t w) {
      thread_local Table t(k);
      // w = pair*n_perms + permutation index.
      const auto [i, j] = pairs[w / n_perms];
      const std::uint32_t* perm = perms.data() + (w % n_perms) * no;
      double best = -1e9;
      for (std::size_t m = 0; m < np; ++m)
        for (std::size_t l = 0; l < np; ++l) best = std::max(best, ari(part(j, m), part(i, l), perm, no, t));
      out[w] = best;
    });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double checksum = 0;
  for (double v : out) checksum += v;
  // Prints seconds, the number of results and their sum, so runs can be compared.
  std::printf("%.6f %zu %.6f\n", seconds, out.size(), checksum);
  return 0;
}
