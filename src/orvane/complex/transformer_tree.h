// The check of a restored frame transformer's tree, shared by the tabular and the sequence imports:
// every object of it against the declaration of its class's state, what the library's writer
// leaves in it (the types, sizes and ranges its fit gives, and how its values agree).
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/strptime.h"
#include "orvane/common/model_entries.h"
#include "orvane/common/stored_cycles.h"
#include "orvane/complex/stored_dtypes.h"
#include "orvane/model/matching.h"
#include "orvane/model/stored_forms.h"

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
  Child,      // one object of the class `cls`, walked in turn
  Children,   // a list of transformers, each walked in turn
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
};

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
      if (!PyDict_CheckExact(o)) at.refuse(f.name, py::str("is {}, not a dictionary").format(Entry::shown(v)));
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

// --- what each class's fit leaves ----------------------------------------------------------------

inline void quantiles_agree(const Place& at, const py::dict& s) {
  const int64_t asked = value_of(s, "n_quantiles").cast<int64_t>();
  if (asked > value_of(s, "subsample").cast<int64_t>()) {
    at.refuse("n_quantiles", py::str("is {}, more than its subsample of {} rows").format(asked, value_of(s, "subsample")));
  }
  py::object fitted = value_of(s, "n_quantiles_");
  if (!fitted) return;
  if (fitted.cast<int64_t>() > asked) {
    at.refuse("n_quantiles_", py::str("is {}, more than the {} quantiles it was asked for").format(fitted, asked));
  }
  for (const char* name : {"references_", "quantiles_"}) {
    py::object v = value_of(s, name);
    if (v && static_cast<int64_t>(py::len(v)) != fitted.cast<int64_t>()) {
      at.refuse(name, py::str("holds {} values, not its {} quantiles").format(py::len(v), fitted));
    }
  }
}

// The categories under `field`, each one that hashes and none twice; where `present`, none a missing
// value either (pandas' categories hold none).
inline py::set distinct_categories(const Place& at, const char* field, py::handle categories, bool present) {
  py::set distinct;
  py::object isna = present ? py::module_::import("pandas").attr("isna") : py::object();
  for (py::handle c : categories) {
    if (PyObject_Hash(c.ptr()) == -1) {
      PyErr_Clear();
      at.refuse(field, py::str("holds {}, which is no category").format(Entry::shown(c)));
    }
    if (present && isna(c).is(py::bool_(true))) {
      at.refuse(field, py::str("holds {}, a missing value, which no category is").format(Entry::shown(c)));
    }
    if (distinct.contains(c)) at.refuse(field, py::str("holds {} twice").format(Entry::shown(c)));
    distinct.add(c);
  }
  return distinct;
}

// Python objects kept by a dtype step: an object column's, carried by the target that reads them
// (dates as date-times, amounts as numbers, byte strings as texts), a Decimal column with its
// decimals and no other with any.
inline void objects_agree(const Place& at, const py::dict& s, py::object orig) {
  using stored_dtypes::Holds;
  if (!orig) orig = py::none();
  py::object kind = value_of(s, "_objects");
  py::object decimals = value_of(s, "_decimals");
  const bool amounts = kind && py::str("decimal").equal(kind);
  if (decimals && !decimals.is_none() && !amounts) {
    at.refuse("_decimals", py::str("is {}, but only a column of Decimal amounts has decimals").format(Entry::shown(decimals)));
  }
  if (!kind || kind.is_none()) return;
  if (!py::str("object").equal(orig)) {
    at.refuse("_objects", py::str("is {}, but its 'orig_dtype' {} is no column of objects")
                              .format(Entry::shown(kind), Entry::shown(orig)));
  }
  py::object target = value_of(s, "dtype");
  const stored_dtypes::Dtype* cast = stored_dtypes::find(target, true);
  const Holds carries = cast == nullptr ? Holds::Categories : cast->holds;
  const std::string k = py::str(kind);
  const bool carried = k == "date" ? carries == Holds::DateTime
                       : amounts   ? carries == Holds::Whole || carries == Holds::Real
                                   : carries == Holds::Text;
  if (!carried) {
    at.refuse("_objects", py::str("is {}, which its 'dtype' {} does not carry").format(Entry::shown(kind), Entry::shown(target)));
  }
  if (amounts && (!decimals || decimals.is_none())) at.refuse("_decimals", py::str("is None, but its Decimal amounts need them"));
}

// Whole numbers carried as distances: an integer column's smallest and largest value, each an
// int64 or both a uint64, the smallest first.
inline void whole_range_agrees(const Place& at, const py::dict& s, py::object orig) {
  using stored_dtypes::Holds;
  if (!orig) orig = py::none();
  py::object range = value_of(s, "_whole_range");
  if (!range || range.is_none()) return;
  const stored_dtypes::Dtype* column_type = stored_dtypes::find(orig, false);
  if (column_type == nullptr || column_type->holds != Holds::Whole) {
    at.refuse("_whole_range", py::str("is {}, but its 'orig_dtype' {} holds no whole numbers")
                                  .format(Entry::shown(range), Entry::shown(orig)));
  }
  py::list bounds(range);
  const auto whole = [](py::handle v) { return PyLong_CheckExact(v.ptr()) != 0; };
  if (bounds.size() != 2 || !whole(bounds[0]) || !whole(bounds[1])) {
    at.refuse("_whole_range", py::str("is {}, not its column's smallest and largest whole number").format(Entry::shown(range)));
  }
  const py::int_ low(bounds[0]), high(bounds[1]);
  const py::int_ int64_low(std::numeric_limits<int64_t>::min()), int64_high(std::numeric_limits<int64_t>::max());
  const py::int_ uint64_high(std::numeric_limits<uint64_t>::max());
  const bool signed_range = low >= int64_low && high <= int64_high;
  const bool unsigned_range = low >= py::int_(0) && high <= uint64_high;
  if (!(low <= high) || !(signed_range || unsigned_range)) {
    at.refuse("_whole_range", py::str("is {}, not the range of an int64 or uint64 column, smallest first").format(Entry::shown(range)));
  }
}

// A dtype step as its fit leaves it: the type it gives the column back in is a training column's
// type of those the library learns (`stored_dtypes`), and holds the dates or spans of a date-time
// or time-span target, or their texts or categories; a categorical column's type comes with its
// categories, as pandas took them.
inline void dtype_step_agrees(const Place& at, const py::dict& s) {
  using stored_dtypes::Holds;
  py::object orig = value_of(s, "orig_dtype");
  py::object categories = value_of(s, "_orig_categories");
  // The fit sets the original type; the inverse of a fitted step without one read None as a dtype.
  py::object fitted = value_of(s, "_fitted");
  if ((!orig || orig.is_none()) && fitted && fitted.is(py::bool_(true))) {
    at.refuse("orig_dtype", py::str("is None, which no fitted transformer holds"));
  }
  if (orig && !orig.is_none()) {
    const Holds holds = stored_dtypes::find(orig, false)->holds;
    py::object target = value_of(s, "dtype");
    const Holds wanted = stored_dtypes::find(target, true)->holds;
    if ((wanted == Holds::DateTime || wanted == Holds::TimeSpan) && holds != wanted && holds != Holds::Text &&
        holds != Holds::Categories && !(wanted == Holds::DateTime && holds == Holds::Periods)) {
      at.refuse("orig_dtype", py::str("is {}, which holds none of the {} values its 'dtype' {} gives")
                                  .format(Entry::shown(orig), wanted == Holds::DateTime ? "date-time" : "time-span",
                                          Entry::shown(target)));
    }
    // Periods are learned as categories (their texts) or as the date-times they start at.
    if (holds == Holds::Periods && wanted != Holds::Text && wanted != Holds::DateTime) {
      at.refuse("orig_dtype", py::str("is {}, periods, which come back from texts or date-times, not from its "
                                      "'dtype' {}")
                                  .format(Entry::shown(orig), Entry::shown(target)));
    }
    // The inverse gives the column back in its categories (pandas' Index of None failed at synthesis).
    if (holds == Holds::Categories && (!categories || categories.is_none())) {
      at.refuse("_orig_categories", py::str("is None, but its 'orig_dtype' 'category' gives the column back in them"));
    }
  }
  if (categories && !categories.is_none()) distinct_categories(at, "_orig_categories", categories, true);
  objects_agree(at, s, orig);
  whole_range_agrees(at, s, orig);
}

// A dropped constant column given back as a categorical has the categories its fit saw, among
// them its constant where that is not missing (the cast back would blank it).
inline void constant_dtype_agrees(const Place& at, const py::dict& s) {
  py::object orig = value_of(s, "_orig_dtype");
  py::object categories = value_of(s, "_orig_categories");
  const bool categorical = orig && !orig.is_none() && stored_dtypes::find(orig, false)->holds == stored_dtypes::Holds::Categories;
  if (categorical && (!categories || categories.is_none())) {
    at.refuse("_orig_categories", py::str("is None, but its '_orig_dtype' 'category' gives the column back in them"));
  }
  if (!categories || categories.is_none()) return;
  py::set distinct = distinct_categories(at, "_orig_categories", categories, true);
  py::object constant = value_of(s, "_constant_value");
  if (!categorical || !constant || py::module_::import("pandas").attr("isna")(constant).is(py::bool_(true))) return;
  if (PyObject_Hash(constant.ptr()) == -1 || !distinct.contains(constant)) {
    PyErr_Clear();
    at.refuse("_constant_value", py::str("is {}, which is none of its categories").format(Entry::shown(constant)));
  }
}

// What kind of value a category is, as its column's type holds it: texts, numbers (truth values
// among them: 1 and True are one category to pandas), date-times, time spans, or any other type as
// itself (intervals).
inline const void* value_kind(py::handle v) {
  struct Types {
    py::object number = py::module_::import("numbers").attr("Number");
    py::object numpy_number = py::module_::import("numpy").attr("number");
    py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    py::object dates = py::make_tuple(py::module_::import("datetime").attr("datetime"),
                                      py::module_::import("numpy").attr("datetime64"));
    py::object spans = py::make_tuple(py::module_::import("datetime").attr("timedelta"),
                                      py::module_::import("numpy").attr("timedelta64"));
  };
  static const Types* types = new Types();
  static const char kText = 0, kNumber = 0, kDate = 0, kSpan = 0;
  PyObject* o = v.ptr();
  if (PyUnicode_Check(o)) return &kText;
  if (PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) return &kNumber;
  if (py::isinstance(v, types->dates)) return &kDate;
  if (py::isinstance(v, types->spans)) return &kSpan;
  if (py::isinstance(v, types->numpy_number) || py::isinstance(v, types->numpy_bool) ||
      py::isinstance(v, types->number)) {
    return &kNumber;
  }
  return Py_TYPE(o);
}

// A dtype step against the metadata of its column (`meta`, from the frame transformer's metadata):
// the step casts to the type the metadata casts to, as the factory builds it from the metadata; a
// type of numbers or truth values holds every category the metadata learned; a categorical type's
// categories that are no texts (texts are read back as any kind) are of a kind the metadata's
// categories hold.  Before, a text column's step stored as categories of numbers imported, and its
// inverse gave numbers' categories that no synthesized text found (and a crash where they were read
// as objects); a date column's step stored as time spans failed in the imputer.
inline void dtype_step_fits_column(const Place& at, py::handle step, py::handle meta) {
  using stored_dtypes::Holds;
  py::object meta_dtype = py::getattr(meta, "dtype", py::none());
  py::object target = py::getattr(step, "dtype", py::none());
  if (PyUnicode_Check(meta_dtype.ptr()) && !stored_dtypes::cast_of(meta_dtype).equal(target)) {
    at.refuse("dtype", py::str("is {}, but its column's {} metadata casts to {}")
                           .format(Entry::shown(target), py::type::handle_of(meta).attr("__name__"),
                                   Entry::shown(stored_dtypes::cast_of(meta_dtype))));
  }
  py::object learned = py::getattr(meta, "categories", py::none());
  py::object orig = py::getattr(step, "orig_dtype", py::none());
  if (!PyList_Check(learned.ptr()) || orig.is_none()) return;
  const Holds holds = stored_dtypes::find(orig, false)->holds;
  if (holds == Holds::Whole || holds == Holds::Real || holds == Holds::Truth) {
    const void* number = value_kind(py::int_(0));
    for (py::handle c : learned) {
      if (value_kind(c) == number) continue;
      at.refuse("orig_dtype", py::str("is {}, which cannot hold its column's category {}")
                                  .format(Entry::shown(orig), Entry::shown(c)));
    }
  }
  py::object categories = py::getattr(step, "_orig_categories", py::none());
  if (holds != Holds::Categories || !PyList_Check(categories.ptr())) return;
  std::unordered_set<const void*> kinds;
  for (py::handle c : learned) kinds.insert(value_kind(c));
  const void* text = value_kind(py::str(""));
  for (py::handle c : categories) {
    const void* kind = value_kind(c);
    if (kind == text || kinds.count(kind) || kinds.empty()) continue;
    at.refuse("_orig_categories", py::str("hold {}, of a kind none of its column's categories are")
                                      .format(Entry::shown(c)));
  }
}

inline void categories_agree(const Place& at, const py::dict& s) {
  py::object categories = value_of(s, "categories");
  if (!categories || categories.is_none()) return;
  py::set distinct = distinct_categories(at, "categories", categories, false);
  py::object frequent = value_of(s, "most_frequent_category");
  if (frequent && !frequent.is_none() && !distinct.contains(frequent)) {
    at.refuse("most_frequent_category", py::str("is {}, which is none of its categories").format(Entry::shown(frequent)));
  }
}

inline void bins_agree(const Place& at, const py::dict& s) {
  py::object bins = value_of(s, "_bins");
  if (!bins || bins.is_none()) return;
  if (py::isinstance(bins, py::module_::import("pandas").attr("IntervalIndex"))) {
    if (py::len(bins) == 0) at.refuse("_bins", py::str("holds no interval"));
    return;
  }
  Field edges{"_bins", Kind::Numbers};
  edges.min_len = 2;
  edges.sorted = true;
  check_numbers(at, edges, bins);
}

inline void hours_agree(const Place& at, const py::dict& s) {
  if (value_of(s, "hours_min").cast<int64_t>() >= value_of(s, "hours_max").cast<int64_t>()) {
    at.refuse("hours_min", py::str("is {}, not before its hours_max of {}").format(value_of(s, "hours_min"),
                                                                                  value_of(s, "hours_max")));
  }
}

// A gender transformer maps each label of its collections to the collection's key at every call:
// each collection is a list (or tuple) of labels a dictionary can hold (before, a stored None or
// number raised Python's TypeError at the first imputation).
inline void collections_agree(const Place& at, const py::dict& s) {
  py::dict collections = value_of(s, "collections");
  for (auto [key, labels] : collections) {
    if (!PyList_CheckExact(labels.ptr()) && !PyTuple_CheckExact(labels.ptr())) {
      at.refuse("collections", py::str("holds {} under {}, not a list of labels").format(Entry::shown(labels),
                                                                                       Entry::shown(key)));
    }
    for (py::handle label : labels) {
      if (PyObject_Hash(label.ptr()) != -1) continue;
      PyErr_Clear();
      at.refuse("collections", py::str("holds the label {} under {}, which is no value a label can be")
                                   .format(Entry::shown(label), Entry::shown(key)));
    }
  }
}

inline void unit_agrees(const Place& at, const py::dict& s) {
  py::object unit = value_of(s, "unit");
  if (!unit || unit.is_none()) return;
  try {
    py::module_::import("pandas").attr("to_timedelta")(1, py::arg("unit") = unit);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    at.refuse("unit", py::str("is {}, not a unit pandas knows").format(Entry::shown(unit)));
  }
}

inline void to_numeric_agrees(const Place& at, const py::dict& s) {
  unit_agrees(at, s);
  py::object start = value_of(s, "start_date");
  py::object fitted = value_of(s, "_fitted");
  // The fit sets the start date (NaT for a column without dates) when none was given.
  if (start && start.is_none() && fitted && fitted.is(py::bool_(true))) {
    at.refuse("start_date", py::str("is None, which no fitted transformer holds"));
  }
  if (!start || start.is_none()) return;
  py::module_ pandas = py::module_::import("pandas");
  if (!py::isinstance(start, pandas.attr("Timestamp")) && !start.is(pandas.attr("NaT"))) {
    at.refuse("start_date", py::str("is {}, not a time stamp").format(Entry::shown(start)));
  }
}

inline void regex_agrees(const Place& at, const py::dict& s) {
  py::object pattern = value_of(s, "postcode_regex");
  py::module_ re = py::module_::import("re");
  try {
    re.attr("compile")(pattern);
  } catch (py::error_already_set& e) {
    if (!e.matches(re.attr("error")) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_OverflowError)) throw;
    at.refuse("postcode_regex", py::str("is {}, which does not compile").format(Entry::shown(pattern)));
  }
  // The pattern is searched for in every address of the column.
  if (std::optional<std::string> what = model::matching::backtracking(pattern)) {
    at.refuse("postcode_regex", py::str("is {}, a pattern that {}").format(Entry::shown(pattern), py::str(*what)));
  }
}

inline void scales_agree(const Place& at, const py::dict& s) {
  py::object scale = value_of(s, "scale_");
  if (scale && !scale.is_none() && !(scale.cast<double>() > 0)) {
    at.refuse("scale_", py::str("is {}, not above 0").format(Entry::shown(scale)));
  }
}

// The steps a date transformer's constructor builds, in order: the date's parts as categories
// (unless dates are numbers alone), the date as a number, then that number's scaler, which gives
// the float32 column the engine reads.  Another chain gave the engine float64 numbers or the
// date-times themselves, and synthesis failed in the network.
inline void date_steps_agree(const Place& at, const py::dict& s) {
  py::list steps = value_of(s, "_transformers");
  py::module_ date = py::module_::import("orvane.transformer.child.date");
  py::object scalers = py::make_tuple(py::module_::import("orvane.transformer.child.quantile").attr("QuantileTransformer"),
                                      py::module_::import("orvane.transformer.child.tovric").attr("StandardScaler"));
  const size_t n = steps.size();
  const bool parts = n == 3 && py::isinstance(steps[0], date.attr("DateCategoricalTransformer"));
  const bool built = (n == 2 || parts) && py::isinstance(steps[n - 2], date.attr("DateToNumericTransformer")) &&
                     py::isinstance(steps[n - 1], scalers);
  if (built) return;
  py::list classes;
  for (py::handle step : steps) classes.append(py::type::handle_of(step).attr("__name__"));
  at.refuse("_transformers", py::str("are [{}], not the date's parts (where kept), its number and the number's scaler")
                                 .format(py::str(", ").attr("join")(classes)));
}

// The dates a date transformer's inverse gives, its start date plus its scaler's quantiles in its
// unit, lie within what datetime64[ns] holds, as those of the column it was fitted on do (before,
// a start date or quantiles far off imported and synthesis failed on the first date).  Read after
// the walk, when each step passed its own declaration; the number's steps of other classes (business
// dates, a standard scaler, whose range the network's numbers set) are left to the inverse.
inline void dates_in_range(const Place& at, py::handle chain) {
  py::list steps = chain.attr("_transformers");
  const size_t n = steps.size();
  py::object numeric = steps[n - 2], scaler = steps[n - 1];
  if (class_key(numeric) != "orvane.transformer.child.date.DateToNumericTransformer") return;
  py::module_ pandas = py::module_::import("pandas");
  py::object start = py::getattr(numeric, "start_date", py::none());
  py::object estimator = py::getattr(scaler, "_transformer", py::none());
  py::object quantiles = py::getattr(estimator, "quantiles_", py::none());
  if (!py::isinstance(start, pandas.attr("Timestamp")) || quantiles.is_none() || py::len(quantiles) == 0) return;
  const double unit = py::int_(pandas.attr("to_timedelta")(1, py::arg("unit") = numeric.attr("unit")).attr("value")).cast<double>();
  const double from = py::int_(start.attr("value")).cast<double>();
  py::array_t<double> q(py::module_::import("numpy").attr("asarray")(quantiles, py::arg("dtype") = "float64"));
  const double lo = from + q.at(0) * unit, hi = from + q.at(q.size() - 1) * unit;
  const double earliest = py::int_(pandas.attr("Timestamp").attr("min").attr("value")).cast<double>();
  const double latest = py::int_(pandas.attr("Timestamp").attr("max").attr("value")).cast<double>();
  if (lo >= earliest && hi <= latest) return;
  at.refuse(py::str("whose dates run from {} to {} {} after its start date of {}, beyond what datetime64[ns] holds")
                .format(py::float_(q.at(0)), py::float_(q.at(q.size() - 1)), numeric.attr("unit"), start));
}

// A frame's metadata as the frame transformer reads it: by each of its annotations' names it
// takes a child, whose hooks fold and unfold the annotation's columns, so every name is a text
// naming a child once, and every child is a column's metadata under a text.
inline void frame_meta_agrees(const Place& at, const py::dict& s) {
  py::dict children = value_of(s, "_children");
  py::object value_meta = py::module_::import("orvane.metadata.base.dovrel").attr("ValueMeta");
  for (auto [name, child] : children) {
    if (!PyUnicode_Check(name.ptr())) {
      at.refuse("_children", py::str("holds a child under {}, not under a text").format(Entry::shown(name)));
    }
    if (!py::isinstance(child, value_meta)) {
      at.refuse("_children", py::str("holds {} under {!r}, not a column's metadata").format(Entry::shown(child), name));
    }
  }
  py::set named;
  for (py::handle name : py::list(value_of(s, "annotations"))) {
    if (!PyUnicode_Check(name.ptr())) at.refuse("annotations", py::str("holds {}, not a text").format(Entry::shown(name)));
    if (!children.contains(name)) {
      at.refuse("annotations", py::str("names {!r}, which is none of its children").format(name));
    }
    if (named.contains(name)) at.refuse("annotations", py::str("names {!r} twice").format(name));
    named.add(name);
  }
}

// A column transformer over an estimator (`estimator`, "module.Class"): the estimator, the noise
// the fit adds (a normal scale) and whether the column was nonnegative.
inline Form scaled_form(const char* estimator) {
  return {{{"_transformer", Kind::Child, false, false, -kInf, kInf, 0, false, {}, estimator},
           {"noise", Kind::Number, true, false, 0, kInf},
           {"_nonnegative", Kind::Flag, false, true}}};
}

// A date-time column as numbers: its format, unit, start date and the granularity its fit found,
// then `more`.
inline std::vector<Field> to_numeric_fields(std::vector<Field> more = {}) {
  std::vector<Field> fields = {
      {"date_format", Kind::DateFormat, true},
      {"unit", Kind::Text, true},
      {"start_date", Kind::Any, true},
      {"granularity", Kind::Text, true, false, -kInf, kInf, 0, false,
       {"microsecond", "millisecond", "second", "minute", "hour", "day", "month", "year"}}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The classes of a stored transformer, by module and name, each with what its fit leaves.
inline const std::unordered_map<std::string, Form>& forms() {
  using K = Kind;
  const double kInt64 = 9.2e18;
  static const std::unordered_map<std::string, Form> table = {
      {"orvane.transformer.base.SequentialTransformer", {{{"_transformers", K::Children}}}},
      {"orvane.transformer.base.BagOfTransformers", {{{"_transformers", K::Children}}}},
      {"orvane.transformer.lomber.DataFrameTransformer",
       {{{"_transformers", K::Children}, {"meta", K::Child, false, false, -kInf, kInf, 0, false, {},
                                          "orvane.metadata.norrit.DataFrameMeta"}}}},
      {"orvane.metadata.norrit.DataFrameMeta",
       {{{"name", K::Text}, {"_children", K::Dict}, {"annotations", K::List}}, frame_meta_agrees}},
      {"orvane.transformer.child.date.DateTransformer", {{{"_transformers", K::Children}}, date_steps_agree}},
      {"orvane.transformer.child.dtype.DTypeTransformer",
       {{{"dtype", K::CastType},
         {"orig_dtype", K::ColumnType, true},
         {"date_format", K::DateFormat, true},
         {"_orig_categories", K::List, true},
         {"_orig_ordered", K::Flag, true},
         // zero-padded digit texts, no wider than the room a row's text has
         {"_text_width", K::Integer, true, false, 0, static_cast<double>(model::stored_forms::kMaxRowText)},
         {"_wall_times", K::Flag},
         // the grain of a time-span column
         {"_granularity", K::Text, true, false, -kInf, kInf, 0, false,
          {"microsecond", "millisecond", "second", "minute", "hour", "day"}},
         // the Python objects an object column comes back as, and a Decimal column's decimals
         {"_objects", K::Text, true, false, -kInf, kInf, 0, false, {"date", "decimal", "bytes"}},
         {"_decimals", K::Integer, true, false, 0, 1074},
         // the smallest and largest value of whole numbers beyond 2**53
         {"_whole_range", K::List, true}},
        dtype_step_agrees}},
      {"orvane.transformer.child.categorical.CategoricalTransformer",
       {{{"num_categories", K::Integer, true, false, 0, kInt64},
         {"missing_category", K::Flag},
         {"categories", K::List, false, true},
         {"_declared_categories", K::List, true}},
        categories_agree}},
      {"orvane.transformer.child.quantile.QuantileTransformer",
       scaled_form("orvane.transformer.child.quantile.QuantileEstimator")},
      // scikit-learn's quantile transformer: its quantiles of at least one fitted row, in order,
      // at references spread over [0, 1].
      {"orvane.transformer.child.quantile.QuantileEstimator",
       {{{"n_quantiles", K::Integer, false, false, 1, kInt64},
         {"output_distribution", K::Text, false, false, -kInf, kInf, 0, false, {"uniform", "normal"}},
         {"subsample", K::Integer, false, false, 1, kInt64},
         {"n_quantiles_", K::Integer, false, true, 1, kInt64},
         {"references_", K::Numbers, false, true, 0, 1, 1, true},
         {"quantiles_", K::Numbers, false, true, -kInf, kInf, 1, true}},
        quantiles_agree}},
      {"orvane.transformer.child.tovric.StandardScaler", scaled_form("orvane.transformer.child.tovric.ScalingEstimator")},
      {"orvane.transformer.child.tovric.ScalingEstimator",
       {{{"with_mean", K::Flag},
         {"with_std", K::Flag},
         {"n_samples_seen_", K::Integer, false, true, 0, kInt64},
         {"mean_", K::Number, true, true},
         {"var_", K::Number, true, true, 0, kInf},
         {"scale_", K::Number, true, true}},
        scales_agree}},
      {"orvane.transformer.child.binning.BinningTransformer",
       {{{"bins", K::Integer, false, false, 1, kInt64},
         {"remove_outliers", K::Number, true, false, 0, 1},
         {"quantile_based", K::Flag},
         {"kwargs", K::Dict},
         {"_bins", K::Any, false, true}},
        bins_agree}},
      {"orvane.transformer.child.date.DateToNumericTransformer",
       {to_numeric_fields(), to_numeric_agrees}},
      {"orvane.transformer.child.date.BusDateToNumericTransformer",
       {to_numeric_fields({{"hours_min", Kind::Integer, false, false, 0, 24},
                           {"hours_max", Kind::Integer, false, false, 0, 24}}),
        [](const Place& at, const py::dict& s) {
          to_numeric_agrees(at, s);
          hours_agree(at, s);
        }}},
      {"orvane.transformer.child.date.DateCategoricalTransformer",
       {{{"date_format", K::DateFormat, true},
         {"_transformer", K::Child, false, false, -kInf, kInf, 0, false, {},
          "orvane.transformer.base.SequentialTransformer"}}}},
      {"orvane.transformer.child.kettrin.DropConstantColumnTransformer",
       {{{"_nan_freq", K::Number, false, false, 0, 1},
         {"_constant_value", K::Any, true},
         {"_orig_dtype", K::ColumnType, true},
         {"_orig_categories", K::List, true},
         {"_orig_ordered", K::Flag, true}},
        constant_dtype_agrees}},
      {"orvane.transformer.child.gender.GenderTransformer", {{{"collections", K::Dict}}, collections_agree}},
      {"orvane.transformer.child.postcode.PostcodeTransformer",
       {{{"postcode_regex", K::Text},
         {"postcode_label", K::Text, true},
         {"full_address_label", K::Text, true},
         {"postcodes", K::Any, true}},
        regex_agrees}},
  };
  return table;
}

}  // namespace transformer_state

// A restored frame transformer's tree, each object of it with the state its class's methods read:
// a transformer its name and fitted flag, and every object the state that its class's declaration
// (`transformer_state::forms`) names, of the type, size and range its fit leaves and in agreement
// with the rest of it.  A value missing from the object's own state is read from its class, whose
// default is what transformers stored before that state existed read.  A stored pickle may name
// one allowed class for an object and give it another's state, or give it values no fit leaves;
// the import then failed on the first method that read it, or synthesis crashed.  A transformer the
// tree holds twice is refused, another object held twice is looked at once, and one that holds
// itself is refused before the walk.
inline void check_transformer_tree(const Entry& stored, py::handle frame_transformer) {
  using namespace transformer_state;
  common::synthesizer::check_no_cycle(stored, frame_transformer);
  py::module_ base = py::module_::import("orvane.transformer.base");
  py::object transformer = base.attr("Transformer");
  py::object containers = py::make_tuple(base.attr("SequentialTransformer"), base.attr("BagOfTransformers"));
  // Each object with its path and whether what holds it was fitted (an estimator's state is its
  // transformer's).
  struct Todo {
    py::object object;
    std::string path;
    bool fitted;
  };
  std::vector<Todo> todo{{py::reinterpret_borrow<py::object>(frame_transformer), "", true}};
  std::unordered_map<PyObject*, std::string> seen;  // each object and where it was first met
  std::vector<Todo> date_chains;  // read again after the walk
  std::vector<Todo> dtype_steps;  // read again against their columns' metadata
  std::optional<bool> tree_fitted;  // the frame transformer's flag, met first
  while (!todo.empty()) {
    auto [t, path, held_fitted] = std::move(todo.back());
    todo.pop_back();
    Place at{stored, t, path};
    const bool is_transformer = py::isinstance(t, transformer);
    auto [first, fresh] = seen.emplace(t.ptr(), path);
    if (!fresh) {
      // The writer makes every transformer of a tree for one place: one held twice transforms
      // its columns twice.
      if (is_transformer) {
        at.refuse(py::str("that it holds at {} too").format(first->second.empty() ? "its top" : first->second));
      }
      continue;
    }
    py::object state_object = py::getattr(t, "__dict__", py::none());
    if (!PyDict_Check(state_object.ptr())) at.refuse(py::str("that has no state"));
    py::dict state = state_object;
    py::handle cls = py::type::handle_of(t);
    // The value of `name`: the object's own, else its class's default; refused when neither has one.
    auto read = [&](const char* name, bool required) -> py::object {
      py::object v = value_of(state, name);
      if (!v) v = py::getattr(cls, name, py::object());
      if (!v && required) at.refuse(py::str("that lacks the attribute {!r}").format(name));
      return v;
    };
    bool fitted = held_fitted;
    if (is_transformer) {
      check_field(at, Field{"name", Kind::Text}, read("name", true));
      py::object flag = read("_fitted", true);
      check_field(at, Field{"_fitted", Kind::Flag}, flag);
      fitted = flag.is(py::bool_(true));
      // A synthesizer's learn fits every transformer of its tree, and one that has not learned has
      // none fitted: a tree of both imported, and synthesis refused it as a model that had not learned.
      if (!tree_fitted) tree_fitted = fitted;
      if (fitted != *tree_fitted) {
        at.refuse("_fitted", py::str(fitted ? "is True, but the frame transformer holding it was never fitted"
                                            : "is False, but the frame transformer holding it was fitted"));
      }
    }
    auto form = forms().find(class_key(t));
    // A container of another class reads its transformers as the containers of the base do.
    if (form == forms().end() && py::isinstance(t, containers)) {
      form = forms().find("orvane.transformer.base.SequentialTransformer");
    }
    if (form == forms().end()) continue;
    py::dict values;
    for (const Field& f : form->second.fields) {
      py::object v = read(f.name, !(f.learned && !fitted));
      if (!v) continue;
      values[py::str(f.name)] = v;
      check_field(at, f, v);
      if (f.kind == Kind::Children) {
        if (!PyList_CheckExact(v.ptr())) {
          at.refuse(py::str("whose transformers are {}, not a list").format(Entry::shown(v)));
        }
        py::list children(v);
        for (size_t i = 0; i < children.size(); ++i) {
          py::object child = children[i];
          std::string where = path + "." + f.name + "[" + std::to_string(i) + "]";
          if (!py::isinstance(child, transformer)) {
            Place{stored, child, where}.refuse(py::str("among its transformers, not a Transformer"));
          }
          todo.push_back({child, where, true});
        }
      } else if (f.kind == Kind::Child && !v.is_none()) {
        std::string key = f.cls;
        const size_t dot = key.rfind('.');
        py::object child_cls = py::module_::import(key.substr(0, dot).c_str()).attr(key.substr(dot + 1).c_str());
        if (!py::isinstance(v, child_cls)) {
          at.refuse(f.name, py::str("is {}, not a {}").format(Entry::shown(v), key.substr(dot + 1)));
        }
        if (forms().count(class_key(v)) || py::isinstance(v, transformer)) {
          todo.push_back({v, path + "." + f.name, fitted});
        }
      }
    }
    // The agreement reads whether the transformer was fitted beside its declared values.
    if (is_transformer) values["_fitted"] = py::bool_(fitted);
    if (form->second.agrees) form->second.agrees(at, values);
    if (form->first == "orvane.transformer.child.date.DateTransformer") date_chains.push_back({t, path, fitted});
    if (form->first == "orvane.transformer.child.dtype.DTypeTransformer") dtype_steps.push_back({t, path, fitted});
  }
  for (const Todo& chain : date_chains) dates_in_range(Place{stored, chain.object, chain.path}, chain.object);
  // The frame's metadata, whose children the walk found to be column metadata under texts.
  py::object frame_meta = py::getattr(frame_transformer, "meta", py::none());
  py::object columns = py::getattr(frame_meta, "_children", py::none());
  if (!PyDict_Check(columns.ptr())) return;
  for (const Todo& step : dtype_steps) {
    PyObject* meta = PyDict_GetItemWithError(columns.ptr(), py::getattr(step.object, "name", py::none()).ptr());
    if (meta == nullptr) {
      if (PyErr_Occurred()) PyErr_Clear();
      continue;
    }
    dtype_step_fits_column(Place{stored, step.object, step.path}, step.object, meta);
  }
}

// The metadata a restored frame transformer holds against the synthesizer's frame metadata (`df_meta`,
// restored): the writer makes the transformer from that metadata, so a column both describe is
// described by one class in each.  A column's class changed in every copy of the dictionary (the
// transformer's is within its serialised form) imported, and the calls after it read the column
// as the one kind and its transformer gave it back as the other (pandas' raw ParserError in sampling
// by shares).
inline void check_described_alike(const Entry& stored, py::handle frame_transformer, py::handle frame_meta) {
  py::object own = py::getattr(py::getattr(frame_transformer, "meta", py::none()), "_children", py::none());
  py::object described = py::getattr(frame_meta, "_children", py::none());
  if (!PyDict_Check(own.ptr()) || !PyDict_Check(described.ptr())) return;
  for (auto [name, meta] : py::dict(own)) {
    PyObject* other = PyDict_GetItemWithError(described.ptr(), name.ptr());
    if (other == nullptr) {
      if (PyErr_Occurred()) PyErr_Clear();
      continue;
    }
    py::handle cls = py::type::handle_of(meta), described_cls = py::type::handle_of(other);
    if (cls.is(described_cls)) continue;
    stored.refuse(py::str("describes the column {!r} as {}, but the entry 'df_meta' as {}")
                      .format(name, cls.attr("__name__"), described_cls.attr("__name__")));
  }
}

// The columns a restored frame transformer gives against the values the engine learned for them
// (`learned`, the engine's learned values by column): each learned value reads the kind of column
// the factory's chain declared for it, numbers for a continuous value and codes for a categorical
// one (a column of other values reached the network raw, and synthesis failed there).  The engine
// generates codes up to its count, which the transformer's inverse reads back as its categories,
// so the two counts are one.  Before, a stored transformer of fewer categories imported and
// synthesis refused the codes.
inline void check_learned_outputs(const Entry& stored, py::handle frame_transformer, py::handle learned) {
  py::object continuous = py::module_::import("orvane.common.values.continuous").attr("ContinuousValue");
  py::object categorical = py::module_::import("orvane.common.values.categorical").attr("CategoricalValue");
  for (py::handle output : frame_transformer.attr("outputs")) {
    py::object name = output.attr("name");
    if (!learned.attr("__contains__")(name).cast<bool>()) continue;  // the column check names it
    py::object value = learned.attr("__getitem__")(name);
    py::str kind = output.attr("kind");
    const bool numbers = kind.equal(py::str("continuous"));
    const bool codes = kind.equal(py::str("categorical"));
    if ((py::isinstance(value, continuous) && !numbers) || (py::isinstance(value, categorical) && !codes)) {
      stored.refuse(py::str("gives the column {!r} as {}, but the engine learned {} for it")
                        .format(name, numbers ? "numbers" : codes ? "category codes" : "values of no learned kind",
                                py::isinstance(value, continuous) ? "numbers" : "category codes"));
    }
    if (!codes) continue;
    py::object count = py::getattr(value, "num_categories", py::none());
    py::object given = output.attr("num_categories");
    if (count.is_none() || given.is_none() || count.equal(given)) continue;
    stored.refuse(py::str("gives the column {!r} {} category codes, but the engine learned {} for it")
                      .format(name, given, count));
  }
}

}  // namespace orvane::complex
