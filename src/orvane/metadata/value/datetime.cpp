// The date-time metadata: the table of date formats and the inference of a column's format, the
// date-time, business-day and time-delta kinds.  The kinds are Python-level classes on the
// column-metadata chain; the format matching runs natively over the whole column.
#include "core/cells.h"
#include "core/args.h"
#include "core/bridge.h"
#include "core/column_stats.h"
#include "core/datecolumn.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "core/strptime.h"
#include "orvane/metadata/base/dovrel.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace orvane::metadata::value::datetime {
namespace {

constexpr const char* kDovrel = "orvane.metadata.base.dovrel";
constexpr const char* kExceptions = "orvane.metadata.exceptions";

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object scale = core::use(kDovrel, "Scale");             // TimeDelta's base
  py::object affine = core::use(kDovrel, "Affine");           // DateTime's base
  py::object value_meta = core::use(kDovrel, "ValueMeta");    // the children reader
  py::object string = core::use("orvane.metadata.value.categorical", "String");  // day names
  py::object integer = core::use("orvane.metadata.value.continuous", "Integer");  // numeric parts
  py::object not_extracted = core::use(kExceptions, "MetaNotExtractedError");
  py::object unknown_date_format = core::use(kExceptions, "UnknownDateFormatError");
  py::object format_is_iso = core::use("pandas._libs.tslibs.parsing", "format_is_iso");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object time_delta;  // TimeDelta: the unit kind of the date-times and its registry
};
Own& own() { return core::held<Own>(); }

// Tried in this order: the first format that reads every text of a column wins, so a day-first
// reading comes before the month-first reading of the same text.  Year-first texts are the
// exception: a year-day-month reading yields to the year-month-day one (ISO 8601) when that reads
// every text too (see first_fitting_format).
constexpr const char* kDateFormats[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%b-%dT%H:%M:%SZ", "%d/%m/%y", "%m/%d/%y",
    "%y/%d/%m", "%y/%m/%d", "%d-%m-%y", "%m-%d-%y", "%y-%d-%m", "%y-%m-%d", "%d/%b/%y",
    "%b/%d/%y", "%y/%d/%b", "%y/%b/%d", "%d-%b-%y", "%b-%d-%y", "%y-%d-%b", "%y-%b-%d",
    "%d/%m/%Y", "%m/%d/%Y", "%Y/%d/%m", "%Y/%m/%d", "%d-%m-%Y", "%m-%d-%Y", "%Y-%d-%m",
    "%Y-%m-%d", "%d/%b/%Y", "%b/%d/%Y", "%Y/%d/%b", "%Y/%b/%d", "%d-%b-%Y", "%b-%d-%Y",
    "%Y-%d-%b", "%Y-%b-%d", "%d/%m/%y %H:%M:%S", "%m/%d/%y %H:%M:%S", "%y/%d/%m %H:%M:%S",
    "%y/%m/%d %H:%M:%S", "%d-%m-%y %H:%M:%S", "%m-%d-%y %H:%M:%S", "%y-%d-%m %H:%M:%S",
    "%y-%m-%d %H:%M:%S", "%d/%b/%y %H:%M:%S", "%b/%d/%y %H:%M:%S", "%y/%d/%b %H:%M:%S",
    "%y/%b/%d %H:%M:%S", "%d-%b-%y %H:%M:%S", "%b-%d-%y %H:%M:%S", "%y-%d-%b %H:%M:%S",
    "%y-%b-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S", "%m/%d/%Y %H:%M:%S", "%Y/%d/%m %H:%M:%S",
    "%Y/%m/%d %H:%M:%S", "%d-%m-%Y %H:%M:%S", "%m-%d-%Y %H:%M:%S", "%Y-%d-%m %H:%M:%S",
    "%d/%b/%Y %H:%M:%S", "%b/%d/%Y %H:%M:%S", "%Y/%d/%b %H:%M:%S", "%Y/%b/%d %H:%M:%S",
    "%d-%b-%Y %H:%M:%S", "%b-%d-%Y %H:%M:%S", "%Y-%d-%b %H:%M:%S", "%d/%m/%y %H:%M:%S.%f",
    "%m/%d/%y %H:%M:%S.%f", "%y/%d/%m %H:%M:%S.%f", "%y/%m/%d %H:%M:%S.%f",
    "%d-%m-%y %H:%M:%S.%f", "%m-%d-%y %H:%M:%S.%f", "%y-%d-%m %H:%M:%S.%f",
    "%y-%m-%d %H:%M:%S.%f", "%d/%b/%y %H:%M:%S.%f", "%b/%d/%y %H:%M:%S.%f",
    "%y/%d/%b %H:%M:%S.%f", "%y/%b/%d %H:%M:%S.%f", "%d-%b-%y %H:%M:%S.%f",
    "%b-%d-%y %H:%M:%S.%f", "%y-%d-%b %H:%M:%S.%f", "%y-%b-%d %H:%M:%S.%f",
    "%d/%m/%Y %H:%M:%S.%f", "%m/%d/%Y %H:%M:%S.%f", "%Y/%d/%m %H:%M:%S.%f",
    "%Y/%m/%d %H:%M:%S.%f", "%d-%m-%Y %H:%M:%S.%f", "%m-%d-%Y %H:%M:%S.%f",
    "%Y-%d-%m %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f", "%d/%b/%Y %H:%M:%S.%f",
    "%b/%d/%Y %H:%M:%S.%f", "%Y/%d/%b %H:%M:%S.%f", "%Y/%b/%d %H:%M:%S.%f",
    "%d-%b-%Y %H:%M:%S.%f", "%b-%d-%Y %H:%M:%S.%f", "%Y-%d-%b %H:%M:%S.%f", "%Y-%b-%d %H:%M:%S",
    "%d/%m/%y %H.%M.%S", "%m/%d/%y %H.%M.%S", "%y/%d/%m %H.%M.%S", "%y/%m/%d %H.%M.%S",
    "%d-%m-%y %H.%M.%S", "%m-%d-%y %H.%M.%S", "%y-%d-%m %H.%M.%S", "%y-%m-%d %H.%M.%S",
    "%d/%b/%y %H.%M.%S", "%b/%d/%y %H.%M.%S", "%y/%d/%b %H.%M.%S", "%y/%b/%d %H.%M.%S",
    "%d-%b-%y %H.%M.%S", "%b-%d-%y %H.%M.%S", "%y-%d-%b %H.%M.%S", "%y-%b-%d %H.%M.%S",
    "%d/%m/%Y %H.%M.%S", "%m/%d/%Y %H.%M.%S", "%Y/%d/%m %H.%M.%S", "%Y/%m/%d %H.%M.%S",
    "%d-%m-%Y %H.%M.%S", "%m-%d-%Y %H.%M.%S", "%Y-%d-%m %H.%M.%S", "%Y-%m-%d %H.%M.%S",
    "%d/%b/%Y %H.%M.%S", "%b/%d/%Y %H.%M.%S", "%Y/%d/%b %H.%M.%S", "%Y/%b/%d %H.%M.%S",
    "%d-%b-%Y %H.%M.%S", "%b-%d-%Y %H.%M.%S", "%Y-%d-%b %H.%M.%S", "%Y-%b-%d %H.%M.%S",
    "%d/%m/%y %H:%M", "%m/%d/%y %H:%M", "%y/%d/%m %H:%M", "%y/%m/%d %H:%M", "%d-%m-%y %H:%M",
    "%m-%d-%y %H:%M", "%y-%d-%m %H:%M", "%y-%m-%d %H:%M", "%d/%b/%y %H:%M", "%b/%d/%y %H:%M",
    "%y/%d/%b %H:%M", "%y/%b/%d %H:%M", "%d-%b-%y %H:%M", "%b-%d-%y %H:%M", "%y-%d-%b %H:%M",
    "%y-%b-%d %H:%M", "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M", "%Y/%d/%m %H:%M", "%Y/%m/%d %H:%M",
    "%d-%m-%Y %H:%M", "%m-%d-%Y %H:%M", "%Y-%d-%m %H:%M", "%Y-%m-%d %H:%M", "%d/%b/%Y %H:%M",
    "%b/%d/%Y %H:%M", "%Y/%d/%b %H:%M", "%Y/%b/%d %H:%M", "%d-%b-%Y %H:%M", "%d-%Y-%b %H:%M",
    "%b-%d-%Y %H:%M", "%Y-%d-%b %H:%M", "%Y-%b-%d %H:%M", "%d/%m/%y %H.%M", "%m/%d/%y %H.%M",
    "%y/%d/%m %H.%M", "%y/%m/%d %H.%M", "%d-%m-%y %H.%M", "%m-%d-%y %H.%M", "%y-%d-%m %H.%M",
    "%y-%m-%d %H.%M", "%d/%b/%y %H.%M", "%b/%d/%y %H.%M", "%y/%d/%b %H.%M", "%y/%b/%d %H.%M",
    "%d-%b-%y %H.%M", "%b-%d-%y %H.%M", "%y-%d-%b %H.%M", "%y-%b-%d %H.%M", "%d/%m/%Y %H.%M",
    "%m/%d/%Y %H.%M", "%Y/%d/%m %H.%M", "%Y/%m/%d %H.%M", "%d-%m-%Y %H.%M", "%m-%d-%Y %H.%M",
    "%Y-%d-%m %H.%M", "%Y-%m-%d %H.%M", "%d/%b/%Y %H.%M", "%b/%d/%Y %H.%M", "%Y/%d/%b %H.%M",
    "%Y/%b/%d %H.%M", "%d-%b-%Y %H.%M", "%b-%d-%Y %H.%M", "%Y-%d-%b %H.%M", "%Y-%b-%d %H.%M",
};
constexpr const char* kMissingValueFormats[] = {"NaN", "NaT", "nan", "nat"};
constexpr const char* kBusinessDaysOnly = "BusDateTime meta expects only business day values.";
constexpr const char* kUnitMetaNotExtracted = "Meta {} not extracted.";

// The part columns of the split, in the order they are added.
constexpr const char* kPartSuffixes[] = {"_dow", "_second", "_minute", "_hour", "_day", "_month", "_year"};
// The date-time accessor field behind each numeric part.
constexpr const char* kPartFields[] = {nullptr, "second", "minute", "hour", "day", "month", "year"};

// A name as native text for messages of the column readers.
std::string label_of(py::handle name) {
  return py::bytes(py::str(name).attr("encode")("utf-8", "backslashreplace")).cast<std::string>();
}

const std::vector<core::DateFormat>& compiled_formats() {
  static const std::vector<core::DateFormat> formats(std::begin(kDateFormats), std::end(kDateFormats));
  return formats;
}

// For each format, the index of its year-month-day twin when it is a year-day-month format
// ("%Y-%d-%m ..." -> "%Y-%m-%d ...", likewise with "%y" and "%b") and the twin is in the table;
// -1 otherwise.
const std::vector<int64_t>& year_month_day_twins() {
  static const std::vector<int64_t> twins = [] {
    const size_t n = std::size(kDateFormats);
    std::vector<int64_t> out(n, -1);
    for (size_t f = 0; f < n; ++f) {
      std::string s = kDateFormats[f];
      // "%Y" sep "%d" sep "%m" (or "%b"), then the rest.
      if (s.size() < 8 || s[0] != '%' || (s[1] != 'Y' && s[1] != 'y')) continue;
      const char sep = s[2];
      if (s.compare(3, 2, "%d") != 0 || s[5] != sep || s[6] != '%' || (s[7] != 'm' && s[7] != 'b')) continue;
      std::string twin = s.substr(0, 3) + s.substr(6, 2) + sep + "%d" + s.substr(8);
      for (size_t g = 0; g < n; ++g) {
        if (twin == kDateFormats[g]) out[f] = static_cast<int64_t>(g);
      }
    }
    return out;
  }();
  return twins;
}

// Index of the first format under which every text parses to a date-time that datetime64[ns]
// holds, or -1; when that is a year-day-month format whose year-month-day twin fits as well, the
// twin's index (a later twin only: an earlier one has been tried already).  Each candidate is
// tried on the column's own texts.  Texts that refuted earlier candidates are tried first: the
// answer is the same, and a long column that fails late for one format usually fails on the same
// texts for the next.
int64_t first_fitting_format(const std::vector<std::string_view>& column) {
  // Whether a format fits depends only on which texts occur: each distinct text is tried once.
  core::TextGroups groups;
  std::vector<std::string_view> distinct;
  if (core::group_repeated_views(column, groups)) {
    distinct.reserve(groups.first_rows.size());
    for (int64_t row : groups.first_rows) distinct.push_back(column[row]);
  }
  const std::vector<std::string_view>& texts = distinct.empty() ? column : distinct;
  const auto& formats = compiled_formats();
  std::vector<size_t> witnesses;
  for (size_t f = 0; f < formats.size(); ++f) {
    const core::DateFormat& format = formats[f];
    bool refuted = false;
    for (size_t w : witnesses) {
      if (!format.parse_ns(texts[w])) {
        refuted = true;
        break;
      }
    }
    if (refuted) continue;
    int64_t bad = core::first_unparsable(format, texts);
    if (bad < 0) {
      const int64_t twin = year_month_day_twins()[f];
      if (twin > static_cast<int64_t>(f) && core::first_unparsable(formats[twin], texts) < 0) return twin;
      return static_cast<int64_t>(f);
    }
    if (witnesses.size() < 16) witnesses.push_back(static_cast<size_t>(bad));
  }
  return -1;
}

py::object infer_date_format(py::object sr) {
  if (!pd::is_series(sr)) core::raise_arg_type("sr", "Series", sr);
  if (pd::dtype_kind(sr) == 'M') return py::str(kDateFormats[0]);
  // Missing rows go by position: labels may repeat.
  py::object values = sr.attr("to_numpy")(py::arg("dtype") = "object");
  py::object missing = core::isna_str_objects(py::reinterpret_borrow<py::array>(values));
  if (!missing) missing = pd::isna(sr);
  core::DateTexts texts = core::date_texts(
      values, missing, std::vector<std::string_view>(std::begin(kMissingValueFormats), std::end(kMissingValueFormats)));
  int64_t found;
  {
    py::gil_scoped_release release;
    found = first_fitting_format(texts.texts);
  }
  if (found < 0) {
    core::raise(uses().unknown_date_format,
                py::str("Unable to infer date format for column {}.").format(py::str(sr.attr("name"))));
  }
  return py::str(kDateFormats[found]);
}

// --- shared helpers of the kinds ----------------------------------------------------------------

// Names and the texts made of them stay Python strings: a name may hold characters that UTF-8
// cannot carry (lone surrogates of undecodable bytes).
py::str name_of(py::handle self) { return py::str(self.attr("name")); }

py::object own_column(py::handle self, py::handle df) { return df[self.attr("name")]; }

// --- DateTime ------------------------------------------------------------------------------------

// DateTime(name, children=None, categories=None, nan_freq=None, num_rows=None, unit_meta=None,
//          date_format=None)
const core::Params& date_time_params() {
  static const core::Params params =
      base::dovrel::affine_params().plus({Param("date_format", py::none())});
  return params;
}

// BusDateTime(..., date_format=None, hours_min=None, hours_max=None)
const core::Params& bus_date_time_params() {
  static const core::Params params =
      date_time_params().plus({Param("hours_min", py::none()), Param("hours_max", py::none())});
  return params;
}

py::object part_name(py::handle name, const char* suffix) {
  return py::reinterpret_borrow<py::object>(name).attr("__add__")(py::str(suffix));
}

py::list default_children(py::handle name) {
  py::list children;
  children.append(uses().string(part_name(name, "_dow")));
  for (const char* suffix : {"_day", "_month", "_year"}) {
    children.append(uses().integer(part_name(name, suffix)));
  }
  return children;
}

// The part children are built before the base, so the value checks come first.
void date_time_init(py::object self, const Bound& a) {
  base::dovrel::check_value_args(a);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  py::dict kw = a.kwargs(base::dovrel::affine_params());
  if (a["children"].is_none()) kw["children"] = default_children(a["name"]);
  a.super().attr("__init__")(**kw);
  self.attr("date_format") = a["date_format"];
}

// A known format is never replaced; a column no format fits leaves it unset, and pandas then
// infers one while parsing.
void learn_date_format(py::object self, py::handle df) {
  if (!self.attr("date_format").is_none()) return;
  try {
    self.attr("date_format") = infer_date_format(own_column(self, df));
  } catch (py::error_already_set& e) {
    if (!e.matches(uses().unknown_date_format)) throw;
  }
}

py::list parsed_categories(py::handle self, py::handle parsed) {
  return core::distinct_values(own_column(self, parsed), self.attr("dtype"));
}

py::object date_time_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  learn_date_format(self, df);
  py::object parsed = self.attr("parse_date_values")(df);
  self.attr("categories") = parsed_categories(self, parsed);
  a.super().attr("extract")(parsed);
  return self;
}

// A meta that has learned nothing yet is extracted instead of merged, as every column kind is.
// The union keeps the known categories in their order and appends the new ones in order of
// first appearance; the affine sort then orders them.
py::object date_time_update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  learn_date_format(self, df);
  py::list current;
  try {
    current = self.attr("categories");
    self.attr("nan_freq");
  } catch (py::error_already_set& e) {
    if (!e.matches(uses().not_extracted)) throw;
    self.attr("extract")(df);
    return self;
  }
  py::object parsed = self.attr("parse_date_values")(df);
  py::list both = current;
  both = py::list(both + parsed_categories(self, parsed));
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  self.attr("categories") = py::list(dict_type.attr("fromkeys")(both));
  a.super().attr("update_meta")(parsed);
  return self;
}

// pandas.to_datetime(column, format=date_format, errors="coerce") of an object column of texts
// (None and NaN missing), called once on its distinct texts and spread back natively: what
// pandas makes of a text does not depend on the other texts (its own cache of repeated values
// rests on that).  Nothing when the column holds other values or is too varied to gain, or when
// the texts do not come back as naive datetime64[ns] (offsets): pandas then reads the column.
py::object to_datetime_by_text(py::handle column, py::handle date_format) {
  py::array values = pd::to_numpy(column);
  const int64_t n = static_cast<int64_t>(values.shape(0));
  core::TextGroups groups;
  if (!core::group_str_objects(values, groups, n >= core::kGroupCheckMin ? n / 10 : 0, core::kGroupMaxShare)) {
    return py::object();
  }
  py::object parsed = pd::to_datetime(core::first_objects(values, groups),
                                      py::dict(py::arg("format") = date_format, py::arg("errors") = "coerce"));
  if (pd::dtype_name(parsed) != "datetime64[ns]") return py::object();
  core::Column<int64_t> distinct = core::datetime_column(parsed, label_of(column.attr("name")));
  std::vector<int64_t> ns(static_cast<size_t>(n));
  {
    py::gil_scoped_release release;
    for (int64_t i = 0; i < n; ++i) {
      int64_t code = groups.codes[i];
      ns[i] = code < 0 ? core::kNaT : distinct.data[code];
    }
  }
  return pd::series(core::to_numpy(std::move(ns)).attr("view")("datetime64[ns]"), column.attr("name"),
                    column.attr("index"));
}

// pandas.to_datetime(column, format=date_format, errors="coerce").  A text column with a format
// that pandas reads by strptime (not one of its ISO forms) is read natively by pandas' variant of
// the rules, when every text is ASCII; anything else goes to pandas itself.  A column of periods
// is read as the time each period starts (pandas' own reading gives every row NaT).
py::object to_datetime_coerce(py::handle column, py::handle date_format) {
  if (pd::dtype_name(column).rfind("period[", 0) == 0) return column.attr("dt").attr("to_timestamp")();
  if (!date_format.is_none() && pd::dtype_name(column) == "object" &&
      !uses().format_is_iso(date_format).cast<bool>()) {
    std::optional<core::DateFormat> format;
    try {
      format.emplace(date_format.cast<std::string>(), core::StrptimeRules::Pandas);
    } catch (const std::invalid_argument&) {
      // a directive the matcher does not know: pandas reads it
    }
    if (format) {
      core::DateTexts texts = core::date_texts(column.attr("to_numpy")(), py::none());
      bool ascii = std::all_of(texts.texts.begin(), texts.texts.end(), [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      });
      if (ascii) {
        return pd::series(core::parse_datetime64(*format, texts.texts), column.attr("name"),
                          column.attr("index"));
      }
    }
  }
  if (pd::dtype_name(column) == "object") {
    py::object by_text = to_datetime_by_text(column, date_format);
    if (by_text) return by_text;
  }
  return pd::to_datetime(column, py::dict(py::arg("format") = date_format, py::arg("errors") = "coerce"));
}

py::object date_time_parse_date_values(py::object self, const Bound& a) {
  py::object converted = to_datetime_coerce(own_column(self, a["df"]), self.attr("date_format"));
  // Zoned date-times are read as their wall times: a zone's days, weekdays and hours are those
  // its clocks show (local midnight is no UTC midnight), and the categories and the part columns
  // speak of the same times.
  if (pd::dtype_kind(converted) == 'M') converted = pd::wall_times(converted);
  py::dict columns;
  columns[self.attr("name")] = converted;
  return pd::pandas().attr("DataFrame")(columns);
}

py::object date_time_create_unit_meta(py::object self, const Bound&) {
  py::str name = name_of(self);
  return own().time_delta(part_name(name, "'"), py::arg("unit_meta") = own().time_delta(part_name(name, "''")));
}

// The seven part columns of a parsed column, in the order of kPartSuffixes, as pandas' date-time
// accessors give them (integers, or floats with NaN where a value is NaT; day names, NaN for NaT),
// on the column's index.  A datetime64[ns] column is split natively in one pass.
std::vector<py::object> split_parts(py::handle values, const std::string& name) {
  std::vector<py::object> parts;
  if (pd::dtype_name(values) != "datetime64[ns]") {
    py::object dt = values.attr("dt");
    for (const char* field : kPartFields) parts.push_back(field == nullptr ? dt.attr("day_name")() : dt.attr(field));
    return parts;
  }
  core::Column<int64_t> ns = core::datetime_column(values, name);
  core::DateFields f;
  {
    py::gil_scoped_release release;
    f = core::date_fields(ns.data, ns.size);
  }
  py::object index = values.attr("index");
  py::object np = pd::numpy();
  py::object nan = np.attr("nan");
  static constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
  py::array names(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(ns.size)});
  {
    py::object day_names[7];
    for (int d = 0; d < 7; ++d) day_names[d] = py::str(kDayNames[d]);
    PyObject** items = core::writable_object_cells(names, "day names");
    for (int64_t i = 0; i < ns.size; ++i) {
      PyObject* v = f.missing[i] ? nan.ptr() : day_names[f.weekday[i]].ptr();
      Py_INCREF(v);
      Py_XDECREF(items[i]);
      items[i] = v;
    }
  }
  // pandas' day names of NaT alone come out as floats; so do ours.
  bool all_missing = ns.size > 0 && std::all_of(f.missing.begin(), f.missing.end(), [](uint8_t m) { return m != 0; });
  parts.push_back(pd::series(names, py::none(), index, all_missing ? py::str("float64") : py::object(py::none())));
  for (std::vector<int64_t>* field : {&f.second, &f.minute, &f.hour, &f.day, &f.month, &f.year}) {
    py::object column;
    if (f.any_missing) {
      std::vector<double> as_float(field->begin(), field->end());
      for (int64_t i = 0; i < ns.size; ++i) {
        if (f.missing[i]) as_float[i] = std::numeric_limits<double>::quiet_NaN();
      }
      column = core::to_numpy(std::move(as_float));
      std::vector<int64_t>().swap(*field);
    } else {
      column = core::to_numpy(std::move(*field));
    }
    parts.push_back(pd::series(column, py::none(), index));
  }
  return parts;
}

void date_time_convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::str name = name_of(self);
  py::object values = self.attr("parse_date_values")(df)[self.attr("name")];
  std::vector<py::object> parts = split_parts(values, label_of(name));
  // The frame keeps a copy of each part: ours is let go at once, so only one is held twice.
  for (size_t i = 0; i < parts.size(); ++i) {
    pd::set_column(df, part_name(name, kPartSuffixes[i]), parts[i]);
    parts[i] = py::object();
  }
  py::list own;
  own.append(self.attr("name"));
  pd::drop_columns(df, own);
}

// Rows are chosen by position, so a repeated index label cannot pull in another row's parts.
// Parts as the split makes them are assembled natively; anything else (other dtypes, hours past
// 23, invalid dates) goes to pandas' assembly, which decides or fails.
void date_time_revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::str name = name_of(self);
  py::object np = pd::numpy();
  std::vector<py::object> columns;
  for (const char* field : {"year", "month", "day", "hour", "minute", "second"}) {
    columns.push_back(df[part_name(name, (std::string("_") + field).c_str())].attr("to_numpy")());
  }
  py::array rows = py::reinterpret_borrow<py::array>(
      np.attr("ascontiguousarray")(pd::pandas().attr("notna")(columns[0]), "bool"));
  const int64_t n = pd::length(df);
  bool numeric = true;
  for (const py::object& c : columns) numeric = numeric && std::string("iuf").find(pd::dtype_kind(c)) != std::string::npos;
  py::object values;
  if (numeric) {
    // The split's own int64 and float64 buffers are read in place; other numbers as float64.
    std::vector<py::array> held;
    std::vector<core::PartColumn> parts(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string dtype = pd::dtype_name(columns[i]);
      const bool own = dtype == "int64" || dtype == "float64";
      held.push_back(py::reinterpret_borrow<py::array>(
          own ? np.attr("ascontiguousarray")(columns[i]) : np.attr("ascontiguousarray")(columns[i], "float64")));
      if (own && dtype == "int64") {
        parts[i].i = static_cast<const int64_t*>(held.back().data());
      } else {
        parts[i].f = static_cast<const double*>(held.back().data());
      }
    }
    std::vector<int64_t> out;
    bool done;
    {
      py::gil_scoped_release release;
      done = core::assemble_datetimes(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                                      static_cast<const bool*>(rows.data()), n, out);
    }
    if (done) values = core::to_numpy(std::move(out)).attr("view")("datetime64[ns]");
  }
  if (!values) {
    py::dict parts;
    const char* fields[] = {"year", "month", "day", "hour", "minute", "second"};
    for (size_t i = 0; i < 6; ++i) parts[fields[i]] = columns[i][rows];
    py::object assembled = pd::to_datetime(pd::pandas().attr("DataFrame")(parts)).attr("to_numpy")();
    values = np.attr("full")(n, np.attr("datetime64")("NaT", "ns"));
    values.attr("__setitem__")(rows, assembled);
  }
  pd::set_column(df, self.attr("name"), values);
  py::list gone;
  for (const char* suffix : {"_dow", "_day", "_month", "_year", "_hour", "_minute", "_second"}) {
    gone.append(part_name(name, suffix));
  }
  pd::drop_columns(df, gone);
}

py::object date_time_unit_meta(py::object self) {
  py::object unit = self.attr("_unit_meta");
  if (unit.is_none()) {
    core::raise(uses().not_extracted, py::str(kUnitMetaNotExtracted).format(name_of(self)));
  }
  return unit;
}

py::object date_time_create_index(py::object self, const Bound& a) {
  py::object index = pd::pandas().attr("Index")(own_column(self, a["df"]));
  return pd::to_datetime(index, py::dict(py::arg("format") = self.attr("date_format")));
}

py::object date_time_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  d["date_format"] = self.attr("date_format");
  return d;
}

// The fields every date-time reader takes from a stored dictionary; the unit meta is rebuilt
// among TimeDelta and its derived classes only.
py::dict date_time_fields(const py::dict& d) {
  py::dict kw;
  kw["name"] = core::required_key(d, "name");
  kw["children"] = uses().value_meta.attr("children_from_dict")(d);
  kw["num_rows"] = core::optional_key(d, "num_rows");
  kw["nan_freq"] = core::optional_key(d, "nan_freq");
  kw["categories"] = core::optional_key(d, "categories");
  py::object unit = core::optional_key(d, "unit_meta");
  if (!unit.is_none()) {
    py::dict ud = core::dict_arg(unit);
    unit = own().time_delta.attr("from_name_and_dict")(core::required_key(ud, "class_name"), ud);
  }
  kw["unit_meta"] = unit;
  kw["date_format"] = core::optional_key(d, "date_format");
  return kw;
}

py::object date_time_from_dict(py::object cls, const Bound& a) {
  return cls(**date_time_fields(core::dict_arg(a["d"])));
}

// --- BusDateTime ---------------------------------------------------------------------------------

// Every argument is checked before the base builds anything.
void bus_date_time_init(py::object self, const Bound& a) {
  base::dovrel::check_value_args(a);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["hours_min"], "hours_min", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["hours_max"], "hours_max", PyType::Int, /*none_ok=*/true);
  a.super().attr("__init__")(**a.kwargs(date_time_params()));
  self.attr("hours_min") = a["hours_min"];
  self.attr("hours_max") = a["hours_max"];
}

py::object bus_date_time_parse_date_values(py::object self, const Bound& a) {
  py::object parsed = a.super().attr("parse_date_values")(a["df"]);
  py::object np = pd::numpy();
  py::object days = own_column(self, parsed).attr("to_numpy")().attr("astype")("M8[D]");
  if (!np.attr("is_busday")(days).attr("all")().cast<bool>()) core::raise_value_error(kBusinessDaysOnly);
  return parsed;
}

py::object bus_date_time_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  d["hours_min"] = self.attr("hours_min");
  d["hours_max"] = self.attr("hours_max");
  return d;
}

py::object bus_date_time_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::dict kw = date_time_fields(d);
  kw["hours_min"] = core::optional_key(d, "hours_min");
  kw["hours_max"] = core::optional_key(d, "hours_max");
  return cls(**kw);
}

}  // namespace

PYBIND11_MODULE(datetime, m) {
  const Uses& use = uses();
  py::module_ np = py::module_::import("numpy");

  py::tuple formats(std::size(kDateFormats));
  for (size_t i = 0; i < std::size(kDateFormats); ++i) formats[i] = py::str(kDateFormats[i]);
  m.attr("DATE_FORMATS") = formats;
  py::list missing;
  for (const char* text : kMissingValueFormats) missing.append(py::str(text));
  m.attr("MISSING_VALUE_FORMATS") = missing;

  py::object TypeVar = py::module_::import("typing").attr("TypeVar");
  m.attr("DateType") = TypeVar("DateType", py::arg("bound") = "DateTime", py::arg("covariant") = true);

  // TimeDelta keeps Scale's constructor.
  core::ClassBuilder time_delta(m, "TimeDelta", {use.scale[np.attr("timedelta64")]},
                                "Column metadata of time deltas; the unit metadata of date-times.");
  time_delta.attr("dtype", py::str("timedelta64[ns]")).attr("_precision", np.attr("timedelta64")(1, "ns"));
  py::object time_delta_cls = time_delta.finish();
  own().time_delta = time_delta_cls;

  core::ClassBuilder time_delta_day(m, "TimeDeltaDay", {time_delta_cls},
                                    "Column metadata of time deltas in whole days.");
  time_delta_day.attr("dtype", py::str("timedelta64[D]")).attr("_precision", np.attr("timedelta64")(1, "D"));
  time_delta_day.finish();

  core::ClassBuilder date_time(m, "DateTime", {use.affine[np.attr("datetime64")]},
                               "Column metadata of values read as date-times, with their format.");
  date_time.attr("dtype", py::str("datetime64[ns]"))
      .def("__init__", date_time_params(), date_time_init)
      .def("extract", {Param("df")}, date_time_extract)
      .def("parse_date_values", {Param("df")}, date_time_parse_date_values)
      .def("update_meta", {Param("df")}, date_time_update_meta)
      .def("_create_unit_meta", {}, date_time_create_unit_meta)
      .def("convert_df_for_children", {Param("df")}, date_time_convert_df_for_children)
      .def("revert_df_from_children", {Param("df")}, date_time_revert_df_from_children)
      .def_property("unit_meta", date_time_unit_meta)
      .def("create_index", {Param("df")}, date_time_create_index)
      .def("to_dict", {}, date_time_to_dict)
      .def_classmethod("from_dict", {Param("d")}, date_time_from_dict);
  py::object date_time_cls = date_time.finish();

  core::ClassBuilder bus_date_time(m, "BusDateTime", {date_time_cls},
                                   "Date-time metadata of a column of business days only.");
  bus_date_time.attr("dtype", py::str("datetime64[ns]"))
      .def("__init__", bus_date_time_params(), bus_date_time_init)
      .def("parse_date_values", {Param("df")}, bus_date_time_parse_date_values)
      .def("to_dict", {}, bus_date_time_to_dict)
      .def_classmethod("from_dict", {Param("d")}, bus_date_time_from_dict);
  bus_date_time.finish();

  core::def_function(m, "get_date_format", {Param("sr")}, nullptr,
                     [](const Bound& a) { return infer_date_format(a["sr"]); });
}

}  // namespace orvane::metadata::value::datetime
