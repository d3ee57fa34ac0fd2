// The cross tables: the joint counts of two columns in the original and in the synthetic frame,
// over one category list per column that both share, drawn as two annotated heat maps.  Missing
// values are counted as the last category "NaN"; categories of several kinds (numbers,
// date-times, texts) stand kind by kind, each kind in ascending order.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/testing/plotting/distributions/parts.h"

namespace orvane::testing::plotting::distributions {
namespace {

constexpr const char* kMissing = "NaN";

struct Sorted {
  py::list categories;
  bool missing = false;
};

// 0 numbers, 1 date-times, 2 texts, 3 anything else (ordered by its text).
int kind_of(py::handle v) {
  if (py::isinstance(v, uses().real)) return 0;
  if (py::isinstance(v, uses().timestamp) || py::isinstance(v, uses().datetime)) return 1;
  if (PyUnicode_Check(v.ptr())) return 2;
  return 3;
}

// The distinct values of both frames' columns, in the order the tables show them.
Sorted categories_of(py::handle test, py::handle synth) {
  py::list both;
  both.append(test);
  both.append(synth);
  py::object distinct = uses().pandas.attr("concat")(both).attr("unique")();
  py::list groups[4];
  Sorted out;
  py::object isna = uses().pandas.attr("isna");
  for (py::handle v : distinct) {
    if (core::truth(isna(v))) {
      out.missing = true;
      continue;
    }
    groups[kind_of(v)].append(v);
  }
  for (int k = 0; k < 4; ++k) {
    py::list ordered = k == 3 ? uses().sorted(groups[k], py::arg("key") = uses().repr) : uses().sorted(groups[k]);
    for (py::handle v : ordered) out.categories.append(v);
  }
  if (out.missing) out.categories.append(kMissing);
  return out;
}

// The column as an ordered categorical over `cats`, missing values counted as "NaN".
py::object as_categories(py::object col, const Sorted& cats) {
  if (cats.missing && pd::has_na(col)) {
    col = col.attr("astype")("object").attr("where")(col.attr("notna")(), kMissing);
  }
  return uses().pandas.attr("Categorical")(col, cats.categories, py::arg("ordered") = true);
}

py::object counts_of(py::handle df, py::handle col_a, py::handle col_b, const Sorted& a, const Sorted& b) {
  py::object rows = as_categories(pd::column(df, col_a), a), cols = as_categories(pd::column(df, col_b), b);
  return uses().pandas.attr("crosstab")(rows, cols, py::arg("dropna") = false);
}

py::tuple figsize_of(py::handle figsize) {
  if (PyUnicode_Check(figsize.ptr()) || !PySequence_Check(figsize.ptr())) {
    core::raise_type_error("figsize must be a sequence of size 2, got " + core::type_name(figsize));
  }
  const size_t n = py::len(figsize);
  if (n != 2) core::raise_type_error(core::format("figsize must be a sequence of size 2, got size %zu", n));
  py::sequence seq = py::reinterpret_borrow<py::sequence>(figsize);
  return py::make_tuple(real_arg(seq[0], "figsize"), real_arg(seq[1], "figsize"));
}

}  // namespace

void plot_cross_table(py::object counts, py::object title, py::object ax) {
  core::check_arg(title, "title", PyType::Str);
  py::object sns = uses().sns;
  sns.attr("set")(py::arg("style") = "white");
  py::object cmap = sns.attr("diverging_palette")(220, 10, py::arg("as_cmap") = true);
  py::object top = uses().numpy.attr("max")(counts.attr("values"));
  py::object norm = uses().sym_log_norm(py::arg("linthresh") = 0.1, py::arg("vmin") = -top, py::arg("vmax") = top,
                                        py::arg("clip") = true);
  py::object drawn = sns.attr("heatmap")(counts, py::arg("cmap") = cmap, py::arg("norm") = norm, py::arg("square") = true,
                                          py::arg("linewidths") = 0.5, py::arg("cbar") = false, py::arg("ax") = ax,
                                          py::arg("annot") = true, py::arg("fmt") = "d");
  if (core::truth(ax)) {
    py::tuple limits = ax.attr("get_ylim")();
    ax.attr("set_ylim")(limits[0].cast<double>() + 0.5, limits[1].cast<double>() - 0.5);
  }
  if (py::len(title) > 0) drawn.attr("set_title")(title);
}

void plot_cross_tables(const Bound& a) {
  py::object df_test = a["df_test"], df_synth = a["df_synth"], col_a = a["col_a"], col_b = a["col_b"];
  core::check_arg(col_a, "col_a", PyType::Str);
  core::check_arg(col_b, "col_b", PyType::Str);
  py::tuple figsize = figsize_of(a["figsize"]);
  const Sorted cats_a = categories_of(pd::column(df_test, col_a), pd::column(df_synth, col_a));
  const Sorted cats_b = categories_of(pd::column(df_test, col_b), pd::column(df_synth, col_b));
  // Both tables are counted before the figure exists, so that a frame pandas refuses leaves none.
  py::object left = counts_of(df_test, col_a, col_b, cats_a, cats_b);
  py::object right = counts_of(df_synth, col_a, col_b, cats_a, cats_b);

  py::tuple made = uses().plt.attr("subplots")(1, 2, py::arg("figsize") = figsize, py::arg("sharex") = true,
                                               py::arg("sharey") = true);
  py::object fig = made[0], axes = made[1];
  py::object ax1 = axes[py::int_(0)], ax2 = axes[py::int_(1)];
  fig.attr("suptitle")(py::str(col_a) + py::str(":") + py::str(col_b) + py::str(" Cross Table"));
  plot_cross_table(left, py::str("Original"), ax1);
  plot_cross_table(right, py::str("Synthetic"), ax2);
  for (py::handle ax : {ax1, ax2}) {
    ax.attr("set_xlabel")(col_b);
    ax.attr("set_ylabel")(col_a);
  }
}

}  // namespace orvane::testing::plotting::distributions
