// The date transformers: a date-time column as the time elapsed since a start date in a unit
// (`DateToNumericTransformer`), as business days plus a fraction of a working window
// (`BusDateToNumericTransformer`), as encoded hour, weekday, day and month columns
// (`DateCategoricalTransformer`), and the chain of these with a scaler that the transformer
// factory builds for a date-time column (`DateTransformer`), whose inverse writes the dates back
// as texts in the column's format.  Python-level classes; the arithmetic runs natively on the
// datetime64[ns] buffers (dates.h), texts are read by the date-time metadata's parser.
#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/transformer/base.h"
#include "orvane/transformer/child/date_texts.h"
#include "orvane/transformer/child/dates.h"

namespace orvane::transformer::child::date {
namespace {


const char* const kParts[] = {"_hour", "_dow", "_day", "_month"};
// The most codes each part can take: the categories a part is fitted on are a subset of these,
// so its codes never pass the count.
constexpr int64_t kPartCodes[] = {24, 7, 31, 12};

struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object sequential = core::use(base::kModule, "SequentialTransformer");
  py::object not_fit = core::use(base::kExceptions, "TransformerNotFitError");
  py::object get_date_format = core::use("orvane.metadata.value.datetime", "get_date_format");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");  // its parser of date texts
  py::object bus_date_time = core::use("orvane.metadata.value.datetime", "BusDateTime");
  py::object config = core::use("orvane.config", "DateTransformerConfig");
  py::object categorical = core::use("orvane.transformer.child.categorical", "CategoricalTransformer");
  py::object quantile = core::use("orvane.transformer.child.quantile", "QuantileTransformer");
  py::object scaler = core::use("orvane.transformer.child.tovric", "StandardScaler");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Its own classes, for the children the chain builds.
struct Own {
  py::object to_numeric, bus_to_numeric, categorical;
};
Own& own() { return core::held<Own>(); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }
py::str class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

// --- columns -------------------------------------------------------------------------------------

bool is_datetime(py::handle column) { return pd::dtype_kind(column) == 'M'; }

// A column read as date-times: unchanged when it holds date-times already, else the metadata's
// reading of texts (pandas.to_datetime with the format and errors="coerce", native for strptime
// formats): values that do not parse become NaT.  Without a format pandas infers one.
py::object parsed(py::handle column, py::handle date_format) {
  if (is_datetime(column)) return py::reinterpret_borrow<py::object>(column);
  if (date_format.is_none()) return pd::to_datetime(column, py::dict(py::arg("errors") = "coerce"));
  return date_texts::parse(column, date_format, uses().date_time);
}

core::Column<int64_t> nanoseconds(py::handle column, py::handle name) {
  return core::datetime_column(column, text(name));
}

// A column's numbers as float64, missing values NaN.
core::Column<double> numbers(py::handle column, py::handle name) {
  return core::float64_column(pd::to_float64(column), core::column_label(name));
}

py::object datetime_series(std::vector<int64_t>&& ns, py::handle name, py::handle index) {
  return pd::series(core::to_numpy(std::move(ns)).attr("view")("datetime64[ns]"), name, index);
}

// --- the start date and the unit -----------------------------------------------------------------

// The start date in nanoseconds: NaT stays NaT; anything pandas reads as one naive time stamp
// (a Timestamp, datetime, numpy.datetime64) is taken; none is "not known" and is the caller's to
// refuse.
std::optional<int64_t> start_ns(py::handle self) {
  py::object start = self.attr("start_date");
  if (start.is_none()) return std::nullopt;
  py::object ts = pd::timestamp(start);
  if (ts.is(pd::nat())) return dates::kNaT;
  if (!ts.attr("tz").is_none()) {
    core::raise_type_error("start_date must be a naive date-time, got " + text(py::repr(start)));
  }
  return ts.attr("value").cast<int64_t>();
}

struct Unit {
  int64_t ns;
  int precision;
};

// One unit in nanoseconds as pandas reads a time-delta unit name (none is the nanosecond), and
// the decimals to which pandas rounds a fraction of it; a name pandas refuses fails here with
// pandas' error.
Unit unit_of(py::handle self) {
  py::object unit = self.attr("unit");
  py::object one = pd::pandas().attr("to_timedelta")(1, py::arg("unit") = unit);  // pandas' reading of the name
  const int64_t ns = one.attr("value").cast<int64_t>();
  const int precision = ns >= 1000000000LL ? 9 : static_cast<int>(std::lround(std::log10(static_cast<double>(ns))));
  return {ns, precision};
}

// --- DateToNumericTransformer --------------------------------------------------------------------

const core::Params& to_numeric_params() {
  static const core::Params p = base::transformer_params().plus(
      {Param("unit", py::str("days")), Param("start_date", py::none()), Param("date_format", py::none())});
  return p;
}

const core::Params& bus_params() {
  static const core::Params p = to_numeric_params().before(
      "date_format", {Param("hours_min", py::int_(0)), Param("hours_max", py::int_(24))});
  return p;
}

void to_numeric_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["unit"], "unit", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(a["name"]);
  self.attr("date_format") = a["date_format"];
  self.attr("unit") = a["unit"];
  self.attr("start_date") = a["start_date"];
}

py::object to_numeric_repr(py::object self) {
  return py::str("{}(name=\"{}\", date_format=\"{}\", unit=\"{}\", start_date={})")
      .format(class_name(self), self.attr("name"), self.attr("date_format"), self.attr("unit"),
              self.attr("start_date"));
}

// The earliest date-time of a column, NaT when it holds none.
py::object earliest(py::handle column, py::handle name) {
  core::Column<int64_t> ns = nanoseconds(column, name);
  int64_t lo = dates::kNaT;
  for (int64_t v : ns) {
    if (v != dates::kNaT && (lo == dates::kNaT || v < lo)) lo = v;
  }
  if (lo == dates::kNaT) return pd::nat();
  return pd::timestamp(py::int_(lo));
}

// The name of the coarsest grain every value of a date-time column sits on (dates::Grain), none
// for a column finer than microseconds, without values, or read as anything but naive date-times.
py::object granularity(py::handle column, py::handle name) {
  if (pd::dtype_name(column) != "datetime64[ns]") return py::none();
  core::Column<int64_t> ns = nanoseconds(column, name);
  dates::Grain grain;
  {
    py::gil_scoped_release release;
    grain = dates::grain_of(ns.data, ns.size);
  }
  if (grain == dates::Grain::kNone) return py::none();
  return py::str(dates::grain_name(grain));
}

// The fitted grain, none before a fit (and for a transformer stored before it was learned).
std::optional<dates::Grain> fitted_grain(py::handle self) {
  py::object name = self.attr("granularity");
  if (name.is_none()) return std::nullopt;
  std::optional<dates::Grain> grain = PyUnicode_Check(name.ptr()) ? dates::grain_named(text(name)) : std::nullopt;
  if (!grain) {
    core::raise_value_error("granularity must be None or one of 'microsecond', 'millisecond', 'second', 'minute', "
                            "'hour', 'day', 'month', 'year', got " + core::repr_cut(name));
  }
  return grain;
}

// The date format and start date are learned together and stored only once both are known, so
// a fit that fails leaves the transformer as it was.
py::object to_numeric_fit(py::object self, const Bound& a) {
  py::object name = self.attr("name");
  py::object column = pd::column(a["df"], name);
  py::object date_format = self.attr("date_format");
  if (date_format.is_none()) date_format = uses().get_date_format(column);
  py::object dated = parsed(column, date_format);
  py::object start = self.attr("start_date");
  if (start.is_none()) start = earliest(dated, name);
  py::object grain = granularity(dated, name);
  self.attr("date_format") = date_format;
  self.attr("start_date") = start;
  self.attr("granularity") = grain;
  return a.super().attr("fit")(a["df"]);
}

// Everything that can refuse a call is checked before the caller's frame is touched.
[[noreturn]] void raise_no_start(py::handle self) {
  core::raise(PyExc_TypeError,
              py::str("{} has no start date: fit it or give one.").format(py::str(self)));
}

// What a transform or its inverse works on: the caller's frame, the column and its name, the
// start date in nanoseconds and the unit, read in this order (the first refusal wins).
struct NumericCall {
  py::object df, name, column;
  int64_t start;
  Unit unit;
};

NumericCall numeric_call(py::handle self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  std::optional<int64_t> start = start_ns(self);
  if (!start) raise_no_start(self);
  return {df, name, column, *start, unit_of(self)};
}

py::object to_numeric_transform(py::object self, const Bound& a) {
  auto [df, name, column, start, unit] = numeric_call(self, a);
  column = parsed(column, self.attr("date_format"));
  core::Column<int64_t> ns = nanoseconds(column, name);
  std::vector<double> out(static_cast<size_t>(ns.size));
  {
    py::gil_scoped_release release;
    dates::to_numbers(ns.data, ns.size, start, unit.ns, out.data());
  }
  pd::set_column(df, name, pd::series(core::to_numpy(std::move(out)), name, df.attr("index")));
  return df;
}

py::object to_numeric_inverse(py::object self, const Bound& a) {
  auto [df, name, column, start, unit] = numeric_call(self, a);
  const std::optional<dates::Grain> grain = fitted_grain(self);
  core::Column<double> x = numbers(column, name);
  std::vector<int64_t> out(static_cast<size_t>(x.size));
  {
    py::gil_scoped_release release;
    dates::from_numbers(x.data, x.size, start, unit.ns, unit.precision, out.data());
    if (grain) dates::round_to_grain(out.data(), x.size, *grain, /*down=*/false);
  }
  pd::set_column(df, name, datetime_series(std::move(out), name, df.attr("index")));
  return df;
}

// The earliest date-time of a date-time metadata as a time stamp, none without categories.
py::object meta_start(py::handle meta) {
  py::object lo = meta.attr("min");
  if (lo.is_none()) return py::none();
  if (py::hasattr(lo, "item")) lo = lo.attr("item")();
  return pd::timestamp(lo);
}

py::object meta_format(py::handle meta) {
  return py::hasattr(meta, "date_format") ? py::object(meta.attr("date_format")) : py::none();
}

py::object to_numeric_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  py::object start = meta_start(meta);
  return cls(meta.attr("name"), py::arg("start_date") = start, py::arg("date_format") = meta_format(meta));
}

// --- BusDateToNumericTransformer -----------------------------------------------------------------

void bus_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["hours_min"], "hours_min", PyType::Int);
  core::check_arg(a["hours_max"], "hours_max", PyType::Int);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  // An empty or reversed window has no length to measure a day by: nothing could be inverted.
  if (a["hours_max"].cast<int64_t>() <= a["hours_min"].cast<int64_t>()) {
    core::raise(PyExc_ValueError,
                py::str("hours_max ({}) must be greater than hours_min ({}).").format(a["hours_max"], a["hours_min"]));
  }
  a.super().attr("__init__")(a["name"], py::arg("unit") = a["unit"], py::arg("start_date") = a["start_date"]);
  self.attr("hours_min") = a["hours_min"];
  self.attr("hours_max") = a["hours_max"];
  self.attr("date_format") = a["date_format"];
}

dates::Window window_of(py::handle self) {
  return {py::int_(self.attr("hours_min")).cast<int64_t>(), py::int_(self.attr("hours_max")).cast<int64_t>()};
}

[[noreturn]] void raise_not_fit() { core::raise_bare(uses().not_fit); }

py::object bus_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  std::optional<int64_t> start = start_ns(self);
  if (!start) raise_not_fit();
  const dates::Window w = window_of(self);
  column = parsed(column, self.attr("date_format"));
  core::Column<int64_t> ns = nanoseconds(column, name);
  std::vector<double> out(static_cast<size_t>(ns.size), NAN);
  {
    py::gil_scoped_release release;
    if (*start != dates::kNaT) dates::bus_to_numbers(ns.data, ns.size, *start, w, out.data());
  }
  pd::set_column(df, name, pd::series(core::to_numpy(std::move(out)), name, df.attr("index")));
  return df;
}

py::object bus_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  std::optional<int64_t> start = start_ns(self);
  if (!start) raise_not_fit();
  const dates::Window w = window_of(self);
  const std::optional<dates::Grain> grain = fitted_grain(self);
  core::Column<double> x = numbers(pd::column(df, name), name);
  std::vector<int64_t> out(static_cast<size_t>(x.size), dates::kNaT);
  {
    py::gil_scoped_release release;
    if (*start != dates::kNaT) {
      dates::bus_from_numbers(x.data, x.size, *start, w, out.data());
      // Down, so that a time inside the working window stays on its business day.
      if (grain) dates::round_to_grain(out.data(), x.size, *grain, /*down=*/true);
    }
  }
  pd::set_column(df, name, datetime_series(std::move(out), name, df.attr("index")));
  return df;
}

// --- DateCategoricalTransformer ------------------------------------------------------------------

py::list part_names(py::handle name) {
  py::list out;
  for (const char* suffix : kParts) out.append(py::str(name) + py::str(suffix));
  return out;
}

void categorical_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("date_format") = a["date_format"];
  py::list encoders;
  for (py::handle part : part_names(a["name"])) encoders.append(uses().categorical(part));
  self.attr("_transformer") = uses().sequential(py::arg("name") = "date", py::arg("transformers") = encoders);
}

py::object categorical_repr(py::object self) {
  return py::str("{}(name=\"{}\", date_format=\"{}\")")
      .format(class_name(self), self.attr("name"), self.attr("date_format"));
}

// The four parts of a column, as pandas' accessor gives them: whole numbers (int64), or float64
// with NaN where a date is missing.  Texts are read as the transform reads them: a value that
// does not parse is a missing date.  The parts are written into one (4, n) block, which the
// frame takes without a copy.
template <class T>
void fill_parts(const core::Column<int64_t>& ns, T* out, T missing) {
  const int64_t n = ns.size;
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == dates::kNaT) {
      out[i] = out[n + i] = out[2 * n + i] = out[3 * n + i] = missing;
      continue;
    }
    const dates::Civil c = dates::civil(ns[i]);
    out[i] = static_cast<T>(c.hour);
    out[n + i] = static_cast<T>(c.weekday);
    out[2 * n + i] = static_cast<T>(c.day);
    out[3 * n + i] = static_cast<T>(c.month);
  }
}

py::object split_datetime(py::object self, const Bound& a) {
  py::object col = a["col"];
  py::object name = col.attr("name");
  col = parsed(col, self.attr("date_format"));
  core::Column<int64_t> ns = nanoseconds(col, name);
  bool any_missing = false;
  for (int64_t v : ns) any_missing = any_missing || v == dates::kNaT;
  const std::vector<py::ssize_t> shape{4, static_cast<py::ssize_t>(ns.size)};
  py::array block;
  if (any_missing) {
    py::array_t<double> out(shape);
    double* o = out.mutable_data();
    {
      py::gil_scoped_release release;
      fill_parts<double>(ns, o, NAN);
    }
    block = out;
  } else {
    py::array_t<int64_t> out(shape);
    int64_t* o = out.mutable_data();
    {
      py::gil_scoped_release release;
      fill_parts<int64_t>(ns, o, 0);
    }
    block = out;
  }
  return pd::frame_of_block(block, part_names(name), col.attr("index"));
}

py::object categorical_fit(py::object self, const Bound& a) {
  py::object column = pd::column(a["df"], self.attr("name"));
  if (self.attr("date_format").is_none()) self.attr("date_format") = uses().get_date_format(column);
  py::object parts = self.attr("split_datetime")(column);
  self.attr("_transformer").attr("fit")(parts);
  return a.super().attr("fit")(parts);
}

py::object categorical_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  if (!is_datetime(column)) {
    column = parsed(column, self.attr("date_format"));
    pd::set_column(df, name, column);
  }
  py::object parts = self.attr("split_datetime")(column);
  for (py::handle part : pd::column_names(parts)) pd::set_column(df, part, pd::column(parts, part));
  return self.attr("_transformer").attr("transform")(df);
}

py::object categorical_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list present;
  for (py::handle part : part_names(self.attr("name"))) {
    if (pd::has_column(df, part)) present.append(part);
  }
  if (py::len(present) > 0) pd::drop_columns(df, present);
  return df;
}

py::object categorical_from_meta(py::object cls, const Bound& a) {
  return cls(a["meta"].attr("name"), meta_format(a["meta"]));
}

// The date-time column as it was (the number after it is the chain's), then each part's codes.
py::list categorical_outputs(py::object self) {
  py::object name = self.attr("name");
  py::list out;
  out.append(base::values_output(name));
  py::list parts = part_names(name);
  for (size_t i = 0; i < parts.size(); ++i) out.append(base::categorical_output(py::object(parts[i]), kPartCodes[i]));
  return out;
}

// --- DateTransformer -----------------------------------------------------------------------------

const core::Params& chain_params() {
  static const core::Params p = base::transformer_params().plus(
      {Param("start_date", py::none()), Param("config", py::none()),
       Param("business_dates_only", py::bool_(false)), Param("hours_min", py::int_(0)),
       Param("hours_max", py::int_(24)), Param("date_format", py::none())});
  return p;
}

void chain_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["hours_min"], "hours_min", PyType::Int);
  core::check_arg(a["hours_max"], "hours_max", PyType::Int);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  const Uses& u = uses();
  py::object config = a["config"].is_none() ? u.config() : a["config"];
  py::object name = a["name"];
  py::list children;
  if (!core::truth(config.attr("continuous_only_dates"))) {
    children.append(own().categorical(py::arg("name") = name, py::arg("date_format") = a["date_format"]));
  }
  py::object numeric;
  if (core::truth(a["business_dates_only"])) {
    numeric = own().bus_to_numeric(py::arg("name") = name, py::arg("unit") = config.attr("unit"),
                                   py::arg("start_date") = a["start_date"], py::arg("hours_min") = a["hours_min"],
                                   py::arg("hours_max") = a["hours_max"], py::arg("date_format") = a["date_format"]);
  } else {
    numeric = own().to_numeric(py::arg("name") = name, py::arg("unit") = config.attr("unit"),
                               py::arg("start_date") = a["start_date"], py::arg("date_format") = a["date_format"]);
  }
  py::object scaler;
  if (core::truth(config.attr("quantile"))) {
    scaler = u.quantile(py::arg("name") = name, py::arg("config") = config.attr("quantile_transformer_config"));
  } else {
    scaler = u.scaler(py::arg("name") = name, py::arg("config") = config.attr("tovric_transformer_config"));
  }
  children.append(numeric);
  children.append(scaler);
  a.super().attr("__init__")(name, py::arg("transformers") = children);
}

// The restored date-times rounded to the finest unit the format shows: what the texts stand for.
std::vector<int64_t> rounded(py::handle column, const std::string& format, py::handle name) {
  core::Column<int64_t> ns = nanoseconds(column, name);
  std::vector<int64_t> values(ns.begin(), ns.end());
  {
    py::gil_scoped_release release;
    dates::round_to(values.data(), ns.size, dates::Formatter(format).resolution_ns());
  }
  return values;
}

std::string format_of(py::handle date_format) {
  return date_format.is_none() ? std::string("%Y-%m-%d %H:%M:%S") : text(date_format);
}

// Whether the ISO texts of these values read back to the values themselves: every one lies in the
// years the native ISO reader takes (the dtype transformer's reading of such texts), so that the
// texts can be left out.  Beyond them pandas reads the texts, and they are written.
bool iso_round_trip(const std::vector<int64_t>& values) {
  static const int64_t lo = dates::days_from_civil(1678, 1, 1) * dates::kNsPerDay;
  static const int64_t hi = dates::days_from_civil(2262, 1, 1) * dates::kNsPerDay;
  py::gil_scoped_release release;
  bool ok = true;
  for (int64_t v : values) ok &= v == dates::kNaT || (v >= lo && v < hi);
  return ok;
}

// `read_with`: None for texts; True when the next step reads any ISO text back, a format when it
// reads texts of that format only.
py::object chain_inverse(py::object self, const Bound& a, const core::ClassRef& ref, py::handle read_with) {
  py::object df = ref.super(self).attr("inverse_transform")(a["df"]);
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  if (!is_datetime(column)) column = pd::to_datetime(column);
  py::object date_format = self[py::int_(0)].attr("date_format");
  const std::string format = format_of(date_format);
  std::vector<int64_t> values = rounded(column, format, name);
  const bool readable = !read_with.is_none() &&
                        (read_with.ptr() == Py_True || (PyUnicode_Check(read_with.ptr()) && text(read_with) == format));
  if (readable && date_texts::iso_length(py::str(format)) != 0 && iso_round_trip(values)) {
    pd::set_column(df, name, datetime_series(std::move(values), name, df.attr("index")));
  } else {
    pd::set_column(df, name, pd::series(date_texts::write(values, format), name, df.attr("index"), py::str("object")));
  }
  return df;
}

// The inverse for a chain whose next step reads the date texts straight back as datetime64[ns]
// (`read_with`, the `_reads_date_texts` of a dtype transformer): the rounded date-times
// themselves where their texts would read back to them, the texts otherwise.  A subclass that replaces the inverse gets
// its own inverse, texts and all.
py::object chain_inverse_dates(py::object self, const Bound& a, const core::ClassRef& ref) {
  const bool own_inverse = py::type::handle_of(self).attr("inverse_transform").is(ref.get().attr("inverse_transform"));
  if (!own_inverse) return self.attr("inverse_transform")(a["df"], **a.extra_kwargs());
  return chain_inverse(self, a, ref, a["read_with"]);
}

// Hours a business date-time metadata leaves unset (or at 0) take the whole day: 0 to 24.
py::object hours_or(py::handle meta, const char* field, int fallback) {
  py::object value = py::getattr(meta, field, py::none());
  if (value.is_none() || !py::bool_(value)) return py::int_(fallback);
  return value;
}

py::object chain_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  py::object start = meta_start(meta);
  py::object date_format = meta_format(meta);
  if (py::isinstance(meta, uses().bus_date_time)) {
    return cls(meta.attr("name"), py::arg("start_date") = start, py::arg("config") = a["config"],
               py::arg("business_dates_only") = true, py::arg("hours_min") = hours_or(meta, "hours_min", 0),
               py::arg("hours_max") = hours_or(meta, "hours_max", 24), py::arg("date_format") = date_format);
  }
  return cls(meta.attr("name"), py::arg("start_date") = start, py::arg("config") = a["config"],
             py::arg("date_format") = date_format);
}

}  // namespace

PYBIND11_MODULE(date, m) {
  uses();

  py::object transformer = uses().transformer;

  core::ClassBuilder chain(m, "DateTransformer", {uses().sequential},
                           "A date-time column as categorical parts and a scaled number, and back to date texts.");
  chain.def("__init__", chain_params(), chain_init)
      .def_classmethod("from_meta", {Param("meta"), Param("config", py::none())}, chain_from_meta);
  base::def_kw(chain, "inverse_transform", base::frame_params(),
               [ref = chain.ref()](py::object self, const Bound& a) { return chain_inverse(self, a, ref, py::none()); });
  base::def_kw(chain, "_inverse_dates", base::frame_params().plus({Param("read_with", py::bool_(true))}),
               [ref = chain.ref()](py::object self, const Bound& a) { return chain_inverse_dates(self, a, ref); });
  chain.finish();

  m.attr("DateToNumericType") = py::module_::import("typing").attr("TypeVar")(
      "DateToNumericType", py::arg("bound") = "DateToNumericTransformer");

  core::ClassBuilder num(m, "DateToNumericTransformer", {transformer},
                         "A date-time column as the time elapsed since a start date, in a unit.");
  num.def("__init__", to_numeric_params(), to_numeric_init)
      .def_raw("__repr__", to_numeric_repr)
      .def("fit", {Param("df")}, to_numeric_fit)
      .def_classmethod("from_meta", {Param("meta")}, to_numeric_from_meta)
      .def_property("outputs", [](py::object self) {
        py::list out;
        out.append(base::continuous_output(self.attr("name")));
        return out;
      });
  // What a transformer that has not learned a grain (or was stored before grains were learned)
  // reads: the restored date-times are not moved onto a grid.
  num.attr("granularity", py::none());
  base::def_kw(num, "transform", base::frame_params(), to_numeric_transform);
  base::def_kw(num, "inverse_transform", base::frame_params(), to_numeric_inverse);
  own().to_numeric = num.finish();

  core::ClassBuilder bus(m, "BusDateToNumericTransformer", {own().to_numeric},
                         "Business date-times as business days plus a fraction of the working window.");
  bus.def("__init__", bus_params(), bus_init);
  base::def_kw(bus, "transform", base::frame_params(), bus_transform);
  base::def_kw(bus, "inverse_transform", base::frame_params(), bus_inverse);
  own().bus_to_numeric = bus.finish();

  core::ClassBuilder cat(m, "DateCategoricalTransformer", {transformer},
                         "The hour, weekday, day and month of a date-time column as encoded categories.");
  cat.def("__init__",
          base::transformer_params().plus({Param("date_format", py::none())}), categorical_init)
      .def_raw("__repr__", categorical_repr)
      .def("fit", {Param("df")}, categorical_fit)
      .def_classmethod("from_meta", {Param("meta")}, categorical_from_meta)
      .def("split_datetime", {Param("col")}, split_datetime)
      .def_property("out_columns", [](py::object self) {
        py::list out;
        out.append(self.attr("name"));
        for (py::handle part : part_names(self.attr("name"))) out.append(part);
        return out;
      })
      .def_property("outputs", categorical_outputs);
  base::def_kw(cat, "transform", base::frame_params(), categorical_transform);
  base::def_kw(cat, "inverse_transform", base::frame_params(), categorical_inverse);
  own().categorical = cat.finish();
}

}  // namespace orvane::transformer::child::date
