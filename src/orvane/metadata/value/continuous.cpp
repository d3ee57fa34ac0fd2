// The metadata of an integer column, `Integer`: a ring kind whose values and steps are NumPy
// int64.  A Python-level class; the date-time metadata uses it for its numeric part columns.
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::continuous {

namespace py = pybind11;

namespace {

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class("orvane.metadata.value.continuous", "Integer"), self);
}

}  // namespace

PYBIND11_MODULE(continuous, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::module_ np = py::module_::import("numpy");

  core::ClassBuilder integer(m, "Integer", {dovrel.attr("Ring")[np.attr("int64")]},
                             "The metadata of a column of integers.");
  integer.attr("dtype", py::str("int64")).attr("pd_dtype", py::str("int64"));
  // A column of number texts with a few stray texts is inferred as integers; the strays count as
  // missing values, in the first frame and in later ones, instead of failing the cast.
  integer
      .def("extract", {core::Param("df")},
           [](py::object self, const core::Bound& a) {
             base_of(self).attr("extract")(numeric_frame(a[0], self.attr("name")));
             return self;
           })
      .def("update_meta", {core::Param("df")}, [](py::object self, const core::Bound& a) {
        base_of(self).attr("update_meta")(numeric_frame(a[0], self.attr("name")));
        return self;
      });
  integer.finish();
}

}  // namespace orvane::metadata::value::continuous
