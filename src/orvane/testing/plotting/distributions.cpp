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

// One column's plain dtype name: extension numbers become their NumPy dtype (float64 once a
// value is missing), extension texts object.
std::string plain_dtype(py::handle label, py::handle col) {
  py::object dtype = col.attr("dtype");
  if (!core::truth(uses().is_extension(dtype))) return py::str(dtype.attr("name"));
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

// With `df_other`, a column both frames hold becomes float64 where its plain dtype cannot hold a
// missing value and either frame has one, so that one mapping casts both frames.
py::dict df_numpy_dtypes(const Bound& a) {
  py::object df = a["df"], other = a["df_other"];
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
  if (!other.is_none() && !pd::is_frame(other)) core::raise_arg_type("df_other", "DataFrame", other);
  py::dict out;
  py::object items = df.attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    std::string dtype = plain_dtype(pair[0], pair[1]);
    if (!other.is_none() && holds_no_missing_kind(dtype) && pd::has_column(other, pair[0]) &&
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

void show_distributions(const Bound& a) {
  py::object df_orig = a["df_orig"], df_synth = a["df_synth"], df_model = a["df_model"], figsize = a["figsize"];
  if (!figsize.is_none()) core::check_arg(figsize, "figsize", PyType::Tuple);
  core::check_arg(a["cols"], "cols", PyType::Int);
  core::check_arg(a["sample_size"], "sample_size", PyType::Int);
  const double share = real_arg(a["remove_outliers"], "remove_outliers");
  check_remove_outliers(share);
  const int64_t cols = a["cols"].cast<int64_t>();
  if (cols < 1) core::raise_value_error(core::format("cols must be 1 or more, got %lld", static_cast<long long>(cols)));
  if (!pd::is_frame(df_orig)) core::raise_arg_type("df_orig", "DataFrame", df_orig);
  if (!pd::is_frame(df_synth)) core::raise_arg_type("df_synth", "DataFrame", df_synth);

  if (df_model.is_none()) {
    py::object meta = uses().meta_extractor.attr("extract")(df_orig);
    df_model = uses().model_factory()(meta);
  }
  // One mapping from both frames: an original column with missing values where the synthetic
  // one has none is not cast to an integer dtype that cannot hold them.
  py::dict dtypes = df_numpy_dtypes(core::Signature("df_numpy_dtypes", {Param("df"), Param("df_other")}, false)
                                        .bind(py::make_tuple(df_synth, df_orig), py::kwargs()));
  py::dict orig_dtypes;
  for (auto [label, dtype] : dtypes) {
    if (pd::has_column(df_orig, label)) orig_dtypes[label] = dtype;
  }
  py::dict cast_orig = cast_columns(df_orig, orig_dtypes), cast_synth = cast_columns(df_synth, dtypes);

  const int64_t rows = (static_cast<int64_t>(py::len(df_model)) + cols - 1) / cols;
  if (figsize.is_none() || py::len(figsize) == 0) figsize = py::make_tuple(6 * cols + 2, 5 * rows + 2);
  py::object fig = uses().plt.attr("figure")(py::arg("figsize") = figsize);
  py::object grid = fig.attr("add_gridspec")(py::arg("nrows") = rows, py::arg("ncols") = cols, py::arg("left") = 0.05,
                                             py::arg("bottom") = 0.05, py::arg("right") = 0.95, py::arg("top") = 0.95,
                                             py::arg("wspace") = 0.2, py::arg("hspace") = 0.3);
  const bool mask = core::truth(a["mask_cols"]);
  py::object sample_size = a["sample_size"], last = py::none();
  int64_t n = 0;
  for (py::handle item : df_model.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0], model = pair[1];
    const bool discrete = py::isinstance(model, uses().discrete_model);
    if (!discrete && !py::isinstance(model, uses().continuous_model)) continue;
    py::object cell = fig.attr("add_subplot")(grid[py::make_tuple(n / cols, n % cols)]);
    cell.attr("set_title")(mask ? py::str("col_" + std::to_string(n)) : py::str(name));
    py::object test = column_of(df_orig, cast_orig, name), synth = column_of(df_synth, cast_synth, name);
    if (discrete && py::len(model.attr("categories")) == 0) {
      plot_text_only(core::Signature("plot_text_only", {Param("text"), Param("ax")}, false)
                         .bind(py::make_tuple("NaN", cell), py::kwargs()));
    } else if (discrete) {
      categorical_distribution_plot(
          core::Signature("categorical_distribution_plot", {Param("col_test"), Param("col_synth"), Param("sample_size"), Param("ax")}, false)
              .bind(py::make_tuple(test, synth, sample_size, cell), py::kwargs()));
    } else {
      continuous_distribution_plot(
          core::Signature("continuous_distribution_plot",
                          {Param("col_test"), Param("col_synth"), Param("remove_outliers"), Param("sample_size"), Param("ax")}, false)
              .bind(py::make_tuple(test, synth, share, sample_size, cell), py::kwargs()));
    }
    py::object legend = cell.attr("get_legend")();
    cell.attr("set_xlabel")("");
    if (!legend.is_none()) legend.attr("remove")();
    last = cell;
    ++n;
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
                     "Convert all pandas extension types to regular types.", df_numpy_dtypes);
  core::def_function(m, "plot_cross_table", {Param("counts"), Param("title"), Param("ax", py::none())},
                     "Draw one count table as an annotated heat map.", plot_cross_table);
  core::def_function(m, "plot_cross_tables",
                     {Param("df_test"), Param("df_synth"), Param("col_a"), Param("col_b"),
                      Param("figsize", py::make_tuple(15.0, 11.0))},
                     "Draw the cross tables of two columns in the original and the synthetic frame side by side.",
                     plot_cross_tables);
  core::def_function(m, "plot_text_only", {Param("text"), Param("ax", py::none())},
                     "Write one text in the middle of an axes.", plot_text_only);
  core::def_function(m, "categorical_distribution_plot",
                     {Param("col_test"), Param("col_synth"), Param("sample_size", py::int_(10000)), Param("ax", py::none())},
                     "Draw the category counts of an original and a synthetic column as paired bars.",
                     categorical_distribution_plot);
  core::def_function(m, "continuous_distribution_plot",
                     {Param("col_test"), Param("col_synth"), Param("remove_outliers", py::float_(0.0)),
                      Param("sample_size", py::int_(10000)), Param("ax", py::none())},
                     "Draw an original and a synthetic numeric or date-time column as two density curves.",
                     continuous_distribution_plot);
  core::def_function(m, "show_distributions",
                     {Param("df_orig"), Param("df_synth"), Param("df_model", py::none()),
                      Param("remove_outliers", py::float_(0.0)), Param("figsize", py::none()), Param("cols", py::int_(2)),
                      Param("sample_size", py::int_(10000)), Param("mask_cols", py::bool_(false)),
                      Param("pdf_stream", py::none())},
                     "Plot comparison plots of all variables in the original and synthetic datasets.",
                     show_distributions);
}

}  // namespace orvane::testing::plotting::distributions
