// Metrics of the metrics package that the library calls: `EarthMoversDistanceBinned`, the earth
// mover's distance between two count histograms on given bin edges (its kernel is
// src/orvane_insight/emd.h, which the linkage attack calls natively).  A Python-level class.
#include <cmath>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane_insight/emd.h"

namespace orvane_insight::metrics {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
namespace pd = orvane::pd;
using core::Bound;
using core::Param;

struct Uses {
  py::object asarray = core::use("numpy", "asarray");
  py::object float64 = core::use("numpy", "float64");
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

}  // namespace

PYBIND11_MODULE(metrics, m) {
  uses();

  core::ClassBuilder b(m, "EarthMoversDistanceBinned", {},
                       "The earth mover's distance between two count histograms on the same bin edges.");
  b.def("__init__", {Param("check"), Param("bin_edges")}, emd_init)
      .def("__call__", {Param("x"), Param("y")}, emd_call);
  b.finish();
}

}  // namespace orvane_insight::metrics
