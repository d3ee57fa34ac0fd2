// Float column metadata: a numeric column holding genuine floating-point numbers.  A
// Python-level class on the ring kind of the base package.
#include "core/args.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::float_ {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

constexpr const char* kModule = "orvane.metadata.value.float";

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class(kModule, "Float"), self);
}

void init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  base_of(self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = a.at(1),
                                 py::arg("categories") = a.at(2), py::arg("nan_freq") = a.at(3),
                                 py::arg("num_rows") = a.at(4), py::arg("unit_meta") = a.at(5));
}

}  // namespace

PYBIND11_MODULE(float, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");

  core::ClassBuilder f(m, "Float", {dovrel.attr("Ring")}, "Describe a column of floating-point numbers.");
  f.attr("dtype", py::str("float64"))
      .attr("pd_dtype", py::str("float64"))
      .def("__init__",
           {Param("name"), Param("children", py::none()), Param("categories", py::none()),
            Param("nan_freq", py::none()), Param("num_rows", py::none()),
            Param("unit_meta", py::none())},
           init)
      // Texts among the numbers count as missing values, in the first frame and in later ones.
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) {
             base_of(self).attr("extract")(numeric_frame(a.at(0), self.attr("name")));
             return self;
           })
      .def("update_meta", {Param("df")}, [](py::object self, const Bound& a) {
        base_of(self).attr("update_meta")(numeric_frame(a.at(0), self.attr("name")));
        return self;
      });
  f.finish();
}

}  // namespace orvane::metadata::value::float_
