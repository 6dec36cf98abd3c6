// Coefficient engine and the demonstration function: the entries that the
// Python module binds.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "metrics.hpp"

namespace tav {

// n_features * (n_features - 1) / 2; std::range_error when the product overflows.
std::size_t compute_n_feature_comp(std::size_t n_features);

// n_feature_comp * n_parts * n_parts; std::range_error when a product overflows.
std::size_t compute_n_aris(std::size_t n_feature_comp, std::size_t n_parts);

// (coef_values, pvalues or None, max_parts) for every feature pair.
pybind11::object compute_coef(const int16_labels& parts, std::size_t n_features,
                              std::size_t n_parts, std::size_t n_objs, bool return_parts,
                              std::optional<unsigned int> pvalue_n_perms);

// A tuple of three optional lists: [1.0, 2.0, 3.0], [4, 5, 6], [7.0, 8.0, 9.0].
pybind11::object example_return_optional_vectors(bool include_first, bool include_second,
                                                 bool include_third);

}  // namespace tav
