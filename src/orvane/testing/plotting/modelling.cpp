// How well a classifier does, drawn into Matplotlib axes: its ROC curve, precision-recall curve and
// confusion matrix (`plot_metrics`), from arrays or from frames through a `ModellingPreprocessor`,
// and the figures comparing two training frames on one test frame, or one training frame on two
// test frames.  The scores come from the metrics package's `classifier_scores`.  Module functions.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::testing::plotting::modelling {
namespace {

// Passed to the import in own(), so it has to be the name Python imports this module by.
constexpr const char* kModule = "orvane.testing.plotting.modelling";
// The names are joined with "', '" inside the quotes of the pattern, so two unknown names a and b
// come out as 'a', 'b'.
constexpr const char* kUnknownMetrics = "Can't compute following metrics: '{}'";
constexpr const char* kLengths = "Metrics and Axes lengths must be equal";
// A preprocessor fitted here learns from at most this many rows of the joined frames.
constexpr int64_t kFitRows = 20000;

// Each member is fetched when a Uses is built. The module's init calls uses() first, so a missing
// dependency shows at import and not in the middle of a drawing.
struct Uses {
  py::object plot_metrics = core::use("orvane_insight.metrics.modelling_metrics", "CLASSIFICATION_PLOT_METRICS");
  py::object classifier_scores = core::use("orvane_insight.metrics.modelling_metrics", "classifier_scores");
  py::object preprocessor = core::use("orvane.insight.modelling", "ModellingPreprocessor");
  py::object clone = core::use("sklearn.base", "clone");
  py::object plt = core::use("matplotlib.pyplot");
  py::object axes_type = core::use("matplotlib.axes", "Axes");
  py::object sns = core::use("seaborn");
  py::object numpy = core::use("numpy");
  py::object concat = core::use("pandas", "concat");
  py::object format = core::use("builtins", "format");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The module's own functions, read at the call so that one replaced by the caller is the one used.
py::object own(const char* name) { return py::module_::import(kModule).attr(name); }

// Entries that aren't texts are passed over, because the cast to std::string would throw on them.
bool contains(const py::list& names, const char* name) {
  for (py::handle n : names) {
    if (PyUnicode_Check(n.ptr()) && n.cast<std::string>() == name) return true;
  }
  return false;
}

// Brings both arguments into the form of two equally long sequences and pairs them by position.
// plot_metrics relies on the result: a real list of names, and one axes to look up for each name.
py::tuple check_metrics_axes(const Bound& a) {
  py::object metrics = a["metrics"], axes = a["axes"];
  if (PyUnicode_Check(metrics.ptr())) {
    py::list one;
    one.append(metrics);
    metrics = one;
  }
  // None stands for the whole metrics constant. Converting an object that already is a list shares
  // it instead of copying it, so the result must not be changed in place.
  if (metrics.is_none()) {
    metrics = py::list(uses().plot_metrics);
  } else {
    core::check_arg(metrics, "metrics", PyType::List);
    py::list missing;
    for (py::handle n : metrics) {
      // Unknown names are gathered first so that one error lists them together. They are turned
      // into texts because the join below accepts nothing else.
      if (!uses().plot_metrics.contains(n)) missing.append(py::str(n));
    }
    if (!missing.empty()) core::raise_value_error(py::str(kUnknownMetrics).format(py::str("', '").attr("join")(missing)));
  }
  const size_t n = py::len(metrics);
  // A single Axes counts as a list of one, so it fits one metric; with three metrics it fails the
  // length check below.
  if (py::isinstance(axes, uses().axes_type)) {
    py::list one;
    one.append(axes);
    axes = one;
  } else if (axes.is_none()) {
    // One row with a 5 by 5 inch cell per metric: three metrics give a figure 15 wide and 5 high.
    py::tuple made = uses().plt.attr("subplots")(1, n, py::arg("figsize") = py::make_tuple(5 * n, 5));
    axes = made[1];
    // Matplotlib returns a bare Axes instead of an array for a single cell, and that has neither a
    // length nor items.
    if (n == 1) {
      py::list one;
      one.append(axes);
      axes = one;
    }
  }
  if (py::len(axes) != n) core::raise_value_error(kLengths);
  py::dict by_name;
  py::sequence seq = py::reinterpret_borrow<py::sequence>(axes);
  size_t i = 0;
  // A name given twice keeps the axes of its last position, as the later entry replaces the
  // earlier one.
  for (py::handle name : metrics) by_name[name] = seq[i++];
  return py::make_tuple(metrics, by_name);
}

// Builds one text per cell, row by row, in the shape of the matrix. A count of 30 in a matrix that
// sums to 120 has the share 0.25 and reads "30", a line break, then "(25.00%)".
py::list get_cm_annot(const Bound& a) {
  py::object cm = a["cm"], cm_norm = a["cm_norm"];
  // Without given shares, each cell is divided by the sum of the whole matrix, not of its row, so
  // the percentages of all cells together make 100.
  if (cm_norm.is_none()) cm_norm = uses().numpy.attr("true_divide")(cm, uses().numpy.attr("sum")(cm));
  py::list rows;
  const size_t n = py::len(cm);
  for (size_t i = 0; i < n; ++i) {
    py::object row = cm[py::int_(i)], shares = cm_norm[py::int_(i)];
    py::list texts;
    const size_t k = py::len(row);
    for (size_t j = 0; j < k; ++j) {
      py::object share = py::object(shares[py::int_(j)]) * py::float_(100.0);
      texts.append(py::str(row[py::int_(j)]) + py::str("\n(") + py::str(uses().format(share, ".2f")) +
                   py::str("%)"));
    }
    rows.append(texts);
  }
  return rows;
}

// Formatted by Python's own format, so NumPy scalars work as well as floats: 0.87654 gives
// "0.877".
py::str three_decimals(py::handle v) { return uses().format(v, ".3f"); }

// The drawers pick the items by position, so a score of another length is refused here with its
// key and the expected order in the message.
py::sequence curve(py::handle scores, const char* key, const char* items) {
  py::sequence c = py::reinterpret_borrow<py::sequence>(scores[key]);
  if (py::len(c) != 3) core::raise_value_error(std::string("The score '") + key + "' must hold 3 items " + items);
  return c;
}

// False-positive rates across, true-positive rates up: a good classifier lies above the diagonal.
void draw_roc(py::handle ax, py::handle scores, const py::str& prefix) {
  py::sequence roc = curve(scores, "roc_curve", "(fpr, tpr, thresholds)");
  // The label carries the set's name and the area, such as "Train Set 1 - AUC=0.877". The legend
  // is rebuilt after each line, so a second set drawn into the same axes is added to it.
  ax.attr("plot")(roc[0], roc[1], py::arg("label") = prefix + py::str("AUC=") + three_decimals(scores["roc_auc"]));
  ax.attr("legend")(py::arg("loc") = "lower right");
  ax.attr("set_title")("ROC Curve");
  ax.attr("set_xlabel")("FPR");
  ax.attr("set_ylabel")("TPR");
}

void draw_pr(py::handle ax, py::handle scores, const py::str& prefix) {
  py::sequence pr = curve(scores, "pr_curve", "(precision, recall, thresholds)");
  // Precision comes first in the triple but belongs on the vertical axis, hence item 1 before item
  // 0. The number in the legend is the F1 score, not the area under this curve.
  ax.attr("plot")(pr[1], pr[0], py::arg("label") = prefix + py::str("F1=") + three_decimals(scores["f1_score"]));
  ax.attr("legend")(py::arg("loc") = "lower right");
  ax.attr("set_title")("PR Curve");
  ax.attr("set_xlabel")("Recall");
  ax.attr("set_ylabel")("Precision");
}

// Colours show each cell's share of all cells, while the texts give count and percentage. The axis
// labels hold for a matrix with the real classes in its rows and the predicted ones in its
// columns, since the heatmap draws rows downwards.
void draw_confusion_matrix(py::handle ax, py::handle scores, py::handle name) {
  py::object cm = scores["confusion_matrix"];
  py::object cm_norm = uses().numpy.attr("true_divide")(cm, uses().numpy.attr("sum")(cm));
  py::object annot = own("_get_cm_annot")(cm, cm_norm);
  py::dict annot_kws;
  annot_kws["size"] = 14;
  // The annotations are finished texts, so the number format must be empty; seaborn's default
  // would fail on them. The fixed range 0 to 1 gives equal shares equal colours in two matrices
  // side by side.
  uses().sns.attr("heatmap")(cm_norm, py::arg("annot") = annot, py::arg("fmt") = "", py::arg("vmin") = 0,
                             py::arg("vmax") = 1, py::arg("annot_kws") = annot_kws, py::arg("cbar") = false,
                             py::arg("ax") = ax);
  py::str title("Confusion Matrix");
  // The length test relies on plot_metrics having checked that the name is a text or None. An
  // empty name leaves the plain title.
  if (!name.is_none() && py::len(name) > 0) title = title + py::str(" - ") + py::str(name);
  ax.attr("set_title")(title);
  ax.attr("set_xlabel")("Predicted");
  ax.attr("set_ylabel")("Real");
}

// Checks names and axes, computes the scores in one call, then hands them to one drawer per
// requested metric. Because the scores come first, a classifier that fails leaves the axes
// undrawn.
void plot_metrics(const Bound& a) {
  py::object name = a["name"];
  core::check_arg(name, "name", PyType::Str, /*none_ok=*/true);
  py::tuple checked = own("_check_metrics_axes")(a["metrics"], a["axes"]);
  py::list metrics = checked[0];
  py::dict axes = checked[1];
  // Copied because the list may be the caller's own or the shared metrics constant, and the
  // appends below would change it.
  py::list to_compute(metrics.attr("copy")());
  // The curve drawers also read a summary number for their legend. It is requested as an extra
  // score and gets no axes: "roc_curve" alone becomes "roc_curve" and "roc_auc", still with one
  // plot.
  if (contains(metrics, "roc_curve")) to_compute.append("roc_auc");
  if (contains(metrics, "pr_curve")) to_compute.append("f1_score");
  py::object scores = uses().classifier_scores(a["x_train"], a["y_train"], a["x_test"], a["y_test"], a["clf"], to_compute);
  py::str prefix = name.is_none() ? py::str("") : py::str(name) + py::str(" - ");
  // Always in this order, whatever the order of the names.
  if (contains(metrics, "roc_curve")) draw_roc(axes["roc_curve"], scores, prefix);
  if (contains(metrics, "pr_curve")) draw_pr(axes["pr_curve"], scores, prefix);
  if (contains(metrics, "confusion_matrix")) draw_confusion_matrix(axes["confusion_matrix"], scores, name);
}

py::list join(std::initializer_list<py::object> frames) {
  py::list out;
  for (const py::object& f : frames) out.append(f);
  return out;
}

void plot_metrics_from_df(const Bound& a) {
  py::object df_train = a["df_train"], df_test = a["df_test"], target = a["target"], preprocessor = a["preprocessor"];
  core::check_arg(target, "target", PyType::Str);
  core::check_arg(a["name"], "name", PyType::Str, /*none_ok=*/true);
  // A preprocessor that is passed in must already be fitted, as only its transform is called. One
  // made here is fitted on both frames joined, so values found only in the test frame can be
  // learned too.
  if (preprocessor.is_none()) {
    py::object joined = uses().concat(join({df_train, df_test}), py::arg("ignore_index") = true);
    // The sample is random and no seed is set here, so beyond the limit two runs may fit on
    // different rows. Frames of 15000 and 10000 rows join to 25000 and are cut to 20000.
    if (pd::length(joined) > kFitRows) joined = joined.attr("sample")(kFitRows);
    preprocessor = uses().preprocessor(py::arg("target") = target);
    preprocessor.attr("fit")(joined);
  }
  py::object train = preprocessor.attr("transform")(df_train), test = preprocessor.attr("transform")(df_test);
  py::list features;
  // The feature list is taken from the transformed training frame and used to select from both
  // frames. This keeps the array columns in the same order, which matters because the names are
  // lost in to_numpy.
  for (py::handle c : pd::column_names(train)) {
    if (!c.equal(target)) features.append(c);
  }
  py::object x_train = pd::loc_columns(train, features).attr("to_numpy")();
  py::object y_train = pd::column(train, target).attr("to_numpy")();
  py::object x_test = pd::loc_columns(test, features).attr("to_numpy")();
  py::object y_test = pd::column(test, target).attr("to_numpy")();
  own("plot_metrics")(x_train, y_train, x_test, y_test, py::arg("clf") = a["clf"], py::arg("metrics") = a["metrics"],
                      py::arg("axes") = a["axes"], py::arg("name") = a["name"]);
}

// The names of the two sets: the first two of a non-empty tuple, else the defaults.
std::pair<py::object, py::object> set_names(py::handle names, const char* first, const char* second) {
  core::check_arg(names, "names", PyType::Tuple, /*none_ok=*/true);
  // A non-empty tuple needs at least two items: with one, reading the second raises an IndexError.
  if (names.is_none() || py::len(names) == 0) return {py::str(first), py::str(second)};
  py::object tuple = py::reinterpret_borrow<py::object>(names);
  return {tuple[py::int_(0)], tuple[py::int_(1)]};
}

// One preprocessor learns from all the frames of a comparison, so both sets are encoded alike. No
// row limit applies here, unlike the fit in plot_metrics_from_df.
py::object fitted_preprocessor(py::handle target, py::list frames) {
  py::object pre = uses().preprocessor(py::arg("target") = target);
  pre.attr("fit")(uses().concat(frames, py::arg("ignore_index") = true));
  return pre;
}

// [top-left, top-right, bottom-left] and [top-left, top-right, bottom-right] of a new 2 x 2 figure.
std::pair<py::list, py::list> comparison_axes() {
  py::tuple made = uses().plt.attr("subplots")(2, 2, py::arg("figsize") = py::make_tuple(12, 12));
  py::object grid = made[1];
  auto at = [&](int r, int c) { return py::object(grid[py::make_tuple(r, c)]); };
  py::list first, second;
  // Both lists share the two upper axes, so the curves of the two sets overlay there, while the
  // third entry gives each set its own lower cell for a plot that can't be overlaid.
  for (py::list* l : {&first, &second}) {
    l->append(at(0, 0));
    l->append(at(0, 1));
  }
  first.append(at(1, 0));
  second.append(at(1, 1));
  return {first, second};
}

// No metrics are passed, so the whole metrics constant is drawn. Its length must therefore match
// the three axes of comparison_axes, and its order decides which plot goes into which cell.
void draw_set(py::handle df_train, py::handle df_test, py::handle target, py::handle clf, py::handle pre,
              const py::list& axes, py::handle name) {
  own("plot_metrics_from_df")(df_train, df_test, target, py::arg("clf") = clf, py::arg("preprocessor") = pre,
                              py::arg("axes") = axes, py::arg("name") = name);
}

void plot_classification_metrics(const Bound& a) {
  py::object target = a["target"];
  core::check_arg(target, "target", PyType::Str);
  // The names are checked before the fit, so a wrong type fails before the expensive work starts.
  auto [first, second] = set_names(a["names"], "Train Set 1", "Train Set 2");
  py::object pre = fitted_preprocessor(target, join({a["df_train1"], a["df_train2"], a["df_test"]}));
  auto [axes1, axes2] = comparison_axes();
  // scikit-learn's clone gives an unfitted copy with the same parameters. Each training frame gets
  // its own copy, and the caller's classifier is left as it was.
  draw_set(a["df_train1"], a["df_test"], target, uses().clone(a["clf"]), pre, axes1, first);
  draw_set(a["df_train2"], a["df_test"], target, uses().clone(a["clf"]), pre, axes2, second);
}

void plot_classification_metrics_test(const Bound& a) {
  py::object target = a["target"];
  core::check_arg(target, "target", PyType::Str);
  auto [first, second] = set_names(a["names"], "Test Set 1", "Test Set 2");
  py::object pre = fitted_preprocessor(target, join({a["df_train"], a["df_test1"], a["df_test2"]}));
  py::object clf = uses().clone(a["clf"]);
  // The figure is created after the fit, so a failing preprocessor leaves no empty figure behind.
  auto [axes1, axes2] = comparison_axes();
  draw_set(a["df_train"], a["df_test1"], target, clf, pre, axes1, first);
  draw_set(a["df_train"], a["df_test2"], target, clf, pre, axes2, second);
}

}  // namespace

// The names registered here are the ones own() looks up, and the inner calls pass several
// arguments by position. Renaming a function or reordering its parameters means changing those
// calls too.
PYBIND11_MODULE(modelling, m) {
  uses();
  core::def_function(m, "_check_metrics_axes", {Param("metrics", py::none()), Param("axes", py::none())},
                     "The checked list of metric names and the mapping from name to axes.", check_metrics_axes);
  core::def_function(m, "_get_cm_annot", {Param("cm"), Param("cm_norm", py::none())},
                     "The cell texts of a confusion matrix: count and share.", get_cm_annot);
  core::def_function(m, "plot_metrics",
                     {Param("x_train"), Param("y_train"), Param("x_test"), Param("y_test"), Param("clf"),
                      Param("metrics", py::none()), Param("axes", py::none()), Param("name", py::none())},
                     "Draw the classification metrics of `clf` trained on one pair of arrays and scored on another.",
                     plot_metrics);
  core::def_function(m, "plot_metrics_from_df",
                     {Param("df_train"), Param("df_test"), Param("target"), Param("clf"), Param("preprocessor", py::none()),
                      Param("metrics", py::none()), Param("axes", py::none()), Param("name", py::none())},
                     "Draw the classification metrics of `clf` trained on one frame and scored on another.",
                     plot_metrics_from_df);
  core::def_function(m, "plot_classification_metrics",
                     {Param("target"), Param("df_train1"), Param("df_train2"), Param("df_test"), Param("clf"),
                      Param("names", py::none())},
                     "Compare a classifier trained on two frames, scored on one test frame.", plot_classification_metrics);
  core::def_function(m, "plot_classification_metrics_test",
                     {Param("target"), Param("df_train"), Param("df_test1"), Param("df_test2"), Param("clf"),
                      Param("names", py::none())},
                     "Compare a classifier trained on one frame, scored on two test frames.",
                     plot_classification_metrics_test);
}

}  // namespace orvane::testing::plotting::modelling
