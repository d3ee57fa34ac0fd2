// Formatted string metadata: a text column whose values follow a regular expression, kept as
// the column's `pattern`.  A Python-level class on the text column metadata.
#include "core/args.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::formatted {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kModule = "orvane.metadata.value.formatted";

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class(kModule, "FormattedString"), self);
}

void init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  core::check_arg(a.at(5), "pattern", PyType::Str, /*none_ok=*/true);
  self.attr("pattern") = a.at(5);
  base_of(self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = a.at(1),
                                 py::arg("categories") = a.at(2), py::arg("nan_freq") = a.at(3),
                                 py::arg("num_rows") = a.at(4));
}

py::object to_dict(py::object self, const Bound&) {
  py::object d = base_of(self).attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("pattern")] = self.attr("pattern");
  return d;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a.at(0), "d", PyType::Dict);
  py::dict d = a.at(0);
  return cls(py::arg("name") = d[py::str("name")],
             py::arg("children") = cls.attr("children_from_dict")(d),
             py::arg("categories") = d.attr("get")("categories"),
             py::arg("nan_freq") = d.attr("get")("nan_freq"),
             py::arg("num_rows") = d.attr("get")("num_rows"),
             py::arg("pattern") = d.attr("get")("pattern"));
}

}  // namespace

PYBIND11_MODULE(formatted, m) {
  py::module_ categorical = py::module_::import("orvane.metadata.value.categorical");

  core::ClassBuilder f(m, "FormattedString", {categorical.attr("String")},
                       "Describe a text column whose values follow a regular expression.");
  f.def("__init__",
        {Param("name"), Param("children", py::none()), Param("categories", py::none()),
         Param("nan_freq", py::none()), Param("num_rows", py::none()), Param("pattern", py::none())},
        init)
      .def("to_dict", {}, to_dict)
      .def_classmethod("from_dict", {Param("d")}, from_dict);
  f.finish();
}

}  // namespace orvane::metadata::value::formatted
