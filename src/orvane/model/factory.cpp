// The model builder and the model factory: which column model serves which column metadata.
// Python-level classes.  `ModelBuilder` maps one column metadata (or an annotation) to its
// column model; `ModelFactory` builds the `DataFrameModel` of a frame metadata, with the
// caller's column models in place of the built ones where given.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::model::factory {
namespace {

// What this module uses from other modules: the metadata kinds it tells apart and the models it
// builds for them.
struct Uses {
  py::object config = core::use("orvane.config", "ModelBuilderConfig");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object affine = core::use("orvane.metadata.base.dovrel", "Affine");
  py::object nominal = core::use("orvane.metadata.base.dovrel", "Nominal");
  py::object bool_meta = core::use("orvane.metadata.value.bool", "Bool");
  py::object integer_bool = core::use("orvane.metadata.value.bool", "IntegerBool");
  py::object integer = core::use("orvane.metadata.value.continuous", "Integer");
  py::object formatted = core::use("orvane.metadata.value.formatted", "FormattedString");
  py::object person_meta = core::use("orvane.metadata.value.annotation", "Person");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object quantile = core::use("orvane.model.models.quantile", "QuantileModel");
  py::object enumeration = core::use("orvane.model.models.enumeration", "Enumeration");
  py::object formatted_model = core::use("orvane.model.models.string", "FormattedStringModel");
  py::object person = core::use("orvane.model.models.person", "PersonModel");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object module;  // this module: its ModelBuilder is read when a factory builds, as it reads then
};
Own& own() { return core::held<Own>(); }

bool is_a(py::handle meta, py::handle kind) { return py::isinstance(meta, kind); }

py::object config_arg(py::object config) {
  if (config.is_none()) return uses().config();
  if (!py::isinstance(config, uses().config)) core::raise_arg_type("config", "ModelBuilderConfig", config);
  return config;
}

// Integers that form one arithmetic sequence without gaps, repeats or missing values (row
// identifiers, counters): every step between the sorted values is the same positive one.
bool is_enumeration(py::handle meta) {
  try {
    py::object freq = meta.attr("nan_freq");
    if (freq.is_none() || freq.cast<double>() != 0.0) return false;
    py::list steps = meta.attr("unit_meta").attr("categories");
    if (py::len(steps) != 1) return false;
    return py::float_(steps[0]).cast<double>() > 0.0;
  } catch (py::error_already_set& e) {
    if (e.matches(uses().not_extracted)) return false;
    throw;
  }
}

void builder_init(py::object self, const Bound& a) { self.attr("config") = config_arg(a["config"]); }

py::object builder_call(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (is_a(meta, uses().formatted)) {
    return uses().formatted_model(py::arg("meta") = meta);
  }
  // Booleans are categories, whatever number kind carries them.
  if (is_a(meta, uses().bool_meta) ||
      is_a(meta, uses().integer_bool)) {
    return uses().histogram(py::arg("meta") = meta);
  }
  if (is_a(meta, uses().affine)) {
    if (is_a(meta, uses().integer) && is_enumeration(meta)) {
      return uses().enumeration(py::arg("meta") = meta);
    }
    return uses().quantile(
        py::arg("meta") = meta, py::arg("n_quantiles") = self.attr("config").attr("n_quantiles"));
  }
  if (is_a(meta, uses().nominal)) {
    return uses().histogram(py::arg("meta") = meta);
  }
  core::raise(PyExc_TypeError, py::str("No column model serves the metadata {!r}.").format(meta));
}

// A person gets its person model; any other annotation is sampled as the one text column it
// folds its members into.
py::object builder_from_annotation(py::object, const Bound& a) {
  py::object meta = a["meta"];
  if (is_a(meta, uses().person_meta)) {
    return uses().person(py::arg("meta") = meta);
  }
  if (!is_a(meta, uses().nominal)) {
    core::raise(PyExc_TypeError, py::str("No column model serves the annotation {!r}.").format(meta));
  }
  return uses().histogram(py::arg("meta") = meta);
}

void factory_init(py::object self, const Bound& a) { self.attr("config") = config_arg(a["config"]); }

// Overrides are checked (each a model of a column the metadata holds) before any model is built.
py::object factory_call(py::object self, const Bound& a) {
  py::object df_meta = a["df_meta"], overrides = a["type_overrides"];
  if (!py::isinstance(df_meta, uses().frame_meta)) core::raise_arg_type("df_meta", "DataFrameMeta", df_meta);
  core::check_arg(overrides, "type_overrides", PyType::List, /*none_ok=*/true);
  py::dict by_name;
  if (!overrides.is_none()) {
    for (py::handle model : overrides) {
      py::object name = model.attr("name");
      if (!df_meta.contains(name)) {
        core::raise(PyExc_ValueError, py::str("The override {!r} models a column the metadata does not hold.")
                                          .format(model));
      }
      by_name[name] = model;
    }
  }
  py::object builder = own().module.attr("ModelBuilder")(py::arg("config") = self.attr("config"));
  py::object annotations = df_meta.attr("annotations");
  py::list models;
  for (py::handle item : df_meta.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (by_name.contains(pair[0])) models.append(by_name[pair[0]]);
    else if (annotations.contains(pair[0])) models.append(builder.attr("_from_annotation")(pair[1]));
    else models.append(builder(pair[1]));
  }
  return uses().frame_model(py::arg("meta") = df_meta, py::arg("models") = models);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  uses();
  own().module = m;

  core::ClassBuilder builder(m, "ModelBuilder", {}, "Chooses the column model of a column metadata.");
  builder.def("__init__", {Param("config", py::none())}, builder_init)
      .def("__call__", {Param("meta")}, builder_call)
      .def("_from_annotation", {Param("meta")}, builder_from_annotation);
  builder.finish();

  core::ClassBuilder factory(m, "ModelFactory", {}, "Builds the data-frame model of a frame metadata.");
  factory.def("__init__", {Param("config", py::none())}, factory_init)
      .def("__call__", {Param("df_meta"), Param("type_overrides", py::none())}, factory_call);
  factory.finish();
}

}  // namespace orvane::model::factory
