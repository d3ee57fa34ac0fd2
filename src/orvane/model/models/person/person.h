// What the parts of the person module share: the classes and functions it uses from other
// modules and its own classes, the column helpers, the gender keys, the providers of a call and
// the methods each part defines for the binding file.  Internal to orvane.model.models.person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/missing.h"
#include "core/module.h"

namespace orvane::model::models::person {

using Texts = std::vector<std::optional<std::string>>;

constexpr const char* kDefaultLocale = "en_GB";
constexpr const char* kNotFitted = "Country model not fitted.";

// What the module uses from other modules; its init calls uses() first.
struct Uses {
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object model = core::use("orvane.model.base", "Model");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object string_meta = core::use("orvane.metadata.value.categorical", "String");
  py::object person_meta = core::use("orvane.metadata.value.annotation", "Person");
  py::object config = core::use("orvane.config", "PersonModelConfig");
  py::object collections_from_mapping = core::use("orvane.util.person", "collections_from_mapping");
  py::object provider_map = core::use("orvane.util.locale.locale", "get_country_to_provder_map");
  py::object supported_names = core::use("orvane.util.locale.locale", "get_supported_country_names");
  py::object supported_codes = core::use("orvane.util.locale.locale", "get_supported_country_codes");
  py::object valid_locales = core::use("orvane.util.locale.locale", "valid_locales");
  py::object person_provider = core::use("orvane.util.locale.locale", "Provider").attr("PERSON");
  py::object randbytes = core::use("random", "randbytes");  // of the process-wide generator
  py::object fields = core::use("dataclasses", "fields");
  py::object asdict = core::use("dataclasses", "asdict");
  py::object compile = core::use("re", "compile");
  core::MissingMarkers missing;
};
inline const Uses& uses() { return core::loaded<Uses>(); }

// The classes the module defines, set as each is finished.
struct Own {
  py::object gender;   // GenderModel
  py::object country;  // CountryModel
  py::object person;   // PersonModel
};
inline Own& own() { return core::held<Own>(); }

// --- column helpers (columns.cpp) ---------------------------------------------------------------

// None, NaN (a NumPy float included), pandas' NA and NaT: the missing markers of a column.
inline bool is_missing(py::handle v) { return uses().missing(v.ptr()); }
py::object na();
// A label is set when it names a column: None and the empty text are no column.
py::object label(py::handle labels, const char* field);
// The elements of a Series (or any sequence) as a list of Python objects, by position.
py::list objects(py::handle values);
py::object range_index(int64_t n);
py::object text_series(py::handle values, py::handle index);
py::object object_series(const py::list& values, py::handle index = py::none());
py::list filled_list(size_t n, py::handle value);
void set_item(py::list& list, size_t i, py::object value);
// k random bytes of the interpreter's process-wide `random` generator, so that random.seed
// repeats them.
std::string random_bytes(size_t k);
// Python's text of an object as UTF-8, and back.
std::string utf8(py::handle s);
py::str from_utf8(const std::string& s);
// One text per row (nullopt where missing) from the distinct texts and codes of a column.
Texts row_texts(const core::TextColumn& column);
py::list texts_to_list(const Texts& texts, py::handle missing);

// Distinct values and one code per row (-1 for a missing value), by position.
struct Codes {
  std::vector<int64_t> codes;
  py::list uniques;
};
Codes factorize(py::handle values);

// --- gender keys (gender.cpp) -------------------------------------------------------------------

struct Keys {
  py::object female, male, non_binary, ambiguous;
};
// The keys of the module's GenderModel.
Keys keys();
// The provider operation of a first name for a gender key.
const char* first_name_method(py::handle key, const Keys& k);
py::dict mapping_of(const Keys& k, py::handle female, py::handle male, py::handle non_binary,
                    bool male_first = false);
// Keys of ambiguous rows resolved to one of the keys that have titles.
py::object resolve_ambiguous(py::handle gender_conditions, const py::dict& collections, const Keys& k);

const Params& gender_params();
void gender_init(py::object self, const Bound& a);
py::dict gender_collections(py::object self, const Keys& k);
py::object gender_fit(py::object self, const Bound& a);
py::object gender_from_dict(py::object cls, const Bound& a);
py::object map_to_gender_keys(py::object self, const Bound& a);
py::object generate_from_collections(const Bound& a);
py::object generate_values_from_collections(py::object self, const Bound& a);

// --- providers (providers.cpp) ------------------------------------------------------------------

// The providers of a model's map for the rows of one call.  A country the map does not hold (one
// that conditions bring and the fitted data did not) gets a provider built for it, kept in the
// map; a missing country gets the default locale's.
class Providers {
 public:
  explicit Providers(py::handle model);
  py::object of(py::handle country);

 private:
  py::dict map_;
};

// For each row with `wanted`, calls `method` of the row's provider; the results by row, None
// where not wanted.
py::list provider_calls(py::handle model, const Codes& countries,
                        const std::vector<const char*>& method_of_row, const std::vector<uint8_t>& wanted);
// One person provider per country (or locale) of `countries`.
py::dict provider_map(py::handle countries);

py::object country_categories(py::object self);
py::object country_fit(py::object self, const Bound& a);
py::object country_from_dict(py::object cls, const Bound& a);
py::object provider_map_get(py::object self);
void provider_map_set(py::object self, py::object value);

// --- the generated columns (names.cpp) ----------------------------------------------------------

py::object generate_first_names(py::object self, const Bound& a);
py::object generate_random_first_name(py::object self, const Bound& a);
py::object generate_last_names(py::object self, const Bound& a);
// First name, one space, last name; missing where either part is missing.
py::object full_names(py::handle firstnames, py::handle lastnames, int64_t n);
py::object generate_usernames(const Bound& a);
py::object generate_emails(py::object self, const Bound& a);
py::object check_email(const Bound& a);
py::object generate_password(const Bound& a);
py::object generate_passwords(py::object self, const Bound& a);
py::object generate_phone_numbers(const Bound& a);

// --- sampling (sampling.cpp) --------------------------------------------------------------------

py::object sample_conditional(py::object self, const Bound& a);
py::object person_sample(py::object self, const Bound& a);

}  // namespace orvane::model::models::person
