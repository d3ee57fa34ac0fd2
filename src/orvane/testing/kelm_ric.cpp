// The time-series assessment: `KelmricAssessor` sets the original and the synthetic entity
// series of a trained time-series synthesizer side by side, as series grids and as grids of
// scaled lagged correlations between entities.  A Python-level class; the windowed correlations
// are computed natively.  Loading the module applies the plotting style.
#include <cmath>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyobject.h"

namespace orvane::testing::kelm_ric {
namespace {

// The Python objects this module calls into, reached through uses(). The module body asks for them
// first, since the base class of KelmricAssessor is one of them.
struct Uses {
  py::object assessor = core::use("orvane.testing.assessor", "Assessor");
  py::object numpy = core::use("numpy");
  py::object pandas = core::use("pandas");
  py::object builtins = core::use("builtins");
  py::object discrete = core::use("orvane.model.base", "DiscreteModel");
  py::object continuous = core::use("orvane.model.base", "ContinuousModel");
  py::object dtypes = core::use("orvane.testing.plotting.distributions", "df_numpy_dtypes");
  py::object series = core::use("orvane.testing.plotting.series");  // its grid read at the call
  py::object axes_grid = core::use("orvane.util.plotting", "axes_grid");
  py::object style = core::use("orvane.testing.plotting.style", "set_plotting_style");
  py::object plt = core::use("matplotlib.pyplot");
};
const Uses& uses() { return core::loaded<Uses>(); }

// --- the windowed correlation -------------------------------------------------------------------

// Pearson's coefficient of two windows as NumPy's corrcoef forms it (deviations from the means,
// each covariance divided by both deviations, clipped to [-1, 1]); NaN for a window without
// variance or with a missing value.
double window_correlation(const double* x, const double* y, int64_t w) {
  double mx = 0.0, my = 0.0;
  for (int64_t i = 0; i < w; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(w);
  my /= static_cast<double>(w);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int64_t i = 0; i < w; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  const double d = static_cast<double>(w - 1);
  // A window whose deviations are all 0 gives 0 / 0 here, hence NaN; so does w = 1, where d is 0.
  double c = (sxy / d) / std::sqrt(sxx / d) / std::sqrt(syy / d);
  // NaN has to leave before the clipping: std::min(1.0, NaN) returns 1.0, so a constant window
  // would count as a perfect correlation.
  if (std::isnan(c)) return c;
  return std::max(-1.0, std::min(1.0, c));
}

// The mean correlation per lag over the samples that are not NaN; `offsets` is lags × samples.
std::vector<double> mean_correlations(const double* x, const double* y, const int64_t* offsets, int64_t lags,
                                      int64_t samples, int64_t window) {
  // A lag for which no sample gives a number keeps this NaN, so the result still has one entry per
  // lag.
  std::vector<double> out(static_cast<size_t>(lags), std::nan(""));
  for (int64_t l = 0; l < lags; ++l) {
    double sum = 0.0;
    int64_t n = 0;
    for (int64_t s = 0; s < samples; ++s) {
      const int64_t o = offsets[l * samples + s];
      // The window of x starts l steps after that of y, so lag l pairs x at time t + l with y at
      // time t. Swapping x and y therefore gives a different result.
      const double c = window_correlation(x + o + l, y + o, window);
      if (!std::isnan(c)) {
        sum += c;
        ++n;
      }
    }
    if (n > 0) out[static_cast<size_t>(l)] = sum / static_cast<double>(n);
  }
  return out;
}

// Goes through __index__, so NumPy integers are accepted while a float such as 5.0 is refused
// rather than truncated.
int64_t int_of(py::handle v) { return core::steal(PyNumber_Index(v.ptr())).cast<int64_t>(); }

// Lags and offsets follow the shorter series, so that two entities of different lengths are
// compared over the part they share; with equal lengths the draws are the plain rule's.
py::object scaled_correlation(const Bound& a) {
  py::object np = uses().numpy;
  // The native loop walks raw pointers, so both series must be contiguous float64.
  py::array_t<double> x = np.attr("ascontiguousarray")(a["x"], py::arg("dtype") = "float64");
  py::array_t<double> y = np.attr("ascontiguousarray")(a["y"], py::arg("dtype") = "float64");
  const int64_t window = int_of(a["window"]), samples = int_of(a["num_samples"]);
  const int64_t length = std::min<int64_t>(x.shape(0), y.shape(0));
  int64_t lags = int_of(a["lags"]);
  // The cap leaves the largest lag at least one possible start. With length 30, window 5 and 100
  // lags asked for, lags becomes 24 and smallest_num_windows is 30 - 24 - 5 = 1, the least upper
  // limit randint accepts.
  if (length - window - 1 < lags) lags = length - window - 1;
  // A series too short for even lag 0 gives an empty array, not an error; show_auto_associations
  // relies on this to leave the cell empty.
  if (lags <= 0) return np.attr("array")(py::list(), py::arg("dtype") = "float64");
  const int64_t smallest_num_windows = length - lags - window;
  py::list draws;
  py::object randint = np.attr("random").attr("randint");
  // One row of starts per lag, with the upper limit excluded. The draws come from NumPy's global
  // generator, so their order, smallest range first, decides what a given seed yields.
  for (int64_t n = smallest_num_windows; n < smallest_num_windows + lags; ++n) {
    draws.append(randint(0, n, py::arg("size") = samples));
  }
  // After the reversal row 0 has the widest range and each further lag one start fewer, which
  // keeps x + o + l inside the series. In the example above, row 0 draws from 0..23 and row 23 can
  // only draw 0, so its x window covers 23..27 of 30.
  draws.attr("reverse")();
  // The cast fixes the element type the native loop reads, since NumPy's default integer is not 64
  // bits wide on every platform.
  py::array_t<int64_t> offsets =
      np.attr("ascontiguousarray")(np.attr("array")(draws).attr("reshape")(lags, samples), py::arg("dtype") = "int64");
  std::vector<double> out;
  {
    // No Python object is touched in this block; the arrays behind the pointers are kept alive by
    // the locals above.
    py::gil_scoped_release free;
    out = mean_correlations(x.data(), y.data(), offsets.data(), lags, samples, window);
  }
  py::array_t<double> result(static_cast<ssize_t>(out.size()));
  std::copy(out.begin(), out.end(), result.mutable_data());
  return std::move(result);
}

// --- the assessor -------------------------------------------------------------------------------

void check_list(py::handle v, const char* name) { core::check_arg(v, name, PyType::List, /*none_ok=*/true); }

// The frame given to set_indices is a cast copy, so changes made to it there do not reach the
// caller's frame.
py::object stored(py::handle df, const py::dict& dtypes, py::handle df_meta) {
  return df_meta.attr("set_indices")(df.attr("astype")(dtypes).attr("copy")());
}

// Takes the index names, metadata and models from the synthesizer, stores both frames under common
// dtypes, and settles which columns and entities the plots use by default.
void assessor_init(py::object self, const Bound& a) {
  const Uses& u = uses();
  check_list(a["identifiers"], "identifiers");
  py::object synth = a["synth"], df_orig = a["df_orig"], df_synth = a["df_synth"];
  self.attr("id_idx") = synth.attr("id_idx");
  self.attr("time_idx") = synth.attr("time_idx");
  py::object df_meta = synth.attr("df_meta");
  // Both index names are written onto the synthesizer's metadata object, with no copy made here,
  // before stored passes the frames to its set_indices.
  df_meta.attr("id_index") = synth.attr("id_idx");
  df_meta.attr("time_index") = synth.attr("time_idx");
  self.attr("df_meta") = df_meta;
  // One mapping from both frames: a column with missing values in either frame is cast so that
  // both can hold them.
  py::dict dtypes = u.dtypes(df_synth, df_orig);
  self.attr("df_orig") = stored(df_orig, dtypes, df_meta);
  self.attr("df_synth") = stored(df_synth, dtypes, df_meta);
  py::list models = synth.attr("df_model_kelm_ric").attr("children");
  py::list categorical, continuous;
  // Columns are sorted by the type of their model, in the order of the children; a model of
  // neither type lands in neither list. The continuous list is also what show_auto_associations
  // accepts and its default.
  for (py::handle model : models) {
    if (py::isinstance(model, u.discrete)) categorical.append(model.attr("name"));
  }
  for (py::handle model : models) {
    if (py::isinstance(model, u.continuous)) continuous.append(model.attr("name"));
  }
  self.attr("categorical") = categorical;
  self.attr("continuous") = continuous;
  py::object identifiers = a["identifiers"];
  // Only None derives the entities; a given list, even an empty one, is used as it stands.
  if (identifiers.is_none()) {
    // The entities of both frames, in the order they first appear in the original frame, so
    // that figures repeat across processes.
    py::object id_idx = synth.attr("id_idx");
    py::object in_synth = u.builtins.attr("set")(df_synth[id_idx].attr("unique")());
    py::list shared;
    // With b, a, c in the original and a, b, d in the synthetic frame, the result is b, a. The set
    // serves membership tests only, as its own order is not stable.
    for (py::handle id : df_orig[id_idx].attr("unique")()) {
      if (in_synth.contains(id)) shared.append(id);
    }
    identifiers = shared;
  }
  self.attr("identifiers") = u.pandas.attr("Index")(identifiers, py::arg("name") = synth.attr("id_idx"));
  // The base initializer sets df_meta again, to the same object as above.
  a.super().attr("__init__")(py::arg("df_meta") = df_meta);
}

// Draws a single line and returns None; x, when given, must offer .values as a pandas Series does.
py::object plot_series(const Bound& a) {
  py::object ax = a["ax"];
  if (!core::truth(ax)) ax = uses().plt.attr("gca")();
  py::object y = a["y"];
  py::object x = a["x"].is_none() ? uses().numpy.attr("arange")(0, py::len(y), 1) : a["x"].attr("values");
  // Entries that cannot be read as numbers become NaN, which Matplotlib leaves as gaps in the
  // line.
  py::object values = uses().pandas.attr("to_numeric")(y, py::arg("errors") = "coerce");
  // Fewer than two points make no line, so the axes get neither a plot nor new tick settings.
  if (py::len(values) < 2) return py::none();
  ax.attr("plot")(x, values, **a.extra_kwargs());
  // Runs after the plot call, because drawing the line can move the axis limits and with them the
  // ticks.
  ax.attr("set_xticks")(ax.attr("get_xticks")(), ax.attr("get_xticklabels")(), py::arg("rotation") = 45,
                        py::arg("fontsize") = 5, py::arg("ha") = "right");
  return py::none();
}

// Without a figsize no figure is made here and the grid function receives None as its axes.
void show_series(py::object self, const Bound& a) {
  check_list(a["columns"], "columns");
  py::object ax = py::none();
  if (!a["figsize"].is_none()) {
    py::tuple made = uses().plt.attr("subplots")(py::arg("figsize") = a["figsize"]);
    ax = made[1];
  }
  // The grid function gets the entity and time levels as ordinary columns; reset_index returns new
  // frames, so the stored ones keep their index.
  py::tuple frames = py::make_tuple(self.attr("df_orig").attr("reset_index")(), self.attr("df_synth").attr("reset_index")());
  uses().series.attr("plot_multi_index_dataframes")(
      frames, self.attr("df_meta"), py::arg("columns_to_plot") = a["columns"],
      py::arg("categories_to_group_plots") = self.attr("identifiers").attr("to_list")(), py::arg("ax") = ax);
}

// Each entity's series of a column in a frame, gaps filled forward then backward, once per
// entity rather than once per cell.  Half-precision floats are widened first: pandas fills only
// 32- and 64-bit floats, and the correlations read float64 anyway.
py::list entity_series(py::handle df, py::handle col, py::handle identifiers) {
  py::object slicer = uses().pandas.attr("IndexSlice");
  const bool half = pd::dtype_name(pd::column(df, col)) == "float16";
  py::list out;
  for (py::handle id : identifiers) {
    // Selects every row of one entity through the first index level, which requires the stored
    // frames to be indexed by entity and then time.
    py::object sr = df.attr("loc")[py::make_tuple(slicer[py::make_tuple(id, py::slice(py::none(), py::none(), py::none()))], col)];
    if (half) sr = sr.attr("astype")("float64");
    // The backward pass only matters for leading gaps: NaN, 2, NaN, 4 becomes NaN, 2, 2, 4 and
    // then 2, 2, 2, 4. A series with no value at all stays NaN, and so do its correlations.
    out.append(sr.attr("fillna")(py::arg("method") = "ffill").attr("fillna")(py::arg("method") = "bfill").attr("values"));
  }
  return out;
}

// Draws one block per column, each an entity-by-entity grid of stem plots with original and
// synthetic correlations in the same cell.
void show_auto_associations(py::object self, const Bound& a) {
  const Uses& u = uses();
  check_list(a["columns"], "columns");
  py::list continuous = self.attr("continuous");
  py::list columns = a["columns"].is_none() || py::len(a["columns"]) == 0 ? continuous : py::list(a["columns"]);
  // All names are checked before the figure is created, so a wrong one leaves no half-drawn figure
  // behind.
  for (py::handle col : columns) {
    if (!continuous.contains(col)) {
      core::raise(PyExc_ValueError, py::str("The provided column '{}' is not a continuous column.").format(col));
    }
  }
  const size_t rows = py::len(columns);
  // Height in inches: 8 per column plus 3 for the margins. Two columns give 19, with 1 inch below
  // the grid, 2 above it for the titles, and 16 for the blocks and the space between them.
  const double h = 8.0 * static_cast<double>(rows) + 3.0;
  py::object fig = u.plt.attr("figure")(py::arg("figsize") = py::make_tuple(20, h));
  py::object gs = fig.attr("add_gridspec")(py::arg("nrows") = rows, py::arg("ncols") = 1, py::arg("left") = 0.05,
                                           py::arg("bottom") = 1.0 / h, py::arg("right") = 0.95,
                                           py::arg("top") = (h - 2.0) / h, py::arg("wspace") = 0, py::arg("hspace") = 0.2);
  py::object identifiers = self.attr("identifiers");
  py::list ids = identifiers.attr("to_list")();
  const int64_t max_diff = int_of(a["max_diff"]);
  py::object lag_positions = u.numpy.attr("array")(u.builtins.attr("range")(max_diff));
  // The synthetic stems stand 0.2 to the right, so that they do not cover the original ones at the
  // same lag.
  py::object shifted = lag_positions + py::float_(0.2);
  py::object df_orig = self.attr("df_orig"), df_synth = self.attr("df_synth");
  // Looked up on self, so an override in a subclass takes effect; being a static method, it is
  // called without self.
  py::object correlation = self.attr("scaled_correlation");
  for (size_t r = 0; r < rows; ++r) {
    py::object col = columns[r];
    py::object cell_ax = fig.attr("add_subplot")(gs[py::int_(r)]);
    cell_ax.attr("set_title")(col, py::arg("fontsize") = 16, py::arg("pad") = 32);
    cell_ax.attr("set_axis_off")();
    py::list grid = u.axes_grid(cell_ax, ids, ids, py::arg("wspace") = 0.0, py::arg("hspace") = 0.0);
    // For a single entity the grid is wrapped in a one-element list, so that grid[i][j] below
    // still takes two indices.
    if (identifiers.attr("nunique")().equal(py::int_(1))) grid = py::list(py::make_tuple(grid));
    // Filled once per column and reused by all cells: five entities need 10 series here, where
    // filling them in each of the 25 cells would take 100.
    py::list orig = entity_series(df_orig, col, ids), synth = entity_series(df_synth, col, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      for (size_t j = 0; j < ids.size(); ++j) {
        py::object cell = grid[i][py::int_(j)];
        py::object kw_window = a["window"], kw_samples = a["num_samples"];
        // The row entity is passed as x and so is the one shifted later by the lag; cells (i, j)
        // and (j, i) show the two directions of a pair. The two calls draw their window starts
        // separately.
        py::object c_orig = correlation(orig[i], orig[j], py::arg("window") = kw_window, py::arg("lags") = a["max_diff"],
                                        py::arg("num_samples") = kw_samples);
        py::object c_synth = correlation(synth[i], synth[j], py::arg("window") = kw_window,
                                         py::arg("lags") = a["max_diff"], py::arg("num_samples") = kw_samples);
        // A series too short for a window pair, or no lag asked for, leaves its stems out: the
        // cell stays empty (Matplotlib cannot draw a stem plot of no points).
        const int64_t n_orig = std::min<int64_t>(py::len(c_orig), py::len(lag_positions));
        if (n_orig > 0) {
          cell.attr("stem")(lag_positions[py::slice(0, n_orig, 1)], c_orig[py::slice(0, n_orig, 1)],
                            py::arg("linefmt") = "C0-");
        }
        const int64_t n_synth = std::min<int64_t>(py::len(c_synth), py::len(lag_positions));
        if (n_synth > 0) {
          cell.attr("stem")(shifted[py::slice(0, n_synth, 1)], c_synth[py::slice(0, n_synth, 1)],
                            py::arg("linefmt") = "C1:");
        }
        // Keeps axis labels on the outer cells only, as the cells touch each other.
        cell.attr("label_outer")();
      }
    }
  }
  fig.attr("suptitle")("Autocorrelation", py::arg("fontweight") = "bold", py::arg("fontsize") = 24);
}

constexpr const char* kDoc =
    "Compares the original and the synthetic entity series of a trained time-series synthesizer:\n"
    "series grids side by side, and grids of scaled lagged correlations between entities.";

}  // namespace

PYBIND11_MODULE(kelm_ric, m) {
  const Uses& u = uses();
  core::ClassBuilder b(m, "KelmricAssessor", {u.assessor}, kDoc);
  b.def("__init__", {Param("synth"), Param("df_orig"), Param("df_synth"), Param("identifiers", py::none())},
        assessor_init);
  // plot_series is assembled by hand because it takes extra keywords, which go on to Matplotlib's
  // plot. It is bound as a non-method, since a static method receives no self.
  core::Signature plot_sig("plot_series", {Param("y"), Param("x", py::none()), Param("ax", py::none())},
                           /*is_method=*/false, /*var_args=*/false, /*var_kwargs=*/true);
  // The signature is captured by value, so it lives as long as the Python function that binds its
  // arguments with it.
  py::cpp_function plot_fn(
      [plot_sig](py::args args, py::kwargs kwargs) { return plot_series(plot_sig.bind(args, kwargs)); },
      py::name("plot_series"));
  core::detail::set_signature(plot_fn, plot_sig.text(),
                              "Draws y as a line over x (its positions by default) into ax (the current axes by "
                              "default).");
  b.attr("plot_series", py::staticmethod(plot_fn));
  b.def_staticmethod("scaled_correlation",
                     {Param("x"), Param("y"), Param("window", py::int_(20)), Param("lags", py::int_(100)),
                      Param("num_samples", py::int_(50))},
                     scaled_correlation, "The scaled lagged correlations of two series over sliding windows.");
  b.def("show_series", {Param("columns", py::none()), Param("figsize", py::none())},
        [](py::object self, const Bound& a) { show_series(self, a); },
        "Draws one cell per entity with the original and the synthetic series.");
  b.def("show_auto_associations",
        {Param("columns", py::none()), Param("max_diff", py::int_(30)), Param("window", py::int_(5)),
         Param("num_samples", py::int_(50))},
        [](py::object self, const Bound& a) { show_auto_associations(self, a); },
        "Draws the scaled lagged correlations of entity pairs, original against synthetic.");
  b.finish();
  // Comes last, so a failure while the class is being built leaves the plotting style unapplied.
  u.style();
}

}  // namespace orvane::testing::kelm_ric
