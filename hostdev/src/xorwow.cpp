// Seeding and skip-ahead of the layer's XORWOW generator.
//
// A jump of n draws applies M^n to the xorshift words, M being the generator's
// one-step transition over GF(2). The powers M^(2^k) are built here by
// repeated squaring of M, itself read off curand() applied to each unit
// state: k = 0..63 for offsets and k = 67..130 for subsequences (2^67 draws
// apart). Built once per process on first use; afterwards a jump is one
// matrix-vector product per set bit of its length.
#include <array>

#include "hostdev/curand.hpp"

namespace {

constexpr int kWords = 5;
constexpr int kBits = 32 * kWords;
constexpr int kSubsequenceShift = 67;  // log2 of the draws per subsequence
constexpr unsigned int kWeylIncrement = 362437;

using Vec = std::array<unsigned int, kWords>;

// A 160x160 bit matrix held by its columns: column i is the image of unit
// vector i (bit i % 32 of word i / 32).
struct Matrix {
  std::array<Vec, kBits> column;
};

Vec apply(const Matrix& m, const Vec& x) noexcept {
  Vec y{};
  for (int w = 0; w < kWords; ++w) {
    for (unsigned int bits = x[w]; bits != 0; bits &= bits - 1) {
      const Vec& c = m.column[32 * w + __builtin_ctz(bits)];
      for (int i = 0; i < kWords; ++i) y[i] ^= c[i];
    }
  }
  return y;
}

Matrix square(const Matrix& m) noexcept {
  Matrix r;
  for (int i = 0; i < kBits; ++i) r.column[i] = apply(m, m.column[i]);
  return r;
}

Matrix one_step() noexcept {
  Matrix m;
  for (int i = 0; i < kBits; ++i) {
    curandStateXORWOW s{};
    s.v[i / 32] = 1u << (i % 32);
    curand(&s);
    for (int w = 0; w < kWords; ++w) m.column[i][w] = s.v[w];
  }
  return m;
}

// offset[k] = M^(2^k), subsequence[k] = M^(2^(67 + k)), k = 0..63.
struct JumpTables {
  std::array<Matrix, 64> offset;
  std::array<Matrix, 64> subsequence;

  JumpTables() noexcept {
    Matrix p = one_step();
    for (int k = 0; k < kSubsequenceShift + 64; ++k) {
      if (k < 64) offset[k] = p;
      if (k >= kSubsequenceShift) subsequence[k - kSubsequenceShift] = p;
      if (k + 1 < kSubsequenceShift + 64) p = square(p);
    }
  }
};

// Static storage, built on first use; concurrent first callers wait for it.
const JumpTables& jump_tables() noexcept {
  static const JumpTables tables;
  return tables;
}

void jump(const std::array<Matrix, 64>& powers, unsigned long long n,
          curandStateXORWOW* state) noexcept {
  Vec x;
  for (int w = 0; w < kWords; ++w) x[w] = state->v[w];
  for (; n != 0; n &= n - 1) x = apply(powers[__builtin_ctzll(n)], x);
  for (int w = 0; w < kWords; ++w) state->v[w] = x[w];
}

}  // namespace

void skipahead(unsigned long long n, curandStateXORWOW* state) noexcept {
  jump(jump_tables().offset, n, state);
  state->d += kWeylIncrement * static_cast<unsigned int>(n);
}

// d moves by 362437 * 2^67 per subsequence, a multiple of 2^32.
void skipahead_sequence(unsigned long long n, curandStateXORWOW* state) noexcept {
  jump(jump_tables().subsequence, n, state);
}

void curand_init(unsigned long long seed, unsigned long long subsequence,
                 unsigned long long offset, curandStateXORWOW* state) noexcept {
  const unsigned int s0 = static_cast<unsigned int>(seed) ^ 0xaad26b49u;
  const unsigned int s1 = static_cast<unsigned int>(seed >> 32) ^ 0xf7dcefddu;
  const unsigned int t0 = 1099087573u * s0;
  const unsigned int t1 = 2591861531u * s1;
  state->d = 6615241u + t1 + t0;
  state->v[0] = 123456789u + t0;
  state->v[1] = 362436069u ^ t0;
  state->v[2] = 521288629u + t1;
  state->v[3] = 88675123u ^ t1;
  state->v[4] = 5783321u + t0;
  skipahead_sequence(subsequence, state);
  skipahead(offset, state);
  state->boxmuller_flag = 0;
  state->boxmuller_flag_double = 0;
  state->boxmuller_extra = 0.f;
  state->boxmuller_extra_double = 0.;
}
