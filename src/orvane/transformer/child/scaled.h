// What the quantile and standard-scaling transformers share around their estimators: the fit on
// the capped sample with optional noise, the transform to the engine's float32 input and the
// inverse back to float64 with the zero clamp of non-negative columns.  The estimators work in
// float64, so amounts and epoch seconds keep their digits through the round trip; only the
// transformed column, which the network reads, is float32.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/scaling.h"

namespace orvane::transformer::child::scaled {

namespace py = pybind11;

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kExceptions = "orvane.transformer.exceptions";

// The values of a column (or any array-like) as a contiguous float64 array; pandas' missing
// markers of nullable columns become NaN.  No copy for a float64 column.
inline Array float64_values(py::handle values) {
  py::object arr;
  if (pd::is_series(values) || pd::is_index(values)) {
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, pd::numpy().attr("dtype"))) {
      arr = values.attr("to_numpy")();
    } else {
      arr = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
    }
  } else if (pd::is_frame(values)) {
    arr = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
  } else {
    arr = py::reinterpret_borrow<py::object>(values);
  }
  Array out = Array::ensure(arr);
  if (!out) throw py::error_already_set();
  if (out.ndim() != 1) out = Array::ensure(out.attr("reshape")(-1));
  return out;
}

inline Array new_array(int64_t n) { return Array(static_cast<py::ssize_t>(n)); }

// The column's fitted sample, its sign and a clear refusal of infinities, which no quantile or
// mean can place (missing-value indicators turn them into missing values first).
inline scaling::Sample fitted_sample(py::handle column, py::handle name) {
  Array values = float64_values(column);
  const double* data = values.data();
  const int64_t n = values.size();
  scaling::Sample sample;
  {
    py::gil_scoped_release release;
    sample = scaling::capped_sample(data, n);
  }
  if (sample.has_infinite) {
    core::raise(PyExc_ValueError,
                py::str("Column {!r} holds an infinite value, which cannot be scaled; turn "
                        "infinities into missing values first (NanTransformer does).")
                    .format(name));
  }
  return sample;
}

inline Array to_array(std::vector<double>&& values) {
  Array out = new_array(static_cast<int64_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

inline bool noise_set(py::handle noise) {
  return !noise.is_none() && py::bool_(py::reinterpret_borrow<py::object>(noise));
}

// One draw of the library's global NumPy generator per element, added in place; NaN stays NaN.
inline void add_noise(Array& values, py::handle noise) {
  py::object draws = pd::numpy().attr("random").attr("normal")(
      py::arg("loc") = 0, py::arg("scale") = noise, py::arg("size") = values.size());
  Array d = float64_values(draws);
  double* v = values.mutable_data();
  const double* e = d.data();
  for (py::ssize_t i = 0; i < values.size(); ++i) v[i] += e[i];
}

// The fit shared by both transformers: the sign, the capped sample, the optional lowering of the
// quantile count, the noise, the estimator's fit.
inline void fit_estimator(py::object self, py::object df, bool lower_quantiles) {
  py::object name = self.attr("name");
  py::object column = df.attr("__getitem__")(name);
  scaling::Sample sample = fitted_sample(column, name);
  self.attr("_nonnegative") = py::bool_(sample.nonnegative);
  if (sample.values.empty()) {
    core::raise(PyExc_ValueError,
                py::str("Column {!r} has no value to fit on: every row is missing.").format(name));
  }
  const int64_t size = static_cast<int64_t>(sample.values.size());
  Array values = to_array(std::move(sample.values));
  py::object estimator = self.attr("_transformer");
  if (lower_quantiles && size < estimator.attr("n_quantiles").cast<int64_t>()) {
    estimator = estimator.attr("set_params")(py::arg("n_quantiles") = size);
    self.attr("_transformer") = estimator;
  }
  py::object noise = self.attr("noise");
  if (noise_set(noise)) add_noise(values, noise);
  estimator.attr("fit")(values);
}

inline py::object replace_column(py::object df, py::handle name, py::handle values) {
  pd::set_column(df, name, pd::series(values, name, df.attr("index")));
  return df;
}

inline py::object transform_column(py::object self, py::object df) {
  py::object name = self.attr("name");
  Array values = float64_values(df.attr("__getitem__")(name));
  py::object noise = self.attr("noise");
  if (noise_set(noise)) {
    values = Array::ensure(values.attr("copy")());
    add_noise(values, noise);
  }
  py::object out = self.attr("_transformer").attr("transform")(values);
  return replace_column(df, name, out.attr("astype")("float32"));
}

inline py::object inverse_column(py::object self, py::object df) {
  py::object name = self.attr("name");
  Array values = float64_values(df.attr("__getitem__")(name));
  Array out = Array::ensure(self.attr("_transformer").attr("inverse_transform")(values));
  if (py::bool_(self.attr("_nonnegative"))) {
    py::object noise = self.attr("noise");
    const double threshold = noise_set(noise) ? 4.0 * noise.cast<double>() : 0.0;
    double* v = out.mutable_data();
    for (py::ssize_t i = 0; i < out.size(); ++i) {
      if (v[i] < threshold) v[i] = 0.0;
    }
  }
  return replace_column(df, name, out);
}

// The constructor both transformers share: the checked name to the base, the configuration (a
// fresh `default_config()` where none is given), the estimator `make_estimator(config)` builds
// and the configuration's noise.
template <typename MakeEstimator>
void init_transformer(py::object self, const core::Bound& a, py::handle default_config,
                      MakeEstimator make_estimator) {
  core::check_arg(a["name"], "name", core::PyType::Str);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  py::object config = a["config"];
  if (config.is_none()) config = default_config();
  self.attr("_transformer") = make_estimator(config);
  self.attr("noise") = config.attr("noise");
}

// `<class>(name="<name>", <estimator>, noise=<noise>)`, `estimator` being the transformer's own
// account of its estimator's parameters.
inline py::object transformer_repr(py::handle self, py::handle estimator) {
  return py::str("{}(name=\"{}\", {}, noise={})")
      .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), estimator,
              self.attr("noise"));
}

// The methods both transformers define alike, after their own: `from_meta` and the frame-level
// transform and inverse.
inline void def_column_methods(core::ClassBuilder& t) {
  t.def_classmethod("from_meta", {core::Param("meta"), core::Param("config", py::none())},
                    [](py::object cls, const core::Bound& a) {
                      return cls(a["meta"].attr("name"), py::arg("config") = a["config"]);
                    });
  base::def_kw(t, "transform", base::frame_params(),
               [](py::object self, const core::Bound& a) { return transform_column(self, a["df"]); });
  base::def_kw(t, "inverse_transform", base::frame_params(),
               [](py::object self, const core::Bound& a) { return inverse_column(self, a["df"]); });
}

// The estimator's error for use before fit, in scikit-learn's words.
[[noreturn]] inline void raise_not_fitted(const char* estimator) {
  core::raise_library(kExceptions, "TransformerNotFitError",
                      core::format("This %s instance is not fitted yet. Call 'fit' with appropriate "
                                   "arguments before using this estimator.",
                                   estimator));
}

}  // namespace orvane::transformer::child::scaled
