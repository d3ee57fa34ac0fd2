// The vocabulary in which the restored transformers' states are declared: the kinds of value a
// stored attribute takes, one field of a class's row, the place a refusal names, and the check of
// one value against its field.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/strptime.h"
#include "orvane/common/model_entries.h"
#include "orvane/complex/stored_dtypes.h"
#include "orvane/model/stored_categories.h"

namespace orvane::complex {

namespace py = pybind11;
using common::synthesizer::Entry;

namespace transformer_state {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Kind {
  Any,        // whatever the class takes (its own restore or methods read it)
  Text,       // a text; with `among`, one of those
  Flag,       // True or False
  Integer,    // an int (or NumPy's), within [low, high]
  Number,     // a real number, not NaN, within [low, high]
  List,       // a list of at least `min_len` items
  Dict,       // a dictionary
  Numbers,    // a list or 1-D array of at least `min_len` numbers, none NaN, each within [low, high]
  ColumnType,  // a training column's type, of those the library learns (stored_dtypes)
  CastType,    // a type a column's metadata casts its column to (stored_dtypes)
  DateFormat,  // a date format that a stored model holds (core::stored_date_format_fault)
  Categories,  // a list of categories (`stored_categories`): single values that hash, none missing, none twice
  MetaCategories,  // a metadata's learned categories: as Categories, but a float may come twice
  Child,      // one object of the class `cls`, walked in turn
  Children,   // a list of transformers, each walked in turn
  MetaChildren,  // a dictionary of column metadata by their names, each walked in turn
};

struct Field {
  const char* name;
  Kind kind;
  bool none_ok = false;
  // Written by the fit: a transformer that was never fitted may lack it.
  bool learned = false;
  double low = -kInf, high = kInf;
  size_t min_len = 0;
  bool sorted = false;  // numbers in non-decreasing order
  std::vector<const char*> among = {};
  const char* cls = nullptr;  // "module.Class" of a child
  // Absent from the object and its class in states an earlier writer left, which its methods read
  // as absent.
  bool optional = false;
};

inline Field optional(Field f) {
  f.optional = true;
  return f;
}

// Where a refusal names the object: its class and its path in the transformer.
struct Place {
  const Entry& stored;
  py::handle object;
  std::string path;

  [[noreturn]] void refuse(const char* field, py::str what) const {
    stored.refuse(py::str("holds {}{} whose {!r} {}").format(Entry::shown(object), at(), field, what));
  }
  [[noreturn]] void refuse(py::str what) const {
    stored.refuse(py::str("holds {}{} {}").format(Entry::shown(object), at(), what));
  }
  py::str at() const { return path.empty() ? py::str("") : py::str(" at {}").format(path); }
};

struct Form {
  std::vector<Field> fields;
  // The values' agreement with each other, after each passed its field.
  void (*agrees)(const Place&, const py::dict& state) = nullptr;
};

inline py::object value_of(const py::dict& state, const char* name) {
  PyObject* v = PyDict_GetItemString(state.ptr(), name);
  return v == nullptr ? py::object() : py::reinterpret_borrow<py::object>(v);
}

inline std::string class_key(py::handle o) {
  py::handle t = py::type::handle_of(o);
  return std::string(py::str(t.attr("__module__"))) + "." + std::string(py::str(t.attr("__qualname__")));
}

inline double length(py::handle v) { return static_cast<double>(py::len(v)); }

// A bound as a refusal shows it: an integer's as one, the largest an int64 holds by its name.
inline py::str bound_text(const Field& f, double bound) {
  if (f.kind == Kind::Integer && std::fabs(bound) >= 9e18) return py::str("what an int64 holds");
  if (f.kind == Kind::Integer) return py::str(py::int_(static_cast<int64_t>(bound)));
  return py::str(py::float_(bound));
}

// Refuses the number `x` (shown as `shown`, `where` in its array) outside the field's range.
inline void check_range(const Place& at, const Field& f, double x, py::str shown, py::str where = py::str("")) {
  const char* verb = py::len(where) == 0 ? "is" : "holds";
  if (std::isnan(x)) at.refuse(f.name, py::str("{} nan{}, not a number").format(verb, where));
  if (x < f.low) at.refuse(f.name, py::str("{} {}{}, below {}").format(verb, shown, where, bound_text(f, f.low)));
  if (x > f.high) {
    at.refuse(f.name, py::str("{} {}{}, beyond {}").format(verb, shown, where, bound_text(f, f.high)));
  }
}

// The numbers of a list or array, as float64, refused when they are none.
inline py::array_t<double> numbers_of(const Place& at, const Field& f, py::handle v) {
  py::module_ numpy = py::module_::import("numpy");
  const bool array = py::isinstance(v, numpy.attr("ndarray"));
  if (!array && !PyList_CheckExact(v.ptr())) at.refuse(f.name, py::str("is {}, not a list of numbers").format(Entry::shown(v)));
  py::object as = numpy.attr("asarray")(v);
  const std::string kind = py::str(as.attr("dtype").attr("kind"));
  if (py::int_(as.attr("ndim")).cast<int>() != 1 || (kind != "f" && kind != "i" && kind != "u")) {
    at.refuse(f.name, py::str("is no list of numbers"));
  }
  return py::array_t<double>(as.attr("astype")("float64"));
}

inline void check_numbers(const Place& at, const Field& f, py::handle v) {
  py::array_t<double> values = numbers_of(at, f, v);
  const double* x = values.data();
  const size_t n = static_cast<size_t>(values.size());
  if (n < f.min_len) at.refuse(f.name, py::str("holds {} numbers, fewer than the {} its fit leaves").format(n, f.min_len));
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) || x[i] < f.low || x[i] > f.high) {
      check_range(at, f, x[i], py::str(py::float_(x[i])), py::str(" at {}").format(i));
    }
    if (f.sorted && i > 0 && x[i] < x[i - 1]) at.refuse(f.name, py::str("is not in increasing order at {}").format(i));
  }
}

inline void check_field(const Place& at, const Field& f, py::handle v) {
  if (v.is_none()) {
    if (f.none_ok) return;
    if (f.kind != Kind::Any) at.refuse(f.name, py::str("is None"));
    return;
  }
  PyObject* o = v.ptr();
  switch (f.kind) {
    case Kind::Any:
      return;
    case Kind::Text: {
      if (!PyUnicode_Check(o)) at.refuse(f.name, py::str("is {}, not a text").format(Entry::shown(v)));
      if (f.among.empty()) return;
      for (const char* t : f.among) {
        if (py::str(t).equal(v)) return;
      }
      std::string among;
      for (const char* t : f.among) among += std::string(among.empty() ? "'" : ", '") + t + "'";
      at.refuse(f.name, py::str("is {}, not one of {}").format(Entry::shown(v), among));
    }
    case Kind::Flag:
      if (!PyBool_Check(o)) at.refuse(f.name, py::str("is {}, not True or False").format(Entry::shown(v)));
      return;
    case Kind::Integer:
    case Kind::Number: {
      py::object numpy_integer = py::module_::import("numpy").attr("integer");
      const bool whole = !PyBool_Check(o) && (PyLong_Check(o) || py::isinstance(v, numpy_integer));
      const bool real = whole || (!PyBool_Check(o) && f.kind == Kind::Number &&
                                  (PyFloat_Check(o) || py::isinstance(v, py::module_::import("numpy").attr("floating"))));
      if (!real) {
        at.refuse(f.name, py::str("is {}, not {}").format(Entry::shown(v), f.kind == Kind::Integer ? "an integer" : "a number"));
      }
      double x = 0;
      if (whole) {
        py::int_ i = py::module_::import("operator").attr("index")(v);
        x = PyLong_AsDouble(i.ptr());
        if (x == -1.0 && PyErr_Occurred()) {  // beyond a double: beyond every bound too
          PyErr_Clear();
          x = i < py::int_(0) ? -kInf : kInf;
        }
      } else {
        x = v.cast<double>();
      }
      check_range(at, f, x, Entry::shown(v));
      return;
    }
    case Kind::List:
      if (!PyList_CheckExact(o)) at.refuse(f.name, py::str("is {}, not a list").format(Entry::shown(v)));
      if (static_cast<size_t>(PyList_GET_SIZE(o)) < f.min_len) {
        at.refuse(f.name, py::str("holds {} items, fewer than the {} its fit leaves").format(PyList_GET_SIZE(o), f.min_len));
      }
      return;
    case Kind::Dict:
    case Kind::MetaChildren:
      if (!PyDict_CheckExact(o)) at.refuse(f.name, py::str("is {}, not a dictionary").format(Entry::shown(v)));
      return;
    case Kind::Categories:
    case Kind::MetaCategories:
      if (!PyList_CheckExact(o)) at.refuse(f.name, py::str("is {}, not a list").format(Entry::shown(v)));
      if (auto fault = model::stored_categories::fault(v, f.kind == Kind::MetaCategories)) {
        at.refuse(f.name, py::str("holds {}").format(model::stored_categories::words(*fault, Entry::shown(fault->value))));
      }
      return;
    case Kind::Numbers:
      check_numbers(at, f, v);
      return;
    case Kind::ColumnType:
    case Kind::CastType: {
      const bool target = f.kind == Kind::CastType;
      if (stored_dtypes::find(v, target) == nullptr) {
        at.refuse(f.name, py::str("is {}, {}").format(Entry::shown(v), stored_dtypes::refusal(v, target)));
      }
      return;
    }
    case Kind::DateFormat: {
      if (!PyUnicode_Check(o)) at.refuse(f.name, py::str("is {}, not a text").format(Entry::shown(v)));
      const std::string fault = core::stored_date_format_fault(
      py::bytes(v.attr("encode")("utf-8", "surrogatepass")).cast<std::string>());
      if (!fault.empty()) at.refuse(f.name, py::str("is {}, {}").format(Entry::shown(v), py::str(fault)));
      return;
    }
    case Kind::Child:
    case Kind::Children:
      return;  // the walk checks them
  }
}

}  // namespace transformer_state

}  // namespace orvane::complex
