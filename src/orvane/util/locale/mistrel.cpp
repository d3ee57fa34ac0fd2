// The name table: the English short name of every country, and a few common aliases, to its
// ISO 3166-1 alpha-2 code.  A data-only module: one dict, built when the module loads.
#include <cstring>

#include <pybind11/pybind11.h>

#include "orvane/util/locale/countries.h"

namespace orvane::util::locale::mistrel {

namespace py = pybind11;

PYBIND11_MODULE(mistrel, m) {
  py::dict table;
  for (const CountryRow& row : kCountries) {
    table[py::str(row.name)] = py::str(row.alpha2);
    for (const AliasRow& alias : kAliases) {
      if (std::strcmp(alias.after, row.name) == 0) table[py::str(alias.key)] = py::str(alias.alpha2);
    }
  }
  m.attr("name_to_alpha2") = table;
}

}  // namespace orvane::util::locale::mistrel
