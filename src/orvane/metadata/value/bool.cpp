// Boolean column metadata: Bool for columns of the boolean dtype, IntegerBool for integer
// columns holding only 0 and 1.  Python-level classes on the value kinds of the base package.
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "orvane/metadata/base/dovrel.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::bool_ {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

// Bool(name, children=None, categories=None, nan_freq=None, num_rows=None): Ordinal's list without
// the bounds, which follow from the categories.
const core::Params& bool_params() {
  static const core::Params params = base::dovrel::ordinal_params().without({"min", "max"});
  return params;
}

// Both IntegerBool steps read the column as numbers, so texts and floats of 0/1 columns are
// counted alike and a further frame is merged under the same rule as the first.
py::object read_as_numbers(py::object self, const Bound& a, const char* step) {
  a.super().attr(step)(numeric_frame(a["df"], self.attr("name")));
  return self;
}

}  // namespace

PYBIND11_MODULE(bool, m) {
  // Classes of other modules used here: the base kinds, imported now.
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::object ordinal = dovrel.attr("Ordinal");
  py::object ring = dovrel.attr("Ring");
  py::module_ np = py::module_::import("numpy");

  core::ClassBuilder boolean(m, "Bool", {ordinal}, "Describe a column of boolean values, False before True.");
  boolean.attr("dtype", py::str("bool"))
      .def("__init__", bool_params(), [](py::object, const Bound& a) {
        a.super().attr("__init__")(**a.kwargs());
      });
  boolean.finish();

  // IntegerBool keeps Ring's constructor.
  core::ClassBuilder integer_bool(m, "IntegerBool", {ring},
                                  "Describe an integer column whose values are only 0 and 1.");
  integer_bool.attr("dtype", py::str("int64"))
      .attr("_precision", np.attr("int64")(1))
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) { return read_as_numbers(self, a, "extract"); })
      .def("update_meta", {Param("df")},
           [](py::object self, const Bound& a) { return read_as_numbers(self, a, "update_meta"); });
  integer_bool.finish();
}

}  // namespace orvane::metadata::value::bool_
