// The company model: `CompanyModel` samples the columns of a company annotation (base name, legal
// suffix, country, full name) from the fake-data company providers, either of the annotation's
// locales or of each row's country in a conditions frame.  A Python-level class on
// `DiscreteModel`; the provider calls run in native loops, and the base names are the texts
// without their legal-form terms (company/basename.cpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/cells.h"
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/model/base.h"
#include "orvane/model/models/company/basename.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::company {
namespace {

constexpr const char* kDefaultLocale = "en_US";
constexpr const char* kNoCountryLabel =
    "'country' label not found in the metadata. Cannot generate conditional company names.";
constexpr const char* kNoCountryColumn =
    " column not found in the dataframe. Cannot generate conditional company names.";
constexpr const char* kUnknownCountries =
    "{} rows of the conditions hold a country that names no known locale ({}): their company names are left "
    "empty.";
constexpr const char* kUnknownFitted =
    "Column {} of the company annotation {} holds country names of no known locale ({} of them): {}. Each row's company "
    "names come from the locale of its country: give these rows a country name the locale tables know (such as "
    "'Netherlands' or 'United Kingdom'), or leave their country missing, or give the annotation its locales "
    "(Company(..., locales=[...])).";
constexpr const char* kNoConditionsCountry = "Country column not found in the conditions dataframe.";
constexpr const char* kConditionsRequired =
    "Conditions dataframe is required for conditional generation.\n The 'country'\n            label has been "
    "supplied, therefore the model is expecting to generate company names\n            based on the country "
    "column in the conditions dataframe.";
constexpr const char* kRowsRequired =
    "Conditions dataframe is required for conditional generation. Either provide a\n                value for "
    "'n' or a `conditions` dataframe.";

struct Uses {
  py::object company_meta = core::use("orvane.metadata.value.annotation", "Company");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object company_kind = core::use("orvane.util.locale.locale", "Provider").attr("COMPANY");
  py::object validate_locales = core::use("orvane.util.locale.locale", "_validate_locales");
  py::object locales_of_country = core::use("orvane.util.locale.locale", "get_locales_from_country");
  py::object get_provider = core::use("orvane.util.locale.locale", "get_provider");
  py::object factorize = core::use("pandas", "factorize");
  core::MissingMarkers missing;
};
const Uses& uses() { return core::loaded<Uses>(); }

[[noreturn]] void raise_assertion(const std::string& message) { core::raise(PyExc_AssertionError, message); }

py::dict params_of(py::handle self) { return self.attr("_meta").attr("params"); }

bool has_label(const py::dict& params, const char* label) { return params.contains(label); }

py::object provider_for(py::handle locales) {
  return uses().get_provider(locales, py::arg("provider_type") = uses().company_kind);
}

// --- texts from the providers ---------------------------------------------------------------------

// The base name of one provider result; a text without legal-form terms is kept as it is.
PyObject* base_name_of(PyObject* value) {
  if (!PyUnicode_Check(value)) return value;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw py::error_already_set();
  std::string_view base = basename(std::string_view(data, static_cast<size_t>(size)));
  if (base.size() == static_cast<size_t>(size)) return value;
  PyObject* shorter = PyUnicode_DecodeUTF8(base.data(), static_cast<Py_ssize_t>(base.size()), nullptr);
  if (shorter == nullptr) throw py::error_already_set();
  Py_DECREF(value);
  return shorter;
}

py::array object_array(size_t n) {
  return py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

void put(py::array& out, size_t i, PyObject* value) {
  PyObject** items = core::writable_object_cells(out, "values");
  Py_XDECREF(items[i]);  // NumPy fills a new object array with None
  items[i] = value;
}

// n results of `provider.method()`, the method looked up anew for each call, so that a provider
// over several locales chooses one for each.
py::array provider_calls(py::handle provider, const char* method, size_t n, bool base) {
  py::array out = object_array(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* fn = PyObject_GetAttrString(provider.ptr(), method);
    if (fn == nullptr) throw py::error_already_set();
    PyObject* value = PyObject_CallNoArgs(fn);
    Py_DECREF(fn);
    if (value == nullptr) throw py::error_already_set();
    put(out, i, base ? base_name_of(value) : value);
  }
  return out;
}

// One result per row of the method of the row's locale generator.
py::array generator_calls(const py::list& factories, const int64_t* row_factory, size_t n, const char* method,
                          bool base) {
  std::vector<py::object> bound;
  for (py::handle factory : factories) bound.push_back(factory.attr(method));
  py::array out = object_array(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* value = PyObject_CallNoArgs(bound[static_cast<size_t>(row_factory[i])].ptr());
    if (value == nullptr) throw py::error_already_set();
    put(out, i, base ? base_name_of(value) : value);
  }
  return out;
}

// A generator's country is fixed by its locale: asked once per generator that serves a row.
py::array generator_countries(const py::list& factories, const int64_t* row_factory, size_t n) {
  std::vector<py::object> country(factories.size());
  py::array out = object_array(n);
  for (size_t i = 0; i < n; ++i) {
    auto f = static_cast<size_t>(row_factory[i]);
    if (!country[f]) country[f] = factories[f].attr("current_country")();
    Py_INCREF(country[f].ptr());
    put(out, i, country[f].ptr());
  }
  return out;
}

py::array values_of(py::handle column) {
  return pd::numpy().attr("asarray")(column, py::arg("dtype") = "object");
}

// Name, one blank, suffix, row by row; missing where either half is missing.
py::list pair_halves(const py::array& names, const py::array& suffixes) {
  const core::ObjectCells left = core::object_cells(names, "names");
  const core::ObjectCells right = core::object_cells(suffixes, "suffixes");
  const auto n = static_cast<size_t>(std::min(left.size, right.size));
  py::list out(n);
  py::str blank(" ");
  for (size_t i = 0; i < n; ++i) {
    if (uses().missing(left[static_cast<int64_t>(i)]) || uses().missing(right[static_cast<int64_t>(i)])) {
      Py_INCREF(Py_None);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Py_None);
      continue;
    }
    py::str a = py::str(py::handle(left[static_cast<int64_t>(i)])), b = py::str(py::handle(right[static_cast<int64_t>(i)]));
    PyObject* first = PyUnicode_Concat(a.ptr(), blank.ptr());
    if (first == nullptr) throw py::error_already_set();
    PyObject* full = PyUnicode_Concat(first, b.ptr());
    Py_DECREF(first);
    if (full == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), full);
  }
  return out;
}

// --- construction, locales, fit ------------------------------------------------------------------

py::object company_locales(py::object self) {
  py::object meta = self.attr("_meta");
  py::object locales = meta.attr("locales");
  if (!locales.is_none()) {
    uses().validate_locales(locales, py::arg("provider_type") = uses().company_kind);
    return locales;
  }
  if (has_label(params_of(self), "country")) return py::none();
  py::list one;
  one.append(kDefaultLocale);
  return std::move(one);
}

void company_init(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (!py::isinstance(meta, uses().company_meta)) core::raise_arg_type("meta", "Company", meta);
  a.super().attr("__init__")(py::arg("meta") = meta);
  self.attr("_conditional_generation") = py::bool_(false);
  self.attr("country_provider_map") = py::dict();
  if (self.attr("locales").is_none()) self.attr("_conditional_generation") = py::bool_(true);
}

// The country column of `df`, or of its folded annotation column unfolded on a copy of that
// column alone (the frame a data-frame model hands its column models holds the folded form).
py::object country_column(py::handle self, py::handle df, py::handle country) {
  if (pd::has_column(df, country)) return pd::column(df, country);
  py::object meta = self.attr("_meta");
  py::object name = meta.attr("name");
  if (!pd::has_column(df, name)) raise_assertion(std::string(py::str(country)) + kNoCountryColumn);
  py::object members = pd::select_columns(df, py::list(py::make_tuple(name))).attr("copy")();
  meta.attr("convert_df_for_children")(members);
  if (!pd::has_column(members, country)) raise_assertion(std::string(py::str(country)) + kNoCountryColumn);
  return pd::column(members, country);
}

// Missing countries take no provider: their rows stay missing when sampled.  Countries the
// locale lookup does not know are gathered and refused together, naming the column, before any
// provider is built.
py::dict get_country_provider_map(py::object self, const Bound& a) {
  py::object df = a["df"];
  base::check_frame(df);
  py::dict params = params_of(self);
  if (!has_label(params, "country")) raise_assertion(kNoCountryLabel);
  py::object countries = country_column(self, df, params["country"]);
  py::list known, locales, unknown;
  for (py::handle country : countries.attr("dropna")().attr("unique")()) {
    try {
      locales.append(uses().locales_of_country(country));
      known.append(country);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_LookupError)) throw;
      unknown.append(country);
    }
  }
  if (!unknown.empty()) {
    core::raise(PyExc_LookupError,
                py::str(kUnknownFitted)
                    .format(core::repr_cut(params["country"]), core::repr_cut(self.attr("_meta").attr("name")),
                            py::len(unknown), core::repr_cut(unknown)));
  }
  py::dict providers;
  for (size_t i = 0; i < known.size(); ++i) providers[known[i]] = provider_for(locales[i]);
  return providers;
}

// The metadata learns from the folded form; a frame of the member columns is folded on a copy.
void extract(py::handle self, py::handle df) {
  py::object meta = self.attr("_meta");
  if (pd::has_column(df, meta.attr("name"))) {
    meta.attr("extract")(df);
    return;
  }
  py::object folded = pd::select_columns(df, meta.attr("column_keys")).attr("copy")();
  meta.attr("revert_df_from_children")(folded);
  meta.attr("extract")(folded);
}

py::object company_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  base::check_frame(df);
  py::object providers = py::none();
  if (self.attr("_conditional_generation").cast<bool>()) providers = self.attr("get_country_provider_map")(df);
  extract(self, df);
  if (!providers.is_none()) self.attr("country_provider_map") = providers;
  self.attr("_fitted") = py::bool_(true);
  return self;
}

// --- missing values ------------------------------------------------------------------------------

double share_of(const py::object& freq) { return freq.is_none() ? 0.0 : py::float_(freq).cast<double>(); }

py::object company_add_nans(py::object, const Bound& a) {
  py::object series = a["series"];
  double p = share_of(a["nan_freq"]);
  py::object rows = base::missing_rows(pd::length(series), p);
  if (rows.is_none()) return series;
  return series.attr("mask")(rows);
}

// The share still to blank among the values a column holds, so that `target` of the column is
// missing in all: the rows missing already count towards it.
double share_of_rest(double target, double missing) {
  if (missing >= 1.0 || target <= missing) return 0.0;
  return (target - missing) / (1.0 - missing);
}

double missing_share(py::handle column) {
  const int64_t n = pd::length(column);
  if (n == 0) return 0.0;
  return py::float_(column.attr("isna")().attr("mean")()).cast<double>();
}

// In conditional mode the country column is the conditions' own: its values are never blanked, and
// the rows it leaves without a country, which got no values, already count as missing rows.
py::object conditional_country(py::handle self) {
  if (!self.attr("_conditional_generation").cast<bool>()) return py::none();
  return params_of(self)["country"];
}

py::object add_nans_for_row(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list keys(self.attr("_meta").attr("column_keys"));
  py::object country = conditional_country(self);
  if (!country.is_none()) {
    py::list generated;
    for (py::handle key : keys) {
      if (!key.equal(country) && pd::has_column(df, key)) generated.append(key);
    }
    keys = generated;
  }
  if (keys.empty()) return df;
  py::object lead = keys[0];
  py::object share = self.attr("nan_freq");
  if (!country.is_none() && pd::has_column(df, country)) {
    share = py::float_(share_of_rest(share_of(share), missing_share(pd::column(df, country))));
  }
  pd::set_column(df, lead, self.attr("add_nans")(pd::column(df, lead), share));
  py::object missing = pd::column(df, lead).attr("isna")();
  for (size_t j = 1; j < keys.size(); ++j) {
    pd::set_column(df, keys[j], pd::column(df, keys[j]).attr("mask")(missing, pd::pandas().attr("NA")));
  }
  return df;
}

py::object add_nans_for_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  double own = share_of(self.attr("_meta").attr("nan_freq"));
  py::object country = conditional_country(self);
  for (py::handle child : self.attr("_meta").attr("children")) {
    py::object name = child.attr("name");
    double rest = std::max(share_of(child.attr("nan_freq")) - own, 0.0);
    if (!country.is_none()) {
      if (name.equal(country) || !pd::has_column(df, name)) continue;
      rest = share_of_rest(share_of(child.attr("nan_freq")), missing_share(pd::column(df, name)));
    }
    pd::set_column(df, name, self.attr("add_nans")(pd::column(df, name), py::float_(rest)));
  }
  return df;
}

// --- sampling ------------------------------------------------------------------------------------

py::object company_sample(py::object self, const Bound& a) {
  py::object n = a["n"], conditions = a["conditions"], produce_nans = a["produce_nans"];
  core::check_arg(n, "n", PyType::Int, /*none_ok=*/true);
  core::check_arg(produce_nans, "produce_nans", PyType::Bool);
  py::object frame;
  if (self.attr("_conditional_generation").cast<bool>()) {
    if (conditions.is_none()) raise_assertion(kConditionsRequired);
    frame = self.attr("_sample_conditional")(py::arg("conditions") = conditions);
    // The conditions' other columns belong to other models: the frame a data-frame model joins
    // holds each column once.
    py::list members;
    for (py::handle key : self.attr("_meta").attr("column_keys")) {
      if (pd::has_column(frame, key)) members.append(key);
    }
    frame = pd::select_columns(frame, members);
  } else {
    if (n.is_none()) {
      if (conditions.is_none()) raise_assertion(kRowsRequired);
      n = py::int_(pd::length(conditions));
    }
    frame = self.attr("_sample")(py::arg("n") = n);
  }
  if (produce_nans.cast<bool>()) {
    self.attr("add_nans_for_row")(frame);
    self.attr("add_nans_for_children")(frame);
  }
  self.attr("_meta").attr("revert_df_from_children")(frame);
  return frame;
}

py::object company_sample_plain(py::object self, const Bound& a) {
  const auto n = static_cast<size_t>(base::sample_size(a["n"]));
  py::object locales = self.attr("locales");
  if (locales.is_none()) core::raise_bare(PyExc_AssertionError);
  py::object provider = provider_for(locales);
  py::list factories(provider.attr("factories"));
  py::array_t<int64_t> chosen =
      self.attr("_rng").attr("choice")(py::len(factories), n).attr("astype")("int64");
  const int64_t* rows = chosen.data();
  py::dict params = params_of(self);
  py::dict data;
  if (has_label(params, "name")) data[params["name"]] = generator_calls(factories, rows, n, "company", true);
  if (has_label(params, "suffix")) {
    data[params["suffix"]] = generator_calls(factories, rows, n, "company_suffix", false);
  }
  if (has_label(params, "country")) data[params["country"]] = generator_countries(factories, rows, n);
  if (has_label(params, "full_name")) {
    if (has_label(params, "name") || has_label(params, "suffix")) {
      py::object halves = pd::pandas().attr("DataFrame")(data);
      data[params["full_name"]] = self.attr("_build_conditional_full_name")(halves, provider);
    } else {
      data[params["full_name"]] = generator_calls(factories, rows, n, "company", false);
    }
  }
  if (data.empty()) return pd::pandas().attr("DataFrame")();
  return pd::pandas().attr("DataFrame")(data, py::arg("index") = pd::pandas().attr("RangeIndex")(n));
}

py::object build_full_name(py::object self, const Bound& a) {
  py::object df = a["conditional_df"], provider = a["provider"];
  py::dict params = params_of(self);
  const auto n = static_cast<size_t>(pd::length(df));
  bool name = has_label(params, "name"), suffix = has_label(params, "suffix");
  py::array names = name ? values_of(pd::column(df, params["name"])) : provider_calls(provider, "company", n, true);
  py::array suffixes = name && !suffix ? provider_calls(provider, "company_suffix", n, false)
                                       : values_of(pd::column(df, params["suffix"]));
  return pair_halves(names, suffixes);
}

// The rows of every country, by the country's code among the distinct countries.
std::vector<std::vector<int64_t>> rows_by_code(const py::array_t<int64_t>& codes, size_t distinct) {
  std::vector<std::vector<int64_t>> rows(distinct);
  const int64_t* c = codes.data();
  for (py::ssize_t i = 0; i < codes.shape(0); ++i) {
    if (c[i] >= 0) rows[static_cast<size_t>(c[i])].push_back(i);
  }
  return rows;
}

py::array take(const py::array& values, const std::vector<int64_t>& rows) {
  py::array out = object_array(rows.size());
  const core::ObjectCells from = core::object_cells(values, "values");
  for (size_t k = 0; k < rows.size(); ++k) {
    Py_INCREF(from[rows[k]]);
    put(out, k, from[rows[k]]);
  }
  return out;
}

void scatter(py::array& into, const std::vector<int64_t>& rows, const py::array& values) {
  const core::ObjectCells from = core::object_cells(values, "values");
  for (size_t k = 0; k < rows.size(); ++k) {
    Py_INCREF(from[k]);
    put(into, static_cast<size_t>(rows[k]), from[k]);
  }
}

// A column of the copy as it stands (all missing where the copy has none yet), to be written.
py::array writable(py::handle df, py::handle name, size_t n) {
  if (pd::has_column(df, name)) return values_of(pd::column(df, name)).attr("copy")();
  return object_array(n);
}

// The locales of a country the fitted frame did not hold, or None where the locale lookup does not
// know the country: one such value must not cost every other row its names.
py::object locales_or_none(py::handle country) {
  try {
    return uses().locales_of_country(country);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    return py::none();
  }
}

// Each country's rows are served by its provider; a country the fitted frame did not hold gets
// its provider when first met, kept in the map, unless the locale lookup does not know it: its
// rows then get nothing, as rows without a country, and one warning counts them.
py::object company_sample_conditional(py::object self, const Bound& a) {
  py::object conditions = a["conditions"];
  if (!pd::is_frame(conditions)) core::raise_arg_type("conditions", "DataFrame", conditions);
  py::dict params = params_of(self);
  py::object country_col = params["country"];
  if (!pd::has_column(conditions, country_col)) core::raise_value_error(kNoConditionsCountry);
  py::dict providers = self.attr("country_provider_map");
  if (providers.empty() && !self.attr("_fitted").cast<bool>()) core::raise_bare(base::not_fitted_error());
  py::object df = conditions.attr("copy")();
  const auto n = static_cast<size_t>(pd::length(df));
  py::tuple factorized = uses().factorize(pd::column(df, country_col));
  py::array_t<int64_t> codes(factorized[0].attr("astype")("int64"));
  py::list uniques(factorized[1]);
  std::vector<std::vector<int64_t>> rows = rows_by_code(codes, uniques.size());
  py::dict code_of;
  py::list unknown;
  size_t unknown_rows = 0;
  for (size_t c = 0; c < uniques.size(); ++c) {
    if (!providers.contains(uniques[c])) {
      py::object locales = locales_or_none(uniques[c]);
      if (locales.is_none()) {
        unknown.append(uniques[c]);
        unknown_rows += rows[c].size();
        continue;
      }
      providers[uniques[c]] = provider_for(locales);
    }
    code_of[uniques[c]] = py::int_(c);
  }
  if (unknown_rows > 0) {
    // Their list, as any value a message shows, is cut to 200 characters.
    py::object shown = py::repr(unknown)[py::slice(0, 200, 1)];
    core::warn(py::str(kUnknownCountries).format(unknown_rows, shown).cast<std::string>());
  }
  bool name = has_label(params, "name"), suffix = has_label(params, "suffix"), full = has_label(params, "full_name");
  py::array names, suffixes, fulls;
  if (name) names = writable(df, params["name"], n);
  if (suffix) suffixes = writable(df, params["suffix"], n);
  if (full) fulls = writable(df, params["full_name"], n);
  for (auto item : providers) {
    if (!code_of.contains(item.first)) continue;
    const std::vector<int64_t>& at = rows[code_of[item.first].cast<size_t>()];
    py::handle provider = item.second;
    if (name) scatter(names, at, provider_calls(provider, "company", at.size(), true));
    if (suffix) scatter(suffixes, at, provider_calls(provider, "company_suffix", at.size(), false));
    if (!full) continue;
    if (name || suffix) {
      py::dict halves;
      if (name) halves[params["name"]] = take(names, at);
      if (suffix) halves[params["suffix"]] = take(suffixes, at);
      py::object part = pd::pandas().attr("DataFrame")(halves);
      py::object built = self.attr("_build_conditional_full_name")(part, provider);
      scatter(fulls, at, values_of(built));
    } else {
      scatter(fulls, at, provider_calls(provider, "company", at.size(), false));
    }
  }
  py::object index = df.attr("index");
  if (name) pd::set_column(df, params["name"], pd::series(names, params["name"], index));
  if (suffix) pd::set_column(df, params["suffix"], pd::series(suffixes, params["suffix"], index));
  if (full) pd::set_column(df, params["full_name"], pd::series(fulls, params["full_name"], index));
  py::object own = self.attr("name");
  if (pd::has_column(df, own)) pd::drop_columns(df, py::list(py::make_tuple(own)));
  return df;
}

// --- stored form ---------------------------------------------------------------------------------

// The providers are not stored: a model read back fitted makes each country's when first asked.
py::object company_to_dict(py::object self, const Bound& a) {
  py::dict d = a.super().attr("to_dict")();
  d["fitted"] = self.attr("_fitted");
  return d;
}

py::object company_from_dict(py::object cls, const Bound& a) {
  stored_forms::check_from_dict(cls, a["d"], "CompanyModel");
  py::object model = a.super().attr("from_dict")(a["d"]);
  py::dict d = a["d"];
  model.attr("_fitted") = base::stored_fitted(d, false);
  return model;
}

// --- base names of texts -------------------------------------------------------------------------

py::object basename_one(const Bound& a) {
  py::object text = a["name"];
  core::check_arg(text, "name", PyType::Str);
  Py_INCREF(text.ptr());
  return py::reinterpret_steal<py::object>(base_name_of(text.ptr()));
}

// Each distinct text is stripped once; a text without legal forms comes back as the very object
// the column holds, and each shortened one is made once.
py::object basenames(const Bound& a) {
  py::object values = a["values"];
  py::array objects = pd::numpy().attr("asarray")(values, py::arg("dtype") = "object");
  if (objects.ndim() != 1) core::raise_value_error("values must be one-dimensional.");
  core::TextColumn texts = core::text_column(objects, "values");
  const size_t d = texts.distinct.size();
  std::vector<std::string_view> bases(d);
  std::vector<int64_t> first_row(d, -1);
  {
    py::gil_scoped_release nogil;
    for (size_t t = 0; t < d; ++t) bases[t] = basename(texts.distinct[t]);
    for (size_t i = 0; i < texts.codes.size(); ++i) {
      int64_t c = texts.codes[i];
      if (c >= 0 && first_row[static_cast<size_t>(c)] < 0) first_row[static_cast<size_t>(c)] = static_cast<int64_t>(i);
    }
  }
  const core::ObjectCells given = core::object_cells(objects, "values");
  std::vector<py::object> made(d);
  for (size_t t = 0; t < d; ++t) {
    if (bases[t].size() == texts.distinct[t].size()) {
      made[t] = py::reinterpret_borrow<py::object>(given[first_row[t]]);
      continue;
    }
    PyObject* o = PyUnicode_DecodeUTF8(bases[t].data(), static_cast<Py_ssize_t>(bases[t].size()), nullptr);
    if (o == nullptr) throw py::error_already_set();
    made[t] = py::reinterpret_steal<py::object>(o);
  }
  const size_t n = texts.codes.size();
  py::array out = object_array(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t c = texts.codes[i];
    PyObject* v = c < 0 ? Py_None : made[static_cast<size_t>(c)].ptr();
    Py_INCREF(v);
    put(out, i, v);
  }
  if (pd::is_series(values)) return pd::series(out, values.attr("name"), values.attr("index"));
  return std::move(out);
}

}  // namespace

PYBIND11_MODULE(company, m) {
  py::options options;
  options.disable_function_signatures();
  base::base_uses();
  uses();
  py::object str_type = py::module_::import("builtins").attr("str");

  core::ClassBuilder b(m, "CompanyModel", {uses().discrete_model[py::make_tuple(uses().company_meta, str_type)]},
                       "A model of the columns of a company: its name, legal suffix, country and full name.");
  b.attr("_init_params", py::tuple())
      .def("__init__", base::model_params(), company_init)
      .def_property("locales", company_locales)
      .def_property("categories", [](py::object self) { return self.attr("_meta").attr("categories"); })
      .def("fit", {Param("df")}, company_fit)
      .def("get_country_provider_map", {Param("df")}, get_country_provider_map)
      .def("sample", {Param("n", py::none()), Param("produce_nans", py::bool_(true)), Param("conditions", py::none())},
           company_sample)
      .def("add_nans", {Param("series"), Param("nan_freq")}, company_add_nans)
      .def("add_nans_for_row", {Param("df")}, add_nans_for_row)
      .def("add_nans_for_children", {Param("df")}, add_nans_for_children)
      .def("_sample", {Param("n")}, company_sample_plain)
      .def("_sample_conditional", {Param("conditions")}, company_sample_conditional)
      .def("_build_conditional_full_name", {Param("conditional_df"), Param("provider")}, build_full_name)
      .def("to_dict", {}, company_to_dict)
      .def_classmethod("from_dict", {Param("d")}, company_from_dict);
  b.finish();

  core::def_function(m, "basename", {Param("name")}, "The company name without its trailing legal-form terms.",
                     basename_one);
  core::def_function(m, "basenames", {Param("values")},
                     "The base name of every text of a column; missing values stay missing.", basenames);
}

}  // namespace orvane::model::models::company
