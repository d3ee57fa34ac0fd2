// `ModellingPreprocessor`: turns a frame into the numbers a scikit-learn classifier takes, with the
// feature columns fixed at `fit` so that every frame it transforms lines up.  Numbers (booleans
// among them) keep their values, missing ones the fitted median; date-times become seconds since
// the epoch and time spans seconds, likewise filled; every other column is one-hot over the
// categories fitted (a missing or unseen value sets none); the target becomes the codes of its
// sorted categories.  A Python-level class; the work is whole-column pandas and NumPy calls.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::insight::modelling {
namespace {

struct Uses {
  py::object numpy = core::use("numpy");
  py::object frame = core::use("pandas", "DataFrame");
  py::object categorical = core::use("pandas", "Categorical");
  py::object is_bool = core::use("pandas.api.types", "is_bool_dtype");
  py::object is_numeric = core::use("pandas.api.types", "is_numeric_dtype");
  py::object is_datetime = core::use("pandas.api.types", "is_datetime64_any_dtype");
  py::object is_timedelta = core::use("pandas.api.types", "is_timedelta64_dtype");
  py::object sorted = core::use("builtins", "sorted");
};
const Uses& uses() { return core::loaded<Uses>(); }

// How a feature column becomes numbers.
enum Kind { kNumber = 0, kDate = 1, kCategory = 2 };

Kind kind_of(py::handle col) {
  if (core::truth(uses().is_datetime(col)) || core::truth(uses().is_timedelta(col))) return kDate;
  if (core::truth(uses().is_numeric(col)) || core::truth(uses().is_bool(col))) return kNumber;
  return kCategory;
}

// The column as float64: date-times as seconds since the epoch (naive ones read as UTC), time
// spans as seconds, missing values NaN.
py::object as_seconds(py::object col) {
  if (core::truth(uses().is_datetime(col))) col = pd::utc_instants(col);
  py::object ns = col.attr("to_numpy")().attr("view")("int64").attr("astype")("float64");
  py::object out = uses().numpy.attr("true_divide")(ns, 1e9);
  out[py::object(pd::isna(col))] = uses().numpy.attr("nan");
  return out;
}

py::object as_numbers(py::object col, Kind kind) {
  if (kind == kDate) return as_seconds(col);
  return pd::to_numpy(col.attr("astype")("float64"));
}

void check_frame(py::handle df) {
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
}

void init(py::object self, const Bound& a) {
  core::check_arg(a["target"], "target", PyType::Str);
  self.attr("target") = a["target"];
  self.attr("_features") = py::none();
}

py::object fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  check_frame(df);
  py::object target = self.attr("target");
  py::object target_col = pd::column(df, target);
  py::list features;  // (name, kind, fill or categories)
  for (py::handle name : pd::column_names(df)) {
    if (py::bool_(name.equal(target))) continue;
    py::object col = pd::column(df, name);
    const Kind kind = kind_of(col);
    py::object learned;
    if (kind == kCategory) {
      learned = py::list(col.attr("dropna")().attr("unique")());
    } else {
      py::object median = uses().numpy.attr("nanmedian")(as_numbers(col, kind));
      learned = uses().numpy.attr("isnan")(median).cast<bool>() ? py::float_(0.0) : py::float_(median);
    }
    features.append(py::make_tuple(py::reinterpret_borrow<py::object>(name), static_cast<int>(kind), learned));
  }
  if (pd::has_na(target_col)) {
    core::raise_value_error("The target column " + core::repr_cut(target) + " holds missing values");
  }
  py::list categories;
  try {
    categories = uses().sorted(target_col.attr("unique")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    core::raise_value_error("The categories of the target column " + core::repr_cut(target) + " cannot be sorted");
  }
  self.attr("_features") = features;
  self.attr("target_categories") = categories;
  return self;
}

py::object transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  check_frame(df);
  py::object features = self.attr("_features");
  if (features.is_none()) core::raise_value_error("ModellingPreprocessor must be fitted before transform");
  py::object np = uses().numpy;
  py::dict out;
  for (py::handle f : features) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(f);
    py::object name = entry[0], learned = entry[2];
    const Kind kind = static_cast<Kind>(entry[1].cast<int>());
    py::object col = pd::column(df, name);
    if (kind != kCategory) {
      py::object values = as_numbers(col, kind);
      out[name] = np.attr("where")(np.attr("isnan")(values), learned, values);
      continue;
    }
    py::object codes = uses().categorical(col, py::arg("categories") = learned).attr("codes");
    py::object hits = np.attr("equal")(np.attr("asarray")(codes).attr("reshape")(-1, 1), np.attr("arange")(py::len(learned)));
    const size_t k = py::len(learned);
    for (size_t i = 0; i < k; ++i) {
      py::str label = py::str("{}={}").format(name, py::list(learned)[i]);
      out[label] = hits[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)].attr("astype")("float64");
    }
  }
  py::object target = self.attr("target");
  py::object target_col = pd::column(df, target);
  py::object codes = np.attr("asarray")(
      uses().categorical(target_col, py::arg("categories") = self.attr("target_categories")).attr("codes"));
  if (core::truth(np.attr("any")(np.attr("less")(codes, 0)))) {
    core::raise_value_error("The target column " + core::repr_cut(target) +
                            " holds missing values or values the preprocessor was not fitted on");
  }
  out[target] = codes.attr("astype")("int64");
  return uses().frame(out, py::arg("index") = pd::index(df));
}

}  // namespace

PYBIND11_MODULE(modelling, m) {
  uses();
  core::ClassBuilder b(m, "ModellingPreprocessor", {},
                       "Turns frames into numeric features and target codes for a classifier, with features fixed at fit.");
  b.def("__init__", {Param("target")}, init)
      .def("fit", {Param("df")}, fit, "Learns how the frame's columns turn into a classifier's numbers.")
      .def("transform", {Param("df")}, transform,
           "The frame turned into a classifier's numbers as fit learned.");
  b.finish();
}

}  // namespace orvane::insight::modelling
