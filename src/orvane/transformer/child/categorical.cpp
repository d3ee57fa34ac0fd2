// The categorical transformer: one column of categories replaced by integer codes, 1 to n for
// the fitted categories in their order and 0 for a missing value, and back.  A Python-level class
// on `Transformer`; the coding is pandas' own categorical coding (a native hash lookup).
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

py::object categorical_fit(py::object self, const Bound& a) {
  py::object column = a["df"].attr("__getitem__")(self.attr("name"));
  // pandas sorts the categories where they can be ordered, else keeps their first appearance.
  py::object categories = pd::pandas().attr("Categorical")(column).attr("categories");
  self.attr("categories") = categories.attr("tolist")();
  return a.super().attr("fit")(a["df"]);
}

py::object fitted_categories(py::handle self) {
  if (!py::hasattr(self, "categories")) {
    core::raise(core::exception_class(kExceptions, "TransformerNotFitError"),
                py::str("{} has not been fitted: its categories are unknown.").format(py::str(self)));
  }
  return self.attr("categories");
}

// A value the fit did not see has no code of its own and is coded as missing (0), as the
// network reads every category it does not know.
py::object categorical_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object categorical = pd::pandas().attr("Categorical")(
      df.attr("__getitem__")(name), py::arg("categories") = fitted_categories(self));
  py::object codes = categorical.attr("codes").attr("astype")(pd::numpy().attr("int64")) + py::int_(1);
  pd::set_column(df, name, pd::series(codes, name, df.attr("index")));
  return df;
}

py::object categorical_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::list table;
  table.append(pd::nan());
  for (py::handle c : fitted_categories(self)) table.append(c);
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

}  // namespace

PYBIND11_MODULE(categorical, m) {
  py::module_ base = py::module_::import(base::kModule);

  core::ClassBuilder t(m, "CategoricalTransformer", {base.attr("Transformer")},
                       "Codes the categories of one column as integers, 0 meaning missing.");
  t.def("__init__", base::transformer_params(),
        [](py::object, const Bound& a) {
          core::check_arg(a["name"], "name", PyType::Str);
          a.super().attr("__init__")(a["name"]);
        })
      .def("fit", {Param("df")},
           categorical_fit)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  base::def_kw(t, "transform", base::frame_params(), categorical_transform);
  base::def_kw(t, "inverse_transform", base::frame_params(), categorical_inverse);
  t.finish();
}

}  // namespace orvane::transformer::child::categorical
