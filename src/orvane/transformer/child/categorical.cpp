// The categorical transformer: one column of categories replaced by integer codes, 1 to n for
// the fitted categories in their order and 0 for a missing value, and back.  Built from metadata
// that has seen missing values, it gives them a code of their own, n + 1, so that a network
// learns and draws them like any category.  A Python-level class on `Transformer`; the coding is
// pandas' own categorical coding (a native hash lookup).
#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::categorical {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kExceptions = "orvane.transformer.exceptions";

constexpr const char* kDoc =
    "Codes the categories of one column as integers: 1 to n for the fitted categories in their\n"
    "order, 0 for a missing value and for a value the fit did not see.\n"
    "\n"
    "Built by from_meta from metadata with missing values (nan_freq > 0), missing values get a\n"
    "code of their own, n + 1, instead of 0 (missing_category is true); values the fit did not\n"
    "see still code as 0.  The inverse turns both 0 and n + 1 back into a missing value; with\n"
    "produce_nans=False it gives no missing cell and writes the most frequent fitted category\n"
    "there instead (the first of them in category order on a tie; a fit without any value has\n"
    "none to write and leaves the cells missing).  Built with the name alone, or stored before\n"
    "missing_category existed, the transformer codes missing values as 0 and ignores\n"
    "produce_nans.\n"
    "\n"
    "num_categories is the number of categories the fit is expected to find, as the metadata or\n"
    "the column's model knows them (from_meta takes the metadata's): with it the transformer\n"
    "declares its codes before it is fitted; once fitted, it declares the fitted categories.";

bool missing_category(py::handle self) { return py::bool_(self.attr("missing_category")); }

// The most frequent category of the fitted column (missing values left out), the first in
// category order on a tie; None when the column holds no category.
py::object most_frequent(py::handle categorical, const py::list& categories) {
  if (categories.size() == 0) return py::none();
  py::object np = pd::numpy();
  py::object codes = categorical.attr("codes").attr("astype")(np.attr("int64"));
  py::object present = codes.attr("__getitem__")(codes.attr("__ge__")(0));
  py::object counts = np.attr("bincount")(present, py::arg("minlength") = categories.size());
  return categories[py::int_(counts.attr("argmax")())];
}

py::object categorical_fit(py::object self, const Bound& a) {
  py::object column = a["df"].attr("__getitem__")(self.attr("name"));
  // pandas sorts the categories where they can be ordered, else keeps their first appearance.
  py::object categorical = pd::pandas().attr("Categorical")(column);
  py::list categories = categorical.attr("categories").attr("tolist")();
  self.attr("categories") = categories;
  if (missing_category(self)) self.attr("most_frequent_category") = most_frequent(categorical, categories);
  return a.super().attr("fit")(a["df"]);
}

py::object fitted_categories(py::handle self) {
  if (!py::hasattr(self, "categories")) {
    core::raise(core::exception_class(kExceptions, "TransformerNotFitError"),
                py::str("{} has not been fitted: its categories are unknown.").format(py::str(self)));
  }
  return self.attr("categories");
}

// A value the fit did not see has no code of its own and is coded as 0, as the network reads
// every category it does not know.
py::object categorical_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object np = pd::numpy();
  py::object column = df.attr("__getitem__")(name);
  py::object categories = fitted_categories(self);
  py::object categorical = pd::pandas().attr("Categorical")(column, py::arg("categories") = categories);
  py::object codes = categorical.attr("codes").attr("astype")(np.attr("int64")) + py::int_(1);
  if (missing_category(self)) {
    codes = np.attr("where")(pd::isna(column), py::int_(py::len(categories) + 1), codes);
  }
  pd::set_column(df, name, pd::series(codes, name, df.attr("index")));
  return df;
}

// The value of each code: missing for 0, then the categories, then (with a missing category)
// missing again; without produce_nans a missing category's transformer fills both missing
// slots with its most frequent category.
py::list code_table(py::handle self, bool produce_nans) {
  const bool own_code = missing_category(self);
  py::object missing = pd::nan();
  if (own_code && !produce_nans) {
    py::object fill = py::getattr(self, "most_frequent_category", py::none());
    if (!fill.is_none()) missing = fill;
  }
  py::list table;
  table.append(missing);
  for (py::handle c : fitted_categories(self)) table.append(c);
  if (own_code) table.append(missing);
  return table;
}

py::object categorical_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::list table = code_table(self, py::bool_(a["produce_nans"]));
  py::object np = pd::numpy();
  py::object column = df.attr("__getitem__")(name);
  py::object codes = np.attr("asarray")(column.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                 py::arg("na_value") = pd::nan()));
  const int64_t n_codes = static_cast<int64_t>(table.size());
  // pybind11's comparison operators give one truth value: the elementwise ones are called.
  py::object valid = codes.attr("__ge__")(0).attr("__and__")(codes.attr("__lt__")(n_codes))
                         .attr("__and__")(np.attr("floor")(codes).attr("__eq__")(codes));
  if (!py::bool_(valid.attr("all")())) {
    py::object bad = codes.attr("__getitem__")(~valid).attr("__getitem__")(0);
    core::raise(PyExc_ValueError,
                py::str("Column {!r} holds {!r}, which is no category code (0 to {}).")
                    .format(name, bad, n_codes - 1));
  }
  py::object values = np.attr("array")(table, py::arg("dtype") = "object")
                          .attr("take")(codes.attr("astype")(np.attr("int64")));
  pd::set_column(df, name, pd::series(values, name, df.attr("index"), py::str("object")));
  return df;
}

// Metadata that has seen missing values gives them a code of their own; metadata without a
// missing share (or without any) keeps the plain coding.
py::object categorical_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  py::object made = cls(meta.attr("name"));
  py::object share = py::getattr(meta, "nan_freq", py::none());
  if (!share.is_none() && share.cast<double>() > 0.0) made.attr("missing_category") = py::bool_(true);
  py::object categories = py::getattr(meta, "categories", py::none());
  if (!categories.is_none()) made.attr("num_categories") = py::int_(py::len(categories));
  return made;
}

// The codes 1 to n of the categories (the fitted ones, or before fit the expected number), and
// the missing values' own code after them; none before fit when no number is known.
py::list categorical_outputs(py::object self) {
  py::object name = self.attr("name");
  py::object count = py::hasattr(self, "categories") ? py::int_(py::len(self.attr("categories")))
                                                     : py::object(self.attr("num_categories"));
  py::list out;
  if (!count.is_none() && missing_category(self)) {
    out.append(base::categorical_output(name, py::int_(count) + py::int_(1), name));
  } else {
    out.append(base::categorical_output(name, count));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(categorical, m) {
  py::module_ base = py::module_::import(base::kModule);

  core::ClassBuilder t(m, "CategoricalTransformer", {base.attr("Transformer")}, kDoc);
  // The class default is what a transformer built by name, or stored before the state existed,
  // reads: missing values code as 0.
  t.attr("missing_category", py::bool_(false));
  t.attr("num_categories", py::none());
  t.def("__init__", base::transformer_params().plus({Param("num_categories", py::none())}),
        [](py::object self, const Bound& a) {
          core::check_arg(a["name"], "name", PyType::Str);
          core::check_arg(a["num_categories"], "num_categories", PyType::Int, /*none_ok=*/true);
          a.super().attr("__init__")(a["name"]);
          if (!a["num_categories"].is_none()) self.attr("num_categories") = a["num_categories"];
        })
      .def_property("outputs", categorical_outputs)
      .def("fit", {Param("df")},
           categorical_fit)
      .def_classmethod("from_meta", {Param("meta")}, categorical_from_meta);
  base::def_kw(t, "transform", base::frame_params(), categorical_transform);
  base::def_kw(t, "inverse_transform", base::frame_params().plus({Param("produce_nans", py::bool_(true))}),
               categorical_inverse);
  t.finish();
}

}  // namespace orvane::transformer::child::categorical
