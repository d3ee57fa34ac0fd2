// The stored forms of the column models: for each model class, one table of the entries its
// `to_dict` writes and what the library's writer guarantees of each (its type, its size, its
// range, and its agreement with the metadata and the other entries).  An import checks a stored
// model against its class's table before anything is restored (`check_stored_model`), and each
// model's `from_dict` reads the same table (`check_from_dict`), so a value no writer makes is
// refused naming its entry instead of failing later at a sample, in memory or in time.  An entry
// that is absent is left to the restore, whose refusal of it names the key.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/shown.h"
#include "orvane/model/patterns.h"

namespace orvane::model::stored_forms {

namespace py = pybind11;

// The longest text a row of a generated column may hold where its learned values are shorter:
// the formatted strings, the sequential identifiers and the person model's phone numbers and
// passwords.
constexpr int64_t kMaxRowText = 10000;
// The generator's work a row of a formatted string may take, in the patterns' costs (about
// microseconds): 1,000 rows within 3 s.  And the work it does once for all rows of a call (the
// pattern parsed, its sets laid out): within 1 s.
constexpr double kMaxRowWork = 3000.0;
constexpr double kMaxOnceWork = 1000000.0;
// The most levels a quantile model may keep: its knots are two lists of one more.
constexpr double kMaxQuantiles = 4611686018427387904.0;  // 2**62
// The most values a stored count may say it learned from.
constexpr double kMaxCount = 4611686018427387904.0;
// Histograms' shares are written as the shares of counts: they sum to 1 but for rounding.
constexpr double kShareSlack = 1e-6;

// Who reads a stored form: the import names the model file's entry and refuses every value with
// a ValueError; `from_dict` names the entry of its argument and refuses a value of another type
// with the TypeError its constructor gives.
enum class Reader { Import, FromDict };

// A stored value with its path from the stored model, for the refusals.
class Stored {
 public:
  Stored(py::handle value, py::str path, Reader reader)
      : value_(py::reinterpret_borrow<py::object>(value)), path_(std::move(path)), reader_(reader) {}

  const py::object& value() const { return value_; }
  bool is_none() const { return value_.is_none(); }
  Reader reader() const { return reader_; }

  // The entry `key` of this dictionary, or none where it is absent (or this is no dictionary).
  std::optional<Stored> find(const char* key) const {
    if (!PyDict_CheckExact(value_.ptr())) return std::nullopt;
    PyObject* v = PyDict_GetItemString(value_.ptr(), key);
    if (v == nullptr) return std::nullopt;
    return item(py::str(key), v);
  }
  // The item `value` this entry holds under `key` (a dictionary's key, a list's position).
  Stored item(py::handle key, py::handle value) const {
    return Stored(value, py::str("{}[{!r}]").format(path_, key), reader_);
  }

  // "The model file's entry <path> <what>." (a ValueError).
  [[noreturn]] void refuse(py::handle what) const {
    const char* opening = reader_ == Reader::Import ? "The model file's entry" : "The stored model's entry";
    core::raise(PyExc_ValueError, py::str("{} {} {}.").format(py::str(opening), path_, what));
  }
  // A value of another type than `expected` ("an integer"; Python's name `type_name`, which
  // `from_dict` refuses as its argument `arg` would be refused).
  [[noreturn]] void mistyped(const char* expected, const char* type_name, const char* arg, bool none_ok) const {
    if (reader_ == Reader::FromDict) core::raise_arg_type(arg, type_name, value_);
    refuse(py::str("is {}, not {}{}").format(shown(value_), py::str(expected), py::str(none_ok ? " or None" : "")));
  }

  // A plain value by its repr (cut to 200 characters), anything else by its type.
  static py::str shown(py::handle value) { return core::shown(value); }

 private:
  py::object value_;
  py::str path_;
  Reader reader_;
};

// What an entry holds: a value of one exact type (a bool is no int, a subclass of str no str), a
// real number (Python's or NumPy's, no bool), or anything its check reads.
enum class Kind { Flag, Integer, Float, Text, List, Dict, Real, Any };

// An entry's agreement with the other entries of the stored model, the metadata or the library.
using Check = void (*)(const Stored& entry, const Stored& model);

struct Field {
  const char* key;
  Kind kind;
  bool none_ok = false;
  double lo = -std::numeric_limits<double>::infinity();  // integers and reals
  double hi = std::numeric_limits<double>::infinity();
  int64_t max_size = -1;  // texts: characters; lists and dictionaries: items
  Check check = nullptr;
};

// One model class's stored form: the entries of its base's form and its own.
struct Form {
  const char* class_name;
  const char* base;  // nullptr for a form of its own
  std::vector<Field> fields;
  Check agree = nullptr;  // across the entries, after each entry passed
};

// Every model class's form; defined in stored_forms_table.h.
inline const std::vector<Form>& forms();

inline const Form* form_named(const std::string& name) {
  for (const Form& f : forms()) {
    if (name == f.class_name) return &f;
  }
  return nullptr;
}

namespace detail {

inline void check_kind(const Stored& e, const Field& f) {
  PyObject* o = e.value().ptr();
  if (f.none_ok && o == Py_None) return;
  switch (f.kind) {
    case Kind::Flag: if (!PyBool_Check(o)) e.mistyped("True or False", "bool", f.key, f.none_ok); break;
    case Kind::Integer: if (!PyLong_CheckExact(o)) e.mistyped("an integer", "int", f.key, f.none_ok); break;
    case Kind::Float: if (!PyFloat_CheckExact(o)) e.mistyped("a float", "float", f.key, f.none_ok); break;
    case Kind::Text: if (!PyUnicode_CheckExact(o)) e.mistyped("a text", "str", f.key, f.none_ok); break;
    case Kind::List: if (!PyList_CheckExact(o)) e.mistyped("a list", "list", f.key, f.none_ok); break;
    case Kind::Dict: if (!PyDict_CheckExact(o)) e.mistyped("a dictionary", "dict", f.key, f.none_ok); break;
    case Kind::Real: {
      py::object real = py::module_::import("numbers").attr("Real");
      if (PyBool_Check(o) || !py::isinstance(e.value(), real)) e.mistyped("a number", "float", f.key, f.none_ok);
      break;
    }
    case Kind::Any: break;
  }
}

// An integer's or a real's range (a real is never NaN).
inline void check_range(const Stored& e, const Field& f) {
  if (e.is_none() || (f.kind != Kind::Integer && f.kind != Kind::Real)) return;
  bool inside = false;
  if (f.kind == Kind::Integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(e.value().ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    inside = overflow == 0 && (std::isinf(f.lo) || v >= static_cast<long long>(f.lo)) &&
             (std::isinf(f.hi) || v <= static_cast<long long>(f.hi));
  } else {
    const double v = py::float_(e.value()).cast<double>();
    inside = v >= f.lo && v <= f.hi;
  }
  if (inside) return;
  auto bound = [&](double v) -> py::object {
    if (f.kind == Kind::Integer) return py::int_(static_cast<long long>(v));
    return py::float_(v);
  };
  py::str range = std::isinf(f.lo) && std::isinf(f.hi) ? py::str("")
                  : std::isinf(f.hi)                   ? py::str(" at least {}").format(bound(f.lo))
                  : std::isinf(f.lo)                   ? py::str(" at most {}").format(bound(f.hi))
                                                       : py::str(" between {} and {}").format(bound(f.lo), bound(f.hi));
  e.refuse(py::str("is {}, not a number{}").format(Stored::shown(e.value()), range));
}

inline void check_size(const Stored& e, const Field& f) {
  if (f.max_size < 0 || e.is_none()) return;
  const Py_ssize_t n = PyObject_Length(e.value().ptr());
  if (n < 0) throw py::error_already_set();
  if (n <= f.max_size) return;
  const char* unit = f.kind == Kind::Text ? "characters" : "items";
  e.refuse(py::str("holds {} {}, more than the {} a stored model holds").format(n, py::str(unit), f.max_size));
}

inline void check_form(const Form& form, const Stored& model, int depth = 0) {
  if (form.base != nullptr && depth < 8) {
    if (const Form* base = form_named(form.base)) check_form(*base, model, depth + 1);
  }
  for (const Field& f : form.fields) {
    std::optional<Stored> e = model.find(f.key);
    if (!e) continue;
    check_kind(*e, f);
    check_range(*e, f);
    check_size(*e, f);
    if (f.check != nullptr && !e->is_none()) f.check(*e, model);
  }
  if (form.agree != nullptr) form.agree(model, model);
}

// Whether the form `name` is `ancestor`'s or one made on it.
inline bool derives(const Form* form, const std::string& ancestor) {
  for (int depth = 0; form != nullptr && depth < 8; ++depth) {
    if (ancestor == form->class_name) return true;
    form = form->base == nullptr ? nullptr : form_named(form->base);
  }
  return false;
}

}  // namespace detail

// A stored column model (or part of one), as the import reads it: checked against the form of
// the class its "class_name" names.  A class the table does not know (a metadata, a model of the
// caller's own) is left to its restore.
inline void check_stored_model(py::handle value, py::handle path) {
  if (!PyDict_CheckExact(value.ptr())) return;
  PyObject* name = PyDict_GetItemString(value.ptr(), "class_name");
  if (name == nullptr || !PyUnicode_CheckExact(name)) return;
  const Form* form = form_named(py::str(name));
  if (form == nullptr) return;
  detail::check_form(*form, Stored(value, py::str(path), Reader::Import));
}

// The argument `d` of the `from_dict` of the model class `own`, called on `cls`: checked against
// the form of `cls` where the table holds one made on `own`'s, else against `own`'s.
inline void check_from_dict(py::handle cls, py::handle d, const char* own) {
  if (!PyDict_CheckExact(d.ptr())) return;  // the restore refuses it by its type
  std::string name = py::str(py::getattr(cls, "__name__", py::str("")));
  const Form* form = form_named(name);
  if (!detail::derives(form, own)) form = form_named(own);
  if (form != nullptr) detail::check_form(*form, Stored(d, py::str("d"), Reader::FromDict));
}

}  // namespace orvane::model::stored_forms

// The metadata's stored forms, which the column models' forms check their metadata by.
namespace orvane::model::stored_metadata {
inline void check_column_metadata(const stored_forms::Stored& e, const stored_forms::Stored& model);
inline void check_column_model(const stored_forms::Stored& e, const char* fallback);
namespace detail {
inline py::dict registry();
}  // namespace detail
}  // namespace orvane::model::stored_metadata

#include "orvane/model/stored_forms_table.h"
#include "orvane/model/stored_metadata.h"
