// Index maps and the ARI device computation, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_capture.hpp"
#include "metrics.cuh"

namespace {

using tav_test::LogCapture;

// One expected mapping: for n_features features, comparison number index should name the pair
// (first, second) with first < second, counting pairs row by row.
struct PairCase {
  std::uint64_t n_features;
  std::uint64_t index;
  std::uint64_t first;
  std::uint64_t second;
};

TEST(FeatureCompToPair, BothFormsGiveTheTruePair) {
  // Counts run from 2 up to four billion, where indices pass 2^32. For example, with n = 5 the
  // pairs of feature 0 take indices 0..3, so index 4 opens row 1 as (1, 2). The last case is index
  // n(n-1)/2 - 1, the final pair.
  const PairCase cases[] = {
      {2, 0, 0, 1},
      {5, 0, 0, 1}, {5, 3, 0, 4}, {5, 4, 1, 2}, {5, 7, 2, 3}, {5, 9, 3, 4},
      {1000, 998, 0, 999}, {1000, 999, 1, 2}, {1000, 499499, 998, 999},
      {92683, 4294967296ULL, 92349, 92354},
      {117440513, 117440511, 0, 117440512},
      // The closed form alone gives (1, 1) here; the exact row correction mends it.
      {117440514, 117440512, 0, 117440513},
      {117440514, 117440513, 1, 2},
      {4000000000ULL, 3999999998ULL, 0, 3999999999ULL},
      {4000000000ULL, 7999999997999999999ULL, 3999999998ULL, 3999999999ULL},
  };
  for (const auto& c : cases) {
    // The device form returns signed 64-bit fields, hence the casts, while the host form is
    // compared unsigned.
    const tav::FeaturePair d = tav::feature_comp_to_pair(c.index, c.n_features);
    EXPECT_EQ(d.first, static_cast<std::int64_t>(c.first)) << c.n_features << " " << c.index;
    EXPECT_EQ(d.second, static_cast<std::int64_t>(c.second)) << c.n_features << " " << c.index;
    const tav::HostFeaturePair h = tav::feature_comp_to_pair_host(c.index, c.n_features);
    EXPECT_EQ(h.first, c.first) << c.n_features << " " << c.index;
    EXPECT_EQ(h.second, c.second) << c.n_features << " " << c.index;
  }
}

TEST(FeatureCompToPair, EveryIndexOfSmallCountsInOrder) {
  for (std::uint64_t n = 2; n < 60; ++n) {
    // index counts pairs in the same outer-i, inner-j order as the loops, so each step's expected
    // pair is exactly (i, j); ASSERT stops at the first mismatch.
    std::uint64_t index = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t j = i + 1; j < n; ++j, ++index) {
        const auto d = tav::feature_comp_to_pair(index, n);
        const auto h = tav::feature_comp_to_pair_host(index, n);
        ASSERT_EQ(d.first, static_cast<std::int64_t>(i));
        ASSERT_EQ(d.second, static_cast<std::int64_t>(j));
        ASSERT_EQ(h.first, i);
        ASSERT_EQ(h.second, j);
      }
    }
  }
}

TEST(FeatureCompToPair, BothFormsGiveZeroPairForANegativeDiscriminant) {
  // (2n - 1)^2 < 8 index: no real root, so no row to take the floor of.
  const std::uint64_t cases[][2] = {{5, 11}, {3, 4}, {2, 2}, {1000, 1ULL << 40}};
  // Each case lies past the last comparison. For example, n = 5, index 11: (2*5-1)^2 = 81 is below
  // 8*11 = 88, while the last index is 9.
  for (const auto& c : cases) {
    const auto h = tav::feature_comp_to_pair_host(c[1], c[0]);
    EXPECT_EQ(h.first, 0u) << c[0] << " " << c[1];
    EXPECT_EQ(h.second, 0u) << c[0] << " " << c[1];
    const auto d = tav::feature_comp_to_pair(c[1], c[0]);
    EXPECT_EQ(d.first, 0) << c[0] << " " << c[1];
    EXPECT_EQ(d.second, 0) << c[0] << " " << c[1];
  }
}

TEST(AriCore, RefusesBeforeAnyDeviceWork) {
  const int labels[4] = {0, 0, 1, 1};
  LogCapture capture(spdlog::level::debug);
  // Null labels, fewer than two features and 2^31 objects must each throw std::invalid_argument.
  // The empty debug capture afterwards shows no device step logged anything.
  EXPECT_THROW(tav::ari_core<int>(nullptr, 2, 1, 2, 0, 0), std::invalid_argument);
  EXPECT_THROW(tav::ari_core<int>(labels, 1, 1, 4, 0, 0), std::invalid_argument);
  // The labels are never read: the count is refused first.
  EXPECT_THROW(tav::ari_core<int>(labels, 2, 1, std::size_t{1} << 31, 0, 0),
               std::invalid_argument);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(AriCore, WritesItsThirteenDebugLinesInOrder) {
  hostdev::control::reset();
  // Features sit one after another, n_parts * n_objs labels each: {0,0,1,1}, {0,0,1,2}, {0,1,0,1}.
  const int labels[] = {0, 0, 1, 1, 0, 0, 1, 2, 0, 1, 0, 1};  // 3 features, 1 partition, 4 objects
  LogCapture capture(spdlog::level::debug);
  auto d_out = tav::ari_core<int>(labels, 3, 1, 4, 1, 0);
  std::vector<float> host(d_out->size());
  tav::copy_to_host(*d_out, host.size(), host.data());
  ASSERT_EQ(host.size(), 2u);
  // Every cell of the table for {0,0,1,1} against {0,1,0,1} holds 1, so the index is 0. Rows and
  // columns give 2 pairs each, expected = 2*2/6 = 2/3, max = 2, and (0 - 2/3)/(2 - 2/3) = -0.5.
  EXPECT_FLOAT_EQ(host[0], -0.5f);  // pair (0, 2)

  const std::vector<std::string> lines = capture.lines();
  const char* patterns[] = {
      "Memory before device allocations: ",
      "Free memory: .+, Total memory: .+",
      "Memory after device allocations: ",
      "Free memory: .+, Total memory: .+",
      "  Device memory used: [0-9]+ MB",
      "Shared memory check: Required shared memory size: 96 bytes, within available: 49152 bytes",
      "Memory before kernel launch: ",
      "Free memory: .+, Total memory: .+",
      "Using shared memory kernel for k=3",
      "Memory after kernel launch: ",
      "Free memory: .+, Total memory: .+",
      "  Device memory used in kernel: [0-9]+ bytes",
      "Debug: d_out->size\\(\\) = 2",
  };
  // The count is checked first so a missing or extra line fails before the loop reads past either
  // array.
  ASSERT_EQ(lines.size(), std::size(patterns));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // regex_match must cover the whole line, so each pattern pins the full text of its line.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << i << ": " << lines[i];
  }
}

TEST(AriCore, KernelsAgreeOnBothLabelTypesAndTableHomes) {
  // k = 3: 96 bytes of table; a limit of 64 bytes sends it to global memory.
  const int labels32[] = {0, 1, 2, 2, 1, 0, 0, 0, 2, 2, 1, 1, 2, 0, 1, 0, 0, 2};
  std::vector<short> labels16(std::begin(labels32), std::end(labels32));
  std::vector<std::vector<float>> results;
  // 49152 bytes holds the 96-byte table for k = 3 and 64 does not, so the second pass must take
  // the global-memory kernel.
  for (std::size_t limit : {std::size_t{49152}, std::size_t{64}}) {
    // Reset before setting the limit so each pass starts from the default device.
    hostdev::control::reset();
    hostdev::control::config().props.sharedMemPerBlock = limit;
    auto a = tav::ari_core<int>(labels32, 3, 1, 6, 0, 0);
    auto b = tav::ari_core<short>(labels16.data(), 3, 1, 6, 0, 0);
    for (auto* d : {a.get(), b.get()}) {
      std::vector<float> host(d->size());
      tav::copy_to_host(*d, host.size(), host.data());
      results.push_back(host);
    }
  }
  hostdev::control::reset();
  // All four results, two label types under two limits, must equal the first bit for bit.
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

}  // namespace
