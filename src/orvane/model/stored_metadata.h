// The stored forms of the metadata classes: for each class the library has, the entries its
// `to_dict` writes and what its `from_dict` takes (the key, the exact type, None or not, a range),
// the entries its restore cannot do without, and the classes its nested metadata may be of.  An
// import checks every stored metadata against the form of the class it names before anything is
// restored: the frame metadata with its children, a column model's metadata, and below them the
// members of annotations, the parts of dates and the unit metadata, each in turn, to a bounded
// depth.  A class name the library does not have is refused, unless it is a caller's own class of
// the metadata registry, which is left to its restore.  The column models' class names are checked
// here too (`check_column_model`): a name that no class of the model registry has is refused.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/module.h"
#include "orvane/model/stored_categories.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::stored_metadata {

namespace py = pybind11;
using stored_forms::Kind;
using stored_forms::Reader;
using stored_forms::Stored;

// The writer nests a frame's column, its members or parts, and two unit metadata below them: a
// stored metadata nested deeper than this is none it wrote.
constexpr int kMaxDepth = 8;

struct MetaField {
  const char* key;
  Kind kind;  // Flag, Integer, Float, Text, List, Dict or Any, the exact type its constructor takes
  bool none_ok = true;
  double lo = -std::numeric_limits<double>::infinity();  // integers and floats
  double hi = std::numeric_limits<double>::infinity();
};

// One metadata class's stored form: its base's entries and its own.
struct MetaForm {
  const char* class_name;
  const char* module;  // where the class is defined, loaded before a restore looks it up
  const char* base;    // nullptr for Meta
  std::vector<MetaField> fields;
  std::vector<const char*> required = {};  // the entries its restore reads without a default
  const char* unit_base = nullptr;         // the class its unit metadata derives from (inherited)
  const char* labels_record = nullptr;     // an annotation: the record its labels are fields of
};

inline const std::vector<MetaForm>& forms() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMaxCount = stored_forms::kMaxCount;
  static const std::vector<MetaForm> table = {
      {"Meta", "orvane.metadata.base.meta", nullptr,
       {{"name", Kind::Text, false},
        {"class_name", Kind::Text, false},
        {"num_rows", Kind::Integer, true, 0.0, kMaxCount},
        {"children", Kind::Dict}},
       {"name", "class_name"}},
      {"ValueMeta", "orvane.metadata.base.dovrel", "Meta", {{"nan_freq", Kind::Float, true, 0.0, 1.0}}},
      {"Nominal", "orvane.metadata.base.dovrel", "ValueMeta", {{"categories", Kind::List}}},
      {"Ordinal", "orvane.metadata.base.dovrel", "Nominal", {}},
      {"Affine", "orvane.metadata.base.dovrel", "Ordinal", {{"unit_meta", Kind::Dict}}, {}, "Scale"},
      {"Scale", "orvane.metadata.base.dovrel", "Affine", {}},
      {"Ring", "orvane.metadata.base.dovrel", "Scale", {}},
      {"Integer", "orvane.metadata.value.continuous", "Ring", {}},
      {"Float", "orvane.metadata.value.float", "Ring", {}},
      {"IntegerBool", "orvane.metadata.value.bool", "Ring", {}},
      {"Bool", "orvane.metadata.value.bool", "Ordinal", {}},
      {"OrderedString", "orvane.metadata.value.ordinal", "Ordinal", {}},
      {"TimeDelta", "orvane.metadata.value.datetime", "Scale", {}},
      {"TimeDeltaDay", "orvane.metadata.value.datetime", "TimeDelta", {}},
      {"DateTime", "orvane.metadata.value.datetime", "Affine", {{"date_format", Kind::Text}}, {}, "TimeDelta"},
      {"BusDateTime", "orvane.metadata.value.datetime", "DateTime",
       {{"hours_min", Kind::Integer}, {"hours_max", Kind::Integer}}},
      {"String", "orvane.metadata.value.categorical", "Nominal", {}},
      {"FormattedString", "orvane.metadata.value.formatted", "String", {{"pattern", Kind::Text}}},
      {"JSON", "orvane.metadata.value.waskel", "Nominal", {{"labels", Kind::Any}}},
      {"Person", "orvane.metadata.value.annotation", "String",
       {{"labels", Kind::Dict, false}, {"locales", Kind::List}}, {"labels"}, nullptr, "PersonLabels"},
      {"Company", "orvane.metadata.value.annotation", "String",
       {{"labels", Kind::Dict, false}, {"locales", Kind::List}}, {"labels"}, nullptr, "CompanyLabels"},
      {"Address", "orvane.metadata.value.annotation", "String", {{"labels", Kind::Dict, false}}, {"labels"}, nullptr,
       "AddressLabels"},
      {"Bank", "orvane.metadata.value.bank", "String", {{"labels", Kind::Dict, false}}, {"labels"}, nullptr,
       "BankLabels"},
      {"DataFrameMeta", "orvane.metadata.norrit", "Meta",
       {{"id_index", Kind::Text},
        {"time_index", Kind::Text},
        {"column_aliases", Kind::Dict},
        {"num_columns", Kind::Integer, true, 0.0, kMaxCount},
        {"annotations", Kind::List},
        {"associations", Kind::List},
        {"columns", Kind::Any}}},
  };
  (void)kInf;
  return table;
}

inline const MetaForm* form_named(const std::string& name) {
  for (const MetaForm& f : forms()) {
    if (name == f.class_name) return &f;
  }
  return nullptr;
}

namespace detail {

inline const MetaForm* base_of(const MetaForm* form) {
  return form->base == nullptr ? nullptr : form_named(form->base);
}

// Whether `form` is `ancestor`'s or one made on it.
inline bool derives(const MetaForm* form, const char* ancestor) {
  for (int depth = 0; form != nullptr && depth < 16; ++depth, form = base_of(form)) {
    if (std::string(ancestor) == form->class_name) return true;
  }
  return false;
}

inline const char* unit_base(const MetaForm* form) {
  for (int depth = 0; form != nullptr && depth < 16; ++depth, form = base_of(form)) {
    if (form->unit_base != nullptr) return form->unit_base;
  }
  return nullptr;
}

// The metadata registry as the restores read it, with every class of the library loaded first.
inline py::dict registry() {
  for (const MetaForm& f : forms()) core::use(f.module, f.class_name);
  return core::use("orvane.metadata.base.meta", "Meta").attr("get_registry")();
}

inline void check_field(const Stored& e, const MetaField& f) {
  PyObject* o = e.value().ptr();
  struct Expected {
    bool ok;
    const char* what;
    const char* type;
  };
  Expected x{true, "a value", "object"};
  switch (f.kind) {
    case Kind::Flag: x = {PyBool_Check(o) != 0, "True or False", "bool"}; break;
    case Kind::Integer: x = {PyLong_CheckExact(o) != 0, "an integer", "int"}; break;
    case Kind::Float: x = {PyFloat_CheckExact(o) != 0, "a float", "float"}; break;
    case Kind::Text: x = {PyUnicode_CheckExact(o) != 0, "a text", "str"}; break;
    case Kind::List: x = {PyList_CheckExact(o) != 0, "a list", "list"}; break;
    case Kind::Dict: x = {PyDict_CheckExact(o) != 0, "a dictionary", "dict"}; break;
    default: break;
  }
  if (o == Py_None) {
    if (!f.none_ok) e.mistyped(x.what, x.type, f.key, false);
    return;
  }
  if (!x.ok) e.mistyped(x.what, x.type, f.key, f.none_ok);
  if (std::isinf(f.lo) && std::isinf(f.hi)) return;
  double v = 0.0;
  bool inside = true;
  if (f.kind == Kind::Integer) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    inside = overflow == 0 && n >= f.lo && n <= f.hi;
    v = static_cast<double>(n);
  } else if (f.kind == Kind::Float) {
    v = PyFloat_AS_DOUBLE(o);
    inside = v >= f.lo && v <= f.hi;
  }
  if (!inside) {
    e.refuse(py::str("is {}, not a number between {} and {}")
                 .format(Stored::shown(e.value()), f.kind == Kind::Integer ? py::object(py::int_(static_cast<long long>(f.lo)))
                                                                         : py::object(py::float_(f.lo)),
                         f.kind == Kind::Integer ? py::object(py::int_(static_cast<long long>(f.hi)))
                                                 : py::object(py::float_(f.hi))));
  }
}

inline void check_metadata(const Stored& e, const char* within, int depth, const Stored* self);

// The names of a metadata's children, in their order (each checked to be a dictionary first).
inline py::list child_names(const Stored& meta) {
  py::list names;
  std::optional<Stored> children = meta.find("children");
  if (!children || !PyDict_CheckExact(children->value().ptr())) return names;
  for (auto item : py::dict(children->value())) {
    if (PyDict_CheckExact(item.second.ptr())) {
      PyObject* name = PyDict_GetItemString(item.second.ptr(), "name");
      if (name != nullptr) names.append(py::handle(name));
    }
  }
  return names;
}

// An annotation's labels, fields of its labels record, and its members one for one: each
// labelled column is a member and each member is labelled, as the writer stores the members its
// labels made.
inline void check_labels(const Stored& meta, const MetaForm& form) {
  std::optional<Stored> labels = meta.find("labels");
  if (!labels || !PyDict_CheckExact(labels->value().ptr())) return;
  py::object record = core::use("orvane.config", form.labels_record);
  py::set known;
  for (py::handle f : core::use("dataclasses", "fields")(record)) known.add(f.attr("name"));
  std::optional<Stored> children = meta.find("children");
  const bool members_held = children && PyDict_CheckExact(children->value().ptr());
  py::list members = child_names(meta);
  py::list labelled;
  for (auto item : py::dict(labels->value())) {
    Stored label = labels->item(item.first, item.second);
    if (!PyUnicode_CheckExact(item.first.ptr()) || !known.contains(item.first)) {
      labels->refuse(py::str("holds the label {}, which {} does not have").format(Stored::shown(item.first), py::str(form.labels_record)));
    }
    if (item.second.is_none()) continue;
    labelled.append(item.second);
    if (members_held && !members.contains(item.second)) {
      label.refuse(py::str("is {}, which is none of the members {!r} of its {}")
                       .format(Stored::shown(item.second), members, py::str(form.class_name)));
    }
  }
  if (!members_held) return;
  for (py::handle member : members) {
    if (labelled.contains(member)) continue;
    labels->refuse(py::str("names no member {}, which its {} holds").format(Stored::shown(member), py::str(form.class_name)));
  }
}

// The class of an annotation child of the frame metadata (a person, an address, a company, a bank).
inline bool is_annotation(py::handle child) {
  if (!PyDict_CheckExact(child.ptr())) return false;
  PyObject* name = PyDict_GetItemString(child.ptr(), "class_name");
  if (name == nullptr || !PyUnicode_CheckExact(name)) return false;
  const MetaForm* form = form_named(py::str(name));
  for (int depth = 0; form != nullptr && depth < 16; ++depth, form = base_of(form)) {
    if (form->labels_record != nullptr) return true;
  }
  return false;
}

// The frame metadata's indexes, annotations and aliases each name one of its children, the
// annotations each once and every annotation child among them: the frame folds and unfolds by them.
inline void check_frame(const Stored& meta) {
  py::list names = child_names(meta);
  for (const char* key : {"id_index", "time_index"}) {
    std::optional<Stored> e = meta.find(key);
    if (e && !e->is_none() && !names.contains(e->value())) {
      e->refuse(py::str("is {}, which names none of its columns {!r}").format(Stored::shown(e->value()), names));
    }
  }
  py::list annotations;
  if (std::optional<Stored> e = meta.find("annotations"); e && PyList_CheckExact(e->value().ptr())) {
    py::list items(e->value());
    for (size_t i = 0; i < items.size(); ++i) {
      Stored item = e->item(py::int_(i), items[i]);
      if (!PyUnicode_CheckExact(items[i].ptr())) item.mistyped("a column name", "str", "annotations", false);
      if (annotations.contains(items[i])) e->refuse(py::str("names {} twice").format(Stored::shown(items[i])));
      if (!names.contains(items[i])) {
        item.refuse(py::str("is {}, which names none of its columns {!r}").format(Stored::shown(items[i]), names));
      }
      annotations.append(items[i]);
    }
  }
  if (std::optional<Stored> aliases = meta.find("column_aliases"); aliases && PyDict_CheckExact(aliases->value().ptr())) {
    for (auto item : py::dict(aliases->value())) {
      if (!names.contains(item.first)) {
        aliases->refuse(py::str("holds an alias of {}, which names none of its columns {!r}").format(Stored::shown(item.first), names));
      }
    }
  }
  std::optional<Stored> children = meta.find("children");
  if (!children || !PyDict_CheckExact(children->value().ptr())) return;
  for (auto item : py::dict(children->value())) {
    if (!is_annotation(item.second)) continue;
    PyObject* name = PyDict_GetItemString(item.second.ptr(), "name");
    if (name != nullptr && !annotations.contains(py::handle(name))) {
      children->item(item.first, item.second)
          .refuse(py::str("is an annotation that the frame metadata's annotations {!r} do not name").format(annotations));
    }
  }
}

// A metadata's categories are values its column held: none a function, a class or a module (which
// an unpickler's memo or globals may put there, and which the next export cannot write), and each a
// category (`stored_categories`): a missing one made the copies of a shared list unequal after the
// next export, whose import refused them.
inline void check_categories(const Stored& categories) {
  PyObject* list = categories.value().ptr();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    if (PyCallable_Check(v) == 0 && PyModule_Check(v) == 0) continue;
    categories.item(py::int_(i), v).refuse(py::str("is {}, which is no value of a column").format(Stored::shown(py::handle(v))));
  }
  if (auto f = stored_categories::fault(categories.value(), /*floats_repeat=*/true)) {
    py::str shown = Stored::shown(f->value);
    if (std::string(f->what) == "twice") categories.refuse(py::str("holds {}").format(stored_categories::words(*f, shown)));
    categories.item(py::int_(f->index), f->value).refuse(py::str("is {}").format(stored_categories::words(*f, shown)));
  }
}

// A stored metadata (`depth` levels below the frame's) of a class made on `within`; `self` names it
// in its own refusals (a top entry of the model file by its quoted key), `e` its entries.
inline void check_metadata(const Stored& e, const char* within, int depth, const Stored* self = nullptr) {
  const Stored& own = self == nullptr ? e : *self;
  if (!PyDict_CheckExact(e.value().ptr())) own.mistyped("a dictionary", "dict", "d", false);
  if (depth > kMaxDepth) own.refuse(py::str("nests metadata {} levels deep, more than the {} a writer nests").format(depth, kMaxDepth));
  std::optional<Stored> name = e.find("class_name");
  if (!name) own.refuse(py::str("has no entry 'class_name'"));
  if (!PyUnicode_CheckExact(name->value().ptr())) name->mistyped("a text", "str", "class_name", false);
  const MetaForm* form = form_named(py::str(name->value()));
  if (form == nullptr) {
    // A caller's own class (or another name the registry gives a class) is its restore's to read.
    py::dict known = registry();
    if (!known.contains(name->value())) {
      name->refuse(py::str("is {}, which names no metadata class").format(Stored::shown(name->value())));
    }
    form = form_named(py::str(known[name->value()].attr("__name__")));
    if (form == nullptr) return;
  }
  if (!derives(form, within)) {
    name->refuse(py::str("is {}, where a metadata of the class {} or one made on it is stored")
                     .format(Stored::shown(name->value()), py::str(within)));
  }
  std::vector<const MetaForm*> chain;
  for (const MetaForm* f = form; f != nullptr && chain.size() < 16; f = base_of(f)) chain.push_back(f);
  for (const MetaForm* f : chain) {
    for (const char* key : f->required) {
      if (!e.find(key)) own.refuse(py::str("has no entry {!r}, which a stored {} holds").format(py::str(key), py::str(form->class_name)));
    }
    for (const MetaField& field : f->fields) {
      if (std::optional<Stored> v = e.find(field.key)) check_field(*v, field);
    }
  }
  if (std::optional<Stored> categories = e.find("categories"); categories && !categories->is_none()) {
    check_categories(*categories);
  }
  if (std::optional<Stored> children = e.find("children"); children && !children->is_none()) {
    for (auto item : py::dict(children->value())) {
      Stored child = children->item(item.first, item.second);
      check_metadata(child, "ValueMeta", depth + 1, nullptr);
      PyObject* own = PyDict_GetItemString(item.second.ptr(), "name");
      if (own != nullptr && !py::handle(own).equal(item.first)) {
        child.refuse(py::str("is named {}, but stored under {}").format(Stored::shown(py::handle(own)), Stored::shown(item.first)));
      }
    }
  }
  if (std::optional<Stored> unit = e.find("unit_meta"); unit && !unit->is_none()) {
    const char* base = unit_base(form);
    if (base != nullptr) check_metadata(*unit, base, depth + 1, nullptr);
  }
  for (const MetaForm* f : chain) {
    if (f->labels_record != nullptr) {
      check_labels(e, *f);
      break;
    }
  }
  if (derives(form, "DataFrameMeta")) check_frame(e);
}

}  // namespace detail

// A stored column model's metadata (`model` the model), as the import reads it.  A model that has
// learned was learned on extracted metadata, whose share of missing values its sampling reads.
inline void check_column_metadata(const Stored& e, const Stored& model) {
  detail::check_metadata(e, "Meta", 1, nullptr);
  std::optional<Stored> fitted = model.find("fitted");
  if (!fitted || fitted->value().ptr() != Py_True) return;
  std::optional<Stored> nan_freq = e.find("nan_freq");
  if (nan_freq && nan_freq->is_none()) {
    nan_freq->refuse(py::str("is None, but its model has learned, from a column whose share of missing values it took"));
  }
}

// The stored frame metadata, the model file's top entry `key`, with every metadata below it.
inline void check_frame_metadata(py::handle value, const char* key) {
  Stored named(value, py::repr(py::str(key)), Reader::Import);
  detail::check_metadata(Stored(value, py::str(key), Reader::Import), "DataFrameMeta", 0, &named);
}

// A synthesizer's frame metadata (the model file's top entry `key`, checked as above), which was
// extracted before the synthesizer was made: each nominal column holds the categories its extraction
// learned, which sampling by shares reads (a file without them imported, and sampling by shares
// raised MetaNotExtractedError).  Its parts and members are left out: their restores rebuild them,
// and may write them without.
inline void check_extracted_frame_metadata(py::handle value, const char* key) {
  Stored meta(value, py::str(key), Reader::Import);
  std::optional<Stored> children = meta.find("children");
  if (!children || !PyDict_CheckExact(children->value().ptr())) return;
  auto check = [](const Stored& child) {
    if (!PyDict_CheckExact(child.value().ptr())) return;
    std::optional<Stored> name = child.find("class_name");
    const MetaForm* form = name && PyUnicode_CheckExact(name->value().ptr()) ? form_named(py::str(name->value())) : nullptr;
    std::optional<Stored> categories = child.find("categories");
    if (form == nullptr || !detail::derives(form, "Nominal") || !categories || !categories->is_none()) return;
    categories->refuse(py::str("is None, but a synthesizer's metadata was extracted, which learns a {} column's categories")
                           .format(py::str(form->class_name)));
  };
  for (auto item : py::dict(children->value())) check(children->item(item.first, item.second));
}

// A stored column model's class name, one that a class of the model registry has (the library's
// or a caller's own), and the metadata a model of the library's classes cannot be restored
// without.  `fallback` is the class a model stored without a name is restored as (nullptr: none).
inline void check_column_model(const Stored& e, const char* fallback) {
  if (!PyDict_CheckExact(e.value().ptr())) e.mistyped("a dictionary", "dict", "d", false);
  std::optional<Stored> name = e.find("class_name");
  if (!name && fallback == nullptr) e.refuse(py::str("has no entry 'class_name'"));
  if (name && !PyUnicode_CheckExact(name->value().ptr())) name->mistyped("a text", "str", "class_name", false);
  const std::string cls = name ? std::string(py::str(name->value())) : std::string(fallback);
  if (name && stored_forms::form_named(cls) == nullptr) {
    py::dict known = core::use("orvane.model.base", "_model_classes")();
    if (!known.contains(name->value())) {
      name->refuse(py::str("is {}, which names no column model class").format(Stored::shown(name->value())));
    }
    const bool library = py::str(known[name->value()].attr("__module__")).attr("startswith")("orvane.").cast<bool>();
    if (!library) return;  // a caller's own model reads its own form
  }
  if (!e.find("meta")) e.refuse(py::str("has no entry 'meta', which a stored column model holds"));
}

// A stored frame model, the model file's top entry `key`: its frame metadata and each of its column
// models' class names.
inline void check_frame_model(py::handle value, const char* key) {
  Stored model(value, py::str(key), Reader::Import);
  if (!PyDict_CheckExact(value.ptr())) return;  // the frame model's own check refuses it
  if (std::optional<Stored> meta = model.find("meta")) detail::check_metadata(*meta, "DataFrameMeta", 0, nullptr);
  std::optional<Stored> children = model.find("children");
  if (!children || !PyDict_CheckExact(children->value().ptr())) return;
  for (auto item : py::dict(children->value())) check_column_model(children->item(item.first, item.second), nullptr);
}

}  // namespace orvane::model::stored_metadata
