// pandas' numeric reading of an object column (to_numeric with errors "coerce") for the common
// column of integers written as texts, done natively; any other column is left to pandas.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>

namespace orvane::core {

namespace py = pybind11;

// The result pandas gives for a one-dimensional object array whose values are all missing
// markers (core/missing.h), plain integer texts (an optional '-' and 1 to 15 digits, exact in a double), Python ints of
// that size, or texts that cannot start a number: int64 when nothing is missing, float64 with
// NaN otherwise.  nullopt for an array holding anything else (and for an empty one), which the
// caller hands to pandas.
std::optional<py::array> integer_texts_to_numeric(py::handle values);

// pd.to_numeric(sr, errors="coerce") with the native reading above where it applies; the
// result keeps the series' name and index.
py::object to_numeric_coerce(py::handle sr);

// Whether a text (an exact or derived str) holds a digit of any script ("12", "١٢", "²").  A text
// with a digit that the numeric reading loses is an amount it could not take ("45,571,090",
// "12 kg"), never a marker of a missing value.
bool holds_digit(PyObject* text);

}  // namespace orvane::core
