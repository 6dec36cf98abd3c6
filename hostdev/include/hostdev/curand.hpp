// XORWOW generator of the CPU device layer, with the platform's device-API
// names and results: curand_init(seed, subsequence, offset, state) and
// curand(state) give, for every seed, subsequence and offset, the platform's
// sequence of 32-bit values.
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

void curand_init(unsigned long long seed, unsigned long long subsequence,
                 unsigned long long offset, curandStateXORWOW* state) noexcept;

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
