// The synthesizer's stored form: the model dictionary of every part (configuration, metadata,
// column models, transformer, engine and what privacy has spent), export and import through the
// model file, and the check of a stored version.
#include "core/errors.h"
#include "core/stored.h"
#include "orvane/common/generative/stored_engine.h"
#include "orvane/common/model_entries.h"
#include "orvane/common/model_form.h"
#include "orvane/common/stored_cycles.h"
#include "orvane/complex/stored_metadata.h"
#include "orvane/complex/transformer_tree.h"
#include "orvane/model/stored_forms.h"
#include "orvane/complex/tarsk/parts.h"

namespace orvane::complex::tarsk {
namespace {

constexpr const char* kOldVersion = "Attemped to load model with version: {}. Required: >= {}";
// What the sequence synthesizers write: their class's name under this key, their own name below.
constexpr const char* kSequenceName = "statespace_synthesizer";

using common::synthesizer::Entry;

// The runs of private training: each its sampling probability, noise multiplier and steps.
void check_ledger(const Entry& ledger) {
  ledger.list(/*none_ok=*/true);
  if (ledger.is_none()) return;
  py::list runs(ledger.value());
  for (size_t i = 0; i < runs.size(); ++i) {
    Entry run = ledger.member(py::int_(i), runs[i]);
    run.dict();
    for (const char* key : {"sampling_probability", "noise_multiplier", "steps"}) run.at(key).number();
  }
}

// The library's engine's stored form: its configuration (its learned values and its two networks
// from the module registry), its weights and the training values its numbers are mapped onto.
void check_engine(const Entry& engine) {
  Entry config = engine.at("config");
  config.dict();
  config.at("name");
  common::synthesizer::check_frame_value(config.at("df_value"));
  for (const char* network : {"encoder", "decoder"}) {
    Entry stored = config.at(network);
    common::synthesizer::check_child(stored);
    stored.at("config").dict();
  }
  engine.at("weights").list();
  if (auto targets = engine.find("number_targets")) {
    targets->dict();
    for (py::handle column : py::list(targets->value())) common::synthesizer::check_numbers(targets->at(column));
  }
  common::generative::stored::check_tabular_engine(engine);
}

// The tabular synthesizer's configuration: a dictionary of its record's fields, as the writer
// writes it.  None is refused as the TypeError its restore raised, and the batch size of synthesis
// is of the type synthesis checks it to be.
void check_config(const Entry& config) {
  if (config.is_none()) {
    config.refuse(py::str("is None, not a dictionary"),
                  core::exception_class(common::synthesizer::kModule, "_MistypedEntry"));
  }
  if (auto batch = config.find("synthesis_batch_size")) batch->integer(/*none_ok=*/true);
  common::generative::stored::check_tabular_record(config);
  common::synthesizer::check_record(
      config, uses().config, /*dict_form=*/true,
      {{"model_builder_config", core::use("orvane.config", "ModelBuilderConfig")},
       {"value_factory_config", core::use("orvane.config", "ValueFactoryConfig")},
       {"meta_transformer_config", core::use("orvane.config", "MetaTransformerConfig")},
       {"privacy_config", core::use("orvane.config", "DifferentialPrivacyConfig")}});
}

py::object restored_config(py::object stored) {
  if (stored.is_none()) core::raise_type_error("argument after ** must be a mapping, not NoneType");
  py::dict fields = uses().builtins.attr("dict")(stored);
  return uses().config(**fields);
}

// What synthesis reads of the restored parts against each other: the transformer is a frame
// transformer that gives one column per value the engine learned, which the engine generates and
// the transformer's inverse reads back, and no other.
void check_restored_transformer(const Entry& stored, py::handle self) {
  py::object transformer = self.attr("_df_transformer");
  if (!py::isinstance(transformer, uses().frame_transformer)) {
    stored.refuse(py::str("holds {}, not a DataFrameTransformer").format(Entry::shown(transformer)));
  }
  orvane::complex::check_transformer_tree(stored, transformer);
  orvane::complex::check_described_alike(stored, transformer, self.attr("df_meta"));
  py::list learned(self.attr("_engine").attr("df_value").attr("keys")());
  py::set values(learned);
  py::set given;
  for (py::handle name : transformer.attr("out_columns")) {
    given.add(name);
    if (!values.contains(name)) {
      stored.refuse(py::str("gives the column {!r}, which the engine does not learn").format(name));
    }
  }
  for (py::handle name : learned) {
    if (given.contains(name)) continue;
    stored.refuse(py::str("does not give the column {!r}, which the engine learns").format(name));
  }  orvane::complex::check_learned_outputs(stored, transformer, self.attr("_engine").attr("df_value"));
}

// A frame model entry: `key` of the dictionary, `_key` of the synthesizer.
common::synthesizer::StoredEntry frame_model_entry(const char* key) {
  std::string attr = std::string("_") + key;
  return {key, true,
          [](const Entry& e) { common::synthesizer::check_frame_model(e, model::stored_forms::check_stored_model); },
          nullptr,
          [attr](py::handle self) { return py::object(self.attr(attr.c_str()).attr("to_dict")()); },
          [attr](py::handle self, py::object value, const py::dict&) {
            self.attr(attr.c_str()) = uses().frame_model.attr("from_dict")(value);
          },
          [attr](const Entry& stored, py::handle self) {
            orvane::complex::check_model_described_alike(stored, self.attr(attr.c_str()), self.attr("df_meta"));
          }};
}

// The entries the tabular synthesizer writes after the base's, in the order it writes them.
const common::synthesizer::StoredForm& form() {
  using common::synthesizer::or_default;
  static const common::synthesizer::StoredForm table = {
      {"config", false, check_config, nullptr,
       [](py::handle self) { return py::object(uses().dataclasses.attr("asdict")(self.attr("config"))); },
       [](py::handle self, py::object value, const py::dict&) {
         self.attr("config") = restored_config(or_default(value, py::dict()));
       },
       nullptr},
      {"type_overrides", false, [](const Entry& e) { e.list(/*none_ok=*/true); }, nullptr,
       [](py::handle self) { return py::object(self.attr("type_overrides")); },
       [](py::handle self, py::object value, const py::dict&) {
         self.attr("type_overrides") = or_default(value, py::none());
       },
       nullptr},
      {"yevran", false, [](const Entry& e) { e.flag(); }, nullptr,
       [](py::handle self) { return py::object(self.attr("_yevran")); },
       [](py::handle self, py::object value, const py::dict&) {
         self.attr("_yevran") = or_default(value, py::bool_(false));
       },
       nullptr},
      {"privacy_config", false,
       [](const Entry& e) {
         e.instance(core::use("orvane.config", "DifferentialPrivacyConfig"), "a DifferentialPrivacyConfig",
                    /*none_ok=*/true);
       },
       nullptr, [](py::handle self) { return py::object(self.attr("_privacy_config")); },
       [](py::handle self, py::object value, const py::dict&) {
         self.attr("_privacy_config") = or_default(value, py::none());
         self.attr("_train_rows") = py::none();
       },
       nullptr},
      // What privacy has spent and the runs it was spent in are set on the engine as its restore
      // makes it, so that a restored synthesizer counts its later spend on top of them.
      {"epsilon", false, [](const Entry& e) { e.number(/*none_ok=*/true); }, nullptr,
       [](py::handle self) { return py::object(self.attr("epsilon")); }, nullptr, nullptr},
      {"privacy_ledger", false, check_ledger, nullptr,
       [](py::handle self) { return py::getattr(self.attr("_engine"), "privacy_ledger", py::none()); }, nullptr,
       nullptr},
      common::synthesizer::frame_meta_entry([] { return py::object(uses().frame_meta); },
                                            model::stored_forms::check_stored_model),
      frame_model_entry("df_model"),
      frame_model_entry("df_model_shallow"),
      frame_model_entry("df_model_deep"),
      {"df_transformer", true, common::synthesizer::check_frame_transformer, nullptr,
       [](py::handle self) { return py::object(self.attr("_df_transformer").attr("to_dict")()); },
       [](py::handle self, py::object value, const py::dict&) {
         self.attr("_df_transformer") = uses().frame_transformer.attr("from_dict")(value);
       },
       check_restored_transformer},
      {"engine", true,
       [](const Entry& engine) {
         engine.dict();
         // An engine registered in the library's place (a test's stand-in) reads its own form.
         if (own().engine.is(uses().tarsk_engine)) check_engine(engine);
       },
       nullptr, [](py::handle self) { return py::object(self.attr("_engine").attr("to_dict")()); },
       [](py::handle self, py::object value, const py::dict& v) {
         py::object engine = own().engine.attr("from_dict")(value);
         common::synthesizer::restoring("epsilon");
         engine.attr("epsilon") = or_default(core::optional_key(v, "epsilon"), py::none());
         common::synthesizer::restoring("privacy_ledger");
         py::object ledger = core::optional_key(v, "privacy_ledger");
         if (!ledger.is_none()) engine.attr("privacy_ledger") = ledger;
         self.attr("_engine") = engine;
       },
       nullptr},
  };
  static const common::synthesizer::StoredForm checked = with_metadata_forms(table);
  return checked;
}

}  // namespace

py::dict get_variables(py::object self, const Bound& a) {
  py::dict d = a.super().attr("_get_variables")();
  common::synthesizer::write_form(form(), self, d);
  core::check_result(d, PyType::Dict, /*none_ok=*/true);
  return d;
}

void set_variables(py::object self, const Bound& a) {
  core::check_arg(a["variables"], "variables", PyType::Dict);
  a.super().attr("_set_variables")(a["variables"]);
}

void export_model(py::object self, const Bound& a) {
  core::check_arg(a["title"], "title", PyType::Str);
  core::check_arg(a["description"], "description", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["author"], "author", PyType::Str, /*none_ok=*/true);
  a.super().attr("export_model")(a["fp"], py::arg("title") = a["title"], py::arg("description") = a["description"],
                                 py::arg("author") = a["author"]);
}

void check_compatibility(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  py::object stored = d.contains("version") ? py::object(d["version"]) : py::none();
  py::object minimum = cls.attr("_MIN_COMPATIBLE_VERSION");
  if (!stored.is_none() && !(uses().version(stored) < minimum)) return;
  core::raise(own().incompatible, py::str(kOldVersion).format(py::str(stored), py::str(minimum)));
}

py::object from_dict(const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["variables"], "variables", PyType::Dict);
  py::dict v = a["variables"];
  py::object self = own().synthesizer.attr("__new__")(own().synthesizer);
  u.synthesizer.attr("__init__")(self, py::arg("name") = kName);
  common::synthesizer::restore_form(form(), self, v);
  common::synthesizer::restoring("global_step");
  self.attr("_set_variables")(v);
  common::synthesizer::restoring("config");
  self.attr("optimizer") = make_optimizer(self);
  self.attr("_losses") = py::dict();
  self.attr("_steps_per_epoch") = py::none();
  return self;
}

// A sequence synthesizer's file read as a tabular one would fail deep in the restore: it is
// refused naming the class that reads it.  Files of earlier sequence builds name no class.
void check_writer(const py::dict& d) {
  py::object name = own().synthesizer.attr("__name__");
  py::object writer = core::optional_key(d, "synthesizer_class");
  core::refuse_other_writer(writer, name);
  // The name is compared only as a text: a stored range would be compared element by element.
  const bool sequence_name = d.contains("name") && PyUnicode_Check(py::object(d["name"]).ptr()) &&
                             py::str(kSequenceName).equal(d["name"]);
  if (writer.is_none() && sequence_name) {
    core::raise(PyExc_ValueError,
                py::str("The model file was written by a sequence synthesizer and cannot be read as {}: import it "
                        "with EventSynthesizer.import_model or KelmricSynthesizer.import_model.")
                    .format(name));
  }
}

py::object import_model(py::object, const Bound& a) {
  py::object binary = uses().model_binary.attr("from_file_or_path")(a["fp"]);
  py::object d = binary.attr("get_model_dict")();
  Entry(d).dict();  // the model's root is its dictionary (a body of None passes get_model_dict)
  common::synthesizer::check_version_and_writer(Entry(d));
  own().synthesizer.attr("check_model_dict_compatibility")(d);
  check_writer(d);
  Entry stored(d);
  common::synthesizer::check_no_cycles(stored);
  common::synthesizer::check_base_entries(stored, py::str(kName));
  common::synthesizer::check_form(form(), stored);
  py::object self =
      common::synthesizer::restore_refusing([&] { return py::object(own().synthesizer.attr("_from_dict")(d)); });
  common::synthesizer::check_restored_form(form(), self, stored);
  return self;
}

py::dict diagnostics(py::object self, const Bound&) {
  py::dict result;
  for (auto [part, deep] : {std::pair<const char*, bool>{"_df_model_shallow", false}, {"_df_model_deep", true}}) {
    py::dict entries = self.attr(part).attr("diagnostics")();
    for (auto [name, entry] : entries) {
      entry[py::str("is_deep")] = py::bool_(deep);
      result[name] = entry;
    }
  }
  return result;
}

}  // namespace orvane::complex::tarsk
