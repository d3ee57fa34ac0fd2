// The binning of frames before synthetic rows are compared with original ones: the bin width of
// each learned column, and a frame's learned columns put into those bins.  Module functions; the
// values are read once as buffers and binned natively.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::privacy::utils {
namespace {

// Columns with no more distinct values than this are compared on their values: a bin would
// only rename them.
constexpr int64_t kFewDistinct = 20;
// The share of values at each end left out of a column's range, so that an outlier does not
// widen every bin.
constexpr double kLowPercentile = 1.0;
constexpr double kHighPercentile = 99.0;
// The bin of every missing value.  No value reaches it: the bins of finite values and of the
// infinities are held within [kMissingBin + 1, INT64_MAX].
constexpr int64_t kMissingBin = std::numeric_limits<int64_t>::min();

struct Uses {
  py::object continuous_model = core::use("orvane.model.base", "ContinuousModel");
};
const Uses& uses() { return core::loaded<Uses>(); }

// A column's values on the number line: numbers as they are, date-times (UTC instants where a
// zone is attached) and time spans in nanoseconds; `missing` where a value is missing.  False
// for a column of another kind.
struct Line {
  std::vector<double> values;  // for numbers
  core::Column<int64_t> ticks;  // for date-times and time spans, kNaT where missing
  bool is_ticks = false;
};

bool number_line(py::handle column, Line& out) {
  const char kind = pd::dtype_kind(column);
  if (kind == 'M' || kind == 'm') {
    // .values gives naive datetime64[ns] for every date-time column, UTC for a zoned one.
    py::array raw = pd::numpy().attr("ascontiguousarray")(column.attr("values"));
    out.ticks = core::int64_column(raw.attr("view")("int64"), core::column_label(column.attr("name")));
    out.is_ticks = true;
    return true;
  }
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return false;
  core::Column<double> v = core::float64_column(pd::to_float64(column), core::column_label(column.attr("name")));
  out.values.assign(v.begin(), v.end());
  return true;
}

// The one column of `df` named `name`: a frame that holds it twice or not at all cannot be binned
// by name.
py::object single_column(py::handle df, py::handle name) {
  py::object column = df[name];
  if (pd::is_frame(column)) {
    core::raise_value_error("Column " + core::repr_cut(name) + " appears more than once in the frame.");
  }
  return column;
}

// (99th - 1st percentile) of the finite values times the step; none when the range is empty.
py::object width_of(const Line& line, double step) {
  std::vector<double> finite;
  if (line.is_ticks) {
    finite.reserve(line.ticks.size);
    for (int64_t t : line.ticks) {
      if (t != core::kNaT) finite.push_back(static_cast<double>(t));
    }
  } else {
    finite.reserve(line.values.size());
    for (double v : line.values) {
      if (std::isfinite(v)) finite.push_back(v);
    }
  }
  if (finite.empty()) return py::none();
  py::array q = pd::percentiles(core::to_numpy(std::move(finite)), {kLowPercentile, kHighPercentile});
  const double* p = static_cast<const double*>(q.data());
  const double width = (p[1] - p[0]) * step;
  if (!(width > 0.0) || !std::isfinite(width)) return py::none();
  return py::float_(width);
}

py::dict compute_bin_width(const Bound& a) {
  py::object df = a["df_orig"];
  if (!pd::is_frame(df)) core::raise_arg_type("df_orig", "pandas.DataFrame", df);
  py::object step_arg = a["distance_step"];
  const double step = PyFloat_AsDouble(step_arg.ptr());
  if (step == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    core::raise_arg_type("distance_step", "float", step_arg);
  }
  py::dict widths;
  for (auto item : a["df_model"].attr("items")()) {
    py::object name = item.cast<py::tuple>()[0];
    py::object model = item.cast<py::tuple>()[1];
    // A model of several columns (an annotation) has no column of its own name to compare.
    if (!pd::has_column(df, name)) continue;
    py::object column = single_column(df, name);
    Line line;
    if (!py::isinstance(model, uses().continuous_model) || !number_line(column, line) ||
        py::int_(column.attr("nunique")()).cast<int64_t>() <= kFewDistinct) {
      widths[name] = py::none();
      continue;
    }
    widths[name] = width_of(line, step);
  }
  return widths;
}

double width_arg(py::handle width, py::handle name) {
  const double w = PyFloat_AsDouble(width.ptr());
  if (w == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    core::raise_type_error("The bin width of column " + core::repr_cut(name) + " must be a float or None, got " +
                           core::type_name(width) + ".");
  }
  if (!(w > 0.0) || !std::isfinite(w)) {
    core::raise_value_error("The bin width of column " + core::repr_cut(name) + " must be a positive finite number, got " +
                            core::repr_cut(width) + ".");
  }
  return w;
}

int64_t bin_of(double q) {
  // floor(v / w), held inside the range of bins that leaves kMissingBin to missing values.
  if (q >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (q < -9.2233720368547758e18) return kMissingBin + 1;
  const int64_t b = static_cast<int64_t>(std::floor(q));
  return b == kMissingBin ? kMissingBin + 1 : b;
}

py::array binned(py::handle column, py::handle name, double width) {
  Line line;
  if (!number_line(column, line)) {
    core::raise_type_error("Column " + core::repr_cut(name) + " cannot be binned: it holds " + pd::dtype_name(column) +
                           " values.");
  }
  const int64_t n = line.is_ticks ? line.ticks.size : static_cast<int64_t>(line.values.size());
  std::vector<int64_t> bins(static_cast<size_t>(n));
  {
    py::gil_scoped_release release;
    for (int64_t i = 0; i < n; ++i) {
      if (line.is_ticks) {
        const int64_t t = line.ticks[i];
        bins[i] = t == core::kNaT ? kMissingBin : bin_of(static_cast<double>(t) / width);
      } else {
        const double v = line.values[static_cast<size_t>(i)];
        bins[i] = std::isnan(v) ? kMissingBin : bin_of(v / width);
      }
    }
  }
  return core::to_numpy(std::move(bins));
}

// A column compared on its values: a copy, with None in every missing cell, so that all missing
// values are one value that equals itself (NaN does not).  A column of texts is tested for
// missing cells natively.
py::object as_values(py::handle column, py::handle name) {
  py::object missing;
  if (pd::dtype_name(column) == "object") missing = core::isna_str_objects(pd::to_objects(column));
  if (!missing) missing = pd::isna(column);
  if (!pd::any(missing)) return pd::copy(pd::positional(column));
  py::object values = pd::to_objects(column).attr("copy")();
  values[missing] = py::none();
  return pd::series(values, name, py::none(), py::str("object"));
}

py::object bin_df(const Bound& a) {
  py::object df = a["df"];
  if (!pd::is_frame(df)) core::raise_arg_type("df", "pandas.DataFrame", df);
  core::check_arg(a["distances"], "distances", PyType::Dict);
  py::dict distances = a["distances"];
  // Built over positions and given the frame's index at the end, so that repeated row labels
  // never make pandas align the columns.
  py::dict columns;
  for (auto item : distances) {
    py::object name = py::reinterpret_borrow<py::object>(item.first);
    py::object column = single_column(df, name);
    if (item.second.is_none()) {
      columns[name] = as_values(column, name);
    } else {
      columns[name] = pd::series(binned(column, name, width_arg(item.second, name)), name);
    }
  }
  if (columns.empty()) return pd::empty_frame(pd::index(df));
  py::object out = pd::frame(columns, /*copy=*/false);
  pd::set_index(out, pd::index(df));
  return out;
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  uses();
  core::def_function(m, "compute_bin_width",
                     {Param("df_orig"), Param("df_meta"), Param("df_model"), Param("distance_step")},
                     "The bin width of each column of the data-frame model that is also a column of the frame, in\n"
                     "the model's order: (99th - 1st percentile of its finite values) * distance_step for a\n"
                     "continuous model of a number, date-time (in nanoseconds) or time-span column with more than\n"
                     "20 distinct values (None when that range is 0); None, for a column compared on its values,\n"
                     "otherwise.",
                     compute_bin_width);
  core::def_function(m, "bin_df", {Param("df"), Param("distances"), Param("df_meta", py::none())},
                     "A new frame of the columns named by `distances`, over the rows of `df` in their order.  A\n"
                     "column with a width holds floor(value / width) as int64 (date-times and time spans in\n"
                     "nanoseconds), every missing value in the bin -2**63; a column with width None keeps its values\n"
                     "(compared as Python compares them: 1 == 1.0, -0.0 == 0.0), None in every missing cell.  A\n"
                     "value's bin depends on the value and the width alone.",
                     bin_df);
}

}  // namespace orvane::privacy::utils
