// The names of the indicator columns a column's transformers add beside it: the missing-value
// indicator "<name>_nan" and the indicator of infinite values "<name>_inf".  Every module that
// writes, reads or looks up an indicator builds its name here.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

namespace py = pybind11;

constexpr const char* kNanSuffix = "_nan";
constexpr const char* kInfSuffix = "_inf";

// For native code, which names columns by UTF-8 text.
inline std::string nan_indicator(const std::string& name) { return name + kNanSuffix; }
inline std::string inf_indicator(const std::string& name) { return name + kInfSuffix; }

// For column names as Python texts, kept as Python texts: a name read with surrogate escapes
// has lone surrogates, which UTF-8 cannot carry.
inline py::str suffixed(py::handle name, const char* suffix) {
  PyObject* joined = PyUnicode_Concat(py::str(name).ptr(), py::str(suffix).ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}
inline py::str nan_indicator(py::handle name) { return suffixed(name, kNanSuffix); }
inline py::str inf_indicator(py::handle name) { return suffixed(name, kInfSuffix); }

}  // namespace orvane::core
