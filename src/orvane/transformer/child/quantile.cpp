// The quantile transformer: one continuous column mapped through its quantiles to a uniform or
// normal distribution and back, fitted on the capped sample of the column.  Python-level
// classes; the estimator (`_QuantileTransformer`) is a small class of plain arrays whose
// kernels (scaling.h) follow scikit-learn 1.2's QuantileTransformer, subsample included.
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/scaled.h"

namespace orvane::transformer::child::quantile {
namespace {

using scaled::Array;

// Maps one numeric column through its fitted quantiles to uniform or normal values and back, in
// two layers of Python classes. The inner estimator works on bare float64 arrays: its fit sorts
// the rows it takes and stores quantiles beside their references, and both directions interpolate
// between those two arrays. The outer transformer works on a frame: it builds the estimator from a
// configuration and leaves sampling, noise, the float32 output and the clamp of the inverse to the
// helpers in scaled. State passes between calls as Python attributes, so fit has to run before
// either direction.
struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object config = core::use("orvane.config", "QuantileTransformerConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

// scikit-learn's default number of fitted rows from which the quantiles are taken.
constexpr int64_t kSubsample = 10000;

// --- the estimator -------------------------------------------------------------------------------

void check_estimator_params(py::handle n_quantiles, py::handle distribution) {
  core::check_arg(n_quantiles, "n_quantiles", PyType::Int);
  core::check_arg(distribution, "output_distribution", PyType::Str);
  if (n_quantiles.cast<int64_t>() < 1) {
    core::raise(PyExc_ValueError,
                py::str("The 'n_quantiles' parameter of QuantileTransformer must be an int in the "
                        "range [1, inf). Got {!r} instead.")
                    .format(n_quantiles));
  }
  std::string d = distribution.cast<std::string>();
  // The comparison is exact and case-sensitive. The doubled braces in the message below are
  // format's escape and print as single ones.
  if (d != "uniform" && d != "normal") {
    core::raise(PyExc_ValueError,
                py::str("The 'output_distribution' parameter of QuantileTransformer must be a str "
                        "among {{'uniform', 'normal'}}. Got {!r} instead.")
                    .format(distribution));
  }
}

void estimator_init(py::object self, const Bound& a) {
  check_estimator_params(a["n_quantiles"], a["output_distribution"]);
  // Only the type of subsample is checked here; its size is compared with n_quantiles in
  // estimator_fit, because set_params may still change either one.
  core::check_arg(a["subsample"], "subsample", PyType::Int);
  self.attr("n_quantiles") = a["n_quantiles"];
  self.attr("output_distribution") = a["output_distribution"];
  self.attr("subsample") = a["subsample"];
}

// Checks every name, then the values, and assigns last, so a refused call leaves the estimator as
// it was. The returned object is the same estimator, which scaled::fit_estimator stores back after
// lowering n_quantiles.
py::object estimator_set_params(py::object self, const Bound& a) {
  py::dict params = a.extra_kwargs();
  for (auto item : params) {
    if (!py::hasattr(self, item.first)) {
      core::raise(PyExc_ValueError, py::str("Invalid parameter {!r} for estimator {!r}.")
                                        .format(item.first, self));
    }
  }
  // A parameter that was not passed is filled in from the stored attribute, so the check sees the
  // pair as it will stand after the assignment.
  py::object n = params.contains("n_quantiles") ? py::object(params["n_quantiles"])
                                                : py::object(self.attr("n_quantiles"));
  py::object d = params.contains("output_distribution") ? py::object(params["output_distribution"])
                                                        : py::object(self.attr("output_distribution"));
  check_estimator_params(n, d);
  for (auto item : params) self.attr(item.first) = item.second;
  return self;
}

// The rows the quantiles are taken from: all of them, or scikit-learn's subsample drawn from
// NumPy's global generator exactly as it draws it (choice without replacement), so that a seeded
// run gives the same quantiles.
std::vector<double> fitted_rows(const core::Column<double>& values, int64_t subsample) {
  const int64_t n = values.size;
  const double* v = values.data;
  std::vector<double> rows;
  // At subsample == n all rows are taken without a draw, and NumPy's generator does not advance.
  // With 25,000 rows and a subsample of 10,000, the draw gives 10,000 distinct row numbers below
  // 25,000.
  if (subsample < n) {
    py::object idx_obj = pd::numpy().attr("random").attr("choice")(
        n, py::arg("size") = subsample, py::arg("replace") = false);
    core::Column<int64_t> idx = core::int64_column(idx_obj, "subsample rows");
    const int64_t* ix = idx.data;
    rows.reserve(static_cast<size_t>(subsample));
    for (int64_t i = 0; i < subsample; ++i) rows.push_back(v[ix[i]]);
  } else {
    rows.assign(v, v + n);
  }
  // NaN goes after the draw, so missing rows take part in it and the result can be shorter than
  // subsample, or empty, which estimator_fit refuses. It has to go before the sort, since NaN has
  // no place in the ordering std::sort requires.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](double x) { return std::isnan(x); }),
             rows.end());
  return rows;
}

// A subsample rarely holds the column's extremes, and every value beyond the outer quantiles
// maps to a bound: the outer quantiles are the smallest and largest fitted values instead, so
// the column's minimum and maximum come back as themselves.  Interior quantiles are the
// subsample's, as scikit-learn computes them.
void keep_extremes(const double* v, int64_t n, std::vector<double>& quantiles) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int64_t i = 0; i < n; ++i) {
    // This scan reads the whole column rather than the fitted rows, so NaN is still present.
    if (std::isnan(v[i])) continue;
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  // The front can only fall and the back only rise, so the quantiles stay ascending, as the
  // interpolation requires. If the subsample spans 3 to 90 and the column 1 to 100, the ends
  // become 1 and 100.
  quantiles.front() = std::min(quantiles.front(), lo);
  quantiles.back() = std::max(quantiles.back(), hi);
}

py::object estimator_fit(py::object self, const Bound& a) {
  core::Column<double> values = scaled::float64_values(a["X"]);
  const int64_t n_quantiles = self.attr("n_quantiles").cast<int64_t>();
  const int64_t subsample = self.attr("subsample").cast<int64_t>();
  // The limit is the subsample setting, not the column's length; a short column lowers the count
  // further down instead of failing.
  if (n_quantiles > subsample) {
    core::raise_value_error(core::format(
        "The number of quantiles cannot be greater than the number of samples used. Got %lld "
        "quantiles and %lld samples.",
        static_cast<long long>(n_quantiles), static_cast<long long>(subsample)));
  }
  const int64_t n = values.size;
  if (n == 0) {
    core::raise_value_error(
        "Found array with 0 sample(s) (shape=(0, 1)) while a minimum of 1 is required by "
        "QuantileTransformer.");
  }
  // A column of 300 rows with n_quantiles 1000 gets 300 quantiles. The count includes missing
  // rows, so it can exceed the number of fitted rows; percentiles then interpolates between them.
  const int64_t count = std::max<int64_t>(1, std::min(n_quantiles, n));
  std::vector<double> rows = fitted_rows(values, subsample);
  if (rows.empty()) core::raise_value_error("QuantileTransformer cannot be fitted on missing values only.");
  // For sorted rows 10, 20, 30, 40 and a count of 3, the references are 0, 0.5 and 1. The middle
  // one falls at index 1.5, halfway between 20 and 30, so the quantiles are 10, 25 and 40.
  std::vector<double> refs = scaling::linspace01(count);
  std::vector<double> quantiles;
  {
    // Only C++ vectors and the column's buffer are touched in this block; the NumPy draw in
    // fitted_rows needs the GIL and is done by now.
    py::gil_scoped_release release;
    std::sort(rows.begin(), rows.end());
    quantiles = scaling::percentiles(rows, refs);
    if (subsample < n) keep_extremes(values.data, n, quantiles);
  }
  // Results are stored only once all computing has succeeded. quantiles_ comes last because
  // fitted_quantiles takes its presence as the sign of a fitted estimator.
  self.attr("n_quantiles_") = py::int_(count);
  self.attr("references_") = scaled::to_array(std::move(refs));
  self.attr("quantiles_") = scaled::to_array(std::move(quantiles));
  return self;
}

scaling::Quantiles fitted_quantiles(py::handle self) {
  if (!py::hasattr(self, "quantiles_")) scaled::raise_not_fitted("QuantileTransformer");
  scaling::Quantiles q;
  core::Column<double> quantiles = scaled::float64_values(self.attr("quantiles_"), py::str("quantiles_"));
  core::Column<double> refs = scaled::float64_values(self.attr("references_"), py::str("references_"));
  // The maps read both arrays at one index, and their ends: a stored estimator whose arrays are
  // empty or of two lengths is refused before either is read.
  if (quantiles.size == 0 || quantiles.size != refs.size) {
    core::raise_value_error(core::format(
        "QuantileTransformer's fitted quantiles_ holds %lld values and its references_ %lld: a fitted estimator "
        "holds one reference per quantile, at least one of each.",
        static_cast<long long>(quantiles.size), static_cast<long long>(refs.size)));
  }
  // The kernels get their own copies, so they do not depend on the Python arrays while the GIL is
  // released.
  q.quantiles.assign(quantiles.begin(), quantiles.end());
  q.references.assign(refs.begin(), refs.end());
  // The distribution is read at each use, not frozen by fit: the quantiles and references are the
  // same for both, so changing it needs no new fit.
  q.normal = self.attr("output_distribution").cast<std::string>() == "normal";
  return q;
}

// With quantiles 10, 25, 40 and references 0, 0.5, 1, a uniform forward map takes 17.5 to 0.25 and
// the inverse takes 0.25 back to 17.5. A value of 50 lies past the last quantile, maps to 1 and
// comes back as 40.
py::object estimator_apply(py::object self, const Bound& a, bool inverse) {
  scaling::Quantiles q = fitted_quantiles(self);
  core::Column<double> values = scaled::float64_values(a["X"]);
  // The result needs a new array, because float64_values can view the caller's own data without a
  // copy.
  Array out = scaled::new_array(values.size);
  const double* in = values.data;
  double* o = out.mutable_data();
  const int64_t n = values.size;
  {
    py::gil_scoped_release release;
    if (inverse) scaling::quantile_inverse(q, in, n, o);
    else scaling::quantile_forward(q, in, n, o);
  }
  return std::move(out);
}

// --- the transformer -----------------------------------------------------------------------------

void transformer_init(py::object self, const Bound& a, py::handle estimator) {
  // No subsample is passed, so the estimator keeps its default of 10,000. A larger configured
  // n_quantiles passes fit only if a smaller sample lowers it first.
  scaled::init_transformer(self, a, uses().config, [estimator](py::handle config) {
    return estimator(py::arg("n_quantiles") = config.attr("n_quantiles"),
                     py::arg("output_distribution") = config.attr("distribution"));
  });
}

// The count shown is the estimator's current one, so after a fit on a small sample it can be lower
// than the configured one.
py::object transformer_repr(py::object self) {
  py::object est = self.attr("_transformer");
  return scaled::transformer_repr(
      self, py::str("n_quantiles={}, output_distribution=\"{}\"")
                .format(est.attr("n_quantiles"), est.attr("output_distribution")));
}

py::object transformer_fit(py::object self, const Bound& a) {
  // Lowering keeps the quantile count within the capped sample. For a column 5, 5, 5, 5, 7 the cap
  // keeps one 5 and one 7, so an n_quantiles of 1000 becomes 2.
  scaled::fit_estimator(self, a["df"], /*lower_quantiles=*/true);
  py::list names;
  names.append(self.attr("name"));
  self.attr("_transformer").attr("feature_names_in_") = names;
  return a.super().attr("fit")(a["df"]);
}

}  // namespace

PYBIND11_MODULE(quantile, m) {
  uses();

  core::ClassBuilder e(m, "QuantileEstimator", {},
                       "Quantiles of one column and the maps through them, in float64.");
  e.def("__init__",
        {Param("n_quantiles", py::int_(1000)), Param("output_distribution", py::str("uniform")),
         Param("subsample", py::int_(kSubsample))},
        estimator_init)
      .def("fit", {Param("X")}, estimator_fit)
      .def("transform", {Param("X")},
           [](py::object self, const Bound& a) { return estimator_apply(self, a, false); })
      .def("inverse_transform", {Param("X")},
           [](py::object self, const Bound& a) { return estimator_apply(self, a, true); })
      .def_state_eq();
  // No parameters are declared, since estimator_set_params reads whatever keywords it is given
  // from extra_kwargs.
  base::def_kw(e, "set_params", {}, estimator_set_params);
  // The estimator class has to be finished before the transformer is defined, whose constructor
  // calls it.
  py::object estimator = e.finish();
  m.attr("_QuantileTransformer") = estimator;

  core::ClassBuilder t(m, "QuantileTransformer", {uses().transformer},
                       "Maps a continuous column through its quantiles to a uniform or normal "
                       "distribution.");
  // The lambda captures an owning reference to the estimator class; transformer_init receives only
  // a borrowed handle and relies on it.
  t.def("__init__", base::transformer_params().plus({Param("config", py::none())}),
        [estimator](py::object self, const Bound& a) {
          transformer_init(self, a, estimator);
        })
      .def_raw("__repr__", transformer_repr)
      .def("fit", {Param("df")}, transformer_fit);
  scaled::def_column_methods(t);
  t.finish();
}

}  // namespace orvane::transformer::child::quantile
