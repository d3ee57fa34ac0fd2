// What the parts of `orvane.testing.plotting.distributions` share: the modules they use and the
// functions each part defines for the binding file.
#pragma once

#include "core/module.h"

namespace orvane::testing::plotting::distributions {

struct Uses {
  py::object numpy = core::use("numpy");
  py::object pandas = core::use("pandas");
  py::object plt = core::use("matplotlib.pyplot");
  py::object sns = core::use("seaborn");
  py::object sym_log_norm = core::use("matplotlib.colors", "SymLogNorm");
  py::object real = core::use("numbers", "Real");
  py::object is_datetime = core::use("pandas.api.types", "is_datetime64_any_dtype");
  py::object is_extension = core::use("pandas.api.types", "is_extension_array_dtype");
  py::object is_numeric = core::use("pandas.api.types", "is_numeric_dtype");
  py::object is_string = core::use("pandas.api.types", "is_string_dtype");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
  py::object ks_test = core::use("orvane_insight.metrics", "KolmogorovSmirnovDistanceTest");
  py::object sdk_check = core::use("orvane.common.check", "SDKCheck");
  py::object meta_extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object continuous_model = core::use("orvane.model.base", "ContinuousModel");
  py::object model_factory = core::use("orvane.model.factory", "ModelFactory");
  py::object set_plotting_style = core::use("orvane.testing.plotting.style", "set_plotting_style");
  py::object color_orig = core::use("orvane.testing.plotting.style", "COLOR_ORIG");
  py::object color_synth = core::use("orvane.testing.plotting.style", "COLOR_SYNTH");
  py::object timestamp = core::use("pandas", "Timestamp");
  py::object datetime = core::use("datetime", "datetime");
  py::object sorted = core::use("builtins", "sorted");
  py::object repr = core::use("builtins", "repr");
};
const Uses& uses();

// Tick labels are drawn cut to this many characters.
constexpr size_t kTickLabelLength = 25;

// A float argument: any real number (a bool is one, as Python's float() takes it), else the
// fixed type error naming the argument.
double real_arg(py::handle value, const char* name);
// `remove_outliers` is a share of the values to cut, 0 to 1.
void check_remove_outliers(double share);

// The cells (cells.cpp), with their arguments as the module functions take them.
void plot_text_only(py::object text, py::object ax);
void categorical_distribution_plot(py::object col_test, py::object col_synth, py::object sample_size, py::object ax);
void continuous_distribution_plot(py::object col_test, py::object col_synth, py::object remove_outliers,
                                  py::object sample_size, py::object ax);
// The cross tables (cross.cpp).
void plot_cross_table(py::object counts, py::object title, py::object ax);
void plot_cross_tables(const Bound& a);

}  // namespace orvane::testing::plotting::distributions
