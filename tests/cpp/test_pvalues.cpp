// The permutation test: random states and permutations, the permutation
// coefficient kernel and the p-value kernel launched directly on small
// device buffers, and the p-value stage with its CUDA checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "coef.cuh"
#include "metrics.cuh"

namespace {

using hostdev::control::Site;
using Labels = std::vector<short>;
using Rows = std::vector<unsigned int>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

dim3 grid_for(std::uint64_t threads) {
  return dim3(static_cast<unsigned int>(std::max<std::uint64_t>(1, (threads + 255) / 256)));
}

template <class T>
std::vector<T> to_host(const thrust::device_vector<T>& d) {
  std::vector<T> h(d.size());
  thrust::copy(d.begin(), d.end(), h.begin());
  return h;
}

template <class T>
T* raw(thrust::device_vector<T>& d) {
  return thrust::raw_pointer_cast(d.data());
}

// Every test starts from the layer's default device, without injections.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { hostdev::control::reset(); }
  void TearDown() override { hostdev::control::reset(); }
};

// ---------------------------------------------------------------------------
// Random states and permutations.

struct PermSet {
  Rows rows;
  std::vector<curandStateXORWOW> states;
};

// Runs both kernels for n_perms rows of n_objs; `spare` extra entries of both
// buffers, filled with a sentinel, show what the idle threads leave alone.
PermSet make_perms(unsigned int n_perms, unsigned int n_objs, std::size_t spare = 0) {
  curandStateXORWOW sentinel_state{};
  sentinel_state.d = 0xdeadbeef;
  thrust::device_vector<curandStateXORWOW> states(n_perms + spare, sentinel_state);
  thrust::device_vector<unsigned int> perms(std::size_t{n_perms} * n_objs + spare, 0xffffffffu);
  tav::launch_kernel(tav::initRandomStates, grid_for(n_perms), dim3(256), 0, raw(states), n_perms,
                     tav::kPermutationSeed);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  tav::launch_kernel(tav::generatePermutations, grid_for(n_perms), dim3(256), 0, raw(states),
                     raw(perms), n_perms, n_objs);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return PermSet{to_host(perms), to_host(states)};
}

bool same_state(const curandStateXORWOW& a, const curandStateXORWOW& b) {
  return a.d == b.d && std::equal(std::begin(a.v), std::end(a.v), std::begin(b.v));
}

using Permutations = DeviceTest;

// Row 0 and row 1 of seed 42 from the platform generator's first draws of
// subsequences 0 (300737663, 2363150160, 799977142) and 1 (687819970).
TEST_F(Permutations, FirstRowsFollowThePlatformDraws) {
  struct Case {
    unsigned int n_objs;
    Rows row0;
  };
  const Case cases[] = {
      {1, {0}},
      {2, {0, 1}},        // 300737663 is odd
      {3, {1, 0, 2}},     // 300737663 % 3 = 2 keeps row[2]; 2363150160 even swaps 1 and 0
      {4, {1, 2, 0, 3}},  // % 4 = 3; 2363150160 % 3 = 0; 799977142 % 2 = 0
  };
  for (const Case& c : cases) {
    const PermSet set = make_perms(2, c.n_objs);
    EXPECT_EQ(Rows(set.rows.begin(), set.rows.begin() + c.n_objs), c.row0) << c.n_objs;
  }
  EXPECT_EQ(make_perms(2, 2).rows, (Rows{0, 1, 1, 0}));  // 687819970 is even
}

// Fisher-Yates from the end with x mod (t + 1), one state per row, each
// state left n_objs - 1 draws on; the idle threads of the last block write
// nothing.
TEST_F(Permutations, RowsAreTheShuffleOfTheirOwnState) {
  constexpr std::size_t kSpare = 7;
  for (const unsigned int n_objs : {0u, 1u, 2u, 5u, 37u}) {
    const unsigned int n_perms = 300;  // two blocks, threads 300..511 idle
    const PermSet set = make_perms(n_perms, n_objs, kSpare);
    for (unsigned int p = 0; p < n_perms; ++p) {
      curandStateXORWOW state;
      curand_init(42, p, 0, &state);
      Rows want(n_objs);
      std::iota(want.begin(), want.end(), 0u);
      for (unsigned int t = n_objs; t-- > 1;) std::swap(want[t], want[curand(&state) % (t + 1)]);
      const Rows got(set.rows.begin() + std::size_t{p} * n_objs,
                     set.rows.begin() + std::size_t{p + 1} * n_objs);
      ASSERT_EQ(got, want) << "n_objs " << n_objs << " row " << p;
      curandStateXORWOW advanced;
      curand_init(42, p, n_objs > 0 ? n_objs - 1 : 0, &advanced);
      ASSERT_TRUE(same_state(set.states[p], advanced)) << "n_objs " << n_objs << " state " << p;
    }
    for (std::size_t e = std::size_t{n_perms} * n_objs; e < set.rows.size(); ++e) {
      EXPECT_EQ(set.rows[e], 0xffffffffu) << "entry " << e;
    }
    for (std::size_t s = n_perms; s < set.states.size(); ++s) {
      EXPECT_EQ(set.states[s].d, 0xdeadbeefu) << "state " << s;
    }
  }
}

TEST_F(Permutations, EveryRowIsAPermutation) {
  for (const unsigned int n_objs : {2u, 3u, 10u, 257u}) {
    const PermSet set = make_perms(40, n_objs);
    for (unsigned int p = 0; p < 40; ++p) {
      Rows row(set.rows.begin() + std::size_t{p} * n_objs,
               set.rows.begin() + std::size_t{p + 1} * n_objs);
      std::sort(row.begin(), row.end());
      Rows identity(n_objs);
      std::iota(identity.begin(), identity.end(), 0u);
      ASSERT_EQ(row, identity) << "n_objs " << n_objs << " row " << p;
    }
  }
}

// A row depends only on the seed, its number and n_objs.
TEST_F(Permutations, RowsAreReproducibleAndPrefixStable) {
  const unsigned int n_objs = 23;
  const PermSet few = make_perms(5, n_objs);
  const PermSet many = make_perms(300, n_objs);
  EXPECT_EQ(few.rows, Rows(many.rows.begin(), many.rows.begin() + few.rows.size()));
  EXPECT_EQ(make_perms(300, n_objs).rows, many.rows);
  // The rows are not all alike.
  EXPECT_NE(Rows(many.rows.begin(), many.rows.begin() + n_objs),
            Rows(many.rows.begin() + n_objs, many.rows.begin() + 2 * n_objs));
}

TEST_F(Permutations, NoPermutationsWriteNothing) {
  const PermSet set = make_perms(0, 5, 4);
  EXPECT_EQ(set.rows, Rows(4, 0xffffffffu));
  for (const auto& s : set.states) EXPECT_EQ(s.d, 0xdeadbeefu);
}

// ---------------------------------------------------------------------------
// Permutation coefficient kernel.

// out[0..n_perms) of one launch, plus `spare` sentinel entries behind them.
std::vector<float> permutation_tav(const Labels& parts_a, const Labels& parts_b, const Rows& rows,
                                   unsigned int n_perms, unsigned int n_parts,
                                   unsigned int n_objs, std::size_t spare = 0) {
  // One spare label each, so that an empty partition array still has an address.
  thrust::device_vector<short> a(parts_a.begin(), parts_a.end());
  thrust::device_vector<short> b(parts_b.begin(), parts_b.end());
  a.push_back(0);
  b.push_back(0);
  thrust::device_vector<unsigned int> perms(rows.begin(), rows.end());
  perms.push_back(0);
  thrust::device_vector<float> out(n_perms + spare, -7.0f);
  tav::launch_kernel(tav::computePermutationTAV<short, float>, grid_for(n_perms), dim3(256), 0,
                     raw(a), raw(b), raw(perms), raw(out), n_perms, n_parts, n_objs);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return to_host(out);
}

Rows identity_row(unsigned int n_objs) {
  Rows row(n_objs);
  std::iota(row.begin(), row.end(), 0u);
  return row;
}

// Partitions concatenated into one feature.
Labels feature(std::initializer_list<Labels> partitions) {
  Labels all;
  for (const Labels& p : partitions) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct TavCase {
  const char* name;
  Labels parts_a;  // stays in place
  Labels parts_b;  // read at the row's entries
  unsigned int n_parts;
  unsigned int n_objs;
  Rows row;        // empty: the identity
  float want;
};

void PrintTo(const TavCase& c, std::ostream* os) { *os << c.name; }

class PermutationTav : public DeviceTest, public ::testing::WithParamInterface<TavCase> {};

TEST_P(PermutationTav, OneRow) {
  const TavCase& c = GetParam();
  const Rows row = c.row.empty() ? identity_row(c.n_objs) : c.row;
  const std::vector<float> out = permutation_tav(c.parts_a, c.parts_b, row, 1, c.n_parts, c.n_objs);
  EXPECT_EQ(out[0], c.want) << c.name;
}

Labels repeat(short label, unsigned int n) { return Labels(n, label); }
Labels own_clusters(unsigned int n) {
  Labels l(n);
  std::iota(l.begin(), l.end(), short{0});
  return l;
}
Labels halves(unsigned int n) {
  Labels l(n, 0);
  std::fill(l.begin() + n / 2, l.end(), short{1});
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermutationTav,
    ::testing::Values(
        // B is read at the row's entries: (1, 1, 2, 2, 0), not placed there.
        TavCase{"read_at_row", {0, 0, 1, 1, 2}, {0, 1, 1, 2, 2}, 1, 5, {1, 2, 3, 4, 0}, 1.0f},
        TavCase{"four_sevenths", {0, 0, 1, 1}, {0, 0, 1, 2}, 1, 4, {}, 4.0f / 7.0f},
        TavCase{"minus_half", {0, 0, 1, 1}, {0, 1, 0, 1}, 1, 4, {}, -0.5f},
        TavCase{"same_partition", {0, 1, 1, 2, 2, 2}, {0, 1, 1, 2, 2, 2}, 1, 6, {}, 1.0f},
        TavCase{"own_clusters", own_clusters(16), own_clusters(16), 1, 16, {}, 1.0f},
        TavCase{"label_15_counts", {0, 0, 15, 15}, {0, 0, 15, 15}, 1, 4, {}, 1.0f},
        TavCase{"label_16_in_a", {0, 0, 16, 16}, {0, 0, 1, 1}, 1, 4, {}, 0.0f},
        TavCase{"label_16_in_b", {0, 0, 1, 1}, {0, 0, 16, 16}, 1, 4, {}, 0.0f},
        // Candidates: the 0.0 of a pair with label 16 beats -0.5 ...
        TavCase{"label_16_candidate",
                feature({{0, 0, 1, 1}, {0, 0, 1, 16}}), {0, 1, 0, 1}, 2, 4, {}, 0.0f},
        // ... and the largest of negative ARIs is kept, not clipped.
        TavCase{"largest_negative",
                feature({{0, 0, 1, 1}, {0, 1, 1, 0}}), feature({{0, 1, 0, 1}, {0, 1, 0, 1}}), 2,
                4, {}, -0.5f},
        // Partitions with a negative first label take no part.
        TavCase{"marked_b_skipped",
                feature({{0, 0, 1, 1}, {-1, 0, 0, 1}, {-2, 0, 1, 1}}),
                feature({{-1, 0, 0, 1}, {0, 1, 0, 1}, {-2, 0, 1, 1}}), 3, 4, {}, -0.5f},
        TavCase{"marked_a_skipped",
                feature({{-2, 0, 0, 1}, {0, 0, 1, 1}}), feature({{0, 1, 0, 1}, {0, 1, 0, 1}}), 2, 4,
                {}, -0.5f},
        TavCase{"all_marked", feature({{-1, 0, 0, 1}, {-2, 1, 1, 1}}),
                feature({{0, 0, 1, 1}, {0, 0, 1, 1}}), 2, 4, {}, 0.0f},
        TavCase{"one_object", {3}, {7}, 1, 1, {}, 1.0f},
        TavCase{"one_object_label_16", {3}, {16}, 1, 1, {}, 0.0f},
        TavCase{"no_partitions", {}, {}, 0, 4, {}, 0.0f},
        // An entry out of range among the first ten gives 0.0 though the pair takes part.
        TavCase{"bad_row", {0, 0, 1, 1, 2}, {0, 0, 1, 1, 2}, 1, 5, {0, 1, 2, 3, 5}, 0.0f},
        TavCase{"bad_row_tenth", own_clusters(12), own_clusters(12), 1, 12,
                {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 10, 11}, 0.0f},
        // One cluster each is full agreement, 1.0 at every size: the general
        // form's denominator is 0 while total_pairs^2 is exact (up to 13777
        // objects) and one ulp beyond.
        TavCase{"one_cluster_2", repeat(0, 2), repeat(5, 2), 1, 2, {}, 1.0f},
        TavCase{"one_cluster_13777", repeat(0, 13777), repeat(0, 13777), 1, 13777, {}, 1.0f},
        TavCase{"one_cluster_13778", repeat(0, 13778), repeat(0, 13778), 1, 13778, {}, 1.0f},
        // One cluster against two agrees on no split: the index is what chance gives.
        TavCase{"one_cluster_against_halves", repeat(3, 6), halves(6), 1, 6, {}, 0.0f},
        TavCase{"halves_against_one_cluster", halves(6), repeat(3, 6), 1, 6, {}, 0.0f},
        // 70000 objects: c * (c - 1), the pair sums and the sum of squares
        // all pass 2^31 (and the sum of squares 2^32).
        TavCase{"halves_70000", halves(70000), halves(70000), 1, 70000, {}, 1.0f}),
    [](const ::testing::TestParamInfo<TavCase>& info) { return std::string(info.param.name); });

// Beyond 2^31 the 64-bit pair sums keep the ARI of a known contingency
// table: labels t mod 2 against (t / 7) mod 3 over 100000 objects.
TEST_F(DeviceTest, PermutationTavIsExactForLargePartitions) {
  const unsigned int n = 100000;
  Labels a(n), b(n);
  std::uint64_t cells[2][3] = {};
  for (unsigned int t = 0; t < n; ++t) {
    a[t] = static_cast<short>(t % 2);
    b[t] = static_cast<short>((t / 7) % 3);
    ++cells[a[t]][b[t]];
  }
  std::uint64_t index = 0, rows = 0, cols = 0;
  for (int x = 0; x < 2; ++x) {
    std::uint64_t r = 0;
    for (int y = 0; y < 3; ++y) {
      index += cells[x][y] * (cells[x][y] - 1) / 2;
      r += cells[x][y];
    }
    rows += r * (r - 1) / 2;
  }
  for (int y = 0; y < 3; ++y) {
    std::uint64_t c = 0;
    for (int x = 0; x < 2; ++x) c += cells[x][y];
    cols += c * (c - 1) / 2;
  }
  ASSERT_GT(rows, std::uint64_t{1} << 31);
  const double total = 100000.0 * 99999.0 * 0.5;
  const double expected = static_cast<double>(rows) * static_cast<double>(cols) / total;
  const double max_index = (static_cast<double>(rows) + static_cast<double>(cols)) * 0.5;
  const float want =
      static_cast<float>((static_cast<double>(index) - expected) / (max_index - expected));
  EXPECT_EQ(permutation_tav(a, b, identity_row(n), 1, 1, n)[0], want);
}

// Every thread p < n_perms writes its own entry; the threads beyond write
// nothing; an empty partition gives 0.0 everywhere.
TEST_F(DeviceTest, PermutationTavWritesExactlyItsRow) {
  const unsigned int n_objs = 9, n_perms = 300;
  const PermSet set = make_perms(n_perms, n_objs);
  const Labels a = feature({{0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2, 0, 1, 2, 0, 1, 2}});
  const Labels b = feature({{0, 0, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 1, 1, 1, 1, 1}});
  const std::vector<float> out = permutation_tav(a, b, set.rows, n_perms, 2, n_objs, 5);
  for (unsigned int p = 0; p < n_perms; ++p) {
    const Rows row(set.rows.begin() + p * n_objs, set.rows.begin() + (p + 1) * n_objs);
    ASSERT_EQ(out[p], permutation_tav(a, b, row, 1, 2, n_objs)[0]) << "row " << p;
    ASSERT_TRUE(std::isfinite(out[p]));
  }
  EXPECT_EQ(std::vector<float>(out.begin() + n_perms, out.end()), std::vector<float>(5, -7.0f));

  const std::vector<float> empty = permutation_tav({}, {}, {}, 3, 2, 0, 1);
  EXPECT_EQ(empty, (std::vector<float>{0.0f, 0.0f, 0.0f, -7.0f}));
}

// Random labels, markers and wide labels over many rows: never NaN.
TEST_F(DeviceTest, PermutationTavIsNeverNaN) {
  const unsigned int n_objs = 6, n_parts = 5, n_perms = 500;
  const PermSet set = make_perms(n_perms, n_objs);
  Labels a(n_parts * n_objs), b(n_parts * n_objs);
  std::uint32_t x = 12345;
  auto next = [&x](int range) {
    x = x * 1664525u + 1013904223u;
    return static_cast<short>((x >> 16) % range);
  };
  for (auto& l : a) l = next(4);
  for (auto& l : b) l = next(3);
  a[0] = -1;
  b[n_objs] = -2;
  b[2 * n_objs + 1] = 17;
  for (const float v : permutation_tav(a, b, set.rows, n_perms, n_parts, n_objs)) {
    ASSERT_FALSE(std::isnan(v));
  }
}

// The coefficient of two features by the ARI engine's road: NaN when one
// ARI is NaN, else the largest ARI clipped at 0.
float observed_coefficient(const Labels& fi, const Labels& fj, unsigned int n_parts,
                           unsigned int n_objs) {
  Labels both = fi;
  both.insert(both.end(), fj.begin(), fj.end());
  const auto d_out = tav::ari_core<short>(both.data(), 2, n_parts, n_objs, 0, n_parts * n_parts);
  std::vector<float> aris(d_out->size());
  tav::copy_to_host(*d_out, aris.size(), aris.data());
  float best = 0.0f;
  for (const float v : aris) {
    if (std::isnan(v)) return kNaN;
    best = std::max(best, v);
  }
  return best;
}

struct IdentityCase {
  std::string name;
  Labels fi, fj;
  unsigned int n_parts, n_objs;
};

// With the identity row the permutation kernel's value, clipped at 0, is the
// observed coefficient, whichever feature stays in place: the permuted
// coefficients follow the observed one's rules.
TEST_F(DeviceTest, IdentityRowGivesTheObservedCoefficient) {
  std::vector<IdentityCase> cases{
      {"one_cluster", repeat(0, 7), repeat(2, 7), 1, 7},
      {"one_cluster_13778", repeat(0, 13778), repeat(0, 13778), 1, 13778},
      {"one_cluster_beside_others", feature({repeat(0, 8), {0, 1, 0, 1, 2, 2, 1, 0}}),
       feature({{1, 1, 0, 0, 2, 0, 1, 2}, repeat(4, 8)}), 2, 8},
      {"one_cluster_against_halves", repeat(0, 8), halves(8), 1, 8},
      {"own_clusters", own_clusters(16), own_clusters(16), 1, 16},
      {"own_clusters_against_halves", own_clusters(10), halves(10), 1, 10},
      {"one_object", {3}, {15}, 1, 1},
      {"one_object_two_partitions", {0, 4}, {9, 1}, 2, 1},
      {"marked", feature({{-1, 0, 1, 1}, {0, 0, 1, 1}}), feature({{0, 1, 0, 1}, {-1, 1, 1, 0}}),
       2, 4},
      {"all_marked_one_side", feature({{-1, 0, 1, 1}, {-1, 1, 0, 0}}),
       feature({{0, 0, 1, 1}, {0, 1, 1, 0}}), 2, 4},
      {"labels_up_to_15", {0, 15, 15, 7, 7, 0, 3, 3}, {15, 15, 0, 0, 7, 7, 3, 1}, 1, 8},
  };
  std::uint32_t x = 2024;
  auto next = [&x](unsigned int range) {
    x = x * 1664525u + 1013904223u;
    return static_cast<short>((x >> 8) % range);
  };
  for (const unsigned int range : {1u, 2u, 3u, 5u, 16u}) {
    for (const unsigned int n_objs : {2u, 3u, 9u, 40u}) {
      for (const unsigned int n_parts : {1u, 3u}) {
        for (int seed = 0; seed < 4; ++seed) {
          Labels fi(n_parts * n_objs), fj(n_parts * n_objs);
          for (auto& l : fi) l = next(range);
          for (auto& l : fj) l = next(range);
          for (unsigned int m = 0; m < n_parts; ++m) {
            if (next(4) == 0) fi[m * n_objs] = tav::ZERO_ARI_MARKER;
            if (next(4) == 0) fj[m * n_objs] = tav::ZERO_ARI_MARKER;
          }
          cases.push_back({"random_" + std::to_string(range) + "_" + std::to_string(n_objs) + "_" +
                               std::to_string(n_parts) + "_" + std::to_string(seed),
                           fi, fj, n_parts, n_objs});
        }
      }
    }
  }
  for (const IdentityCase& c : cases) {
    const float observed = observed_coefficient(c.fi, c.fj, c.n_parts, c.n_objs);
    ASSERT_FALSE(std::isnan(observed)) << c.name;
    const Rows row = identity_row(c.n_objs);
    for (const bool i_stays : {true, false}) {
      const float permuted = i_stays
                                 ? permutation_tav(c.fi, c.fj, row, 1, c.n_parts, c.n_objs)[0]
                                 : permutation_tav(c.fj, c.fi, row, 1, c.n_parts, c.n_objs)[0];
      EXPECT_EQ(std::max(permuted, 0.0f), observed) << c.name << (i_stays ? " i" : " j");
    }
  }
}

// ---------------------------------------------------------------------------
// P-value kernel.

// pvalues of one launch over n_comp rows; `spare` sentinel entries behind.
std::vector<float> pvalues_of(const std::vector<float>& perm_coefs,
                              const std::vector<float>& observed, unsigned int n_perms,
                              std::size_t spare = 0) {
  thrust::device_vector<float> coefs(perm_coefs.begin(), perm_coefs.end());
  coefs.push_back(0.0f);
  thrust::device_vector<float> obs(observed.begin(), observed.end());
  thrust::device_vector<float> out(observed.size() + spare, -7.0f);
  tav::launch_kernel(tav::computePValues<float>, grid_for(observed.size()), dim3(256), 0,
                     static_cast<const float*>(raw(coefs)), static_cast<const float*>(raw(obs)),
                     raw(out), static_cast<std::uint64_t>(observed.size()), n_perms);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return to_host(out);
}

struct PValueCase {
  const char* name;
  float observed;
  std::vector<float> row;
  float want;
};

void PrintTo(const PValueCase& c, std::ostream* os) { *os << c.name; }

class PValues : public DeviceTest, public ::testing::WithParamInterface<PValueCase> {};

TEST_P(PValues, OneRow) {
  const PValueCase& c = GetParam();
  const float got =
      pvalues_of(c.row, {c.observed}, static_cast<unsigned int>(c.row.size()))[0];
  EXPECT_EQ(got, c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PValues,
    ::testing::Values(
        // Permuted coefficients count at the floor of the observed one, 0.
        PValueCase{"negative_reaches_zero", 0.0f, {0.0f, -0.1f, 0.2f}, 1.0f},
        PValueCase{"negative_below_positive", 0.1f, {-0.5f, 0.1f, 0.05f}, 0.5f},
        PValueCase{"nan_does_not_count_at_zero", 0.0f, {kNaN, -0.2f}, 2.0f / 3.0f},
        PValueCase{"all_reach", 0.5f, {0.5f, 0.6f, 1.0f}, 1.0f},
        PValueCase{"none_of_99", 2.0f, std::vector<float>(99, 1.0f), 1.0f / 100.0f},
        PValueCase{"plus_zero_against_minus_zero", 0.0f, {-0.0f}, 1.0f},
        PValueCase{"minus_zero_against_plus_zero", -0.0f, {0.0f}, 1.0f},
        PValueCase{"nan_entry_does_not_count", 0.1f, {kNaN, 0.2f, 0.0f}, 0.5f},
        PValueCase{"nan_observed", kNaN, {1.0f, -1.0f, kNaN}, 0.25f},
        PValueCase{"no_permutations", 0.3f, {}, 1.0f}),
    [](const ::testing::TestParamInfo<PValueCase>& info) { return std::string(info.param.name); });

TEST(PValueValues, NoneOf99IsTheFloatNearestOneHundredth) {
  EXPECT_EQ(1.0f / 100.0f, 0.0099999998f);
}

// 300 rows in two blocks: row i from i * n_perms; threads beyond write nothing.
TEST_F(DeviceTest, PValuesOfManyRows) {
  const unsigned int n_comp = 300, n_perms = 4;
  std::vector<float> coefs(n_comp * n_perms), observed(n_comp);
  std::vector<float> want(n_comp);
  for (unsigned int i = 0; i < n_comp; ++i) {
    const unsigned int reach = i % (n_perms + 1);
    for (unsigned int p = 0; p < n_perms; ++p) coefs[i * n_perms + p] = p < reach ? 0.9f : 0.1f;
    observed[i] = 0.5f;
    want[i] = static_cast<float>(reach + 1) / static_cast<float>(n_perms + 1);
  }
  const std::vector<float> got = pvalues_of(coefs, observed, n_perms, 6);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + n_comp), want);
  EXPECT_EQ(std::vector<float>(got.begin() + n_comp, got.end()), std::vector<float>(6, -7.0f));

  // n_perms = 0: every p-value is 1.0.
  EXPECT_EQ(pvalues_of({}, {0.1f, kNaN, -3.0f}, 0), std::vector<float>(3, 1.0f));
}

// count + 1 = 16777217 and n_perms + 1 = 16777219 are each rounded to float
// (16777216 and 16777220) before the one division.
TEST_F(DeviceTest, PValueSumsAreRoundedToFloat) {
  const unsigned int n_perms = 16777218;
  std::vector<float> row(n_perms, 1.0f);
  row[5] = row[n_perms - 1] = 0.0f;
  const float got = pvalues_of(row, {0.5f}, n_perms)[0];
  EXPECT_EQ(got, 16777216.0f / 16777220.0f);
  EXPECT_NE(got, static_cast<float>(16777217.0 / 16777219.0));
}

// ---------------------------------------------------------------------------
// The p-value stage.

// Routes the default logger into a string for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level) : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>(
        "pvalues-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    logger->set_pattern("%v");
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

using PValueStage = DeviceTest;

// A pair whose roles give different permutation coefficients: with one
// permutation, observed = the larger of the two, the p-value is 1.0 exactly
// when the stage keeps the expected feature in place.
TEST_F(PValueStage, FeatureWithMoreValidPartitionsStaysInPlace) {
  const unsigned int n_parts = 3, n_objs = 8;
  const Rows row = make_perms(1, n_objs).rows;
  const Labels base_i = feature({{0, 0, 1, 1, 2, 2, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1},
                                 {2, 1, 0, 0, 1, 2, 2, 0}});
  const Labels base_j = feature({{0, 0, 0, 1, 1, 1, 2, 2}, {1, 1, 0, 0, 1, 1, 0, 0},
                                 {0, 1, 2, 3, 0, 1, 2, 3}});
  struct Case {
    unsigned int valid_i, valid_j;
    bool i_stays;
  };
  for (const Case c : {Case{3, 2, true}, Case{2, 2, false}, Case{2, 3, false}}) {
    Labels fi = base_i, fj = base_j;
    for (unsigned int l = c.valid_i; l < n_parts; ++l) fi[l * n_objs] = l % 2 ? -1 : -2;
    for (unsigned int l = c.valid_j; l < n_parts; ++l) fj[l * n_objs] = l % 2 ? -2 : -1;
    const float i_fixed = permutation_tav(fi, fj, row, 1, n_parts, n_objs)[0];
    const float j_fixed = permutation_tav(fj, fi, row, 1, n_parts, n_objs)[0];
    ASSERT_NE(i_fixed, j_fixed) << c.valid_i << " " << c.valid_j;
    Labels parts = fi;
    parts.insert(parts.end(), fj.begin(), fj.end());
    const std::vector<float> coefs{std::max(i_fixed, j_fixed)};
    std::vector<float> pvalues(1, kNaN);
    tav::compute_pvalues(parts.data(), 2, n_parts, n_objs, 1, coefs, pvalues);
    const float chosen = c.i_stays ? i_fixed : j_fixed;
    EXPECT_EQ(pvalues[0], chosen >= coefs[0] ? 1.0f : 0.5f) << c.valid_i << " " << c.valid_j;
  }
}

// The stage's whole result and its log lines: NaN wherever the coefficient
// is NaN, (c + 1) / (n + 1) over the pair's own row elsewhere.
TEST_F(PValueStage, PValuesAndLogLines) {
  const unsigned int n_parts = 2, n_objs = 6, n_perms = 20;
  const Labels f0 = feature({{0, 0, 1, 1, 2, 2}, {0, 1, 0, 1, 0, 1}});
  const Labels f1 = feature({{0, 0, 0, 1, 1, 1}, {0, 1, 2, 0, 1, 2}});
  const Labels f2 = feature({{0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 0}});
  Labels parts = f0;
  parts.insert(parts.end(), f1.begin(), f1.end());
  parts.insert(parts.end(), f2.begin(), f2.end());
  // Pairs (0, 1), (0, 2), (1, 2); equal valid counts: feat_j stays in place.
  const Rows rows = make_perms(n_perms, n_objs).rows;
  const std::vector<float> row01 = permutation_tav(f1, f0, rows, n_perms, n_parts, n_objs);
  const std::vector<float> row12 = permutation_tav(f2, f1, rows, n_perms, n_parts, n_objs);
  std::vector<float> sorted12 = row12;
  std::sort(sorted12.begin(), sorted12.end());
  const std::vector<float> coefs{0.25f, kNaN, sorted12[n_perms / 2]};
  auto pvalue = [&](const std::vector<float>& row, float observed) {
    const auto c = std::count_if(row.begin(), row.end(), [&](float v) { return v >= observed; });
    return static_cast<float>(c + 1) / static_cast<float>(n_perms + 1);
  };
  ASSERT_NE(row01, row12);
  std::vector<float> pvalues(3, 0.0f);
  LogCapture log(spdlog::level::debug);
  tav::compute_pvalues(parts.data(), 3, n_parts, n_objs, n_perms, coefs, pvalues);
  EXPECT_EQ(pvalues[0], pvalue(row01, coefs[0]));
  EXPECT_TRUE(std::isnan(pvalues[1]));
  EXPECT_EQ(pvalues[2], pvalue(row12, coefs[2]));
  EXPECT_EQ(log.text(),
            "Computing p-values with 20 permutations\n"
            "Computing permutation TAV values for 3 feature comparisons\n"
            "Computing final p-values\n"
            "P-value computation completed successfully\n");
}

// No feature pair: no buffer, no launch, no wait; nothing left pending.
TEST_F(PValueStage, NoFeaturePairLaunchesNothing) {
  hostdev::control::inject(Site::launch, cudaErrorLaunchFailure, 0);
  hostdev::control::inject(Site::synchronize, cudaErrorLaunchFailure, 0);
  const Labels parts{0, 1, 2};
  std::vector<float> pvalues;
  tav::compute_pvalues(parts.data(), 1, 1, 3, 10, {}, pvalues);
  EXPECT_TRUE(pvalues.empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(PValueStage, RefusesAPermutationCountWithoutRoomForOneMore) {
  hostdev::control::inject(Site::launch, cudaErrorLaunchFailure, 0);
  const Labels parts{0, 1, 0, 1};
  std::vector<float> pvalues(1, kNaN);
  EXPECT_THROW(tav::compute_pvalues(parts.data(), 2, 1, 2, 4294967295u, {0.5f}, pvalues),
               std::invalid_argument);
  EXPECT_TRUE(std::isnan(pvalues[0]));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NO_THROW(tav::check_pvalue_n_perms(4294967294u));
}

// A failed wait after each kernel: the CUDA check's line with this site's
// path and line, and the status as exit code. Waits: initRandomStates (1),
// generatePermutations (2), one per feature pair (3..5), computePValues (6).
class StageCudaCheck : public DeviceTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(StageCudaCheck, FailedWaitEndsTheProcess) {
  const Labels parts(3 * 2 * 4, 1);
  const std::vector<float> coefs(3, 0.5f);
  EXPECT_EXIT(
      {
        auto logger = std::make_shared<spdlog::logger>(
            "stderr", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
        hostdev::control::inject(Site::synchronize, cudaErrorLaunchFailure, GetParam());
        std::vector<float> pvalues(3);
        tav::compute_pvalues(parts.data(), 3, 2, 4, 5, coefs, pvalues);
        std::fprintf(stderr, "returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(cudaErrorLaunchFailure & 0xff),
      "^CUDA Error: unspecified launch failure at [^\n]*src/coef\\.cu:[0-9]+\n$");
}

INSTANTIATE_TEST_SUITE_P(EveryWait, StageCudaCheck, ::testing::Values(1u, 2u, 3u, 5u, 6u));

}  // namespace
