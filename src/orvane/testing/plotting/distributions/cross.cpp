// The cross tables: the joint counts of two columns in the original and in the synthetic frame,
// over one category list per column that both share, drawn as two annotated heat maps.  Missing
// values are counted as the last category "NaN"; categories of several kinds (numbers,
// date-times, texts) stand kind by kind, each kind in ascending order.  A number column of more
// distinct numbers than a table can show is counted in bins of equal width.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/testing/plotting/distributions/parts.h"

namespace orvane::testing::plotting::distributions {
namespace {

constexpr const char* kMissing = "NaN";
// A number column with more distinct numbers than kMaxNumberCategories is cut into kNumberBins
// bins: every cell of the table is drawn and annotated, so its cost grows with the product of
// the two category counts (two columns of 100 distinct numbers took 9 s, of 100,000 forever).
constexpr size_t kMaxNumberCategories = 20;
constexpr int kNumberBins = 10;

struct Sorted {
  py::list categories;
  bool missing = false;
  // The bin edges of a binned number column (kNumberBins + 1 of them), else empty.
  std::vector<double> edges;
};

bool is_number_column(py::handle col) {
  const char kind = pd::dtype_kind(col);
  return kind == 'i' || kind == 'u' || kind == 'f';
}

// Equal-width edges over the finite range of both columns, or none when they hold few enough
// distinct numbers to be categories.  `missing` tells whether either holds a missing value.
std::vector<double> number_edges(const py::array& test, const py::array& synth, bool& missing) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool many = false, nan = false;
  {
    py::gil_scoped_release unlocked;
    std::unordered_set<double> seen;
    for (const py::array* values : {&test, &synth}) {
      const double* v = static_cast<const double*>(values->data());
      for (py::ssize_t i = 0, n = values->size(); i < n; ++i) {
        if (std::isnan(v[i])) {
          nan = true;
          continue;
        }
        if (!many) many = seen.insert(v[i]).second && seen.size() > kMaxNumberCategories;
        if (std::isfinite(v[i])) {
          lo = std::min(lo, v[i]);
          hi = std::max(hi, v[i]);
        }
      }
    }
  }
  missing = nan;
  if (!many || !(lo < hi)) return {};
  std::vector<double> edges(kNumberBins + 1);
  for (int i = 0; i < kNumberBins; ++i) edges[i] = lo + (hi - lo) * i / kNumberBins;
  edges[kNumberBins] = hi;
  return edges;
}

// The bin of each number (right-closed, the first bin holding its low edge; infinities in the
// outer bins), missing values in the category after the bins.
py::array bin_codes(const py::array& values, const std::vector<double>& edges) {
  const py::ssize_t n = values.size();
  py::array_t<int64_t> codes(n);
  const double* v = static_cast<const double*>(values.data());
  int64_t* out = codes.mutable_data();
  py::gil_scoped_release unlocked;
  const auto inner_begin = edges.begin() + 1, inner_end = edges.end() - 1;
  for (py::ssize_t i = 0; i < n; ++i) {
    out[i] = std::isnan(v[i]) ? kNumberBins : std::lower_bound(inner_begin, inner_end, v[i]) - inner_begin;
  }
  return std::move(codes);
}

// The bins' labels, "[lo, e1]", "(e1, e2]", ..., with as many significant digits as it takes
// (three at least) for neighbouring edges to read differently.  An outer bin that holds an
// infinity says so.
py::list bin_labels(const std::vector<double>& edges, bool below, bool above) {
  std::vector<std::string> texts(edges.size());
  char buffer[64];
  for (int digits = 3; digits <= 17; ++digits) {
    for (size_t i = 0; i < edges.size(); ++i) {
      std::snprintf(buffer, sizeof buffer, "%.*g", digits, edges[i]);
      texts[i] = buffer;
    }
    bool distinct = true;
    for (size_t i = 1; i < texts.size(); ++i) distinct = distinct && texts[i] != texts[i - 1];
    if (distinct) break;
  }
  if (below) texts.front() = "-inf";
  if (above) texts.back() = "inf";
  py::list labels;
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    const char* open = i == 0 && !below ? "[" : "(";
    labels.append(py::str(open + texts[i] + ", " + texts[i + 1] + "]"));
  }
  return labels;
}

// The bins of two number columns, or nothing (no edges) when they are not to be binned.
Sorted number_bins_of(py::handle test, py::handle synth) {
  Sorted out;
  if (!is_number_column(test) || !is_number_column(synth)) return out;
  py::array a = pd::to_float64(test), b = pd::to_float64(synth);
  out.edges = number_edges(a, b, out.missing);
  if (out.edges.empty()) return out;
  bool below = false, above = false;
  for (const py::array* values : {&a, &b}) {
    const double* v = static_cast<const double*>(values->data());
    for (py::ssize_t i = 0, n = values->size(); i < n; ++i) {
      below = below || v[i] == -std::numeric_limits<double>::infinity();
      above = above || v[i] == std::numeric_limits<double>::infinity();
    }
  }
  out.categories = bin_labels(out.edges, below, above);
  if (out.missing) out.categories.append(kMissing);
  return out;
}

// 0 numbers, 1 date-times, 2 texts, 3 anything else (ordered by its text).
int kind_of(py::handle v) {
  if (py::isinstance(v, uses().real)) return 0;
  if (py::isinstance(v, uses().timestamp) || py::isinstance(v, uses().datetime)) return 1;
  if (PyUnicode_Check(v.ptr())) return 2;
  return 3;
}

// The distinct values of both frames' columns, in the order the tables show them.
Sorted categories_of(py::handle test, py::handle synth) {
  Sorted binned = number_bins_of(test, synth);
  if (!binned.edges.empty()) return binned;
  py::list both;
  both.append(test);
  both.append(synth);
  py::object distinct = uses().pandas.attr("concat")(both).attr("unique")();
  py::list groups[4];
  Sorted out;
  py::object isna = uses().pandas.attr("isna");
  bool missing_text = false;
  for (py::handle v : distinct) {
    if (core::truth(isna(v))) {
      out.missing = true;
    } else if (PyUnicode_Check(v.ptr()) && py::str(v).cast<std::string>() == kMissing) {
      missing_text = true;
    } else {
      groups[kind_of(v)].append(v);
    }
  }
  // A text "NaN" shares the last category with the missing values; without them it is a text.
  if (missing_text && !out.missing) groups[2].append(kMissing);
  for (int k = 0; k < 4; ++k) {
    py::list ordered = k == 3 ? uses().sorted(groups[k], py::arg("key") = uses().repr) : uses().sorted(groups[k]);
    for (py::handle v : ordered) out.categories.append(v);
  }
  if (out.missing) out.categories.append(kMissing);
  return out;
}

// The categories as an index of values: tuples stay values rather than becoming levels.
py::object category_index(const Sorted& cats) {
  return uses().pandas.attr("Index")(cats.categories, py::arg("tupleize_cols") = false);
}

// The column as an ordered categorical over `cats`, missing values counted as "NaN".
py::object as_categories(py::object col, const Sorted& cats) {
  if (!cats.edges.empty()) {
    return uses().pandas.attr("Categorical").attr("from_codes")(bin_codes(pd::to_float64(col), cats.edges),
                                                                category_index(cats), py::arg("ordered") = true);
  }
  if (cats.missing && pd::has_na(col)) {
    col = col.attr("astype")("object").attr("where")(col.attr("notna")(), kMissing);
  }
  return uses().pandas.attr("Categorical")(col, category_index(cats), py::arg("ordered") = true);
}

// The table of a frame's pairs over both category lists.  The columns go to crosstab as lists of
// one, which it never mistakes for lists of keys (a column of tuples); a frame without rows is
// the table of zeros, which crosstab does not build.
py::object counts_of(py::handle df, py::handle col_a, py::handle col_b, const Sorted& a, const Sorted& b) {
  py::object pandas = uses().pandas;
  py::object rows = as_categories(pd::column(df, col_a), a), cols = as_categories(pd::column(df, col_b), b);
  if (pd::length(df) == 0) {
    auto index = [&](py::object values, const char* name) {
      return pandas.attr("CategoricalIndex")(values.attr("categories"), py::arg("categories") = values.attr("categories"),
                                             py::arg("ordered") = true, py::arg("name") = name);
    };
    py::object zeros = uses().numpy.attr("zeros")(py::make_tuple(py::len(a.categories), py::len(b.categories)),
                                                  py::arg("dtype") = "int64");
    return pandas.attr("DataFrame")(zeros, py::arg("index") = index(rows, "row_0"),
                                    py::arg("columns") = index(cols, "col_0"));
  }
  py::list row_keys, col_keys;
  row_keys.append(rows);
  col_keys.append(cols);
  return pandas.attr("crosstab")(row_keys, col_keys, py::arg("dropna") = false);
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

// The labels of a table's axis as drawn: when one is longer than kTickLabelLength characters,
// all as texts, the long ones cut (a label of thousands of characters overflows Matplotlib's
// glyph raster, and seaborn draws the figure to place its ticks); else none, the axis as it is.
py::object drawn_labels(py::handle axis) {
  py::list labels;
  bool cut = false;
  for (py::handle v : axis) {
    py::str text = py::str(v);
    if (static_cast<size_t>(py::len(text)) > kTickLabelLength) {
      text = text[py::slice(0, kTickLabelLength, 1)];
      cut = true;
    }
    labels.append(text);
  }
  if (!cut) return py::none();
  return uses().pandas.attr("Index")(labels, py::arg("dtype") = "object", py::arg("name") = axis.attr("name"),
                                     py::arg("tupleize_cols") = false);
}

}  // namespace

void plot_cross_table(py::object counts, py::object title, py::object ax) {
  core::check_arg(title, "title", PyType::Str);
  if (py::int_(counts.attr("size")).cast<int64_t>() == 0) {
    core::raise_value_error("counts has no cell to draw: a cross table needs a category on either axis");
  }
  py::object sns = uses().sns;
  sns.attr("set")(py::arg("style") = "white");
  py::object cmap = sns.attr("diverging_palette")(220, 10, py::arg("as_cmap") = true);
  py::object top = uses().numpy.attr("max")(counts.attr("values"));
  py::object norm = uses().sym_log_norm(py::arg("linthresh") = 0.1, py::arg("vmin") = -top, py::arg("vmax") = top,
                                        py::arg("clip") = true);
  py::object shown = counts;
  for (int axis = 0; axis < 2; ++axis) {
    py::object labels = drawn_labels(shown.attr(axis == 0 ? "index" : "columns"));
    if (!labels.is_none()) shown = shown.attr("set_axis")(labels, py::arg("axis") = axis);
  }
  py::object drawn = sns.attr("heatmap")(shown, py::arg("cmap") = cmap, py::arg("norm") = norm, py::arg("square") = true,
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
  if (cats_a.categories.empty() || cats_b.categories.empty()) {
    core::raise_value_error("Both frames are without rows: there is no category of " + core::repr_cut(col_a) +
                            " and " + core::repr_cut(col_b) + " to count.");
  }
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
