// The column-dropping transformers: `DropColumnTransformer` takes a column out of the learned
// frame for good, `DropConstantColumnTransformer` takes out a column of one value and writes it
// back, with its missing cells at the share it learned, in the type the column had.  Their
// transform returns a new frame and leaves the given one as it was.  Python-level classes on
// `Transformer`.
#include <pybind11/numpy.h>

#include "core/args.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::kettrin {
namespace {


using base::kExceptions;

struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object fitting_error = core::use(kExceptions, "FittingError");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
};
const Uses& uses() { return core::loaded<Uses>(); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

void drop_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
}

py::object dropped(py::handle self, py::handle df) {
  return df.attr("drop")(self.attr("name"), py::arg("axis") = 1, py::arg("errors") = "ignore");
}

py::list no_columns(py::object) { return py::list(); }

// --- DropConstantColumnTransformer ---------------------------------------------------------------

void constant_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("_constant_value") = a["constant_value"];
  // The share of the column's rows that were missing, written back as missing by the inverse:
  // learned by fit from a frame that holds the column, or taken from the metadata.
  self.attr("_nan_freq") = py::float_(0.0);
  // The dtype of the column fit saw (and a categorical's categories and order), which the inverse
  // gives back: a column of one value is no less a categorical, a `string` or a `boolean` column.
  self.attr("_orig_dtype") = py::none();
  self.attr("_orig_categories") = py::none();
  self.attr("_orig_ordered") = py::none();
}

// The column's dtype as the inverse restores it (a column missing in every row is then missing in
// its own type, not float NaN).  Kept only where the type holds the constant, which is then one
// of the column's own cells: a missing value of a column that has some, or one of its values (a
// constant given by hand may be neither; NumPy's bool would make True of a missing value).  None
// for a frame transformer stored before the dtype was kept.
void learn_dtype(py::handle self, py::handle column, py::handle constant) {
  for (const char* kept : {"_orig_dtype", "_orig_categories", "_orig_ordered"}) self.attr(kept) = py::none();
  if (core::MissingMarkers()(constant.ptr())) {
    if (!pd::has_na(column)) return;
  } else {
    if (PyObject_Hash(constant.ptr()) == -1) {
      PyErr_Clear();
      return;
    }
    if (!pd::any(column.attr("isin")(py::make_tuple(constant)))) return;
  }
  const std::string dtype = pd::dtype_name(column);
  self.attr("_orig_dtype") = py::str(dtype);
  if (dtype == "category") {
    py::object categorical = column.attr("cat");
    self.attr("_orig_categories") = pd::categories(categorical);
    self.attr("_orig_ordered") = categorical.attr("ordered");
  }
}

py::object restored(py::handle self, py::handle values) {
  py::object dtype = self.attr("_orig_dtype");
  if (dtype.is_none()) return py::reinterpret_borrow<py::object>(values);
  if (text(dtype) == "category") {
    dtype = uses().categorical_dtype(self.attr("_orig_categories"), py::arg("ordered") = self.attr("_orig_ordered"));
  }
  // A column of no present value is made missing in the type, not cast from float NaN (which
  // pandas reads as wall times for a zoned type, and will read as instants).
  if (pd::count_na(values) == pd::length(values)) {
    return pd::series(py::none(), values.attr("name"), values.attr("index"), dtype);
  }
  return pd::astype(values, dtype);
}

py::object constant_repr(py::object self) {
  return py::str("{}(name={}, constant_value={})")
      .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), self.attr("_constant_value"));
}

py::object constant_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object constant = self.attr("_constant_value");
  const bool held = pd::has_column(df, name);
  if (constant.is_none() || held) {
    py::object column = df.attr("__getitem__")(name);  // a missing column fails here when it must be read
    const int64_t rows = pd::length(column);
    if (constant.is_none()) {
      // The values the column holds: a categorical's counts name its unused categories too.
      py::object counts = column.attr("value_counts")();
      counts = pd::select(counts, pd::compare(counts, py::int_(0), Py_GT));
      if (py::len(counts) != 1) core::raise_bare(uses().fitting_error);
      constant = counts.attr("index")[py::int_(0)];
    }
    self.attr("_nan_freq") = py::float_(rows > 0 ? static_cast<double>(pd::count_na(column)) / rows : 0.0);
    self.attr("_constant_value") = constant;
    if (held) learn_dtype(self, column, constant);
  }
  return a.super().attr("fit")(df);
}

// The constant in every row; with `produce_nans`, the learned share of the rows (rounded to
// whole rows, drawn from NumPy's global generator) is missing instead.
py::object constant_inverse(py::object self, const Bound& a) {
  py::object constant = self.attr("_constant_value");
  if (constant.is_none() && !py::bool_(self.attr("is_fitted")())) {
    core::raise_library(kExceptions, "TransformerNotFitError", text(py::repr(self)) + " has not been fit.");
  }
  py::object df = a["df"];
  py::object name = self.attr("name");
  pd::set_column(df, name, constant);
  const double share = py::float_(self.attr("_nan_freq")).cast<double>();
  const int64_t n = pd::length(df);
  const int64_t k = static_cast<int64_t>(std::llround(share * static_cast<double>(n)));
  if (py::bool_(a["produce_nans"]) && k > 0) {
    py::object np = pd::numpy();
    py::object rows = np.attr("random").attr("choice")(n, py::arg("size") = k, py::arg("replace") = false);
    py::object keep = np.attr("ones")(n, py::arg("dtype") = "bool");
    keep.attr("__setitem__")(rows, false);
    pd::set_column(df, name, df.attr("__getitem__")(name).attr("where")(keep));
  }
  if (!self.attr("_orig_dtype").is_none()) pd::set_column(df, name, restored(self, df.attr("__getitem__")(name)));
  return df;
}

py::object constant_from_meta(py::object cls, const Bound& a, const core::ClassRef& own) {
  py::object meta = a["meta"];
  py::object categories = meta.attr("categories");
  py::object constant = py::none();
  if (!categories.is_none()) {
    const size_t count = py::len(categories);
    if (count == 1) constant = categories[py::int_(0)];
    else if (count == 0) constant = pd::nan();
  }
  py::object made = own.get()(py::arg("name") = meta.attr("name"), py::arg("constant_value") = constant);
  py::object freq = py::getattr(meta, "nan_freq", py::none());
  if (!freq.is_none()) made.attr("_nan_freq") = py::float_(freq);
  return made;
}

}  // namespace

PYBIND11_MODULE(kettrin, m) {
  uses();
  py::object transformer = uses().transformer;

  core::ClassBuilder drop(m, "DropColumnTransformer", {transformer},
                          "Removes a column that is not learned; it cannot be restored.");
  drop.def("__init__", base::transformer_params(), drop_init)
      .def("fit", {Param("df")}, [](py::object, const Bound& a) { return a.super().attr("fit")(a["df"]); })
      .def_property("out_columns", no_columns);
  base::def_kw(drop, "transform", base::frame_params(),
               [](py::object self, const Bound& a) { return dropped(self, a["df"]); });
  base::def_kw(drop, "inverse_transform", base::frame_params(), [](py::object self, const Bound&) -> py::object {
    core::raise_library(kExceptions, "NonInvertibleTransformError", text(py::str(self)) + " is not invertible.");
  });
  drop.finish();

  core::ClassBuilder constant(m, "DropConstantColumnTransformer", {transformer},
                              "Removes a column of one value and writes it back on the way back.");
  constant.def("__init__", base::transformer_params().plus({Param("constant_value", py::none())}), constant_init)
      .def("fit", {Param("df")}, constant_fit)
      .def_classmethod("from_meta", {Param("meta")},
                       [own = constant.ref()](py::object cls, const Bound& a) {
                         return constant_from_meta(cls, a, own);
                       })
      .def_property("out_columns", no_columns)
      .def_raw("__repr__", constant_repr);
  // What a transformer stored before the column's dtype was kept reads: the constant as it is.
  for (const char* kept : {"_orig_dtype", "_orig_categories", "_orig_ordered"}) constant.attr(kept, py::none());
  base::def_kw(constant, "transform", base::frame_params(),
               [](py::object self, const Bound& a) { return dropped(self, a["df"]); });
  base::def_kw(constant, "inverse_transform",
               base::frame_params().plus({Param("produce_nans", py::bool_(true))}), constant_inverse);
  constant.finish();
}

}  // namespace orvane::transformer::child::kettrin
