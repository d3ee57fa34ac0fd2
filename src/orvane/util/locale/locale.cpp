// Country texts to ISO 3166-1 alpha-2 codes, codes to locale identifiers, and fake-data providers
// for lists of locales and of countries.  Module functions only; the tables live in the
// data-only modules mistrel, ferrant and cobwin, the provider kinds in ulvast.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"

namespace orvane::util::locale::locale {
namespace {

// Resolves country texts to alpha-2 codes, turns those codes into locale identifiers such as
// de_CH, and builds fake-data providers from the locales that a provider kind offers. A country
// passes through lookup_country_code, then get_locales_from_code, then get_provider. The first two
// steps report failure as LookupError and the last as ValueError, if told to raise; the
// supported-country functions rely on that split, running every table entry through the same path
// and dropping those that fail. The tables and imported callables sit in one shared Uses, which
// the functions only read.
constexpr const char* kLookupDoc =
    "Get the country code from a country name.\n"
    "\n"
    "Raises:\n"
    "    LookupError: If the country name is not recognized.\n";

// What this module uses from other modules; the tables and classes are also its own attributes.
struct Uses {
  py::dict names = core::use("orvane.util.locale.mistrel", "name_to_alpha2");  // short names, aliases
  py::dict official = core::use("orvane.util.locale.ferrant", "ferrant");       // official names
  py::dict alpha3 = core::use("orvane.util.locale.cobwin", "cobwin");           // alpha-3 codes
  // Built from the short-name table alone, so a code found only in the official-name table does
  // not count as a code in lookup_country_code.
  py::set codes = py::set(names.attr("values")());  // the alpha-2 codes
  py::object provider = core::use("orvane.util.locale.ulvast", "Provider");
  py::object valid_locales = core::use("orvane.util.locale.ulvast", "valid_locales");
  py::object faker = core::use("orvane.util.locale.fakers", "Faker");  // the multi-locale fake-data class
  py::object locale = core::use("babel", "Locale");
  py::object parse_locale = locale.attr("parse");
  py::object unknown_locale = core::use("babel", "UnknownLocaleError");
  py::object official_languages = core::use("babel.languages", "get_official_languages");
  py::object normalize = core::use("unicodedata", "normalize");
  py::object warnings = core::use("warnings");
  // Serves only the wording of the fall-back warning; the fall-back itself calls faker without
  // arguments.
  py::object default_locale = core::use("faker.config", "DEFAULT_LOCALE");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Being noreturn, it lets lookup_country_code end on this call without a return statement.
[[noreturn]] void raise_lookup(py::handle message) { core::raise(PyExc_LookupError, message); }

// PySequence_Contains gives 1, 0, or -1 with a Python exception pending; the throw carries that
// exception on instead of reading it as "not found".
bool contains(py::handle sequence, py::handle item) {
  int found = PySequence_Contains(sequence.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// --- country codes -------------------------------------------------------------------------------

py::str lookup_country_code(py::handle country) {
  core::check_arg(country, "country", PyType::Str);
  const Uses& d = uses();
  // Table keys are found only if they are already stripped, lower case and NFC. " FRANCE " is
  // looked up as "france", and a letter followed by a combining accent is composed into the single
  // accented character where one exists.
  py::object normed = d.normalize("NFC", country.attr("strip")().attr("lower")());
  // The order is a precedence: a text present in several tables takes its code from the first,
  // short names before official names before alpha-3 codes.
  for (const py::dict* table : {&d.names, &d.official, &d.alpha3}) {
    if (table->contains(normed)) return py::str((*table)[normed]);
  }
  // Tests the text as given, not the normalised form, because the codes are upper case: "FR"
  // passes here, while "fr" or " FR " does not.
  if (d.codes.contains(country)) return py::reinterpret_borrow<py::str>(country);
  raise_lookup(py::str("Country name '{}' not recognized.").format(country));
}

// --- locales -------------------------------------------------------------------------------------

py::object parse_undefined_code(py::handle code) {
  core::check_arg(code, "code", PyType::Str);
  const Uses& d = uses();
  try {
    // "und" is the undetermined language. For a code such as "US" babel parses "und_US" and fills
    // in the likely language, which gives en_US.
    py::object parsed = d.parse_locale(py::str("und_").attr("__add__")(code));
    py::object language = parsed.attr("language");
    if (language.is_none() || !py::bool_(language)) return py::none();
    py::object territory = parsed.attr("territory");
    if (!territory.is_none() && py::bool_(territory)) return py::str("{}_{}").format(language, territory);
    return language;
  } catch (py::error_already_set& e) {
    // An unparsable code becomes None, which get_locales_from_code turns into a LookupError; any
    // other exception goes on to the caller.
    if (e.matches(d.unknown_locale) || e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::list get_locales_from_code(py::handle code) {
  core::check_arg(code, "code", PyType::Str);
  // Babel returns a tuple, so a list is made that can be extended. Called without its de_facto
  // flag, it leaves out languages that are official only in practice.
  py::list languages(uses().official_languages(code));
  std::string text = py::str(code);
  // Ensures an English locale for these two codes, en_NZ and en_AU. The comparison is exact, so
  // lower-case codes do not get it.
  if (text == "NZ" || text == "AU") languages.append(py::str("en"));
  py::list locales;
  for (py::handle language : languages) locales.append(py::str("{}_{}").format(language, code));
  // The likely-language guess is used only when there is no official language at all; it never
  // adds to a list that has one.
  if (!locales.empty()) return locales;
  py::object fallback = parse_undefined_code(code);
  if (fallback.is_none() || !py::bool_(fallback)) {
    raise_lookup(py::str("Could not find a valid locale for country code '{}'.").format(code));
  }
  locales.append(fallback);
  return locales;
}

py::list get_locales_from_country(py::handle country) {
  core::check_arg(country, "country", PyType::Str);
  // Both steps signal failure with LookupError, so a caller cannot tell an unknown name from a
  // country without a locale except by the message.
  return get_locales_from_code(lookup_country_code(country));
}

// --- providers -----------------------------------------------------------------------------------

std::string kind_name(py::handle provider_type) { return py::str(provider_type.attr("value")); }

// Filters the locales by what the kind offers and builds one provider over the rest. With
// raise_on_failure a single unknown locale is an error, even beside valid ones; without it the
// unknown ones cause a warning and are dropped.
py::object get_provider(py::handle locales, py::handle provider_type, bool raise_on_failure) {
  const Uses& d = uses();
  // This list is cached per kind and shared by all callers, so it must not be modified here.
  py::object valid = d.valid_locales(provider_type);
  py::list given;
  py::list kept;
  // The input is walked once and copied, so a generator works as well as a list.
  for (py::handle entry : py::iter(locales)) {
    given.append(entry);
    if (contains(valid, entry)) kept.append(entry);
  }
  // Sets make repeats harmless: for en_US, xx, en_US the sets are {en_US, xx} and {en_US}, leaving
  // {xx} rejected. Entries must therefore be hashable.
  py::set all(given);
  py::set accepted(kept);
  if (!all.equal(accepted)) {
    py::object rejected = all.attr("difference")(accepted);
    if (raise_on_failure) core::raise_value_error("Locales not recognised: " + std::string(py::str(rejected)));
    core::warn("Some locales are not available for " + kind_name(provider_type) +
                     " provider: " + std::string(py::str(rejected)));
  }
  // The list, not the set, is passed on, which preserves the caller's order and repeats. An empty
  // input rejects nothing, so it reaches the default below even when raise_on_failure is set.
  if (!kept.empty()) return d.faker(kept);
  // Every fall-back is announced, an empty list of locales included.
  core::warn("No given locale is available for " + kind_name(provider_type) +
             " provider; using the default locale " + std::string(py::str(d.default_locale)) + ".");
  return d.faker();
}

// Applies the same membership test as get_provider but builds nothing and always raises on a
// rejected entry. The message lists rejects in input order, repeats included; an empty input
// passes.
void validate_locales(py::handle locales, py::handle provider_type) {
  py::object valid = uses().valid_locales(provider_type);
  py::list rejected;
  for (py::handle entry : py::iter(locales)) {
    if (!contains(valid, entry)) rejected.append(entry);
  }
  if (!rejected.empty()) {
    core::raise_value_error("Locales not recognised or available: " + std::string(py::repr(rejected)));
  }
}

py::dict get_country_to_provder_map(py::handle countries, py::handle provider_type) {
  py::object valid = uses().valid_locales(provider_type);
  py::dict providers;
  for (py::handle entry : py::iter(countries)) {
    py::list locales;
    // The locale reading comes first: "de_DE" is used directly when the kind offers it, while
    // "Germany" is resolved through its code. An entry that is neither raises LookupError and no
    // map is returned.
    if (contains(valid, entry)) {
      locales.append(entry);
    } else {
      locales = get_locales_from_country(entry);
    }
    // Keyed by the entry as given, so a name and the code of the same country get separate
    // providers. Locales the kind lacks only warn here, and a country left with none gets the
    // default provider.
    providers[entry] = get_provider(locales, provider_type, /*raise_on_failure=*/false);
  }
  return providers;
}

// --- supported countries -------------------------------------------------------------------------

// Keeps, for every entry, the locales that a provider of the kind accepts; entries left without
// any are dropped.
py::dict keep_offered(const py::dict& entry_locales, py::handle provider_type) {
  py::dict offered;
  for (auto item : entry_locales) {
    for (py::handle locale : py::reinterpret_borrow<py::list>(item.second)) {
      // Each locale is tried alone, so that one rejection does not discard the country's other
      // locales.
      py::list one;
      one.append(locale);
      try {
        // Called only for its ValueError; the provider it builds is thrown away.
        get_provider(one, provider_type, /*raise_on_failure=*/true);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        continue;
      }
      // The list is created at the first accepted locale, which is what keeps entries without any
      // out of the result.
      if (!offered.contains(item.first)) offered[item.first] = py::list();
      // The cast yields another reference to the stored list, so the append changes the dict's own
      // value.
      offered[item.first].cast<py::list>().append(locale);
    }
  }
  return offered;
}

// Runs lookup on each candidate and passes the successes to keep_offered. Repeated candidates
// collapse into one dict key.
template <class Lookup>
py::dict supported(const py::list& candidates, py::handle provider_type, Lookup lookup) {
  py::dict entry_locales;
  for (py::handle entry : candidates) {
    try {
      entry_locales[entry] = lookup(entry);
    } catch (py::error_already_set& e) {
      // Entries without a locale are skipped silently. Subclasses such as KeyError and IndexError
      // match too; anything else ends the call.
      if (!e.matches(PyExc_LookupError)) throw;
    }
  }
  return keep_offered(entry_locales, provider_type);
}

py::dict get_supported_country_names(py::handle provider_type) {
  const Uses& d = uses();
  py::list candidates(d.names.attr("keys")());
  for (auto item : d.official) candidates.append(item.first);
  return supported(candidates, provider_type, get_locales_from_country);
}

py::dict get_supported_country_codes(py::handle provider_type) {
  const Uses& d = uses();
  // Aliases make the same code occur several times among the values; the dict built in supported
  // reduces them to one entry.
  py::list candidates(d.names.attr("values")());
  for (py::handle code : d.official.attr("values")()) candidates.append(code);
  return supported(candidates, provider_type, get_locales_from_code);
}

}  // namespace

PYBIND11_MODULE(locale, m) {
  py::options options;
  options.disable_function_signatures();

  const Uses& u = uses();
  // These attributes are the very objects the functions use: changing a table in place affects
  // later lookups, whereas rebinding the module attribute does not.
  m.attr("name_to_alpha2") = u.names;
  m.attr("cobwin") = u.alpha3;
  m.attr("ferrant") = u.official;
  m.attr("Provider") = u.provider;
  m.attr("valid_locales") = u.valid_locales;
  m.attr("Locale") = u.locale;
  m.attr("UnknownLocaleError") = u.unknown_locale;
  m.attr("get_official_languages") = u.official_languages;
  m.attr("Faker") = u.faker;
  m.attr("warnings") = u.warnings;
  m.attr("normalize") = u.normalize;

  core::def_function(m, "lookup_country_code", {Param("country")}, kLookupDoc,
                     [](const Bound& a) { return lookup_country_code(a["country"]); });
  core::def_function(m, "get_locales_from_code", {Param("code")},
                     "The locales of a country: one per official language of the territory.",
                     [](const Bound& a) { return get_locales_from_code(a["code"]); });
  core::def_function(m, "parse_undefined_code", {Param("code")},
                     "The likely locale of a territory without an official language, or None.",
                     [](const Bound& a) { return parse_undefined_code(a["code"]); });
  core::def_function(m, "get_locales_from_country", {Param("country")},
                     "The locales of a country given by name, official name, alpha-3 or alpha-2 code.",
                     [](const Bound& a) { return get_locales_from_country(a["country"]); });
  core::def_function(m, "get_provider",
                     {Param("locales"), Param("provider_type"), Param("raise_on_failure", py::bool_(false))},
                     "A fake-data provider over the given locales that the provider kind offers.",
                     [](const Bound& a) {
                       // The type is checked before the cast to bool, so a wrong argument is
                       // reported under its parameter name.
                       core::check_arg(a["raise_on_failure"], "raise_on_failure", PyType::Bool);
                       return get_provider(a["locales"], a["provider_type"], a["raise_on_failure"].cast<bool>());
                     });
  core::def_function(m, "_validate_locales", {Param("locales"), Param("provider_type")},
                     "Raises ValueError unless the provider kind offers every one of the locales.",
                     [](const Bound& a) {
                       validate_locales(a["locales"], a["provider_type"]);
                       return py::none();
                     });
  core::def_function(m, "get_country_to_provder_map", {Param("countries"), Param("provider_type")},
                     "A fake-data provider for each distinct country (name or code) or locale.",
                     [](const Bound& a) { return get_country_to_provder_map(a["countries"], a["provider_type"]); });
  core::def_function(m, "get_supported_country_names", {Param("provider_type")},
                     "Country names to the locales of each that the provider kind offers.",
                     [](const Bound& a) { return get_supported_country_names(a["provider_type"]); });
  core::def_function(m, "get_supported_country_codes", {Param("provider_type")},
                     "Alpha-2 codes to the locales of each that the provider kind offers.",
                     [](const Bound& a) { return get_supported_country_codes(a["provider_type"]); });
}

}  // namespace orvane::util::locale::locale
