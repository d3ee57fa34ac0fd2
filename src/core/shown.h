// How a refusal of a stored value shows the value: a plain value (None, a truth value, a number,
// a text) by its repr cut to 200 characters, anything else by its type ("a numpy.ndarray"), so
// that a message never prints a large or costly object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

inline pybind11::str shown(pybind11::handle value) {
  namespace py = pybind11;
  PyObject* o = value.ptr();
  const bool plain = o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o);
  if (plain) {
    py::str r = py::repr(value);
    return py::len(r) > 200 ? py::str(r[py::slice(0, 200, 1)]) : r;
  }
  std::string name = Py_TYPE(o)->tp_name;
  const bool vowel = !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
  return py::str((vowel ? "an " : "a ") + name);
}

}  // namespace orvane::core
