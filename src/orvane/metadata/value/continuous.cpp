// The metadata of an integer column, `Integer`: a ring kind whose values and steps are NumPy
// int64.  A Python-level class; the date-time metadata uses it for its numeric part columns.
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::continuous {

namespace py = pybind11;

namespace {

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class("orvane.metadata.value.continuous", "Integer"), self);
}

// The column read as numbers, refused when a finite value lies beyond int64: the cast to int64
// would silently wrap it into another number.  Checked before anything is learned.
py::object integer_frame(py::handle df, py::handle name) {
  py::object frame = numeric_frame(df, name);
  py::object column = frame[name];
  char kind = pd::dtype_kind(column);
  if (kind != 'f' && kind != 'u') return frame;
  py::module_ np = pd::numpy();
  py::object values = column.attr("to_numpy")();
  py::object beyond;
  if (kind == 'f') {
    py::object finite = values[np.attr("isfinite")(values)];
    py::float_ limit(9223372036854775808.0);  // 2**63; -2**63 itself fits
    beyond = np.attr("any")(finite.attr("__ge__")(limit).attr("__or__")(
        finite.attr("__lt__")(-limit.cast<double>())));
  } else {
    beyond = np.attr("any")(values.attr("__gt__")(np.attr("iinfo")("int64").attr("max")));
  }
  if (beyond.cast<bool>()) {
    core::raise_value_error(
        "Column '" + py::str(name).cast<std::string>() +
        "' holds numbers beyond the int64 range, which an integer metadata cannot describe");
  }
  return frame;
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
             base_of(self).attr("extract")(integer_frame(a.at(0), self.attr("name")));
             return self;
           })
      .def("update_meta", {core::Param("df")}, [](py::object self, const core::Bound& a) {
        base_of(self).attr("update_meta")(integer_frame(a.at(0), self.attr("name")));
        return self;
      });
  integer.finish();
}

}  // namespace orvane::metadata::value::continuous
