// The extension module _near_interface_accel_sse2: C++ twins of the host's
// array implementations of the single-point and column integrals.
#include <pybind11/pybind11.h>

#include "module/batch_entry.hpp"
#include "module/column_entry.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE_DOC =
    "kestova#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
    "without it.";

constexpr const char* BATCH_DOC =
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
    "triples only.";

constexpr const char* COLUMNS_DOC =
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel "
    "over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's "
    "grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never "
    "raised above it. No rtol: the fixed rule's resolution is `p` and its extents the "
    "e^{-60} dead range.";

}  // namespace

// The name given here becomes the PyInit_ symbol the interpreter looks up, so it must equal the
// built library's file name. The not_supported tag makes an import from a subinterpreter fail.
PYBIND11_MODULE(_near_interface_accel_sse2, m, py::multiple_interpreters::not_supported()) {
    m.doc() = MODULE_DOC;
    // Set at import, so Python code can probe for either feature without calling into the
    // numerics.
    m.attr("near_interface_680") = true;
    m.attr("near_interface_columns_899") = true;
    // pybind11 pairs the py::arg names with the C++ parameters by position and checks only their
    // count, so reordering either side alone would silently relabel arguments. No call guard is
    // given: the function is entered with the interpreter lock held.
    m.def("near_interface_six_batch", &near_interface::near_interface_six_batch, BATCH_DOC,
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"));
    // Takes the node setting p where the batch entry takes rtol and depth. No argument has a
    // default, so n_threads must always be passed.
    m.def("near_interface_six_columns", &near_interface::near_interface_six_columns,
          COLUMNS_DOC, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"),
          py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"));
}
