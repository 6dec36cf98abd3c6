// The layer's XORWOW generator against the platform's own host generator,
// loaded at run time, and against the generator's algebra (a jump equals the
// draws it skips; a long jump equals the shorter jumps it is made of).
#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdev/curand.hpp"

namespace {

// ---------------------------------------------------------------------------
// The platform's host generator, reached through dlopen/dlsym.

constexpr int kRngPseudoXorwow = 101;
constexpr unsigned long long kSubsequences = 4096;  // of the default ordering

struct LibraryCloser {
  void operator()(void* handle) const noexcept { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

class PlatformXorwow {
 public:
  using Generator = void*;
  using CreateFn = int (*)(Generator*, int);
  using SeedFn = int (*)(Generator, unsigned long long);
  using OffsetFn = int (*)(Generator, unsigned long long);
  using GenerateFn = int (*)(Generator, unsigned int*, std::size_t);
  using DestroyFn = int (*)(Generator);

  PlatformXorwow() {
    library_.reset(dlopen(TAV_CUDA_LIBRARY_DIR "/libcurand.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!library_) library_.reset(dlopen("libcurand.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!library_) {
      error_ = std::string("cannot load the platform's generator library: ") + dlerror();
      return;
    }
    create_ = symbol<CreateFn>("curandCreateGeneratorHost");
    seed_ = symbol<SeedFn>("curandSetPseudoRandomGeneratorSeed");
    offset_ = symbol<OffsetFn>("curandSetGeneratorOffset");
    generate_ = symbol<GenerateFn>("curandGenerate");
    destroy_ = symbol<DestroyFn>("curandDestroyGenerator");
  }

  const std::string& error() const noexcept { return error_; }

  // `count` outputs of a fresh XORWOW generator with `seed` and `offset`.
  std::vector<unsigned int> generate(unsigned long long seed, unsigned long long offset,
                                     std::size_t count) const {
    Generator raw = nullptr;
    EXPECT_EQ(create_(&raw, kRngPseudoXorwow), 0);
    const std::unique_ptr<void, DestroyFn> generator(raw, destroy_);
    std::vector<unsigned int> out(count);
    EXPECT_EQ(seed_(raw, seed), 0);
    EXPECT_EQ(offset_(raw, offset), 0);
    EXPECT_EQ(generate_(raw, out.data(), out.size()), 0);
    return out;
  }

 private:
  template <class Fn>
  Fn symbol(const char* name) {
    void* p = dlsym(library_.get(), name);
    if (p == nullptr && error_.empty()) error_ = std::string("missing symbol ") + name;
    Fn fn = nullptr;
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
  }

  Library library_;
  std::string error_;
  CreateFn create_ = nullptr;
  SeedFn seed_ = nullptr;
  OffsetFn offset_ = nullptr;
  GenerateFn generate_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

// ---------------------------------------------------------------------------
// Helpers on the layer's side.

curandStateXORWOW init(unsigned long long seed, unsigned long long subsequence,
                       unsigned long long offset) {
  curandStateXORWOW s;
  curand_init(seed, subsequence, offset, &s);
  return s;
}

void expect_same_generator(const curandStateXORWOW& a, const curandStateXORWOW& b,
                           const std::string& what) {
  EXPECT_EQ(a.d, b.d) << what;
  for (int w = 0; w < 5; ++w) EXPECT_EQ(a.v[w], b.v[w]) << what << ", word " << w;
}

constexpr unsigned long long kSeeds[] = {
    42, 0, 1, 0xffffffffull, 0x9e3779b97f4a7c15ull, 0xffffffffffffffffull, 1ull << 32,
};

// ---------------------------------------------------------------------------

TEST(XorwowState, KeepsThePlatformLayoutAndClearsTheNormalCache) {
  EXPECT_EQ(sizeof(curandStateXORWOW), 48u);
  curandStateXORWOW s;
  std::memset(&s, 0xab, sizeof s);
  curand_init(7, 3, 5, &s);
  EXPECT_EQ(s.boxmuller_flag, 0);
  EXPECT_EQ(s.boxmuller_flag_double, 0);
  EXPECT_EQ(s.boxmuller_extra, 0.f);
  EXPECT_EQ(s.boxmuller_extra_double, 0.);
}

TEST(XorwowState, KnownFirstDrawsOfSeed42) {
  curandStateXORWOW s = init(42, 0, 0);
  EXPECT_EQ(curand(&s), 300737663u);
  EXPECT_EQ(curand(&s), 2363150160u);
  EXPECT_EQ(curand(&s), 799977142u);
  s = init(42, 1, 0);
  EXPECT_EQ(curand(&s), 687819970u);
}

// The platform's default ordering puts at output n of a generator with
// offset o the global index g = o + n, that is draw g / 4096 of subsequence
// g % 4096. Every subsequence 0..4095 is checked over `rounds` draws.
struct PlatformCase {
  unsigned long long seed;
  unsigned long long offset;
  std::size_t rounds;
};

void PrintTo(const PlatformCase& c, std::ostream* os) {
  *os << "seed " << c.seed << ", offset " << c.offset << ", " << c.rounds << " rounds";
}

class XorwowAgainstPlatform : public ::testing::TestWithParam<PlatformCase> {
 protected:
  static void SetUpTestSuite() { platform_ = new PlatformXorwow; }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  static PlatformXorwow* platform_;
};
PlatformXorwow* XorwowAgainstPlatform::platform_ = nullptr;

TEST_P(XorwowAgainstPlatform, EverySubsequenceOfTheDefaultOrdering) {
  const PlatformCase c = GetParam();
  ASSERT_TRUE(platform_->error().empty()) << platform_->error();
  const std::vector<unsigned int> expected =
      platform_->generate(c.seed, c.offset, c.rounds * kSubsequences);

  int mismatches = 0;
  for (std::size_t first = 0; first < kSubsequences && mismatches < 10; ++first) {
    const unsigned long long g = c.offset + first;
    curandStateXORWOW s = init(c.seed, g % kSubsequences, g / kSubsequences);
    for (std::size_t n = first; n < expected.size(); n += kSubsequences) {
      const unsigned int got = curand(&s);
      if (got != expected[n]) {
        ADD_FAILURE() << "seed " << c.seed << ", offset " << c.offset << ": output " << n
                      << " (subsequence " << (c.offset + n) % kSubsequences << ", draw "
                      << (c.offset + n) / kSubsequences << ") is " << got << ", platform "
                      << expected[n];
        ++mismatches;
        break;
      }
    }
  }
}

std::vector<PlatformCase> platform_cases() {
  std::vector<PlatformCase> cases;
  for (unsigned long long seed : kSeeds) cases.push_back({seed, 0, 3});
  // Offsets not a multiple of 4096 shift the subsequences against the
  // outputs; large ones exercise every offset bit up to 2^51.
  for (unsigned long long offset : {1ull, 4095ull, 4096ull * 1000 + 17,
                                    (0x0007ffffffffffffull << 12) + 1234,
                                    (0x000a5a5a5a5a5a5aull << 12) + 4095}) {
    cases.push_back({42, offset, 2});
  }
  cases.push_back({0x9e3779b97f4a7c15ull, (0x0005555555555555ull << 12) + 7, 2});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, XorwowAgainstPlatform, ::testing::ValuesIn(platform_cases()),
                         [](const ::testing::TestParamInfo<PlatformCase>& info) {
                           return "seed_" + std::to_string(info.param.seed) + "_offset_" +
                                  std::to_string(info.param.offset);
                         });

// ---------------------------------------------------------------------------
// The generator's algebra: long jumps the platform's ordering cannot reach.

TEST(XorwowJump, OffsetEqualsTheDrawsItSkips) {
  for (unsigned long long seed : {42ull, 0x9e3779b97f4a7c15ull}) {
    for (unsigned long long subsequence : {0ull, 5ull, (1ull << 40) + 3, ~0ull}) {
      curandStateXORWOW stepped = init(seed, subsequence, 0);
      unsigned long long drawn = 0;
      for (unsigned long long offset : {1ull, 2ull, 31ull, 1000ull, 4097ull}) {
        for (; drawn < offset; ++drawn) curand(&stepped);
        expect_same_generator(init(seed, subsequence, offset), stepped,
                              "subsequence " + std::to_string(subsequence) + ", offset " +
                                  std::to_string(offset));
      }
    }
  }
}

// One subsequence is 2^67 draws: sixteen jumps of 2^63 draws.
TEST(XorwowJump, SubsequenceIsTwoToThe67Draws) {
  for (unsigned long long seed : kSeeds) {
    curandStateXORWOW s = init(seed, 0, 0);
    for (int i = 0; i < 16; ++i) skipahead(1ull << 63, &s);
    expect_same_generator(init(seed, 1, 0), s, "seed " + std::to_string(seed));
  }
}

// Each power of two, for offsets and for subsequences, is twice the one
// below it, so every entry of both jump tables is checked against its
// neighbour; sums of large jumps compose.
TEST(XorwowJump, LongJumpsAreProductsOfShorterOnes) {
  const unsigned long long seed = 0x9e3779b97f4a7c15ull;
  for (int k = 1; k < 64; ++k) {
    const unsigned long long half = 1ull << (k - 1);
    curandStateXORWOW by_offset = init(seed, 0, half);
    skipahead(half, &by_offset);
    expect_same_generator(init(seed, 0, 1ull << k), by_offset, "offset 2^" + std::to_string(k));

    curandStateXORWOW by_subsequence = init(seed, half, 0);
    skipahead_sequence(half, &by_subsequence);
    expect_same_generator(init(seed, 1ull << k, 0), by_subsequence,
                          "subsequence 2^" + std::to_string(k));
  }

  struct Sum {
    unsigned long long a, b;
  };
  for (Sum sum : {Sum{1ull << 63, (1ull << 63) - 1}, Sum{0x0123456789abcdefull, 0x7654321076543210ull},
                  Sum{4095, 0xfffffffffffff000ull}}) {
    curandStateXORWOW s = init(seed, sum.a, 12345);
    skipahead_sequence(sum.b, &s);
    expect_same_generator(init(seed, sum.a + sum.b, 12345), s,
                          "subsequences " + std::to_string(sum.a) + " + " + std::to_string(sum.b));
  }
}

// The jump tables are built on first use; threads that start together all
// get the states a single thread computes.
TEST(XorwowJump, ConcurrentFirstUseGivesTheSameStates) {
  constexpr int kThreads = 8;
  std::vector<curandStateXORWOW> concurrent(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&concurrent, t] {
        curand_init(42, ~0ull - t, 1000003ull * t, &concurrent[t]);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    expect_same_generator(init(42, ~0ull - t, 1000003ull * t), concurrent[t],
                          "thread " + std::to_string(t));
  }
}

}  // namespace
