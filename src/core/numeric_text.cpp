/*
 * Reads an object column of short integers and missing values natively, and hands the whole column
 * to pandas as soon as one cell needs pandas' own parser. read_value sorts each cell into one of
 * three outcomes, integer_texts_to_numeric collects them and picks the result type, and
 * to_numeric_coerce wraps that for a Series with pandas as the fallback. holds_digit is a separate
 * scan over one text.
 */
#include "core/numeric_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/missing.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

constexpr int kMaxDigits = 15;  // every integer of up to 15 digits is exact in a double

// kOther is no error: a single such cell ends the native reading of the entire array.
enum class Read { kMissing, kInteger, kOther };

bool is_space(Py_UCS4 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A text pandas reads as missing for certain (empty, blank, or an ASCII start no number has),
// a plain integer, or something only pandas' parser can decide.
Read read_text(PyObject* o, int64_t* out) {
  Py_ssize_t len = PyUnicode_GET_LENGTH(o);
  Py_ssize_t j = 0;
  while (j < len && is_space(PyUnicode_READ_CHAR(o, j))) ++j;
  if (j == len) return Read::kMissing;
  Py_UCS4 c = PyUnicode_READ_CHAR(o, j);
  // 'i' and 'I' can begin "inf", and a character beyond ASCII may be a digit or a space of another
  // script, so these go on to pandas. "nan" fails the test and counts as missing, which is the
  // same result.
  bool may_start_number = c >= 0x80 || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                          c == '.' || c == 'i' || c == 'I';
  if (!may_start_number) return Read::kMissing;
  if (j != 0) return Read::kOther;
  bool negative = c == '-';
  Py_ssize_t k = negative ? 1 : 0;
  // Checking the length before the digits keeps `v` from overflowing. A lone "-" leaves no digits
  // and goes to pandas.
  if (len - k < 1 || len - k > kMaxDigits) return Read::kOther;
  int64_t v = 0;
  for (; k < len; ++k) {
    Py_UCS4 d = PyUnicode_READ_CHAR(o, k);
    if (d < '0' || d > '9') return Read::kOther;
    v = v * 10 + static_cast<int64_t>(d - '0');
  }
  *out = negative ? -v : v;
  return Read::kInteger;
}

Read read_value(PyObject* o, const MissingMarkers& missing, int64_t* out) {
  if (missing(o)) return Read::kMissing;
  if (PyUnicode_CheckExact(o)) return read_text(o, out);
  // The exact check keeps bool, a subclass of int, out of this branch.
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    constexpr long long kLimit = 999999999999999LL;
    // On overflow `v` is -1, which looks like a valid value, so the flag has to be tested as well.
    if (overflow != 0 || v > kLimit || v < -kLimit) return Read::kOther;
    *out = v;
    return Read::kInteger;
  }
  return Read::kOther;
}

}  // namespace

std::optional<py::array> integer_texts_to_numeric(py::handle values) {
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(values);
  if (a.dtype().kind() != 'O' || a.ndim() != 1 || a.shape(0) == 0) return std::nullopt;
  const ObjectCells cells = object_cells(a, "values");
  PyObject* const* items = cells.data;
  const int64_t n = cells.size;
  std::vector<int64_t> ints(static_cast<size_t>(n));
  std::vector<uint8_t> missing(static_cast<size_t>(n), 0);
  bool any_missing = false;
  const MissingMarkers markers;
  for (int64_t i = 0; i < n; ++i) {
    int64_t v = 0;
    switch (read_value(items[i], markers, &v)) {
      case Read::kOther:
        return std::nullopt;
      case Read::kMissing:
        // The cell's entry in `ints` stays 0 and is not used, since the flag decides below.
        missing[static_cast<size_t>(i)] = 1;
        any_missing = true;
        break;
      case Read::kInteger:
        ints[static_cast<size_t>(i)] = v;
        break;
    }
  }
  // int64 has no NaN, so one missing cell turns the whole result into doubles.
  if (!any_missing) return py::array(to_numpy(std::move(ints)));
  std::vector<double> floats(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    floats[static_cast<size_t>(i)] = missing[static_cast<size_t>(i)]
                                         ? std::numeric_limits<double>::quiet_NaN()
                                         : static_cast<double>(ints[static_cast<size_t>(i)]);
  }
  return py::array(to_numpy(std::move(floats)));
}

py::object to_numeric_coerce(py::handle sr) {
  // pandas' extension types can report kind 'O' too; the second test admits only a real NumPy
  // object dtype.
  if (pd::is_series(sr) && pd::dtype_kind(sr) == 'O' &&
      py::isinstance(sr.attr("dtype"), pd::numpy().attr("dtype"))) {
    std::optional<py::array> fast = integer_texts_to_numeric(pd::to_numpy(sr));
    if (fast) return pd::series(*fast, sr.attr("name"), sr.attr("index"));
  }
  return pd::to_numeric(sr, "coerce");
}

// The argument must be a str, as these macros read its memory directly. The scan stops at the
// first digit.
bool holds_digit(PyObject* text) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t j = 0; j < len; ++j) {
    if (Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, j))) return true;
  }
  return false;
}

}  // namespace orvane::core
