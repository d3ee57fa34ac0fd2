// The official-name table: the official name of every country (its short name where it has no
// other) to its ISO 3166-1 alpha-2 code.  A data-only module: one dict, built when it loads.
#include <pybind11/pybind11.h>

#include "orvane/util/locale/countries.h"

namespace orvane::util::locale::ferrant {

namespace py = pybind11;

PYBIND11_MODULE(ferrant, m) {
  py::dict table;
  for (const CountryRow& row : kCountries) {
    table[py::str(row.official != nullptr ? row.official : row.name)] = py::str(row.alpha2);
  }
  m.attr("ferrant") = table;
}

}  // namespace orvane::util::locale::ferrant
