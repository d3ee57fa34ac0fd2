// The standard-scaling transformer: one continuous column scaled to zero mean and unit variance
// and back, fitted on the capped sample of the column.  Python-level classes; the estimator
// (`_StandardScaler`) is a small class of plain numbers whose rules (scaling.h) follow
// scikit-learn 1.2's StandardScaler.
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/scaled.h"

namespace orvane::transformer::child::tovric {
namespace {

using scaled::Array;

// Python objects this module borrows from others, held together so that each is looked up by name
// in one place: the base class that StandardScaler derives from and the config class handed to the
// shared constructor code.
struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object config = core::use("orvane.config", "StandardScalerTransformerConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

// --- the estimator -------------------------------------------------------------------------------

void estimator_init(py::object self, const Bound& a) {
  core::check_arg(a["with_mean"], "with_mean", PyType::Bool);
  core::check_arg(a["with_std"], "with_std", PyType::Bool);
  self.attr("with_mean") = a["with_mean"];
  self.attr("with_std") = a["with_std"];
}

// Reads the attribute afresh at every call and takes its truth value, so a flag changed on the
// instance after fitting takes effect at the next estimator_apply.
bool flag(py::handle self, const char* name) { return py::bool_(self.attr(name)); }

// Learns from the values that are not NaN: X = [1, NaN, 3] leaves rows = [1, 3] and
// n_samples_seen_ = 2. It returns self, so calls can be chained.
py::object estimator_fit(py::object self, const Bound& a) {
  core::Column<double> values = scaled::float64_values(a["X"]);
  std::vector<double> rows;
  rows.reserve(static_cast<size_t>(values.size));
  for (double v : values) {
    if (!std::isnan(v)) rows.push_back(v);
  }
  // The test counts all values, NaN included, so a column of nothing but NaN passes it and is
  // fitted with n_samples_seen_ = 0. Raising here, before any attribute is set, leaves the result
  // of an earlier fit untouched.
  if (values.size == 0) {
    core::raise_value_error(
        "Found array with 0 sample(s) (shape=(0, 1)) while a minimum of 1 is required by "
        "StandardScaler.");
  }
  // estimator_apply takes the presence of this attribute as the sign of a fitted estimator, so it
  // has to be set before the early return below.
  self.attr("n_samples_seen_") = py::int_(rows.size());
  if (!flag(self, "with_mean") && !flag(self, "with_std")) {
    self.attr("mean_") = py::none();
    self.attr("var_") = py::none();
    self.attr("scale_") = py::none();
    return self;
  }
  scaling::Moments mom;
  {
    // The moments are computed from rows, a plain C++ copy, so no Python object is touched while
    // the lock is released.
    py::gil_scoped_release release;
    mom = scaling::moments(rows);
  }
  // The mean is stored even when with_mean is off; estimator_apply decides by the flag, not by
  // whether mean_ is None.
  self.attr("mean_") = py::float_(mom.mean);
  self.attr("var_") = flag(self, "with_std") ? py::object(py::float_(mom.var)) : py::none();
  self.attr("scale_") = flag(self, "with_std") ? py::object(py::float_(mom.scale)) : py::none();
  return self;
}

// Both directions share this loop. With mean 2 and scale 0.5, transform maps 3 to (3 - 2) / 0.5 =
// 2, and the inverse maps 2 to 2 * 0.5 + 2 = 3. NaN passes through the arithmetic as NaN.
py::object estimator_apply(py::object self, const Bound& a, bool inverse) {
  if (!py::hasattr(self, "n_samples_seen_")) scaled::raise_not_fitted("StandardScaler");
  const bool centre = flag(self, "with_mean");
  const bool scale = flag(self, "with_std");
  // mean_ and scale_ are read only when their flag is on, because fit may have stored None there
  // and None does not cast to double.
  const double mean = centre ? self.attr("mean_").cast<double>() : 0.0;
  const double sd = scale ? self.attr("scale_").cast<double>() : 1.0;
  core::Column<double> values = scaled::float64_values(a["X"]);
  Array out = scaled::new_array(values.size);
  const double* in = values.data;
  double* o = out.mutable_data();
  const int64_t n = values.size;
  {
    py::gil_scoped_release release;
    scaling::parallel_for(n, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        double v = in[i];
        // The inverse must undo the steps in reverse order, scale first and then mean; swapping
        // them would also multiply the mean by the scale.
        if (inverse) {
          if (scale) v *= sd;
          if (centre) v += mean;
        } else {
          if (centre) v -= mean;
          if (scale) v /= sd;
        }
        o[i] = v;
      }
    });
  }
  return std::move(out);
}

// --- the transformer -----------------------------------------------------------------------------

void transformer_init(py::object self, const Bound& a, py::handle estimator) {
  // The estimator is built from the config's two flags. The handle captured here is borrowed; the
  // lambda registered for __init__ holds the owning reference.
  scaled::init_transformer(self, a, uses().config, [estimator](py::handle config) {
    return estimator(py::arg("with_mean") = config.attr("with_mean"),
                     py::arg("with_std") = config.attr("with_std"));
  });
}

py::object transformer_repr(py::object self) {
  py::object est = self.attr("_transformer");
  return scaled::transformer_repr(
      self, py::str("with_mean={}, with_std=\"{}\"").format(est.attr("with_mean"), est.attr("with_std")));
}

}  // namespace

PYBIND11_MODULE(tovric, m) {
  uses();

  core::ClassBuilder e(m, "ScalingEstimator", {},
                       "Mean and scale of one column and the maps through them, in float64.");
  e.def("__init__", {Param("with_mean", py::bool_(true)), Param("with_std", py::bool_(true))},
        estimator_init)
      .def("fit", {Param("X")}, estimator_fit)
      .def("transform", {Param("X")},
           [](py::object self, const Bound& a) { return estimator_apply(self, a, false); })
      .def("inverse_transform", {Param("X")},
           [](py::object self, const Bound& a) { return estimator_apply(self, a, true); })
      .def_state_eq();
  // The estimator class has to be finished before the transformer is defined, since the
  // constructor below captures it. The module exposes this same class under a second name,
  // _StandardScaler.
  py::object estimator = e.finish();
  m.attr("_StandardScaler") = estimator;

  core::ClassBuilder t(m, "StandardScaler", {uses().transformer},
                       "Scales a continuous column to zero mean and unit variance.");
  t.def("__init__", base::transformer_params().plus({Param("config", py::none())}),
        [estimator](py::object self, const Bound& a) {
          transformer_init(self, a, estimator);
        })
      .def_raw("__repr__", transformer_repr)
      .def("fit", {Param("df")},
           [](py::object self, const Bound& a) {
             // The estimator is fitted before the base class's fit runs, and the caller receives
             // whatever the base's fit returns.
             scaled::fit_estimator(self, a["df"], /*lower_quantiles=*/false);
             return a.super().attr("fit")(a["df"]);
           });
  scaled::def_column_methods(t);
  t.finish();
}

}  // namespace orvane::transformer::child::tovric
