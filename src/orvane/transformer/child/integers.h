// Whole numbers back from the floats the engine learns them as: rounded and held to the integer
// dtype's range, and, for a column with values beyond 2**53 (where a float64 no longer holds every
// whole number), carried as their distance from the column's smallest value and held to its own
// range.  Header beside the dtype module, whose steps call these kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::transformer::child::integers {

namespace py = pybind11;

// The column rounded to whole numbers (halves to even) and cast to the integer dtype `to`, each
// value held to the dtype's range: a cast of a float beyond it wraps around, and the float
// nearest to the largest int64 (or uint64) lies beyond it, so the column's own maximum would come
// back as the minimum.
inline py::object whole_numbers(py::handle column, py::handle to) {
  py::object np = pd::numpy();
  py::object dtype = pd::pandas_dtype(to);
  py::object info = np.attr("iinfo")(py::hasattr(dtype, "numpy_dtype") ? dtype.attr("numpy_dtype") : dtype);
  py::object rounded = column.attr("round")();
  py::object largest = info.attr("max");
  py::float_ low(info.attr("min")), high(largest);
  // int64 and uint64: the largest value has no float; the floats at or above it take it.
  const bool inexact = py::int_(high) > largest;
  py::object top = inexact ? np.attr("nextafter")(high, low) : py::object(high);
  py::object out = pd::astype(rounded.attr("clip")(py::arg("lower") = low, py::arg("upper") = top), to);
  if (inexact) {
    py::object over = pd::as_mask(pd::compare(rounded, high, Py_GE));
    if (pd::any(over)) pd::assign(out, over, dtype.attr("type")(largest));
  }
  return out;
}

// Whether an integer dtype's name is one of pandas' nullable integer dtypes ("Int8" to "UInt64").
inline bool is_nullable_integer(py::handle dtype) {
  const std::string t = py::str(dtype);
  static const char* const kNullable[] = {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64"};
  return std::any_of(std::begin(kNullable), std::end(kNullable), [&](const char* n) { return t == n; });
}

// whole_numbers(column, "int64") for a float64 column without missing values, in one pass: the
// same rounding (halves to even), the same bounds (a float at or beyond 2**63 is the largest
// int64, one at or below -2**63 the smallest) and the same cast.  None for any other column.
inline py::object whole_int64(py::handle column) {
  if (!pd::is_series(column) || pd::dtype_name(column) != "float64") return py::none();
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  const double* v = static_cast<const double*>(values.data());
  py::array_t<int64_t> out(n);
  int64_t* o = out.mutable_data();
  constexpr double kTop = 9223372036854775808.0;  // 2**63
  for (int64_t i = 0; i < n; ++i) {
    const double r = std::nearbyint(v[i]);
    if (std::isnan(r)) return py::none();
    o[i] = r >= kTop ? std::numeric_limits<int64_t>::max()
           : r <= -kTop ? std::numeric_limits<int64_t>::min()
                        : static_cast<int64_t>(r);
  }
  return pd::series(out, column.attr("name"), column.attr("index"));
}

constexpr double kExact = 9007199254740992.0;  // 2**53: every whole number up to it has a float64

// The smallest and largest present value of an integer column when either lies beyond 2**53,
// where a float64 no longer holds every whole number; None otherwise.
inline py::object whole_range(py::handle column) {
  const std::string kind = pd::dtype_name(column);
  if (kind != "int64" && kind != "uint64" && kind != "Int64" && kind != "UInt64") return py::none();
  if (pd::count_na(column) == static_cast<int64_t>(py::len(column))) return py::none();
  py::object low = column.attr("min")(), high = column.attr("max")();
  py::int_ lo(low), hi(high), exact(py::int_(static_cast<int64_t>(kExact)));
  if (lo >= py::int_(-static_cast<int64_t>(kExact)) && hi <= exact) return py::none();
  return py::make_tuple(lo, hi);
}

// Whether an Index of whole numbers (a categorical's categories) holds one beyond 2**53.
inline bool beyond_exact(py::handle index) {
  const char kind = pd::dtype_kind(index);
  if ((kind != 'i' && kind != 'u') || py::len(index) == 0) return false;
  const py::int_ exact(static_cast<int64_t>(kExact));
  return py::int_(index.attr("min")()) < -exact || py::int_(index.attr("max")()) > exact;
}

// A signed or unsigned 64-bit bound, exactly.
inline __int128 bound_of(py::handle v) {
  int overflow = 0;
  const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow == 0) {
    if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
    return s;
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<__int128>(u);
}

// The numbers of a column as their distance from `low` (float64, NaN missing): exact while the
// column spans less than 2**53.  Integers are read as they are held, anything else as numbers.
inline py::object distances(py::handle column, py::handle low, const std::string& name) {
  const __int128 lo = bound_of(low);
  py::object numbers = pd::to_numeric(column, "coerce");
  const std::string kind = pd::dtype_name(numbers);
  std::vector<double> out;
  if (kind == "int64" || kind == "uint64" || kind == "Int64" || kind == "UInt64") {
    const bool is_unsigned = kind[0] == 'u' || kind[0] == 'U';
    py::array_t<bool> missing(pd::isna(numbers));
    py::array held = numbers.attr("to_numpy")(py::arg("dtype") = is_unsigned ? "uint64" : "int64",
                                              py::arg("na_value") = 0);
    held = py::array::ensure(held, py::array::c_style);
    const auto m = missing.unchecked<1>();
    out.resize(static_cast<size_t>(held.size()));
    for (py::ssize_t i = 0; i < held.size(); ++i) {
      const __int128 v = is_unsigned ? static_cast<__int128>(static_cast<const uint64_t*>(held.data())[i])
                                     : static_cast<__int128>(static_cast<const int64_t*>(held.data())[i]);
      out[i] = m(i) ? NAN : static_cast<double>(v - lo);
    }
  } else {
    core::Column<double> values = core::float64_column(pd::to_float64(numbers), name);
    out.resize(static_cast<size_t>(values.size));
    for (int64_t i = 0; i < values.size; ++i) {
      out[i] = static_cast<double>(static_cast<long double>(values[i]) - static_cast<long double>(lo));
    }
  }
  return pd::series(core::to_numpy(std::move(out)), column.attr("name"), column.attr("index"));
}

// Distances from `low` back as whole numbers of the integer dtype `to` (its nullable twin where
// a value is missing), rounded (halves to even) and held to [low, high], the column's own range.
inline py::object from_distances(py::handle column, py::handle low, py::handle high, const std::string& to,
                                 const std::string& name) {
  const __int128 lo = bound_of(low), hi = bound_of(high);
  if (hi < lo) {
    core::raise(PyExc_ValueError, py::str("Column {!r} has the range {} to {}, whose end lies below its start.")
                                      .format(py::str(name), low, high));
  }
  const bool is_unsigned = to == "uint64" || to == "UInt64" || lo > std::numeric_limits<int64_t>::max() ||
                           hi > std::numeric_limits<int64_t>::max();
  core::Column<double> values = core::float64_column(pd::to_float64(column), name);
  const auto span = static_cast<unsigned __int128>(hi - lo);
  py::array_t<bool> missing(values.size);
  py::array out = is_unsigned ? py::array(py::array_t<uint64_t>(values.size)) : py::array(py::array_t<int64_t>(values.size));
  auto m = missing.mutable_unchecked<1>();
  bool any_missing = false;
  for (int64_t i = 0; i < values.size; ++i) {
    const double r = std::nearbyint(values[i]);
    m(i) = std::isnan(r);
    any_missing = any_missing || m(i);
    unsigned __int128 d = 0;
    if (!m(i) && r > 0) d = r >= static_cast<double>(span) ? span : static_cast<unsigned __int128>(r);
    if (d > span) d = span;
    const __int128 v = lo + static_cast<__int128>(d);
    if (is_unsigned) static_cast<uint64_t*>(out.mutable_data())[i] = static_cast<uint64_t>(v);
    else static_cast<int64_t*>(out.mutable_data())[i] = static_cast<int64_t>(v);
  }
  const bool nullable = to == "Int64" || to == "UInt64";
  if (!any_missing && !nullable) return pd::series(out, column.attr("name"), column.attr("index"));
  return pd::series(core::use("pandas.arrays", "IntegerArray")(out, missing), column.attr("name"), column.attr("index"));
}

}  // namespace orvane::transformer::child::integers
