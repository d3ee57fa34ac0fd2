// Formatted string metadata: a text column whose values follow a regular expression, kept as
// the column's `pattern`.  A Python-level class on the text column metadata.
#include "core/args.h"
#include "core/pyclass.h"
#include "orvane/metadata/base/dovrel.h"
#include "orvane/metadata/value/categorical.h"

namespace orvane::metadata::value::formatted {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

// FormattedString(name, children=None, categories=None, nan_freq=None, num_rows=None, pattern=None)
const core::Params& formatted_params() {
  static const core::Params params = categorical::string_params().plus({Param("pattern", py::none())});
  return params;
}

// The pattern is checked and kept before the base is built, so the value checks come first.
void init(py::object self, const Bound& a) {
  base::dovrel::check_value_args(a);
  core::check_arg(a["pattern"], "pattern", PyType::Str, /*none_ok=*/true);
  self.attr("pattern") = a["pattern"];
  a.super().attr("__init__")(**a.kwargs(categorical::string_params()));
}

py::object to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("pattern")] = self.attr("pattern");
  return d;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  return cls(py::arg("name") = d[py::str("name")],
             py::arg("children") = cls.attr("children_from_dict")(d),
             py::arg("categories") = d.attr("get")("categories"),
             py::arg("nan_freq") = d.attr("get")("nan_freq"),
             py::arg("num_rows") = d.attr("get")("num_rows"),
             py::arg("pattern") = d.attr("get")("pattern"));
}

}  // namespace

PYBIND11_MODULE(formatted, m) {
  // Classes of other modules used here: the text column metadata, imported now.
  py::object string = py::module_::import("orvane.metadata.value.categorical").attr("String");

  core::ClassBuilder f(m, "FormattedString", {string},
                       "Describe a text column whose values follow a regular expression.");
  f.def("__init__", formatted_params(), init)
      .def("to_dict", {}, to_dict)
      .def_classmethod("from_dict", {Param("d")}, from_dict);
  f.finish();
}

}  // namespace orvane::metadata::value::formatted
