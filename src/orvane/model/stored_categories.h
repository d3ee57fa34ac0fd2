// The one domain of a stored list of categories, shared by the metadata's stored forms and the
// transformers' restored states: each a single value that hashes (no container, which pandas takes
// apart), none missing (pandas' categories hold none, and NaN equals no copy of itself), none twice.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace orvane::model::stored_categories {

namespace py = pybind11;

struct Fault {
  size_t index;
  py::object value;
  const char* what;  // "no category", "missing" or "twice"
};

// The first value of `categories` (iterable) outside the domain, if any.  Where `floats_repeat`, a
// float may come twice: a metadata learns whole numbers beyond 2**53 as floats, which distinct
// numbers can round to alike.
inline std::optional<Fault> fault(py::handle categories, bool floats_repeat = false) {
  py::module_ types = py::module_::import("pandas.api.types");
  py::object is_scalar = types.attr("is_scalar");
  py::object isna = py::module_::import("pandas").attr("isna");
  py::set seen;
  size_t i = 0;
  for (py::handle c : categories) {
    py::object value = py::reinterpret_borrow<py::object>(c);
    if (PyObject_Hash(c.ptr()) == -1) {
      PyErr_Clear();
      return Fault{i, value, "no category"};
    }
    if (!is_scalar(c).cast<bool>()) return Fault{i, value, "no category"};
    if (isna(c).is(py::bool_(true))) return Fault{i, value, "missing"};
    if (seen.contains(c) && !(floats_repeat && PyFloat_Check(c.ptr()))) return Fault{i, value, "twice"};
    seen.add(c);
    ++i;
  }
  return std::nullopt;
}

// The words of a refusal of `f`, after the value's own text.
inline py::str words(const Fault& f, py::str shown) {
  const std::string what = f.what;
  if (what == "missing") return py::str("{}, a missing value, which no category is").format(shown);
  if (what == "twice") return py::str("{} twice").format(shown);
  return py::str("{}, which is no category").format(shown);
}

}  // namespace orvane::model::stored_categories
