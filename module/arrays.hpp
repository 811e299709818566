// Array types the Python functions receive and return.
#pragma once

#include <complex>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace near_interface {

namespace py = pybind11;

// Any array-like becomes a C-contiguous array of the element type; an input
// that already is one is used without a copy.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using LongArray = py::array_t<long, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::forcecast>;

}  // namespace near_interface
