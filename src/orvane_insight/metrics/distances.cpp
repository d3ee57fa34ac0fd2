// Distances of the metrics package that the library calls, Python-level classes:
// `EarthMoversDistanceBinned`, the earth mover's distance between two count histograms on given
// bin edges (its kernel is src/orvane_insight/emd.h, which the linkage attack calls natively), and
// `KolmogorovSmirnovDistanceTest`, the two-sample Kolmogorov-Smirnov statistic of two columns.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane_insight/emd.h"

namespace orvane_insight::metrics::distances {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
namespace pd = orvane::pd;
using core::Bound;
using core::Param;

struct Uses {
  py::object asarray = core::use("numpy", "asarray");
  py::object float64 = core::use("numpy", "float64");
  py::object int64 = core::use("numpy", "int64");
  py::object is_numeric = core::use("pandas.api.types", "is_numeric_dtype");
  py::object is_datetime = core::use("pandas.api.types", "is_datetime64_any_dtype");
  py::object is_timedelta = core::use("pandas.api.types", "is_timedelta64_dtype");
  py::object series = core::use("pandas", "Series");
};
const Uses& uses() { return orvane::core::loaded<Uses>(); }

// A one-dimensional float64 copy of `values` (a list, an array, a series).
py::array floats(py::handle values, const char* what) {
  py::object arr = uses().asarray(values, py::arg("dtype") = uses().float64);
  py::array out = py::reinterpret_borrow<py::array>(arr.attr("copy")());
  if (out.ndim() != 1) {
    core::raise_value_error(core::format("%s must be one-dimensional, got %d dimensions", what, static_cast<int>(out.ndim())));
  }
  return out;
}

void emd_init(py::object self, const Bound& a) {
  py::array edges = floats(a["bin_edges"], "bin_edges");
  core::Column<double> e = core::float64_column(edges, "bin_edges");
  if (e.size < 2) core::raise_value_error(core::format("bin_edges must hold at least 2 edges, got %lld", static_cast<long long>(e.size)));
  for (int64_t i = 0; i < e.size; ++i) {
    if (!std::isfinite(e[i])) core::raise_value_error("bin_edges must be finite numbers");
    if (i > 0 && e[i] < e[i - 1]) core::raise_value_error("bin_edges must be ascending");
  }
  self.attr("check") = a["check"];
  self.attr("bin_edges") = edges;
}

core::Column<double> counts(py::handle values, const char* what, int64_t k) {
  py::array arr = floats(values, what);
  core::Column<double> c = core::float64_column(arr, what);
  if (c.size != k) {
    core::raise_value_error(core::format("%s holds %lld counts for %lld bins", what, static_cast<long long>(c.size),
                                         static_cast<long long>(k)));
  }
  for (double v : c) {
    if (!(v >= 0) || std::isinf(v)) core::raise_value_error(core::format("%s must hold counts of 0 or more", what));
  }
  return c;
}

// The distance of the two histograms; the check is kept for the metric's callers and never
// asked: the edges say all there is to know about the column.
double emd_call(py::object self, const Bound& a) {
  core::Column<double> edges = core::float64_column(self.attr("bin_edges"), "bin_edges");
  const int64_t k = edges.size - 1;
  core::Column<double> x = counts(a["x"], "x", k);
  core::Column<double> y = counts(a["y"], "y", k);
  return emd::binned(x.data, y.data, edges.data, k);
}

// sup |F_a - F_b| of the two empirical distributions, over sorted samples: both step functions
// are walked together, each distinct value passed on both sides before the gap is read, as
// SciPy's searchsorted(side="right") form does.  The gap i/na - j/nb is kept as the whole number
// i*nb - j*na, so the result is the exact ratio rounded once.
template <class T>
double ks_statistic(const std::vector<T>& a, const std::vector<T>& b) {
  const int64_t na = static_cast<int64_t>(a.size()), nb = static_cast<int64_t>(b.size());
  int64_t i = 0, j = 0, widest = 0;
  while (i < na && j < nb) {
    const T v = std::min(a[i], b[j]);
    while (i < na && a[i] == v) ++i;
    while (j < nb && b[j] == v) ++j;
    widest = std::max(widest, std::abs(i * nb - j * na));
  }
  return static_cast<double>(widest) / (static_cast<double>(na) * static_cast<double>(nb));
}

// The column's values without missing ones: date-times and time spans as int64 nanoseconds (a
// double would merge near instants), everything numeric as float64.
struct Sample {
  bool integral = false;
  std::vector<double> real;
  std::vector<int64_t> whole;
};

Sample sample_of(py::handle values, const char* what) {
  py::object sr = uses().series(values);
  Sample out;
  if (py::bool_(uses().is_datetime(sr)) || py::bool_(uses().is_timedelta(sr))) {
    py::object clean = sr.attr("dropna")();
    if (py::bool_(uses().is_datetime(clean))) clean = pd::utc_instants(clean);
    py::array arr = uses().asarray(clean.attr("to_numpy")()).attr("view")(uses().int64);
    core::Column<int64_t> c = core::int64_column(arr, what);
    out.integral = true;
    out.whole.assign(c.begin(), c.end());
    return out;
  }
  if (!py::bool_(uses().is_numeric(sr))) {
    core::raise_value_error(core::format("The Kolmogorov-Smirnov distance needs numbers or date-times; %s has dtype %s",
                                         what, py::str(sr.attr("dtype")).cast<std::string>().c_str()));
  }
  py::array arr = uses().asarray(sr, py::arg("dtype") = uses().float64);
  core::Column<double> c = core::float64_column(arr, what);
  out.real.reserve(c.size);
  for (double v : c) {
    if (!std::isnan(v)) out.real.push_back(v);
  }
  return out;
}

void ks_init(py::object self, const Bound& a) { self.attr("check") = a["check"]; }

// NaN when either side has no value; the check is kept for the metric's callers and not asked.
double ks_call(py::object self, const Bound& a) {
  Sample x = sample_of(a["sr_a"], "sr_a"), y = sample_of(a["sr_b"], "sr_b");
  if (x.integral != y.integral) {
    core::raise_value_error("The Kolmogorov-Smirnov distance compares two date-time (or time-span) columns or two numeric ones");
  }
  py::gil_scoped_release unlocked;
  if (x.integral) {
    if (x.whole.empty() || y.whole.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(x.whole.begin(), x.whole.end());
    std::sort(y.whole.begin(), y.whole.end());
    return ks_statistic(x.whole, y.whole);
  }
  if (x.real.empty() || y.real.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(x.real.begin(), x.real.end());
  std::sort(y.real.begin(), y.real.end());
  return ks_statistic(x.real, y.real);
}

}  // namespace

PYBIND11_MODULE(distances, m) {
  uses();

  core::ClassBuilder b(m, "EarthMoversDistanceBinned", {},
                       "The earth mover's distance between two count histograms on the same bin edges.");
  b.def("__init__", {Param("check"), Param("bin_edges")}, emd_init)
      .def("__call__", {Param("x"), Param("y")}, emd_call);
  b.finish();

  core::ClassBuilder ks(m, "KolmogorovSmirnovDistanceTest", {},
                        "The two-sample Kolmogorov-Smirnov statistic of two numeric or date-time columns.");
  ks.def("__init__", {Param("check")}, ks_init).def("__call__", {Param("sr_a"), Param("sr_b")}, ks_call);
  ks.finish();
}

}  // namespace orvane_insight::metrics::distances
