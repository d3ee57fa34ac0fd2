// Boolean column metadata: Bool for columns of the boolean dtype, IntegerBool for integer
// columns holding only 0 and 1.  Python-level classes on the value kinds of the base package.
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::bool_ {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

constexpr const char* kModule = "orvane.metadata.value.bool";

void bool_init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  py::object cls = core::lookup_class(kModule, "Bool");
  core::super_of(cls, self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = a.at(1),
                                             py::arg("categories") = a.at(2),
                                             py::arg("nan_freq") = a.at(3), py::arg("num_rows") = a.at(4));
}

void integer_bool_init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  py::object cls = core::lookup_class(kModule, "IntegerBool");
  core::super_of(cls, self).attr("__init__")(
      py::arg("name") = a.at(0), py::arg("children") = a.at(1), py::arg("categories") = a.at(2),
      py::arg("nan_freq") = a.at(3), py::arg("num_rows") = a.at(4), py::arg("unit_meta") = a.at(5));
}

// Both read the column as numbers, so texts and floats of 0/1 columns are counted alike and a
// further frame is merged under the same rule as the first.
py::object integer_bool_extract(py::object self, const Bound& a) {
  py::object frame = numeric_frame(a.at(0), self.attr("name"));
  py::object cls = core::lookup_class(kModule, "IntegerBool");
  core::super_of(cls, self).attr("extract")(frame);
  return self;
}

py::object integer_bool_update_meta(py::object self, const Bound& a) {
  py::object frame = numeric_frame(a.at(0), self.attr("name"));
  py::object cls = core::lookup_class(kModule, "IntegerBool");
  core::super_of(cls, self).attr("update_meta")(frame);
  return self;
}

}  // namespace

PYBIND11_MODULE(bool, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::module_ np = py::module_::import("numpy");

  core::ClassBuilder boolean(m, "Bool", {dovrel.attr("Ordinal")},
                             "Describe a column of boolean values, False before True.");
  boolean.attr("dtype", py::str("bool"))
      .def("__init__",
           {Param("name"), Param("children", py::none()), Param("categories", py::none()),
            Param("nan_freq", py::none()), Param("num_rows", py::none())},
           bool_init);
  boolean.finish();

  core::ClassBuilder integer_bool(m, "IntegerBool", {dovrel.attr("Ring")},
                                  "Describe an integer column whose values are only 0 and 1.");
  integer_bool.attr("dtype", py::str("int64"))
      .attr("_precision", np.attr("int64")(1))
      .def("__init__",
           {Param("name"), Param("children", py::none()), Param("categories", py::none()),
            Param("nan_freq", py::none()), Param("num_rows", py::none()),
            Param("unit_meta", py::none())},
           integer_bool_init)
      .def("extract", {Param("df")}, integer_bool_extract)
      .def("update_meta", {Param("df")}, integer_bool_update_meta);
  integer_bool.finish();
}

}  // namespace orvane::metadata::value::bool_
