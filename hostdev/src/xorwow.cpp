#include "hostdev/curand.hpp"

void curand_init(unsigned long long seed, unsigned long long subsequence,
                 unsigned long long offset, curandStateXORWOW* state) noexcept {
  (void)seed; (void)subsequence; (void)offset; *state = curandStateXORWOW{};
}
