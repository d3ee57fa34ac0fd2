// The kinds of fake-data provider (an enum valued by the names of the provider packages of the
// fake-data library) and the locales the library offers for each kind.  Python-level enum.
#include <algorithm>
#include <cctype>
#include <string>

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/module.h"
#include "core/pyclass.h"

namespace orvane::util::locale::ulvast {
namespace {

// What this module uses from other modules; their modules are imported when it loads.  The
// providers' search path is read from its package when used.
struct Uses {
  py::object providers = core::use("faker.providers");
  py::object join = core::use("os.path", "join");
  py::object iter_modules = core::use("pkgutil", "iter_modules");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Member names in declaration order; each value is the member's name in lower case.
constexpr const char* kKinds[] = {
    "ADDRESS", "AUTOMOTIVE", "BARCODE",   "COLOR",        "COMPANY", "CREDIT_CARD", "CURRENCY", "DATE_TIME",
    "EMOJI",   "FILE",       "GEO",       "INTERNET",     "ISBN",    "JOB",         "LOREM",    "MISC",
    "PASSPORT", "PERSON",    "PHONE_NUMBER", "PROFILE",   "PYTHON",  "SBN",         "SSN",      "USER_AGENT",
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The locale packages under the kind's folder of the fake-data library's providers.  A kind the
// installed library lacks has no folder, and so no locale.
py::list list_locales(py::handle provider_cls, py::handle provider_type) {
  if (!py::isinstance(provider_type, provider_cls)) {
    core::raise_arg_type("provider_type", "Provider", provider_type);
  }
  py::list search_path = uses().providers.attr("__path__");
  py::object root = search_path[py::len(search_path) - 1];
  py::object folder = uses().join(root, py::str(provider_type.attr("value")));
  py::list names;
  py::list where;
  where.append(folder);
  for (py::handle info : uses().iter_modules(where)) names.append(info.attr("name"));
  return names;
}

}  // namespace

PYBIND11_MODULE(ulvast, m) {
  uses();
  py::module_ enum_mod = py::module_::import("enum");
  py::module_ functools = py::module_::import("functools");

  core::ClassBuilder kinds(m, "Provider", {enum_mod.attr("Enum")},
                           "Enum for the different types of providers available in Faker.");
  for (const char* kind : kKinds) kinds.attr(kind, py::str(lower(kind)));
  py::object provider = kinds.finish();

  // Memoised per kind for the life of the process: every caller shares (and only reads) the list.
  static const core::Signature sig("valid_locales", {Param("provider_type")}, /*is_method=*/false);
  py::cpp_function list_fn(
      [provider](py::args args, py::kwargs kwargs) {
        return list_locales(provider, sig.bind(args, kwargs)["provider_type"]);
      },
      py::name("valid_locales"), py::doc("The locales for which the fake-data library offers the provider kind."));
  m.attr("valid_locales") = functools.attr("lru_cache")()(list_fn);
}

}  // namespace orvane::util::locale::ulvast
