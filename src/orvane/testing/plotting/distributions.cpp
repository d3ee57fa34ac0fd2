// The visual comparison of an original frame with a synthetic one: `show_distributions` draws a
// grid of cells, one per column (density curves for continuous models, count bars for discrete
// ones), under one figure legend; `df_numpy_dtypes` gives the plain dtypes both frames are cast
// to first; the cross tables and the cells are in distributions/.  Module functions only.
#include <cmath>
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "orvane/testing/plotting/distributions/parts.h"

namespace orvane::testing::plotting::distributions {

const Uses& uses() { return core::loaded<Uses>(); }

namespace {

constexpr const char* kLoggerName = "orvane.testing.plotting.distributions";

// A categorical column as the values it holds: the plain dtype of its categories (numbers that
// cannot hold a missing value float64, truth values objects, once one is missing), objects for
// categories of an extension dtype (intervals, zoned date-times).  The library gives this dtype
// back for a categorical column it learned.
std::string category_values_dtype(py::handle col, py::handle dtype) {
  py::object values = dtype.attr("categories").attr("dtype");
  if (core::truth(uses().is_extension(values))) return "object";
  const char kind = py::dtype::from_args(values).kind();
  if ((kind == 'i' || kind == 'u' || kind == 'b') && core::truth(col.attr("hasnans"))) {
    return kind == 'b' ? "object" : "float64";
  }
  return py::str(values.attr("name"));
}

// One column's plain dtype name: extension numbers become their NumPy dtype (float64 once a
// value is missing), extension texts object, categories the dtype of their values.
std::string plain_dtype(py::handle label, py::handle col) {
  py::object dtype = col.attr("dtype");
  if (!core::truth(uses().is_extension(dtype))) return py::str(dtype.attr("name"));
  if (py::isinstance(dtype, uses().categorical_dtype)) return category_values_dtype(col, dtype);
  if (core::truth(uses().is_numeric(dtype))) {
    if (core::truth(col.attr("hasnans"))) return "float64";
    return py::str(dtype.attr("numpy_dtype").attr("name"));
  }
  if (core::truth(uses().is_string(dtype))) return "object";
  core::raise_value_error("Cannot handle column " + py::str(label).cast<std::string>() +
                          " with dtype: " + py::str(dtype.attr("name")).cast<std::string>());
}

bool holds_no_missing_kind(const std::string& dtype) {
  const char kind = py::dtype(dtype).kind();
  return kind == 'i' || kind == 'u' || kind == 'b';
}

// With `df_other`, so that one mapping casts both frames: a column both frames hold takes the
// other's plain dtype where it holds no value of its own (any dtype holds its missing cells, and
// an empty column read from a file or made before is float64), and becomes float64 where its
// plain dtype cannot hold a missing value and either frame has one.
py::dict mapping(py::object df, py::object other) {
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
  if (!other.is_none() && !pd::is_frame(other)) core::raise_arg_type("df_other", "DataFrame", other);
  py::dict out;
  py::object items = df.attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const bool shared = !other.is_none() && pd::has_column(other, pair[0]);
    const bool empty = pd::length(pair[1]) > 0 && pd::count_na(pair[1]) == pd::length(pair[1]);
    std::string dtype = plain_dtype(pair[0], shared && empty ? pd::column(other, pair[0]) : py::object(pair[1]));
    if (shared && holds_no_missing_kind(dtype) &&
        (core::truth(pair[1].attr("hasnans")) || core::truth(pd::column(other, pair[0]).attr("hasnans")))) {
      dtype = "float64";
    }
    out[pair[0]] = dtype;
  }
  return out;
}

// The columns of `df` that `dtypes` casts, each cast once; the rest are read from the frame as
// they are.  A mapped column the frame lacks is pandas' KeyError, as `astype` with the mapping.
py::dict cast_columns(py::handle df, const py::dict& dtypes) {
  py::dict out;
  for (auto [label, dtype] : dtypes) {
    if (!pd::has_column(df, label)) {
      core::raise(PyExc_KeyError, "Only a column name can be used for the key in a dtype mappings argument. '" +
                                      py::str(label).cast<std::string>() + "' not found in columns.");
    }
    py::object col = pd::column(df, label);
    if (py::str(col.attr("dtype").attr("name")).cast<std::string>() != dtype.cast<std::string>()) {
      out[label] = col.attr("astype")(dtype);
    }
  }
  return out;
}

py::object column_of(py::handle df, const py::dict& cast, py::handle label) {
  if (cast.contains(label)) return cast[label];
  return pd::column(df, label);
}

struct Grid {
  py::object fig, spec;
  int64_t cols;
  bool mask;
  // The frames, and their columns cast to the plain dtypes.
  py::object orig, synth;
  py::dict cast_orig, cast_synth;
};

// The cell numbered `n` of the grid for the column model `model` of column `name`; false when the
// model is of neither kind and gets no cell.
bool draw_cell(const Grid& g, int64_t n, py::handle name, py::handle model, const Bound& a, py::object& last) {
  const bool discrete = py::isinstance(model, uses().discrete_model);
  if (!discrete && !py::isinstance(model, uses().continuous_model)) return false;
  py::object cell = g.fig.attr("add_subplot")(g.spec[py::make_tuple(n / g.cols, n % g.cols)]);
  cell.attr("set_title")(g.mask ? py::str("col_" + std::to_string(n)) : py::str(name));
  py::object test = column_of(g.orig, g.cast_orig, name), synth = column_of(g.synth, g.cast_synth, name);
  if (discrete && py::len(model.attr("categories")) == 0) {
    plot_text_only(py::str("NaN"), cell);
  } else if (discrete) {
    categorical_distribution_plot(test, synth, a["sample_size"], cell);
  } else {
    continuous_distribution_plot(test, synth, a["remove_outliers"], a["sample_size"], cell);
  }
  py::object legend = cell.attr("get_legend")();
  cell.attr("set_xlabel")("");
  if (!legend.is_none()) legend.attr("remove")();
  last = cell;
  return true;
}

// Every argument refused before the metadata, the models or the figure are made.
int64_t checked_cols(const Bound& a) {
  if (!a["figsize"].is_none()) core::check_arg(a["figsize"], "figsize", PyType::Tuple);
  core::check_arg(a["cols"], "cols", PyType::Int);
  core::check_arg(a["sample_size"], "sample_size", PyType::Int);
  check_remove_outliers(real_arg(a["remove_outliers"], "remove_outliers"));
  const int64_t cols = a["cols"].cast<int64_t>();
  if (cols < 1) core::raise_value_error(core::format("cols must be 1 or more, got %lld", static_cast<long long>(cols)));
  if (!pd::is_frame(a["df_orig"])) core::raise_arg_type("df_orig", "DataFrame", a["df_orig"]);
  if (!pd::is_frame(a["df_synth"])) core::raise_arg_type("df_synth", "DataFrame", a["df_synth"]);
  return cols;
}

void show_distributions(const Bound& a) {
  const int64_t cols = checked_cols(a);
  py::object df_orig = a["df_orig"], df_synth = a["df_synth"], df_model = a["df_model"], figsize = a["figsize"];
  if (df_model.is_none()) df_model = uses().model_factory()(uses().meta_extractor.attr("extract")(df_orig));
  // One mapping from both frames: an original column with missing values where the synthetic
  // one has none is not cast to an integer dtype that cannot hold them.
  // A synthetic column the original lacks is refused as pandas' `astype` refuses the mapping.
  py::dict dtypes = mapping(df_synth, df_orig);
  py::dict cast_orig = cast_columns(df_orig, dtypes), cast_synth = cast_columns(df_synth, dtypes);

  const int64_t rows = (static_cast<int64_t>(py::len(df_model)) + cols - 1) / cols;
  if (figsize.is_none() || py::len(figsize) == 0) figsize = py::make_tuple(6 * cols + 2, 5 * rows + 2);
  py::object fig = uses().plt.attr("figure")(py::arg("figsize") = figsize);
  Grid g{fig,
         fig.attr("add_gridspec")(py::arg("nrows") = rows, py::arg("ncols") = cols, py::arg("left") = 0.05,
                                  py::arg("bottom") = 0.05, py::arg("right") = 0.95, py::arg("top") = 0.95,
                                  py::arg("wspace") = 0.2, py::arg("hspace") = 0.3),
         cols, core::truth(a["mask_cols"]), df_orig, df_synth, cast_orig, cast_synth};
  py::object last = py::none();
  int64_t n = 0;
  for (py::handle item : df_model.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (draw_cell(g, n, pair[0], pair[1], a, last)) ++n;
  }
  // No drawn cell, no legend: there is nothing it could name.
  if (!last.is_none()) {
    py::tuple handles = last.attr("get_legend_handles_labels")();
    py::dict prop;
    prop["size"] = 14;
    fig.attr("legend")(handles[0], handles[1], py::arg("loc") = "upper left", py::arg("prop") = prop);
  }
  if (core::truth(a["pdf_stream"])) a["pdf_stream"].attr("savefig")(fig);
}

}  // namespace

PYBIND11_MODULE(distributions, m) {
  uses();
  m.attr("logger") = core::Logger(kLoggerName).logger();
  m.attr("kolmogorov_smirnov_distance") = uses().ks_test(py::arg("check") = uses().sdk_check());

  core::def_function(m, "df_numpy_dtypes", {Param("df"), Param("df_other", py::none())},
                     "Convert all pandas extension types to regular types.",
                     [](const Bound& a) { return mapping(a["df"], a["df_other"]); });
  core::def_function(m, "plot_cross_table", {Param("counts"), Param("title"), Param("ax", py::none())},
                     "Draw one count table as an annotated heat map.",
                     [](const Bound& a) { plot_cross_table(a["counts"], a["title"], a["ax"]); });
  core::def_function(m, "plot_cross_tables",
                     {Param("df_test"), Param("df_synth"), Param("col_a"), Param("col_b"),
                      Param("figsize", py::make_tuple(15.0, 11.0))},
                     "Draw the cross tables of two columns in the original and the synthetic frame side by side.",
                     plot_cross_tables);
  core::def_function(m, "plot_text_only", {Param("text"), Param("ax", py::none())},
                     "Write one text in the middle of an axes.",
                     [](const Bound& a) { plot_text_only(a["text"], a["ax"]); });
  core::def_function(m, "categorical_distribution_plot",
                     {Param("col_test"), Param("col_synth"), Param("sample_size", py::int_(10000)), Param("ax", py::none())},
                     "Draw the category counts of an original and a synthetic column as paired bars.",
                     [](const Bound& a) {
                       categorical_distribution_plot(a["col_test"], a["col_synth"], a["sample_size"], a["ax"]);
                     });
  core::def_function(m, "continuous_distribution_plot",
                     {Param("col_test"), Param("col_synth"), Param("remove_outliers", py::float_(0.0)),
                      Param("sample_size", py::int_(10000)), Param("ax", py::none())},
                     "Draw an original and a synthetic numeric or date-time column as two density curves.",
                     [](const Bound& a) {
                       continuous_distribution_plot(a["col_test"], a["col_synth"], a["remove_outliers"],
                                                    a["sample_size"], a["ax"]);
                     });
  core::def_function(m, "show_distributions",
                     {Param("df_orig"), Param("df_synth"), Param("df_model", py::none()),
                      Param("remove_outliers", py::float_(0.0)), Param("figsize", py::none()), Param("cols", py::int_(2)),
                      Param("sample_size", py::int_(10000)), Param("mask_cols", py::bool_(false)),
                      Param("pdf_stream", py::none())},
                     "Plot comparison plots of all variables in the original and synthetic datasets.",
                     show_distributions);
}

}  // namespace orvane::testing::plotting::distributions
