// The rounding mask: each number of its column becomes the text of the bin that holds it, which
// cannot be undone.  A Python-level class on `Transformer`.  Learned bins are open at both ends,
// so neither the labels nor the stored edges tell the column's smallest or largest value; the
// quantiles, the bin of every row and the output column are computed natively, and pandas only
// writes the handful of labels.  No learned edge is a function of either extreme.  Missing values
// stay missing.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::rounding {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object non_invertible = core::use("orvane.transformer.base", "NonInvertibleTransformError");
  py::object not_fit = core::use("orvane.transformer.exceptions", "TransformerNotFitError");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Replaces each number of one column by the text of its bin, an interval of numbers.\n\n"
    "The bins are given as a list of edges, or learned by `fit` as `n_bins` quantile bins whose\n"
    "outer edges are open (-inf and inf), so the texts never show the column's extremes.  A value\n"
    "in no bin becomes the text 'nan'; a missing value stays missing.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    n_bins: the number of bins asked for (20 unless given).\n"
    "    bins: the bin edges, or None until given or learned.";

const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus({Param("bins", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  py::object bins = a["bins"];
  py::object edges = py::none();
  int64_t n_bins = 20;
  if (PyList_Check(bins.ptr())) {
    const int64_t n = static_cast<int64_t>(py::len(bins));
    if (n < 2) core::raise_value_error(core::format("bins must hold at least two edges; got %lld", (long long)n));
    edges = bins;
    n_bins = n - 1;
  } else if (!bins.is_none()) {
    py::object count = PyLong_CheckExact(bins.ptr()) ? bins : py::object(py::int_(bins));
    n_bins = count.cast<int64_t>();
    if (n_bins < 1) core::raise_value_error(core::format("bins must be a count of at least 1; got %lld", (long long)n_bins));
  }
  a.super().attr("__init__")(a["name"]);
  self.attr("n_bins") = py::int_(n_bins);
  self.attr("bins") = edges;
}

// The column as float64: numbers stay, texts that spell a number become it, all else NaN.
py::array numbers_of(py::handle df, py::handle name) {
  return pd::to_float64(pd::to_numeric(df[name], "coerce"));
}

// The quantiles at k / n (linear between neighbours, as pandas' qcut takes them), repeats
// dropped, the outer two opened to -inf and inf.  An inner quantile that falls between the
// smallest value and the next larger one depends on the smallest value (with the edges beside it,
// a small column's minimum is worked out as 2 b1 - b2): it is raised to that next value, and
// likewise lowered at the top, so no edge is a function of either extreme.  A column of two
// distinct values therefore gets one bin.
std::vector<double> learn_edges(std::vector<double> values, int64_t n_bins) {
  const size_t m = values.size();
  const auto [min_at, max_at] = std::minmax_element(values.begin(), values.end());
  const double lowest = *min_at, highest = *max_at;
  double above_lowest = INFINITY, below_highest = -INFINITY;
  for (double v : values) {
    if (v > lowest && v < above_lowest) above_lowest = v;
    if (v < highest && v > below_highest) below_highest = v;
  }
  // Only the order statistics at the quantile positions are needed: each found by selection in
  // what lies beyond the one before.
  const double last = static_cast<double>(m - 1);
  auto stat = [&](size_t i, size_t from) {
    std::nth_element(values.begin() + from, values.begin() + i, values.end());
    return values[i];
  };
  std::vector<double> inner;
  size_t from = 0;
  for (int64_t k = 1; k < n_bins; ++k) {
    const double pos = last * static_cast<double>(k) / static_cast<double>(n_bins);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(lo);
    const double a = stat(lo, from);
    double q = a;
    if (frac != 0.0 && lo + 1 < m) {
      const double b = *std::min_element(values.begin() + lo + 1, values.end());
      q = a + (b - a) * frac;
    }
    from = lo;
    if (!(q > lowest && q < highest)) continue;  // a repeat of an extreme
    if (above_lowest > below_highest) continue;   // two distinct values: no edge between them hides both
    q = std::min(std::max(q, above_lowest), below_highest);
    if (inner.empty() || q != inner.back()) inner.push_back(q);
  }
  std::vector<double> edges{-INFINITY};
  edges.insert(edges.end(), inner.begin(), inner.end());
  edges.push_back(INFINITY);
  return edges;
}

py::object mask_fit(py::object self, const Bound& a) {
  if (py::object(self.attr("bins")).is_none()) {
    py::object name = self.attr("name");
    py::array numbers = numbers_of(a["df"], name);
    core::Column<double> col = core::float64_column(numbers, core::column_label(name));
    std::vector<double> values;
    values.reserve(col.size);
    for (int64_t i = 0; i < col.size; ++i) {
      // Infinities lie in the open outer bins; the edges are learned from the finite numbers.
      if (std::isfinite(col[i])) values.push_back(col[i]);
    }
    if (values.empty()) {
      core::raise_value_error(core::format("Column '%s' holds no finite numbers to learn bin edges from",
                                           core::column_label(name).c_str()));
    }
    const int64_t n_bins = py::cast<int64_t>(self.attr("n_bins"));
    std::vector<double> edges;
    {
      py::gil_scoped_release release;
      edges = learn_edges(std::move(values), n_bins);
    }
    py::list stored;
    for (double e : edges) stored.append(py::float_(e));
    self.attr("bins") = stored;
  }
  return a.super().attr("fit")(a["df"]);
}

// The edges as pandas' cut uses them: repeats dropped; edges that decrease are refused.
std::vector<double> cut_edges(py::handle bins) {
  std::vector<double> edges;
  for (py::handle e : bins) {
    const double v = py::float_(py::reinterpret_borrow<py::object>(e)).cast<double>();
    if (std::isnan(v)) core::raise_value_error("bins must not hold NaN");
    if (!edges.empty() && v < edges.back()) core::raise_value_error("bins must increase monotonically.");
    if (edges.empty() || v != edges.back()) edges.push_back(v);
  }
  return edges;
}

// The texts pandas gives the bins' intervals (the first shown just below its lower edge).
std::vector<std::string> bin_labels(const std::vector<double>& edges) {
  std::vector<std::string> labels;
  if (edges.size() < 2) return labels;
  py::object empty = pd::numpy().attr("array")(py::list(), py::arg("dtype") = "float64");
  py::object cut = pd::pandas().attr("cut")(empty, py::arg("bins") = py::cast(edges),
                                            py::arg("include_lowest") = true);
  for (py::handle c : py::object(cut.attr("categories"))) labels.push_back(py::str(c).cast<std::string>());
  return labels;
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object bins = self.attr("bins");
  if (bins.is_none()) {
    py::object text = py::str("Transformer ") + py::str(self) + py::str(" has not been fit yet.");
    PyErr_SetObject(uses().not_fit.ptr(), text.ptr());
    throw py::error_already_set();
  }
  py::object df = a["df"];
  py::object name = self.attr("name");
  const std::vector<double> edges = cut_edges(bins);
  std::vector<std::string> labels = bin_labels(edges);
  py::array numbers = numbers_of(df, name);
  const std::string label = core::column_label(name);
  core::Column<double> col = core::float64_column(numbers, label);
  const int64_t nan_code = static_cast<int64_t>(labels.size());
  labels.push_back("nan");
  std::vector<int64_t> codes(col.size);
  {
    py::gil_scoped_release release;
    const int64_t n_bins = nan_code;
    for (int64_t i = 0; i < col.size; ++i) {
      const double v = col[i];
      int64_t code = nan_code;
      if (n_bins > 0 && !std::isnan(v) && v >= edges.front() && v <= edges.back()) {
        // Intervals are closed on the right; the first also holds its lower edge.
        code = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin() - 1;
        if (code < 0) code = 0;
      }
      codes[i] = code;
    }
  }
  // A value outside every bin, or a text that is no number, becomes "nan"; a missing one stays missing.
  keep_missing(df[name], label, codes);
  py::object column = pd::series(core::to_numpy_text(labels, codes), name, df.attr("index"));
  pd::set_column(df, name, column);
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  py::object bins = self.attr("bins");
  d["bins"] = bins.is_none() ? py::object(self.attr("n_bins")) : bins;
  return d;
}

py::object mask_from_dict(py::object, const Bound& a) {
  py::object bins = a["d"].attr("get")("bins");
  py::object name = a["d"][py::str("name")];
  return own().mask(py::arg("name") = name, py::arg("bins") = bins);
}

}  // namespace

PYBIND11_MODULE(rounding, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "RoundingMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(mask_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(),
               [](py::object, const Bound&) -> py::object { core::raise_bare(uses().non_invertible); });
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::rounding
