// The time-extraction mask: each date-time of its column is replaced by one part of it (the year
// unless another part is named), which cannot be undone.  A Python-level class on `Transformer`.
// Texts of the two ISO shapes and datetime64[ns] columns are read and split natively, as pandas'
// `to_datetime` and date-time accessor read and split them; every other column goes to pandas.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::brevin {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object non_invertible = core::use("orvane.transformer.base", "NonInvertibleTransformError");
  py::object get_date_format = core::use("orvane.metadata.value.datetime", "get_date_format");
  py::object format_is_iso = core::use("pandas._libs.tslibs.parsing", "format_is_iso");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

// --- the parts ---------------------------------------------------------------------------------

enum class Part {
  Year, Month, Day, Hour, Minute, Second, Microsecond, Nanosecond, DayOfWeek, DayOfYear, Quarter,
  DaysInMonth, IsMonthStart, IsMonthEnd, IsQuarterStart, IsQuarterEnd, IsYearStart, IsYearEnd,
  IsLeapYear
};

struct PartName {
  const char* name;
  Part part;
};

// The parts a user may name, under pandas' accessor names.  Anything else the accessor offers
// (strftime, tz_localize, date, freq, ...) would write objects that are no part of a date into
// the column.
constexpr PartName kParts[] = {
    {"year", Part::Year},
    {"month", Part::Month},
    {"day", Part::Day},
    {"hour", Part::Hour},
    {"minute", Part::Minute},
    {"second", Part::Second},
    {"microsecond", Part::Microsecond},
    {"nanosecond", Part::Nanosecond},
    {"dayofweek", Part::DayOfWeek},
    {"day_of_week", Part::DayOfWeek},
    {"weekday", Part::DayOfWeek},
    {"dayofyear", Part::DayOfYear},
    {"day_of_year", Part::DayOfYear},
    {"quarter", Part::Quarter},
    {"days_in_month", Part::DaysInMonth},
    {"daysinmonth", Part::DaysInMonth},
    {"is_month_start", Part::IsMonthStart},
    {"is_month_end", Part::IsMonthEnd},
    {"is_quarter_start", Part::IsQuarterStart},
    {"is_quarter_end", Part::IsQuarterEnd},
    {"is_year_start", Part::IsYearStart},
    {"is_year_end", Part::IsYearEnd},
    {"is_leap_year", Part::IsLeapYear},
};

const PartName* find_part(const std::string& name) {
  for (const PartName& p : kParts) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string part_list() {
  std::string out;
  for (const PartName& p : kParts) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

Part checked_part(py::handle portion) {
  const PartName* p = find_part(py::str(portion).cast<std::string>());
  if (p == nullptr) {
    core::raise_value_error(core::format("portion %s is no part of a date-time; expected one of %s",
                                         core::repr_cut(portion).c_str(), part_list().c_str()));
  }
  return p->part;
}

bool is_flag(Part p) { return p >= Part::IsMonthStart; }

// --- calendar arithmetic (proleptic Gregorian, as datetime64 counts) ----------------------------

constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The part of one date-time given as nanoseconds since the epoch.
int64_t part_of(int64_t ns, Part part) {
  const int64_t days = floor_div(ns, kNsPerDay);
  const int64_t in_day = ns - days * kNsPerDay;
  switch (part) {
    case Part::Hour: return in_day / 3600000000000LL;
    case Part::Minute: return in_day / 60000000000LL % 60;
    case Part::Second: return in_day / 1000000000LL % 60;
    case Part::Microsecond: return in_day / 1000 % 1000000;
    case Part::Nanosecond: return in_day % 1000;
    case Part::DayOfWeek: return ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Monday is 0
    default: break;
  }
  int64_t y, m, d;
  civil_from_days(days, y, m, d);
  switch (part) {
    case Part::Year: return y;
    case Part::Month: return m;
    case Part::Day: return d;
    case Part::DayOfYear: return days - days_from_civil(y, 1, 1) + 1;
    case Part::Quarter: return (m - 1) / 3 + 1;
    case Part::DaysInMonth: return days_in_month(y, m);
    case Part::IsMonthStart: return d == 1;
    case Part::IsMonthEnd: return d == days_in_month(y, m);
    case Part::IsQuarterStart: return d == 1 && (m - 1) % 3 == 0;
    case Part::IsQuarterEnd: return d == days_in_month(y, m) && m % 3 == 0;
    case Part::IsYearStart: return m == 1 && d == 1;
    case Part::IsYearEnd: return m == 12 && d == 31;
    case Part::IsLeapYear: return leap(y);
    default: return 0;
  }
}

// The part of every row, as pandas' accessor gives it: int64 for numbers (float64 with NaN once a
// row is NaT), bool for the flags (false where NaT).
py::array parts_of(const int64_t* ns, int64_t n, Part part) {
  bool any_nat = false;
  for (int64_t i = 0; i < n && !any_nat; ++i) any_nat = ns[i] == core::kNaT;
  if (is_flag(part)) {
    std::vector<uint8_t> out(n);
    for (int64_t i = 0; i < n; ++i) out[i] = ns[i] != core::kNaT && part_of(ns[i], part) != 0;
    return core::to_numpy_bool(std::move(out));
  }
  if (any_nat) {
    std::vector<double> out(n);
    for (int64_t i = 0; i < n; ++i) {
      out[i] = ns[i] == core::kNaT ? std::nan("") : static_cast<double>(part_of(ns[i], part));
    }
    return core::to_numpy(std::move(out));
  }
  std::vector<int64_t> out(n);
  for (int64_t i = 0; i < n; ++i) out[i] = part_of(ns[i], part);
  return core::to_numpy(std::move(out));
}

// --- reading the column -----------------------------------------------------------------------

// Nanoseconds of a text "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS" (a valid
// date, a time within the day, a year datetime64[ns] holds with room to spare); false for any
// other text.  pandas' ISO parser reads these to the same instants.
bool iso_text_ns(const char* t, Py_ssize_t len, int64_t& ns) {
  if (len != 10 && len != 19) return false;
  auto digits = [t](int at, int count, int64_t& out) {
    out = 0;
    for (int i = at; i < at + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' || !digits(8, 2, day)) return false;
  if (len == 19 && ((t[10] != ' ' && t[10] != 'T') || !digits(11, 2, hour) || t[13] != ':' ||
                    !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second))) {
    return false;
  }
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  ns = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
  ns *= 1000000000LL;
  return true;
}

// The column as nanoseconds, when every cell is an ISO text of the shapes above or missing; an
// empty result otherwise (the column then goes to pandas).
bool read_iso_texts(py::handle column, std::vector<int64_t>& ns) {
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return false;
  const int64_t n = values.size();
  const core::ObjectCells cells = core::object_cells(values, core::column_label(column.attr("name")));
  const core::MissingMarkers missing;
  ns.resize(n);
  for (int64_t i = 0; i < n; ++i) {
    PyObject* v = cells[i];
    if (PyUnicode_Check(v) && PyUnicode_IS_ASCII(v)) {
      if (!iso_text_ns(static_cast<const char*>(PyUnicode_DATA(v)), PyUnicode_GET_LENGTH(v), ns[i])) return false;
    } else if (missing(v)) {
      ns[i] = core::kNaT;
    } else {
      return false;
    }
  }
  return true;
}

// pandas.to_datetime(column, format=date_format).<portion>, errors raised, column unchanged.
// pandas 1.5 reads every column with an ISO format (or none) by its ISO parser, so the native
// reading serves exactly those.
py::object extract(py::handle column, py::handle date_format, py::handle portion, Part part) {
  const std::string dtype = pd::dtype_name(column);
  py::object parsed;
  if (dtype == "datetime64[ns]") {
    parsed = py::reinterpret_borrow<py::object>(column);
  } else if (pd::count_na(column) == pd::length(column)) {
    // A column nobody filled holds no date-time, whatever its type: its parts are missing, as
    // those of a date-time column's missing cells are.
    parsed = pd::series(py::none(), column.attr("name"), column.attr("index"), py::str("datetime64[ns]"));
  } else if (dtype == "object" && (date_format.is_none() || core::truth(uses().format_is_iso(date_format)))) {
    std::vector<int64_t> ns;
    if (read_iso_texts(column, ns)) {
      return pd::series(parts_of(ns.data(), static_cast<int64_t>(ns.size()), part), column.attr("name"),
                        column.attr("index"));
    }
  }
  // Periods are read as the time each one starts: pandas' to_datetime refuses them.
  if (!parsed && dtype.rfind("period[", 0) == 0) parsed = column.attr("dt").attr("to_timestamp")();
  if (!parsed) parsed = pd::to_datetime(column, py::dict(py::arg("format") = date_format));
  if (pd::dtype_name(parsed) != "datetime64[ns]") return parsed.attr("dt").attr(portion);
  core::Column<int64_t> ns = core::datetime_column(parsed, core::column_label(column.attr("name")));
  return pd::series(parts_of(ns.data, ns.size, part), parsed.attr("name"), parsed.attr("index"));
}

// --- the mask ------------------------------------------------------------------------------------

const core::Params& mask_params() {
  static const core::Params params =
      transformer::base::transformer_params().plus({Param("portion", py::none()), Param("date_format", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  core::check_arg(a["portion"], "portion", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  py::object portion = a["portion"];
  if (portion.is_none() || py::len(portion) == 0) portion = py::str("year");
  checked_part(portion);
  self.attr("portion") = portion;
  self.attr("date_format") = a["date_format"];
  a.super().attr("__init__")(py::arg("name") = a["name"]);
}

py::object mask_fit(py::object self, const Bound& a) {
  if (py::object(self.attr("date_format")).is_none()) {
    self.attr("date_format") = uses().get_date_format(a["df"][self.attr("name")]);
  }
  return a.super().attr("fit")(a["df"]);
}

// The new column exists before it replaces the old one, so a failure leaves the frame as it was.
py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object portion = self.attr("portion");
  const Part part = checked_part(portion);
  py::object column = df[name];
  pd::set_column(df, name, extract(column, self.attr("date_format"), portion, part));
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  d["date_format"] = self.attr("date_format");
  d["portion"] = self.attr("portion");
  return d;
}

py::object mask_from_dict(py::object, const Bound& a) {
  py::object get = a["d"].attr("get");
  py::object portion = get("portion");
  py::object date_format = get("date_format");
  py::object name = a["d"][py::str("name")];
  return own().mask(name, py::arg("portion") = portion, py::arg("date_format") = date_format);
}

}  // namespace

PYBIND11_MODULE(brevin, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "TimeExtractionMask", {u.transformer},
                       "Replaces each date-time of one column by one part of it, the year by default.");
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(mask_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(),
               [](py::object, const Bound&) -> py::object { core::raise_bare(uses().non_invertible); });
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::brevin
