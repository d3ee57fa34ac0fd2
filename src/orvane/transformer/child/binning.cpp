// The binning transformer: one continuous column, numeric or date-time, replaced by the interval
// that holds each value, with edges learned from the column after trimming outliers.  A
// Python-level class on `Transformer`; the cuts are pandas' own.
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::binning {
namespace {


struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object timestamp = core::use("pandas", "Timestamp");
  py::object interval = core::use("pandas", "Interval");
  py::object interval_index = core::use("pandas", "IntervalIndex");
  py::object cut = core::use("pandas", "cut");
  py::object qcut = core::use("pandas", "qcut");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The cut's own keywords that say which side of an interval is closed.  When the caller gives
// neither, the outer edges are made inclusive, so the fitted minimum and maximum stay in bins.
bool sides_given(const py::dict& kwargs) {
  return kwargs.contains("right") || kwargs.contains("include_lowest");
}

// The cut's keywords the transformer gives itself (the column, the edges or their number, and
// the request for the edges): a stored keyword of the same name would be given twice.
void check_own_keywords(py::handle name, const py::dict& kwargs) {
  for (const char* own : {"x", "bins", "q", "retbins"}) {
    if (kwargs.contains(own)) {
      core::raise_type_error(core::format("BinningTransformer %s got keyword argument '%s', which the transformer "
                                          "gives the cut itself",
                                          core::repr_cut(name).c_str(), own));
    }
  }
}

void binning_init(py::object self, const Bound& a, const core::ClassRef& own) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["bins"], "bins", PyType::Int);
  core::check_arg(a["remove_outliers"], "remove_outliers", PyType::Float, /*none_ok=*/true);
  check_own_keywords(a["name"], a.extra_kwargs());
  own.super(self).attr("__init__")(a["name"]);
  self.attr("bins") = a["bins"];
  self.attr("remove_outliers") = a["remove_outliers"];
  self.attr("quantile_based") = a["quantile_based"];
  self.attr("kwargs") = a.extra_kwargs();
}

py::object binning_repr(py::object self) {
  py::list parts;
  for (auto item : py::dict(self.attr("kwargs"))) {
    parts.append(py::str(item.first) + py::str("=") + py::str(item.second));
  }
  return py::str("{}(name={}, bins={}, remove_outliers={}, quantile_based={}, {})")
      .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), self.attr("bins"),
              self.attr("remove_outliers"), self.attr("quantile_based"), py::str(", ").attr("join")(parts));
}

bool is_datetime(py::handle column) { return pd::dtype_kind(column) == 'M'; }

// The values between the two percentiles that leave remove_outliers / 2 out at each end (both
// bounds kept), or all of them when the percentiles coincide.  Date-times are measured on their
// nanoseconds, which np.percentile can interpolate.
py::object trimmed(py::object clean, py::handle remove_outliers) {
  const double low = remove_outliers.cast<double>() * 100.0 / 2.0;
  py::object values = pd::to_numpy(clean);
  if (is_datetime(clean)) values = values.attr("view")("int64");
  py::array bounds = pd::percentiles(values, {low, 100.0 - low});
  py::object start = bounds[py::int_(0)], end = bounds[py::int_(1)];
  if (start.equal(end)) return clean;
  py::object keep = pd::both(pd::compare(values, start, Py_GE), pd::compare(values, end, Py_LE));
  return pd::select(clean, keep);
}

py::object binning_fit(py::object self, const Bound& a) {
  py::object name = self.attr("name");
  py::dict kwargs = self.attr("kwargs");
  check_own_keywords(name, kwargs);
  py::object column = pd::copy(pd::column(a["df"], name));
  py::object clean = column.attr("dropna")();
  if (pd::length(clean) == 0) {
    core::raise_value_error(core::format("Column %s holds no value to bin: %s.", core::repr_cut(name).c_str(),
                                         pd::length(column) == 0 ? "it has no rows" : "every value is missing"));
  }
  py::object remove = self.attr("remove_outliers");
  if (!remove.is_none() && remove.cast<double>() != 0.0) clean = trimmed(clean, remove);
  py::object cut = core::truth(self.attr("quantile_based")) ? uses().qcut : uses().cut;
  py::tuple result = cut(clean, self.attr("bins"), py::arg("retbins") = true, **kwargs);
  py::list edges(result[1]);
  self.attr("_bins") = edges;
  py::object minimum = column.attr("min")();
  edges[0] = minimum;
  edges[edges.size() - 1] = column.attr("max")();
  if (py::isinstance(minimum, uses().timestamp)) {
    py::list intervals;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
      intervals.append(uses().interval(edges[i], edges[i + 1], py::arg("closed") = "left"));
    }
    self.attr("_bins") = uses().interval_index(intervals, py::arg("closed") = "left");
  }
  return a.super().attr("fit")(a["df"]);
}

py::object binning_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  py::dict kwargs(self.attr("kwargs"));
  check_own_keywords(name, kwargs);
  py::object bins = self.attr("_bins");
  const bool inclusive = !sides_given(kwargs);
  const bool intervals = py::isinstance(bins, uses().interval_index);
  // The call's own keywords: the stored ones stay as the caller gave them (a later fit hands
  // them to the quantile cut, which takes no include_lowest).
  py::dict call(kwargs.attr("copy")());
  if (inclusive && !intervals) call["include_lowest"] = py::bool_(true);
  py::object binned = uses().cut(column, py::arg("bins") = bins, **call);
  if (inclusive && intervals && pd::length(bins) > 0) {
    // Intervals of date-times are closed on the left: the fitted maximum, the right edge of the
    // last one, joins that interval instead of turning into a missing value.
    py::object last = bins[py::int_(-1)];
    py::object at_max = pd::both(pd::compare(column, last.attr("right"), Py_EQ), pd::isna(binned));
    if (pd::any(at_max)) {
      binned = pd::copy(binned);
      pd::assign(binned, at_max, last);
    }
  }
  pd::set_column(df, name, binned);
  return df;
}

}  // namespace

PYBIND11_MODULE(binning, m) {
  uses();

  core::ClassBuilder t(m, "BinningTransformer", {uses().transformer},
                       "Replaces the values of a continuous column by the bins that hold them.");
  const core::Params params = base::transformer_params().plus(
      {Param("bins"), Param("remove_outliers", py::float_(0.1)), Param("quantile_based", py::bool_(false))});
  base::def_kw(t, "__init__", params,
               [own = t.ref()](py::object self, const Bound& a) { binning_init(self, a, own); });
  t.def_raw("__repr__", binning_repr)
      .def("fit", {Param("df")},
           binning_fit);
  base::def_kw(t, "transform", base::frame_params(), binning_transform);
  t.finish();
}

}  // namespace orvane::transformer::child::binning
