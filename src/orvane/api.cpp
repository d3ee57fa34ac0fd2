// The pipeline behind the command line: the schema check of its configuration (no schema package
// is at hand, so the check is written here) and the whole run from an input frame to a synthetic
// frame: masks, extraction with annotations, type overrides and associations, learning and
// synthesis, plain or rebalanced.  Module-level functions and one exception type.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyobject.h"
#include "orvane/api/size.h"

namespace orvane::api {
namespace {

constexpr const char* kModule = "orvane.api";

// What the check and the pipeline use; the masks and the conditional sampler load when a
// configuration asks for them.
struct Uses {
  py::object extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object value_meta = core::use("orvane.metadata.base.dovrel", "ValueMeta");
  py::object model = core::use("orvane.model.base", "Model");
  py::object subclasses = core::use("orvane.util.subclasses", "get_all_subclasses");
  py::object association = core::use("orvane.metadata.rules.association", "Association");
  py::object tarsk = core::use("orvane.complex.tarsk");  // its TarskSynthesizer read at the call
  py::object tarsk_config = core::use("orvane.config", "TarskConfig");
  py::object fields = core::use("dataclasses", "fields");
  py::object is_dataclass = core::use("dataclasses", "is_dataclass");
  py::object continuous = core::use("orvane.model.base", "ContinuousModel");
  py::object sys = core::use("sys");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct MaskUses {
  py::object factory = core::use("orvane.privacy.masking.fandrel", "MaskingFactory");
  py::object techniques = core::use("orvane.privacy.masking.fandrel", "_TECHNIQUES");
  py::object technique_masks = core::use("orvane.privacy.masking.fandrel", "_TECHNIQUE_MASKS");
  py::object entry_keys = core::use("orvane.privacy.masking.fandrel", "_entry_keys");
};

const MaskUses& mask_uses() { return core::loaded<MaskUses>(); }

struct SamplerUses {
  py::object sampler = core::use("orvane.complex.conditional", "ConditionalSampler");
  py::object discrete = core::use("orvane.model.base", "DiscreteModel");
};
const SamplerUses& sampler_uses() { return core::loaded<SamplerUses>(); }

// The annotation kinds a configuration may name, with the record of their member columns.
struct Annotation {
  const char* key;
  const char* module;
  const char* cls;
  const char* labels;
};
constexpr Annotation kAnnotations[] = {
    {"address", "orvane.metadata.value.annotation", "Address", "AddressLabels"},
    {"bank", "orvane.metadata.value.bank", "Bank", "BankLabels"},
    {"company", "orvane.metadata.value.annotation", "Company", "CompanyLabels"},
    {"person", "orvane.metadata.value.annotation", "Person", "PersonLabels"},
};

const Annotation* annotation_of(const std::string& key) {
  for (const Annotation& a : kAnnotations) {
    if (key == a.key) return &a;
  }
  return nullptr;
}

constexpr const char* kSections[] = {"annotations", "meta", "model", "masking", "rules", "learn", "synthesize"};

// The keys a configuration may hold at its top level (the sections and the output file), and in
// its synthesize section; anything else is a typo that would otherwise be ignored.
constexpr const char* kTopLevel[] = {"annotations", "learn",    "masking", "meta",
                                     "model",       "out_file", "rules",   "synthesize"};
constexpr const char* kSynthesizeKeys[] = {"num_rows", "produce_nans", "rebalance"};

// --- the schema check ---------------------------------------------------------------------------

[[noreturn]] void bad(const std::string& path, const std::string& expected, py::handle got) {
  core::raise_library(kModule, "ConfigurationError", path + ": expected " + expected + ", got " + core::repr_cut(got));
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_mapping(py::handle v) { return PyDict_Check(v.ptr()); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Every key of `mapping` is one of `known`, or one whose value `spared` keeps; the first that is
// not is refused, with the known ones.
template <size_t N>
void check_keys(const std::string& path, py::dict mapping, const char* const (&known)[N],
                bool (*spared)(py::dict, py::handle) = nullptr) {
  for (auto [key, value] : mapping) {
    bool found = false;
    if (is_text(key)) {
      const std::string k = text(key);
      for (const char* n : known) found = found || k == n;
    }
    if (found || (spared != nullptr && spared(mapping, value))) continue;
    std::string names;
    for (const char* n : known) names += std::string(names.empty() ? "" : ", ") + n;
    bad((path.empty() ? "" : path + ".") + text(key), "a key among " + names, key);
  }
}

void check_count(py::handle section, const char* key, const std::string& path) {
  if (!section.contains(key)) return;
  py::object v = section[py::str(key)];
  if (v.is_none()) return;
  if (!is_int(v) || v < py::int_(1)) bad(path + "." + key, "null or an int of at least 1", v);
}

// The activations the synthesizer's networks can run: the dense layers' table
// (src/core/nn/dense.cpp) without "none", which a residual block refuses (residual.cpp).
constexpr const char* kActivations[] = {"leaky_relu", "relu", "softplus", "tanh"};

// The least value of the synthesizer's count fields; a field not named takes any int.
struct Least {
  const char* field;
  int least;
};
constexpr Least kLeast[] = {{"capacity", 0}, {"latent_size", 0}, {"num_layers", 1}, {"batch_size", 1},
                            {"synthesis_batch_size", 1}, {"buffer_size", 1}, {"num_microbatches", 1}};

const Least* least_of(const std::string& field) {
  for (const Least& l : kLeast) {
    if (field == l.field) return &l;
  }
  return nullptr;
}

std::string joined(py::handle names) {
  py::list texts;
  for (py::handle n : names) texts.append(py::str(n));
  return text(py::str(", ").attr("join")(texts));
}

// The names a text field of the synthesizer's record may hold; none for a free text.
py::object choices_of(const std::string& field, py::dict learn) {
  if (field == "activation") {
    py::list names;
    for (const char* a : kActivations) names.append(a);
    return std::move(names);
  }
  if (field == "network") {
    return py::module_::import("builtins").attr("sorted")(core::use("orvane.common.module", "module_registry"));
  }
  if (field == "optimizer") {
    const bool private_training = learn.contains("yevran") && core::truth(learn["yevran"]);
    py::object optimizers = core::use("orvane.common.optimizers.optimizers", "Optimizers");
    return py::list(optimizers.attr(private_training ? "optimizers_privacy" : "optimizers_std"));
  }
  return py::none();
}

// The fields of a configuration record, each of the type of its default (an int for a float
// field, finite; a nested record as a mapping of its own fields); on the synthesizer's record
// (`top`) also the counts' least values and the names a text may take.
void check_record(const std::string& path, py::dict section, py::handle record, bool top, py::dict learn) {
  py::object defaults = record();
  py::list names;
  for (py::handle f : uses().fields(record)) names.append(f.attr("name"));
  for (auto [key, value] : section) {
    const std::string field = text(key);
    const std::string at = path + "." + field;
    if (top && field == "num_steps") continue;
    if (!is_text(key) || !names.contains(key)) {
      bad(at, std::string(top ? "num_steps or " : "") + "a field of " + text(record.attr("__name__")) + " (" +
                  joined(names) + ")",
          key);
    }
    py::object d = defaults.attr(key);
    const Least* least = top ? least_of(field) : nullptr;
    if (PyBool_Check(d.ptr())) {
      if (!PyBool_Check(value.ptr())) bad(at, "a bool", value);
    } else if (is_int(d) || (d.is_none() && least != nullptr)) {
      const bool none_ok = d.is_none();
      const std::string what = std::string(none_ok ? "null or " : "") + "an int" +
                               (least ? " of at least " + std::to_string(least->least) : "");
      if (value.is_none() && none_ok) continue;
      if (!is_int(value) || (least && value < py::int_(least->least))) bad(at, what, value);
    } else if (PyFloat_Check(d.ptr())) {
      if (!is_int(value) && !PyFloat_Check(value.ptr())) bad(at, "a number", value);
      if (PyFloat_Check(value.ptr()) && !std::isfinite(value.cast<double>())) bad(at, "a finite number", value);
    } else if (is_text(d)) {
      if (!is_text(value)) bad(at, "a text", value);
      py::object choices = top ? choices_of(field, learn) : py::none();
      if (!choices.is_none() && !choices.contains(value)) bad(at, "one of " + joined(choices), value);
    } else if (core::truth(uses().is_dataclass(d))) {
      if (value.is_none()) continue;
      if (!is_mapping(value)) bad(at, "null or a mapping", value);
      check_record(at, py::reinterpret_borrow<py::dict>(value), py::type::handle_of(d), false, learn);
    } else if (field.size() > 7 && field.compare(field.size() - 7, 7, "_config") == 0) {
      // A record left as None whose owner does not build it from a mapping (the transformer
      // settings' scaler records): the transformers would read a mapping's fields as attributes.
      if (!value.is_none()) bad(at, "null (the default settings; no mapping is read here)", value);
    } else if (!top) {
      // A nested record's field without a default is a real number (the privacy record's delta).
      if (!value.is_none() && !is_int(value) && !PyFloat_Check(value.ptr())) bad(at, "null or a number", value);
      if (PyFloat_Check(value.ptr()) && !std::isfinite(value.cast<double>())) bad(at, "a finite number", value);
    } else if (!value.is_none() && !is_int(value)) {
      bad(at, "null or an int", value);
    }
  }
}

// The networks the synthesizer builds from the learn section: an encoder and a decoder of
// `num_layers` residual blocks of `capacity` units, each block `residual_depths` dense layers (a
// depth below 1 builds one), joined by a latent code of `latent_size` units.  Their size is
// bounded, so that one that cannot be built in memory is refused before anything runs rather than
// by the allocator after the banner: each width, the dense layers of a network, and the weights
// of both, (2 num_layers - 1) depth capacity² + (depth - 1) latent_size² + 4 capacity latent_size
// (the encoder's blocks, the decoder's first block on the code and its shortcut, the code's mean
// and spread).  2^28 weights are 1 GiB of float32, about 4 GiB with the gradients and Adam's two
// moments; the encodings' projections, which depend on the data, are left out.
constexpr double kMostWidth = 16384;
constexpr double kMostDenseLayers = 4096;
constexpr double kMostWeights = 268435456;

// An int as a double; one beyond a double's range as an infinity of its sign.
double number_of(py::handle v) {
  const double x = PyLong_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(v) < py::int_(0) ? -HUGE_VAL : HUGE_VAL;
  }
  return x;
}

void check_network_size(py::dict learn) {
  py::object defaults = uses().tarsk_config();
  auto value = [&](const char* field) {
    return learn.contains(field) ? py::object(learn[field]) : py::object(defaults.attr(field));
  };
  // The given fields among `fields`, as the path of a refusal.
  auto path = [&](std::initializer_list<const char*> fields) {
    std::string out;
    for (const char* f : fields) {
      if (learn.contains(f)) out += (out.empty() ? "learn." : " and learn.") + std::string(f);
    }
    return out.empty() ? std::string("learn") : out;
  };
  for (const char* field : {"capacity", "latent_size"}) {
    if (learn.contains(field) && number_of(learn[field]) > kMostWidth) {
      bad(std::string("learn.") + field, core::format("an int of at most %.0f", kMostWidth), learn[field]);
    }
  }
  const double capacity = number_of(value("capacity"));
  const double latent = number_of(value("latent_size"));
  const double layers = number_of(value("num_layers"));
  const double depth = std::max(1.0, number_of(value("residual_depths")));
  if (layers * depth > kMostDenseLayers) {
    // The count as Python's exact int: either factor may be beyond a double's range.
    py::object depth_int = depth > 1 ? value("residual_depths") : py::int_(1);
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Multiply(value("num_layers").ptr(), depth_int.ptr()));
    if (!count) throw py::error_already_set();
    core::raise_library(kModule, "ConfigurationError",
                        core::format("%s: expected at most %.0f dense layers in each network (num_layers times "
                                     "residual_depths, a depth below 1 counting as 1), got %s (num_layers %s, "
                                     "residual_depths %s)",
                                     path({"num_layers", "residual_depths"}).c_str(), kMostDenseLayers,
                                     core::repr_cut(count).c_str(), core::repr_cut(value("num_layers")).c_str(),
                                     core::repr_cut(value("residual_depths")).c_str()));
  }
  const double weights = (2 * layers - 1) * depth * capacity * capacity + (depth - 1) * latent * latent +
                         4 * capacity * latent;
  if (weights > kMostWeights) {
    core::raise_library(
        kModule, "ConfigurationError",
        core::format("%s: expected networks of at most %.0f weights, got %.0f (capacity %.0f, latent_size %.0f, "
                     "num_layers %.0f, residual_depths %s)",
                     path({"capacity", "latent_size", "num_layers", "residual_depths"}).c_str(), kMostWeights,
                     weights, capacity, latent, layers, core::repr_cut(value("residual_depths")).c_str()));
  }
}

// learn: the step count and fields of the synthesizer's configuration record, and the size of
// the networks they make.
void check_learn(py::dict learn) {
  check_count(learn, "num_steps", "learn");
  check_record("learn", learn, uses().tarsk_config, true, learn);
  check_network_size(learn);
}

void check_synthesize(py::dict section) {
  check_keys("synthesize", section, kSynthesizeKeys);
  check_count(section, "num_rows", "synthesize");
  if (section.contains("produce_nans") && !PyBool_Check(py::object(section["produce_nans"]).ptr())) {
    bad("synthesize.produce_nans", "a bool", section["produce_nans"]);
  }
  if (!section.contains("rebalance")) return;
  py::object rebalance = section["rebalance"];
  if (!is_list(rebalance)) bad("synthesize.rebalance", "a list of column names", rebalance);
  py::set seen;
  size_t i = 0;
  for (py::handle name : rebalance) {
    const std::string path = "synthesize.rebalance[" + std::to_string(i++) + "]";
    if (!is_text(name)) bad(path, "a column name", name);
    if (seen.contains(name)) bad(path, "a column not named before", name);
    seen.add(name);
  }
}

// The parameter names the constructor of `cls` declares, or none when it does not record them (a
// class written in Python): the names `__init_params__` gives on the class whose __init__ it uses.
py::object init_params_of(py::handle cls) {
  for (py::handle klass : cls.attr("__mro__")) {
    py::object own = klass.attr("__dict__");
    if (own.contains("__init__")) return own.attr("get")("__init_params__");
  }
  return py::none();
}

// Entries of a section keyed by kind: each a list of mappings with a text "name", holding only
// the keys of `allowed` (none: any key).
void check_entries(const std::string& path, py::handle entries, py::set& named, bool names_are_columns,
                   py::handle allowed = py::none()) {
  if (!is_list(entries)) bad(path, "a list of entries", entries);
  size_t i = 0;
  for (py::handle entry : entries) {
    const std::string at = path + "[" + std::to_string(i++) + "]";
    if (!is_mapping(entry)) bad(at, "a mapping with a text 'name'", entry);
    if (!entry.contains("name")) bad(at, "a mapping with a text 'name'", entry);
    py::object name = entry[py::str("name")];
    if (!is_text(name)) bad(at + ".name", "a text", name);
    if (!allowed.is_none()) {
      for (py::handle k : entry) {
        if (!allowed.contains(k)) bad(at, "only the keys " + joined(allowed), k);
      }
    }
    if (!names_are_columns) continue;
    if (named.contains(name)) bad(at + ".name", "a column not named before in this section", name);
    named.add(name);
  }
}

// The keys an entry of `cls` may hold: its constructor's parameters, `meta` (given by the
// pipeline) replaced by the entry's "name", and `extra` besides.
py::object entry_keys(py::handle cls, std::initializer_list<const char*> extra) {
  py::object params = init_params_of(cls);
  if (params.is_none()) return params;
  py::list keys;
  for (py::handle p : params) {
    if (text(p) == "meta") {
      keys.append("name");
    } else {
      keys.append(p);
    }
  }
  for (const char* e : extra) keys.append(e);
  return std::move(keys);
}

py::dict meta_registry() { return uses().value_meta.attr("get_registry")(); }

py::dict model_registry() {
  core::import_package_modules("orvane.model.models");
  py::dict by_name;
  for (py::handle cls : uses().subclasses(uses().model)) {
    py::object name = cls.attr("__name__");
    if (!by_name.contains(name)) by_name[name] = cls;
  }
  return by_name;
}

std::string keys_text(py::handle registry) {
  py::list keys = py::module_::import("builtins").attr("sorted")(registry);
  return text(py::str(", ").attr("join")(keys));
}

void check_keyed(const char* section_name, py::dict section, py::handle registry) {
  py::set named;
  for (auto [key, entries] : section) {
    const std::string path = std::string(section_name) + "." + text(key);
    if (!is_text(key) || !registry.contains(key)) bad(path, "a key among " + keys_text(registry), key);
    check_entries(path, entries, named, true, entry_keys(registry[key], {}));
  }
}

void check_annotations(py::dict section) {
  py::set columns;
  for (auto [key, entries] : section) {
    const std::string path = "annotations." + text(key);
    const Annotation* kind = is_text(key) ? annotation_of(text(key)) : nullptr;
    if (kind == nullptr) bad(path, "a key among address, bank, company, person", key);
    py::set names;
    check_entries(path, entries, names, false);
    py::object labels_cls = core::use("orvane.config", kind->labels);
    py::list fields;
    for (py::handle f : uses().fields(labels_cls)) fields.append(f.attr("name"));
    size_t i = 0;
    for (py::handle entry : entries) {
      const std::string at = path + "[" + std::to_string(i++) + "]";
      for (py::handle k : entry) {
        if (text(k) != "name" && text(k) != "labels") bad(at, "only the keys 'name' and 'labels'", k);
      }
      if (!entry.contains("labels")) continue;
      py::object labels = entry[py::str("labels")];
      if (!is_mapping(labels)) bad(at + ".labels", "a mapping from label to column", labels);
      for (auto [label, column] : py::reinterpret_borrow<py::dict>(labels)) {
        if (!is_text(label) || !fields.contains(label)) {
          bad(at + ".labels", "a label of " + std::string(kind->labels) + " (" + joined(fields) + ")", label);
        }
        if (column.is_none()) continue;
        if (!is_text(column)) bad(at + ".labels." + text(label), "a column name", column);
        if (columns.contains(column)) bad(at + ".labels." + text(label), "a column not named before in this section", column);
        columns.add(column);
      }
    }
  }
}

void check_masking(py::dict section) {
  py::list prefixes = mask_uses().techniques;
  py::set named;
  for (auto [key, entries] : section) {
    const std::string path = "masking." + text(key);
    bool known = false;
    if (is_text(key)) {
      for (py::handle p : prefixes) known = known || core::truth(key.attr("startswith")(p));
    }
    if (!known) bad(path, "a key beginning with one of " + text(py::str(", ").attr("join")(prefixes)), key);
    py::object mask = py::none();
    for (py::handle t : mask_uses().technique_masks) {
      if (mask.is_none() && core::truth(key.attr("startswith")(t[py::int_(0)]))) {
        mask = core::use(text(t[py::int_(1)]).c_str(), text(t[py::int_(2)]).c_str());
      }
    }
    // The keys the factory itself accepts for the technique's mask.
    check_entries(path, entries, named, true, mask_uses().entry_keys(mask));
  }
}

void check_rules(py::dict section) {
  for (auto [key, value] : section) {
    if (text(key) != "associations") bad("rules." + text(key), "only the key 'associations'", key);
    if (!is_list(value)) bad("rules.associations", "a list of associations", value);
    size_t i = 0;
    for (py::handle entry : value) {
      const std::string at = "rules.associations[" + std::to_string(i++) + "]";
      if (!is_mapping(entry)) bad(at, "a mapping of 'associations' and 'nan_associations'", entry);
      for (auto [k, columns] : py::reinterpret_borrow<py::dict>(entry)) {
        if (text(k) != "associations" && text(k) != "nan_associations") {
          bad(at, "only the keys 'associations' and 'nan_associations'", k);
        }
        if (!is_list(columns)) bad(at + "." + text(k), "a list of column names", columns);
        for (py::handle c : columns) {
          if (!is_text(c)) bad(at + "." + text(k), "a list of column names", c);
        }
      }
    }
  }
}

// --- the size of the configuration (its bound: api/size.cpp) -----------------------------------

// A top-level key of no section may hold what the sections repeat by YAML alias (`shared: &s
// {name: a}`, then `[*s]` in a section): no typo, but the place the anchors are written.  It is
// told by a mapping or list of its value that a section holds too, the same object.  Only
// mappings and lists count: a loader makes a fresh one for each written, unlike the numbers,
// bools and short texts Python shares.  A merge (`<<: *s`) copies a mapping's entries into a new
// one, so a holder of scalars merged only is still refused.
bool held_by_sections(py::dict config, py::handle value) {
  auto is_container = [](PyObject* v) { return PyDict_Check(v) || PyList_Check(v); };
  std::unordered_set<PyObject*> in_sections;
  std::vector<PyObject*> stack;
  for (const char* s : kSections) {
    if (PyObject* section = PyDict_GetItemString(config.ptr(), s)) stack.push_back(section);
  }
  while (!stack.empty()) {
    PyObject* v = stack.back();
    stack.pop_back();
    if (is_container(v) && in_sections.insert(v).second) push_children(v, stack);
  }
  std::unordered_set<PyObject*> seen;
  stack.assign(1, value.ptr());
  while (!stack.empty()) {
    PyObject* v = stack.back();
    stack.pop_back();
    if (!is_container(v) || !seen.insert(v).second) continue;
    if (in_sections.count(v) != 0) return true;
    push_children(v, stack);
  }
  return false;
}

// A column to rebalance must have a categorical model; where the model section gives it a
// continuous one, that is known before any data is read.
void check_rebalance_models(py::dict synth, py::dict model, py::handle registry) {
  if (!synth.contains("rebalance") || py::len(model) == 0) return;
  size_t i = 0;
  for (py::handle name : synth["rebalance"]) {
    const std::string path = "synthesize.rebalance[" + std::to_string(i++) + "]";
    for (auto [key, entries] : model) {
      py::object cls = registry[key];
      if (!core::truth(py::module_::import("builtins").attr("issubclass")(cls, uses().continuous))) continue;
      for (py::handle e : entries) {
        if (py::object(e[py::str("name")]).equal(name)) {
          bad(path, "a column with a categorical model (model." + text(key) + " is continuous)", name);
        }
      }
    }
  }
}

py::object validate_config(const Bound& a) {
  py::object config = a["config"];
  if (!is_mapping(config)) bad("configuration", "a mapping", config);
  py::dict c = py::reinterpret_borrow<py::dict>(config);
  check_size(c);  // first: every later step walks the configuration
  check_keys("", c, kTopLevel, held_by_sections);
  for (const char* s : kSections) {
    if (c.contains(s) && !is_mapping(c[s])) bad(s, "a mapping", c[s]);
  }
  if (c.contains("out_file") && !py::object(c["out_file"]).is_none() && !is_text(c["out_file"])) {
    bad("out_file", "a text", c["out_file"]);
  }
  auto section = [&](const char* s) { return c.contains(s) ? py::dict(c[s]) : py::dict(); };
  check_learn(section("learn"));
  check_synthesize(section("synthesize"));
  check_keyed("meta", section("meta"), meta_registry());
  py::dict models = model_registry();
  check_keyed("model", section("model"), models);
  check_rebalance_models(section("synthesize"), section("model"), models);
  check_annotations(section("annotations"));
  if (py::len(section("masking")) > 0) check_masking(section("masking"));
  check_rules(section("rules"));
  return py::none();
}

// --- the pipeline -------------------------------------------------------------------------------

py::dict section_of(py::handle params, const char* name) {
  if (!params.contains(name) || py::object(params[py::str(name)]).is_none()) return py::dict();
  py::object v = params[py::str(name)];
  if (!is_mapping(v)) bad(name, "a mapping", v);
  return py::reinterpret_borrow<py::dict>(v);
}

// Every column a section names, checked against the input before any work starts.
void check_columns(py::handle df, py::handle params) {
  py::object columns = df.attr("columns");
  auto check = [&](const char* section, py::handle name) {
    if (!core::truth(columns.attr("__contains__")(name))) {
      core::raise(PyExc_ValueError, py::str("Column {!r} named in section '{}' is not a column of the input.")
                                        .format(name, section));
    }
  };
  for (const char* s : {"meta", "model", "masking"}) {
    for (auto [key, entries] : section_of(params, s)) {
      for (py::handle e : entries) check(s, e[py::str("name")]);
    }
  }
  for (auto [key, entries] : section_of(params, "annotations")) {
    for (py::handle e : entries) {
      if (!e.contains("labels")) continue;
      for (auto [label, column] : py::reinterpret_borrow<py::dict>(e[py::str("labels")])) {
        if (!column.is_none()) check("annotations", column);
      }
    }
  }
  for (auto [key, entries] : section_of(params, "rules")) {
    for (py::handle e : entries) {
      for (auto [k, names] : py::reinterpret_borrow<py::dict>(e)) {
        for (py::handle name : names) check("rules", name);
      }
    }
  }
  py::dict synth = section_of(params, "synthesize");
  if (synth.contains("rebalance") && !py::object(synth["rebalance"]).is_none()) {
    for (py::handle name : synth["rebalance"]) check("synthesize", name);
  }
}

py::list annotations_of(py::dict section) {
  py::list out;
  for (auto [key, entries] : section) {
    const Annotation* kind = annotation_of(text(key));
    py::object cls = core::use(kind->module, kind->cls);
    py::object labels_cls = core::use("orvane.config", kind->labels);
    for (py::handle e : entries) {
      py::dict labels = e.contains("labels") ? py::dict(e[py::str("labels")]) : py::dict();
      out.append(cls(py::arg("name") = e[py::str("name")], py::arg("labels") = labels_cls(**labels)));
    }
  }
  return out;
}

// The masks that change each column (identity masks left out), by column: their class names.
py::dict masks_by_column(py::handle masks) {
  py::object identity = core::use("orvane.privacy.masking.identity", "IdentityMask");
  py::dict out;
  for (py::handle mask : py::object(masks.attr("transformers"))) {
    if (py::isinstance(mask, identity)) continue;
    py::object name = mask.attr("name");
    py::str cls = py::str(py::type::handle_of(mask).attr("__name__"));
    out[name] = out.contains(name) ? py::object(py::str(out[name]) + py::str(", ") + cls) : py::object(cls);
  }
  return out;
}

// The class of the metadata that extraction gives column `name` of `frame` by itself.
py::object extracted_kind(py::handle frame, py::handle name) {
  py::list one;
  one.append(name);
  py::object df_meta = uses().extractor.attr("extract")(pd::select_columns(frame, one));
  return py::reinterpret_borrow<py::object>(py::type::handle_of(py::object(df_meta[name])));
}

// The type overrides of the meta section.  The masks run first, so a masked column holds what
// its masks made of it.  An override of a masked column that names the kind of the input column
// (as every entry of a generated configuration does) describes the input: where the masked
// values are of another kind, it is left out with a warning naming the masks, and their kind is
// read from them, so that a generated configuration with a mask added runs.  Any other override
// is the caller's word on the masked values; one that does not fit them is refused naming the
// masks.
py::list meta_overrides(py::dict section, py::handle input, py::handle frame, py::dict masked) {
  py::dict registry = meta_registry();
  py::list out;
  for (auto [key, entries] : section) {
    for (py::handle e : entries) {
      py::dict entry = py::reinterpret_borrow<py::dict>(e);
      py::object name = entry["name"];
      py::object cls = registry[key];
      if (masked.contains(name)) {
        const std::string by = "Column " + core::repr_cut(name) + " is masked by " + text(masked[name]) +
                               " before its type is read";
        const std::string kind = text(cls.attr("__name__"));
        if (!cls.is(extracted_kind(frame, name)) && cls.is(extracted_kind(input, name))) {
          core::warn(by + ": the type override " + kind + " of section 'meta' is the input column's kind, not "
                     "the masked values', and is left out; their kind is read from them.");
          continue;
        }
        py::list probe;
        probe.append(cls(**entry));
        py::list one;
        one.append(name);
        try {
          uses().extractor.attr("extract")(pd::select_columns(frame, one), py::arg("type_overrides") = probe);
        } catch (py::error_already_set& err) {
          if (!err.matches(PyExc_ValueError)) throw;
          core::raise_value_error(text(py::str(err.value())) + " " + by + ": give the kind of the masked values in "
                                  "section 'meta', or leave the column out of it.");
        }
      }
      out.append(cls(**entry));
    }
  }
  return out;
}

py::list associations_of(py::dict section) {
  py::list out;
  if (!section.contains("associations")) return out;
  for (py::handle e : section["associations"]) {
    out.append(uses().association(**py::reinterpret_borrow<py::dict>(e)));
  }
  return out;
}

py::list model_overrides(py::dict section, py::handle df_meta) {
  py::dict registry = model_registry();
  py::list out;
  for (auto [key, entries] : section) {
    for (py::handle e : entries) {
      py::dict kwargs;  // a copy: the caller's entry keeps its name
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(e)) kwargs[k] = v;
      py::object name = kwargs.attr("pop")("name");
      kwargs["meta"] = df_meta[name];
      out.append(registry[key](**kwargs));
    }
  }
  return out;
}

// The synthesis line: the percentage on one line, rewritten in place, closed at 100.
py::object synthesis_line() {
  return py::cpp_function([](py::object percent) {
    const bool done = percent >= py::int_(100);
    core::print(text(py::str("\rSynthesizing: {:>3}%").format(percent)), done ? "\n" : "");
  });
}

// Uniform marginals over the categories of each column to rebalance.
py::dict uniform_marginals(py::handle synthesizer, py::handle columns) {
  py::object df_model = synthesizer.attr("_df_model");
  py::dict marginals;
  for (py::handle name : columns) {
    py::object model = df_model[name];
    if (!py::isinstance(model, sampler_uses().discrete)) {
      core::raise(PyExc_ValueError,
                  py::str("Column {!r} in 'rebalance' is not categorical; only the categories of a categorical "
                          "column can be rebalanced.")
                      .format(name));
    }
    py::list categories = model.attr("categories");
    py::list pairs;
    const double p = 1.0 / static_cast<double>(std::max<size_t>(categories.size(), 1));
    for (py::handle c : categories) pairs.append(py::make_tuple(c, p));
    marginals[name] = pairs;
  }
  return marginals;
}

py::object synthesize(const Bound& a) {
  const Uses& u = uses();
  py::object df = a["df"];
  py::object params = a["params"];
  py::object verbosity = a["verbosity"];
  if (!is_mapping(params)) bad("params", "a mapping", params);
  check_columns(df, params);
  py::dict learn = section_of(params, "learn");
  py::dict synth = section_of(params, "synthesize");

  py::object frame = df;
  py::dict masking = section_of(params, "masking");
  py::dict masked;
  if (py::len(masking) > 0) {
    frame = df.attr("copy")();
    py::object masks = mask_uses().factory().attr("create_masks")(frame, masking);
    masks.attr("fit")(frame);
    frame = masks.attr("transform")(frame);
    masked = masks_by_column(masks);
  }
  py::object df_meta = u.extractor.attr("extract")(
      frame, py::arg("annotations") = annotations_of(section_of(params, "annotations")),
      py::arg("type_overrides") = meta_overrides(section_of(params, "meta"), df, frame, masked),
      py::arg("associations") = associations_of(section_of(params, "rules")));

  py::dict config_kwargs;
  for (auto [k, v] : learn) {
    if (text(k) != "num_steps") config_kwargs[k] = v;
  }
  py::object synthesizer = u.tarsk.attr("TarskSynthesizer")(df_meta, py::arg("config") = u.tarsk_config(**config_kwargs),
                                   py::arg("type_overrides") = model_overrides(section_of(params, "model"), df_meta));
  py::object rebalance = synth.contains("rebalance") ? py::object(synth["rebalance"]) : py::none();
  const bool rebalanced = !rebalance.is_none() && py::len(rebalance) > 0;
  // The marginals need only the column models: a column that cannot be rebalanced is refused
  // before training rather than after it.
  py::object marginals = rebalanced ? py::object(uniform_marginals(synthesizer, rebalance)) : py::none();
  py::object num_steps = learn.contains("num_steps") ? py::object(learn["num_steps"]) : py::none();
  synthesizer.attr("learn")(frame, py::arg("num_iterations") = num_steps, py::arg("verbose") = verbosity);

  py::object num_rows = synth.contains("num_rows") ? py::object(synth["num_rows"]) : py::none();
  if (num_rows.is_none()) num_rows = py::int_(pd::length(df));
  py::object produce_nans = synth.contains("produce_nans") ? py::object(synth["produce_nans"]) : py::bool_(true);
  py::object callback = core::truth(verbosity) ? synthesis_line() : py::none();
  py::object out;
  if (rebalanced) {
    py::object sampler = sampler_uses().sampler(synthesizer);
    out = sampler.attr("synthesize")(num_rows, py::arg("produce_nans") = produce_nans,
                                     py::arg("progress_callback") = callback,
                                     py::arg("explicit_marginals") = marginals);
  } else {
    out = synthesizer.attr("synthesize")(num_rows, py::arg("produce_nans") = produce_nans,
                                         py::arg("progress_callback") = callback);
  }
  out = pd::select_columns(out, df.attr("columns"));
  return out.attr("reset_index")(py::arg("drop") = true);
}

constexpr const char* kValidateDoc =
    "Checks a configuration of the command line; raises ConfigurationError naming the dotted path\n"
    "of the first entry that the pipeline cannot run, and what was expected there.";

constexpr const char* kSynthesizeDoc =
    "Synthesizes a copy of `df` as `params` (the command line's parameter mapping) ask: masks,\n"
    "extraction with annotations, type overrides and associations, learning and synthesis, plain\n"
    "or rebalanced to uniform marginals.  Returns a new frame with the input's columns; `df` is\n"
    "left as it was.";

}  // namespace

PYBIND11_MODULE(api, m) {
  uses();
  core::define_exception(m, "ConfigurationError", PyExc_ValueError,
                         "A configuration of the command line that the pipeline cannot run.");
  core::def_function(m, "validate_config", {Param("config")}, kValidateDoc, validate_config);
  core::def_function(m, "synthesize", {Param("df"), Param("params"), Param("verbosity", py::int_(1))},
                     kSynthesizeDoc, synthesize);
}

}  // namespace orvane::api
