// The metadata of a column of texts, `String`: a nominal kind over Python objects.  A
// Python-level class; the date-time metadata uses it for its day-name part column, and other
// kinds derive from it (their parameter list extends categorical.h's).
#include "core/pyclass.h"
#include "orvane/metadata/value/categorical.h"

namespace orvane::metadata::value::categorical {

namespace py = pybind11;

PYBIND11_MODULE(categorical, m) {
  // Classes of other modules used here: the base kinds, imported now.
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::object nominal = dovrel.attr("Nominal");
  py::object value_meta = dovrel.attr("ValueMeta");

  core::ClassBuilder string(m, "String", {nominal[py::make_tuple(
                                             py::module_::import("builtins").attr("str"), value_meta)]},
                            "The metadata of a column of texts.");
  string.attr("dtype", py::str("object")).attr("pd_dtype", py::str("object"));
  string.finish();
}

}  // namespace orvane::metadata::value::categorical
