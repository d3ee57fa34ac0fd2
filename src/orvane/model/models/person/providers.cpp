// The fake-data providers of the person model: one person provider per country, the lookups of
// a call's rows provider by provider, and the hidden `CountryModel`, whose map of providers is
// built when it is fitted and rebuilt from its stored countries when it is read back.
#include "orvane/model/models/person/person.h"

#include "core/errors.h"
#include "core/stored.h"
#include "orvane/model/base.h"

namespace orvane::model::models::person {

py::dict provider_map(py::handle countries) { return uses().provider_map(countries, uses().person_provider); }

Providers::Providers(py::handle model)
    : map_(py::reinterpret_borrow<py::object>(model).attr("country_to_provider_map")) {}

py::object Providers::of(py::handle country) {
  if (!is_missing(country) && map_.contains(country)) return map_[country];
  py::object key = is_missing(country) ? py::object(py::str(kDefaultLocale))
                                       : py::reinterpret_borrow<py::object>(country);
  core::check_arg(key, "country", PyType::Str);
  if (!map_.contains(key)) {
    py::list one;
    one.append(key);
    map_[key] = provider_map(one)[key];
  }
  return map_[key];
}

// The method is looked up anew for every call, so a provider over several locales chooses one
// for each.  Rows are served provider by provider.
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

// --- CountryModel ------------------------------------------------------------------------------

py::object country_categories(py::object self) {
  py::object c = self.attr("_meta").attr("categories");
  if (c.is_none()) core::raise_bare(base::not_fitted_error());
  return c;
}

namespace {

// Missing countries get no provider of their own: their rows are served by the default locale's.
void set_countries(py::object self, py::handle countries) {
  self.attr("countries") = countries;
  py::list known;
  for (py::handle c : countries) {
    if (!is_missing(c)) known.append(c);
  }
  self.attr("country_to_provider_map") = provider_map(known);
}

}  // namespace

py::object country_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object column = base::own_column(self, df);
  set_countries(self, column.attr("unique")().attr("tolist")());
  a.super().attr("fit")(py::arg("df") = df);
  return self;
}

// The providers are not stored: a model read back fitted builds them again from the countries
// its metadata holds, so that it samples at once.
py::object country_from_dict(py::object, const Bound& a) {
  py::object model = a.super().attr("from_dict")(a["d"]);
  py::object categories = model.attr("_meta").attr("categories");
  if (core::truth(model.attr("_fitted")) && !categories.is_none()) set_countries(model, py::list(categories));
  return model;
}

// --- the person model's map ----------------------------------------------------------------------

py::object provider_map_get(py::object self) {
  py::dict map = self.attr("_country_to_provider_map");
  if (map.empty()) core::raise(base::not_fitted_error(), kNotFitted);
  return map;
}

void provider_map_set(py::object self, py::object value) {
  core::check_arg(value, "value", PyType::Dict);
  self.attr("_country_to_provider_map") = value;
}

}  // namespace orvane::model::models::person
