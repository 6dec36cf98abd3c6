// XORWOW generator of the CPU device layer, with the platform's device-API
// names and results: curand_init(seed, subsequence, offset, state) and
// curand(state) give, for every seed, subsequence and offset, the platform's
// sequence of 32-bit values.
//
// The generator is a 160-bit xorshift (v[0..4]) plus a Weyl counter d. The
// xorshift step is linear over GF(2), so a jump of n draws is the n-th power
// of its 160x160 bit matrix; d simply advances by 362437 per draw. The layer
// computes the powers M^(2^k) once per process (xorwow.cpp), so a jump costs
// one matrix-vector product per set bit of its length.
#pragma once

#include <cstdint>

struct curandStateXORWOW {
  unsigned int d;
  unsigned int v[5];
  int boxmuller_flag;
  int boxmuller_flag_double;
  float boxmuller_extra;
  double boxmuller_extra_double;
};
using curandState = curandStateXORWOW;

static_assert(sizeof(curandStateXORWOW) == 48, "the state keeps the platform's size");

// Seeds `state` from the 64 bits of `seed`, then moves it `subsequence`
// subsequences (2^67 draws each) and `offset` draws ahead.
void curand_init(unsigned long long seed, unsigned long long subsequence,
                 unsigned long long offset, curandStateXORWOW* state) noexcept;

// Moves `state` n draws ahead, as n calls of curand() would.
void skipahead(unsigned long long n, curandStateXORWOW* state) noexcept;

// Moves `state` n subsequences, that is n * 2^67 draws, ahead.
void skipahead_sequence(unsigned long long n, curandStateXORWOW* state) noexcept;

inline unsigned int curand(curandStateXORWOW* state) noexcept {
  unsigned int t = state->v[0] ^ (state->v[0] >> 2);
  state->v[0] = state->v[1];
  state->v[1] = state->v[2];
  state->v[2] = state->v[3];
  state->v[3] = state->v[4];
  state->v[4] = (state->v[4] ^ (state->v[4] << 4)) ^ (t ^ (t << 1));
  state->d += 362437;
  return state->v[4] + state->d;
}
