// The cells of the distribution grid: two density curves of a numeric or date-time column, paired
// count bars of a categorical one, and a text alone.  Each draws into the axes given (pyplot's
// current one when none), its legend on that same axes.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/args.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "orvane/testing/plotting/distributions/parts.h"

namespace orvane::testing::plotting::distributions {
namespace {

constexpr const char* kCantShow = "Column {} cant be shown :: {}";

py::object axes_or_current(py::object ax) { return core::truth(ax) ? ax : uses().plt.attr("gca")(); }

// The y axis' major tick marks of every cell.
void style_y_ticks(py::handle ax) {
  ax.attr("tick_params")("y", py::arg("length") = 3, py::arg("width") = 1, py::arg("which") = "major",
                         py::arg("color") = "#D7E0FE");
}

bool is_datetime(py::handle sr) { return core::truth(uses().is_datetime(sr)); }

py::object sample_of(py::handle sr, py::handle sample_size) {
  py::object n = uses().numpy.attr("minimum")(sample_size, py::len(sr));
  return sr.attr("sample")(py::int_(n));
}

void kde(py::handle values, py::handle ax, py::handle color, const char* label, const py::dict& kde_kws) {
  uses().sns.attr("kdeplot")(values, py::arg("lw") = 1, py::arg("alpha") = 0.5, py::arg("fill") = true,
                             py::arg("color") = color, py::arg("label") = label, py::arg("ax") = ax, **kde_kws);
}

}  // namespace

void check_remove_outliers(double share) {
  if (!(share >= 0.0 && share <= 1.0)) {
    core::raise_value_error(core::format("remove_outliers must lie between 0 and 1, got %g", share));
  }
}

double real_arg(py::handle value, const char* name) {
  if (!py::isinstance(value, uses().real)) core::raise_arg_type(name, "float", value);
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

void plot_text_only(py::object text, py::object ax) {
  core::check_arg(text, "text", PyType::Str);
  if (ax.is_none()) ax = uses().plt.attr("gca")();
  ax.attr("text")(0.5, 0.5, text, py::arg("horizontalalignment") = "center", py::arg("verticalalignment") = "center",
                  py::arg("transform") = ax.attr("transAxes"));
}

void categorical_distribution_plot(py::object col_test, py::object col_synth, py::object sample_size, py::object ax) {
  py::object test = col_test.attr("dropna")(), synth = col_synth.attr("dropna")();
  uses().set_plotting_style();
  if (py::len(test) == 0 || py::len(synth) == 0) return;
  py::object frame = uses().pandas.attr("DataFrame");
  py::object n = py::int_(uses().numpy.attr("min")(py::make_tuple(sample_size, py::len(test), py::len(synth))));
  // One step a statement: each whole-column frame is let go as soon as the next is made, as a
  // chained Python expression does (a C++ temporary would live to the end of the statement, and
  // the allocator then hands the sample fresh pages: measured 40 ms a million rows).
  py::list parts;
  for (auto [side, label] : {std::pair{&test, "orig"}, std::pair{&synth, "synth"}}) {
    py::object part = frame(*side);
    part = part.attr("assign")(py::arg("dataset") = label);
    part = part.attr("sample")(n);
    parts.append(part);
  }
  py::object stacked = uses().pandas.attr("concat")(parts);
  py::object x = col_test.attr("name");
  py::dict palette;
  palette["orig"] = uses().color_orig;
  palette["synth"] = uses().color_synth;
  ax = uses().sns.attr("countplot")(py::arg("x") = x, py::arg("hue") = "dataset", py::arg("data") = stacked,
                                    py::arg("lw") = 1, py::arg("alpha") = 0.7, py::arg("palette") = palette,
                                    py::arg("ax") = ax);
  // Underscored labels keep the outline layer out of the legend.
  stacked["dataset"] = stacked["dataset"].attr("radd")("_");
  py::dict outline;
  outline["_orig"] = uses().color_orig;
  outline["_synth"] = uses().color_synth;
  ax = uses().sns.attr("countplot")(py::arg("x") = x, py::arg("hue") = "dataset", py::arg("data") = stacked,
                                    py::arg("linewidth") = 1, py::arg("palette") = outline, py::arg("fill") = false,
                                    py::arg("ax") = ax);
  // seaborn takes the outline colour of unfilled bars from the theme, not from the palette: the
  // outlines get their data set's colour here.
  for (py::handle bars : py::list(ax.attr("containers"))) {
    py::object label = bars.attr("get_label")();
    if (!outline.contains(label)) continue;
    py::object color = outline[label];
    for (py::handle patch : bars) patch.attr("set_edgecolor")(color);
  }
  py::list tick_labels = ax.attr("get_xticklabels")();
  for (py::handle label : tick_labels) {
    py::str text = label.attr("get_text")();
    label.attr("set_text")(text[py::slice(0, kTickLabelLength, 1)]);
  }
  ax.attr("set_xticklabels")(tick_labels, py::arg("rotation") = 15, py::arg("ha") = "right");
  style_y_ticks(ax);
  ax.attr("legend")();
}

void continuous_distribution_plot(py::object col_test, py::object col_synth, py::object remove_outliers,
                                  py::object sample_size, py::object ax) {
  const double share = real_arg(remove_outliers, "remove_outliers");
  check_remove_outliers(share);
  ax = axes_or_current(ax);
  uses().set_plotting_style();
  // Each whole-column step replaces the last, so that no column copy outlives its use (see the
  // categorical cell).
  const bool dates = is_datetime(col_test) || is_datetime(col_synth);
  py::object to_datetime = uses().pandas.attr("to_datetime");
  auto converted = [&](py::object col) {
    col = col.attr("dropna")();
    col = dates ? to_datetime(col, py::arg("errors") = "coerce") : pd::to_numeric(col, "coerce");
    return col.attr("dropna")();
  };
  py::object test = converted(col_test), synth = converted(col_synth);
  if (py::len(test) == 0 || py::len(synth) == 0) return;
  test = sample_of(test, sample_size);
  synth = sample_of(synth, sample_size);

  py::list percentiles;
  percentiles.append(100.0 * share * 0.5);
  percentiles.append(100.0 - 100.0 * share * 0.5);
  py::object clip = uses().numpy.attr("percentile")(test, percentiles);
  py::object lower = clip[py::int_(0)], upper = clip[py::int_(1)];
  if (lower.equal(upper)) {
    lower = test.attr("min")();
    upper = test.attr("max")();
    clip = py::make_tuple(lower, upper);
  }
  test = pd::select(test, pd::both(pd::compare(test, lower, Py_GE), pd::compare(test, upper, Py_LE)));
  synth = pd::select(synth, pd::both(pd::compare(synth, lower, Py_GE), pd::compare(synth, upper, Py_LE)));
  const bool test_dates = is_datetime(test);
  py::dict kde_kws;
  if (!test_dates && test.attr("nunique")().cast<int64_t>() >= 2 && synth.attr("nunique")().cast<int64_t>() >= 2) {
    kde_kws["clip"] = clip;
  }
  try {
    kde(test, ax, uses().color_orig, "orig", kde_kws);
    kde(synth, ax, uses().color_synth, "synth", kde_kws);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::str message = py::str(kCantShow).format(col_test.attr("name"), py::str(e.value()));
    core::Logger("orvane.testing.plotting.distributions").error(message.cast<std::string>());
  }
  if (test_dates) {
    ax.attr("set_xticks")(ax.attr("get_xticks")());
    py::object tick_labels = ax.attr("get_xticklabels")();
    ax.attr("set_xticklabels")(tick_labels, py::arg("rotation") = 45, py::arg("ha") = "right");
  }
  style_y_ticks(ax);
  ax.attr("legend")();
}

}  // namespace orvane::testing::plotting::distributions
