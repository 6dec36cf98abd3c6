// The permutation test of the coefficient engine: its kernels and the stage
// that turns the coefficients into permutation p-values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device.cuh"

namespace tav {

// Seed of the generator states behind the permutations.
constexpr unsigned int kPermutationSeed = 42;
// Threads per block of the permutation and p-value kernels.
constexpr unsigned int kPermutationThreads = 256;

// Thread id < n_states seeds states[id] with `seed`, subsequence id, offset 0.
__global__ void initRandomStates(curandStateXORWOW* states, unsigned int n_states,
                                 unsigned int seed);

// Thread p < n_perms writes row p of `perms` (n_objs entries from p * n_objs):
// the identity shuffled from the end by states[p] (Fisher-Yates, x mod (t + 1)).
__global__ void generatePermutations(curandStateXORWOW* states, unsigned int* perms,
                                     unsigned int n_perms, unsigned int n_objs);

// Thread p < n_perms writes out[p]: the largest ARI over the partition pairs
// of two features that take part (first labels >= 0), with object t of
// `parts_a` paired with object perms[p][t] of `parts_b`; 0.0 when none takes
// part. Never NaN, not clipped.
template <class Label, class T>
__global__ void computePermutationTAV(const Label* parts_a, const Label* parts_b,
                                      const unsigned int* perms, T* out, unsigned int n_perms,
                                      unsigned int n_parts, unsigned int n_objs);

// Thread i < n_comp writes pvalues[i] = (c + 1) / (n_perms + 1), c the number
// of entries of row i of perm_coefs that are >= observed[i].
template <class T>
__global__ void computePValues(const T* perm_coefs, const T* observed, T* pvalues,
                               std::uint64_t n_comp, unsigned int n_perms);

// Refuses (std::invalid_argument) a permutation count whose n_perms + 1 does
// not fit 32 bits.
void check_pvalue_n_perms(unsigned int n_perms);

// The p-value stage: the n_perms permutation p-values of every feature pair
// of the int16 label array `parts` [n_features][n_parts][n_objs] (host
// memory), from the observed coefficients `coef_values` (one per pair, in
// feature_comp_index order) into `pvalues` (same length); NaN wherever the
// coefficient is NaN.
void compute_pvalues(const short* parts, std::size_t n_features, std::size_t n_parts,
                     std::size_t n_objs, unsigned int n_perms,
                     const std::vector<float>& coef_values, std::vector<float>& pvalues);

}  // namespace tav
