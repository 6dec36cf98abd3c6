// Coefficient engine: counts, the batch driver, the maximum kernel, the
// p-value stage and its kernels; and the demonstration function.
#include <stdexcept>
#include <vector>

#include "coef.hpp"
#include "utils.cuh"

namespace py = pybind11;

namespace tav {

pybind11::object compute_coef(const int16_labels& parts, std::size_t n_features,
                              std::size_t n_parts, std::size_t n_objs, bool return_parts,
                              std::optional<unsigned int> pvalue_n_perms) {
  (void)parts; (void)n_features; (void)n_parts; (void)n_objs; (void)return_parts; (void)pvalue_n_perms;
  throw std::runtime_error("compute_coef is not built yet");
}

pybind11::object example_return_optional_vectors(bool include_first, bool include_second,
                                                 bool include_third) {
  (void)include_first; (void)include_second; (void)include_third;
  return py::none();
}

}  // namespace tav
