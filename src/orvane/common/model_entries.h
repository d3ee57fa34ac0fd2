// The checks an import makes of the model dictionary it read, before anything is restored from
// it: one per entry, each naming the entry by its path from the dictionary and saying what it
// holds.  A missing entry is refused with the synthesizer base's `_MissingEntry`, a ValueError and
// (what its lookup raised before) a KeyError; anything else with a ValueError.  Shared by the
// tabular and the sequence imports, and by the parts of the dictionary both write alike (the
// base's entries, metadata, column models and transformers).  What a restore still raises for a
// stored value is refused naming the entry it was restoring (`restore_refusing`).
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/shown.h"
#include "orvane/common/synthesizer.h"

namespace orvane::common::synthesizer {

namespace py = pybind11;

class Entry {
 public:
  // The model dictionary itself.
  explicit Entry(py::handle d) : value_(py::reinterpret_borrow<py::object>(d)) {}

  const py::object& value() const { return value_; }
  bool is_none() const { return value_.is_none(); }

  // The entry `key` of this dictionary entry (checked to be one first); refused when absent.
  Entry at(py::handle key) const {
    std::optional<Entry> found = find(key);
    if (!found) {
      py::str text = keys_.empty() ? py::str("The model file has no entry {!r}.").format(key)
                                   : py::str("The model file's entry {} has no entry {!r}.").format(path(), key);
      core::raise(core::exception_class(kModule, "_MissingEntry"), text);
    }
    return *found;
  }
  Entry at(const char* key) const { return at(py::str(key)); }

  // The entry `key`, or none when it is absent.
  std::optional<Entry> find(py::handle key) const {
    dict();
    PyObject* v = PyDict_GetItemWithError(value_.ptr(), key.ptr());
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    Entry child(py::reinterpret_borrow<py::object>(v), keys_);
    child.keys_.push_back(py::reinterpret_borrow<py::object>(key));
    return child;
  }
  std::optional<Entry> find(const char* key) const { return find(py::str(key)); }

  // Each check refuses a value of another type, and passes None where `none_ok`.
  const Entry& dict(bool none_ok = false) const {
    return expect(PyDict_CheckExact(value_.ptr()), "a dictionary", none_ok);
  }
  const Entry& list(bool none_ok = false) const { return expect(PyList_CheckExact(value_.ptr()), "a list", none_ok); }
  const Entry& text(bool none_ok = false) const {
    return expect(PyUnicode_CheckExact(value_.ptr()), "a text", none_ok);
  }
  const Entry& flag(bool none_ok = false) const { return expect(PyBool_Check(value_.ptr()), "True or False", none_ok); }
  // Exactly an int (a bool is none), as the constructors take one.
  const Entry& integer(bool none_ok = false) const {
    return expect(PyLong_CheckExact(value_.ptr()), "an integer", none_ok);
  }
  // A real number, Python's or NumPy's (a bool is none).
  const Entry& number(bool none_ok = false) const {
    py::object real_type = py::module_::import("numbers").attr("Real");
    const bool real = !PyBool_Check(value_.ptr()) && py::isinstance(value_, real_type);
    return expect(real, "a number", none_ok);
  }
  const Entry& instance(py::handle cls, const char* what, bool none_ok = false) const {
    const int is = PyObject_IsInstance(value_.ptr(), cls.ptr());
    if (is < 0) throw py::error_already_set();
    return expect(is == 1, what, none_ok);
  }

  // The value `value` that this entry's restore reads as `key` (a record's field), for messages.
  Entry member(py::handle key, py::handle value) const {
    Entry child(py::reinterpret_borrow<py::object>(value), keys_);
    child.keys_.push_back(py::reinterpret_borrow<py::object>(key));
    return child;
  }

  // Refuses this entry: "The model file's entry <path> <what>."; a ValueError, or `cls` where the
  // error a caller may rely on is another too.
  [[noreturn]] void refuse(py::handle what, py::handle cls = PyExc_ValueError) const {
    core::raise(cls, py::str("The model file's entry {} {}.").format(path(), what));
  }

  // How a message names this entry: 'df_meta' at the top, df_meta['children']['Sex'] below it.
  py::str path() const {
    if (keys_.empty()) return py::str("body");
    if (keys_.size() == 1) return py::repr(keys_[0]);
    py::str out = py::str(keys_.front());
    for (size_t i = 1; i < keys_.size(); ++i) out = py::str("{}[{!r}]").format(out, keys_[i]);
    return out;
  }

  // The value as a message shows it: a plain value by its repr (cut to 200 characters), anything
  // else by its type.
  static py::str shown(py::handle value) { return core::shown(value); }

 private:
  Entry(py::object value, std::vector<py::object> keys) : value_(std::move(value)), keys_(std::move(keys)) {}

  const Entry& expect(bool ok, const char* what, bool none_ok) const {
    if (ok || (none_ok && value_.is_none())) return *this;
    if (keys_.empty()) {
      core::raise(PyExc_ValueError, py::str("The model file's body is {}, not a dictionary.").format(shown(value_)));
    }
    refuse(py::str("is {}, not {}{}").format(shown(value_), what, none_ok ? " or None" : ""));
  }

  py::object value_;
  std::vector<py::object> keys_;
};

// The base's entries: the writing synthesizer's own name, which must be `name` (its restore
// asserts it), and the step counter, an integer an int64 holds (NumPy's, as it is written, or
// Python's).
inline void check_base_entries(const Entry& d, py::handle name) {
  Entry stored = d.at("name");
  if (!PyUnicode_CheckExact(stored.value().ptr()) || !stored.value().equal(name)) {
    stored.refuse(py::str("is {}, not {!r}").format(Entry::shown(stored.value()), name));
  }
  Entry step = d.at("global_step");
  py::object integer = py::module_::import("numpy").attr("integer");
  const bool whole = PyLong_CheckExact(step.value().ptr()) || py::isinstance(step.value(), integer);
  if (!whole) step.refuse(py::str("is {}, not an integer").format(Entry::shown(step.value())));
  int overflow = 0;
  py::int_ v = py::module_::import("operator").attr("index")(step.value());
  PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0) step.refuse(py::str("is {}, beyond what the step counter holds").format(v));
}

// The version, a version number's text, and the writing class's name, a text, where the
// dictionary holds them: the version check and the writer's refusal read both.
inline void check_version_and_writer(const Entry& d) {
  if (!PyDict_CheckExact(d.value().ptr())) return;  // the version check refuses it
  if (auto version = d.find("version")) {
    version->text(/*none_ok=*/true);
    if (!version->is_none()) {
      py::module_ versions = py::module_::import("packaging.version");
      try {
        versions.attr("Version")(version->value());
      } catch (py::error_already_set& e) {
        if (!e.matches(versions.attr("InvalidVersion"))) throw;
        version->refuse(py::str("is {}, not a version number").format(Entry::shown(version->value())));
      }
    }
  }
  if (auto writer = d.find("synthesizer_class")) writer->text(/*none_ok=*/true);
}

// The fields of a stored configuration record: a dictionary's entries (where `dict_ok`) or a
// record's own fields (a dataclass), each one that `record` takes.
inline void check_fields(const Entry& stored, py::handle record, bool dict_ok) {
  py::object dataclasses = py::module_::import("dataclasses");
  py::list names;
  if (dict_ok && PyDict_CheckExact(stored.value().ptr())) {
    names = py::list(stored.value());
  } else {
    const bool is_record =
        !PyType_Check(stored.value().ptr()) && py::cast<bool>(dataclasses.attr("is_dataclass")(stored.value()));
    if (!is_record) {
      stored.refuse(py::str("is {}, not {}").format(Entry::shown(stored.value()),
                                                    dict_ok ? "a dictionary of fields" : "a configuration record"));
    }
    for (py::handle f : dataclasses.attr("fields")(stored.value())) names.append(f.attr("name"));
  }
  py::set known;
  for (py::handle f : dataclasses.attr("fields")(record)) known.add(f.attr("name"));
  for (py::handle name : names) {
    if (known.contains(name)) continue;
    stored.refuse(py::str("holds the field {!r}, which {} does not have").format(name, record.attr("__name__")));
  }
}

// A stored configuration record: a dictionary of fields (`dict_form`, as the tabular synthesizer
// writes it) or the record itself (as the sequence synthesizers write it), every field one that
// `record` takes; each of `nested`'s (field, record) pairs, when not None, a dictionary of fields
// or a record of its own record's fields, as the record's construction rebuilds them.
inline void check_record(const Entry& stored, py::handle record, bool dict_form,
                         const std::vector<std::pair<const char*, py::object>>& nested) {
  if (dict_form) stored.dict();
  check_fields(stored, record, dict_form);
  for (const auto& [field, nested_record] : nested) {
    py::object value = dict_form ? py::object(stored.value().attr("get")(field))
                                 : py::getattr(stored.value(), field, py::none());
    if (value.is_none()) continue;
    check_fields(stored.member(py::str(field), value), nested_record, /*dict_ok=*/true);
  }
}

// A stored list of numbers (of floats, as they are written, or integers).
inline void check_numbers(const Entry& values) {
  values.list();
  py::object numpy = py::module_::import("numpy");
  // NumPy refuses items of different shapes with a ValueError of its own: the items are read
  // one by one below.
  PyObject* array = PyObject_CallOneArg(numpy.attr("asarray").ptr(), values.value().ptr());
  if (array != nullptr) {
    py::object a = py::reinterpret_steal<py::object>(array);
    const std::string kind = py::str(a.attr("dtype").attr("kind"));
    if (py::int_(a.attr("ndim")).cast<int>() == 1 && (kind == "f" || kind == "i" || kind == "u")) return;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
  }
  py::object number = numpy.attr("number");
  for (py::handle item : values.value()) {
    const bool real = !PyBool_Check(item.ptr()) &&
                      (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr()) || py::isinstance(item, number));
    if (!real) values.refuse(py::str("holds {}, which is no number").format(Entry::shown(item)));
  }
  values.refuse(py::str("is no list of numbers"));
}

// A stored column name: anything a frame's columns can be named by (it hashes).
inline py::object column_name(const Entry& name) {
  if (PyObject_Hash(name.value().ptr()) == -1) {
    PyErr_Clear();
    name.refuse(py::str("is {}, not a column name").format(Entry::shown(name.value())));
  }
  return name.value();
}

// One stored column metadata or column model (or another part stored by its class's name): a
// dictionary naming its class.
inline void check_child(const Entry& child) {
  child.dict();
  child.at("class_name").text();
}

// The check of one stored column model or column metadata against the stored form of the class
// it names (`value` the stored dictionary, `path` its path for the refusal).  The stored forms are
// the model layer's (`orvane::model::stored_forms::check_stored_model`), which this package may
// not name: the synthesizers that read a model file hand it in.
using ColumnCheck = void (*)(py::handle value, py::handle path);

// One stored column metadata or column model, each of the fields that the column restores check by
// type (the fitted flag every model reads, the learned values of the histograms and quantile
// models, a metadata's row count) of the type they take, then `column_check`.
inline void check_column(const Entry& child, ColumnCheck column_check);

// A metadata's categories are the distinct values its column held, none a missing value (those are
// its `nan_freq`): NaN, None, NaT, or any value unequal to itself.
inline void check_no_missing_category(const Entry& categories) {
  if (!PyList_CheckExact(categories.value().ptr())) return;
  py::list items(categories.value());
  for (py::handle c : items) {
    PyObject* o = c.ptr();
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) continue;
    bool missing = c.is_none();
    if (!missing && PyFloat_Check(o)) {
      missing = std::isnan(PyFloat_AS_DOUBLE(o));
    } else if (!missing) {
      PyObject* unequal = PyObject_RichCompare(o, o, Py_NE);
      const int truth = unequal == nullptr ? -1 : PyObject_IsTrue(unequal);
      Py_XDECREF(unequal);
      if (truth < 0) PyErr_Clear();  // a value that cannot be compared is the restore's to take or refuse
      missing = truth == 1;
    }
    if (missing) categories.refuse(py::str("holds {}, a missing value, which no category is").format(Entry::shown(c)));
  }
}

inline void check_column(const Entry& child, ColumnCheck column_check) {
  check_child(child);
  for (const char* key : {"fitted", "discrete"}) {
    if (auto e = child.find(key)) e->flag();
  }
  for (const char* key : {"num_values", "num_rows"}) {
    if (auto e = child.find(key)) e->integer(/*none_ok=*/true);
  }
  if (auto e = child.find("probabilities")) e->dict(/*none_ok=*/true);
  if (auto e = child.find("categories")) check_no_missing_category(*e);
  column_check(child.value(), child.path());
}

// A stored frame metadata, as the frame metadata's restore reads it: its name, its children
// (each a metadata naming its class and its column), and the frame-level fields, each of the
// type its constructor takes.
inline void check_frame_meta(const Entry& meta, ColumnCheck column_check) {
  meta.dict();
  meta.at("name").text();
  if (auto children = meta.find("children")) {
    children->dict(/*none_ok=*/true);
    if (!children->is_none()) {
      for (py::handle key : py::list(children->value())) {
        Entry child = children->at(key);
        check_column(child, column_check);
        child.at("name");
      }
    }
  }
  for (const char* key : {"id_index", "time_index"}) {
    if (auto e = meta.find(key)) e->text(/*none_ok=*/true);
  }
  for (const char* key : {"num_columns", "num_rows"}) {
    if (auto e = meta.find(key)) e->integer(/*none_ok=*/true);
  }
  if (auto e = meta.find("column_aliases")) e->dict(/*none_ok=*/true);
  if (auto e = meta.find("annotations")) e->list(/*none_ok=*/true);
  if (auto e = meta.find("associations")) {
    e->list(/*none_ok=*/true);
    if (!e->is_none()) {
      py::list rules(e->value());
      for (size_t i = 0; i < rules.size(); ++i) {
        if (!PyDict_CheckExact(rules[i].ptr())) {
          e->refuse(py::str("holds {} as its rule {}, not a dictionary").format(Entry::shown(rules[i]), i));
        }
      }
    }
  }
  if (auto e = meta.find("columns")) {
    py::object index = py::module_::import("pandas").attr("Index");
    const bool sized = e->is_none() || PyList_CheckExact(e->value().ptr()) || py::isinstance(e->value(), index);
    if (!sized) e->refuse(py::str("is {}, not a column index").format(Entry::shown(e->value())));
  }
}

// A stored frame model: its frame metadata and its column models, each naming its class and
// holding its column's metadata.
inline void check_frame_model(const Entry& model, ColumnCheck column_check) {
  model.dict();
  check_frame_meta(model.at("meta"), column_check);
  Entry children = model.at("children");
  children.dict();
  // One column model per child of the metadata, each under its metadata's name, as the writer
  // builds them.
  std::optional<Entry> described = model.at("meta").find("children");
  const bool held = described && PyDict_Check(described->value().ptr());
  py::list metas = held ? py::list(described->value()) : py::list();
  if (!py::set(children.value()).equal(py::set(metas))) {
    children.refuse(py::str("names the models {!r}, but its metadata the columns {!r}")
                        .format(py::list(children.value()), metas));
  }
  for (py::handle key : py::list(children.value())) {
    Entry child = children.at(key);
    check_column(child, column_check);
    check_column(child.at("meta"), column_check);
    Entry name = child.at("meta").at("name");
    if (!name.value().equal(key)) {
      name.refuse(py::str("is {}, but its model is stored under {!r}").format(Entry::shown(name.value()), key));
    }
    // The writer stores each model's metadata as the frame metadata's child it was made from (one
    // object, or equal plain values; values that cannot be compared are none it writes).
    Entry own_meta = child.at("meta");
    py::object held = described->value()[key];
    bool same = own_meta.value().is(held);
    if (!same) {
      const int eq = PyObject_RichCompareBool(own_meta.value().ptr(), held.ptr(), Py_EQ);
      if (eq < 0) PyErr_Clear();
      same = eq == 1;
    }
    if (!same) own_meta.refuse(py::str("is not the metadata its frame model holds for {!r}").format(key));
  }
}

// A stored frame transformer: the text of its serialised form, in base64's alphabet (its
// restore decodes it strictly).
inline void check_frame_transformer(const Entry& transformer) {
  transformer.dict();
  Entry text = transformer.at("pickle");
  text.text();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(text.value().ptr(), &n);
  if (c == nullptr) throw py::error_already_set();
  Py_ssize_t padding = 0;
  bool alphabet = n % 4 == 0;
  for (Py_ssize_t i = 0; i < n && alphabet; ++i) {
    const char ch = c[i];
    if (ch == '=') {
      ++padding;
      continue;
    }
    const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    alphabet = (letter || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/') && padding == 0;
  }
  if (!alphabet || padding > 2) text.refuse(py::str("is no base64 text of a serialised transformer"));
}

// The stored learned values of a frame, as the frame value's restore reads them: its values by
// column, each naming its class and holding its configuration.
inline void check_frame_value(const Entry& stored) {
  stored.dict();
  for (py::handle key : py::list(stored.value())) {
    if (!key.equal(py::str("name")) && !key.equal(py::str("values"))) {
      stored.refuse(py::str("holds the entry {!r}, which a frame's learned values do not have").format(key));
    }
  }
  if (auto name = stored.find("name")) name->text();
  Entry values = stored.at("values");
  values.dict();
  for (py::handle column : py::list(values.value())) {
    Entry value = values.at(column);
    check_child(value);
    Entry config = value.at("config");
    config.dict();
    // The engine's outputs are read back by their values' names, which the writer gives as the
    // columns they learn (another name raised a raw KeyError in the imputer).
    std::optional<Entry> name = config.find("name");
    if (name && !name->value().equal(column)) {
      name->refuse(py::str("is {}, but its value is stored under {}").format(Entry::shown(name->value()), Entry::shown(column)));
    }
  }
}

// The frame metadata's columns, each a column it describes: one of its children, a column that
// one of its annotations holds, or an alias of a column.  Synthesis gives back one column per entry, so the counts are
// compared first: a stored range of a billion columns is refused before any is read.
inline void check_meta_columns(const Entry& meta) {
  // A synthesizer's metadata is extracted before it is stored, and synthesis gives back its columns.
  std::optional<Entry> columns = meta.at("columns");
  if (columns->is_none()) columns->refuse(py::str("is None, but a synthesizer's metadata holds its columns"));
  py::set described;
  py::list in_order;  // the described columns in the metadata's order, for the refusal's words
  py::list annotations;
  if (auto e = meta.find("annotations"); e && !e->is_none()) annotations = py::list(e->value());
  std::optional<Entry> children = meta.find("children");
  for (py::handle key : (children && !children->is_none()) ? py::list(children->value()) : py::list()) {
    Entry child = children->at(key);
    py::object name = column_name(child.at("name"));
    described.add(name);
    in_order.append(name);
    if (!annotations.contains(name)) continue;
    std::optional<Entry> members = child.find("children");
    if (!members || members->is_none()) continue;
    members->dict();
    for (py::handle member : py::list(members->value())) {
      py::object member_name = column_name(members->at(member).at("name"));
      described.add(member_name);
      in_order.append(member_name);
    }
  }
  if (auto aliases = meta.find("column_aliases"); aliases && !aliases->is_none()) {
    for (py::handle column : py::list(aliases->value())) described.add(column_name(aliases->at(column)));
  }
  const size_t n = py::len(columns->value());
  if (n > py::len(described)) {
    columns->refuse(py::str("holds {} columns, but its metadata describes {}").format(n, py::len(described)));
  }
  // Synthesis gives back one column of each name, the metadata's columns as the frame held them.
  if (n == 0 && py::len(described) > 0) {
    columns->refuse(py::str("holds no column, but its metadata describes {}").format(py::len(described)));
  }
  py::set seen;
  for (py::handle name : columns->value()) {
    if (PyObject_Hash(name.ptr()) == -1 || !described.contains(name)) {
      PyErr_Clear();
      columns->refuse(py::str("holds the column {}, which its metadata does not describe").format(Entry::shown(name)));
    }
    if (seen.contains(name)) columns->refuse(py::str("holds the column {} twice").format(Entry::shown(name)));
    seen.add(name);
  }
  // And the other way: each column the metadata describes (a child that is no annotation, an
  // annotation's member) is one of them, under its name or an alias of it, as the frame it was
  // extracted from held it.  A part of them gave synthetic frames without the rest, and the
  // sanitizer's comparison of the learned columns a raw KeyError.
  py::set given;
  for (py::handle name : seen) given.add(name);
  if (auto aliases = meta.find("column_aliases"); aliases && PyDict_Check(aliases->value().ptr())) {
    for (auto [key, alias] : py::dict(aliases->value())) {
      if (PyObject_Hash(alias.ptr()) == -1) {
        PyErr_Clear();
        continue;
      }
      if (seen.contains(alias)) given.add(key);
      if (seen.contains(key)) given.add(alias);
    }
  }
  for (py::handle name : in_order) {
    if (given.contains(name) || annotations.contains(name)) continue;
    columns->refuse(py::str("does not hold the column {}, which its metadata describes").format(Entry::shown(name)));
  }
}

// The top-level entry the running restore reads, named when the restore fails: each step of a
// restore names its entry before it reads it.  Per thread, as two threads may each import.
inline thread_local const char* restoring_entry = nullptr;
inline void restoring(const char* key) { restoring_entry = key; }

// Runs `restore` (an import's `_from_dict`).  What it raises for a stored value that it cannot
// take becomes the import's refusal naming the entry it was restoring, with the original as its
// cause: a TypeError as `_MistypedEntry` and a KeyError as `_MissingEntry` (each a ValueError and
// still what it was), a ValueError, AttributeError or IndexError as a ValueError.  A refusal that
// names its entry already, the unpickler's refusal and what no stored value causes
// (MemoryError, KeyboardInterrupt) pass as they are.
template <class Restore>
py::object restore_refusing(Restore&& restore) {
  restoring_entry = nullptr;
  try {
    return restore();
  } catch (py::error_already_set& e) {
    const bool mistyped = e.matches(PyExc_TypeError), missing = e.matches(PyExc_KeyError);
    const bool wrong = mistyped || missing || e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError) ||
                       e.matches(PyExc_IndexError);
    if (!wrong || e.matches(py::module_::import("pickle").attr("UnpicklingError"))) throw;
    py::object original = e.value();
    py::str said(original);
    if (said.attr("startswith")("The model file").cast<bool>()) throw;
    py::tuple args(original.attr("args"));
    py::str what = (missing && args.size() == 1) ? py::str("the key {} was not found.").format(Entry::shown(args[0]))
                   : py::len(said) == 0 ? py::str("{}.").format(py::type::handle_of(original).attr("__name__"))
                   : said.attr("endswith")(".").cast<bool>() ? said
                                                             : py::str("{}.").format(said);
    py::str text = restoring_entry == nullptr
                       ? py::str("The model file cannot be restored: {}").format(what)
                       : py::str("The model file's entry {!r} cannot be restored: {}").format(restoring_entry, what);
    py::object cls = mistyped  ? core::exception_class(kModule, "_MistypedEntry")
                     : missing ? core::exception_class(kModule, "_MissingEntry")
                               : py::reinterpret_borrow<py::object>(PyExc_ValueError);
    try {
      core::raise(cls, text);
    } catch (py::error_already_set& refusal) {
      PyException_SetCause(refusal.value().ptr(), original.release().ptr());
      throw;
    }
  }
}

}  // namespace orvane::common::synthesizer
