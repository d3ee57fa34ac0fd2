// The sequence model dictionary: what both sequence synthesizers write (the roles, the training
// frame's columns, the configuration record, metadata, models, the four part transformers and the
// engine, then the sample columns' clusters and the writing class), the checks an import makes
// before anything is rebuilt, and the one restore both classes share.
#include "core/errors.h"
#include "core/stored.h"
#include "orvane/complex/corvith/parts.h"

namespace orvane::complex::corvith {
namespace {

constexpr const char* kOldVersion = "Attemped to load model with version: {}. Required: >= {}";
// The name the tabular synthesizer gives itself and writes first; it writes no class name.
constexpr const char* kTabularName = "synthesizer";

py::object stored_role(py::handle value) {
  return py::len(value) == 0 ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
}

py::object restored_role(py::handle value) {
  return (value.is_none() || py::len(value) == 0) ? py::object(py::list()) : py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::dict get_variables(py::object self, const Bound& a) {
  py::dict d = a.super().attr("_get_variables")();
  d["id_idx"] = self.attr("id_idx");
  d["time_idx"] = self.attr("time_idx");
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "sample_cols"}) {
    d[name] = stored_role(self.attr(name));
  }
  d["columns"] = self.attr("columns");
  d["config"] = self.attr("config");
  d["df_meta"] = self.attr("df_meta").attr("to_dict")();
  d["df_model"] = self.attr("df_model").attr("to_dict")();
  for (const char* part : {"df_transformer_id", "df_transformer_kelm_ric", "df_transformer_const", "df_transformer_exog"}) {
    d[part] = self.attr(part).attr("to_dict")();
  }
  // Written before learning mapped the generated numbers, a file has none: those draw as decoded.
  d["number_maps"] = stored_number_maps(self);
  d["engine"] = self.attr("_engine").attr("to_dict")();
  // Synthesis draws the sample columns back from their clusters: a file without them could
  // generate nothing for those columns.
  py::dict clusters = self.attr("clusters");
  d["clusters"] = py::len(clusters) ? py::object(py::dict(clusters)) : py::object(py::none());
  d["synthesizer_class"] = py::type::handle_of(self).attr("__name__");
  // The training frame's column types, which synthesis gives its generated columns back in.
  d["column_dtypes"] = py::getattr(self, "column_dtypes", py::none());
  return d;
}

void set_variables(py::object self, const Bound& a) {
  core::check_arg(a["variables"], "variables", PyType::Dict);
  a.super().attr("_set_variables")(a["variables"]);
}

// The version first, as the tabular import checks it, then the class that wrote the file: an
// event model read as a time series (or the reverse) would generate from the wrong roles, and a
// tabular model (it writes no class, only its own name) holds none of them.
void check_import(py::object cls, py::object d) {
  core::check_arg(d, "d", PyType::Dict);
  py::dict v = d;
  py::object stored = v.contains("version") ? py::object(v["version"]) : py::none();
  py::object minimum = cls.attr("_MIN_COMPATIBLE_VERSION");
  if (stored.is_none() || uses().version(stored) < minimum) {
    core::raise(own().incompatible, py::str(kOldVersion).format(py::str(stored), py::str(minimum)));
  }
  py::object writer = core::optional_key(v, "synthesizer_class");
  py::object name = cls.attr("__name__");
  if (writer.is_none() && v.contains("name") && py::str(kTabularName).equal(v["name"])) {
    writer = py::str("TarskSynthesizer");
  }
  core::refuse_other_writer(writer, name);
}

// What both sequence classes' export_model does with its arguments: the texts checked, then the
// base's model-file export.
void export_file(py::object self, const Bound& a) {
  core::check_arg(a["title"], "title", PyType::Str);
  core::check_arg(a["description"], "description", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["author"], "author", PyType::Str, /*none_ok=*/true);
  a.super().attr("export_model")(a["fp"], py::arg("title") = a["title"], py::arg("description") = a["description"],
                                 py::arg("author") = a["author"]);
}

// What both sequence classes' import_model does: read the file, check it for `cls`, restore.
py::object import_file(py::object cls, const Bound& a) {
  py::object d = uses().model_binary.attr("from_file_or_path")(a["fp"]).attr("get_model_dict")();
  check_import(cls, d);
  return cls.attr("_from_dict")(d);
}

// _restore(cls, variables): a new `cls` made without its constructors, with the state synthesis
// reads set entry by entry in the order of the dictionary.
py::object restore(const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["variables"], "variables", PyType::Dict);
  py::dict v = a["variables"];
  py::object cls = a["cls"];
  py::object self = cls.attr("__new__")(cls);
  u.synthesizer.attr("__init__")(self, py::arg("name") = kName);
  self.attr("config") = config_class()(**u.dataclasses.attr("asdict")(core::required_key(v, "config")));
  self.attr("id_idx") = core::required_key(v, "id_idx");
  self.attr("time_idx") = core::required_key(v, "time_idx");
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "sample_cols"}) {
    self.attr(name) = restored_role(core::required_key(v, name));
  }
  self.attr("columns") = core::required_key(v, "columns");
  self.attr("df_meta") = u.frame_meta.attr("from_dict")(core::required_key(v, "df_meta"));
  self.attr("df_model") = u.frame_model.attr("from_dict")(core::required_key(v, "df_model"));
  for (const char* part : {"df_transformer_id", "df_transformer_const", "df_transformer_kelm_ric", "df_transformer_exog"}) {
    self.attr(part) = u.frame_transformer.attr("from_dict")(core::required_key(v, part));
  }
  self.attr("_engine") = engine_class().attr("from_dict")(core::required_key(v, "engine"));
  self.attr("_number_maps") = restored_number_maps(v.contains("number_maps") ? py::object(v["number_maps"]) : py::none());
  py::object clusters = v.contains("clusters") ? py::object(v["clusters"]) : py::none();
  self.attr("clusters") = clusters.is_none() ? py::dict() : py::dict(clusters);
  // Files written before the types were kept hold none: their columns come back as generated.
  self.attr("column_dtypes") = v.contains("column_dtypes") ? py::object(v["column_dtypes"]) : py::none();
  self.attr("_set_variables")(v);
  return self;
}

}  // namespace orvane::complex::corvith
