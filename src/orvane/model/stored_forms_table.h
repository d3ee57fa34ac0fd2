// The table of the column models' stored forms (see stored_forms.h): one form per model class,
// and the forms of the parts they store (their metadata, the person model's configuration), with
// the checks of agreement that the entries' types and ranges do not cover.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/strptime.h"
#include "orvane/model/matching.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::stored_forms {
namespace detail {

// --- agreement checks --------------------------------------------------------------------------

struct LocaleUses {
  py::object valid_locales = core::use("orvane.util.locale.locale", "valid_locales");
  py::object provider = core::use("orvane.util.locale.locale", "Provider");
  py::object locales_of_country = core::use("orvane.util.locale.locale", "get_locales_from_country");
};
inline const LocaleUses& locale_uses() { return core::loaded<LocaleUses>(); }

inline bool is_missing(py::handle v) {
  return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
}

// A locale the fake-data library offers for the provider kind `kind`, or (where `countries_ok`)
// a country whose locales are known, as the models look each entry up when they sample.
inline bool known_locale(py::handle entry, const char* kind, bool countries_ok) {
  const LocaleUses& u = locale_uses();
  py::object valid = u.valid_locales(u.provider.attr(kind));
  const int found = PySequence_Contains(valid.ptr(), entry.ptr());
  if (found < 0) throw py::error_already_set();
  if (found == 1 || !countries_ok) return found == 1;
  try {
    u.locales_of_country(entry);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    return false;
  }
}

// At least one item, each a text, none repeated, each known to the provider kind.
inline void check_locales(const Stored& e, const char* kind, bool countries_ok, const char* what) {
  py::set seen;
  py::list items(e.value());
  // None stands for the default locales; an empty list left sampling nothing to draw a name from.
  if (items.empty()) e.refuse(py::str("holds no locale, but its values are drawn from its locales"));
  for (size_t i = 0; i < items.size(); ++i) {
    Stored item = e.item(py::int_(i), items[i]);
    if (!PyUnicode_CheckExact(items[i].ptr())) item.mistyped("a text", "str", "locale", false);
    if (seen.contains(items[i])) e.refuse(py::str("holds {} twice").format(Stored::shown(items[i])));
    seen.add(items[i]);
    if (!known_locale(items[i], kind, countries_ok)) {
      item.refuse(py::str("is {}, which is {}").format(Stored::shown(items[i]), py::str(what)));
    }
  }
}

inline void check_person_locales(const Stored& e, const Stored&) {
  check_locales(e, "PERSON", true, "neither a locale of the person data nor a country");
}

inline void check_company_locales(const Stored& e, const Stored&) {
  check_locales(e, "COMPANY", false, "no locale of the company data");
}

// A regular expression that Python's compiler takes and that its matcher runs against a text in
// bounded time (the gender and title patterns are matched against the column's categories).
inline void check_regex(const Stored& e, const Stored&) {
  py::module_ re = py::module_::import("re");
  try {
    re.attr("compile")(e.value());
  } catch (py::error_already_set& err) {
    if (!err.matches(re.attr("error")) && !err.matches(PyExc_RecursionError) && !err.matches(PyExc_OverflowError)) throw;
    e.refuse(py::str("is {}, which is no regular expression: {}").format(Stored::shown(e.value()), err.value()));
  }
  if (std::optional<std::string> what = matching::backtracking(e.value())) {
    e.refuse(py::str("is {}, a pattern that {}").format(Stored::shown(e.value()), py::str(*what)));
  }
}

// A date-time metadata's format: one the date reader reads in bounded time (core::DateFormat's
// declaration of the formats a stored model holds).
inline void check_date_format(const Stored& e, const Stored&) {
  const std::string fault = core::stored_date_format_fault(
      py::bytes(e.value().attr("encode")("utf-8", "surrogatepass")).cast<std::string>());
  if (!fault.empty()) e.refuse(py::str("is {}, {}").format(Stored::shown(e.value()), py::str(fault)));
}

// A formatted string's pattern: one the generator expands, whose rows are no longer than the
// column's learned texts or the room any column has (kMaxRowText), and cost it no more than
// kMaxRowWork each and kMaxOnceWork for all rows of a call.
inline void check_pattern(const Stored& e, const Stored& meta) {
  patterns::Bounds b;
  try {
    b = patterns::bounds(e.value());
  } catch (const patterns::Unexpandable& u) {
    e.refuse(py::str("is {}, a pattern that {}").format(Stored::shown(e.value()), py::str(u.what)));
  }
  double longest = 0.0;
  if (std::optional<Stored> categories = meta.find("categories"); categories && PyList_CheckExact(categories->value().ptr())) {
    for (py::handle c : categories->value()) {
      if (PyUnicode_Check(c.ptr())) longest = std::max(longest, static_cast<double>(PyUnicode_GET_LENGTH(c.ptr())));
    }
  }
  const double allowed = std::max(static_cast<double>(kMaxRowText), longest);
  if (b.length > allowed) {
    e.refuse(py::str("is {}, a pattern whose texts run to {:.0f} characters a row, more than the {:.0f} its column allows")
                 .format(Stored::shown(e.value()), b.length, allowed));
  }
  if (b.work > kMaxRowWork) {
    e.refuse(py::str("is {}, a pattern that takes the text generator about {:.0f} ms a row, more than the {:.0f} ms allowed")
                 .format(Stored::shown(e.value()), b.work / 1000.0, kMaxRowWork / 1000.0));
  }
  if (b.once > kMaxOnceWork) {
    e.refuse(py::str("is {}, a pattern that takes the text generator about {:.0f} ms to prepare, more than the {:.0f} ms allowed")
                 .format(Stored::shown(e.value()), b.once / 1000.0, kMaxOnceWork / 1000.0));
  }
}

// A histogram's shares: finite floats in [0, 1] that sum to 1.
inline void check_shares(const Stored& e, const Stored&) {
  double total = 0.0;
  for (auto item : py::dict(e.value())) {
    Stored share = e.item(item.first, item.second);
    if (!PyFloat_CheckExact(item.second.ptr())) share.mistyped("a float", "float", "probability", false);
    const double p = PyFloat_AS_DOUBLE(item.second.ptr());
    if (!(p >= 0.0 && p <= 1.0)) share.refuse(py::str("is {}, not a share between 0 and 1").format(Stored::shown(item.second)));
    total += p;
  }
  if (py::len(e.value()) > 0 && std::fabs(total - 1.0) > kShareSlack) {
    e.refuse(py::str("holds shares that sum to {}, not 1").format(total));
  }
}

// The values of a numeric list: of one type, exactly an int that an int64 holds or a float that
// is no NaN (a date-time's or a time span's knots are int64 nanoseconds), ascending.  Compared
// natively: a quantile model holds a thousand knots and their shares.
inline void check_ascending(const Stored& e, bool shares) {
  PyObject* list = e.value().ptr();
  const Py_ssize_t n = PyList_GET_SIZE(list);
  bool ints = false;
  long long last_int = 0;
  double last_float = 0.0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    auto item = [&] { return e.item(py::int_(i), v); };
    const bool is_int = PyLong_CheckExact(v), is_float = PyFloat_CheckExact(v);
    if (shares ? !is_float : !(is_int || is_float)) {
      item().mistyped(shares ? "a float" : "a number", "float", shares ? "cdf" : "quantile", false);
    }
    if (i == 0) ints = is_int;
    if (is_int != ints) item().refuse(py::str("is {}, of another type than the list's first value").format(Stored::shown(v)));
    bool below = false;
    if (is_int) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow != 0) item().refuse(py::str("is {}, beyond what a knot holds").format(Stored::shown(v)));
      below = i > 0 && x < last_int;
      last_int = x;
    } else {
      const double x = PyFloat_AS_DOUBLE(v);
      if (std::isnan(x) || (shares && !(x >= 0.0 && x <= 1.0))) {
        item().refuse(py::str("is {}, not {}").format(Stored::shown(v), py::str(shares ? "a share between 0 and 1" : "a number")));
      }
      below = i > 0 && x < last_float;
      last_float = x;
    }
    if (below) item().refuse(py::str("is {}, below the value before it").format(Stored::shown(v)));
  }
}

// The counts and knots a model's restore reads, which its writer always writes: None, which the
// constructor alone refuses as its argument's type, is refused by the import (`from_dict` keeps the
// constructor's TypeError).
inline void check_written(const Stored& model, std::initializer_list<const char*> keys) {
  if (model.reader() != Reader::Import) return;
  for (const char* key : keys) {
    std::optional<Stored> e = model.find(key);
    if (e && e->is_none()) e->refuse(py::str("is None, which the writer never writes"));
  }
}

// A histogram's count; and its shares where it has learned, which its sampling draws from.
inline void check_counts(const Stored&, const Stored& model) {
  check_written(model, {"num_values"});
  std::optional<Stored> fitted = model.find("fitted"), shares = model.find("probabilities");
  if (model.reader() == Reader::Import && fitted && fitted->value().ptr() == Py_True && shares && shares->is_none()) {
    shares->refuse(py::str("is None, but its model has learned"));
  }
}

// The type of a quantile model's knots, the one its restore reads for its column's kind (the dtype
// of its metadata's class): whole numbers of nanoseconds for date-times and time spans, whole
// numbers or floats (all of one) for integers, floats for any other.  A column's class changed in
// every copy imported to the restore's raw "Argument 'quantile' has incorrect type".
inline void check_knot_types(const Stored& x, const Stored& model) {
  std::optional<Stored> meta = model.find("meta");
  if (model.reader() != Reader::Import || !meta || !PyDict_CheckExact(meta->value().ptr())) return;
  PyObject* name = PyDict_GetItemString(meta->value().ptr(), "class_name");
  if (name == nullptr || !PyUnicode_CheckExact(name)) return;
  py::dict known = stored_metadata::detail::registry();
  if (!known.contains(py::handle(name))) return;
  py::object dtype = py::getattr(known[py::handle(name)], "dtype", py::none());
  const std::string kind = PyUnicode_Check(dtype.ptr()) ? std::string(py::str(dtype)) : std::string();
  const bool whole = kind == "datetime64[ns]" || kind == "timedelta64[ns]";
  const bool either = kind == "int64";
  py::list items(x.value());
  auto is_int = [](py::handle v) { return PyLong_CheckExact(v.ptr()) != 0; };
  auto is_float = [](py::handle v) { return PyFloat_CheckExact(v.ptr()) != 0; };
  for (size_t i = 0; i < items.size(); ++i) {
    py::handle v = items[i];
    const bool ok = whole    ? is_int(v)
                    : either ? (is_int(v) || is_float(v)) && is_int(v) == is_int(items[0])
                             : is_float(v);
    if (ok) continue;
    const char* wanted = whole ? "a whole number" : either ? "a number of its first quantile's type" : "a float";
    x.item(py::int_(i), v).refuse(py::str("is {}, not {}, as the quantiles of a {} column's model are")
                                       .format(Stored::shown(v), py::str(wanted), py::handle(name)));
  }
}

// A quantile model's knots: as many quantiles as shares, at most one more than its levels, exactly
// one more where they are quantiles (not every distinct value), and none where it learned nothing.
inline void check_knots(const Stored&, const Stored& model) {
  check_written(model, {"num_values", "quantiles", "cdf"});
  std::optional<Stored> x = model.find("quantiles"), cdf = model.find("cdf");
  if (!x || x->is_none() || !cdf || cdf->is_none()) return;
  check_knot_types(*x, model);
  check_ascending(*x, false);
  check_ascending(*cdf, true);
  const size_t n = py::len(x->value());
  if (py::len(cdf->value()) != n) {
    cdf->refuse(py::str("holds {} shares for {} quantiles").format(py::len(cdf->value()), n));
  }
  std::optional<Stored> levels = model.find("n_quantiles");
  if (levels && PyLong_CheckExact(levels->value().ptr())) {
    const long long k = levels->value().cast<long long>();
    std::optional<Stored> discrete = model.find("discrete");
    const bool exact = !discrete || !PyBool_Check(discrete->value().ptr()) || discrete->value().ptr() == Py_True;
    if (n > static_cast<size_t>(k) + 1 || (!exact && n != 0 && n != static_cast<size_t>(k) + 1)) {
      x->refuse(py::str("holds {} quantiles, where {} levels keep {} {}")
                    .format(n, k, py::str(exact ? "at most" : "exactly"), k + 1));
    }
  }
  std::optional<Stored> count = model.find("num_values");
  if (count && PyLong_CheckExact(count->value().ptr())) {
    const long long c = count->value().cast<long long>();
    if (c > 0 && n == 0) count->refuse(py::str("is {}, but the model holds no quantile").format(c));
  }
}

// A sequential identifier: its width, prefix and suffix within the room of a row's text.
inline void check_identifier(const Stored&, const Stored& model) {
  long long total = 0;
  for (const char* key : {"prefix", "suffix"}) {
    std::optional<Stored> e = model.find(key);
    if (e && PyUnicode_CheckExact(e->value().ptr())) total += PyUnicode_GET_LENGTH(e->value().ptr());
  }
  std::optional<Stored> length = model.find("length");
  if (length && PyLong_CheckExact(length->value().ptr())) total += length->value().cast<long long>();
  if (total > kMaxRowText) {
    model.refuse(py::str("makes identifiers of {} characters, more than the {} a row's text holds").format(total, kMaxRowText));
  }
}

// An enumeration's start or step: a number, a date-time or a time span (NumPy's and pandas'
// included), not NaN, and a date-time or span that pandas holds in nanoseconds (its sample is
// pandas' arithmetic).  NumPy's time spans count as integers to `numbers`, so spans are told first;
// no value makes the check raise but its refusal (float() of 10**400 raised OverflowError, of a
// NumPy time span TypeError).
inline void check_position(const Stored& e, const Stored&) {
  py::object v = e.value();
  py::module_ datetime = py::module_::import("datetime");
  py::module_ numpy = py::module_::import("numpy");
  py::module_ pandas = py::module_::import("pandas");
  auto within = [&](const char* reader, const char* what) {
    py::object read;
    try {
      read = pandas.attr(reader)(v);
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_OverflowError) && !err.matches(PyExc_TypeError)) throw;
      e.refuse(py::str("is {}, beyond the {}s pandas holds").format(Stored::shown(v), what));
    }
    if (read.is(pandas.attr("NaT"))) e.refuse(py::str("is {}, not a {}").format(Stored::shown(v), what));
  };
  if (py::isinstance(v, py::make_tuple(datetime.attr("timedelta"), numpy.attr("timedelta64")))) {
    within("Timedelta", "time span");
    return;
  }
  if (py::isinstance(v, py::make_tuple(datetime.attr("date"), numpy.attr("datetime64")))) {
    within("Timestamp", "date-time");
    return;
  }
  const bool real = !PyBool_Check(v.ptr()) && !py::isinstance(v, numpy.attr("bool_")) &&
                    py::isinstance(v, py::module_::import("numbers").attr("Real"));
  if (!real) e.refuse(py::str("is {}, not a number, a date-time or a time span").format(Stored::shown(v)));
  if (PyLong_Check(v.ptr())) return;  // whole numbers of any size step as Python's integers
  const double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    e.refuse(py::str("is {}, which is no number a column holds").format(Stored::shown(v)));
  }
  if (std::isnan(x)) e.refuse(py::str("is NaN, not a number"));
}

// An enumeration's start and step together, as its sample reads them (start + step * arange(n)):
// a number steps by a number, a date-time or a time span by a time span.  Where one of them is not
// stored, the column's first value or step (its metadata's categories) stands in for it.  Before,
// a date-time start with a number step imported and synthesis failed with pandas' TypeError.
inline void check_enumeration(const Stored&, const Stored& model) {
  std::optional<Stored> start = model.find("start"), step = model.find("step");
  py::object from = start ? start->value() : py::none(), by = step ? step->value() : py::none();
  if (from.is_none() && by.is_none()) return;
  // The first of a metadata's categories (under `keys`), none where it holds none.
  auto first_category = [&](std::initializer_list<const char*> keys) -> py::object {
    py::object node = model.value();
    for (const char* key : keys) {
      if (!PyDict_CheckExact(node.ptr())) return py::none();
      PyObject* v = PyDict_GetItemString(node.ptr(), key);
      if (v == nullptr) return py::none();
      node = py::reinterpret_borrow<py::object>(v);
    }
    if (!PyList_CheckExact(node.ptr()) || PyList_GET_SIZE(node.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(node.ptr(), 0));
  };
  if (from.is_none()) from = first_category({"meta", "categories"});
  if (by.is_none()) by = first_category({"meta", "unit_meta", "categories"});
  if (from.is_none() || by.is_none()) return;
  py::module_ numpy = py::module_::import("numpy");
  py::module_ datetime = py::module_::import("datetime");
  py::object spans = py::make_tuple(datetime.attr("timedelta"), numpy.attr("timedelta64"));
  py::object times = py::make_tuple(datetime.attr("date"), numpy.attr("datetime64"), datetime.attr("timedelta"),
                                    numpy.attr("timedelta64"));
  bool steps = py::isinstance(by, spans) == py::isinstance(from, times);
  if (steps) {
    try {
      from + by * numpy.attr("arange")(2);
    } catch (py::error_already_set& err) {
      if (!err.matches(PyExc_TypeError) && !err.matches(PyExc_ValueError) && !err.matches(PyExc_OverflowError)) throw;
      steps = false;
    }
  }
  if (!steps) {
    const bool start_named = start && !start->value().is_none();
    py::str said = start_named ? py::str("is {}, which cannot step by {}").format(Stored::shown(from), Stored::shown(by))
                               : py::str("is {}, by which {} cannot step").format(Stored::shown(by), Stored::shown(from));
    (start_named ? *start : *step)
        .refuse(py::str("{}: a number steps by a number, a date-time or a time span by a time span").format(said));
  }
}

// The person model's password lengths: two integers, the least not above the most, within the
// room of a row's text.
inline void check_password_lengths(const Stored& e, const Stored&) {
  PyObject* o = e.value().ptr();
  if (!(PyTuple_CheckExact(o) || PyList_CheckExact(o)) || PyObject_Length(o) != 2) {
    e.refuse(py::str("is {}, not a pair of lengths").format(Stored::shown(e.value())));
  }
  py::sequence pair = py::reinterpret_borrow<py::sequence>(e.value());
  long long bounds[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    py::object v = pair[i];
    int overflow = 0;
    const long long n = PyLong_CheckExact(v.ptr()) ? PyLong_AsLongLongAndOverflow(v.ptr(), &overflow) : -1;
    if (!PyLong_CheckExact(v.ptr()) || overflow != 0 || n < 0 || n > kMaxRowText) {
      e.item(py::int_(i), v).refuse(py::str("is {}, not a length between 0 and {}").format(Stored::shown(v), kMaxRowText));
    }
    bounds[i] = n;
  }
  if (bounds[0] > bounds[1]) e.refuse(py::str("gives a least length {} above its most {}").format(bounds[0], bounds[1]));
}

// The gender keys of the person model's uniform gender model: texts, at least one, none twice.
inline void check_genders(const Stored& e, const Stored&) {
  py::list keys(e.value());
  if (keys.empty()) e.refuse(py::str("holds no gender key"));
  py::set seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!PyUnicode_CheckExact(keys[i].ptr())) e.item(py::int_(i), keys[i]).mistyped("a text", "str", "genders", false);
    if (seen.contains(keys[i])) e.refuse(py::str("holds {} twice").format(Stored::shown(keys[i])));
    seen.add(keys[i]);
  }
}

inline void check_model(const Stored& e, const char* fallback) {
  if (!PyDict_CheckExact(e.value().ptr())) return;  // the restore refuses it by its type
  if (e.reader() == Reader::Import) stored_metadata::check_column_model(e, *fallback == '\0' ? nullptr : fallback);
  PyObject* name = PyDict_GetItemString(e.value().ptr(), "class_name");
  const Form* form = name == nullptr                ? form_named(fallback)
                     : PyUnicode_CheckExact(name) ? form_named(py::str(name))
                                                  : nullptr;
  if (form != nullptr) check_form(*form, e);
}

inline void check_gender_model(const Stored& e, const Stored&) { check_model(e, "GenderModel"); }
inline void check_country_model(const Stored& e, const Stored&) { check_model(e, "CountryModel"); }

inline void check_children(const Stored& e, const Stored&) {
  for (auto item : py::dict(e.value())) check_model(e.item(item.first, item.second), "");
}

// A fitted country model's countries, from which its restore builds a provider per country.
inline void check_countries(const Stored&, const Stored& model) {
  std::optional<Stored> fitted = model.find("fitted");
  if (!fitted || fitted->value().ptr() != Py_True) return;
  std::optional<Stored> meta = model.find("meta");
  std::optional<Stored> categories = meta ? meta->find("categories") : std::nullopt;
  if (!categories || !PyList_CheckExact(categories->value().ptr())) return;
  py::list items(categories->value());
  for (size_t i = 0; i < items.size(); ++i) {
    if (is_missing(items[i])) continue;
    Stored item = categories->item(py::int_(i), items[i]);
    if (!PyUnicode_CheckExact(items[i].ptr())) item.mistyped("a text", "str", "country", false);
    if (!known_locale(items[i], "PERSON", true)) {
      item.refuse(py::str("is {}, which is neither a locale of the person data nor a country").format(Stored::shown(items[i])));
    }
  }
}

// A part a model stores, against its form; where it is the model's metadata (`model` the model),
// the whole metadata as its class stores it too, as the import reads it.
inline void check_meta_of(const Stored& e, const char* form, const Stored* model = nullptr) {
  if (const Form* f = form_named(form)) check_form(*f, e);
  if (model != nullptr && e.reader() == Reader::Import) stored_metadata::check_column_metadata(e, *model);
}
inline void check_column_meta(const Stored& e, const Stored& model) { check_meta_of(e, "column metadata", &model); }
inline void check_formatted_meta(const Stored& e, const Stored& model) {
  check_meta_of(e, "formatted-string metadata", &model);
}
inline void check_person_meta(const Stored& e, const Stored& model) { check_meta_of(e, "person metadata", &model); }
inline void check_company_meta(const Stored& e, const Stored& model) { check_meta_of(e, "company metadata", &model); }
inline void check_person_config(const Stored& e, const Stored&) { check_meta_of(e, "person model configuration"); }

}  // namespace detail

inline const std::vector<Form>& forms() {
  using namespace detail;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const std::vector<Form> table = {
      // The parts the models store: what of their metadata a model reads when it samples.
      {"column metadata", nullptr,
       {{"nan_freq", Kind::Real, true, 0.0, 1.0},
        {"num_rows", Kind::Integer, true, 0.0, kMaxCount},
        {"categories", Kind::List, true}}},
      {"formatted-string metadata", "column metadata", {{"pattern", Kind::Text, true, -kInf, kInf, -1, check_pattern}}},
      {"person metadata", "column metadata", {{"locales", Kind::List, true, -kInf, kInf, -1, check_person_locales}}},
      // A date-time column's metadata, wherever a column is stored by its class's name.
      {"DateTime", nullptr, {{"date_format", Kind::Text, true, -kInf, kInf, -1, check_date_format}}},
      {"BusDateTime", "DateTime", {}},
      {"company metadata", "column metadata", {{"locales", Kind::List, true, -kInf, kInf, -1, check_company_locales}}},
      {"person model configuration", nullptr,
       {{"gender_female_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"gender_male_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"gender_non_binary_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"title_female_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"title_male_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"title_non_binary_regex", Kind::Text, false, -kInf, kInf, -1, check_regex},
        {"genders", Kind::List, false, -kInf, kInf, 1000, check_genders},
        {"mobile_number_format", Kind::Text, false, -kInf, kInf, kMaxRowText},
        {"home_number_format", Kind::Text, false, -kInf, kInf, kMaxRowText},
        {"work_number_format", Kind::Text, false, -kInf, kInf, kMaxRowText},
        {"pwd_length", Kind::Any, false, -kInf, kInf, -1, check_password_lengths},
        {"dict_cache_size", Kind::Integer, false, 0.0, kMaxCount}}},

      // The model classes.
      {"Histogram", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_column_meta},
        {"probabilities", Kind::Dict, true, -kInf, kInf, -1, check_shares},
        {"num_values", Kind::Integer, true, 0.0, kMaxCount},
        {"fitted", Kind::Flag}},
       check_counts},
      {"GenderModel", "Histogram",
       {{"regex_female", Kind::Text, true, -kInf, kInf, -1, check_regex},
        {"regex_male", Kind::Text, true, -kInf, kInf, -1, check_regex},
        {"regex_non_binary", Kind::Text, true, -kInf, kInf, -1, check_regex}}},
      {"CountryModel", "Histogram", {}, check_countries},
      {"PostcodeModel", "Histogram",
       {{"postcode_label", Kind::Text, true}, {"full_address_label", Kind::Text, true}}},
      {"AddressModel", "Histogram", {}},
      {"BankModel", "Histogram", {}},
      {"QuantileModel", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_column_meta},
        {"n_quantiles", Kind::Integer, false, 1.0, kMaxQuantiles},
        {"quantiles", Kind::List, true},
        {"cdf", Kind::List, true},
        {"discrete", Kind::Flag},
        // None: the import refuses it (check_knots), `from_dict` gives its constructor's TypeError.
        {"num_values", Kind::Integer, true, 0.0, kMaxCount},
        {"fitted", Kind::Flag}},
       check_knots},
      {"Enumeration", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_column_meta},
        {"start", Kind::Any, true, -kInf, kInf, -1, check_position},
        {"step", Kind::Any, true, -kInf, kInf, -1, check_position}},
       check_enumeration},
      {"FormattedStringModel", nullptr, {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_formatted_meta}}},
      {"SequentialFormattedString", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_column_meta},
        {"length", Kind::Integer, true, 0.0, static_cast<double>(kMaxRowText)},
        {"prefix", Kind::Text, true, -kInf, kInf, kMaxRowText},
        {"suffix", Kind::Text, true, -kInf, kInf, kMaxRowText}},
       check_identifier},
      {"PersonModel", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_person_meta},
        {"config", Kind::Dict, false, -kInf, kInf, -1, check_person_config},
        {"hidden_model_gender", Kind::Dict, false, -kInf, kInf, -1, check_gender_model},
        {"hidden_model_country", Kind::Dict, false, -kInf, kInf, -1, check_country_model}}},
      {"CompanyModel", nullptr,
       {{"meta", Kind::Dict, false, -kInf, kInf, -1, check_company_meta}, {"fitted", Kind::Flag}}},
      {"DataFrameModel", nullptr,
       {{"meta", Kind::Dict}, {"children", Kind::Dict, false, -kInf, kInf, -1, check_children}}},
  };
  return table;
}

}  // namespace orvane::model::stored_forms
