// Float column metadata: a numeric column holding genuine floating-point numbers.  A
// Python-level class on the ring kind of the base package, whose constructor it keeps.
#include "core/args.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::float_ {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

// Texts among the numbers count as missing values, in the first frame and in later ones.
py::object read_as_numbers(py::object self, const Bound& a, const char* step) {
  a.super().attr(step)(numeric_frame(a["df"], self.attr("name")));
  return self;
}

}  // namespace

PYBIND11_MODULE(float, m) {
  // Classes of other modules used here: the ring kind, imported now.
  py::object ring = py::module_::import("orvane.metadata.base.dovrel").attr("Ring");

  core::ClassBuilder f(m, "Float", {ring}, "Describe a column of floating-point numbers.");
  f.attr("dtype", py::str("float64"))
      .attr("pd_dtype", py::str("float64"))
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) { return read_as_numbers(self, a, "extract"); })
      .def("update_meta", {Param("df")},
           [](py::object self, const Bound& a) { return read_as_numbers(self, a, "update_meta"); });
  f.finish();
}

}  // namespace orvane::metadata::value::float_
