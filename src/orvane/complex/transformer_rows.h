// The rows of the restored transformers' states: for each class a stored tree may hold, the
// attributes its writer leaves (none other is taken) and how they agree with each other.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/complex/transformer_state.h"
#include "orvane/model/matching.h"
#include "orvane/model/stored_forms.h"

namespace orvane::complex {
namespace transformer_state {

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
    // The inverse gives the column back in its categories (pandas' Index of None failed at synthesis),
    // and sets the column's values into them only where the original type holds categories (before,
    // categories beside an 'object' type raised pandas' "Cannot setitem on a Categorical with a new
    // category" in the imputer).
    const bool held = categories && !categories.is_none();
    if (holds == Holds::Categories && !held) {
      at.refuse("_orig_categories", py::str("is None, but its 'orig_dtype' 'category' gives the column back in them"));
    }
    if (holds != Holds::Categories && held) {
      at.refuse("_orig_categories", py::str("is {}, but its 'orig_dtype' {} holds no categories")
                                        .format(Entry::shown(categories), Entry::shown(orig)));
    }
  }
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
  py::set distinct(categories);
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

// The first of the categories `learned` of a column of dates or spans that its metadata describes as
// numbers or texts that is no whole number of nanoseconds, as its values are learned (null if none).
// Before, a series' prices given back as dates came as dates near 1970, and a text column given back
// as spans as spans that were all NaT.
inline py::object first_no_instant_count(py::handle learned) {
  py::object numpy_integer = py::module_::import("numpy").attr("integer");
  for (py::handle c : learned) {
    if (!PyBool_Check(c.ptr()) && (PyLong_Check(c.ptr()) || py::isinstance(c, numpy_integer))) continue;
    return py::reinterpret_borrow<py::object>(c);
  }
  return py::object();
}

inline py::str no_instant_count(py::handle orig, py::handle meta, py::handle category) {
  return py::str("is {}, but its column's {} metadata holds the category {}, which is no count of nanoseconds of its "
                 "values")
      .format(Entry::shown(orig), py::type::handle_of(meta).attr("__name__"), Entry::shown(category));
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
  py::object orig = py::getattr(step, "orig_dtype", py::none());
  if (orig.is_none()) return;
  const Holds holds = stored_dtypes::find(orig, false)->holds;
  py::object learned = py::getattr(meta, "categories", py::none());
  if (!PyList_Check(learned.ptr())) return;
  if (stored_dtypes::instants_as_numbers(stored_dtypes::find(target, true)->holds, holds)) {
    if (py::object c = first_no_instant_count(learned)) at.refuse("orig_dtype", no_instant_count(orig, meta, c));
  }
  // Periods are given back by casting the column's texts or date-times to them: each category the
  // metadata learned reads as one (a text column's "A" raised pandas' raw parse error at synthesis).
  if (holds == Holds::Periods && py::len(learned) > 0) {
    py::object series = py::module_::import("pandas").attr("Series");
    auto casts = [&](py::handle values) {
      try {
        series(values, py::arg("dtype") = "object").attr("astype")(orig);
        return true;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        return false;
      }
    };
    if (!casts(learned)) {
      for (py::handle c : learned) {
        if (casts(py::make_tuple(c))) continue;
        at.refuse("orig_dtype", py::str("is {}, which cannot hold its column's category {}")
                                    .format(Entry::shown(orig), Entry::shown(c)));
      }
    }
  }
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
  // The column's values are set into its categories: each value the metadata learned is one of them
  // (compared as pandas compares them, NumPy's dates with time stamps among them).
  py::object index = py::module_::import("pandas").attr("Index");
  py::list found = index(learned, py::arg("dtype") = py::none()).attr("isin")(index(categories)).attr("tolist")();
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].cast<bool>()) continue;
    at.refuse("_orig_categories", py::str("hold none of its column's category {}").format(Entry::shown(py::list(learned)[i])));
  }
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

// The inverse fills what it cannot place with the most frequent category, one of its categories.
inline void categories_agree(const Place& at, const py::dict& s) {
  py::object categories = value_of(s, "categories");
  if (!categories || categories.is_none()) return;
  py::set distinct(categories);
  py::object frequent = value_of(s, "most_frequent_category");
  if (frequent && !frequent.is_none() && PyObject_Hash(frequent.ptr()) == -1) {
    PyErr_Clear();
    at.refuse("most_frequent_category", py::str("is {}, which is no category").format(Entry::shown(frequent)));
  }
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

// A column's metadata: its name, rows, share of missing values, categories and members, then `more`.
inline Form meta_form(std::vector<Field> more = {}) {
  std::vector<Field> fields = {{"name", Kind::Text},
                               {"num_rows", Kind::Integer, true, false, 0, 9.2e18},
                               {"_nan_freq", Kind::Number, true, false, 0, 1},
                               {"_categories", Kind::MetaCategories, true},
                               {"_children", Kind::MetaChildren, true}};
  fields.insert(fields.end(), more.begin(), more.end());
  return {fields};
}

// The metadata of an affine column's differences, itself a column's metadata.
inline const Field kUnitMeta{"_unit_meta", Kind::Child, true, false, -kInf, kInf, 0, false, {},
                             "orvane.metadata.base.dovrel.ValueMeta"};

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
       {{{"name", K::Text},
         {"_children", K::MetaChildren},
         {"annotations", K::List},
         optional({"associations", K::List}),
         optional({"column_aliases", K::Dict}),
         optional({"columns", K::Any, true}),
         optional({"id_index", K::Text, true}),
         optional({"time_index", K::Text, true}),
         optional({"num_columns", K::Integer, true, false, 0, kInt64}),
         optional({"num_rows", K::Integer, true, false, 0, kInt64})},
        frame_meta_agrees}},
      {"orvane.transformer.child.date.DateTransformer", {{{"_transformers", K::Children}}, date_steps_agree}},
      {"orvane.transformer.child.dtype.DTypeTransformer",
       {{{"dtype", K::CastType},
         {"orig_dtype", K::ColumnType, true},
         {"date_format", K::DateFormat, true},
         {"_orig_categories", K::Categories, true},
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
         {"categories", K::Categories, false, true},
         {"_declared_categories", K::Categories, true},
         optional({"most_frequent_category", K::Any, true})},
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
         optional({"feature_names_in_", K::List, true}),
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
         {"_orig_categories", K::Categories, true},
         {"_orig_ordered", K::Flag, true}},
        constant_dtype_agrees}},
      // indicators of missing and infinite values, and a column taken out: nothing but the column's name
      {"orvane.transformer.child.nan.NanTransformer", {}},
      {"orvane.transformer.child.nan.InfinityTransformer", {}},
      {"orvane.transformer.child.kettrin.DropColumnTransformer", {}},
      {"orvane.transformer.child.gender.GenderTransformer", {{{"collections", K::Dict}}, collections_agree}},
      {"orvane.transformer.child.postcode.PostcodeTransformer",
       {{{"postcode_regex", K::Text},
         {"postcode_label", K::Text, true},
         {"full_address_label", K::Text, true},
         {"postcodes", K::Any, true}},
        regex_agrees}},
      // the frame transformer's copy of each column's metadata, as the metadata classes pickle
      {"orvane.metadata.value.bool.Bool", meta_form()},
      {"orvane.metadata.value.bool.IntegerBool", meta_form({kUnitMeta})},
      {"orvane.metadata.value.categorical.String", meta_form()},
      {"orvane.metadata.value.ordinal.OrderedString", meta_form()},
      {"orvane.metadata.value.formatted.FormattedString", meta_form({{"pattern", K::Text, true}})},
      {"orvane.metadata.value.waskel.JSON", meta_form()},
      {"orvane.metadata.value.continuous.Integer", meta_form({kUnitMeta})},
      {"orvane.metadata.value.float.Float", meta_form({kUnitMeta})},
      {"orvane.metadata.value.datetime.TimeDelta", meta_form({kUnitMeta})},
      {"orvane.metadata.value.datetime.TimeDeltaDay", meta_form({kUnitMeta})},
      {"orvane.metadata.value.datetime.DateTime", meta_form({kUnitMeta, {"date_format", K::DateFormat, true}})},
      {"orvane.metadata.value.datetime.BusDateTime",
       meta_form({kUnitMeta, {"date_format", K::DateFormat, true}, {"hours_min", K::Integer, true, false, 0, 24},
                  {"hours_max", K::Integer, true, false, 0, 24}})},
      {"orvane.metadata.value.annotation.Person", meta_form({{"_params", K::Any, true}, {"locales", K::List, true}})},
      {"orvane.metadata.value.annotation.Company", meta_form({{"_params", K::Any, true}, {"locales", K::List, true}})},
      {"orvane.metadata.value.annotation.Address", meta_form({{"_params", K::Any, true}})},
      {"orvane.metadata.value.bank.Bank", meta_form({{"_params", K::Any, true}})},
  };
  return table;
}

}  // namespace transformer_state
}  // namespace orvane::complex
