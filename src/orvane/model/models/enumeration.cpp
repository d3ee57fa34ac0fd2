// `Enumeration`: the column model of values that form an arithmetic sequence (row identifiers,
// counters, regularly spaced dates).  It learns nothing: a sample continues the sequence from a
// start in equal steps, both from the column's metadata unless given.  A Python-level class on
// `ContinuousModel`; the values are made by one NumPy range, never a loop over rows.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::enumeration {
namespace {

const core::Params& enumeration_params() {
  static const core::Params params =
      base::model_params().plus({Param("start", py::none()), Param("step", py::none())});
  return params;
}

// What this module uses from other modules besides the bases' (base::base_uses).
struct Uses {
  py::object affine = core::use("orvane.metadata.base.dovrel", "Affine");  // a stored meta's kind
};
const Uses& uses() { return core::loaded<Uses>(); }

void enumeration_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  self.attr("start") = a["start"];
  self.attr("step") = a["step"];
}

py::object enumeration_min(py::object self) {
  py::object start = self.attr("start");
  return start.is_none() ? py::object(self.attr("_meta").attr("min")) : start;
}

// The smallest positive step between the column's values.  The unit categories hold every
// distinct step (0 where a value repeats), and after an update they are no longer sorted, so the
// first of them is not necessarily the smallest, nor positive.
py::object enumeration_diff(py::object self) {
  py::object step = self.attr("step");
  if (!step.is_none()) return step;
  py::object smallest = py::none();
  for (py::handle c : py::list(self.attr("_meta").attr("unit_meta").attr("categories"))) {
    py::object zero = py::reinterpret_borrow<py::object>(c) * py::int_(0);
    if (!py::reinterpret_borrow<py::object>(c).attr("__gt__")(zero).cast<bool>()) continue;
    if (smallest.is_none() || c.attr("__lt__")(smallest).cast<bool>()) {
      smallest = py::reinterpret_borrow<py::object>(c);
    }
  }
  if (smallest.is_none()) {
    core::raise(PyExc_ValueError,
                py::str("Enumeration ({}) has no positive step between its column's values; give a step.")
                    .format(self.attr("name")));
  }
  return smallest;
}

// start + step * arange(n): exactly n values, also for date-times with a time-span step and for
// fractional steps, where a range up to an end value could give one more.
py::object enumeration_sample(py::object self, const Bound& a) {
  core::check_arg(a["n"], "n", core::PyType::Int);
  int64_t n = a["n"].cast<int64_t>();
  py::object start, step;
  try {
    start = self.attr("min");
    step = self.attr("diff");
  } catch (py::error_already_set& e) {
    if (!e.matches(base::meta_not_extracted_error())) throw;
    base::raise_not_fitted(self);
  }
  if (start.is_none()) {
    core::raise(PyExc_ValueError,
                py::str("Enumeration ({}) has no start: its column holds no value; give a start.")
                    .format(self.attr("name")));
  }
  if (!(step * py::int_(0)).attr("__ne__")(step).cast<bool>()) {
    core::raise(PyExc_ValueError, py::str("Enumeration ({}) cannot step by zero.").format(self.attr("name")));
  }
  py::object positions = pd::numpy().attr("arange")(n < 0 ? 0 : n);
  py::object values;
  try {
    // NumPy's date-times and spans wrap around past what nanoseconds hold, silently: the last
    // value is stepped to with pandas' scalars first, which refuse it.
    py::module_ datetime = py::module_::import("datetime");
    py::object times = py::make_tuple(datetime.attr("date"), pd::numpy().attr("datetime64"),
                                      datetime.attr("timedelta"), pd::numpy().attr("timedelta64"));
    if (n > 1 && py::isinstance(start, times)) {
      const bool dates = !py::isinstance(start, py::make_tuple(datetime.attr("timedelta"), pd::numpy().attr("timedelta64")));
      py::object first = pd::pandas().attr(dates ? "Timestamp" : "Timedelta")(start);
      first + pd::pandas().attr("Timedelta")(step) * py::int_(n - 1);
    }
    values = start + step * positions;
  } catch (py::error_already_set& e) {
    // Date-times and spans stepped past what nanoseconds hold (pandas' OutOfBounds errors are
    // ValueErrors), or a start and step that do not add.
    if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    core::raise(PyExc_ValueError, py::str("Enumeration ({}) cannot step {} rows from {!r} by {!r}: {}")
                                      .format(self.attr("name"), n, start, step, py::str(e.value())));
  }
  return base::one_column_frame(self.attr("name"), base::in_learned_zone(self, values));
}

py::object enumeration_fit(py::object self, const Bound& a) {
  a.super().attr("fit")(a["df"]);
  return self;
}

// Always an Enumeration over a plain Affine, whatever class it is called on.
py::object enumeration_from_dict(py::object cls, const Bound& a, const core::ClassRef& own) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "Enumeration");
  py::object meta = uses().affine.attr("from_dict")(core::required_key(d, "meta"));
  py::object model = own.get()(py::arg("meta") = meta, py::arg("start") = core::optional_key(d, "start"),
                               py::arg("step") = core::optional_key(d, "step"));
  base::restore_zone(model, d);
  return model;
}

}  // namespace

PYBIND11_MODULE(enumeration, m) {
  base::base_uses();
  uses();
  py::module_ model_base = py::module_::import("orvane.model.base");
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::object a_type = dovrel.attr("AType");

  core::ClassBuilder e(m, "Enumeration",
                       base::generic_model_bases(model_base.attr("ContinuousModel"),
                                                 dovrel.attr("Affine")[a_type], a_type),
                       "A model of a column whose values form an arithmetic sequence.");
  e.attr("_init_params", py::make_tuple("start", "step"))
      .def("__init__", enumeration_params(), enumeration_init)
      .def_property("min", enumeration_min)
      .def_property("max", [](py::object self) { return self.attr("_meta").attr("max"); })
      .def_property("diff", enumeration_diff)
      .def_property("unit_meta", [](py::object self) { return self.attr("_meta").attr("unit_meta"); })
      .def("fit", {Param("df")}, enumeration_fit)
      .def("sample", base::sample_params(), enumeration_sample)
      .def_classmethod("from_dict", {Param("d")}, [own = e.ref()](py::object cls, const Bound& a) {
        return enumeration_from_dict(cls, a, own);
      });
  e.finish();
}

}  // namespace orvane::model::models::enumeration
