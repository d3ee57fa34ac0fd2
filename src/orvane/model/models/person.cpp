// The person model: `PersonModel` samples the columns of a person annotation (gender, title,
// country, names, e-mail, user name, password, phone numbers) from a hidden gender model
// (`GenderModel`, or a uniform histogram) and an optional hidden `CountryModel`, with the names
// and e-mail domains of fake-data providers per country.  Python-level classes.  The work around
// the providers' calls (grouping rows by provider, user names, passwords, phone numbers) runs
// natively on whole columns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/models/person_kernels.h"

namespace orvane::model::models::person {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::Params;
using core::PyType;
using Texts = std::vector<std::optional<std::string>>;

// --- the classes and functions of other modules, imported when the module loads ------------------

py::object cls(const char* module, const char* name) { return core::lookup_class(module, name); }
py::object histogram_class() { return cls("orvane.model.models.histogram", "Histogram"); }
py::object model_class() { return cls("orvane.model.base", "Model"); }
py::object string_meta_class() { return cls("orvane.metadata.value.categorical", "String"); }
py::object person_meta_class() { return cls("orvane.metadata.value.annotation", "Person"); }
py::object config_class() { return cls("orvane.config", "PersonModelConfig"); }
py::object collections_from_mapping() {
  return py::module_::import("orvane.util.person").attr("collections_from_mapping");
}
py::module_ locale_module() { return py::module_::import("orvane.util.locale.locale"); }
py::object person_provider() { return locale_module().attr("Provider").attr("PERSON"); }
py::module_ random_module() { return py::module_::import("random"); }

constexpr const char* kDefaultLocale = "en_GB";
constexpr const char* kNotFitted = "Country model not fitted.";
constexpr const char* kNoRows = "One of 'n' or 'conditions' must be given.";
constexpr const char* kNoCountries = "Got country label but no country conditions or country model.";
// Passwords are secrets: never shorter than this, whatever the configured range.
constexpr int64_t kMinPasswordLength = 8;
// Rounds of random number suffixes the uniqueness pass of user names tries before it numbers
// the names still repeated.
constexpr int kUniqueTries = 10;
// The number suffixes of user names run from 0 to this, both included.
constexpr uint32_t kSuffixValues = 101;
constexpr const char* kSeparators[] = {"", ".", "-", "_"};

constexpr const char* kDefaultFemale = R"(^(mrs|ms)\.?$)";
constexpr const char* kDefaultMale = R"(^(mr)\.?$)";
constexpr const char* kDefaultNonBinary = R"(^(ind|mx|per)\.?$)";

// Pieces of the address pattern of check_email.
constexpr const char* kDashWord = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
constexpr const char* kIpNumber = "(2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])";
constexpr const char* kEmailText1 =
    R"re((?:[\w!#$%&'*+/=?^`{|}~-]+(?:\.[\w!#$%&'*+/=?^`{|}~-]+)*|"(?:[^\0\s"\\]|\\[^\0\n\r])*")@(?:(?:)re";
constexpr const char* kEmailText2 = R"re(\.)+)re";
constexpr const char* kEmailText3 = R"re(|\[(?:(?:)re";
constexpr const char* kEmailText4 = R"re()\.){3}(?:)re";
constexpr const char* kEmailText5 = R"re(|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\]))re";

// --- small helpers --------------------------------------------------------------------------------

// None, NaN (a NumPy float included), pandas' NA and NaT: the missing markers of a column.
bool is_missing(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return false;
  if (v.is_none()) return true;
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  static PyObject* na = py::object(pd::pandas().attr("NA")).release().ptr();
  static PyObject* nat = py::object(pd::pandas().attr("NaT")).release().ptr();
  return v.ptr() == na || v.ptr() == nat;
}

py::object na() { return pd::pandas().attr("NA"); }

// A label is set when it names a column: None and the empty text are no column.
py::object label(py::handle labels, const char* field) {
  py::object v = labels.attr(field);
  if (v.is_none() || (PyUnicode_Check(v.ptr()) && py::len(v) == 0)) return py::none();
  return v;
}

// The elements of a Series (or any sequence) as a list of Python objects, by position.
py::list objects(py::handle values) {
  if (pd::is_series(values)) return values.attr("astype")("object").attr("tolist")();
  return py::list(py::reinterpret_borrow<py::object>(values));
}

py::object range_index(int64_t n) { return pd::pandas().attr("RangeIndex")(n); }

py::object text_series(py::handle values, py::handle index) {
  return pd::series(values, py::none(), index, py::str("string"));
}

py::object object_series(const py::list& values, py::handle index = py::none()) {
  py::object idx = index.is_none() ? range_index(static_cast<int64_t>(values.size()))
                                   : py::reinterpret_borrow<py::object>(index);
  return pd::series(values, py::none(), idx, py::str("object"));
}

py::list filled_list(size_t n, py::handle value) {
  py::list out(n);
  for (size_t i = 0; i < n; ++i) {
    Py_INCREF(value.ptr());
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value.ptr());
  }
  return out;
}

void set_item(py::list& list, size_t i, py::object value) {
  PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
}

// k random bytes of the interpreter's process-wide `random` generator, so that random.seed
// repeats them.
std::string random_bytes(size_t k) {
  if (k == 0) return std::string();
  return random_module().attr("randbytes")(k).cast<std::string>();
}

// Python's text of an object as UTF-8.
std::string utf8(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str from_utf8(const std::string& s) {
  PyObject* obj = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(obj);
}

// One text per row (nullopt where missing) from the distinct texts and codes of a column: the
// names, e-mails and user names built here are new texts per row anyway.
Texts row_texts(const core::TextColumn& column) {
  Texts out(column.codes.size());
  for (size_t i = 0; i < column.codes.size(); ++i) {
    int64_t code = column.codes[i];
    if (code >= 0) out[i] = std::string(column.distinct[static_cast<size_t>(code)]);
  }
  return out;
}

py::list texts_to_list(const Texts& texts, py::handle missing) {
  py::list out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    py::object v = texts[i] ? py::object(from_utf8(*texts[i])) : py::reinterpret_borrow<py::object>(missing);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
  }
  return out;
}

// Distinct values and one code per row (-1 for a missing value), by position.
struct Codes {
  std::vector<int64_t> codes;
  py::list uniques;
};

Codes factorize(py::handle values) {
  // An object array: the distinct values come back as the very objects the rows hold.
  py::list items = objects(values);
  py::object arg = pd::numpy().attr("empty")(items.size(), py::arg("dtype") = "object");
  arg[py::slice(py::none(), py::none(), py::none())] = items;
  py::tuple made = pd::pandas().attr("factorize")(arg);
  py::object codes = pd::numpy().attr("asarray")(made[0], py::arg("dtype") = "int64");
  auto view = core::int64_column(codes, "codes");
  Codes out;
  out.codes.assign(view.begin(), view.end());
  out.uniques = py::list(made[1]);
  return out;
}

// --- providers -------------------------------------------------------------------------------

// The providers of a model's map for the rows of one call.  A country the map does not hold (one
// that conditions bring and the fitted data did not) gets a provider built for it, kept in the
// map; a missing country gets the default locale's.
class Providers {
 public:
  explicit Providers(py::handle model)
      : map_(py::reinterpret_borrow<py::object>(model).attr("country_to_provider_map")) {}

  py::object of(py::handle country) {
    if (!is_missing(country) && map_.contains(country)) return map_[country];
    py::object key = is_missing(country) ? py::object(py::str(kDefaultLocale))
                                         : py::reinterpret_borrow<py::object>(country);
    core::check_arg(key, "country", PyType::Str);
    if (!map_.contains(key)) {
      py::list one;
      one.append(key);
      py::dict built = locale_module().attr("get_country_to_provder_map")(one, person_provider());
      map_[key] = built[key];
    }
    return map_[key];
  }

 private:
  py::dict map_;
};

// For each row with `wanted`, calls `method` of the row's provider (looked up anew for every call,
// so a provider over several locales chooses one for each).  Rows are served provider by
// provider.  Returns the results by row, None where not wanted.
py::list provider_calls(py::handle model, const Codes& countries,
                        const std::vector<const char*>& method_of_row,
                        const std::vector<uint8_t>& wanted) {
  size_t n = countries.codes.size();
  py::list out = filled_list(n, py::none());
  bool any = false;
  for (uint8_t w : wanted) any = any || w;
  if (!any) return out;
  Providers providers(model);
  std::vector<py::object> by_code(countries.uniques.size());
  py::object missing_provider;
  for (size_t c = 0; c < by_code.size(); ++c) by_code[c] = providers.of(countries.uniques[c]);
  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    int64_t c = countries.codes[i];
    if (c < 0 && !missing_provider) missing_provider = providers.of(py::none());
    py::handle provider = c < 0 ? missing_provider : by_code[static_cast<size_t>(c)];
    PyObject* fn = PyObject_GetAttrString(provider.ptr(), method_of_row[i]);
    if (fn == nullptr) throw py::error_already_set();
    PyObject* value = PyObject_CallNoArgs(fn);
    Py_DECREF(fn);
    if (value == nullptr) throw py::error_already_set();
    PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), value);
  }
  return out;
}

// --- gender keys ------------------------------------------------------------------------------

struct Keys {
  py::object female, male, non_binary, ambiguous;
};

Keys keys_of(py::handle gender_class) {
  return {gender_class.attr("key_female"), gender_class.attr("key_male"),
          gender_class.attr("key_non_binary"), gender_class.attr("key_ambiguous")};
}

// The provider operation of a first name for a gender key.
const char* first_name_method(py::handle key, const Keys& k) {
  if (is_missing(key) || key.equal(k.non_binary) || key.equal(k.ambiguous)) return "first_name";
  if (key.equal(k.male)) return "first_name_male";
  if (key.equal(k.female)) return "first_name_female";
  core::raise(PyExc_ValueError, py::str("Unrecognised gender: {}").format(key));
}

py::dict mapping_of(const Keys& k, py::handle female, py::handle male, py::handle non_binary,
                    bool male_first = false) {
  py::dict m;
  if (male_first) {
    m[k.male] = male;
    m[k.female] = female;
  } else {
    m[k.female] = female;
    m[k.male] = male;
  }
  m[k.non_binary] = non_binary;
  return m;
}

// ==== GenderModel ===================================================================================

const Params& gender_params() {
  static const Params p = base::model_params().plus(
      {Param("regex_female", py::str(kDefaultFemale)), Param("regex_male", py::str(kDefaultMale)),
       Param("regex_non_binary", py::str(kDefaultNonBinary))});
  return p;
}

void gender_init(py::object self, const Bound& a) {
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) {
    core::check_arg(a[name], name, PyType::Str);
  }
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) self.attr(name) = a[name];
}

py::dict gender_collections(py::object self, const Keys& k) {
  py::dict mapping = mapping_of(k, self.attr("regex_female"), self.attr("regex_male"),
                                self.attr("regex_non_binary"));
  py::dict made = collections_from_mapping()(self.attr("_meta").attr("categories"), mapping, k.ambiguous);
  py::dict out;
  for (auto item : made) {
    if (py::len(item.second) > 0) out[item.first] = item.second;
  }
  return out;
}

py::object gender_fit(py::object self, const Bound& a, const Keys& k) {
  py::object df = a["df"];
  base::check_frame(df);
  py::dict collections;
  try {
    collections = gender_collections(self, k);
  } catch (py::error_already_set& e) {
    if (!e.matches(base::meta_not_extracted_error())) throw;
    self.attr("_meta").attr("extract")(df);
    collections = gender_collections(self, k);
  }
  py::dict value_map;  // raw value as text -> key; a value under two keys takes the later one
  for (auto item : collections) {
    for (py::handle raw : item.second) value_map[py::str(raw)] = item.first;
  }
  py::object name = self.attr("name");
  py::list only;
  only.append(name);
  py::object keys_frame = df[only].attr("copy")();
  py::object texts = pd::column(keys_frame, name).attr("astype")("str");
  pd::set_column(keys_frame, name, texts.attr("map")(value_map));
  return a.super().attr("fit")(keys_frame);
}

py::object gender_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::object meta = string_meta_class().attr("from_dict")(core::required_key(d, "meta"));
  py::object model = cls(py::arg("meta") = meta);
  py::object probabilities = core::optional_key(d, "probabilities");
  model.attr("_probabilities") = probabilities.is_none() ? py::dict() : probabilities;
  py::object num_values = core::optional_key(d, "num_values");
  model.attr("_num_values") = num_values.is_none() ? py::int_(0) : num_values;
  model.attr("_fitted") = py::bool_(!probabilities.is_none() && py::len(probabilities) > 0);
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) {
    model.attr(name) = core::optional_key(d, name);
  }
  return model;
}

// ==== CountryModel ==================================================================================

py::object country_categories(py::object self) {
  py::object c = self.attr("_meta").attr("categories");
  if (c.is_none()) core::raise_bare(base::not_fitted_error());
  return c;
}

// Missing countries get no provider of their own: their rows are served by the default locale's.
py::object country_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object column = base::own_column(self, df);
  py::list countries = column.attr("unique")().attr("tolist")();
  self.attr("countries") = countries;
  py::list known;
  for (py::handle c : countries) {
    if (!is_missing(c)) known.append(c);
  }
  self.attr("country_to_provider_map") =
      locale_module().attr("get_country_to_provder_map")(known, person_provider());
  a.super().attr("fit")(py::arg("df") = df);
  return self;
}

// ==== PersonModel ===================================================================================

const Params& person_params() {
  static const Params p = base::model_params().plus({Param("config", py::none())});
  return p;
}

struct Classes {
  core::ClassRef gender, country, person;
};

void person_init(py::object self, const Bound& a, const Classes& c) {
  py::object meta = a["meta"];
  if (!py::isinstance(meta, person_meta_class())) core::raise_arg_type("meta", "Person", meta);
  py::object config = a["config"];
  // Every model built without a configuration has a record of its own.
  if (config.is_none()) config = config_class()();
  if (!py::isinstance(config, config_class())) core::raise_arg_type("config", "PersonModelConfig", config);
  a.super().attr("__init__")(py::arg("meta") = meta);
  self.attr("config") = config;
  self.attr("_country_to_provider_map") = py::dict();
  self.attr("hidden_model_gender") = py::none();
  self.attr("hidden_model_country") = py::none();
  py::object labels = self.attr("labels");
  py::object gender = label(labels, "gender"), title = label(labels, "title");
  py::object country = label(labels, "country");
  py::object gender_cls = py::reinterpret_borrow<py::object>(c.gender.get());
  if (!gender.is_none()) {
    self.attr("hidden_model_gender") = gender_cls(
        py::arg("meta") = meta[gender], py::arg("regex_female") = config.attr("gender_female_regex"),
        py::arg("regex_male") = config.attr("gender_male_regex"),
        py::arg("regex_non_binary") = config.attr("gender_non_binary_regex"));
  } else if (!title.is_none()) {
    self.attr("hidden_model_gender") = gender_cls(
        py::arg("meta") = meta[title], py::arg("regex_female") = config.attr("title_female_regex"),
        py::arg("regex_male") = config.attr("title_male_regex"),
        py::arg("regex_non_binary") = config.attr("title_non_binary_regex"));
  } else {
    py::list genders(config.attr("genders"));
    if (genders.empty()) core::raise_value_error("PersonModelConfig.genders must hold at least one gender key.");
    double share = 0.0;
    try {
      py::object freq = meta.attr("nan_freq");
      if (!freq.is_none()) share = py::float_(freq).cast<double>();
    } catch (py::error_already_set& e) {
      if (!e.matches(base::meta_not_extracted_error())) throw;
    }
    py::object uniform_meta = string_meta_class()(
        self.attr("name").attr("__add__")(py::str("_gender")), py::arg("categories") = genders,
        py::arg("nan_freq") = py::float_(share));
    py::object uniform = histogram_class()(py::arg("meta") = uniform_meta);
    py::dict probabilities;
    for (py::handle key : genders) probabilities[key] = py::float_(1.0 / static_cast<double>(genders.size()));
    uniform.attr("_probabilities") = probabilities;
    self.attr("hidden_model_gender") = uniform;
  }
  if (!country.is_none()) self.attr("hidden_model_country") = c.country.get()(meta[country]);
  for (const char* name : {"mobile_number_format", "home_number_format", "work_number_format", "pwd_length"}) {
    self.attr(name) = config.attr(name);
  }
}

py::object person_categories(py::object self) {
  try {
    return py::list(self.attr("_meta").attr("categories"));
  } catch (py::error_already_set& e) {
    if (!e.matches(base::meta_not_extracted_error())) throw;
    core::raise_bare(base::not_fitted_error());
  }
}

py::list person_locales(py::object self) {
  py::object locales = self.attr("_meta").attr("locales");
  if (locales.is_none()) {
    py::list one;
    one.append(self.attr("default_locale"));
    return one;
  }
  return py::list(locales);
}

py::object provider_map_get(py::object self) {
  py::dict map = self.attr("_country_to_provider_map");
  if (map.empty()) core::raise(base::not_fitted_error(), kNotFitted);
  return map;
}

void provider_map_set(py::object self, py::object value) {
  core::check_arg(value, "value", PyType::Dict);
  self.attr("_country_to_provider_map") = value;
}

py::object person_fit(py::object self, const Bound& a, const Classes& c) {
  py::object df = a["df"];
  a.super().attr("fit")(py::arg("df") = df);
  core::with_context(self.attr("_meta").attr("unfold")(py::arg("df") = df), [&](py::object) {
    py::object gender = self.attr("hidden_model_gender");
    if (py::isinstance(gender, c.gender.get())) gender.attr("fit")(df);
    py::object country = self.attr("hidden_model_country");
    if (py::isinstance(country, c.country.get())) {
      country.attr("fit")(df);
      self.attr("country_to_provider_map") = country.attr("country_to_provider_map");
    }
  });
  return self;
}

py::object map_to_gender_keys(py::object self, const Bound& a, const Keys& k) {
  py::object conditions = a["conditions"], mapping = a["mapping"];
  core::check_arg(mapping, "mapping", PyType::Dict);
  py::dict collections = collections_from_mapping()(conditions, mapping, k.ambiguous);
  py::dict key_of;  // the first collection that holds a value names its key
  for (auto item : collections) {
    for (py::handle v : item.second) {
      if (!key_of.contains(v)) key_of[v] = item.first;
    }
  }
  py::list values = objects(conditions);
  py::object missing = na();
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = values[i].ptr();
    PyObject* key = is_missing(values[i]) ? nullptr : PyDict_GetItemWithError(key_of.ptr(), v);
    if (key == nullptr && PyErr_Occurred()) throw py::error_already_set();
    PyObject* chosen = key != nullptr ? key : missing.ptr();
    Py_INCREF(chosen);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), chosen);
  }
  return object_series(out);
}

// --- values of the data drawn for gender keys -------------------------------------------------------

py::object generate_from_collections(const Bound& a) {
  py::object collections = a["collections"];
  core::check_arg(collections, "collections", PyType::Dict);
  py::dict d = collections;
  py::str key(a["key"]);
  if (!d.contains(key)) return na();
  py::list values(d[key]);
  if (values.empty()) return na();
  int64_t pick = pd::numpy().attr("random").attr("randint")(0, values.size()).cast<int64_t>();
  return values[static_cast<size_t>(pick)];
}

// One value per row, drawn uniformly from the collection of the row's key (keys compared as
// text); missing where the key is missing or its collection empty.  One uniform draw from NumPy's
// global generator per row that has a collection.
py::object generate_values_from_collections(py::object, const Bound& a) {
  py::object conditions = a["conditions"], collections = a["collections"];
  core::check_arg(collections, "collections", PyType::Dict);
  py::dict d = collections;
  Codes keys = factorize(conditions);
  std::vector<py::list> lists(keys.uniques.size());
  for (size_t c = 0; c < lists.size(); ++c) {
    py::str text(keys.uniques[c]);
    if (d.contains(text)) lists[c] = py::list(d[text]);
  }
  size_t n = keys.codes.size();
  std::vector<size_t> rows;
  for (size_t i = 0; i < n; ++i) {
    int64_t c = keys.codes[i];
    if (c >= 0 && lists[static_cast<size_t>(c)] && !lists[static_cast<size_t>(c)].empty()) rows.push_back(i);
  }
  py::list out = filled_list(n, na());
  if (!rows.empty()) {
    auto u = core::float64_column(base::uniform_draws(static_cast<int64_t>(rows.size())), "uniform draws");
    for (size_t r = 0; r < rows.size(); ++r) {
      const py::list& values = lists[static_cast<size_t>(keys.codes[rows[r]])];
      size_t pick = std::min(values.size() - 1, static_cast<size_t>(u[static_cast<int64_t>(r)] * values.size()));
      set_item(out, rows[r], values[pick]);
    }
  }
  py::object index = pd::is_series(conditions) ? py::object(conditions.attr("index")) : py::object(py::none());
  return object_series(out, index);
}

// --- names ------------------------------------------------------------------------------------

py::object generate_first_names(py::object self, const Bound& a, const Keys& k) {
  py::list genders = objects(a["gender_conditions"]);
  py::list countries = objects(a["country_conditions"]);
  size_t n = std::min(genders.size(), countries.size());
  py::list paired_countries;
  for (size_t i = 0; i < n; ++i) paired_countries.append(countries[i]);
  Codes codes = factorize(paired_countries);
  for (py::handle c : codes.uniques) core::check_arg(c, "country", PyType::Str);
  std::vector<const char*> methods(n);
  for (size_t i = 0; i < n; ++i) methods[i] = first_name_method(genders[i], k);
  py::list names = provider_calls(self, codes, methods, std::vector<uint8_t>(n, 1));
  for (py::handle name : names) core::check_result(name, PyType::Str, /*none_ok=*/true);
  return object_series(names);
}

py::object generate_random_first_name(py::object self, const Bound& a, const Keys& k) {
  py::object gender = a["gender"], country = a["country"];
  if (!is_missing(country)) core::check_arg(country, "country", PyType::Str);
  Providers providers(self);
  py::object provider = providers.of(country);
  py::object name = provider.attr(first_name_method(gender, k))();
  core::check_result(name, PyType::Str, /*none_ok=*/true);
  return name;
}

py::object generate_last_names(py::object self, const Bound& a) {
  py::object firstnames = a["firstnames"];
  Codes codes = factorize(a["country_conditions"]);
  size_t n = codes.codes.size();
  py::list first = objects(firstnames);
  std::vector<uint8_t> wanted(n, 1);
  for (size_t i = 0; i < n; ++i) wanted[i] = i < first.size() && !is_missing(first[i]);
  py::list names = provider_calls(self, codes, std::vector<const char*>(n, "last_name"), wanted);
  py::object missing = na();
  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) set_item(names, i, missing);
  }
  return object_series(names);
}

// First name, one space, last name; missing where either part is missing.
py::object full_names(py::handle firstnames, py::handle lastnames, int64_t n) {
  py::list first = objects(firstnames), last = objects(lastnames);
  py::list out = filled_list(static_cast<size_t>(n), na());
  py::str space(" ");
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (i >= first.size() || i >= last.size() || is_missing(first[i]) || is_missing(last[i])) continue;
    py::object joined = py::reinterpret_steal<py::object>(
        PyUnicode_Concat(py::str(first[i]).ptr(), space.ptr()));
    if (!joined) throw py::error_already_set();
    joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(joined.ptr(), py::str(last[i]).ptr()));
    if (!joined) throw py::error_already_set();
    set_item(out, i, joined);
  }
  return text_series(out, range_index(n));
}

// --- user names and e-mail addresses ------------------------------------------------------------

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

// Lower case with Python's rules; ASCII texts natively.
std::string lowered(const std::string& s) {
  if (is_ascii(s)) {
    std::string out = s;
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  return utf8(from_utf8(s).attr("lower")());
}

// Makes the names unique: rounds of a random number suffix (0 to 100) for every row of a
// repeated name, then, for names still repeated, a counter after every occurrence but the first
// that gives a name nobody holds.
void make_unique(Texts& names) {
  for (int round = 0; round < kUniqueTries; ++round) {
    std::unordered_map<std::string, int> counts;
    for (const auto& s : names) {
      if (s) ++counts[*s];
    }
    std::vector<size_t> repeated;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] && counts[*names[i]] > 1) repeated.push_back(i);
    }
    if (repeated.empty()) return;
    std::string bytes = random_bytes(4 * repeated.size());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t r = 0; r < repeated.size(); ++r) {
      *names[repeated[r]] += std::to_string(person_kernels::scaled(b + 4 * r, kSuffixValues));
    }
  }
  std::unordered_map<std::string, int> held;
  for (const auto& s : names) {
    if (s) ++held[*s];
  }
  std::unordered_map<std::string, int> seen;
  for (auto& s : names) {
    if (!s || held[*s] < 2) continue;
    if (seen[*s]++ == 0) continue;  // the first occurrence keeps its name
    for (int64_t counter = 1;; ++counter) {
      std::string candidate = *s + std::to_string(counter);
      if (held.find(candidate) == held.end()) {
        held[candidate] = 1;
        s = std::move(candidate);
        break;
      }
    }
  }
}

py::object generate_usernames(const Bound& a) {
  py::object firstnames = a["firstnames"], lastnames = a["lastnames"];
  py::object index = pd::is_series(firstnames) ? py::object(firstnames.attr("index"))
                                               : range_index(pd::length(firstnames));
  // The last name of a row is the one under the same index label.
  if (pd::is_series(firstnames) && pd::is_series(lastnames) &&
      !firstnames.attr("index").attr("equals")(lastnames.attr("index")).cast<bool>()) {
    lastnames = lastnames.attr("reindex")(index);
  }
  Texts first = row_texts(core::text_column(
      pd::series(objects(firstnames), py::none(), py::none(), py::str("object")), "firstnames",
      /*stringify=*/true));
  Texts last = row_texts(core::text_column(
      pd::series(objects(lastnames), py::none(), py::none(), py::str("object")), "lastnames",
      /*stringify=*/true));
  size_t n = first.size();
  std::vector<size_t> rows;
  for (size_t i = 0; i < n; ++i) {
    if (first[i] && i < last.size() && last[i]) rows.push_back(i);
  }
  Texts names(n);
  if (!rows.empty()) {
    // Separators from NumPy's global generator; suffix numbers and flags from `random`.
    py::object drawn = pd::numpy().attr("random").attr("randint")(0, 4, static_cast<int64_t>(rows.size()));
    auto seps = core::int64_column(pd::numpy().attr("asarray")(drawn, py::arg("dtype") = "int64"), "separators");
    std::string bytes = random_bytes(8 * rows.size());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t r = 0; r < rows.size(); ++r) {
      size_t i = rows[r];
      std::string s = *first[i] + kSeparators[seps[static_cast<int64_t>(r)]] + *last[i];
      if (person_kernels::scaled(b + 8 * r + 4, 2) == 1) {
        s += std::to_string(person_kernels::scaled(b + 8 * r, kSuffixValues));
      }
      s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
      names[i] = lowered(s);
    }
  }
  make_unique(names);
  return text_series(texts_to_list(names, na()), index);
}

py::object generate_emails(py::object self, const Bound& a) {
  py::object countries = a["country_condtions"];
  py::object users = self.attr("generate_usernames")(a["firstnames"], a["lastnames"]);
  Texts names = row_texts(core::text_column(users.attr("astype")("object"), "usernames"));
  Codes codes = factorize(countries);
  size_t n = std::min(names.size(), codes.codes.size());
  if (names.size() != codes.codes.size()) {
    core::raise_value_error(core::format("%zu user names and %zu countries do not pair up",
                                         names.size(), codes.codes.size()));
  }
  std::vector<uint8_t> wanted(n);
  for (size_t i = 0; i < n; ++i) wanted[i] = names[i].has_value();
  py::list domains = provider_calls(self, codes, std::vector<const char*>(n, "domain_name"), wanted);
  Texts emails(n);
  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    emails[i] = lowered(*names[i] + "@" + utf8(py::str(domains[i])));
  }
  return text_series(texts_to_list(emails, na()), users.attr("index"));
}

py::object check_email(const Bound& a) {
  py::object s = a["s"], locales = a["locales"];
  core::check_arg(s, "s", PyType::Str);
  core::check_arg(locales, "locales", PyType::List);
  // The pattern applies to every address, whatever the locales.
  static PyObject* pattern = [] {
    std::string text = std::string(kEmailText1) + kDashWord + kEmailText2 + kDashWord + kEmailText3 +
                       kIpNumber + kEmailText4 + kIpNumber + kEmailText5;
    return py::module_::import("re").attr("compile")(text).release().ptr();
  }();
  return py::bool_(!py::handle(pattern).attr("match")(s).is_none());
}

// --- passwords and phone numbers ----------------------------------------------------------------

const core::Signature& password_signature() {
  static const core::Signature sig(
      "generate_password", {Param("pwd_length_min", py::int_(8)), Param("pwd_length_max", py::int_(16))},
      /*is_method=*/false);
  return sig;
}

// The length range of passwords: exact ints, the minimum not above the maximum, both raised to
// the shortest secret length.
std::pair<int64_t, int64_t> password_bounds(const Bound& a) {
  core::check_arg(a["pwd_length_min"], "pwd_length_min", PyType::Int);
  core::check_arg(a["pwd_length_max"], "pwd_length_max", PyType::Int);
  int64_t lo = a["pwd_length_min"].cast<int64_t>(), hi = a["pwd_length_max"].cast<int64_t>();
  if (lo > hi) {
    core::raise_value_error(core::format("pwd_length_min (%lld) is above pwd_length_max (%lld)",
                                         static_cast<long long>(lo), static_cast<long long>(hi)));
  }
  return {std::max(lo, kMinPasswordLength), std::max(hi, kMinPasswordLength)};
}

Texts passwords(int64_t n, std::pair<int64_t, int64_t> bounds) {
  py::gil_scoped_release nogil;
  return person_kernels::secure_passwords(n, bounds.first, bounds.second);
}

py::object generate_password(const Bound& a) {
  return from_utf8(*passwords(1, password_bounds(a))[0]);
}

py::object generate_passwords(py::object self, const Bound& a, const Classes& c) {
  int64_t n = pd::length(a["firstnames"]);
  py::object own = c.person.get().attr("generate_password");
  py::object method = py::type::handle_of(self).attr("generate_password");
  py::list out;
  if (!method.is(own)) {
    // A subclass's own passwords, one call per row.
    py::object bound = self.attr("generate_password");
    for (int64_t i = 0; i < n; ++i) out.append(bound(*py::tuple(self.attr("pwd_length"))));
  } else {
    py::args given = py::reinterpret_borrow<py::args>(py::tuple(self.attr("pwd_length")));
    Bound bounds = password_signature().bind(given, py::kwargs());
    out = texts_to_list(passwords(n, password_bounds(bounds)), py::none());
  }
  return text_series(out, range_index(n));
}

py::object generate_phone_numbers(const Bound& a) {
  py::object format = a["number_format"], isna = a["isna"];
  core::check_arg(format, "number_format", PyType::Str);
  py::object given = pd::is_series(isna) || pd::is_ndarray(isna) ? isna : py::object(py::list(isna));
  py::object mask = pd::numpy().attr("asarray")(given, py::arg("dtype") = "bool");
  auto view = core::bool_column(mask.attr("reshape")(-1), "isna");
  std::vector<uint8_t> missing(view.begin(), view.end());
  std::string text = utf8(format);
  int64_t present = 0;
  for (uint8_t m : missing) present += !m;
  std::string bytes = random_bytes(static_cast<size_t>(4 * person_kernels::count_digit_marks(text) * present));
  Texts numbers;
  {
    py::gil_scoped_release nogil;
    numbers = person_kernels::fill_digits(text, missing, reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  return pd::series(texts_to_list(numbers, na()), py::none(), range_index(static_cast<int64_t>(numbers.size())));
}

// --- sampling -----------------------------------------------------------------------------------

// Keys of rows whose gender is ambiguous are resolved, for the title, to one of the keys that
// have titles (uniformly, with `random`), so that every title is one of the data's own.
py::object resolve_ambiguous(py::handle gender_conditions, const py::dict& collections, const Keys& k) {
  py::list keys = objects(gender_conditions);
  py::list with_titles;
  for (py::handle key : {k.female, k.male, k.non_binary}) {
    if (collections.contains(key) && py::len(collections[key]) > 0) with_titles.append(key);
  }
  if (with_titles.empty()) return object_series(keys);
  std::vector<size_t> rows;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!is_missing(keys[i]) && py::object(keys[i]).equal(k.ambiguous)) rows.push_back(i);
  }
  std::string bytes = random_bytes(4 * rows.size());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t pick = person_kernels::scaled(b + 4 * r, static_cast<uint32_t>(with_titles.size()));
    set_item(keys, rows[r], with_titles[pick]);
  }
  return object_series(keys);
}

py::object sample_conditional(py::object self, const Bound& a, const Keys& k) {
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  core::check_arg(a["produce_nans"], "produce_nans", PyType::Bool);
  int64_t n = a["num_rows"].cast<int64_t>();
  py::object genders = a["gender_conditions"].attr("reset_index")(py::arg("drop") = true);
  py::object countries = a["country_conditions"];
  if (!countries.is_none()) countries = countries.attr("reset_index")(py::arg("drop") = true);
  py::object labels = self.attr("labels"), config = self.attr("config"), meta = self.attr("_meta");
  py::object frame = pd::pandas().attr("DataFrame")(py::arg("index") = range_index(n));
  // The data's own values of a column, grouped under gender keys by the column's patterns.
  auto collections_of = [&](py::handle column, const py::dict& mapping) -> py::dict {
    return collections_from_mapping()(py::arg("seq") = meta[column].attr("categories"),
                                      py::arg("mapping") = mapping, py::arg("ambiguous_key") = k.ambiguous);
  };
  auto draw = [&](py::handle drivers, const py::dict& collections) {
    py::object values = self.attr("generate_values_from_collections")(py::arg("conditions") = drivers,
                                                                      py::arg("collections") = collections);
    return values.attr("to_numpy")();
  };
  if (py::object column = label(labels, "gender"); !column.is_none()) {
    py::dict mapping = mapping_of(k, config.attr("gender_female_regex"), config.attr("gender_male_regex"),
                                  config.attr("gender_non_binary_regex"));
    pd::set_column(frame, column, draw(genders, collections_of(column, mapping)));
  }
  if (py::object column = label(labels, "title"); !column.is_none()) {
    py::dict mapping = mapping_of(k, config.attr("title_female_regex"), config.attr("title_male_regex"),
                                  config.attr("title_non_binary_regex"));
    py::dict collections = collections_of(column, mapping);
    pd::set_column(frame, column, draw(resolve_ambiguous(genders, collections, k), collections));
  }
  if (py::object column = label(labels, "country"); !column.is_none()) {
    if (countries.is_none()) core::raise_value_error(kNoCountries);
    pd::set_column(frame, column, countries.attr("to_numpy")());
  }
  py::object first = self.attr("generate_first_names")(py::arg("gender_conditions") = genders,
                                                       py::arg("country_conditions") = countries);
  py::object last = self.attr("generate_last_names")(py::arg("firstnames") = first,
                                                     py::arg("country_conditions") = countries);
  auto put = [&](const char* field, py::handle values) {
    pd::set_column(frame, labels.attr(field), py::reinterpret_borrow<py::object>(values).attr("to_numpy")());
  };
  auto wanted = [&](const char* field) { return !label(labels, field).is_none(); };
  if (wanted("firstname")) put("firstname", text_series(first, range_index(n)));
  if (wanted("lastname")) put("lastname", text_series(last, range_index(n)));
  if (wanted("fullname")) put("fullname", full_names(first, last, n));
  if (wanted("email")) {
    put("email", self.attr("generate_emails")(py::arg("firstnames") = first, py::arg("lastnames") = last,
                                              py::arg("country_condtions") = countries));
  }
  if (wanted("username")) {
    put("username", self.attr("generate_usernames")(py::arg("firstnames") = first, py::arg("lastnames") = last));
  }
  if (wanted("password")) put("password", self.attr("generate_passwords")(py::arg("firstnames") = first));
  py::object no_first = first.attr("isna")();
  for (const char* field : {"mobile_number", "home_number", "work_number"}) {
    if (!wanted(field)) continue;
    std::string format_attr = std::string(field) + "_format";
    put(field, self.attr("generate_phone_numbers")(py::arg("isna") = no_first,
                                                   py::arg("number_format") = self.attr(format_attr.c_str())));
  }
  // Text columns keep pandas' string type; a row without a person is missing in every column.
  py::list columns;
  for (py::handle f : py::module_::import("dataclasses").attr("fields")(labels)) {
    py::object column = labels.attr(f.attr("name"));
    if (!column.is_none() && pd::has_column(frame, column)) columns.append(column);
  }
  if (a["produce_nans"].cast<bool>() && !columns.empty()) {
    py::object missing = pd::to_numpy(genders.attr("isna")());
    if (missing.attr("any")().cast<bool>()) {
      for (py::handle column : columns) {
        py::object values = pd::column(frame, column).attr("astype")("object");
        pd::set_column(frame, column, values.attr("mask")(pd::series(missing, py::none(), frame.attr("index")), na()));
      }
    }
  }
  return frame;
}

py::object person_sample(py::object self, const Bound& a, const Keys& k) {
  py::object n = a["n"], conditions = a["conditions"], produce_nans = a["produce_nans"];
  if (n.is_none() && conditions.is_none()) core::raise_value_error(kNoRows);
  core::check_arg(n, "n", PyType::Int, /*none_ok=*/true);
  core::check_arg(produce_nans, "produce_nans", PyType::Bool);
  int64_t rows;
  if (!conditions.is_none()) {
    if (!pd::is_frame(conditions)) core::raise_arg_type("conditions", "DataFrame", conditions);
    // Conditions are read by position.
    conditions = conditions.attr("reset_index")(py::arg("drop") = true);
    rows = pd::length(conditions);
  } else {
    rows = base::sample_size(n);
  }
  py::object labels = self.attr("labels"), config = self.attr("config");
  py::object gender_label = label(labels, "gender"), country_label = label(labels, "country");
  py::object genders;
  py::object hidden_gender = self.attr("hidden_model_gender");
  if (!conditions.is_none() && !gender_label.is_none() && pd::has_column(conditions, gender_label)) {
    py::object column = pd::column(conditions, gender_label);
    py::object texts = column.attr("astype")("str").attr("where")(column.attr("notna")());
    genders = self.attr("map_to_gender_keys")(
        texts, py::arg("mapping") = mapping_of(k, config.attr("gender_female_regex"),
                                               config.attr("gender_male_regex"),
                                               config.attr("gender_non_binary_regex"), /*male_first=*/true));
  } else if (!hidden_gender.is_none()) {
    py::object drawn = hidden_gender.attr("sample")(rows, py::arg("produce_nans") = produce_nans);
    genders = pd::column(drawn, hidden_gender.attr("meta").attr("name"));
  } else {
    py::list choices;
    choices.append(k.male);
    choices.append(k.female);
    genders = pd::series(self.attr("_rng").attr("choice")(choices, py::arg("size") = rows).attr("astype")("object"));
  }
  py::object countries = py::none();
  if (!country_label.is_none()) {
    py::object hidden_country = self.attr("hidden_model_country");
    if (!conditions.is_none() && pd::has_column(conditions, country_label)) {
      countries = pd::column(conditions, country_label);
    } else if (!hidden_country.is_none()) {
      countries = pd::column(hidden_country.attr("sample")(rows, py::arg("produce_nans") = produce_nans),
                             country_label);
    }
  } else {
    py::list locales = self.attr("locales");
    self.attr("country_to_provider_map") =
        locale_module().attr("get_country_to_provder_map")(locales, person_provider());
    countries = pd::series(self.attr("_rng").attr("choice")(locales, py::arg("size") = rows).attr("astype")("object"));
  }
  py::object frame = self.attr("_sample_conditional")(py::arg("num_rows") = py::int_(rows),
                                                      py::arg("gender_conditions") = genders,
                                                      py::arg("country_conditions") = countries,
                                                      py::arg("produce_nans") = produce_nans);
  self.attr("_meta").attr("revert_df_from_children")(frame);
  return frame;
}

// --- stored form ----------------------------------------------------------------------------------

py::object person_to_dict(py::object self, const Bound& a) {
  py::dict d = a.super().attr("to_dict")();
  d["config"] = py::module_::import("dataclasses").attr("asdict")(self.attr("config"));
  for (const char* key : {"hidden_model_gender", "hidden_model_country"}) {
    py::object model = self.attr(key);
    if (!model.is_none()) d[key] = model.attr("to_dict")();
  }
  return d;
}

// A hidden model comes back as the class that wrote it.
py::object hidden_from_dict(py::handle stored, py::handle fallback) {
  py::dict d = core::dict_arg(stored, "d");
  if (d.contains("class_name")) return model_class().attr("from_dict_with_class_name")(d);
  return fallback.attr("from_dict")(d);
}

py::object person_from_dict(py::object cls, const Bound& a, const Classes& c) {
  py::dict d = core::dict_arg(a["d"]);
  py::object meta = person_meta_class().attr("from_dict")(core::required_key(d, "meta"));
  py::object stored = d.contains("config") ? py::object(d["config"]) : py::object(py::dict());
  if (stored.is_none()) core::raise_arg_type("config", "dict", stored);
  py::dict fields(stored);
  py::object model = cls(py::arg("meta") = meta, py::arg("config") = config_class()(**fields));
  if (d.contains("hidden_model_gender")) {
    model.attr("hidden_model_gender") = hidden_from_dict(d["hidden_model_gender"], c.gender.get());
  }
  if (d.contains("hidden_model_country")) {
    model.attr("hidden_model_country") = hidden_from_dict(d["hidden_model_country"], c.country.get());
  }
  return model;
}

// --- module functions -------------------------------------------------------------------------

// A module function without parameters, with Python's arity message for arguments given.
template <class F>
void def_function(py::module_& m, const char* name, const char* doc, F body) {
  auto* sig = new core::Signature(name, {}, /*is_method=*/false);  // lives as long as the module
  m.def(name, [sig, body](py::args args, py::kwargs kwargs) -> py::object {
    sig->bind(args, kwargs);
    return py::object(body());
  }, doc);
}

}  // namespace

PYBIND11_MODULE(person, m) {
  py::options options;
  options.disable_function_signatures();

  py::module_ model_base = py::module_::import("orvane.model.base");
  py::module_ histogram = py::module_::import("orvane.model.models.histogram");
  py::module_ annotation = py::module_::import("orvane.metadata.value.annotation");
  for (const char* module : {"orvane.model.exceptions", "orvane.metadata.exceptions",
                             "orvane.metadata.value.categorical", "orvane.config", "orvane.util.person",
                             "orvane.util.locale.locale", "dataclasses", "random"}) {
    py::module_::import(module);
  }
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object histogram_of_str = histogram.attr("Histogram")[str_type];

  Classes classes;

  core::ClassBuilder gender(m, "GenderModel", {histogram_of_str}, "A Model of the gender attribute.");
  classes.gender = gender.ref();
  gender.attr("key_female", py::str("F"))
      .attr("key_male", py::str("M"))
      .attr("key_non_binary", py::str("NB"))
      .attr("key_ambiguous", py::str("A"))
      .attr("_init_params", py::make_tuple("regex_female", "regex_male", "regex_non_binary"))
      .def("__init__", gender_params(), gender_init)
      .def_property("collections", [ref = gender.ref()](py::object self) {
        return gender_collections(self, keys_of(ref.get()));
      })
      .def_property("categories", [ref = gender.ref()](py::object self) {
        return py::list(gender_collections(self, keys_of(ref.get())).attr("keys")());
      })
      .def("fit", {Param("df")}, [ref = gender.ref()](py::object self, const Bound& a) {
        return gender_fit(self, a, keys_of(ref.get()));
      })
      .def_classmethod("from_dict", {Param("d")}, gender_from_dict);
  gender.finish();

  core::ClassBuilder person(m, "PersonModel",
                            {model_base.attr("DiscreteModel")[py::make_tuple(annotation.attr("Person"), str_type)]},
                            "A Model of Person which captures gender with a hidden model.");
  classes.person = person.ref();
  // The country model is defined after the person model; its reference is filled when it is.
  core::ClassBuilder country(m, "CountryModel", {histogram_of_str}, "A model for countries.");
  classes.country = country.ref();
  auto keys = [ref = gender.ref()]() { return keys_of(ref.get()); };
  py::list default_email_locales;  // one list, shared by every call that omits it
  default_email_locales.append("en");
  person.attr("_init_params", py::tuple())
      .def("__init__", person_params(), [classes](py::object self, const Bound& a) { person_init(self, a, classes); })
      .def_property("categories", person_categories)
      .def_property("default_locale", [](py::object) { return py::str(kDefaultLocale); })
      .def_property("locales", person_locales)
      .def_property("country_to_provider_map", provider_map_get, provider_map_set)
      .def_property("labels", [](py::object self) { return self.attr("_meta").attr("labels"); })
      .def_property("params", [](py::object self) { return self.attr("_meta").attr("params"); })
      .def("fit", {Param("df")}, [classes](py::object self, const Bound& a) { return person_fit(self, a, classes); })
      .def("sample", {Param("n", py::none()), Param("produce_nans", py::bool_(true)), Param("conditions", py::none())},
           [keys](py::object self, const Bound& a) { return person_sample(self, a, keys()); })
      .def("_sample_conditional",
           {Param("num_rows"), Param("gender_conditions"), Param("country_conditions"),
            Param("produce_nans", py::bool_(true))},
           [keys](py::object self, const Bound& a) { return sample_conditional(self, a, keys()); })
      .def("generate_values_from_collections", {Param("conditions"), Param("collections")},
           generate_values_from_collections)
      .def("generate_first_names", {Param("gender_conditions"), Param("country_conditions")},
           [keys](py::object self, const Bound& a) { return generate_first_names(self, a, keys()); })
      .def("generate_random_first_name", {Param("gender"), Param("country")},
           [keys](py::object self, const Bound& a) { return generate_random_first_name(self, a, keys()); })
      .def("generate_last_names", {Param("firstnames"), Param("country_conditions")}, generate_last_names)
      .def("generate_emails", {Param("firstnames"), Param("lastnames"), Param("country_condtions")},
           generate_emails)
      .def_staticmethod("generate_usernames", {Param("firstnames"), Param("lastnames")}, generate_usernames)
      .def("generate_passwords", {Param("firstnames")},
           [classes](py::object self, const Bound& a) { return generate_passwords(self, a, classes); })
      .def_staticmethod("generate_password",
                        {Param("pwd_length_min", py::int_(8)), Param("pwd_length_max", py::int_(16))},
                        generate_password)
      .def_staticmethod("generate_phone_numbers",
                        {Param("isna"), Param("number_format", py::str("07xxxxxxxx"))}, generate_phone_numbers)
      .def_staticmethod("generate_from_collections", {Param("key"), Param("collections")},
                        generate_from_collections)
      .def("map_to_gender_keys", {Param("conditions"), Param("mapping")},
           [keys](py::object self, const Bound& a) { return map_to_gender_keys(self, a, keys()); })
      .def_staticmethod("check_email", {Param("s"), Param("locales", default_email_locales)}, check_email)
      .def("to_dict", {}, person_to_dict)
      .def_classmethod("from_dict", {Param("d")},
                       [classes](py::object cls, const Bound& a) { return person_from_dict(cls, a, classes); });
  person.finish();

  country.def_property("categories", country_categories).def("fit", {Param("df")}, country_fit);
  country.finish();

  def_function(m, "all_supported_country_names",
               "Country names to the locales of each for which person data can be made.", [] {
                 return locale_module().attr("get_supported_country_names")(person_provider());
               });
  def_function(m, "all_supported_country_codes",
               "Alpha-2 codes to the locales of each for which person data can be made.", [] {
                 return locale_module().attr("get_supported_country_codes")(person_provider());
               });
  def_function(m, "all_supported_locales", "The locales for which person data can be made.",
               [] { return locale_module().attr("valid_locales")(person_provider()); });
}

}  // namespace orvane::model::models::person
