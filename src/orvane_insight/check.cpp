// The column-kind check of the metrics package: four questions a metric asks about one column
// (continuous, categorical, ordinal, affine), answered here from the column's dtype.  A
// Python-level class; it keeps no state, so the metrics work on checks whose constructor never
// ran (subclasses that answer from elsewhere need not call it).
#include "core/module.h"
#include "core/pandas.h"

namespace orvane_insight::check {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
namespace pd = orvane::pd;
using core::Bound;
using core::Param;

struct Uses {
  py::object series = core::use("pandas", "Series");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
};
const Uses& uses() { return orvane::core::loaded<Uses>(); }

py::object as_series(py::handle sr) {
  if (py::isinstance(sr, uses().series)) return py::reinterpret_borrow<py::object>(sr);
  return uses().series(sr);
}

char kind_of(const Bound& a) { return pd::dtype_kind(as_series(a["sr"])); }

bool is_number(char kind) { return kind == 'i' || kind == 'u' || kind == 'f'; }
bool is_time(char kind) { return kind == 'M' || kind == 'm'; }

bool ordered_categories(const Bound& a) {
  py::object dtype = as_series(a["sr"]).attr("dtype");
  return py::isinstance(dtype, uses().categorical_dtype) && core::truth(dtype.attr("ordered"));
}

}  // namespace

PYBIND11_MODULE(check, m) {
  uses();

  core::ClassBuilder b(m, "Check", {}, "Tells metrics what kind of column they are looking at.");
  b.def("__init__", {}, [](py::object, const Bound&) {})
      .def("continuous", {Param("sr")}, [](py::object, const Bound& a) { return is_number(kind_of(a)); })
      .def("categorical", {Param("sr")},
           [](py::object, const Bound& a) {
             const char k = kind_of(a);
             return !is_number(k) && !is_time(k);
           })
      .def("ordinal", {Param("sr")},
           [](py::object, const Bound& a) {
             const char k = kind_of(a);
             return is_number(k) || is_time(k) || ordered_categories(a);
           })
      .def("affine", {Param("sr")}, [](py::object, const Bound& a) {
        const char k = kind_of(a);
        return is_number(k) || is_time(k);
      });
  b.finish();
}

}  // namespace orvane_insight::check
