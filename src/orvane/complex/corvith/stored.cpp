// The sequence model dictionary: what both sequence synthesizers write (the roles, the training
// frame's columns, the configuration record, metadata, models, the four part transformers and the
// engine, then the sample columns' clusters and the writing class), the checks an import makes
// before anything is rebuilt, and the one restore both classes share.
#include "core/errors.h"
#include "core/stored.h"
#include "orvane/common/generative/stored_engine.h"
#include "orvane/common/generative/velmor/stored.h"
#include "orvane/common/model_entries.h"
#include "orvane/common/model_form.h"
#include "orvane/common/stored_cycles.h"
#include "orvane/complex/stored_metadata.h"
#include "orvane/complex/transformer_tree.h"
#include "orvane/model/stored_forms.h"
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

// The training types of the generated columns: per column of the frame, one of the column types
// the library learns (`stored_dtypes`; pandas read 'Sparse[int64]', whose values no generated column
// is given back in, and synthesis failed with a raw AttributeError).
void check_column_dtypes(const Entry& dtypes, py::handle columns) {
  dtypes.dict(/*none_ok=*/true);
  if (dtypes.is_none()) return;
  for (py::handle name : py::list(dtypes.value())) {
    Entry dtype = dtypes.at(name);
    if (!columns.attr("__contains__")(name).cast<bool>()) {
      dtypes.refuse(py::str("holds the type of {!r}, which the entry 'columns' does not hold").format(name));
    }
    dtype.text();
    if (stored_dtypes::find(dtype.value(), /*target=*/false) == nullptr) {
      const bool known = stored_dtypes::pandas_reads(dtype.value());
      dtype.refuse(py::str("is {}, which is no type {}")
                       .format(Entry::shown(dtype.value()), known ? "of a column the library learns" : "pandas knows"));
    }
  }
}

// The training types against the restored metadata of their columns: a column is given back in its
// type, so a column of dates or spans that its metadata describes as numbers or texts holds their
// counts of nanoseconds (a price given back as dates came as dates near 1970, a text given back as
// spans as spans that were all NaT).
void check_column_dtypes_fit(const Entry& dtypes, py::handle self) {
  if (dtypes.is_none()) return;
  py::dict described;
  for (py::handle child : self.attr("df_meta").attr("children")) described[child.attr("name")] = child;
  for (py::handle name : py::list(dtypes.value())) {
    if (!described.contains(name)) continue;
    py::object meta = described[name];
    py::object meta_dtype = py::getattr(meta, "dtype", py::none());
    py::object learned = py::getattr(meta, "categories", py::none());
    if (!PyUnicode_Check(meta_dtype.ptr()) || !PyList_Check(learned.ptr())) continue;
    const stored_dtypes::Dtype* cast = stored_dtypes::find(stored_dtypes::cast_of(meta_dtype), /*target=*/true);
    Entry dtype = dtypes.at(name);
    const stored_dtypes::Dtype* orig = stored_dtypes::find(dtype.value(), /*target=*/false);
    if (cast == nullptr || orig == nullptr || !stored_dtypes::instants_as_numbers(cast->holds, orig->holds)) continue;
    if (py::object c = transformer_state::first_no_instant_count(learned)) {
      dtype.refuse(transformer_state::no_instant_count(dtype.value(), meta, c));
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
  common::generative::stored::check_sequence_engine(engine);
}

// The transformer of `part`, restored: a frame transformer that reads only what synthesis hands
// that part (the identifier; the constants and the start time; the event columns and the gaps; the
// exogenous columns and the time series' time column) and gives the columns the engine learned for
// that part, one per learned value, which the engine generates and the inverse reads back.
void check_restored_transformer(const Entry& stored, py::handle self, const std::string& part) {
  py::object time_idx = self.attr("time_idx");
  py::set described;
  for (py::handle child : self.attr("df_meta").attr("children")) described.add(child.attr("name"));
  py::set allowed;
  auto add_role = [&](const char* name) {
    for (py::handle n : py::list(self.attr(name))) allowed.add(n);
  };
  auto add_derived = [&](py::handle extra) {
    if (described.contains(extra)) allowed.add(extra);
  };
  if (part == "id") allowed.add(self.attr("id_idx"));
  if (part == "const") add_role("const_cols"), add_derived(derived(time_idx, "_0"));
  if (part == "kelm_ric") add_role("event_cols"), add_derived(derived(time_idx, "_diff"));
  if (part == "exog") add_role("exog_cols"), add_derived(time_idx);
  std::string key = "df_transformer_" + part;
  py::object transformer = self.attr(key.c_str());
  if (!py::isinstance(transformer, uses().frame_transformer)) {
    stored.refuse(py::str("holds {}, not a DataFrameTransformer").format(Entry::shown(transformer)));
  }
  orvane::complex::check_transformer_tree(stored, transformer);
  orvane::complex::check_described_alike(stored, transformer, self.attr("df_meta"));
  for (py::handle name : transformer.attr("in_columns")) {
    if (allowed.contains(name)) continue;
    stored.refuse(py::str("reads the column {!r}, which synthesis does not give this transformer").format(name));
  }
  py::list learned(self.attr("_engine").attr(("df_value_" + part).c_str()).attr("keys")());
  py::set values(learned);
  py::set given;
  for (py::handle name : transformer.attr("out_columns")) {
    given.add(name);
    if (!values.contains(name)) {
      stored.refuse(py::str("gives the column {!r}, which the engine's df_value_{} does not learn").format(name, part));
    }
  }
  for (py::handle name : learned) {
    if (given.contains(name)) continue;
    stored.refuse(py::str("does not give the column {!r}, which the engine's df_value_{} learns").format(name, part));
  }  orvane::complex::check_learned_outputs(stored, transformer, self.attr("_engine").attr(("df_value_" + part).c_str()));
}

using common::synthesizer::StoredEntry;

// An entry read back as the attribute of its own name, as it was written.
StoredEntry plain_entry(const char* key, bool required, std::function<void(const Entry&)> check) {
  return {key, required, std::move(check), nullptr, [key](py::handle self) { return py::object(self.attr(key)); },
          [key](py::handle self, py::object value, const py::dict&) { self.attr(key) = value; }, nullptr};
}

// A role: its list of columns, written as None when empty.
StoredEntry role_entry(const char* key) {
  return {key, true, [](const Entry& e) { e.list(/*none_ok=*/true); }, nullptr,
          [key](py::handle self) { return stored_role(self.attr(key)); },
          [key](py::handle self, py::object value, const py::dict&) { self.attr(key) = restored_role(value); },
          nullptr};
}

// A part's transformer (the entry `key`), written and read through its dictionary.
StoredEntry transformer_entry(const char* key, const char* part) {
  std::string name = part;
  return {key, true, common::synthesizer::check_frame_transformer, nullptr,
          [key](py::handle self) { return py::object(self.attr(key).attr("to_dict")()); },
          [key](py::handle self, py::object value, const py::dict&) {
            self.attr(key) = uses().frame_transformer.attr("from_dict")(value);
          },
          [name](const Entry& stored, py::handle self) { check_restored_transformer(stored, self, name); }};
}

// The entries both sequence synthesizers write after the base's, in the order they write them.
const common::synthesizer::StoredForm& form() {
  using common::synthesizer::or_default;
  static const common::synthesizer::StoredForm table = [] {
    common::synthesizer::StoredForm t;
    t.push_back(plain_entry("id_idx", true, [](const Entry& e) { e.text(); }));
    t.push_back(plain_entry("time_idx", true, [](const Entry& e) { e.text(); }));
    for (const char* role : kRoles) t.push_back(role_entry(role));
    // The training frame's columns, against the metadata and the roles.
    t.push_back({"columns", true, [](const Entry& e) { e.instance(uses().pandas_index, "a column index"); },
                 [](const Entry&, const Entry& d) { check_columns(d, described_columns(d.at("df_meta"))); },
                 [](py::handle self) { return py::object(self.attr("columns")); },
                 [](py::handle self, py::object value, const py::dict&) { self.attr("columns") = value; }, nullptr});
    t.push_back({"config", true,
                 [](const Entry& e) {
                   common::synthesizer::check_record(
                       e, config_class(), /*dict_form=*/false,
                       {{"model_builder_config", core::use("orvane.config", "ModelBuilderConfig")},
                        {"value_factory_config", core::use("orvane.config", "ValueFactoryConfig")},
                        {"meta_transformer_config", core::use("orvane.config", "MetaTransformerConfig")}});
                   common::generative::stored::check_sequence_record(e);
                 },
                 nullptr, [](py::handle self) { return py::object(self.attr("config")); },
                 [](py::handle self, py::object value, const py::dict&) {
                   self.attr("config") = config_class()(**uses().dataclasses.attr("asdict")(value));
                 },
                 nullptr});
    t.push_back(common::synthesizer::frame_meta_entry([] { return py::object(uses().frame_meta); },
                                                      model::stored_forms::check_stored_model));
    t.push_back({"df_model", true,
                 [](const Entry& e) { common::synthesizer::check_frame_model(e, model::stored_forms::check_stored_model); },
                 nullptr,
                 [](py::handle self) { return py::object(self.attr("df_model").attr("to_dict")()); },
                 [](py::handle self, py::object value, const py::dict&) {
                   self.attr("df_model") = uses().frame_model.attr("from_dict")(value);
                 },
                 [](const Entry& stored, py::handle self) {
                   orvane::complex::check_model_described_alike(stored, self.attr("df_model"), self.attr("df_meta"));
                 }});
    t.push_back(transformer_entry("df_transformer_id", "id"));
    t.push_back(transformer_entry("df_transformer_kelm_ric", "kelm_ric"));
    t.push_back(transformer_entry("df_transformer_const", "const"));
    t.push_back(transformer_entry("df_transformer_exog", "exog"));
    // Written before learning mapped the generated numbers, a file has none: those draw as decoded.
    t.push_back({"number_maps", false, check_number_maps, nullptr,
                 [](py::handle self) { return stored_number_maps(self); },
                 [](py::handle self, py::object value, const py::dict&) {
                   self.attr("_number_maps") = restored_number_maps(or_default(value, py::none()));
                 },
                 nullptr});
    t.push_back({"engine", true,
                 [](const Entry& engine) {
                   engine.dict();
                   // An engine registered in the library's place (a test's stand-in) reads its own form.
                   if (engine_class().is(core::use("orvane.common.generative.velmor", "DeepStateSpaceModel"))) {
                     check_engine(engine);
                   }
                 },
                 nullptr, [](py::handle self) { return py::object(self.attr("_engine").attr("to_dict")()); },
                 [](py::handle self, py::object value, const py::dict&) {
                   self.attr("_engine") = engine_class().attr("from_dict")(value);
                 },
                 nullptr});
    // Synthesis draws the sample columns back from their clusters: a file without them could
    // generate nothing for those columns.
    t.push_back({"clusters", false, [](const Entry& e) { e.dict(/*none_ok=*/true); },
                 [](const Entry&, const Entry& d) { common::generative::velmor::check_stored_clusters(d); },
                 [](py::handle self) {
                   py::dict clusters = self.attr("clusters");
                   return py::len(clusters) ? py::object(py::dict(clusters)) : py::object(py::none());
                 },
                 [](py::handle self, py::object value, const py::dict&) {
                   value = or_default(value, py::none());
                   self.attr("clusters") = value.is_none() ? py::dict() : py::dict(value);
                 },
                 nullptr});
    // The writing class, which the import's writer check reads before anything else.
    t.push_back({"synthesizer_class", false, nullptr, nullptr,
                 [](py::handle self) { return py::object(py::type::handle_of(self).attr("__name__")); }, nullptr,
                 nullptr});
    // The training frame's column types, which synthesis gives its generated columns back in;
    // files written before they were kept hold none, and their columns come back as generated.
    t.push_back({"column_dtypes", false, [](const Entry& e) { e.dict(/*none_ok=*/true); },
                 [](const Entry& e, const Entry& d) { check_column_dtypes(e, d.at("columns").value()); },
                 [](py::handle self) { return py::getattr(self, "column_dtypes", py::none()); },
                 [](py::handle self, py::object value, const py::dict&) {
                   self.attr("column_dtypes") = or_default(value, py::none());
                 },
                 check_column_dtypes_fit});
    return t;
  }();
  static const common::synthesizer::StoredForm checked = with_metadata_forms(table);
  return checked;
}

}  // namespace

py::dict get_variables(py::object self, const Bound& a) {
  py::dict d = a.super().attr("_get_variables")();
  common::synthesizer::write_form(form(), self, d);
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
  Entry(d).dict();  // the model's root is its dictionary (a body of None passes get_model_dict)
  check_import(cls, d);
  Entry stored(d);
  common::synthesizer::check_no_cycles(stored);
  common::synthesizer::check_base_entries(stored, py::str(kName));
  common::synthesizer::check_form(form(), stored);
  py::object self = common::synthesizer::restore_refusing([&] { return py::object(cls.attr("_from_dict")(d)); });
  common::synthesizer::check_restored_form(form(), self, stored);
  return self;
}

// _restore(cls, variables): a new `cls` made without its constructors, with the state synthesis
// reads set entry by entry in the order of the dictionary.
py::object restore(const Bound& a) {
  core::check_arg(a["variables"], "variables", PyType::Dict);
  py::dict v = a["variables"];
  py::object cls = a["cls"];
  py::object self = cls.attr("__new__")(cls);
  uses().synthesizer.attr("__init__")(self, py::arg("name") = kName);
  common::synthesizer::restore_form(form(), self, v);
  // The part models are not stored: they are split again from the stored frame model, as
  // construction splits them (the time-series assessment reads the series part's).
  common::synthesizer::restoring("df_model");
  set_part_models(self);
  common::synthesizer::restoring("global_step");
  self.attr("_set_variables")(v);
  return self;
}

}  // namespace orvane::complex::corvith
