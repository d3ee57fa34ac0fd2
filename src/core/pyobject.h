// Small steps over the Python C API that turn a failed call into the pending Python error
// (py::error_already_set), so callers never test for NULL or -1 themselves.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::core {

namespace py = pybind11;

// Python's truth value of `v` (bool(v)); an object whose truth cannot be decided (an array, pd.NA)
// raises its own error.
inline bool truth(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Takes ownership of a new reference returned by a C API call.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Python's a / b, with the operands' own rules (ints give a float, a tensor a tensor).
inline py::object true_divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

}  // namespace orvane::core
