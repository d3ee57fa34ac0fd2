// The metadata of a column of texts, `String`: a nominal kind over Python objects.  A
// Python-level class; the date-time metadata uses it for its day-name part column.
#include "core/pyclass.h"

namespace orvane::metadata::value::categorical {

namespace py = pybind11;

PYBIND11_MODULE(categorical, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");

  core::ClassBuilder string(m, "String", {dovrel.attr("Nominal")[py::make_tuple(
                                             py::module_::import("builtins").attr("str"),
                                             dovrel.attr("ValueMeta"))]},
                            "The metadata of a column of texts.");
  string.attr("dtype", py::str("object")).attr("pd_dtype", py::str("object"));
  string.finish();
}

}  // namespace orvane::metadata::value::categorical
