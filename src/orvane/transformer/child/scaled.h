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
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/scaling.h"

namespace orvane::transformer::child::scaled {

namespace py = pybind11;

// A fresh float64 array that the transformers and estimators write.
using Array = py::array_t<double, py::array::c_style>;

constexpr const char* kExceptions = "orvane.transformer.exceptions";

// The values of a column (or of any array-like an estimator is given) as one contiguous float64
// NumPy array: pandas' missing markers of nullable columns become NaN, and other array-likes are
// read as NumPy reads them as float64, as scikit-learn's estimators read their input.  No copy
// for a float64 column or array.
inline py::object float64_array(py::handle values) {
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
  arr = pd::numpy().attr("asarray")(arr, py::arg("dtype") = "float64");
  if (py::len(arr.attr("shape")) != 1) arr = arr.attr("reshape")(-1);
  return arr;
}

// The same as a native view through the core bridge, valid while the view lives.
inline core::Column<double> float64_values(py::handle values, py::handle name = py::str("X")) {
  return core::float64_column(float64_array(values), core::column_label(name));
}

inline Array new_array(int64_t n) { return Array(static_cast<py::ssize_t>(n)); }

// The column's fitted sample, its sign and a clear refusal of infinities, which no quantile or
// mean can place (missing-value indicators turn them into missing values first).
inline scaling::Sample fitted_sample(py::handle column, py::handle name) {
  core::Column<double> values = float64_values(column, name);
  const double* data = values.data;
  const int64_t n = values.size;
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
  core::Column<double> d = float64_values(draws, py::str("noise"));
  double* v = values.mutable_data();
  for (py::ssize_t i = 0; i < values.size(); ++i) v[i] += d[i];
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

// The column the estimator gives back for the frame: the engine reads float32.
inline py::object transformed(py::handle self, py::handle column) {
  py::object name = self.attr("name");
  py::object values = float64_array(column);
  py::object noise = self.attr("noise");
  if (noise_set(noise)) {
    core::Column<double> view = float64_values(values, name);
    Array noisy = new_array(view.size);
    std::copy(view.begin(), view.end(), noisy.mutable_data());
    add_noise(noisy, noise);
    values = std::move(noisy);
  }
  return self.attr("_transformer").attr("transform")(values).attr("astype")("float32");
}

// The estimator's inverse of a column; a column fitted without negative values comes back
// without them (below a noise's reach, 4 standard deviations, values are 0).
inline py::object restored(py::handle self, py::handle column) {
  py::object name = self.attr("name");
  py::object out = self.attr("_transformer").attr("inverse_transform")(float64_array(column));
  if (!py::bool_(self.attr("_nonnegative"))) return out;
  py::object noise = self.attr("noise");
  const double threshold = noise_set(noise) ? 4.0 * noise.cast<double>() : 0.0;
  core::Column<double> values = float64_values(out, name);
  Array clamped = new_array(values.size);
  double* v = clamped.mutable_data();
  for (int64_t i = 0; i < values.size; ++i) v[i] = values[i] < threshold ? 0.0 : values[i];
  return std::move(clamped);
}

inline py::object transform_column(py::object self, py::object df) {
  return base::column_step(df, {self.attr("name")}, [&](const std::vector<py::object>& columns) {
    return base::Placed().put(self.attr("name"), transformed(self, columns[0]));
  });
}

inline py::object inverse_column(py::object self, py::object df) {
  return base::column_step(df, {self.attr("name")}, [&](const std::vector<py::object>& columns) {
    return base::Placed().put(self.attr("name"), restored(self, columns[0]));
  });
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

// The methods both transformers define alike, after their own: `from_meta`, the frame-level
// transform and inverse, and the declaration of the one column they write: numbers.
inline void def_column_methods(core::ClassBuilder& t) {
  t.def_property("outputs", [](py::object self) {
    py::list out;
    out.append(base::continuous_output(self.attr("name")));
    return out;
  });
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
