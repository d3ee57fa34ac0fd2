// The metadata of an integer column, `Integer`: a ring kind whose values and steps are NumPy
// int64.  A Python-level class; the date-time metadata uses it for its numeric part columns.
#include "core/pyclass.h"

namespace orvane::metadata::value::continuous {

namespace py = pybind11;

PYBIND11_MODULE(continuous, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::module_ np = py::module_::import("numpy");

  core::ClassBuilder integer(m, "Integer", {dovrel.attr("Ring")[np.attr("int64")]},
                             "The metadata of a column of integers.");
  integer.attr("dtype", py::str("int64")).attr("pd_dtype", py::str("int64"));
  integer.finish();
}

}  // namespace orvane::metadata::value::continuous
