// The sanitizer: `Sanitizer` wraps a trained synthesizer and returns synthetic frames none of
// whose rows reproduces an original row once both are binned, generating extra batches to make
// up the rows it removes.  A Python-level class on `Synthesizer` whose constructor does not run
// the base's; the filter is native (sanitizer/codes.cpp, sanitizer/unique.cpp).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/sanitizer/codes.h"

namespace orvane::privacy::sanitizer {
namespace {

constexpr const char* kAllCopies = "All orvane samples are in the original dataset.";
constexpr const char* kTooManyCols = "Given n_cols can't be larger than the number of learned columns ({}), given {}";
constexpr const char* kTooFewCols =
    "Given n_cols must be at least 1, given {}: a combination of no columns is held by every original row";
constexpr const char* kNoRows =
    "The original frame 'df_orig' has no rows: with nothing to compare with, every synthetic row would pass as new.";
constexpr const char* kNoLearnedColumn =
    "No column of the original frame 'df_orig' ({}) is a column the synthesizer learned: there is nothing to compare "
    "synthetic rows on.";
constexpr const char* kCategorical =
    "{}/{} columns are categorical or have few unique values. For given 'n_cols={}' there may be strong overlap "
    "between original and synthetic data-sets";
constexpr const char* kSkipping = "Skipping combination {} as it only contains categorical values";
constexpr const char* kShort =
    "After {} attempts, the number of orvane rows < 'num_rows' as there is an overlap between synthetic and original "
    "data.";

// The factor by which an extra batch exceeds the estimated need.
constexpr double kOversynthesisRatio = 1.1;
// An extra batch asks for at most this many times the rows requested: a first batch of which
// almost nothing survived would otherwise size the next one beyond any memory.
// The extra batches together ask for no more than that either: each batch costs the wrapped
// synthesizer's time per row, so a model whose rows nearly all copy the original would otherwise
// pay for up to `max_synthesis_attempts` capped batches.
constexpr double kMaxBatchFactor = 10.0;
// An extra batch is sized so that the rows it keeps cover the shortfall less this many standard
// deviations of their chance count: asked for the shortfall alone at the share kept, a batch fell
// short about every other time, and three in a row did so often enough to fail a frame of few
// distinct rows once in fifteen runs.
constexpr double kSpread = 3.0;

// What is stored of a sanitizer is the synthesizer it wraps; the original frame is the caller's.
constexpr const char* kNotExported =
    "A Sanitizer is not stored in model files: the synthesizer it wraps is. Export its {} with "
    "sanitizer.synthesizer.export_model, and wrap the imported one in a new Sanitizer with the original frame.";
constexpr const char* kNotImported =
    "A Sanitizer is not stored in model files, so none can be imported: the synthesizer it wraps is. Import it "
    "with TarskSynthesizer.import_model and wrap it in a new Sanitizer with the original frame.";
constexpr const char* kDoc =
    "Wraps a trained synthesizer and returns synthetic frames in which no row reproduces an original row.\n\n"
    "Rows are compared on the learned columns (the keys of `distances`) after binning: a numeric column\n"
    "with many distinct values falls into bins of width (99th - 1st percentile) * distance_step, any\n"
    "other column is compared on its values as Python compares them (1 == 1.0, -0.0 == 0.0), and every\n"
    "missing value is one value.\n\n"
    "Guarantee: with the default n_col_intersect (all learned columns) no returned row equals an original\n"
    "row on all learned columns after binning, so no returned row is an exact copy of an original row on\n"
    "those columns. With n_col_intersect=k, each returned row has at least one combination of k learned\n"
    "columns whose binned values no original row has. Columns the synthesizer did not learn are not\n"
    "compared.";

struct Uses {
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  // Read at each call, as the module's functions are.
  py::object utils = core::use("orvane.privacy.utils");
};
const Uses& uses() { return core::loaded<Uses>(); }

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger("orvane.privacy.sanitizer");
  return *l;
}

std::string text(const char* format, py::handle a, py::handle b = py::none(), py::handle c = py::none()) {
  return py::str(format).attr("format")(a, b, c).cast<std::string>();
}

// The number of columns per combination, checked against the learned columns before any work.
int64_t intersect_count(py::handle n_col_intersect, int64_t learned) {
  core::check_arg(n_col_intersect, "n_col_intersect", PyType::Int, /*none_ok=*/true);
  if (n_col_intersect.is_none()) {
    if (learned < 1) core::raise_value_error(text(kTooFewCols, py::int_(learned)));
    return learned;
  }
  py::int_ n = py::reinterpret_borrow<py::int_>(n_col_intersect);
  if (n > py::int_(learned)) {
    core::raise_value_error(text(kTooManyCols, py::int_(learned), n));
  }
  if (n < py::int_(1)) core::raise_value_error(text(kTooFewCols, n));
  return n.cast<int64_t>();
}

py::object single_column(py::handle df, py::handle name, const char* frame) {
  py::object column = df[name];
  if (pd::is_frame(column)) {
    core::raise_value_error("Column " + core::repr_cut(name) + " appears more than once in the binned " + frame +
                            " frame.");
  }
  return column;
}

// The combinations of `k` of `n` positions in the order of itertools.combinations.
std::vector<std::vector<int>> combinations(int n, int k) {
  std::vector<std::vector<int>> out;
  std::vector<int> pick(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) pick[static_cast<size_t>(i)] = i;
  while (true) {
    out.push_back(pick);
    int i = k - 1;
    while (i >= 0 && pick[static_cast<size_t>(i)] == n - k + i) --i;
    if (i < 0) break;
    ++pick[static_cast<size_t>(i)];
    for (int j = i + 1; j < k; ++j) pick[static_cast<size_t>(j)] = pick[static_cast<size_t>(j - 1)] + 1;
  }
  return out;
}

// The combinations of `n` learned columns to compare, in order; those of categorical columns
// alone are left out (and logged) when `skip`.
std::vector<std::vector<int>> compared_combinations(const py::list& keys, const std::vector<bool>& categorical,
                                                    int64_t n, bool skip) {
  std::vector<std::vector<int>> picked;
  for (std::vector<int>& cols : combinations(static_cast<int>(keys.size()), static_cast<int>(n))) {
    bool only_categorical = true;
    for (int c : cols) only_categorical = only_categorical && categorical[static_cast<size_t>(c)];
    if (skip && only_categorical) {
      py::tuple names(cols.size());
      for (size_t i = 0; i < cols.size(); ++i) names[i] = keys[static_cast<size_t>(cols[i])];
      logger().debug(text(kSkipping, names));
      continue;
    }
    picked.push_back(std::move(cols));
  }
  return picked;
}

py::list find_unique(const Bound& a) {
  core::check_arg(a["distances"], "distances", PyType::Dict);
  py::dict distances = a["distances"];
  py::object df_synth = a["df_synth"], df_meta = a["df_meta"];
  py::list keys(distances.attr("keys")());
  const int64_t learned = static_cast<int64_t>(keys.size());
  const int64_t n = intersect_count(a["n_col_intersect"], learned);
  std::vector<bool> categorical;
  for (py::handle key : keys) categorical.push_back(distances[key].is_none());
  const int64_t n_categorical = std::count(categorical.begin(), categorical.end(), true);
  if (n <= n_categorical) logger().warning(text(kCategorical, py::int_(n_categorical), py::int_(learned), py::int_(n)));

  py::object reduced = pd::select_columns(a["df_orig"], keys).attr("drop_duplicates")();
  py::object bin_df = uses().utils.attr("bin_df");
  py::object synth_binned = bin_df(df_synth, distances, df_meta);
  py::object orig_binned = bin_df(reduced, distances, df_meta);
  const int64_t synth_rows = pd::length(df_synth);
  if (pd::length(synth_binned) != synth_rows || pd::length(orig_binned) != pd::length(reduced)) {
    core::raise_value_error("bin_df must give a frame of the rows it was given.");
  }
  std::vector<std::vector<int>> picked = compared_combinations(keys, categorical, n, core::truth(a["skip_categorical"]));
  std::vector<ColumnCodes> codes;
  for (py::handle key : keys) {
    codes.push_back(column_codes(single_column(orig_binned, key, "original"),
                                 single_column(synth_binned, key, "synthetic")));
  }
  std::vector<uint8_t> novel;
  {
    py::gil_scoped_release release;
    novel = novel_rows(codes, picked, synth_rows);
  }
  py::list out(novel.size());
  for (size_t i = 0; i < novel.size(); ++i) out[i] = py::bool_(novel[i] != 0);
  return out;
}

// The rows of `df` that the filter keeps, their labels unchanged.
py::object kept(py::object self, py::object df, const Bound& a) {
  py::object unique = self.attr("find_unique")(df, self.attr("df_orig"), py::arg("distances") = self.attr("distances"),
                                               py::arg("n_col_intersect") = a["n_col_intersect"],
                                               py::arg("skip_categorical") = a["skip_categorical"]);
  if (PyList_CheckExact(unique.ptr())) {
    const py::ssize_t n = PyList_GET_SIZE(unique.ptr());
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) mask[static_cast<size_t>(i)] = core::truth(PyList_GET_ITEM(unique.ptr(), i));
    unique = core::to_numpy_bool(std::move(mask));
  }
  return df[unique];
}

// The rows of a batch that keeps about `target` rows at the share `share` (0 < share <= 1) kept
// so far: the smallest m with m share - kSpread sqrt(m share (1 - share)) >= target, the kept
// count of m rows being binomial.
double batch_rows(double target, double share) {
  const double spread = kSpread * std::sqrt(share * (1.0 - share));
  const double root = (spread + std::sqrt(spread * spread + 4.0 * share * target)) / (2.0 * share);
  return std::ceil(root * root);
}

void report(py::handle callback, int percent) {
  if (!callback.is_none()) callback(py::int_(percent));
}

py::object synthesize(py::object self, const Bound& a) {
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  intersect_count(a["n_col_intersect"], pd::length(self.attr("distances")));
  py::object callback = a["progress_callback"], synthesizer = self.attr("synthesizer");
  py::object num_rows = a["num_rows"];
  report(callback, 0);
  py::object df = synthesizer.attr("synthesize")(py::arg("num_rows") = num_rows,
                                                 py::arg("produce_nans") = a["produce_nans"],
                                                 py::arg("progress_callback") = callback);
  report(callback, 99);
  df = kept(self, df, a);
  const long long wanted = PyLong_AsLongLong(num_rows.ptr());  // OverflowError beyond int64
  if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Reached only when the wrapped synthesizer accepts no rows, which the tabular one refuses.
  if (wanted == 0) core::raise(PyExc_ZeroDivisionError, "division by zero");
  const double fill_ratio = static_cast<double>(pd::length(df)) / static_cast<double>(wanted);
  if (fill_ratio == 0.0) core::raise_value_error(kAllCopies);

  int64_t attempt = 0;
  double budget = kMaxBatchFactor * static_cast<double>(wanted);
  double made = static_cast<double>(wanted);  // rows synthesized so far, every batch counted
  while (pd::length(df) < wanted) {
    ++attempt;
    const double ratio = py::float_(self.attr("oversynthesis_ratio")).cast<double>();
    const double share = static_cast<double>(pd::length(df)) / made;
    const double need = batch_rows(static_cast<double>(wanted - pd::length(df)) * ratio, share);
    const double capped = std::min(need, budget);
    budget -= capped;
    made += capped;
    py::object extra = synthesizer.attr("synthesize")(py::arg("num_rows") = core::steal(PyLong_FromDouble(capped)),
                                                      py::arg("produce_nans") = a["produce_nans"]);
    py::list parts;
    parts.append(df);
    parts.append(kept(self, extra, a));
    df = pd::pandas().attr("concat")(parts, py::arg("ignore_index") = true);
    if (py::int_(attempt) >= py::object(self.attr("max_synthesis_attempts")) || budget <= 0.0) break;
  }
  report(callback, 100);
  const int64_t rows = pd::length(df);
  if (rows > wanted) return pd::reset_index(df.attr("sample")(num_rows));
  if (rows == wanted) return pd::reset_index(df);
  core::raise_value_error(text(kShort, py::int_(attempt)));
}

void sanitizer_init(py::object self, const Bound& a) {
  py::object given = a["distance_step"];
  const double step = PyFloat_AsDouble(given.ptr());
  if (step == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    core::raise_arg_type("distance_step", "float", given);
  }
  core::check_arg(a["max_synthesis_attempts"], "max_synthesis_attempts", PyType::Int);
  if (!pd::is_frame(a["df_orig"])) core::raise_arg_type("df_orig", "pandas.DataFrame", a["df_orig"]);
  if (pd::length(a["df_orig"]) == 0) core::raise_value_error(kNoRows);
  self.attr("synthesizer") = a["synthesizer"];
  self.attr("df_orig") = pd::copy(a["df_orig"], /*deep=*/true);
  // Raised whatever the interpreter's optimisation level: a step of 0 or 1 would switch the
  // filter off without a word.
  if (!(step > 0.0 && step < 1.0)) core::raise_assertion_error();
  self.attr("distance_step") = py::float_(step);
  self.attr("oversynthesis_ratio") = py::float_(kOversynthesisRatio);
  self.attr("max_synthesis_attempts") = a["max_synthesis_attempts"];
  py::object synthesizer = a["synthesizer"];
  py::object distances = uses().utils.attr("compute_bin_width")(a["df_orig"], synthesizer.attr("df_meta"),
                                                                synthesizer.attr("_df_model"), py::float_(step));
  core::check_result(distances, PyType::Dict);
  if (py::len(distances) == 0) {
    core::raise_value_error(text(kNoLearnedColumn, py::str(core::repr_cut(pd::column_names(a["df_orig"])))));
  }
  self.attr("distances") = distances;
}

}  // namespace

PYBIND11_MODULE(sanitizer, m) {
  const Uses& u = uses();
  core::ClassBuilder b(m, "Sanitizer", {u.synthesizer}, kDoc);
  b.def("__init__",
        {Param("synthesizer"), Param("df_orig"), Param("distance_step", py::float_(0.001)),
         Param("max_synthesis_attempts", py::int_(3))},
        sanitizer_init)
      .def_staticmethod("find_unique",
                        {Param("df_synth"), Param("df_orig"), Param("distances"), Param("n_col_intersect", py::none()),
                         Param("skip_categorical", py::bool_(false)), Param("df_meta", py::none())},
                        find_unique,
                        "The synthetic rows that reproduce no original row on the binned learned columns.")
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none()),
            Param("n_col_intersect", py::none()), Param("skip_categorical", py::bool_(false))},
           synthesize, "Synthesizes num_rows rows, none of which reproduces an original row after binning.")
      .def("export_model",
           {Param("fp"), Param("title", py::none()), Param("description", py::none()), Param("author", py::none())},
           [](py::object self, const Bound&) {
             py::object wrapped = py::getattr(self, "synthesizer", py::none());
             core::raise_not_implemented(
                 py::str(kNotExported).format(py::type::handle_of(wrapped).attr("__name__")).cast<std::string>());
           })
      .def_classmethod("import_model", {Param("fp")},
                       [](py::object, const Bound&) { core::raise_not_implemented(kNotImported); });
  b.finish();
}

}  // namespace orvane::privacy::sanitizer
