// A fake-data object over several locales: one generator of the fake-data library per locale,
// each call served by a generator drawn at random, the country of every locale known to its
// generator.  The installed library offers single-locale generators only.  Python-level class.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pyclass.h"
#include "orvane/util/locale/countries.h"

namespace orvane::util::locale::fakers {
namespace {

// What this module uses from other modules; their modules are imported when it loads.  The
// default locale and the shared random source are read from their modules when used.
struct Uses {
  py::object factory = core::use("faker", "Factory");
  py::object faker_config = core::use("faker.config");        // DEFAULT_LOCALE
  py::object faker_generator = core::use("faker.generator");  // random
  py::object babel_locale = core::use("babel", "Locale");
  py::object normalize = core::use("locale", "normalize");
};
const Uses& uses() { return core::loaded<Uses>(); }

bool is_country_code(const std::string& code) {
  for (const CountryRow& row : kCountries) {
    if (code == row.alpha2) return true;
  }
  return false;
}

// The territory of a locale as the library resolves it: it normalises the name first, so "en"
// is read as "en_US".
std::string territory_of(py::handle locale_name) {
  py::str resolved = uses().normalize(locale_name);
  std::string text = resolved;
  text = text.substr(0, text.find('.'));
  size_t sep = text.find('_');
  return sep == std::string::npos ? std::string() : text.substr(sep + 1);
}

// Teaches a generator the country of its locale: `current_country_code` (alpha-2) and
// `current_country` (its English name).  A locale without a country (a language-only or regional
// locale) answers both with ValueError.
void add_country(py::object generator, py::handle locale_name) {
  std::string code = territory_of(locale_name);
  py::object name = py::none();
  if (is_country_code(code)) {
    name = uses().babel_locale("en").attr("territories").attr("get")(code);
  }
  std::string missing = "No country is known for locale " + core::repr_cut(locale_name) + ".";
  bool known = !name.is_none();
  generator.attr("set_formatter")("current_country_code", py::cpp_function([code, known, missing]() -> py::object {
                                    if (!known) core::raise_value_error(missing);
                                    return py::str(code);
                                  }));
  generator.attr("set_formatter")("current_country", py::cpp_function([name, missing]() -> py::object {
                                    if (name.is_none()) core::raise_value_error(missing);
                                    return name;
                                  }));
}

py::object make_generator(py::handle locale_name) {
  try {
    return uses().factory.attr("create")(locale_name);
  } catch (py::error_already_set& e) {
    // The library reports an unknown locale as an AttributeError.
    if (!e.matches(PyExc_AttributeError)) throw;
    core::raise_value_error("Locale " + core::repr_cut(locale_name) + " is not offered by the fake-data library.");
  }
}

void faker_init(py::object self, const Bound& a) {
  py::object given = a["locale"];
  core::check_arg(given, "locale", PyType::List, /*none_ok=*/true);
  py::list names;
  if (given.is_none()) {
    names.append(uses().faker_config.attr("DEFAULT_LOCALE"));
  } else {
    // One generator per distinct locale, in order of first mention.
    for (py::handle name : given) {
      core::check_arg(name, "locale", PyType::Str);
      if (!names.contains(name)) names.append(name);
    }
    if (py::len(names) == 0) core::raise_value_error("Faker needs at least one locale; pass None for the default locale.");
  }
  py::list generators;
  for (py::handle name : names) {
    py::object generator = make_generator(name);
    add_country(generator, name);
    generators.append(generator);
  }
  self.attr("_locales") = names;
  self.attr("_factories") = generators;
  self.attr("_offering") = py::dict();  // attribute name -> the generators that offer it
  self.attr("_random") = uses().faker_generator.attr("random");
}

[[noreturn]] void no_attribute(py::handle name) {
  core::raise(PyExc_AttributeError, py::str("'Faker' object has no attribute '{}'").format(name));
}

// Runs only when ordinary lookup fails: a data operation of the generators, served by one of
// those that offer it, drawn uniformly from the generators' shared random source.
py::object faker_getattr(py::object self, py::object name) {
  py::str text(name);
  if (std::string(text).rfind('_', 0) == 0) no_attribute(name);
  py::dict offering = self.attr("_offering");
  py::tuple offered;
  if (offering.contains(name)) {
    offered = offering[name];
  } else {
    py::list found;
    for (py::handle generator : py::list(self.attr("_factories"))) {
      if (py::hasattr(generator, text)) found.append(generator);
    }
    offered = py::tuple(found);
    offering[name] = offered;
  }
  size_t n = offered.size();
  if (n == 0) no_attribute(name);
  size_t pick = 0;
  if (n > 1) {
    double u = self.attr("_random").attr("random")().cast<double>();
    pick = std::min(n - 1, static_cast<size_t>(u * static_cast<double>(n)));
  }
  return offered[pick].attr(text);
}

}  // namespace

PYBIND11_MODULE(fakers, m) {
  uses();

  core::ClassBuilder b(m, "Faker", {}, "Fake data over one or more locales, one generator per locale.");
  b.def("__init__", {Param("locale", py::none())}, faker_init)
      .def_raw("__getattr__", faker_getattr)
      .def_property("factories", [](py::object self) { return py::list(self.attr("_factories")); })
      .def_property("locales", [](py::object self) { return py::list(self.attr("_locales")); });
  b.finish();
}

}  // namespace orvane::util::locale::fakers
