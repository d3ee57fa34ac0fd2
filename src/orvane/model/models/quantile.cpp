// `QuantileModel`: the column model of numbers, date-times and time spans that learns the
// column's empirical distribution and samples from it by inverse transform.  A column of at most
// `n_quantiles` + 1 distinct values is held exactly (its values and their cumulative shares) and
// sampled among those values; a larger one is held by its quantiles at `n_quantiles` + 1 evenly
// spaced levels and sampled by linear interpolation between them.  A Python-level class on
// `ContinuousModel`; the learned knots are plain lists in the instance __dict__ and every loop
// over the column runs natively without the GIL.
#include <pybind11/stl.h>

#include <cmath>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/kernels.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::quantile {
namespace {


constexpr int64_t kDefaultQuantiles = 1000;

// What the values of the column are: date-times and time spans as int64 nanoseconds, integers
// as int64 (beyond 2**53 a float64 would hold a neighbour instead), floats as float64.
enum class Domain { DateTime, TimeDelta, Integer, Float };

Domain domain_of(py::handle self) {
  std::string dtype = py::str(self.attr("_meta").attr("dtype"));
  if (dtype == "datetime64[ns]") return Domain::DateTime;
  if (dtype == "timedelta64[ns]") return Domain::TimeDelta;
  if (dtype == "int64") return Domain::Integer;
  return Domain::Float;
}

bool on_int64(Domain d) { return d == Domain::DateTime || d == Domain::TimeDelta; }

// Whether the held knots are int64: always for date-times and time spans; for integers unless
// the model holds float knots, as one stored before integers were learned exactly does.
bool int_knots(py::handle self, Domain d) {
  if (on_int64(d)) return true;
  if (d != Domain::Integer) return false;
  for (py::handle v : py::iter(self.attr("_quantiles"))) return !PyFloat_Check(v.ptr());
  return true;
}

// The model's column as a NumPy buffer of its domain; values that cannot be read as such become
// missing, as the metadata's extraction reads them.
py::object column_values(py::handle self, py::handle df, Domain d) {
  py::object column = base::own_column(self, df);
  py::module_ pandas = pd::pandas();
  char kind = pd::dtype_kind(column);
  if (d == Domain::DateTime) {
    if (kind != 'M') {
      py::object meta = self.attr("_meta");
      column = py::hasattr(meta, "parse_date_values")
                   ? pd::column(meta.attr("parse_date_values")(df), self.attr("name"))
                   : pandas.attr("to_datetime")(column, py::arg("errors") = "coerce");
    }
    // Zoned values by their wall times, as the metadata reads them: local days stay days.
    column = pd::wall_times(column);
    return pd::to_numpy(column.attr("astype")("datetime64[ns]")).attr("view")("int64");
  }
  if (d == Domain::TimeDelta) {
    if (kind != 'm') column = pandas.attr("to_timedelta")(column, py::arg("errors") = "coerce");
    return pd::to_numpy(column.attr("astype")("timedelta64[ns]")).attr("view")("int64");
  }
  // An integer column without missing cells crosses as int64, every value its own; a nullable one
  // (Int8 to UInt64) with missing cells as float64 below, NaN for them.
  if (d == Domain::Integer && (kind == 'i' || kind == 'u') && !pd::has_na(column)) {
    return pd::to_numpy(column.attr("astype")("int64"));
  }
  if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b') column = pd::to_numeric(column, "coerce");
  return pd::to_numpy(column.attr("astype")("float64"));
}

// The present values' distribution.  `missing_is_nat`: int64 values of date-times and time
// spans, where the smallest int64 is NaT; an integer column's int64 has no missing cell.
template <class T>
kernels::Knots<T> learn(py::handle values, int64_t k, bool missing_is_nat) {
  std::vector<T> present;
  if constexpr (std::is_same_v<T, double>) {
    auto c = core::float64_column(values, "values");
    py::gil_scoped_release release;
    present.reserve(static_cast<size_t>(c.size));
    for (double v : c) if (!std::isnan(v)) present.push_back(v);
    return kernels::fit_knots(std::move(present), k);
  } else if (pd::dtype_kind(values) == 'f') {
    // Integers read as float64 with NaN for their missing cells.
    auto c = core::float64_column(values, "values");
    py::gil_scoped_release release;
    present.reserve(static_cast<size_t>(c.size));
    for (double v : c) if (std::isfinite(v)) present.push_back(static_cast<int64_t>(std::nearbyint(v)));
    return kernels::fit_knots(std::move(present), k);
  } else {
    auto c = core::int64_column(values, "values");
    py::gil_scoped_release release;
    present.reserve(static_cast<size_t>(c.size));
    for (int64_t v : c) if (!missing_is_nat || v != core::kNaT) present.push_back(v);
    return kernels::fit_knots(std::move(present), k);
  }
}

template <class T>
void store(py::handle self, const kernels::Knots<T>& d) {
  self.attr("_quantiles") = py::cast(d.x);
  self.attr("_cdf") = py::cast(d.cdf);
  self.attr("_discrete") = py::bool_(d.discrete);
  self.attr("_num_values") = py::int_(d.count);
}

[[noreturn]] void bad_state(const char* what) {
  core::raise_value_error(core::format("the learned distribution is malformed: %s", what));
}

// The knots held by the model, checked: a stored form read from outside must not lead the
// kernels beyond their arrays.
template <class T>
kernels::Knots<T> held(py::handle self) {
  kernels::Knots<T> d;
  py::object x = self.attr("_quantiles"), cdf = self.attr("_cdf");
  core::check_arg(x, "quantiles", PyType::List);
  core::check_arg(cdf, "cdf", PyType::List);
  for (py::handle v : x) core::check_arg(v, "quantile", std::is_same_v<T, double> ? PyType::Float : PyType::Int);
  for (py::handle v : cdf) core::check_arg(v, "cdf", PyType::Float);
  d.x = x.cast<std::vector<T>>();
  d.cdf = cdf.cast<std::vector<double>>();
  d.discrete = py::bool_(self.attr("_discrete")).cast<bool>();
  py::object count = self.attr("_num_values");
  core::check_arg(count, "num_values", PyType::Int);
  d.count = count.cast<int64_t>();
  if (d.x.size() != d.cdf.size()) bad_state("quantiles and cdf differ in length");
  if (d.count > 0 && d.x.empty()) bad_state("no quantiles");
  for (size_t i = 0; i < d.x.size(); ++i) {
    if (!(d.cdf[i] >= 0.0 && d.cdf[i] <= 1.0)) bad_state("cdf outside [0, 1]");
    if (i > 0 && (d.x[i] < d.x[i - 1] || d.cdf[i] < d.cdf[i - 1])) bad_state("knots not ascending");
  }
  return d;
}

void quantile_init(py::object self, const Bound& a) {
  core::check_arg(a["n_quantiles"], "n_quantiles", PyType::Int);
  int overflow = 0;
  const long long levels = PyLong_AsLongLongAndOverflow(a["n_quantiles"].ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && levels < 1)) {
    core::raise(PyExc_ValueError, py::str("n_quantiles must be at least 1, got {}").format(a["n_quantiles"]));
  }
  // Its knots are lists of one more than the levels, counted in int64.
  if (overflow > 0 || levels > static_cast<long long>(stored_forms::kMaxQuantiles)) {
    core::raise(PyExc_ValueError, py::str("n_quantiles must be at most 2**62, got {}").format(a["n_quantiles"]));
  }
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  self.attr("n_quantiles") = a["n_quantiles"];
  store(self, kernels::Knots<double>());
}

int64_t quantiles_of(py::handle self) { return self.attr("n_quantiles").cast<int64_t>(); }

py::object quantile_fit(py::object self, const Bound& a) {
  py::object(self.attr("nan_freq"));  // an unextracted meta fails here, before anything is learned
  Domain d = domain_of(self);
  py::object values = column_values(self, a["df"], d);
  int64_t k = quantiles_of(self);
  a.super().attr("fit")(py::arg("df") = a["df"]);
  if (int_knots(self, d)) store(self, learn<int64_t>(values, k, on_int64(d)));
  else store(self, learn<double>(values, k, false));
  return self;
}

template <class T>
void update(py::handle self, py::handle values, int64_t k, bool missing_is_nat) {
  kernels::Knots<T> old = held<T>(self);
  kernels::Knots<T> fresh = learn<T>(values, k, missing_is_nat);
  kernels::Knots<T> merged;
  {
    py::gil_scoped_release release;
    merged = kernels::merge_knots(old, fresh, k);
  }
  store(self, merged);
}

py::object quantile_update_model(py::object self, const Bound& a) {
  Domain d = domain_of(self);
  py::object values = column_values(self, a["df"], d);
  int64_t k = quantiles_of(self);
  a.super().attr("update_model")(py::arg("df") = a["df"]);
  if (int_knots(self, d)) update<int64_t>(self, values, k, on_int64(d));
  else update<double>(self, values, k, false);
  return self;
}

// n values drawn from the held distribution, missing where `missing` says (or nowhere).
template <class T>
py::object draw(py::handle self, int64_t n, py::handle missing, Domain d) {
  kernels::Knots<T> knots = held<T>(self);
  auto u = core::float64_column(base::uniform_draws(n), "uniform draws");
  core::Column<bool> mask;
  if (!missing.is_none()) mask = core::bool_column(missing, "missing rows");
  std::vector<T> out(static_cast<size_t>(n));
  // Integers with missing cells are float64 with NaN, as pandas holds them.
  std::vector<double> with_nan;
  bool any_missing = false;
  {
    py::gil_scoped_release release;
    if (knots.count == 0) {
      any_missing = n > 0;  // a column that held no value: every cell is missing
    } else {
      kernels::sample_knots(knots, u.data, n, out.data());
    }
    auto gone = [&](int64_t r) { return knots.count == 0 || (mask.data != nullptr && mask[r]); };
    for (int64_t r = 0; r < n; ++r) {
      if constexpr (std::is_same_v<T, double>) {
        if (d == Domain::Integer) out[r] = std::nearbyint(out[r]);
        if (gone(r)) out[r] = std::nan("");
      } else {
        if (gone(r)) out[r] = core::kNaT;
      }
      any_missing = any_missing || gone(r);
    }
    if (std::is_same_v<T, int64_t> && d == Domain::Integer && any_missing) {
      with_nan.resize(out.size());
      for (int64_t r = 0; r < n; ++r) with_nan[r] = gone(r) ? std::nan("") : static_cast<double>(out[r]);
    }
  }
  if (!with_nan.empty()) return core::to_numpy(std::move(with_nan));
  py::object values = core::to_numpy(std::move(out));
  if (d == Domain::DateTime) return values.attr("view")("datetime64[ns]");
  if (d == Domain::TimeDelta) return values.attr("view")("timedelta64[ns]");
  if (d == Domain::Integer && !any_missing) return values.attr("astype")("int64");
  return values;
}

py::object quantile_sample(py::object self, const Bound& a) {
  int64_t n = base::sample_size(a["n"]);
  double p = base::nan_share(self, a["produce_nans"]);
  if (!py::bool_(self.attr("_fitted"))) base::raise_not_fitted(self);
  Domain d = domain_of(self);
  py::object missing = base::missing_rows(n, p);
  py::object values = int_knots(self, d) ? draw<int64_t>(self, n, missing, d) : draw<double>(self, n, missing, d);
  return base::one_column_frame(self.attr("name"), base::in_learned_zone(self, values));
}

py::object quantile_to_dict(py::object self, const Bound& a) {
  py::dict d = a.super().attr("to_dict")();
  d["quantiles"] = py::list(self.attr("_quantiles"));
  d["cdf"] = py::list(self.attr("_cdf"));
  d["discrete"] = self.attr("_discrete");
  d["num_values"] = self.attr("_num_values");
  d["fitted"] = py::bool_(self.attr("_fitted"));
  return d;
}

py::object quantile_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "QuantileModel");
  py::object model = a.super().attr("from_dict")(d);
  py::object x = core::optional_key(d, "quantiles");
  if (x.is_none()) {
    model.attr("_fitted") = base::stored_fitted(d, false);
    return model;
  }
  model.attr("_quantiles") = py::list(x);
  model.attr("_cdf") = py::list(core::required_key(d, "cdf"));
  py::object discrete = core::required_key(d, "discrete");
  core::check_arg(discrete, "discrete", PyType::Bool);
  model.attr("_discrete") = discrete;
  model.attr("_num_values") = core::required_key(d, "num_values");
  // Checked now, so that a malformed stored form fails where it is read.
  if (int_knots(model, domain_of(model))) held<int64_t>(model);
  else held<double>(model);
  model.attr("_fitted") = base::stored_fitted(d, true);
  return model;
}

py::object quantile_diagnostics(py::object self, const Bound& a) {
  py::dict d = a.super().attr("diagnostics")();
  d["discrete"] = self.attr("_discrete");
  d["num_values"] = self.attr("_num_values");
  return d;
}

}  // namespace

PYBIND11_MODULE(quantile, m) {
  base::base_uses();
  py::module_ model_base = py::module_::import("orvane.model.base");
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");

  py::object q_type = py::module_::import("typing").attr("TypeVar")("QType");
  m.attr("QType") = q_type;

  core::ClassBuilder q(m, "QuantileModel",
                       base::generic_model_bases(model_base.attr("ContinuousModel"),
                                                 dovrel.attr("Affine"), q_type),
                       "A model of the empirical distribution of a column of numbers, date-times "
                       "or time spans.");
  q.attr("_init_params", py::make_tuple("n_quantiles"))
      .def("__init__", base::model_params().plus({Param("n_quantiles", py::int_(kDefaultQuantiles))}),
           quantile_init)
      .def("fit", {Param("df")}, quantile_fit, "Learns the column's empirical quantiles from the frame.")
      .def("update_model", {Param("df")}, quantile_update_model,
           "Learns the column's quantiles anew from the frame.")
      .def("sample", base::sample_params(), quantile_sample,
           "Draws values of the column from the learned quantiles.")
      .def("diagnostics", {}, quantile_diagnostics, "What the model learned, as a dictionary for inspection.")
      .def("to_dict", {}, quantile_to_dict, "The model as a plain dictionary, which from_dict reads back.")
      .def_classmethod("from_dict", {Param("d")}, quantile_from_dict,
                       "A model rebuilt from the dictionary that to_dict gives.");
  q.finish();
}

}  // namespace orvane::model::models::quantile
