// ARI engine: the entry that the Python module binds.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>

namespace tav {

using int32_labels = pybind11::array_t<int, pybind11::array::c_style>;
using int16_labels = pybind11::array_t<short, pybind11::array::c_style>;

// ARIs of the batch [batch_start, batch_start + out_size) of ari_index for an
// int32 label array [n_features][n_parts][n_objs]; batch_size 0 asks for every
// ARI from batch_start on.
std::vector<float> ari_int32(const int32_labels& parts, std::size_t n_features,
                             std::size_t n_parts, std::size_t n_objs, std::size_t batch_start,
                             std::size_t batch_size);

}  // namespace tav
