// The constructor parameters of the column-model bases and what the model modules share: the
// classes they use, the checks of the common sampling arguments, the column buffers, and the
// missing cells of a sample.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::model::base {

// Model(meta)
inline const core::Params& model_params() {
  static const core::Params params{core::Param("meta")};
  return params;
}

// sample(n, produce_nans=True, conditions=None)
inline const core::Params& sample_params() {
  static const core::Params params{core::Param("n"), core::Param("produce_nans", py::bool_(true)),
                                   core::Param("conditions", py::none())};
  return params;
}

// What the model modules' shared helpers use from other modules.  Each model module calls
// base_uses() when it loads, so that these are imported then.
struct BaseUses {
  py::object meta = core::use("orvane.metadata.base.meta", "Meta");  // the kind of every model's meta
  py::object not_fitted = core::use("orvane.model.exceptions", "ModelNotFittedError");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object generic = core::use("typing", "Generic");
};
inline const BaseUses& base_uses() { return core::loaded<BaseUses>(); }

// The bases of a column model generic in the type `t` of its values: `kind[meta, t]` (a model
// base of orvane.model.base over the meta kind `meta`) and typing.Generic[t].
inline std::vector<py::object> generic_model_bases(py::handle kind, py::handle meta, py::handle t) {
  return {kind[py::make_tuple(meta, t)], base_uses().generic[t]};
}

inline py::object not_fitted_error() { return base_uses().not_fitted; }
inline py::object meta_not_extracted_error() { return base_uses().not_extracted; }

// "Model (<name>) not fitted", the name kept as a Python string.
[[noreturn]] inline void raise_not_fitted(py::handle self) {
  py::object text = py::str("Model ({}) not fitted").format(self.attr("name"));
  core::raise(not_fitted_error(), text);
}

// The sample size: exactly an int (a bool or a NumPy integer is refused), not negative.
inline int64_t sample_size(py::handle n) {
  core::check_arg(n, "n", core::PyType::Int);
  int64_t rows = n.cast<int64_t>();
  if (rows < 0) core::raise_value_error(core::format("n must not be negative, got %lld",
                                                     static_cast<long long>(rows)));
  return rows;
}

// The frame argument of fit and update_model.
inline void check_frame(py::handle df, const char* name = "df") {
  if (!pd::is_frame(df)) core::raise_arg_type(name, "DataFrame", df);
}

// The model's own column of `df`; a frame without it is a ValueError naming the column.
inline py::object own_column(py::handle self, py::handle df) {
  check_frame(df);
  py::object name = self.attr("name");
  if (!pd::has_column(df, name)) {
    core::raise(PyExc_ValueError, py::str("The frame has no column {!r}.").format(name));
  }
  return pd::column(df, name);
}

// The share of missing cells a sample draws: the meta's nan_freq (None counts as 0) when
// `produce_nans`, else 0.
inline double nan_share(py::handle self, py::handle produce_nans) {
  core::check_arg(produce_nans, "produce_nans", core::PyType::Bool);
  if (!produce_nans.cast<bool>()) return 0.0;
  py::object freq = self.attr("nan_freq");
  if (freq.is_none()) return 0.0;
  double p = py::float_(freq).cast<double>();
  if (!(p >= 0.0 && p <= 1.0)) {
    core::raise_value_error(core::format("nan_freq must be between 0 and 1, got %g", p));
  }
  return p;
}

// n uniform draws in [0, 1) from NumPy's global generator, so that np.random.seed reproduces a
// sample.
inline py::array_t<double> uniform_draws(int64_t n) {
  return pd::numpy().attr("random").attr("random_sample")(n);
}

// The rows a sample leaves missing: one draw per row from NumPy's global generator, missing with
// probability p.  None when p is 0 (and nothing is drawn).
inline py::object missing_rows(int64_t n, double p) {
  if (p <= 0.0) return py::none();
  py::object draws = pd::numpy().attr("random").attr("binomial")(1, p, n);
  return draws.attr("__eq__")(1);
}

// The fitted flag of a stored model: its "fitted" entry, or where a form written without one is
// read, what its learned state suggests.  A model fitted on a column without values learned
// nothing, and only the flag tells it from a model never fitted.
inline py::bool_ stored_fitted(const py::dict& d, bool otherwise) {
  if (!d.contains("fitted")) return py::bool_(otherwise);
  py::object fitted = d["fitted"];
  core::check_arg(fitted, "fitted", core::PyType::Bool);
  return fitted;
}

// The time zone of the model's column when it holds zone-aware date-times, learned by fit and
// update_model as the zone's stored name (pd::zone_name) in `_zone`; the class's None answers for
// every other column and for a model stored before zones were kept.
inline void learn_zone(py::handle self, py::handle df) {
  py::object name = self.attr("name");
  if (!pd::is_frame(df) || !pd::has_column(df, name)) return;
  py::object column = pd::column(df, name);
  py::object tz = pd::dtype_kind(column) == 'M' ? py::getattr(column.attr("dtype"), "tz", py::none()) : py::none();
  py::object zone = tz.is_none() ? py::object(py::none()) : pd::zone_name(tz);
  if (!zone.is_none() || !self.attr("_zone").is_none()) self.attr("_zone") = zone;
}

// Sampled date-times (the wall times the metadata reads a zoned column as) placed in the zone the
// model learned: a sample of a zoned column is zoned.  Other values, and those of a model without a
// zone, as they are.
inline py::object in_learned_zone(py::handle self, py::handle values) {
  py::object zone = self.attr("_zone");
  if (zone.is_none() || pd::dtype_kind(values) != 'M') return py::reinterpret_borrow<py::object>(values);
  return pd::localized(pd::series(values), pd::named_zone(zone));
}

// The stored zone of a model's dictionary ("zone", written only for a zoned column), checked.
inline void restore_zone(py::handle model, const py::dict& d) {
  if (!d.contains("zone")) return;
  py::object zone = d["zone"];
  core::check_arg(zone, "zone", core::PyType::Str, /*none_ok=*/true);
  if (!zone.is_none()) pd::named_zone(zone);
  model.attr("_zone") = zone;
}

// A one-column frame {name: values} over the index 0 .. n-1.
inline py::object one_column_frame(py::handle name, py::handle values) {
  py::dict columns;
  columns[name] = values;
  return pd::pandas().attr("DataFrame")(columns);
}

}  // namespace orvane::model::base
