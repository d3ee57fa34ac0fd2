// Date-times as texts and back, for the dtype and the date transformers: the texts of a strftime
// format written natively on a few threads (dates::Formatter; pandas, once per distinct value,
// for what it does not write), and texts of the two ISO forms "YYYY-MM-DD" and
// "YYYY-MM-DD HH:MM:SS" read natively where pandas would read them with its ISO parser.  Inline:
// both modules compile it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/missing.h"
#include "core/pandas.h"
#include "orvane/transformer/child/dates.h"
#include "orvane/transformer/child/scaling.h"

namespace orvane::transformer::child::date_texts {

namespace py = pybind11;

// --- writing -------------------------------------------------------------------------------------

// The texts of every value (an empty text for NaT), written on a few threads into one buffer.
struct FormattedTexts {
  std::string buffer;
  std::vector<size_t> ends;  // ends[i] is where text i ends in buffer; it starts where i - 1 ends
  bool ascii = true;
  const char* text(int64_t i) const { return buffer.data() + (i == 0 ? 0 : ends[static_cast<size_t>(i - 1)]); }
  size_t size(int64_t i) const { return ends[static_cast<size_t>(i)] - (i == 0 ? 0 : ends[static_cast<size_t>(i - 1)]); }
};

// Runs without the GIL.
inline FormattedTexts format_all(const dates::Formatter& formatter, const std::vector<int64_t>& values) {
  const int64_t n = static_cast<int64_t>(values.size());
  std::map<int64_t, FormattedTexts> parts;
  std::mutex parts_mutex;
  scaling::parallel_for(n, [&](int64_t begin, int64_t end) {
    FormattedTexts part;
    part.ends.reserve(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) {
      if (values[static_cast<size_t>(i)] != dates::kNaT) formatter.write(values[static_cast<size_t>(i)], part.buffer);
      part.ends.push_back(part.buffer.size());
    }
    for (unsigned char c : part.buffer) part.ascii = part.ascii && c < 0x80;
    std::lock_guard<std::mutex> lock(parts_mutex);
    parts.emplace(begin, std::move(part));
  });
  if (parts.size() == 1) return std::move(parts.begin()->second);
  FormattedTexts all;
  all.ends.reserve(values.size());
  for (auto& [begin, part] : parts) {
    const size_t offset = all.buffer.size();
    all.buffer += part.buffer;
    for (size_t e : part.ends) all.ends.push_back(offset + e);
    all.ascii = all.ascii && part.ascii;
  }
  return all;
}

// Whether `formatter` writes here what Python's strftime writes: every directive is one it knows,
// and names of months and days are written only under the C locale (Python's follow the locale).
inline bool writes_natively(const dates::Formatter& formatter) {
  if (!formatter.ok()) return false;
  if (!formatter.uses_names()) return true;
  py::module_ locale = py::module_::import("locale");
  const std::string current = py::str(locale.attr("setlocale")(locale.attr("LC_TIME"))).cast<std::string>();
  return current == "C" || current == "POSIX";
}

// The texts of datetime64[ns] values (kNaT missing) in the strftime `format`, as an object array
// with NaN where a value is NaT: written natively, one str per row, or by pandas once per distinct
// value where the format asks for what the native writer does not write.
inline py::array write(const std::vector<int64_t>& values, const std::string& format) {
  dates::Formatter formatter(format);
  const int64_t n = static_cast<int64_t>(values.size());
  if (!writes_natively(formatter)) {
    std::vector<int64_t> copy(values);
    return pd::strftime(core::to_numpy(std::move(copy)).attr("view")("datetime64[ns]"), py::str(format));
  }
  FormattedTexts texts;
  {
    py::gil_scoped_release release;
    texts = format_all(formatter, values);
  }
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  PyObject** cells = core::writable_object_cells(out, "values");
  PyObject* nan = pd::nan().release().ptr();
  for (int64_t i = 0; i < n; ++i) {
    PyObject* s = nan;
    if (values[static_cast<size_t>(i)] == dates::kNaT) {
      Py_INCREF(nan);
    } else {
      const char* begin = texts.text(i);
      const auto size = static_cast<Py_ssize_t>(texts.size(i));
      if (texts.ascii) {
        s = PyUnicode_New(size, 127);
        if (s != nullptr) std::memcpy(PyUnicode_DATA(s), begin, static_cast<size_t>(size));
      } else {
        s = PyUnicode_FromStringAndSize(begin, size);
      }
      if (s == nullptr) {
        Py_DECREF(nan);
        throw py::error_already_set();
      }
    }
    Py_XDECREF(cells[i]);  // NumPy fills a new object array with None
    cells[i] = s;
  }
  Py_DECREF(nan);
  return out;
}

// --- reading -------------------------------------------------------------------------------------

// Nanoseconds of a text "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" (a valid date, a time within the
// day, a year that datetime64[ns] holds with room to spare), or false for any other text.
inline bool iso_text_ns(const char* t, Py_ssize_t len, int64_t& ns) {
  if (len != 10 && len != 19) return false;
  auto digits = [t](int at, int count, int& out) {
    out = 0;
    for (int i = at; i < at + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' || !digits(8, 2, day)) return false;
  if (len == 19 && (t[10] != ' ' || !digits(11, 2, hour) || t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' ||
                    !digits(17, 2, second))) {
    return false;
  }
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  ns = ((dates::days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
  ns *= dates::kNsPerSecond;
  return true;
}

// The length of the texts of a format read as ISO texts: 19 for "%Y-%m-%d %H:%M:%S", 10 for
// "%Y-%m-%d", 0 for any other format (or none).
inline size_t iso_length(py::handle date_format) {
  if (!PyUnicode_Check(date_format.ptr())) return 0;
  const std::string f = py::str(date_format).cast<std::string>();
  return f == "%Y-%m-%d %H:%M:%S" ? 19 : f == "%Y-%m-%d" ? 10 : 0;
}

// pandas.to_datetime(column, errors="coerce") (and with format= one of the two ISO forms) of an
// object column of ISO texts and missing markers, read natively: pandas reads such texts with its
// ISO parser to the same instants.  With `length`, only texts of that length (the form of the
// format) are taken.  None for a column holding anything else: pandas then reads it.
inline py::object read_iso(py::handle column, size_t length = 0) {
  if (!pd::is_series(column) || pd::dtype_name(column) != "object") return py::none();
  py::array values = pd::to_numpy(column);
  if (values.ndim() != 1 || !(values.flags() & py::array::c_style)) return py::none();
  const int64_t n = values.size();
  const core::ObjectCells cells = core::object_cells(values, core::column_label(column.attr("name")));
  const core::MissingMarkers missing;
  py::array_t<int64_t> out(n);
  int64_t* ns = out.mutable_data();
  // The texts are read where they lie, on a few threads that touch no reference count; this
  // thread keeps the interpreter lock meanwhile, so no other Python thread can replace a cell
  // (and free its text) while they read.
  std::atomic<bool> other{false};
  scaling::parallel_for(n, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end && !other.load(std::memory_order_relaxed); ++i) {
      PyObject* v = cells[i];
      if (PyUnicode_Check(v) && PyUnicode_IS_ASCII(v)) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        if ((length != 0 && static_cast<size_t>(len) != length) ||
            !iso_text_ns(static_cast<const char*>(PyUnicode_DATA(v)), len, ns[i])) {
          other = true;
        }
      } else if (missing(v)) {
        ns[i] = core::kNaT;
      } else {
        other = true;
      }
    }
  });
  if (other) return py::none();
  return pd::series(out.attr("view")("datetime64[ns]"), column.attr("name"), column.attr("index"));
}

// pandas.to_datetime(column, format=date_format, errors="coerce") as the date-time metadata reads
// it (`date_time` is its DateTime class: native for strptime formats, zoned values as their wall
// times), and natively for a column of texts of the ISO form the format names.
inline py::object parse(py::handle column, py::handle date_format, py::handle date_time) {
  // Naive date-times already: pandas gives them back as they are, whatever the format.
  if (pd::is_series(column) && pd::dtype_name(column) == "datetime64[ns]") {
    return pd::series(pd::to_numpy(column).attr("copy")(), column.attr("name"), column.attr("index"));
  }
  const size_t length = iso_length(date_format);
  if (length != 0) {
    py::object fast = read_iso(column, length);
    if (!fast.is_none()) return fast;
  }
  py::object name = column.attr("name");
  py::object meta = date_time(name, py::arg("date_format") = date_format);
  py::dict frame;
  frame[name] = column;
  return pd::column(meta.attr("parse_date_values")(pd::frame(frame, /*copy=*/false)), name);
}

}  // namespace orvane::transformer::child::date_texts
