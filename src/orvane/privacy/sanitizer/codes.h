// What the sanitizer module's binding takes from its parts.
#pragma once

#include <pybind11/pybind11.h>

#include "orvane/privacy/sanitizer/unique.h"

namespace orvane::privacy::sanitizer {

namespace py = pybind11;

// One learned column of the binned original (distinct rows) and synthetic frames as codes of
// one dictionary (pandas Series of equal name).  Needs the GIL; releases it for buffer loops.
ColumnCodes column_codes(py::handle orig, py::handle synth);

}  // namespace orvane::privacy::sanitizer
