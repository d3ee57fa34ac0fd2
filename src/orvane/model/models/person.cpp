// The person model: `PersonModel` samples the columns of a person annotation (gender, title,
// country, names, e-mail, user name, password, phone numbers) from a hidden gender model
// (`GenderModel`, or a uniform histogram) and an optional hidden `CountryModel`, with the names
// and e-mail domains of fake-data providers per country.  Python-level classes.  The parts live
// beside this file by concern: person/gender.cpp (gender keys), person/providers.cpp (providers
// and the country model), person/names.cpp (the generated columns), person/sampling.cpp.
#include "orvane/model/models/person/person.h"

#include "core/args.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::person {
namespace {

// The list is built once, on the first call, and shared afterwards. It extends the parameters of
// the base model with `config`, whose default None makes person_init create a configuration.
const Params& person_params() {
  static const Params p = base::model_params().plus({Param("config", py::none())});
  return p;
}

// Checks the metadata and configuration, runs the base constructor, then chooses the hidden models
// from the labels: gender from a gender column, else from a title column, else from equal shares;
// country from a country column or not at all. The hidden models are built here but learn from
// data in person_fit.
void person_init(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (!py::isinstance(meta, uses().person_meta)) core::raise_arg_type("meta", "Person", meta);
  py::object config = a["config"];
  // Every model built without a configuration has a record of its own.
  if (config.is_none()) config = uses().config();
  // The check comes after the default is filled in, so None is accepted while an object of another
  // type, a plain dict included, is refused.
  if (!py::isinstance(config, uses().config)) core::raise_arg_type("config", "PersonModelConfig", config);
  // This has to run before the labels are read below, because the `labels` property goes through
  // `_meta`.
  a.super().attr("__init__")(py::arg("meta") = meta);
  self.attr("config") = config;
  self.attr("_country_to_provider_map") = py::dict();
  // Both attributes exist from here on, even when no model is chosen. The country one stays None
  // without a country label, and person_to_dict and person_fit rely on that to pass over it.
  self.attr("hidden_model_gender") = py::none();
  self.attr("hidden_model_country") = py::none();
  py::object labels = self.attr("labels");
  py::object gender = label(labels, "gender"), title = label(labels, "title");
  py::object country = label(labels, "country");
  // The class is looked up at call time, since it is stored in own() while the module is being set
  // up, after this function has been compiled into the class table.
  py::object gender_cls = own().gender;
  // A gender column wins over a title column: with both present, the title takes no part in
  // choosing the hidden gender model.
  if (!gender.is_none()) {
    self.attr("hidden_model_gender") = gender_cls(
        py::arg("meta") = meta[gender], py::arg("regex_female") = config.attr("gender_female_regex"),
        py::arg("regex_male") = config.attr("gender_male_regex"),
        py::arg("regex_non_binary") = config.attr("gender_non_binary_regex"));
  } else if (!title.is_none()) {
    // The same class reads titles instead of genders; what differs is the column's metadata and
    // the three expressions, here the title ones.
    self.attr("hidden_model_gender") = gender_cls(
        py::arg("meta") = meta[title], py::arg("regex_female") = config.attr("title_female_regex"),
        py::arg("regex_male") = config.attr("title_male_regex"),
        py::arg("regex_non_binary") = config.attr("title_non_binary_regex"));
  } else {
    py::list genders(config.attr("genders"));
    // With no key there would be nothing to divide the probability among, so an empty list is
    // refused before the shares are computed.
    if (genders.empty()) core::raise_value_error("PersonModelConfig.genders must hold at least one gender key.");
    // The share of missing values stays 0 when the metadata has not been extracted yet or holds
    // None. Errors other than the not-extracted one are passed on.
    double share = 0.0;
    try {
      py::object freq = meta.attr("nan_freq");
      if (!freq.is_none()) share = py::float_(freq).cast<double>();
    } catch (py::error_already_set& e) {
      if (!e.matches(base::meta_not_extracted_error())) throw;
    }
    // The fallback has no column of its own, so it gets made-up metadata: for a person model named
    // `p` the name is `p_gender`, with the configured keys as categories and the person's missing
    // share.
    py::object uniform_meta = uses().string_meta(
        self.attr("name").attr("__add__")(py::str("_gender")), py::arg("categories") = genders,
        py::arg("nan_freq") = py::float_(share));
    py::object uniform = uses().histogram(py::arg("meta") = uniform_meta);
    py::dict probabilities;
    // Equal shares that add up to 1 for distinct keys: two keys get 0.5 each, four get 0.25 each.
    for (py::handle key : genders) probabilities[key] = py::float_(1.0 / static_cast<double>(genders.size()));
    // The shares are set directly instead of being learned. Histogram sampling looks at its
    // `_fitted` flag only when `_probabilities` is empty, so filled shares let it draw without a
    // fit.
    uniform.attr("_probabilities") = probabilities;
    self.attr("hidden_model_gender") = uniform;
  }
  if (!country.is_none()) self.attr("hidden_model_country") = own().country(meta[country]);
  // These settings are copied onto the instance once; assigning a new value to the configuration's
  // field later does not change them here. A model read back gets them again, because
  // person_from_dict goes through this constructor.
  for (const char* name : {"mobile_number_format", "home_number_format", "work_number_format", "pwd_length"}) {
    self.attr(name) = config.attr(name);
  }
}

// Returns a new list, so changing it leaves the metadata alone. Metadata that has not been
// extracted is reported as a model that is not fitted, which is what the caller can act on; other
// errors pass through unchanged.
py::object person_categories(py::object self) {
  try {
    return py::list(self.attr("_meta").attr("categories"));
  } catch (py::error_already_set& e) {
    if (!e.matches(base::meta_not_extracted_error())) throw;
    core::raise_bare(base::not_fitted_error());
  }
}

// None in the metadata gives a list holding just the default locale, while an empty collection
// stays empty. The result is a new list in both cases.
py::list person_locales(py::object self) {
  py::object locales = self.attr("_meta").attr("locales");
  if (locales.is_none()) {
    py::list one;
    one.append(self.attr("default_locale"));
    return one;
  }
  return py::list(locales);
}

// Fits the base first, then the hidden models inside the context that `unfold` opens on the frame.
// The value the context yields is ignored and the hidden models read `df` itself, so their fits
// must stay inside the callback.
py::object person_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  a.super().attr("fit")(py::arg("df") = df);
  core::with_context(self.attr("_meta").attr("unfold")(py::arg("df") = df), [&](py::object) {
    py::object gender = self.attr("hidden_model_gender");
    // The uniform histogram is not a GenderModel, so it is skipped and keeps its equal shares
    // whatever the frame holds.
    if (py::isinstance(gender, own().gender)) gender.attr("fit")(df);
    py::object country = self.attr("hidden_model_country");
    if (py::isinstance(country, own().country)) {
      country.attr("fit")(df);
      // Copied after the country fit, so that the person works with the providers of the countries
      // just learned and not with an earlier map.
      self.attr("country_to_provider_map") = country.attr("country_to_provider_map");
    }
  });
  return self;
}

// --- stored form ----------------------------------------------------------------------------------

py::object person_to_dict(py::object self, const Bound& a) {
  // Extends the base's stored form with the configuration and the hidden models, under the keys
  // that person_from_dict reads.
  py::dict d = a.super().attr("to_dict")();
  // The record becomes a plain dict of its fields, which person_from_dict passes back as keyword
  // arguments.
  d["config"] = uses().asdict(self.attr("config"));
  for (const char* key : {"hidden_model_gender", "hidden_model_country"}) {
    py::object model = self.attr(key);
    // A hidden model that is None leaves its key out instead of storing None, since reading back
    // tests for the key's presence and expects a dict under it.
    if (!model.is_none()) d[key] = model.attr("to_dict")();
  }
  return d;
}

// A hidden model comes back as the class that wrote it.
py::object hidden_from_dict(py::handle stored, py::handle fallback) {
  py::dict d = core::dict_arg(stored, "d");
  // The stored class name decides where there is one, so a uniform histogram need not come back as
  // a GenderModel. A form without a name is read by the fallback class.
  if (d.contains("class_name")) return uses().model.attr("from_dict_with_class_name")(d);
  return fallback.attr("from_dict")(d);
}

// Rebuilds the model through its constructor, which makes fresh hidden models from the labels,
// then replaces them with the stored ones. A subclass must therefore accept `meta` and `config` as
// keywords.
py::object person_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "PersonModel");
  py::object meta = uses().person_meta.attr("from_dict")(core::required_key(d, "meta"));
  // A missing key means an empty dict, so the configuration is built from its defaults; an
  // explicit None is refused as a wrong type.
  py::object stored = d.contains("config") ? py::object(d["config"]) : py::object(py::dict());
  if (stored.is_none()) core::raise_arg_type("config", "dict", stored);
  py::dict fields(stored);
  py::object model = cls(py::arg("meta") = meta, py::arg("config") = uses().config(**fields));
  // Without this key the hidden model that the constructor chose stays in place, unfitted if it is
  // a GenderModel.
  if (d.contains("hidden_model_gender")) {
    model.attr("hidden_model_gender") = hidden_from_dict(d["hidden_model_gender"], own().gender);
  }
  if (d.contains("hidden_model_country")) {
    py::object country = hidden_from_dict(d["hidden_model_country"], own().country);
    model.attr("hidden_model_country") = country;
    // A country model read back fitted has its providers again; the person samples with them.
    if (py::isinstance(country, own().country) && py::hasattr(country, "country_to_provider_map")) {
      model.attr("country_to_provider_map") = country.attr("country_to_provider_map");
    }
  }
  return model;
}

}  // namespace

// Registers the three classes and the module functions. Each finished class is put into own(),
// where the constructor, fit and reading back find it, so all three must be stored before a
// PersonModel is made.
PYBIND11_MODULE(person, m) {
  py::options options;
  // Keeps pybind11 from adding generated signatures to docstrings; the setting lasts until
  // `options` goes out of scope.
  options.disable_function_signatures();
  base::base_uses();
  uses();

  py::object str_type = py::module_::import("builtins").attr("str");
  py::object histogram_of_str = uses().histogram[str_type];

  core::ClassBuilder gender(m, "GenderModel", {histogram_of_str}, "A Model of the gender attribute.");
  gender.attr("key_female", py::str("F"))
      .attr("key_male", py::str("M"))
      .attr("key_non_binary", py::str("NB"))
      .attr("key_ambiguous", py::str("A"))
      .attr("_init_params", py::make_tuple("regex_female", "regex_male", "regex_non_binary"))
      .def("__init__", gender_params(), gender_init)
      .def_property("collections", [](py::object self) { return gender_collections(self, keys()); })
      .def_property("categories", [](py::object self) {
        // The categories are the keys of the collections, worked out anew on each access.
        return py::list(gender_collections(self, keys()).attr("keys")());
      })
      .def("fit", {Param("df")}, gender_fit)
      .def_classmethod("from_dict", {Param("d")}, gender_from_dict);
  own().gender = gender.finish();

  core::ClassBuilder person(m, "PersonModel",
                            {uses().discrete_model[py::make_tuple(uses().person_meta, str_type)]},
                            "A Model of Person which captures gender with a hidden model.");
  py::list default_email_locales;  // one list, shared by every call that omits it
  default_email_locales.append("en");
  // Parameter names are part of the Python interface, since callers may pass them as keywords;
  // `country_condtions` has to be written just so.
  person.attr("_init_params", py::tuple())
      .def("__init__", person_params(), person_init)
      .def_property("categories", person_categories)
      .def_property("default_locale", [](py::object) { return py::str(kDefaultLocale); })
      .def_property("locales", person_locales)
      .def_property("country_to_provider_map", provider_map_get, provider_map_set)
      .def_property("labels", [](py::object self) { return self.attr("_meta").attr("labels"); })
      .def_property("params", [](py::object self) { return self.attr("_meta").attr("params"); })
      .def("fit", {Param("df")}, person_fit)
      .def("sample", {Param("n", py::none()), Param("produce_nans", py::bool_(true)), Param("conditions", py::none())},
           person_sample)
      .def("_sample_conditional",
           {Param("num_rows"), Param("gender_conditions"), Param("country_conditions"),
            Param("produce_nans", py::bool_(true))},
           sample_conditional)
      .def("generate_values_from_collections", {Param("conditions"), Param("collections")},
           generate_values_from_collections)
      .def("generate_first_names", {Param("gender_conditions"), Param("country_conditions")}, generate_first_names)
      .def("generate_random_first_name", {Param("gender"), Param("country")}, generate_random_first_name)
      .def("generate_last_names", {Param("firstnames"), Param("country_conditions")}, generate_last_names)
      .def("generate_emails", {Param("firstnames"), Param("lastnames"), Param("country_condtions")},
           generate_emails)
      .def_staticmethod("generate_usernames", {Param("firstnames"), Param("lastnames")}, generate_usernames)
      .def("generate_passwords", {Param("firstnames")}, generate_passwords)
      .def_staticmethod("generate_password",
                        {Param("pwd_length_min", py::int_(8)), Param("pwd_length_max", py::int_(16))},
                        generate_password)
      .def_staticmethod("generate_phone_numbers",
                        {Param("isna"), Param("number_format", py::str("07xxxxxxxx"))}, generate_phone_numbers)
      .def_staticmethod("generate_from_collections", {Param("key"), Param("collections")},
                        generate_from_collections)
      .def("map_to_gender_keys", {Param("conditions"), Param("mapping")}, map_to_gender_keys)
      .def_staticmethod("check_email", {Param("s"), Param("locales", default_email_locales)}, check_email)
      .def("to_dict", {}, person_to_dict)
      .def_classmethod("from_dict", {Param("d")}, person_from_dict);
  own().person = person.finish();

  // Registering this class after PersonModel is fine, because person_init looks up own().country
  // when it is called, not when it is registered.
  core::ClassBuilder country(m, "CountryModel", {histogram_of_str}, "A model for countries.");
  country.def_property("categories", country_categories)
      .def("fit", {Param("df")}, country_fit)
      .def_classmethod("from_dict", {Param("d")}, country_from_dict);
  own().country = country.finish();

  // The three functions below hold no result of their own: each call asks the lookup again with
  // the person provider.
  core::def_function(m, "all_supported_country_names", {},
                     "Country names to the locales of each for which person data can be made.",
                     [](const Bound&) { return uses().supported_names(uses().person_provider); });
  core::def_function(m, "all_supported_country_codes", {},
                     "Alpha-2 codes to the locales of each for which person data can be made.",
                     [](const Bound&) { return uses().supported_codes(uses().person_provider); });
  core::def_function(m, "all_supported_locales", {}, "The locales for which person data can be made.",
                     [](const Bound&) { return uses().valid_locales(uses().person_provider); });
}

}  // namespace orvane::model::models::person
