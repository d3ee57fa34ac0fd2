// Columns the dtype step gives back as the Python objects they held: dates (`datetime.date`),
// decimal amounts (`decimal.Decimal`) and byte strings, which a database driver hands over as
// object columns.  Header beside the dtype module, whose steps call these kernels; every kernel
// works on the whole column, making one object per distinct value.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/transformer/child/dates.h"

namespace orvane::transformer::child::python_objects {

namespace py = pybind11;

struct Types {
  py::object date = core::use("datetime", "date");
  py::object datetime = core::use("datetime", "datetime");
  py::object decimal = core::use("decimal", "Decimal");
};
inline const Types& types() { return core::loaded<Types>(); }

// The kinds of object an object column may hold and come back as; the names are stored.
constexpr const char* kDate = "date";
constexpr const char* kDecimal = "decimal";
constexpr const char* kBytes = "bytes";

// A float64 has no fraction digit past the 1074th: more decimals than that write the same value.
constexpr int64_t kMostDecimals = 1074;

// The kind of an object column whose every present value is exactly a date (no date-time), a
// Decimal or a byte string, and at least one is present; None for any other column.  Types are
// compared exactly: a date-time is a date to isinstance, and its time would be lost.
inline py::object object_kind(py::handle column, const std::string& name) {
  if (pd::dtype_name(column) != "object") return py::none();
  const core::ObjectCells cells = core::object_cells(pd::to_numpy(column), name);
  const core::MissingMarkers missing;
  const auto* date = reinterpret_cast<PyTypeObject*>(types().date.ptr());
  const auto* decimal = reinterpret_cast<PyTypeObject*>(types().decimal.ptr());
  const PyTypeObject* kind = nullptr;
  for (PyObject* v : cells) {
    const PyTypeObject* t = Py_TYPE(v);
    if (t != date && t != decimal && t != &PyBytes_Type) {
      if (missing(v)) continue;
      return py::none();
    }
    // Decimal('NaN') is missing to pandas; a column of them and amounts is still of amounts
    if (kind != nullptr && t != kind) return py::none();
    kind = t;
  }
  if (kind == nullptr) return py::none();
  return py::str(kind == date ? kDate : kind == decimal ? kDecimal : kBytes);
}

// The fraction digits of a Decimal's text ("13.10" 2, "1E+3" 0, "1.5E-7" 8); none for the texts
// of infinities and NaN.
inline int64_t places_of_text(const char* t, Py_ssize_t n) {
  const char* end = t + n;
  const char* e = std::find_if(t, end, [](char c) { return c == 'E' || c == 'e'; });
  const char* point = std::find(t, e, '.');
  int64_t places = point == e ? 0 : static_cast<int64_t>(e - point - 1);
  if (e != end) {
    char* stop = nullptr;
    const long long exponent = std::strtoll(e + 1, &stop, 10);
    places -= std::max<long long>(std::min<long long>(exponent, kMostDecimals), -kMostDecimals - 1);
  }
  return std::clamp<int64_t>(places, 0, kMostDecimals);
}

// The most fraction digits a present amount of a Decimal column is written with (2 for "13.10"
// and "2.5"): the column's decimals, read from each amount's text (Decimal's own, in C).
inline int64_t decimal_places(py::handle column, const std::string& name) {
  const core::ObjectCells cells = core::object_cells(pd::to_numpy(column), name);
  const auto* decimal = reinterpret_cast<PyTypeObject*>(types().decimal.ptr());
  int64_t places = 0;
  for (PyObject* v : cells) {
    if (Py_TYPE(v) != decimal) continue;
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(v));
    if (!text) throw py::error_already_set();
    Py_ssize_t n = 0;
    const char* t = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (t == nullptr) throw py::error_already_set();
    if (std::any_of(t, t + n, [](char c) { return c == 'I' || c == 'N'; })) continue;  // Infinity, NaN, sNaN
    places = std::max(places, places_of_text(t, n));
  }
  return places;
}

// An object column of one value of `table` per code (-1 missing, as NaN, the missing value of
// the library's object columns), on the index and under the name of `like`.
inline py::object objects_column(const py::list& table, const std::vector<int64_t>& codes, py::handle like) {
  std::vector<int64_t> shifted(codes.size());
  py::list with_nan;
  with_nan.append(pd::nan());
  for (py::handle v : table) with_nan.append(v);
  for (size_t i = 0; i < codes.size(); ++i) shifted[i] = codes[i] + 1;
  return pd::series(pd::take_objects(with_nan, shifted.data(), static_cast<int64_t>(shifted.size())),
                    like.attr("name"), like.attr("index"), py::str("object"));
}

// datetime64[ns] values as the dates they fall on, NaT missing.
inline py::object dates_of(py::handle datetimes, const std::string& name) {
  core::Column<int64_t> ns =
      core::datetime_column(datetimes.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]"), name);
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  std::unordered_map<int64_t, int64_t> seen;
  py::list table;
  std::vector<int64_t> codes(static_cast<size_t>(ns.size));
  for (int64_t i = 0; i < ns.size; ++i) {
    if (ns[i] == core::kNaT) {
      codes[i] = -1;
      continue;
    }
    const int64_t day = dates::floor_div(ns[i], dates::kNsPerDay);
    auto [at, added] = seen.emplace(day, static_cast<int64_t>(table.size()));
    if (added) {
      const dates::Civil c = dates::civil(ns[i]);
      PyObject* d = PyDate_FromDate(static_cast<int>(c.year), c.month, c.day);
      if (d == nullptr) throw py::error_already_set();
      table.append(py::reinterpret_steal<py::object>(d));
    }
    codes[i] = at->second;
  }
  return objects_column(table, codes, datetimes);
}

// Numbers as Decimal amounts of `places` fraction digits (the value rounded to them, halves to
// even, as the column's own amounts are written), NaN missing and infinities as Decimal's own.
inline py::object decimals_of(py::handle numbers, int64_t places, const std::string& name) {
  if (places < 0 || places > kMostDecimals) {
    core::raise(PyExc_ValueError, py::str("Column {!r} has {} decimals, not a count between 0 and {}.")
                                      .format(py::str(name), places, kMostDecimals));
  }
  core::Column<double> values = core::float64_column(pd::to_float64(numbers), name);
  std::unordered_map<std::string, int64_t> seen;
  py::list table;
  std::vector<int64_t> codes(static_cast<size_t>(values.size));
  std::vector<char> buffer(static_cast<size_t>(places) + 400);  // 309 digits before the point at most
  for (int64_t i = 0; i < values.size; ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      codes[i] = -1;
      continue;
    }
    std::string text;
    if (std::isinf(v)) {
      text = v > 0 ? "Infinity" : "-Infinity";
    } else {
      const int written = std::snprintf(buffer.data(), buffer.size(), "%.*f", static_cast<int>(places), v);
      text.assign(buffer.data(), static_cast<size_t>(written));
      if (text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);  // no "-0.00"
    }
    auto [at, added] = seen.emplace(text, static_cast<int64_t>(table.size()));
    if (added) {
      py::object amount = py::reinterpret_steal<py::object>(
          PyObject_CallOneArg(types().decimal.ptr(), py::str(text).ptr()));
      if (!amount) throw py::error_already_set();
      table.append(amount);
    }
    codes[i] = at->second;
  }
  return objects_column(table, codes, numbers);
}

// Python's text of a byte string (its repr, which pandas' cast to texts writes).
inline std::string bytes_text(const std::string& b) {
  const bool double_quotes = b.find('\'') != std::string::npos && b.find('"') == std::string::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string t = "b";
  t += quote;
  static const char* const kHex = "0123456789abcdef";
  for (unsigned char c : b) {
    if (c == quote || c == '\\') {
      t += '\\';
      t += static_cast<char>(c);
    } else if (c == '\t') {
      t += "\\t";
    } else if (c == '\n') {
      t += "\\n";
    } else if (c == '\r') {
      t += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      t += "\\x";
      t += kHex[c >> 4];
      t += kHex[c & 15];
    } else {
      t += static_cast<char>(c);
    }
  }
  t += quote;
  return t;
}

// The byte string whose Python text is `t`, or none when `t` is no such text.
inline std::optional<std::string> bytes_of_text(const std::string& t) {
  if (t.size() < 3 || t[0] != 'b' || (t[1] != '\'' && t[1] != '"') || t.back() != t[1]) return std::nullopt;
  std::string b;
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 2; i + 1 < t.size(); ++i) {
    if (t[i] != '\\') {
      b += t[i];
      continue;
    }
    if (++i + 1 >= t.size()) return std::nullopt;
    const char e = t[i];
    if (e == 't') b += '\t';
    else if (e == 'n') b += '\n';
    else if (e == 'r') b += '\r';
    else if (e == '\\' || e == '\'' || e == '"') b += e;
    else if (e == 'x' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
      b += static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  // only the text Python writes for it: no other spelling of the same bytes
  if (bytes_text(b) != t) return std::nullopt;
  return b;
}

// Texts of byte strings back as the byte strings, each distinct text read once; a missing value,
// and a text no byte string is written as, is missing.
inline py::object bytes_of(py::handle texts, const std::string& name) {
  const core::ObjectCells cells = core::object_cells(pd::to_objects(texts), name);
  std::unordered_map<std::string, int64_t> seen;
  py::list table;
  std::vector<int64_t> codes(static_cast<size_t>(cells.size));
  for (int64_t i = 0; i < cells.size; ++i) {
    codes[i] = -1;
    if (!PyUnicode_Check(cells[i])) continue;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(cells[i], &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      continue;
    }
    std::string t(utf8, static_cast<size_t>(size));
    auto found = seen.find(t);
    if (found == seen.end()) {
      std::optional<std::string> b = bytes_of_text(t);
      const int64_t code = b ? static_cast<int64_t>(table.size()) : -1;
      if (b) table.append(py::bytes(*b));
      found = seen.emplace(std::move(t), code).first;
    }
    codes[i] = found->second;
  }
  return objects_column(table, codes, texts);
}

}  // namespace orvane::transformer::child::python_objects
