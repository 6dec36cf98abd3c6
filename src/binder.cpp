// The Python module tav_cuda_ext: its definition and the three functions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "coef.hpp"
#include "metrics.hpp"

namespace py = pybind11;

// PYBIND11_MODULE must give a multi-phase definition whose create and exec
// slots go through the per-interpreter module cache, and must declare that
// multiple interpreters are not supported; releases before 3 do neither.
static_assert(PYBIND11_VERSION_MAJOR >= 3, "tav_cuda_ext needs pybind11 3 (built against 3.0.1)");

PYBIND11_MODULE(tav_cuda_ext, m) {
  m.doc() = "CUDA extension module for TAV";
  m.def("ari_int32", &tav::ari_int32, "CUDA version of Adjusted Rand Index (ARI) calculation",
        py::arg("parts"), py::arg("n_features"), py::arg("n_parts"), py::arg("n_objs"),
        py::arg("batch_start") = 0, py::arg("batch_size") = 0);
  m.def("example_return_optional_vectors", &tav::example_return_optional_vectors,
        "Returns a tuple of three optional vectors", py::arg("include_first") = true,
        py::arg("include_second") = true, py::arg("include_third") = true);
  m.def("compute_coef", &tav::compute_coef, "CUDA version of TAV coefficient calculation",
        py::arg("parts"), py::arg("n_features"), py::arg("n_parts"), py::arg("n_objs"),
        py::arg("return_parts") = false, py::arg("pvalue_n_perms") = py::none());
}
