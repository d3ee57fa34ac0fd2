// `Histogram`: the column model of categories (texts, booleans, small sets of numbers) that
// learns the share of each category and samples categories with those shares.  A Python-level
// class on `DiscreteModel`; the learned shares are `_probabilities` (category -> probability)
// in the instance __dict__, and sampling draws codes natively from NumPy's global generator's
// uniform draws.
#include <vector>

#include <pybind11/stl.h>

#include "core/cells.h"
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/kernels.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::histogram {
namespace {


// The counts of the distinct values of the model's column, missing values left out, in order of
// first appearance.
py::object value_counts(py::handle self, py::handle df) {
  py::object column = base::own_column(self, df);
  return column.attr("value_counts")(py::arg("dropna") = true, py::arg("sort") = false);
}

// The dtypes of a fitted column that a sample is given back in: pandas' texts and categoricals,
// whose categories the draws would otherwise leave as objects.  Other columns are sampled as the
// shares' keys make them (booleans as bool, numbers as numbers, texts as objects).
constexpr const char* kString = "string";
constexpr const char* kCategory = "category";
constexpr const char* kStoredDtype = "The stored dtype of a histogram is 'string' or 'category', got {!r}.";

void histogram_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  self.attr("_probabilities") = py::dict();
  self.attr("_num_values") = py::int_(0);
  self.attr("_dtype") = py::none();
  self.attr("_ordered") = py::none();
}

// Keeps the dtype of the fitted column where the sample is to be given back in it: for a
// categorical also whether it is ordered (its categories are the shares' keys, which its counts
// list in the categories' order, unused ones included).
void keep_dtype(py::handle self, py::handle column) {
  const std::string name = pd::dtype_name(column);
  const bool kept = name == kString || name == kCategory;
  self.attr("_dtype") = kept ? py::object(py::str(name)) : py::none();
  self.attr("_ordered") = name == kCategory ? py::object(py::bool_(core::truth(column.attr("cat").attr("ordered"))))
                                            : py::none();
}

// The drawn values in the dtype of the fitted column (a model stored or pickled before it kept
// one has none, and gives them as drawn).
py::object in_fitted_dtype(py::handle self, py::object values, py::handle keys) {
  py::object dtype = py::getattr(self, "_dtype", py::none());
  if (dtype.is_none()) return values;
  if (dtype.equal(py::str(kString))) return pd::astype(values, kString);
  py::object categorical = pd::pandas().attr("Categorical")(
      values, py::arg("categories") = pd::pandas().attr("Index")(keys),
      py::arg("ordered") = core::truth(py::getattr(self, "_ordered", py::bool_(false))));
  return pd::series(categorical);
}

double as_double(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// Shares of the weighted counts of `keys`.
py::dict shares(const py::list& keys, const std::vector<double>& weights, double total) {
  py::dict out;
  for (size_t i = 0; i < weights.size(); ++i) out[keys[i]] = py::float_(weights[i] / total);
  return out;
}

py::object histogram_fit(py::object self, const Bound& a) {
  py::object(self.attr("nan_freq"));  // an unextracted meta fails here, before anything is learned
  py::object counts = value_counts(self, a["df"]);
  py::list keys = counts.attr("index").attr("tolist")();
  std::vector<double> weights = py::cast<std::vector<double>>(counts.attr("astype")("float64").attr("tolist")());
  double total = 0.0;
  for (double w : weights) total += w;
  a.super().attr("fit")(py::arg("df") = a["df"]);
  keep_dtype(self, base::own_column(self, a["df"]));
  self.attr("_probabilities") = total > 0 ? shares(keys, weights, total) : py::dict();
  self.attr("_num_values") = py::int_(static_cast<int64_t>(total));
  return self;
}

// The shares of the values learned so far and of the new frame, weighted by their counts.
py::object histogram_update_model(py::object self, const Bound& a) {
  py::object counts = value_counts(self, a["df"]);
  py::dict old = self.attr("_probabilities");
  double old_n = py::int_(self.attr("_num_values")).cast<double>();
  py::dict merged;
  for (auto item : old) merged[item.first] = py::float_(as_double(item.second) * old_n);
  double total = old_n;
  for (py::handle item : counts.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    double c = as_double(kv[1]);
    total += c;
    double held = merged.contains(kv[0]) ? as_double(merged[kv[0]]) : 0.0;
    merged[kv[0]] = py::float_(held + c);
  }
  a.super().attr("update_model")(py::arg("df") = a["df"]);
  py::dict out;
  for (auto item : merged) out[item.first] = py::float_(as_double(item.second) / total);
  self.attr("_probabilities") = total > 0 ? out : py::dict();
  self.attr("_num_values") = py::int_(static_cast<int64_t>(total));
  return self;
}

// Codes of n draws from the weights, from NumPy's global generator.
py::array_t<int64_t> draw(const std::vector<double>& weights, int64_t n) {
  auto u = core::float64_column(base::uniform_draws(n), "uniform draws");
  std::vector<int64_t> codes(static_cast<size_t>(n));
  {
    py::gil_scoped_release release;
    kernels::draw_codes(weights, u.data, n, codes.data());
  }
  return core::to_numpy(std::move(codes));
}

// categories.take(codes), NaN on the missing rows, in one pass over an object array of
// categories: the take and the where of the other dtypes, without the copy between them.
py::array objects_at(py::handle categories, const py::array_t<int64_t>& codes, py::handle missing) {
  py::array cats = pd::to_numpy(categories);
  const int64_t n = codes.size();
  py::array_t<bool> blank;
  if (!missing.is_none()) blank = py::array_t<bool>::ensure(missing);
  const bool* m = missing.is_none() ? nullptr : blank.data();
  const core::ObjectCells from = core::object_cells(cats, "categories");
  const int64_t* c = codes.data();
  py::array out = pd::numpy().attr("empty")(n, py::arg("dtype") = "object");
  PyObject** cells = core::writable_object_cells(out, "values");
  PyObject* nan = pd::nan().ptr();
  for (int64_t i = 0; i < n; ++i) {
    PyObject* v = m != nullptr && m[i] ? nan : from[c[i]];
    Py_INCREF(v);
    Py_XDECREF(cells[i]);
    cells[i] = v;
  }
  return out;
}

py::object histogram_sample(py::object self, const Bound& a) {
  int64_t n = base::sample_size(a["n"]);
  double p = base::nan_share(self, a["produce_nans"]);
  py::object probabilities = self.attr("_probabilities");
  core::check_arg(probabilities, "_probabilities", PyType::Dict);
  py::dict probs = probabilities;
  py::object values;
  py::list keys;
  if (probs.empty()) {
    if (!py::bool_(self.attr("_fitted"))) base::raise_not_fitted(self);
    // A column that held no value at all: every sampled cell is missing.
    values = pd::series(pd::numpy().attr("full")(n, pd::nan(), py::arg("dtype") = "object"));
    py::object missing = base::missing_rows(n, p);
    if (!missing.is_none()) values = values.attr("where")(pd::numpy().attr("logical_not")(missing));
  } else {
    std::vector<double> weights;
    for (auto item : probs) {
      keys.append(item.first);
      core::check_arg(item.second, "probability", PyType::Float);
      weights.push_back(item.second.cast<double>());
    }
    py::object categories = pd::to_numpy(pd::series(keys));
    py::array_t<int64_t> codes = draw(weights, n);
    py::object missing = base::missing_rows(n, p);
    if (pd::dtype_kind(categories) == 'O') {
      values = pd::series(objects_at(categories, codes, missing));
    } else {
      values = pd::series(categories.attr("take")(codes));
      if (!missing.is_none()) values = values.attr("where")(pd::numpy().attr("logical_not")(missing));
    }
  }
  return base::one_column_frame(self.attr("name"), in_fitted_dtype(self, values, keys));
}

py::object histogram_to_dict(py::object self, const Bound& a) {
  py::dict d = a.super().attr("to_dict")();
  d["probabilities"] = py::dict(self.attr("_probabilities"));
  d["num_values"] = self.attr("_num_values");
  d["fitted"] = py::bool_(self.attr("_fitted"));
  py::object dtype = py::getattr(self, "_dtype", py::none());
  if (!dtype.is_none()) {
    d["dtype"] = dtype;
    if (dtype.equal(py::str(kCategory))) d["ordered"] = py::bool_(core::truth(self.attr("_ordered")));
  }
  return d;
}

// The kept dtype of a stored form: none where it holds none (as written before one was kept).
void restore_dtype(py::handle model, const py::dict& d) {
  py::object dtype = core::optional_key(d, "dtype");
  core::check_arg(dtype, "dtype", PyType::Str, /*none_ok=*/true);
  const bool category = !dtype.is_none() && dtype.equal(py::str(kCategory));
  if (!dtype.is_none() && !category && !dtype.equal(py::str(kString))) {
    core::raise(PyExc_ValueError, py::str(kStoredDtype).format(dtype));
  }
  py::object ordered = category ? core::optional_key(d, "ordered") : py::none();
  core::check_arg(ordered, "ordered", PyType::Bool, /*none_ok=*/true);
  model.attr("_dtype") = dtype;
  model.attr("_ordered") = category ? py::object(py::bool_(core::truth(ordered))) : py::none();
}

py::object histogram_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "Histogram");
  py::object model = a.super().attr("from_dict")(d);
  py::object stored = core::optional_key(d, "probabilities");
  py::dict probs = stored.is_none() ? py::dict() : py::dict(core::dict_arg(stored, "probabilities"));
  for (auto item : probs) core::check_arg(item.second, "probability", PyType::Float);
  py::object num_values = core::optional_key(d, "num_values");
  core::check_arg(num_values, "num_values", PyType::Int, /*none_ok=*/true);
  model.attr("_probabilities") = probs;
  model.attr("_num_values") = num_values.is_none() ? py::int_(0) : num_values;
  model.attr("_fitted") = base::stored_fitted(d, !probs.empty());
  restore_dtype(model, d);
  return model;
}

py::object histogram_diagnostics(py::object self, const Bound& a) {
  py::dict d = a.super().attr("diagnostics")();
  d["probabilities"] = py::dict(self.attr("_probabilities"));
  return d;
}

}  // namespace

PYBIND11_MODULE(histogram, m) {
  base::base_uses();
  py::module_ model_base = py::module_::import("orvane.model.base");
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");

  py::object h_type = py::module_::import("typing").attr("TypeVar")("HType");
  m.attr("HType") = h_type;

  core::ClassBuilder h(m, "Histogram",
                       base::generic_model_bases(model_base.attr("DiscreteModel"),
                                                 dovrel.attr("Nominal"), h_type),
                       "A model of the shares of a column's categories.");
  h.def("__init__", base::model_params(), histogram_init)
      .def("fit", {Param("df")}, histogram_fit)
      .def("update_model", {Param("df")}, histogram_update_model)
      .def("sample", base::sample_params(), histogram_sample)
      .def("diagnostics", {}, histogram_diagnostics)
      .def("to_dict", {}, histogram_to_dict)
      .def_classmethod("from_dict", {Param("d")}, histogram_from_dict);
  h.finish();
}

}  // namespace orvane::model::models::histogram
