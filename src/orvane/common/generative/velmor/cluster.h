// The identifier clustering of the deep state-space module: `Cluster`, which gives the distinct
// values of one column k-means codes by the means of feature columns over their rows, and draws
// values back from a code.  Python-level class; defined by the module's init.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::common::generative::velmor {

namespace py = pybind11;

// Defines `Cluster` on the module.
void def_cluster(py::module_& m);

}  // namespace orvane::common::generative::velmor
