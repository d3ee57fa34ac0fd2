// The model builder and the model factory: which column model serves which column metadata.
// Python-level classes.  `ModelBuilder` maps one column metadata (or an annotation) to its
// column model; `ModelFactory` builds the `DataFrameModel` of a frame metadata, with the
// caller's column models in place of the built ones where given.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::model::factory {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

// The classes this module uses from other modules, all imported when the module loads.
py::object cls(const char* module, const char* name) { return core::lookup_class(module, name); }
py::object config_class() { return cls("orvane.config", "ModelBuilderConfig"); }
py::object frame_meta_class() { return cls("orvane.metadata.norrit", "DataFrameMeta"); }
py::object frame_model_class() { return cls("orvane.model.throssel", "DataFrameModel"); }

bool is_a(py::handle meta, const char* module, const char* name) {
  return py::isinstance(meta, cls(module, name));
}

py::object config_arg(py::object config) {
  if (config.is_none()) return config_class()();
  if (!py::isinstance(config, config_class())) core::raise_arg_type("config", "ModelBuilderConfig", config);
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
    if (e.matches(cls("orvane.metadata.exceptions", "MetaNotExtractedError"))) return false;
    throw;
  }
}

void builder_init(py::object self, const Bound& a) { self.attr("config") = config_arg(a["config"]); }

py::object builder_call(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (is_a(meta, "orvane.metadata.value.formatted", "FormattedString")) {
    return cls("orvane.model.models.string", "FormattedStringModel")(py::arg("meta") = meta);
  }
  // Booleans are categories, whatever number kind carries them.
  if (is_a(meta, "orvane.metadata.value.bool", "Bool") ||
      is_a(meta, "orvane.metadata.value.bool", "IntegerBool")) {
    return cls("orvane.model.models.histogram", "Histogram")(py::arg("meta") = meta);
  }
  if (is_a(meta, "orvane.metadata.base.dovrel", "Affine")) {
    if (is_a(meta, "orvane.metadata.value.continuous", "Integer") && is_enumeration(meta)) {
      return cls("orvane.model.models.enumeration", "Enumeration")(py::arg("meta") = meta);
    }
    return cls("orvane.model.models.quantile", "QuantileModel")(
        py::arg("meta") = meta, py::arg("n_quantiles") = self.attr("config").attr("n_quantiles"));
  }
  if (is_a(meta, "orvane.metadata.base.dovrel", "Nominal")) {
    return cls("orvane.model.models.histogram", "Histogram")(py::arg("meta") = meta);
  }
  core::raise(PyExc_TypeError, py::str("No column model serves the metadata {!r}.").format(meta));
}

// A person gets its person model; any other annotation is sampled as the one text column it
// folds its members into.
py::object builder_from_annotation(py::object, const Bound& a) {
  py::object meta = a["meta"];
  if (is_a(meta, "orvane.metadata.value.annotation", "Person")) {
    return cls("orvane.model.models.person", "PersonModel")(py::arg("meta") = meta);
  }
  if (!is_a(meta, "orvane.metadata.base.dovrel", "Nominal")) {
    core::raise(PyExc_TypeError, py::str("No column model serves the annotation {!r}.").format(meta));
  }
  return cls("orvane.model.models.histogram", "Histogram")(py::arg("meta") = meta);
}

void factory_init(py::object self, const Bound& a) { self.attr("config") = config_arg(a["config"]); }

// Overrides are checked (each a model of a column the metadata holds) before any model is built.
py::object factory_call(py::object self, const Bound& a) {
  py::object df_meta = a["df_meta"], overrides = a["type_overrides"];
  if (!py::isinstance(df_meta, frame_meta_class())) core::raise_arg_type("df_meta", "DataFrameMeta", df_meta);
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
  py::object builder = cls("orvane.model.factory", "ModelBuilder")(py::arg("config") = self.attr("config"));
  py::object annotations = df_meta.attr("annotations");
  py::list models;
  for (py::handle item : df_meta.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (by_name.contains(pair[0])) models.append(by_name[pair[0]]);
    else if (annotations.contains(pair[0])) models.append(builder.attr("_from_annotation")(pair[1]));
    else models.append(builder(pair[1]));
  }
  return frame_model_class()(py::arg("meta") = df_meta, py::arg("models") = models);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  for (const char* module : {"orvane.config", "orvane.metadata.exceptions", "orvane.metadata.base.dovrel",
                             "orvane.metadata.value.bool", "orvane.metadata.value.continuous",
                             "orvane.metadata.value.formatted", "orvane.metadata.norrit",
                             "orvane.model.models.histogram", "orvane.model.models.quantile",
                             "orvane.model.models.enumeration", "orvane.model.models.string",
                             "orvane.model.throssel",
                             "orvane.metadata.value.annotation", "orvane.model.models.person"}) {
    py::module_::import(module);
  }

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
