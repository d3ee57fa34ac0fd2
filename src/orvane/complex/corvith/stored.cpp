// The sequence model dictionary: what both sequence synthesizers write (the roles, the training
// frame's columns, the configuration record, metadata, models, the four part transformers and the
// engine, then the sample columns' clusters and the writing class), the checks an import makes
// before anything is rebuilt, and the one restore both classes share.
#include "core/errors.h"
#include "core/stored.h"
#include "orvane/common/model_entries.h"
#include "orvane/common/stored_cycles.h"
#include "orvane/complex/transformer_tree.h"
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

using common::synthesizer::Entry;

constexpr const char* kRoles[] = {"event_cols", "const_cols", "exog_cols", "sample_cols"};
constexpr const char* kParts[] = {"id", "const", "kelm_ric", "exog"};

// The event synthesizer's start-time and gap columns, which its windows make of the time column.
py::str derived(py::handle time_idx, const char* suffix) { return py::str(py::str(time_idx) + py::str(suffix)); }

bool hashable(py::handle value) {
  if (PyObject_Hash(value.ptr()) != -1) return true;
  PyErr_Clear();
  return false;
}

// The columns the stored metadata describes (its children's own names, in its order).
py::list described_columns(const Entry& meta) {
  py::list names;
  std::optional<Entry> children = meta.find("children");
  if (!children || children->is_none()) return names;
  for (py::handle key : py::list(children->value())) {
    names.append(common::synthesizer::column_name(children->at(key).at("name")));
  }
  return names;
}

// The training frame's columns against the metadata of the windows learned from them: the same
// columns, but for the event synthesizer's time column, learned as its start-time and gap columns.
// The lengths are compared first, so a stored range of a billion columns is refused before any is
// read.
void check_columns(const Entry& v, const py::list& order) {
  py::set described(order);
  Entry columns = v.at("columns");
  columns.instance(uses().pandas_index, "a column index");
  py::object time_idx = v.at("time_idx").value();
  const size_t n = py::len(columns.value());
  if (n > py::len(described) + 1) {
    columns.refuse(
        py::str("holds {} columns, but the metadata 'df_meta' describes {}").format(n, py::len(described)));
  }
  if (!core::truth(columns.value().attr("is_unique"))) columns.refuse(py::str("holds a column name twice"));
  py::set held;
  for (py::handle name : columns.value()) {
    held.add(name);
    if (described.contains(name) || name.equal(time_idx)) continue;
    columns.refuse(py::str("holds the column {!r}, which the metadata 'df_meta' does not describe").format(name));
  }
  py::str start = derived(time_idx, "_0"), gap = derived(time_idx, "_diff");
  for (py::handle name : order) {
    if (held.contains(name) || name.equal(start) || name.equal(gap)) continue;
    v.at("df_meta").refuse(py::str("describes the column {!r}, which the entry 'columns' does not hold").format(name));
  }
  if (!described.contains(time_idx) && !(described.contains(start) && described.contains(gap))) {
    v.at("df_meta").refuse(
        py::str("describes neither the time column {!r} nor its start times and gaps").format(time_idx));
  }
  for (const char* role : {"id_idx", "time_idx"}) {
    Entry name = v.at(role);
    if (held.contains(name.value())) continue;
    name.refuse(py::str("is {!r}, which the entry 'columns' does not hold").format(name.value()));
  }
  for (const char* role : kRoles) {
    Entry names = v.at(role);
    names.list(/*none_ok=*/true);
    if (names.is_none()) continue;
    for (py::handle name : names.value()) {
      if (hashable(name) && (held.contains(name) || name.equal(start) || name.equal(gap))) continue;
      names.refuse(py::str("names {}, which the entry 'columns' does not hold").format(Entry::shown(name)));
    }
  }
}

// The training types of the generated columns: a dtype text pandas reads per column of the frame.
void check_column_dtypes(const Entry& dtypes, py::handle columns) {
  dtypes.dict(/*none_ok=*/true);
  if (dtypes.is_none()) return;
  py::object pandas_dtype = py::module_::import("pandas.api.types").attr("pandas_dtype");
  for (py::handle name : py::list(dtypes.value())) {
    Entry dtype = dtypes.at(name);
    if (!columns.attr("__contains__")(name).cast<bool>()) {
      dtypes.refuse(py::str("holds the type of {!r}, which the entry 'columns' does not hold").format(name));
    }
    dtype.text();
    try {
      pandas_dtype(dtype.value());
    } catch (py::error_already_set&) {
      dtype.refuse(py::str("is {}, which is no type pandas knows").format(Entry::shown(dtype.value())));
    }
  }
}

// The maps of generated numbers: per output, its reference and target values as lists of numbers.
void check_number_maps(const Entry& maps) {
  maps.dict(/*none_ok=*/true);
  if (maps.is_none()) return;
  for (py::handle name : py::list(maps.value())) {
    Entry map = maps.at(name);
    map.dict();
    for (const char* key : {"reference", "target"}) common::synthesizer::check_numbers(map.at(key));
  }
}

// The library's engine's stored form: its configuration (the four parts' learned values and the
// engine's record, every field of the sequence record) and its weights.
void check_engine(const Entry& engine) {
  Entry config = engine.at("config");
  config.dict();
  for (const char* part : {"df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog"}) {
    common::synthesizer::check_frame_value(config.at(part));
  }
  Entry record = config.at("engine_config");
  common::synthesizer::check_fields(record, config_class(), /*dict_ok=*/false);
  for (py::handle field : uses().dataclasses.attr("fields")(config_class())) {
    if (!py::hasattr(record.value(), field.attr("name"))) {
      record.refuse(py::str("lacks the field {!r} of a DeepStateConfig").format(field.attr("name")));
    }
  }
  engine.at("weights").list();
}

void check_clusters(const Entry& clusters) {
  clusters.dict(/*none_ok=*/true);
  if (clusters.is_none()) return;
  py::object cluster = core::use("orvane.common.generative.velmor", "Cluster");
  for (py::handle name : py::list(clusters.value())) clusters.at(name).instance(cluster, "a Cluster");
}

// Every entry the restore reads, of the type it takes, before anything is restored: the roles, the
// training frame's columns against the metadata, the configuration record, metadata, models,
// transformers, the engine's dictionary (its own restore reads it) and the optional entries.
void check_entries(const py::dict& d) {
  Entry v(d);
  common::synthesizer::check_base_entries(v, py::str(kName));
  for (const char* role : {"id_idx", "time_idx"}) v.at(role).text();
  common::synthesizer::check_record(v.at("config"), config_class(), /*dict_form=*/false,
                                    {{"model_builder_config", core::use("orvane.config", "ModelBuilderConfig")},
                                     {"value_factory_config", core::use("orvane.config", "ValueFactoryConfig")},
                                     {"meta_transformer_config", core::use("orvane.config", "MetaTransformerConfig")}});
  Entry meta = v.at("df_meta");
  common::synthesizer::check_frame_meta(meta);
  common::synthesizer::check_meta_columns(meta);
  check_columns(v, described_columns(meta));
  common::synthesizer::check_frame_model(v.at("df_model"));
  for (const char* part : kParts) {
    common::synthesizer::check_frame_transformer(v.at((std::string("df_transformer_") + part).c_str()));
  }
  Entry engine = v.at("engine");
  engine.dict();
  // An engine registered in the library's place (a test's stand-in) reads its own form.
  if (engine_class().is(core::use("orvane.common.generative.velmor", "DeepStateSpaceModel"))) {
    check_engine(engine);
  }
  if (auto maps = v.find("number_maps")) check_number_maps(*maps);
  if (auto clusters = v.find("clusters")) check_clusters(*clusters);
  if (auto dtypes = v.find("column_dtypes")) check_column_dtypes(*dtypes, py::object(d["columns"]));
}

// The parts synthesis reads against each other, on what the import restored: each part's
// transformer reads the columns synthesis hands it (the identifier, the constants and exogenous
// columns the caller gives, the generated steps) and gives the columns the engine learned for
// that part, one per learned value, which the engine generates and the inverse reads back.
void check_parts(py::handle self, const py::dict& d) {
  Entry v(d);
  py::object time_idx = self.attr("time_idx");
  py::set described;
  for (py::handle child : self.attr("df_meta").attr("children")) described.add(child.attr("name"));
  auto role = [&](const char* name) {
    py::set names;
    for (py::handle n : py::list(self.attr(name))) names.add(n);
    return names;
  };
  auto with = [&](py::set names, py::handle extra) {
    if (described.contains(extra)) names.add(extra);
    return names;
  };
  py::set id_names;
  id_names.add(self.attr("id_idx"));
  std::pair<const char*, py::set> reads[] = {{"id", id_names},
                                             {"const", with(role("const_cols"), derived(time_idx, "_0"))},
                                             {"kelm_ric", with(role("event_cols"), derived(time_idx, "_diff"))},
                                             {"exog", with(role("exog_cols"), time_idx)}};
  py::object engine = self.attr("_engine");
  for (auto& [part, allowed] : reads) {
    std::string key = std::string("df_transformer_") + part;
    Entry stored = v.at(key.c_str());
    py::object transformer = self.attr(key.c_str());
    if (!py::isinstance(transformer, uses().frame_transformer)) {
      stored.refuse(py::str("holds {}, not a DataFrameTransformer").format(Entry::shown(transformer)));
    }
    orvane::complex::check_transformer_tree(stored, transformer);
    for (py::handle name : transformer.attr("in_columns")) {
      if (allowed.contains(name)) continue;
      stored.refuse(py::str("reads the column {!r}, which synthesis does not give this transformer").format(name));
    }
    py::list learned(engine.attr((std::string("df_value_") + part).c_str()).attr("keys")());
    py::set values(learned);
    py::set given;
    for (py::handle name : transformer.attr("out_columns")) {
      given.add(name);
      if (!values.contains(name)) {
        stored.refuse(
            py::str("gives the column {!r}, which the engine's df_value_{} does not learn").format(name, part));
      }
    }
    for (py::handle name : learned) {
      if (given.contains(name)) continue;
      stored.refuse(py::str("does not give the column {!r}, which the engine's df_value_{} learns").format(name, part));
    }
  }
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
  common::synthesizer::check_version_and_writer(Entry(v));
  py::object stored = v.contains("version") ? py::object(v["version"]) : py::none();
  py::object minimum = cls.attr("_MIN_COMPATIBLE_VERSION");
  if (stored.is_none() || uses().version(stored) < minimum) {
    core::raise(own().incompatible, py::str(kOldVersion).format(py::str(stored), py::str(minimum)));
  }
  py::object writer = core::optional_key(v, "synthesizer_class");
  py::object name = cls.attr("__name__");
  // The name is compared only as a text: a stored range would be compared element by element.
  const bool tabular_name = v.contains("name") && PyUnicode_Check(py::object(v["name"]).ptr()) &&
                            py::str(kTabularName).equal(v["name"]);
  if (writer.is_none() && tabular_name) {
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

// What both sequence classes' import_model does: read the file, check it for `cls` and its
// entries, restore, then check the restored parts against each other.
py::object import_file(py::object cls, const Bound& a) {
  py::object d = uses().model_binary.attr("from_file_or_path")(a["fp"]).attr("get_model_dict")();
  check_import(cls, d);
  common::synthesizer::check_no_cycles(Entry(d));
  check_entries(d);
  py::object self = common::synthesizer::restore_refusing([&] { return py::object(cls.attr("_from_dict")(d)); });
  check_parts(self, d);
  return self;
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
  using common::synthesizer::restoring;  // each step names the entry it reads, for the import's refusal
  restoring("config");
  self.attr("config") = config_class()(**u.dataclasses.attr("asdict")(core::required_key(v, "config")));
  self.attr("id_idx") = core::required_key(v, "id_idx");
  self.attr("time_idx") = core::required_key(v, "time_idx");
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "sample_cols"}) {
    restoring(name);
    self.attr(name) = restored_role(core::required_key(v, name));
  }
  self.attr("columns") = core::required_key(v, "columns");
  restoring("df_meta");
  self.attr("df_meta") = u.frame_meta.attr("from_dict")(core::required_key(v, "df_meta"));
  restoring("df_model");
  self.attr("df_model") = u.frame_model.attr("from_dict")(core::required_key(v, "df_model"));
  for (const char* part : {"df_transformer_id", "df_transformer_const", "df_transformer_kelm_ric", "df_transformer_exog"}) {
    restoring(part);
    self.attr(part) = u.frame_transformer.attr("from_dict")(core::required_key(v, part));
  }
  restoring("engine");
  self.attr("_engine") = engine_class().attr("from_dict")(core::required_key(v, "engine"));
  restoring("number_maps");
  self.attr("_number_maps") = restored_number_maps(v.contains("number_maps") ? py::object(v["number_maps"]) : py::none());
  restoring("clusters");
  py::object clusters = v.contains("clusters") ? py::object(v["clusters"]) : py::none();
  self.attr("clusters") = clusters.is_none() ? py::dict() : py::dict(clusters);
  // Files written before the types were kept hold none: their columns come back as generated.
  self.attr("column_dtypes") = v.contains("column_dtypes") ? py::object(v["column_dtypes"]) : py::none();
  restoring("global_step");
  self.attr("_set_variables")(v);
  return self;
}

}  // namespace orvane::complex::corvith
