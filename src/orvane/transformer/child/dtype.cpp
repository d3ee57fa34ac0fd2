// The dtype transformer: gives one column the dtype its metadata declares before the other
// transformers see it, and the dtype it had in the caller's frame after they are done.  A
// Python-level class on `Transformer`; every step is a whole-column pandas operation, or a native
// pass over the column's objects where pandas would call Python per value.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/scaling.h"

namespace orvane::transformer::child::dtype {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

// The classes of other modules this module uses, set when it loads.
struct Uses {
  py::handle date_time;  // orvane.metadata.value.datetime.DateTime
  py::handle timedelta;  // datetime.timedelta (pandas' time deltas derive from it)
  py::handle datetime;   // datetime.datetime (so do its time stamps)
};
Uses uses;
constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }
py::module_ api_types() { return py::module_::import("pandas.api.types"); }
// pandas' test of a dtype.  A dtype named by a text gets the same answer at every call, and the
// lookup of the name in pandas' registry costs more than a small column's inverse: the answer is
// kept per (test, name).
bool dtype_test(const char* test, py::handle d) {
  if (!PyUnicode_CheckExact(d.ptr())) return api_types().attr(test)(d).cast<bool>();
  static auto* known = new std::map<std::pair<std::string, std::string>, bool>();
  std::pair<std::string, std::string> key{test, text(d)};
  auto found = known->find(key);
  if (found != known->end()) return found->second;
  const bool answer = api_types().attr(test)(d).cast<bool>();
  known->emplace(std::move(key), answer);
  return answer;
}
bool is_integer_dtype(py::handle d) { return dtype_test("is_integer_dtype", d); }
bool is_float_dtype(py::handle d) { return dtype_test("is_float_dtype", d); }
py::object column_of(py::handle self, py::handle df) { return df.attr("__getitem__")(self.attr("name")); }
bool has_nans(py::handle column) { return column.attr("hasnans").cast<bool>(); }

// The column's values as an object array and its missing mask (pandas' isna), for the passes that
// look at each value.
struct Objects {
  py::array values;
  py::array_t<bool> missing;
};

Objects objects_of(py::handle column) {
  Objects o;
  o.values = py::array(column.attr("to_numpy")(py::arg("dtype") = "object"));
  o.missing = py::array_t<bool>(pd::isna(column));
  return o;
}

// check_dtype: false at the first present value the predicate refuses, else whether any value
// is present.  `pred` sees each present value once, in order.
template <class Pred>
bool check_values(py::handle column, Pred pred) {
  Objects o = objects_of(column);
  const int64_t n = static_cast<int64_t>(o.values.size());
  auto values = o.values.unchecked<py::object, 1>();
  auto missing = o.missing.unchecked<1>();
  bool any = false;
  for (int64_t i = 0; i < n; ++i) {
    if (missing(i)) continue;
    any = true;
    if (!pred(values(i))) return false;
  }
  return any;
}

// --- truth values ------------------------------------------------------------------------------

// Truth values of a column read through the table of texts and truth values: "True" and True
// are true, "False" and False are false; a number equal to 1 or 0 reads as a dict lookup would;
// anything else, and a missing value, is missing.  The result is "boolean" when any value is
// missing (or `nullable`), "bool" otherwise, so "False" is never read as a non-empty, true text.
py::object truth_values(py::handle column, bool nullable) {
  if (pd::dtype_name(column) == "bool" && !nullable) return py::reinterpret_borrow<py::object>(column);
  Objects o = objects_of(column);
  const int64_t n = static_cast<int64_t>(o.values.size());
  auto values = o.values.unchecked<py::object, 1>();
  auto missing = o.missing.unchecked<1>();
  py::array_t<bool> out(n);
  py::array_t<bool> mask(n);
  auto w = out.mutable_unchecked<1>();
  auto m = mask.mutable_unchecked<1>();
  py::str true_text("True"), false_text("False");
  py::int_ one(1), zero(0);
  bool any_missing = false;
  for (int64_t i = 0; i < n; ++i) {
    w(i) = false;
    m(i) = true;
    if (missing(i)) {
      any_missing = true;
      continue;
    }
    py::handle v = values(i);
    bool is_true = false, known = false;
    if (PyUnicode_Check(v.ptr())) {
      is_true = v.equal(true_text);
      known = is_true || v.equal(false_text);
    } else {
      is_true = v.equal(one);
      known = is_true || v.equal(zero);
    }
    if (!known) {
      any_missing = true;
      continue;
    }
    w(i) = is_true;
    m(i) = false;
  }
  py::object index = column.attr("index");
  py::object name = column.attr("name");
  if (!any_missing && !nullable) return pd::series(out, name, index, py::str("bool"));
  py::object array = py::module_::import("pandas.arrays").attr("BooleanArray")(out, mask);
  return pd::series(array, name, index);
}

// --- texts ---------------------------------------------------------------------------------------

// The column as an object column of texts, missing values as NaN.
py::object as_texts(py::handle column) {
  py::object np = pd::numpy();
  py::object notna = column.attr("notna")();
  py::object texts = column.attr("astype")("str").attr("astype")("object");
  return texts.attr("where")(notna, pd::nan());
}

// The date-times written with `date_format`, each distinct value once.  Without a format the
// text is ISO 8601: the date alone when every value falls on midnight (pandas' own text form of
// such a column), else date and time.
py::object datetime_texts(py::handle column, py::handle date_format) {
  py::object np = pd::numpy();
  py::object values = column.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  py::object ns = values.attr("view")("int64");
  py::object format = py::reinterpret_borrow<py::object>(date_format);
  if (format.is_none()) {
    core::Column<int64_t> nsv = core::int64_column(ns, core::column_label(column.attr("name")));
    auto nat = py::array_t<bool>(pd::isna(column));
    bool midnight = true;
    const int64_t* d = nsv.data;
    const bool* miss = nat.data();
    for (int64_t i = 0; i < nsv.size && midnight; ++i) {
      if (!miss[i] && d[i] % kNsPerDay != 0) midnight = false;
    }
    format = py::str(midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
  }
  py::tuple uniq = np.attr("unique")(values, py::arg("return_inverse") = true);
  py::object texts = pd::pandas().attr("DatetimeIndex")(uniq[0]).attr("strftime")(format);
  py::object table = np.attr("asarray")(texts, py::arg("dtype") = "object");
  py::object out = table.attr("take")(uniq[1]);
  return pd::series(out, column.attr("name"), column.attr("index"), py::str("object"))
      .attr("where")(column.attr("notna")(), pd::nan());
}

// Numbers written back as the texts they were read from: whole numbers for an integer target,
// zero-padded to the fitted width where every fitted text had one; Python's text of the float
// otherwise.
py::object number_texts(py::handle self, py::handle column) {
  py::object numbers = pd::to_numeric(column, "coerce");
  py::object notna = numbers.attr("notna")();
  py::object texts;
  if (is_integer_dtype(self.attr("dtype"))) {
    texts = as_texts(numbers.attr("round")().attr("astype")("Int64"));
    py::object width = self.attr("_text_width");
    if (!width.is_none()) texts = texts.attr("str").attr("zfill")(width);
  } else {
    py::object uniq = pd::pandas().attr("unique")(numbers.attr("astype")("float64"));
    py::dict table;
    for (py::handle v : uniq) table[v] = py::repr(v);
    texts = numbers.attr("astype")("float64").attr("map")(table);
  }
  return texts.attr("astype")("object").attr("where")(notna, pd::nan());
}

// The width of zero-padded digit texts (zip codes "00123"): every present text digits only,
// all of one length, one of them with a leading zero.  None otherwise.
py::object zero_padded_width(py::handle column) {
  size_t width = 0;
  bool padded = false, uniform = true;
  bool any = check_values(column, [&](py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (utf8 == nullptr) {  // a text UTF-8 cannot carry is no digit text
      PyErr_Clear();
      return false;
    }
    std::string t(utf8, static_cast<size_t>(size));
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (width == 0) width = t.size();
    uniform = uniform && t.size() == width;
    padded = padded || t[0] == '0';
    return true;
  });
  if (!any || !uniform || !padded) return py::none();
  return py::int_(width);
}

py::object parse_dates(py::handle column, py::handle date_format) {
  // The date-time metadata's reading: pandas.to_datetime(format, errors="coerce"), native for
  // texts of a strptime format.
  py::object meta = uses.date_time(
      column.attr("name"), py::arg("date_format") = date_format);
  py::dict frame;
  frame[column.attr("name")] = column;
  py::object df = pd::pandas().attr("DataFrame")(frame);
  return meta.attr("parse_date_values")(df).attr("__getitem__")(column.attr("name"));
}

// pandas.to_timedelta(column, errors="coerce"); numbers are nanoseconds, truncated as pandas
// truncates them, and NaN is NaT (read natively: pandas' cast of NaN warns).
py::object time_spans(py::handle column) {
  if (pd::dtype_kind(column) != 'f') {
    return pd::pandas().attr("to_timedelta")(column, py::arg("errors") = "coerce");
  }
  core::Column<double> values =
      core::float64_column(column.attr("to_numpy")(py::arg("dtype") = "float64"), core::column_label(column.attr("name")));
  py::array_t<int64_t> ns(values.size);
  const double* v = values.data;
  int64_t* o = ns.mutable_data();
  for (int64_t i = 0; i < values.size; ++i) {
    o[i] = std::isfinite(v[i]) && std::fabs(v[i]) < 9.2e18 ? static_cast<int64_t>(v[i]) : INT64_MIN;
  }
  return pd::series(ns.attr("view")("timedelta64[ns]"), column.attr("name"), column.attr("index"));
}

// --- the transformer -----------------------------------------------------------------------------

void dtype_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["dtype"], "dtype", PyType::Str);
  core::check_arg(a["orig_dtype"], "orig_dtype", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("dtype") = a["dtype"];
  self.attr("orig_dtype") = a["orig_dtype"];
  self.attr("date_format") = a["date_format"];
  // What the inverse needs besides the dtype's name: the categories (and their order) of a
  // categorical column, and the width of zero-padded digit texts.
  self.attr("_orig_categories") = py::none();
  self.attr("_orig_ordered") = py::none();
  self.attr("_text_width") = py::none();
}

py::object infer_original_dtype(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  const std::string target = text(self.attr("dtype"));
  // An object column of texts stands for texts, whatever the target: zip codes read as numbers
  // must come back as the texts they were.
  // One pass: texts only, or no present value at all.
  bool other = false;
  check_values(sr, [&](py::handle v) {
    other = PyUnicode_Check(v.ptr()) == 0;
    return !other;
  });
  if (!other) return py::str("object");
  if (target == "int64") return py::str(has_nans(sr) ? "Int64" : "int64");
  if (target == "float64") return py::str("float64");
  if (target == "bool") return py::str(has_nans(sr) ? "boolean" : "bool");
  if (check_values(sr, [](py::handle v) { return py::isinstance(v, uses.timedelta); })) {
    return py::str("timedelta64[ns]");
  }
  if (check_values(sr, [](py::handle v) { return py::isinstance(v, uses.datetime); })) {
    return py::str("datetime64[ns]");
  }
  return py::str("string");
}

py::object dtype_fit(py::object self, const Bound& a) {
  if (self.attr("orig_dtype").is_none()) {
    py::object column = column_of(self, a["df"]);
    py::object orig = pd::dtype_name(column) == "object"
                          ? self.attr("infer_original_dtype")(column)
                          : py::object(py::str(column.attr("dtype")));
    self.attr("orig_dtype") = orig;
    if (text(orig) == "category") {
      self.attr("_orig_categories") = column.attr("cat").attr("categories").attr("tolist")();
      self.attr("_orig_ordered") = column.attr("cat").attr("ordered");
    } else if (text(orig) == "object" && is_integer_dtype(self.attr("dtype"))) {
      self.attr("_text_width") = zero_padded_width(column);
    }
  }
  return a.super().attr("fit")(a["df"]);
}

py::object dtype_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = column_of(self, df);
  py::object target = self.attr("dtype");
  const std::string t = text(target);
  py::object out;
  if (is_integer_dtype(target) || is_float_dtype(target)) {
    out = pd::to_numeric(column, "coerce");
  } else if (t == "timedelta64[ns]") {
    py::object spans = pd::pandas().attr("to_timedelta")(column, py::arg("errors") = "coerce");
    py::object ns = spans.attr("to_numpy")().attr("view")("int64").attr("astype")("float64");
    out = pd::series(ns, name, df.attr("index")).attr("where")(spans.attr("notna")(), pd::nan());
  } else if (t == "datetime64[ns]") {
    out = parse_dates(column, self.attr("date_format"));
  } else if (t == "bool") {
    out = truth_values(column, /*nullable=*/false);
  } else {
    out = column.attr("astype")("string");
  }
  pd::set_column(df, name, out);
  return df;
}

py::object restore_categorical(py::handle self, py::handle column) {
  py::object categories = self.attr("_orig_categories");
  py::object dtype = categories.is_none()
                         ? py::object(py::str("category"))
                         : pd::pandas().attr("CategoricalDtype")(categories, py::arg("ordered") = self.attr("_orig_ordered"));
  return column.attr("astype")(dtype);
}

// texts.astype("object").where(texts.notna(), nan) in one pass over an object column whose cells
// are texts or missing markers; none when a cell is anything else (pandas then says what is
// missing).
py::object texts_or_nan(py::handle texts) {
  if (!pd::is_series(texts) || pd::dtype_name(texts) != "object") return py::none();
  py::array values = pd::to_numpy(texts);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  PyObject* const* cells = static_cast<PyObject* const*>(values.data());
  const core::MissingMarkers missing;
  for (int64_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(cells[i]) && !missing(cells[i])) return py::none();
  }
  py::array out = pd::numpy().attr("empty")(n, py::arg("dtype") = "object");
  auto** written = static_cast<PyObject**>(out.mutable_data());
  PyObject* nan = pd::nan().ptr();
  for (int64_t i = 0; i < n; ++i) {
    PyObject* v = PyUnicode_Check(cells[i]) ? cells[i] : nan;
    Py_INCREF(v);
    Py_XDECREF(written[i]);
    written[i] = v;
  }
  return pd::series(out, texts.attr("name"), texts.attr("index"), py::str("object"));
}

// The column in its original dtype once the target's values are texts again.
py::object cast_texts(py::handle self, py::object texts) {
  const std::string orig = text(self.attr("orig_dtype"));
  if (orig == "object") {
    py::object fast = texts_or_nan(texts);
    if (!fast.is_none()) return fast;
    return texts.attr("astype")("object").attr("where")(texts.attr("notna")(), pd::nan());
  }
  if (orig == "category") return restore_categorical(self, texts);
  return texts.attr("astype")(orig == "string" ? "string" : orig.c_str());
}

py::object inverse_string(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = column_of(self, df);
  py::object target = self.attr("dtype");
  const std::string t = text(target);
  const std::string orig = text(self.attr("orig_dtype"));
  py::object categories = self.attr("_orig_categories");
  bool text_categories = orig == "category" && !categories.is_none();
  if (text_categories) {
    for (py::handle c : categories) text_categories = text_categories && PyUnicode_Check(c.ptr());
  }
  py::object out;
  if (orig == "category" && !text_categories && t != "datetime64[ns]") {
    // Categories that are no texts (numbers, truth values) take the values as they come back.
    py::object values = column;
    py::object categories_index = pd::pandas().attr("Index")(categories);
    if (is_integer_dtype(categories_index.attr("dtype"))) {
      // whole numbers, so that 3.0 finds the category 3
      values = pd::to_numeric(column, "coerce").attr("round")().attr("astype")("Int64");
    }
    out = restore_categorical(self, values);
  } else if (t == "datetime64[ns]") {
    const std::string kind = pd::dtype_name(column);
    if (kind == "object" || kind == "string") column = parse_dates(column, self.attr("date_format"));
    out = cast_texts(self, datetime_texts(column, self.attr("date_format")));
  } else if (t == "timedelta64[ns]") {
    out = cast_texts(self, as_texts(pd::pandas().attr("to_timedelta")(column, py::arg("errors") = "coerce")));
  } else if ((is_integer_dtype(target) || is_float_dtype(target)) && pd::dtype_kind(column) != 'O') {
    out = cast_texts(self, number_texts(self, column));
  } else if (pd::dtype_name(column) == "object") {
    out = cast_texts(self, column);
  } else {
    out = cast_texts(self, as_texts(column));
  }
  pd::set_column(df, name, out);
  return df;
}

py::object inverse_bool(py::object self, const Bound& a) {
  py::object df = a["df"];
  const bool nullable = text(self.attr("orig_dtype")) == "boolean";
  pd::set_column(df, self.attr("name"), truth_values(column_of(self, df), nullable));
  return df;
}

// Nanoseconds of a text "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" (a valid date, a time within the
// day, a year that datetime64[ns] holds with room to spare), or false for any other text.
bool iso_text_ns(const char* t, Py_ssize_t len, int64_t& ns) {
  if (len != 10 && len != 19) return false;
  auto digits = [t](int at, int count, int& out) {
    out = 0;
    for (int i = at; i < at + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' || !digits(8, 2, day)) return false;
  if (len == 19 && (t[10] != ' ' || !digits(11, 2, hour) || t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' ||
                    !digits(17, 2, second))) {
    return false;
  }
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  ns = ((days * 24 + hour) * 60 + minute) * 60 + second;
  ns *= 1000000000LL;
  return true;
}

// pandas.to_datetime(column, errors="coerce") for an object column of ISO texts of the two forms
// above and missing markers, read natively (pandas reads these texts with its ISO parser to the
// same instants); none for a column holding anything else.
py::object iso_texts_to_datetime(py::handle column) {
  if (!pd::is_series(column) || pd::dtype_name(column) != "object") return py::none();
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  PyObject* const* cells = static_cast<PyObject* const*>(values.data());
  const core::MissingMarkers missing;
  py::array_t<int64_t> out(n);
  int64_t* ns = out.mutable_data();
  // The texts are read where they lie, on a few threads that touch no reference count; this
  // thread keeps the interpreter lock meanwhile, so no other Python thread can replace a cell
  // (and free its text) while they read.
  std::atomic<bool> other{false};
  {
    scaling::parallel_for(n, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end && !other.load(std::memory_order_relaxed); ++i) {
        PyObject* v = cells[i];
        if (PyUnicode_Check(v) && PyUnicode_IS_ASCII(v)) {
          if (!iso_text_ns(static_cast<const char*>(PyUnicode_DATA(v)), PyUnicode_GET_LENGTH(v), ns[i])) other = true;
        } else if (missing(v)) {
          ns[i] = core::kNaT;
        } else {
          other = true;
        }
      }
    });
  }
  if (other) return py::none();
  return pd::series(out.attr("view")("datetime64[ns]"), column.attr("name"), column.attr("index"));
}

py::object inverse_datetime(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object column = column_of(self, df);
  py::object to_datetime = pd::pandas().attr("to_datetime");
  if (text(self.attr("dtype")) != "datetime64[ns]") {
    column = to_datetime(column, py::arg("format") = self.attr("date_format"), py::arg("errors") = "coerce");
  }
  py::object fast = iso_texts_to_datetime(column);
  column = fast.is_none() ? to_datetime(column, py::arg("errors") = "coerce") : fast;
  pd::set_column(df, self.attr("name"), column);
  return df;
}

// The column rounded to whole numbers (halves to even) and cast to the integer dtype `to`, each
// value held to the dtype's range: a cast of a float beyond it wraps around, and the float
// nearest to the largest int64 (or uint64) lies beyond it, so the column's own maximum would come
// back as the minimum.
py::object whole_numbers(py::handle column, py::handle to) {
  py::object np = pd::numpy();
  py::object dtype = api_types().attr("pandas_dtype")(to);
  py::object info = np.attr("iinfo")(py::hasattr(dtype, "numpy_dtype") ? dtype.attr("numpy_dtype") : dtype);
  py::object rounded = column.attr("round")();
  py::float_ low(info.attr("min")), high(info.attr("max"));
  // int64 and uint64: the largest value has no float; the floats at or above it take it.
  const bool inexact = py::int_(high).attr("__gt__")(info.attr("max")).cast<bool>();
  py::object top = inexact ? np.attr("nextafter")(high, low) : py::object(high);
  py::object out = rounded.attr("clip")(py::arg("lower") = low, py::arg("upper") = top).attr("astype")(to);
  if (inexact) {
    py::object over = rounded.attr("__ge__")(high).attr("fillna")(false).attr("astype")("bool");
    if (over.attr("any")().cast<bool>()) {
      out.attr("__setitem__")(over, dtype.attr("type")(info.attr("max")));
    }
  }
  return out;
}

// whole_numbers(column, "int64") for a float64 column without missing values, in one pass: the
// same rounding (halves to even), the same bounds (a float at or beyond 2**63 is the largest
// int64, one at or below -2**63 the smallest) and the same cast.  None for any other column.
py::object whole_int64(py::handle column) {
  if (!pd::is_series(column) || pd::dtype_name(column) != "float64") return py::none();
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  const double* v = static_cast<const double*>(values.data());
  py::array_t<int64_t> out(n);
  int64_t* o = out.mutable_data();
  constexpr double kTop = 9223372036854775808.0;  // 2**63
  for (int64_t i = 0; i < n; ++i) {
    const double r = std::nearbyint(v[i]);
    if (std::isnan(r)) return py::none();
    o[i] = r >= kTop ? std::numeric_limits<int64_t>::max()
           : r <= -kTop ? std::numeric_limits<int64_t>::min()
                        : static_cast<int64_t>(r);
  }
  return pd::series(out, column.attr("name"), column.attr("index"));
}

py::object dtype_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object orig = self.attr("orig_dtype");
  if (orig.is_none()) return self.attr("_inverse_string")(df);
  const std::string o = text(orig);
  py::object name = self.attr("name");
  py::object column = column_of(self, df);
  if (is_integer_dtype(orig)) {
    if (pd::dtype_kind(column) == 'O') column = pd::to_numeric(column, "coerce");
    const bool nans = has_nans(column);
    py::object fast = !nans && o == "int64" ? whole_int64(column) : py::object(py::none());
    pd::set_column(df, name, fast.is_none() ? whole_numbers(column, nans ? py::str("Int64") : orig) : fast);
    return df;
  }
  if (is_float_dtype(orig)) {
    // Whole numbers held in floats (an integer column with missing values) come back whole.
    if (is_integer_dtype(self.attr("dtype")) && pd::dtype_kind(column) == 'f') column = column.attr("round")();
    pd::set_column(df, name, column.attr("astype")(orig));
    return df;
  }
  if (o == "timedelta64[ns]") {
    pd::set_column(df, name, time_spans(column));
    return df;
  }
  if (o == "datetime64[ns]") return self.attr("_inverse_datetime")(df);
  if (o == "bool" || o == "boolean") return self.attr("_inverse_bool")(df);
  return self.attr("_inverse_string")(df);
}

py::object dtype_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  std::string target = text(meta.attr("dtype"));
  if (target == "object") target = "string";
  if (target == "datetime64[ns]") {
    return cls(meta.attr("name"), py::arg("dtype") = target, py::arg("date_format") = meta.attr("date_format"));
  }
  return cls(meta.attr("name"), py::arg("dtype") = target);
}

}  // namespace

PYBIND11_MODULE(dtype, m) {
  py::module_ base = py::module_::import(base::kModule);
  py::module_ datetime = py::module_::import("datetime");
  uses = {py::module_::import("orvane.metadata.value.datetime").attr("DateTime"), datetime.attr("timedelta"),
          datetime.attr("datetime")};

  core::ClassBuilder t(m, "DTypeTransformer", {base.attr("Transformer")},
                       "Casts a column to its metadata's dtype and back to the dtype it came with.");
  t.def("__init__",
        base::transformer_params().plus({Param("dtype"), Param("orig_dtype", py::none()),
                                         Param("date_format", py::none())}),
        dtype_init)
      .def_raw("__repr__",
               [](py::object self) {
                 return py::str("{}(name={}, dtype={})")
                     .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), self.attr("dtype"));
               })
      .def("fit", {Param("df")},
           dtype_fit)
      .def("infer_original_dtype", {Param("sr")}, infer_original_dtype)
      .def("_inverse_bool", {Param("df")}, inverse_bool)
      .def("_inverse_datetime", {Param("df")}, inverse_datetime)
      .def("_inverse_string", {Param("df")}, inverse_string)
      .def_classmethod("from_meta", {Param("meta")}, dtype_from_meta);
  base::def_kw(t, "transform", base::frame_params(), dtype_transform);
  base::def_kw(t, "inverse_transform", base::frame_params(), dtype_inverse);
  t.finish();

  m.def("check_dtype", [](py::object sr, py::object func) {
    return check_values(sr, [&](py::handle v) { return py::bool_(func(v)).cast<bool>(); });
  }, py::arg("sr"), py::arg("func"));
}

}  // namespace orvane::transformer::child::dtype
