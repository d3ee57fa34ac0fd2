// The constructor parameters of the column-metadata kinds, for the kinds other modules derive
// from them: each list extends its base's.
#pragma once

#include "core/args.h"
#include "orvane/metadata/base/meta.h"

namespace orvane::metadata::base::dovrel {

// The exact-type tests every column kind's constructor makes, in this order, before anything is
// stored: ValueMeta makes them first thing, so a kind that forwards its arguments to its base
// before storing anything needs none of its own; a kind that checks or builds something of its
// own first makes them before it.
inline void check_value_args(pybind11::handle name, pybind11::handle nan_freq,
                             pybind11::handle num_rows) {
  core::check_arg(name, "name", core::PyType::Str);
  core::check_arg(nan_freq, "nan_freq", core::PyType::Float, /*none_ok=*/true);
  core::check_arg(num_rows, "num_rows", core::PyType::Int, /*none_ok=*/true);
}
inline void check_value_args(const core::Bound& a) {
  check_value_args(a["name"], a["nan_freq"], a["num_rows"]);
}

// Whether the method `name` of `self` is the function `fn`: neither a class on the way (a derived
// kind, in C++ or Python) nor the instance replaces it.  A method whose native path is only right
// for the library's own version of a hook it calls (Ordinal.sort and `less_than`) asks this first.
inline bool method_is(pybind11::handle self, const char* name, pybind11::handle fn) {
  namespace py = pybind11;
  py::object found = py::getattr(py::type::handle_of(self), name, py::none());
  if (found.ptr() != fn.ptr()) return false;
  py::object fields = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(fields.ptr())) return true;
  int r = PyDict_Contains(fields.ptr(), py::str(name).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 0;
}

// ValueMeta(name, children=None, nan_freq=None, num_rows=None)
inline const core::Params& value_meta_params() {
  namespace py = pybind11;
  static const core::Params params =
      meta::meta_params().after("children", {core::Param("nan_freq", py::none())});
  return params;
}

// Nominal(name, children=None, categories=None, nan_freq=None, num_rows=None)
inline const core::Params& nominal_params() {
  namespace py = pybind11;
  static const core::Params params =
      value_meta_params().after("children", {core::Param("categories", py::none())});
  return params;
}

// Ordinal(name, children=None, categories=None, nan_freq=None, min=None, max=None, num_rows=None)
inline const core::Params& ordinal_params() {
  namespace py = pybind11;
  static const core::Params params = nominal_params().after(
      "nan_freq", {core::Param("min", py::none()), core::Param("max", py::none())});
  return params;
}

// Affine, Scale, Ring (name, children=None, categories=None, nan_freq=None, num_rows=None,
// unit_meta=None)
inline const core::Params& affine_params() {
  namespace py = pybind11;
  static const core::Params params = nominal_params().plus({core::Param("unit_meta", py::none())});
  return params;
}

}  // namespace orvane::metadata::base::dovrel
