// The value tests the metadata factory runs over a whole column (a Series), natively on its
// buffer; each is described at its definition.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace orvane::metadata::factory {

namespace py = pybind11;

// The column's non-missing values as a float64 or int64 buffer, when its dtype has one: plain
// NumPy numbers directly, pandas' nullable numbers with their missing values as NaN.  None for
// object columns, whose values are tested one by one.
struct Numbers {
  enum Kind { kNone, kBool, kInt, kUInt, kFloat } kind = kNone;
  py::array values;
};

Numbers numbers_of(py::handle sr);
std::optional<bool> all_zero_one(py::handle sr);
std::optional<bool> has_genuine_floats(py::handle sr);
bool is_integer_float(PyObject* x);
bool has_genuine_float_objects(py::handle sr);
int64_t unreadable_lower_bound(py::handle sr, int64_t enough);
bool reading_lost_a_digit_text(py::handle sr, py::handle x_numeric);
bool all_missing(py::handle sr);
bool holds_only_truth_values(py::handle sr);
void refuse_unhashable_values(py::handle sr);

}  // namespace orvane::metadata::factory
