// The gender transformer: the raw labels of a person's gender (or title) column replaced by the
// gender keys of the collections it is given (key -> labels), exact text matches only, anything
// else missing.  Fitted from construction; the inverse leaves the keys.  A Python-level class on
// `Transformer`.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::gender {
namespace {


struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
};
const Uses& uses() { return core::loaded<Uses>(); }

void gender_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["collections"], "collections", PyType::Dict);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("collections") = a["collections"];
  self.attr("_fitted") = py::bool_(true);
}

py::object gender_repr(py::object self) {
  return py::str("{}(name=\"{}\", collections=\"{}\")")
      .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), self.attr("collections"));
}

// The label -> key map is rebuilt from the collections at every call: a later key wins a label.
py::object gender_transform(py::object self, const Bound& a) {
  py::dict mapping;
  py::object collections = self.attr("collections");
  for (py::handle key : collections) {
    for (py::handle label : collections.attr("__getitem__")(key)) mapping[label] = key;
  }
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object texts = df.attr("__getitem__")(name).attr("astype")(py::str("str"));
  pd::set_column(df, name, texts.attr("map")(mapping));
  return df;
}

}  // namespace

PYBIND11_MODULE(gender, m) {
  uses();

  core::ClassBuilder t(m, "GenderTransformer", {uses().transformer},
                       "Replaces the raw gender labels of a column by gender keys.");
  t.def("__init__", base::transformer_params().plus({Param("collections")}), gender_init)
      .def_raw("__repr__", gender_repr);
  base::def_kw(t, "transform", base::frame_params(), gender_transform);
  base::def_kw(t, "inverse_transform", base::frame_params(), [](py::object, const Bound& a) { return a["df"]; });
  t.def_classmethod("from_meta", {Param("meta")},
                    [](py::object cls, const Bound& a) {
                      py::object meta = a["meta"];
                      py::object name = meta.attr("name");
                      return cls(name, py::arg("collections") = meta.attr("collections"));
                    })
      .def_property("in_columns", [](py::object self) {
        py::list out;
        out.append(self.attr("name"));
        return out;
      });
  t.finish();
}

}  // namespace orvane::transformer::child::gender
