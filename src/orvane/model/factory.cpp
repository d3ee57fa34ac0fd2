// The model builder and the model factory: which column model serves which column metadata.
// Python-level classes.  `ModelBuilder` maps one column metadata (or an annotation) to its
// column model; `ModelFactory` builds the `DataFrameModel` of a frame metadata, with the
// caller's column models in place of the built ones where given.  The module also tells, when a
// synthesizer learns, which columns its column models cannot learn beyond copying or drawing them
// on their own.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::model::factory {
namespace {


constexpr const char* kModule = "orvane.model.factory";

constexpr const char* kCopiedText =
    "Column {!r} holds a different text in every row: it is learned as categories, so every synthetic "
    "value is a copy of a real one. To synthesize new values, describe it as a member of a person annotation "
    "(an e-mail, a user name, a phone number) or as a formatted string (FormattedString with its pattern).";
constexpr const char* kDrawnAloneOne =
    "Column {} has more categories than the square root of the number of rows ({:.1f} for {} rows): it is "
    "drawn on its own, so its relationships with the other columns are not learned.";
constexpr const char* kDrawnAloneMany =
    "Columns {} have more categories than the square root of the number of rows ({:.1f} for {} rows): each "
    "is drawn on its own, so their relationships with the other columns are not learned.";

struct Uses {
  py::object builder_config = core::use("orvane.config", "ModelBuilderConfig");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object affine = core::use("orvane.metadata.base.dovrel", "Affine");
  py::object nominal = core::use("orvane.metadata.base.dovrel", "Nominal");
  py::object bool_meta = core::use("orvane.metadata.value.bool", "Bool");
  py::object integer_bool = core::use("orvane.metadata.value.bool", "IntegerBool");
  py::object integer = core::use("orvane.metadata.value.continuous", "Integer");
  py::object string = core::use("orvane.metadata.value.categorical", "String");
  py::object formatted = core::use("orvane.metadata.value.formatted", "FormattedString");
  py::object person = core::use("orvane.metadata.value.annotation", "Person");
  py::object company = core::use("orvane.metadata.value.annotation", "Company");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object quantile = core::use("orvane.model.models.quantile", "QuantileModel");
  py::object enumeration = core::use("orvane.model.models.enumeration", "Enumeration");
  py::object formatted_model = core::use("orvane.model.models.string", "FormattedStringModel");
  py::object person_model = core::use("orvane.model.models.person", "PersonModel");
  py::object company_model = core::use("orvane.model.models.company", "CompanyModel");
  py::object bank_model = core::use("orvane.model.models.bank", "BankModel");
  py::object address_model = core::use("orvane.model.models.address", "AddressModel");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
};
const Uses& uses() { return core::loaded<Uses>(); }

py::object config_arg(py::object config) {
  if (config.is_none()) return uses().builder_config();
  if (!py::isinstance(config, uses().builder_config)) core::raise_arg_type("config", "ModelBuilderConfig", config);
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
  const Uses& u = uses();
  py::object meta = a["meta"];
  if (py::isinstance(meta, u.formatted)) return u.formatted_model(py::arg("meta") = meta);
  // Booleans are categories, whatever number kind carries them.
  if (py::isinstance(meta, u.bool_meta) || py::isinstance(meta, u.integer_bool)) {
    return u.histogram(py::arg("meta") = meta);
  }
  if (py::isinstance(meta, u.affine)) {
    if (py::isinstance(meta, u.integer) && is_enumeration(meta)) return u.enumeration(py::arg("meta") = meta);
    return u.quantile(py::arg("meta") = meta, py::arg("n_quantiles") = self.attr("config").attr("n_quantiles"));
  }
  if (py::isinstance(meta, u.nominal)) return u.histogram(py::arg("meta") = meta);
  core::raise(PyExc_TypeError, py::str("No column model serves the metadata {!r}.").format(meta));
}

// A person and a company get their models; any other annotation is sampled as the one text
// column it folds its members into.
py::object builder_from_annotation(py::object, const Bound& a) {
  const Uses& u = uses();
  py::object meta = a["meta"];
  if (py::isinstance(meta, u.person)) return u.person_model(py::arg("meta") = meta);
  if (py::isinstance(meta, u.company)) return u.company_model(py::arg("meta") = meta);
  if (!py::isinstance(meta, u.nominal)) {
    core::raise(PyExc_TypeError, py::str("No column model serves the annotation {!r}.").format(meta));
  }
  return u.histogram(py::arg("meta") = meta);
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
  // The module's builder as it is at the call: a caller may put another in its place.
  py::object builder = core::use(kModule, "ModelBuilder")(py::arg("config") = self.attr("config"));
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

// --- what a synthesizer cannot learn ------------------------------------------------------------

// A category model of a plain text column whose every present value in the frame is different
// (identifiers, e-mails): it can only give back the texts it saw.
bool holds_copies(py::handle model, py::handle df) {
  if (!py::isinstance(model, uses().discrete_model)) return false;
  if (!py::type::handle_of(model.attr("meta")).is(uses().string)) return false;
  py::object name = model.attr("name");
  if (!pd::has_column(df, name)) return false;
  py::object column = pd::column(df, name);
  py::object present = column.attr("count")();
  return present.cast<int64_t>() > 1 && column.attr("nunique")().equal(present);
}

// A category model that the split drew on its own for its number of categories: the annotation
// models and formatted strings go there whatever their number of categories.
bool drawn_alone(py::handle model) {
  const Uses& u = uses();
  if (!py::isinstance(model, u.discrete_model)) return false;
  for (py::handle kind : {u.enumeration, u.formatted_model, u.bank_model, u.person_model, u.address_model}) {
    if (py::isinstance(model, kind)) return false;
  }
  return true;
}

// Warns, when a synthesizer learns `df`, of each text column whose synthetic values are copies,
// and once of the columns its split of `df_model` draws on their own (`shallow`, the category
// models with more categories than the square root of the rows).
void warn_columns_not_learned(const Bound& a) {
  py::object rows = a["df_model"].attr("num_rows");
  py::list alone;
  for (py::handle model : a["shallow"].attr("values")()) {
    if (holds_copies(model, a["df"])) core::warn(py::str(kCopiedText).format(model.attr("name")).cast<std::string>());
    if (drawn_alone(model)) alone.append(py::repr(model.attr("name")));
  }
  if (py::len(alone) == 0 || rows.is_none()) return;
  const double root = std::sqrt(py::float_(rows).cast<double>());
  py::str names = py::str(", ").attr("join")(alone);
  const char* text = py::len(alone) == 1 ? kDrawnAloneOne : kDrawnAloneMany;
  core::warn(py::str(text).format(names, root, rows).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  uses();

  core::ClassBuilder builder(m, "ModelBuilder", {}, "Chooses the column model of a column metadata.");
  builder.def("__init__", {Param("config", py::none())}, builder_init)
      .def("__call__", {Param("meta")}, builder_call)
      .def("_from_annotation", {Param("meta")}, builder_from_annotation);
  builder.finish();

  core::ClassBuilder factory(m, "ModelFactory", {}, "Builds the data-frame model of a frame metadata.");
  factory.def("__init__", {Param("config", py::none())}, factory_init)
      .def("__call__", {Param("df_meta"), Param("type_overrides", py::none())}, factory_call);
  factory.finish();

  static const core::Signature warn_sig("_warn_columns_not_learned",
                                        {Param("df_model"), Param("shallow"), Param("df")}, false);
  m.def(
      "_warn_columns_not_learned",
      [](py::args args, py::kwargs kwargs) { warn_columns_not_learned(warn_sig.bind(args, kwargs)); },
      "Warns of the text columns a synthesizer can only copy and of the columns it draws on their own.");
}

}  // namespace orvane::model::factory
