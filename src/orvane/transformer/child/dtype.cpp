// The dtype transformer: gives one column the dtype its metadata declares before the other
// transformers see it, and the dtype it had in the caller's frame after they are done.  A
// Python-level class on `Transformer`; every step is a whole-column pandas operation, or a native
// pass over the column's buffer (or its objects) where pandas would call Python per value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "core/pyobject.h"
#include "orvane/model/stored_forms.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/date_texts.h"
#include "orvane/transformer/child/dates.h"
#include "orvane/transformer/child/python_objects.h"
#include "orvane/transformer/child/integers.h"

namespace orvane::transformer::child::dtype {
namespace {

namespace objects = python_objects;
using namespace integers;


struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");  // its parser of date texts
  py::object timedelta = core::use("datetime", "timedelta");  // pandas' time deltas derive from it
  py::object datetime = core::use("datetime", "datetime");    // and its time stamps from this
  py::object boolean_array = core::use("pandas.arrays", "BooleanArray");
  py::object numpy_bool = core::use("numpy", "bool_");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
  py::object index = core::use("pandas", "Index");
};
const Uses& uses() { return core::loaded<Uses>(); }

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
py::object column_of(py::handle self, py::handle df) { return pd::column(df, self.attr("name")); }
std::string label(py::handle column) { return core::column_label(column.attr("name")); }

// The column's values as an object array and its missing mask (pandas' isna), for the passes that
// look at each value.
struct Objects {
  core::ObjectCells values;
  py::array_t<bool> missing;
};

Objects objects_of(py::handle column) {
  return {core::object_cells(column, label(column), core::OtherCells::Convert), py::array_t<bool>(pd::isna(column))};
}

// check_dtype: false at the first present value the predicate refuses, else whether any value
// is present.  `pred` sees each present value once, in order.
template <class Pred>
bool check_values(py::handle column, Pred pred) {
  Objects o = objects_of(column);
  const int64_t n = std::min<int64_t>(o.values.size, o.missing.size());
  const core::ObjectCells& values = o.values;
  auto missing = o.missing.unchecked<1>();
  bool any = false;
  for (int64_t i = 0; i < n; ++i) {
    if (missing(i)) continue;
    any = true;
    if (!pred(py::handle(values[i]))) return false;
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
  const int64_t n = std::min<int64_t>(o.values.size, o.missing.size());
  const core::ObjectCells& values = o.values;
  auto missing = o.missing.unchecked<1>();
  py::array_t<bool> out(n);
  py::array_t<bool> mask(n);
  auto w = out.mutable_unchecked<1>();
  auto m = mask.mutable_unchecked<1>();
  py::str true_text("True"), false_text("False");
  py::int_ one(1), zero(0);
  const auto* numpy_bool = reinterpret_cast<PyTypeObject*>(uses().numpy_bool.ptr());
  bool any_missing = false;
  for (int64_t i = 0; i < n; ++i) {
    w(i) = false;
    m(i) = true;
    if (missing(i)) {
      any_missing = true;
      continue;
    }
    py::handle v = values[i];
    bool is_true = false, known = false;
    if (PyBool_Check(v.ptr()) || Py_TYPE(v.ptr()) == numpy_bool) {
      // Truth values themselves (neither type can be subclassed), read without the comparison
      // with 1 and 0, which NumPy's would make through its scalar arithmetic, row by row.
      is_true = v.ptr() == Py_True || core::truth(v);
      known = true;
    } else if (PyUnicode_Check(v.ptr())) {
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
  return pd::series(uses().boolean_array(out, mask), name, index);
}

// --- texts ---------------------------------------------------------------------------------------

// The column as an object column of texts, missing values as NaN.
py::object as_texts(py::handle column) {
  return pd::where(pd::astype(pd::astype(column, "str"), "object"), pd::notna(column), pd::nan());
}

// The date-times written with `date_format`.  Without a format the text is ISO 8601: the date
// alone when every value falls on midnight (pandas' own text form of such a column), else date
// and time.
py::object datetime_texts(py::handle column, py::handle date_format) {
  core::Column<int64_t> ns =
      core::datetime_column(column.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]"), label(column));
  std::vector<int64_t> values(ns.begin(), ns.end());
  std::string format;
  if (date_format.is_none()) {
    const bool midnight = std::all_of(values.begin(), values.end(),
                                      [](int64_t v) { return v == core::kNaT || v % kNsPerDay == 0; });
    format = midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  } else {
    format = text(date_format);
  }
  return pd::series(date_texts::write(values, format), column.attr("name"), column.attr("index"), py::str("object"));
}

// One text per distinct value of a column of numbers, shared by its rows: `text_of(value)` for
// a present value, NaN for a missing one; keys of equal values are equal (0.0 and -0.0 are one
// value to pandas, as to the integer key), and the first value of a key writes its text.
template <class T, class Missing, class Key, class Text>
py::array distinct_texts(const core::Column<T>& values, Missing missing, Key key, Text text_of) {
  std::unordered_map<decltype(key(T{})), int64_t> seen;
  py::list table;
  table.append(pd::nan());
  std::vector<int64_t> codes(static_cast<size_t>(values.size));
  for (int64_t i = 0; i < values.size; ++i) {
    const T v = values[i];
    if (missing(v)) {
      codes[i] = 0;
      continue;
    }
    auto [at, added] = seen.emplace(key(v), static_cast<int64_t>(table.size()));
    if (added) table.append(py::str(text_of(v)));
    codes[i] = at->second;
  }
  return pd::take_objects(table, codes.data(), values.size);
}

// str.zfill(width) of the text of a whole number: zeros after the sign.
std::string zero_filled(int64_t v, int64_t width) {
  std::string t = std::to_string(v);
  const size_t sign = v < 0 ? 1 : 0;
  if (static_cast<int64_t>(t.size()) < width) t.insert(sign, static_cast<size_t>(width) - t.size(), '0');
  return t;
}

// The width the fit found for zero-padded digit texts (0 for none).  A width beyond the room a
// row's text has is none a fit of a column leaves, and padding every row to it would take the
// memory of that width a row.
int64_t text_width(py::handle self) {
  py::object width = self.attr("_text_width");
  if (width.is_none()) return 0;
  constexpr int64_t kMost = model::stored_forms::kMaxRowText;
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(width.ptr()));
  if (!whole) PyErr_Clear();
  int overflow = 0;
  const long long w = whole ? PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow) : -1;
  if (!whole || overflow != 0 || w < 0 || w > kMost) {
    core::raise(PyExc_ValueError, py::str("Column {!r} has the text width {!r}, not a width between 0 and {}.")
                                      .format(self.attr("name"), width, kMost));
  }
  return static_cast<int64_t>(w);
}

// Numbers written back as the texts they were read from: whole numbers for an integer target,
// zero-padded to the fitted width where every fitted text had one; Python's text of the float
// otherwise.  A float64 or int64 column is written natively, once per distinct value; others
// (and whole numbers beyond int64, which pandas refuses) go to pandas.
py::object number_texts(py::handle self, py::handle column) {
  py::object numbers = pd::to_numeric(column, "coerce");
  const std::string kind = pd::dtype_name(numbers);
  const std::string name = label(column);
  const int64_t width = text_width(self);
  py::object texts;
  if (is_integer_dtype(self.attr("dtype"))) {
    if (kind == "int64") {
      texts = distinct_texts(
          core::int64_column(numbers, name), [](int64_t) { return false; }, [](int64_t v) { return v; },
          [&](int64_t v) { return zero_filled(v, width); });
    } else if (kind == "float64") {
      core::Column<double> values = core::float64_column(numbers, name);
      constexpr double kTop = 9223372036854775808.0;  // 2**63
      const bool fits = std::all_of(values.begin(), values.end(), [](double v) {
        return std::isnan(v) || (std::nearbyint(v) < kTop && std::nearbyint(v) >= -kTop);
      });
      if (fits) {
        texts = distinct_texts(
            values, [](double v) { return std::isnan(v); },
            [](double v) { return static_cast<int64_t>(std::nearbyint(v)); },
            [&](double v) { return zero_filled(static_cast<int64_t>(std::nearbyint(v)), width); });
      }
    }
    if (!texts) {
      texts = as_texts(pd::astype(numbers.attr("round")(), "Int64"));
      if (width > 0) texts = texts.attr("str").attr("zfill")(width);
    }
  } else {
    texts = distinct_texts(
        core::float64_column(pd::to_float64(numbers), name), [](double v) { return std::isnan(v); },
        [](double v) { return v == 0.0 ? 0.0 : v; }, [](double v) { return core::float_repr(v); });
  }
  if (pd::is_ndarray(texts)) return pd::series(texts, column.attr("name"), column.attr("index"), py::str("object"));
  return pd::where(pd::astype(texts, "object"), pd::notna(numbers), pd::nan());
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

// Whether an object column holds a present value that is no text.
bool holds_other_than_texts(py::handle column) {
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return true;
  const core::ObjectCells cells = core::object_cells(values, label(column));
  const core::MissingMarkers missing;
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    if (!PyUnicode_Check(cells[i]) && !missing(cells[i])) return true;
  }
  return false;
}

// The column as pandas' "string" dtype.  Values of an object column that pandas counts as one
// (1, 1.0 and True are one key of its hash tables, and so one category of the metadata) become
// the text of the first of them, so that the codes made from the texts are the categories the
// metadata counted.
// Whole-number categories beyond 2**53 are written each from its category: pandas' cast writes a
// categorical with missing values through float64 ("9007199254740992.0" for 2**53 + 1).
py::object as_string(py::handle column) {
  if (pd::dtype_name(column) == "category" && beyond_exact(column.attr("cat").attr("categories"))) {
    py::object categorical = column.attr("cat");
    py::object texts = pd::astype(categorical.attr("categories"), "string").attr("array");
    return pd::series(texts.attr("take")(categorical.attr("codes").attr("to_numpy")(), py::arg("allow_fill") = true),
                      column.attr("name"), column.attr("index"));
  }
  if (pd::dtype_name(column) != "object" || !holds_other_than_texts(column)) return column.attr("astype")("string");
  pd::Factorized f = pd::factorize(column);
  py::object texts = pd::series(f.uniques).attr("astype")("string").attr("array");
  return pd::series(texts.attr("take")(f.codes, py::arg("allow_fill") = true), column.attr("name"),
                    column.attr("index"));
}

// The date-time metadata's reading: pandas.to_datetime(format, errors="coerce"), native for
// texts of a strptime format or of the ISO form the format names.
py::object parse_dates(py::handle column, py::handle date_format) {
  return date_texts::parse(column, date_format, uses().date_time);
}

// pandas.to_timedelta(column, errors="coerce"); numbers are nanoseconds, truncated as pandas
// truncates them, and NaN is NaT (read natively: pandas' cast of NaN warns).
py::object time_spans(py::handle column) {
  if (pd::dtype_kind(column) != 'f') return pd::to_timedelta(column, "coerce");
  core::Column<double> values = core::float64_column(pd::to_float64(column), label(column));
  std::vector<int64_t> ns(static_cast<size_t>(values.size));
  for (int64_t i = 0; i < values.size; ++i) {
    const double v = values[i];
    ns[i] = std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : core::kNaT;
  }
  return pd::series(core::to_numpy(std::move(ns)).attr("view")("timedelta64[ns]"), column.attr("name"),
                    column.attr("index"));
}

// The nanoseconds of time spans as float64, NaN for NaT.
py::object span_numbers(py::handle spans) {
  core::Column<int64_t> ns = core::int64_column(pd::to_numpy(spans).attr("view")("int64"), label(spans));
  std::vector<double> out(static_cast<size_t>(ns.size));
  for (int64_t i = 0; i < ns.size; ++i) out[i] = ns[i] == core::kNaT ? NAN : static_cast<double>(ns[i]);
  return pd::series(core::to_numpy(std::move(out)), spans.attr("name"), spans.attr("index"));
}

// --- the grain of time spans ---------------------------------------------------------------------

// The nanoseconds of a column read as time spans (pandas' to_timedelta, errors coerced), NaT for
// missing.
std::vector<int64_t> span_nanoseconds(py::handle column) {
  py::object spans = pd::to_timedelta(column, "coerce");
  core::Column<int64_t> ns = core::int64_column(pd::to_numpy(spans).attr("view")("int64"), label(column));
  return std::vector<int64_t>(ns.begin(), ns.end());
}

// The coarsest grid every present span of a column sits on, as the date-time steps learn their
// grain: a day at most, since a span has no calendar, down to a microsecond; none for a column of
// finer spans or without any.
py::object span_granularity(py::handle column) {
  const std::vector<int64_t> ns = span_nanoseconds(column);
  dates::Grain g = dates::Grain::kDay;
  bool any = false;
  for (int64_t v : ns) {
    if (v == core::kNaT) continue;
    any = true;
    while (g != dates::Grain::kNone && v % dates::grain_ns(g) != 0) g = static_cast<dates::Grain>(static_cast<int>(g) - 1);
    if (g == dates::Grain::kNone) break;
  }
  if (!any || g == dates::Grain::kNone) return py::none();
  return py::str(dates::grain_name(g));
}

// The fitted grain of a time-span column: none before a fit, for a column finer than microseconds
// and for a transformer stored before the grain was learned (the class attribute).
std::optional<dates::Grain> fitted_span_grain(py::handle self) {
  py::object name = self.attr("_granularity");
  if (name.is_none()) return std::nullopt;
  std::optional<dates::Grain> grain = PyUnicode_Check(name.ptr()) ? dates::grain_named(text(name)) : std::nullopt;
  if (!grain || *grain > dates::Grain::kDay) {
    core::raise(PyExc_ValueError, py::str("Column {!r} has the time-span grain {!r}, not None or one of 'microsecond', "
                                          "'millisecond', 'second', 'minute', 'hour' and 'day'.")
                                      .format(self.attr("name"), name));
  }
  return grain;
}

// The spans put on the fitted grid, each to its nearest point (halves up), NaT kept: what the
// column never held (a whole-day span with hours and nanoseconds), the restored spans never hold.
py::object spans_on_grain(py::handle self, py::object spans) {
  const std::optional<dates::Grain> grain = fitted_span_grain(self);
  if (!grain) return spans;
  std::vector<int64_t> ns = span_nanoseconds(spans);
  dates::round_to(ns.data(), static_cast<int64_t>(ns.size()), dates::grain_ns(*grain));
  return pd::series(core::to_numpy(std::move(ns)).attr("view")("timedelta64[ns]"), spans.attr("name"),
                    spans.attr("index"));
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
  self.attr("_wall_times") = py::bool_(true);
}

py::object infer_original_dtype(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  const std::string target = text(self.attr("dtype"));
  // An object column of texts stands for texts, whatever the target: zip codes read as numbers
  // must come back as the texts they were.
  // One pass: texts only, or no present value at all.  A column of exact str and missing markers
  // is read natively (no missing mask of its own, no object per row handed to a predicate).
  if (pd::dtype_name(sr) == "object") {
    py::array objects = pd::to_numpy(sr);
    int64_t missing = 0;
    if (objects.ndim() == 1 && core::count_missing_str_objects(objects, &missing)) return py::str("object");
  }
  bool other = false;
  check_values(sr, [&](py::handle v) {
    other = PyUnicode_Check(v.ptr()) == 0;
    return !other;
  });
  if (!other) return py::str("object");
  if (target == "int64") return py::str(pd::has_na(sr) ? "Int64" : "int64");
  // whole numbers beyond int64 are read as uint64, exactly
  if (target == "float64") return py::str(pd::dtype_name(pd::to_numeric(sr, "coerce")) == "uint64" ? "uint64" : "float64");
  if (target == "bool") return py::str(pd::has_na(sr) ? "boolean" : "bool");
  if (check_values(sr, [](py::handle v) { return py::isinstance(v, uses().timedelta); })) {
    return py::str("timedelta64[ns]");
  }
  if (check_values(sr, [](py::handle v) { return py::isinstance(v, uses().datetime); })) {
    return py::str("datetime64[ns]");
  }
  return py::str("string");
}

// The kind of Python object (date, Decimal, bytes) an object column holds and comes back as, where
// the step's target carries it: dates as date-times, amounts as numbers, byte strings as their
// texts.  None for any other column, which comes back as before.
py::object objects_kept(py::handle self, py::handle column) {
  py::object kind = objects::object_kind(column, label(column));
  if (kind.is_none()) return kind;
  py::object target = self.attr("dtype");
  const std::string t = text(target), k = text(kind);
  const bool carried = k == objects::kDate      ? t == "datetime64[ns]"
                       : k == objects::kDecimal ? is_integer_dtype(target) || is_float_dtype(target)
                                                : t == "string";
  return carried ? kind : py::none();
}

py::object dtype_fit(py::object self, const Bound& a) {
  if (self.attr("orig_dtype").is_none()) {
    py::object column = column_of(self, a["df"]);
    py::object kind = objects_kept(self, column);
    py::object orig = !kind.is_none()                      ? py::object(py::str("object"))
                      : pd::dtype_name(column) == "object" ? self.attr("infer_original_dtype")(column)
                                                           : py::object(py::str(pd::dtype_name(column)));
    self.attr("orig_dtype") = orig;
    if (!kind.is_none()) {
      self.attr("_objects") = kind;
      if (kind.equal(py::str(objects::kDecimal))) self.attr("_decimals") = py::int_(objects::decimal_places(column, label(column)));
    } else if (is_integer_dtype(orig)) {
      // an object column of whole numbers is read as the numbers it holds
      py::object range = whole_range(pd::dtype_kind(column) == 'O' ? pd::to_numeric(column, "coerce") : column);
      if (!range.is_none()) self.attr("_whole_range") = py::list(range);
    } else if (text(orig) == "category") {
      py::object categorical = column.attr("cat");
      self.attr("_orig_categories") = pd::categories(categorical);
      self.attr("_orig_ordered") = categorical.attr("ordered");
    } else if (text(orig) == "object" && is_integer_dtype(self.attr("dtype"))) {
      self.attr("_text_width") = zero_padded_width(column);
    } else if (text(orig) == "timedelta64[ns]" && text(self.attr("dtype")) == "timedelta64[ns]") {
      self.attr("_granularity") = span_granularity(column);
    }
  }
  return a.super().attr("fit")(a["df"]);
}

// A zone-aware date-time column as the naive date-times the next steps work on: its wall times,
// so that its days and hours are those of its zone; or, for a transformer stored before it read
// them so (the class attribute `_wall_times` False), its UTC instants, which the engine of a
// stored model learned.  Any other column is given back as it is.
py::object naive_times(py::handle self, py::handle column) {
  if (pd::dtype_kind(column) != 'M' || py::getattr(column.attr("dtype"), "tz", py::none()).is_none()) {
    return py::reinterpret_borrow<py::object>(column);
  }
  if (core::truth(self.attr("_wall_times"))) return pd::wall_times(column);
  return pd::utc_instants(column);
}

py::object dtype_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = column_of(self, df);
  py::object target = self.attr("dtype");
  const std::string t = text(target);
  py::object out;
  py::object range = self.attr("_whole_range");
  if ((is_integer_dtype(target) || is_float_dtype(target)) && !range.is_none()) {
    out = distances(column, range[py::int_(0)], label(column));
  } else if (is_integer_dtype(target) || is_float_dtype(target)) {
    out = pd::to_numeric(column, "coerce");
  } else if (t == "timedelta64[ns]") {
    out = span_numbers(pd::to_timedelta(column, "coerce"));
  } else if (t == "datetime64[ns]") {
    out = parse_dates(naive_times(self, column), self.attr("date_format"));
  } else if (t == "bool") {
    out = truth_values(column, /*nullable=*/false);
  } else {
    out = as_string(column);
  }
  pd::put_new_column(df, name, out);
  return df;
}

py::object restore_categorical(py::handle self, py::handle column) {
  py::object categories = self.attr("_orig_categories");
  py::object dtype = categories.is_none()
                         ? py::object(py::str("category"))
                         : uses().categorical_dtype(categories, py::arg("ordered") = self.attr("_orig_ordered"));
  return pd::astype(column, dtype);
}

// A categorical column whose categories are no texts (numbers, truth values, intervals, values of
// several types), read back from the texts the transform wrote for them: each category's text is
// the one pandas' cast of the categorical to "string" writes for it, and a text goes back to the
// first category of that text.  A text of no category, and a missing one, is missing.
py::object categories_from_texts(py::handle self, py::handle column) {
  py::object categories = self.attr("_orig_categories");
  py::object dtype = uses().categorical_dtype(categories, py::arg("ordered") = self.attr("_orig_ordered"));
  const auto n = static_cast<int64_t>(py::len(categories));
  py::object pandas = pd::pandas();
  py::object all = pandas.attr("Categorical").attr("from_codes")(py::module_::import("builtins").attr("range")(n),
                                                                 py::arg("dtype") = dtype);
  py::list texts = pd::astype(pd::series(all), "string").attr("tolist")();
  py::list distinct;
  std::vector<int64_t> category_of;
  py::dict seen;
  for (int64_t j = 0; j < n; ++j) {
    py::handle t = texts[static_cast<size_t>(j)];
    if (!PyUnicode_Check(t.ptr()) || seen.contains(t)) continue;
    seen[t] = py::int_(j);
    distinct.append(t);
    category_of.push_back(j);
  }
  core::Column<int64_t> text_codes =
      core::int64_column(pd::category_codes(pd::categorical(pd::astype(column, "object"), distinct)), label(column));
  std::vector<int64_t> codes(static_cast<size_t>(text_codes.size));
  for (int64_t i = 0; i < text_codes.size; ++i) {
    const int64_t c = text_codes[i];
    const bool known = c >= 0 && c < static_cast<int64_t>(category_of.size());
    codes[static_cast<size_t>(i)] = known ? category_of[static_cast<size_t>(c)] : -1;
  }
  py::object values = pandas.attr("Categorical").attr("from_codes")(core::to_numpy(std::move(codes)), py::arg("dtype") = dtype);
  return pd::series(values, column.attr("name"), column.attr("index"));
}

// texts.astype("object").where(texts.notna(), nan) in one pass over an object column whose cells
// are texts or missing markers; none when a cell is anything else (pandas then says what is
// missing).
py::object texts_or_nan(py::handle texts) {
  if (!pd::is_series(texts) || pd::dtype_name(texts) != "object") return py::none();
  py::array values = pd::to_numpy(texts);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  const core::ObjectCells cells = core::object_cells(values, label(texts));
  const core::MissingMarkers missing;
  // One pass: an array given up on a cell of another kind releases what it was given.
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  PyObject** written = core::writable_object_cells(out, "values");
  py::object nan_object = pd::nan();
  PyObject* nan = nan_object.ptr();
  for (int64_t i = 0; i < n; ++i) {
    const bool is_text = PyUnicode_Check(cells[i]);
    if (!is_text && !missing(cells[i])) return py::none();
    PyObject* v = is_text ? cells[i] : nan;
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
    return pd::where(pd::astype(texts, "object"), pd::notna(texts), pd::nan());
  }
  if (orig == "category") return restore_categorical(self, texts);
  return pd::astype(texts, orig.c_str());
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
    // Categories that are no texts: whole numbers read from the texts as numbers, any other
    // (fractions, truth values, intervals, values of several types) by the text of each.
    if (categories.is_none()) {
      out = restore_categorical(self, column);
    } else if (py::object held = uses().index(categories); is_integer_dtype(held.attr("dtype"))) {
      // Whole numbers, so that 3.0 finds the category 3; beyond 2**53, where a float would merge
      // neighbours, texts find their category by text, exactly, and numbers are held to the range.
      const bool beyond = beyond_exact(held);
      const char* whole = pd::dtype_kind(held) == 'u' ? "UInt64" : "Int64";
      if (beyond && pd::dtype_kind(column) == 'O') {
        out = categories_from_texts(self, column);
      } else if (beyond) {
        out = restore_categorical(self, whole_numbers(pd::to_numeric(column, "coerce"), py::str(whole)));
      } else {
        out = restore_categorical(self, pd::astype(pd::to_numeric(column, "coerce").attr("round")(), "Int64"));
      }
    } else {
      out = categories_from_texts(self, column);
    }
  } else if (t == "datetime64[ns]") {
    const std::string kind = pd::dtype_name(column);
    if (kind == "object" || kind == "string") column = parse_dates(column, self.attr("date_format"));
    out = cast_texts(self, datetime_texts(column, self.attr("date_format")));
  } else if (t == "timedelta64[ns]") {
    out = cast_texts(self, as_texts(pd::to_timedelta(column, "coerce")));
  } else if ((is_integer_dtype(target) || is_float_dtype(target)) && pd::dtype_kind(column) != 'O') {
    out = cast_texts(self, number_texts(self, column));
  } else if (pd::dtype_name(column) == "object") {
    out = cast_texts(self, column);
  } else {
    out = cast_texts(self, as_texts(column));
  }
  pd::put_new_column(df, name, out);
  return df;
}

py::object inverse_bool(py::object self, const Bound& a) {
  py::object df = a["df"];
  const bool nullable = text(self.attr("orig_dtype")) == "boolean";
  pd::put_new_column(df, self.attr("name"), truth_values(column_of(self, df), nullable));
  return df;
}

py::object inverse_datetime(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object column = column_of(self, df);
  if (text(self.attr("dtype")) != "datetime64[ns]") {
    column = pd::to_datetime(column, py::dict(py::arg("format") = self.attr("date_format"), py::arg("errors") = "coerce"));
  }
  // Date-times already (a date chain's inverse that left its texts out, `_reads_date_texts`)
  // are what the texts would have read back to, and are kept as they are.
  if (pd::dtype_name(column) != "datetime64[ns]") {
    py::object fast = date_texts::read_iso(column);
    column = fast.is_none() ? pd::to_datetime(column, py::dict(py::arg("errors") = "coerce")) : fast;
  }
  pd::set_column(df, self.attr("name"), column);
  return df;
}

// The time zone of a zone-aware date-time dtype's name ("datetime64[ns, Europe/London]"), none
// for any other dtype.
py::object zone_of(py::handle dtype_name) {
  if (text(dtype_name).rfind("datetime64[ns, ", 0) != 0) return py::none();
  return pd::pandas_dtype(dtype_name).attr("tz");
}

// The restored column as the Python objects the fit found: dates from the date-times (or their
// texts), Decimal amounts of the column's decimals from the numbers, byte strings from their texts.
py::object python_objects_of(py::handle self, py::object column) {
  const std::string kind = text(self.attr("_objects"));
  const std::string name = label(column);
  if (kind == objects::kDate) {
    const std::string k = pd::dtype_name(column);
    if (k == "object" || k == "string") column = parse_dates(column, self.attr("date_format"));
    return objects::dates_of(column, name);
  }
  if (kind == objects::kDecimal) {
    py::object places = self.attr("_decimals");
    core::check_arg(places, "_decimals", PyType::Int);
    return objects::decimals_of(pd::to_numeric(column, "coerce"), places.cast<int64_t>(), name);
  }
  if (kind == objects::kBytes) return objects::bytes_of(column, name);
  core::raise(PyExc_ValueError, py::str("Column {!r} holds the objects {!r}, not 'date', 'decimal' or 'bytes'.")
                                    .format(self.attr("name"), self.attr("_objects")));
}

py::object dtype_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object orig = self.attr("orig_dtype");
  if (orig.is_none()) return self.attr("_inverse_string")(df);
  const std::string o = text(orig);
  py::object name = self.attr("name");
  py::object column = column_of(self, df);
  if (!self.attr("_objects").is_none()) {
    pd::put_new_column(df, name, python_objects_of(self, column));
    return df;
  }
  py::object range = self.attr("_whole_range");
  if (is_integer_dtype(orig) && !range.is_none()) {
    pd::put_new_column(df, name, from_distances(column, range[py::int_(0)], range[py::int_(1)], o, label(column)));
    return df;
  }
  if (is_integer_dtype(orig)) {
    if (pd::dtype_kind(column) == 'O') column = pd::to_numeric(column, "coerce");
    const bool nans = pd::has_na(column);
    py::object fast = !nans && o == "int64" ? whole_int64(column) : py::object(py::none());
    // Missing values need a nullable dtype: the original one when it is nullable (Int8 to
    // UInt64, which hold them as they are), else Int64.
    py::object to = nans && !is_nullable_integer(orig) ? py::object(py::str("Int64")) : orig;
    pd::put_new_column(df, name, fast.is_none() ? whole_numbers(column, to) : fast);
    return df;
  }
  if (is_float_dtype(orig)) {
    // Whole numbers held in floats (an integer column with missing values) come back whole.
    if (is_integer_dtype(self.attr("dtype")) && pd::dtype_kind(column) == 'f') column = column.attr("round")();
    pd::put_new_column(df, name, pd::astype(column, orig));
    return df;
  }
  if (o == "timedelta64[ns]") {
    pd::set_column(df, name, spans_on_grain(self, time_spans(column)));
    return df;
  }
  if (o == "datetime64[ns]") return self.attr("_inverse_datetime")(df);
  py::object zone = zone_of(orig);
  if (!zone.is_none()) {
    // The transform gave wall times of the zone (UTC instants, for a transformer stored before):
    // they are read back as such.
    self.attr("_inverse_datetime")(df);
    py::object column = column_of(self, df);
    const bool wall = core::truth(self.attr("_wall_times"));
    pd::set_column(df, name, wall ? pd::localized(column, zone) : pd::in_zone(column, zone));
    return df;
  }
  if (o == "bool" || o == "boolean") return self.attr("_inverse_bool")(df);
  return self.attr("_inverse_string")(df);
}

// How the inverse reads the column it is given as date texts into datetime64[ns], so that a date
// chain before it may hand it the date-times in their place: True when it reads any ISO text
// without a format (the original dtype a date-time one), the format it reads with when it writes
// the date-times as texts again (an original dtype of texts), False otherwise (and for a
// subclass that replaces the inverse).
py::object reads_date_texts(py::handle self, const core::ClassRef& ref) {
  py::handle cls = py::type::handle_of(self);
  for (const char* op : {"inverse_transform", "_inverse_datetime", "_inverse_string"}) {
    if (!cls.attr(op).is(ref.get().attr(op))) return py::bool_(false);
  }
  py::object orig = self.attr("orig_dtype");
  if (orig.is_none() || text(self.attr("dtype")) != "datetime64[ns]") return py::bool_(false);
  const std::string o = text(orig);
  if (o == "datetime64[ns]" || !zone_of(orig).is_none()) return py::bool_(true);
  if (is_integer_dtype(orig) || is_float_dtype(orig) || o == "timedelta64[ns]" || o == "bool" || o == "boolean") {
    return py::bool_(false);
  }
  py::object date_format = self.attr("date_format");
  return PyUnicode_Check(date_format.ptr()) ? date_format : py::bool_(false);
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
  uses();

  core::ClassBuilder t(m, "DTypeTransformer", {uses().transformer},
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
  t.def_property("_reads_date_texts", [ref = t.ref()](py::object self) { return reads_date_texts(self, ref); });
  // What a transformer stored before zoned columns were read as wall times reads (see naive_times).
  t.attr("_wall_times", py::bool_(false));
  // What a transformer stored before time spans' grain was learned reads: no grain, nothing moved.
  t.attr("_granularity", py::none());
  // What a step of any other column, and one stored before, reads: no Python objects kept
  // (`_objects`, with `_decimals` for Decimal amounts), no whole numbers beyond 2**53 carried as
  // distances from the column's smallest value (`_whole_range`, the smallest and largest value).
  t.attr("_objects", py::none());
  t.attr("_decimals", py::none());
  t.attr("_whole_range", py::none());
  t.finish();

  m.def("check_dtype", [](py::object sr, py::object func) {
    return check_values(sr, [&](py::handle v) { return py::bool_(func(v)).cast<bool>(); });
  }, py::arg("sr"), py::arg("func"));
  core::describe_functions(m);
}

}  // namespace orvane::transformer::child::dtype
