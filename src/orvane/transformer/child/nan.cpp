// The missing-value transformer: the missing (and infinite) values of one column become an
// indicator column, 1 where the column holds a value and 2 where it is missing, and the inverse
// blanks the column where the indicator says so.  A Python-level class on `Transformer`.
#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::nan {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

py::object indicator_name(py::handle self) { return py::object(self.attr("name")) + py::str("_nan"); }

// Columns are replaced, never written through: the frame may share its buffers with another
// (a shallow copy), and a write into them would reach that frame too.
py::object nan_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = df.attr("__getitem__")(name);
  const char kind = pd::dtype_kind(column);
  if (kind == 'f' || kind == 'c' || kind == 'O') {
    py::object np = pd::numpy();
    py::object missing = pd::dtype_name(column) == "float32" ? np.attr("float32")(pd::nan()) : pd::nan();
    py::list infinities;
    infinities.append(np.attr("inf"));
    infinities.append(-np.attr("inf"));
    column = column.attr("replace")(infinities, missing);
    pd::set_column(df, name, column);
  }
  py::object indicator = pd::isna(column).attr("astype")(pd::numpy().attr("int64")) + py::int_(1);
  pd::set_column(df, indicator_name(self), pd::series(indicator, indicator_name(self), df.attr("index")));
  return df;
}

py::object nan_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object indicator_col = indicator_name(self);
  py::object indicator = df.attr("__getitem__")(indicator_col);
  // Only an indicator of exactly 1 marks a present value: 2, 0, fractions and NaN mark missing.
  py::object missing = (indicator - py::int_(1)).attr("astype")("bool");
  if (py::bool_(a["produce_nans"])) {
    py::object name = self.attr("name");
    py::object column = df.attr("__getitem__")(name);
    pd::set_column(df, name, column.attr("where")(~missing, pd::nan()));
  }
  py::list drop;
  drop.append(indicator_col);
  pd::drop_columns(df, drop);
  return df;
}

}  // namespace

PYBIND11_MODULE(nan, m) {
  py::module_ base = py::module_::import(base::kModule);

  core::ClassBuilder t(m, "NanTransformer", {base.attr("Transformer")},
                       "Marks the presence of missing values in an affine (continuous) column.");
  t.def("__init__", base::transformer_params(),
        [](py::object, const Bound& a) {
          core::check_arg(a["name"], "name", PyType::Str);
          a.super().attr("__init__")(a["name"]);
        })
      .def_raw("__repr__",
               [](py::object self) {
                 return py::str("{}(name=\"{}\")")
                     .format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
               })
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); })
      .def_property("out_columns", [](py::object self) {
        py::list out;
        out.append(py::str(self.attr("name")));
        out.append(indicator_name(self));
        return out;
      });
  base::def_kw(t, "transform", base::frame_params(), nan_transform);
  base::def_kw(t, "inverse_transform", base::frame_params().plus({Param("produce_nans", py::bool_(true))}),
               nan_inverse);
  t.finish();
}

}  // namespace orvane::transformer::child::nan
