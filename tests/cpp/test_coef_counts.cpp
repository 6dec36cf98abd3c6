// Feature-pair and ARI counts with their overflow checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "coef.hpp"

namespace {

// The count is n_features * (n_features - 1) / 2, e.g. 5000 * 4999 / 2 = 12497500; for 4294967296
// = 2^32 the result 2^63 - 2^31 fits in 64 bits, but the full product 2^64 - 2^32 does not, so
// this case passes only if the count is reached without forming that product.
TEST(Counts, FeaturePairs) {
  const struct {
    std::size_t n_features;
    std::size_t pairs;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {5000, 12497500},
               {4294967296ULL, (std::size_t{1} << 63) - (std::size_t{1} << 31)}};
  for (const auto& c : cases) EXPECT_EQ(tav::compute_n_feature_comp(c.n_features), c.pairs);
}

// Returns the message of the range_error that compute_n_aris throws, or an empty string if it
// throws none, so each overflow case is checked in one expression.
std::string range_error_text(std::size_t n_feature_comp, std::size_t n_parts) {
  try {
    tav::compute_n_aris(n_feature_comp, n_parts);
  } catch (const std::range_error& e) {
    return e.what();
  }
  return "";
}

TEST(Counts, OverflowTexts) {
  try {
    // 2^32 + 1 is one past the largest feature count that the pair cases above accept.
    tav::compute_n_feature_comp(4294967297ULL);
    FAIL() << "no range_error";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(),
                 "Feature comparison count would exceed maximum representable value: n_features "
                 "too large");
  }
  // 1 * 2^32 * 2^32 = 2^64 overflows at the second factor of n_parts, and the message names both
  // partition factors.
  EXPECT_EQ(range_error_text(1, 4294967296ULL),
            "ARI count would exceed maximum representable value: n_feature_comp * n_partitions * "
            "n_partitions too large");
  // 2^63 * 2 = 2^64 already overflows at the first factor of n_parts, and the message names only
  // one.
  EXPECT_EQ(range_error_text(std::size_t{1} << 63, 2),
            "ARI count would exceed maximum representable value: n_feature_comp * n_partitions "
            "too large");
  // A zero factor gives zero without a range_error, even beside 2^40; 3 * 4 * 4 gives 48.
  EXPECT_EQ(tav::compute_n_aris(7, 0), 0u);
  EXPECT_EQ(tav::compute_n_aris(0, std::size_t{1} << 40), 0u);
  EXPECT_EQ(tav::compute_n_aris(3, 4), 48u);
}

}  // namespace
