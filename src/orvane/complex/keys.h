// Generated primary keys, shared by the multi-table and two-table synthesizers: a key column of a
// generated table must name each row once, whatever its column model drew, or children would be
// linked to several parents at once (and to none where a key is missing).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvane::complex::keys {

namespace py = pybind11;

// The column with every repeated or missing key replaced by a fresh one, the first occurrence of
// each key kept: numbers above the largest kept key, other keys from `categories` (the key
// metadata's, or None) not yet used, then texts "<column>_<i>".  An already unique column is
// returned itself.
inline py::object unique_keys(py::object column, py::handle categories) {
  py::object fresh_rows = column.attr("duplicated")().attr("__or__")(column.attr("isna")());
  const auto needed = py::int_(fresh_rows.attr("sum")()).cast<int64_t>();
  if (needed == 0) return column;
  py::module_ np = py::module_::import("numpy");
  py::object kept = column[fresh_rows.attr("__invert__")()];
  const std::string kind = column.attr("dtype").attr("kind").cast<std::string>();
  py::object fresh;
  if (kind == "i" || kind == "u" || kind == "f") {
    py::object top = py::len(kept) > 0 ? np.attr("floor")(kept.attr("max")()) : py::object(py::float_(-1.0));
    fresh = np.attr("arange")(needed, py::arg("dtype") = kind == "f" ? "float64" : "int64") +
            py::int_(py::float_(top)) + py::int_(1);
  } else {
    py::set used(kept.attr("tolist")());
    py::list values;
    if (!categories.is_none()) {
      for (py::handle c : categories) {
        if (static_cast<int64_t>(values.size()) == needed) break;
        if (!used.contains(c)) values.append(c);
      }
    }
    for (int64_t i = 0; static_cast<int64_t>(values.size()) < needed; ++i) {
      py::str text = py::str("{}_{}").format(column.attr("name"), i);
      if (!used.contains(text)) values.append(text);
    }
    fresh = np.attr("array")(values, py::arg("dtype") = "object");
  }
  py::object out = column.attr("copy")();
  out.attr("loc").attr("__setitem__")(fresh_rows, fresh);
  return out;
}

}  // namespace orvane::complex::keys
