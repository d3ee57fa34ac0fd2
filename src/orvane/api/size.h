// The size of the command line's configuration (its YAML aliases expanded).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace orvane::api {

namespace py = pybind11;

// Pushes the keys and values of a mapping, or the items of a list or tuple, onto `stack`.
void push_children(PyObject* v, std::vector<PyObject*>& stack);

// Refuses, with the module's ConfigurationError, a configuration whose aliases expand it past
// kExpansion times the values it is written with (or kLeastBound).
void check_size(py::handle config);

}  // namespace orvane::api
