// Equality of instance state: dictionaries, lists and tuples element by element, NumPy arrays and
// pandas objects by value (never their ambiguous elementwise ==), NaN equal to NaN.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::core {

namespace py = pybind11;

bool values_equal(py::handle a, py::handle b);

// type(self) is type(other) and vars(self) equals vars(other); NotImplemented when other is not
// of self's own type, so Python may try the reflected comparison.
py::object state_eq(py::handle self, py::handle other);

}  // namespace orvane::core
