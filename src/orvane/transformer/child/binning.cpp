// The binning transformer: one continuous column, numeric or date-time, replaced by the interval
// that holds each value, with edges learned from the column after trimming outliers.  A
// Python-level class on `Transformer`; the cuts are pandas' own.
#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/unpickle.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::binning {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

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
  py::object np = pd::numpy();
  const double low = remove_outliers.cast<double>() * 100.0 / 2.0;
  py::list q;
  q.append(py::float_(low));
  q.append(py::float_(100.0 - low));
  py::object values = is_datetime(clean) ? clean.attr("to_numpy")().attr("view")("int64")
                                         : clean.attr("to_numpy")();
  py::object bounds = np.attr("percentile")(values, q);
  py::object start = bounds.attr("__getitem__")(0);
  py::object end = bounds.attr("__getitem__")(1);
  py::object keep;
  if (start.equal(end)) return clean;
  keep = np.attr("greater_equal")(values, start).attr("__and__")(np.attr("less_equal")(values, end));
  return clean.attr("__getitem__")(keep);
}

py::object binning_fit(py::object self, const Bound& a) {
  py::dict kwargs = self.attr("kwargs");
  check_own_keywords(self.attr("name"), kwargs);
  py::object column = a["df"].attr("__getitem__")(self.attr("name")).attr("copy")();
  py::object clean = column.attr("dropna")();
  if (pd::length(clean) == 0) {
    core::raise_value_error(core::format("Column %s holds no value to bin: %s.", core::repr_cut(self.attr("name")).c_str(),
                                         pd::length(column) == 0 ? "it has no rows" : "every value is missing"));
  }
  py::object remove = self.attr("remove_outliers");
  if (!remove.is_none() && remove.cast<double>() != 0.0) clean = trimmed(clean, remove);
  py::object cut = pd::pandas().attr(py::bool_(self.attr("quantile_based")) ? "qcut" : "cut");
  py::tuple result = cut(clean, self.attr("bins"), py::arg("retbins") = true, **kwargs);
  py::list edges(result[1]);
  self.attr("_bins") = edges;
  py::object minimum = column.attr("min")();
  edges[0] = minimum;
  edges[edges.size() - 1] = column.attr("max")();
  if (py::isinstance(minimum, pd::pandas().attr("Timestamp"))) {
    py::list intervals;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
      intervals.append(pd::pandas().attr("Interval")(edges[i], edges[i + 1], py::arg("closed") = "left"));
    }
    self.attr("_bins") = pd::pandas().attr("IntervalIndex")(intervals, py::arg("closed") = "left");
  }
  return a.super().attr("fit")(a["df"]);
}

py::object binning_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = df.attr("__getitem__")(name);
  py::dict kwargs(self.attr("kwargs"));
  check_own_keywords(name, kwargs);
  py::object bins = self.attr("_bins");
  const bool inclusive = !sides_given(kwargs);
  const bool intervals = py::isinstance(bins, pd::pandas().attr("IntervalIndex"));
  // The call's own keywords: the stored ones stay as the caller gave them (a later fit hands
  // them to the quantile cut, which takes no include_lowest).
  py::dict call(kwargs.attr("copy")());
  if (inclusive && !intervals) call["include_lowest"] = py::bool_(true);
  py::object binned = pd::pandas().attr("cut")(column, py::arg("bins") = bins, **call);
  if (inclusive && intervals && py::len(bins) > 0) {
    // Intervals of date-times are closed on the left: the fitted maximum, the right edge of the
    // last one, joins that interval instead of turning into a missing value.
    py::object last = bins.attr("__getitem__")(-1);
    py::object at_max = column.attr("__eq__")(last.attr("right")).attr("__and__")(binned.attr("isna")());
    if (py::bool_(at_max.attr("any")())) {
      binned = binned.attr("copy")();
      binned.attr("__setitem__")(at_max, last);
    }
  }
  pd::set_column(df, name, binned);
  return df;
}

}  // namespace

PYBIND11_MODULE(binning, m) {
  py::module_ base = py::module_::import(base::kModule);

  core::ClassBuilder t(m, "BinningTransformer", {base.attr("Transformer")},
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

  // What fitted bins hold besides numbers: the interval index of date-times (its dates, their
  // array and dtype) and the edges of time spans; a stored transformer must load them.
  core::allow_unpickle("pandas.core.indexes.interval", "_new_IntervalIndex");
  core::allow_unpickle("pandas.core.indexes.interval", "IntervalIndex");
  core::allow_unpickle("pandas.core.indexes.datetimes", "_new_DatetimeIndex");
  core::allow_unpickle("pandas.core.indexes.datetimes", "DatetimeIndex");
  core::allow_unpickle("pandas.core.arrays.datetimes", "DatetimeArray");
  core::allow_unpickle("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked");
  core::allow_unpickle("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle");
}

}  // namespace orvane::transformer::child::binning
