// Array types the Python functions receive and return.
#pragma once

#include <complex>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace near_interface {

namespace py = pybind11;

// Any array-like becomes a C-contiguous, aligned array of the element type;
// an input that already is one is used without a copy.  Alignment is asked
// for explicitly: NumPy arrays made over a byte buffer at an odd offset (for
// example unpickled from a stream) are contiguous but not aligned, and the
// numerics read them as plain doubles.
constexpr int KV_INPUT_FLAGS =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using DoubleArray = py::array_t<double, KV_INPUT_FLAGS>;
using LongArray = py::array_t<long, KV_INPUT_FLAGS>;
using ComplexArray = py::array_t<std::complex<double>, py::array::forcecast>;

}  // namespace near_interface
