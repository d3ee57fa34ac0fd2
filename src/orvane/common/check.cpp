// The column-kind check of the library: answers the metrics package's four questions about a
// column the way the library's own column models see it, from the model the model factory builds
// for the column (or the one a given data-frame model holds).  A Python-level class on the
// metrics package's `Check`.
#include "core/errors.h"
#include "core/module.h"

namespace orvane::common::check {
namespace {


struct Uses {
  py::object check = core::use("orvane_insight.check", "Check");
  py::object extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object model_factory = core::use("orvane.model.factory", "ModelFactory");
  py::object continuous_model = core::use("orvane.model.base", "ContinuousModel");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object data_frame_model = core::use("orvane.model.throssel", "DataFrameModel");
  py::object ordinal = core::use("orvane.metadata.base.dovrel", "Ordinal");
  py::object affine = core::use("orvane.metadata.base.dovrel", "Affine");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
  py::object series = core::use("pandas", "Series");
  py::object frame = core::use("pandas", "DataFrame");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The base's constructor is not run: the check's only state is its data-frame model.
void check_init(py::object self, const Bound& a) { self.attr("df_model") = a["df_model"]; }

// The given model's column when it holds one, else the model the factory builds for the column
// alone (not fitted: only its class and its metadata are read).  Nothing is cached.
py::object get_col_model(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object sr = a["sr"];
  if (!py::isinstance(sr, u.series)) sr = u.series(sr, py::arg("name") = "col");
  py::object name = sr.attr("name");
  py::object df_model = self.attr("df_model");
  if (!df_model.is_none() && df_model.contains(name)) return df_model[name];
  // Metadata names are texts; the extraction would refuse another name with an assertion.
  if (!core::is_exact(name, core::PyType::Str)) {
    core::raise_type_error(core::format("The column's name must be a str, got %s", core::type_name(name).c_str()));
  }
  py::dict columns;
  columns[name] = sr;
  py::object df_meta = u.extractor.attr("extract")(u.frame(columns));
  return u.model_factory()(df_meta)[name];
}

py::object col_model(py::handle self, const Bound& a) { return self.attr("_get_col_model")(a["sr"]); }

bool is_continuous(py::object self, const Bound& a) {
  py::object model = col_model(self, a);
  return py::isinstance(model, uses().continuous_model) && !py::isinstance(model.attr("meta"), uses().date_time);
}

bool is_categorical(py::object self, const Bound& a) {
  return py::isinstance(col_model(self, a), uses().discrete_model);
}

bool is_ordinal(py::object self, const Bound& a) {
  return py::isinstance(col_model(self, a).attr("meta"), uses().ordinal);
}

bool is_affine(py::object self, const Bound& a) {
  py::object model = col_model(self, a);
  return py::isinstance(model, uses().continuous_model) && py::isinstance(model.attr("meta"), uses().affine);
}

}  // namespace

PYBIND11_MODULE(check, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "SDKCheck", {u.check},
                       "Tells the metrics package a column's kind as the library's column models see it.");
  b.def("__init__", {Param("df_model", py::none())}, check_init)
      .def("_get_col_model", {Param("sr")}, get_col_model)
      .def("continuous", {Param("sr")}, is_continuous, "Whether a series is learned as a continuous column.")
      .def("categorical", {Param("sr")}, is_categorical,
           "Whether a series is learned as a categorical column.")
      .def("ordinal", {Param("sr")}, is_ordinal, "Whether a series is learned as an ordinal column.")
      .def("affine", {Param("sr")}, is_affine,
           "Whether a series is learned as an affine column (numbers or dates).");
  b.finish();
}

}  // namespace orvane::common::check
