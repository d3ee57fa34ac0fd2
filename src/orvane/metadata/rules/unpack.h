// Python's unpacking of one item into two names (`a, b = item`), with Python's own texts, for the
// rule modules that take lists of pairs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/errors.h"

namespace orvane::metadata::rules {

namespace py = pybind11;

inline std::pair<py::object, py::object> unpack_two(py::handle item) {
  PyObject* it = PyObject_GetIter(item.ptr());
  if (it == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    core::raise_type_error("cannot unpack non-iterable " + std::string(Py_TYPE(item.ptr())->tp_name) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object values[2];
  for (int k = 0; k < 2; ++k) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      core::raise_value_error(core::format("not enough values to unpack (expected 2, got %d)", k));
    }
    values[k] = py::reinterpret_steal<py::object>(next);
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    core::raise_value_error("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {values[0], values[1]};
}

}  // namespace orvane::metadata::rules
