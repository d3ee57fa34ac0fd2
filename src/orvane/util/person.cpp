// Grouping of raw person values (gender labels, titles) under gender keys by regular-expression
// patterns.  Module functions only.
#include <pybind11/pybind11.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/errors.h"

namespace orvane::util::person {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kCollectionsDoc =
    "Group the distinct values of seq under the keys of mapping whose pattern matches the whole\n"
    "value, without regard to case.  A value that several patterns match stands under\n"
    "ambiguous_key; one that no pattern matches, and a missing value, stand under no key.  The\n"
    "result holds every key of mapping, in its order, and then ambiguous_key.\n";

bool is_missing(py::handle value) {
  if (value.is_none()) return true;
  if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  static PyObject* na = py::object(py::module_::import("pandas").attr("NA")).release().ptr();
  static PyObject* nat = py::object(py::module_::import("pandas").attr("NaT")).release().ptr();
  return value.ptr() == na || value.ptr() == nat;
}

py::dict collections_from_mapping(py::handle seq, py::handle mapping, py::handle ambiguous_key) {
  core::check_arg(mapping, "mapping", PyType::Dict);
  py::module_ re = py::module_::import("re");
  py::object flags = re.attr("IGNORECASE");
  std::vector<std::pair<py::object, py::object>> patterns;  // key, compiled pattern
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    patterns.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                          re.attr("compile")(item.second, flags));
    out[item.first] = py::list();
  }
  if (!out.contains(ambiguous_key)) out[ambiguous_key] = py::list();
  py::set seen;
  for (py::handle value : py::iter(seq)) {
    if (is_missing(value) || seen.contains(value)) continue;
    seen.add(value);
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : py::object(py::str(value));
    py::handle found;
    int matches = 0;
    for (const auto& [key, pattern] : patterns) {
      if (!pattern.attr("fullmatch")(text).is_none()) {
        ++matches;
        found = key;
      }
    }
    if (matches == 0) continue;
    py::handle key = matches == 1 ? found : ambiguous_key;
    out[key].cast<py::list>().append(value);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(person, m) {
  py::options options;
  options.disable_function_signatures();
  py::module_::import("re");
  py::module_::import("pandas");

  static const core::Signature sig(
      "collections_from_mapping", {Param("seq"), Param("mapping"), Param("ambiguous_key")},
      /*is_method=*/false);
  m.def("collections_from_mapping", [](py::args args, py::kwargs kwargs) -> py::object {
    Bound a = sig.bind(args, kwargs);
    return collections_from_mapping(a["seq"], a["mapping"], a["ambiguous_key"]);
  }, kCollectionsDoc);
}

}  // namespace orvane::util::person
