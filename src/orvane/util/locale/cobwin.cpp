// The alpha-3 table: every ISO 3166-1 alpha-3 code, in lower case, to its alpha-2 code, in
// ascending order of the alpha-3 code.  A data-only module: one dict, built when it loads.
#include <pybind11/pybind11.h>

#include "orvane/util/locale/countries.h"

namespace orvane::util::locale::cobwin {

namespace py = pybind11;

PYBIND11_MODULE(cobwin, m) {
  py::dict table;
  for (const CountryRow& row : kCountries) table[py::str(row.alpha3)] = py::str(row.alpha2);
  m.attr("cobwin") = table;
}

}  // namespace orvane::util::locale::cobwin
