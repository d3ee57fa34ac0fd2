// The dtype texts a model file may hold, as the library's writer writes them: a training column's
// type (a dtype step's original type, a sequence model's column types), one of the frame column
// types the library learns and gives back, and a type a column's metadata casts its column to (a
// dtype step's target).  One entry a type, with what its values are; every other text is refused
// at import, where pandas read it and a later call failed on what it gave ('interval',
// 'Sparse[int64]').
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::complex::stored_dtypes {

namespace py = pybind11;

// What a column of the type holds.
enum class Holds { Whole, Real, Truth, Text, DateTime, TimeSpan, Categories, Periods };

struct Dtype {
  const char* text;
  Holds holds;
  bool column = false;  // a type of a training column
  bool target = false;  // a type a column's metadata casts to
};

inline Dtype column_type(const char* text, Holds holds) { return {text, holds, true, false}; }
inline Dtype both(const char* text, Holds holds) { return {text, holds, true, true}; }
inline Dtype target_only(const char* text, Holds holds) { return {text, holds, false, true}; }

// A zone-aware date-time column's type, "datetime64[ns, <zone>]": any zone pandas reads.
constexpr const char* kZonedPrefix = "datetime64[ns, ";
// A column of periods, "period[<frequency>]": any frequency pandas reads as one, in its own text.
constexpr const char* kPeriodPrefix = "period[";

inline const std::vector<Dtype>& table() {
  using H = Holds;
  static const std::vector<Dtype> types = {
      both("int64", H::Whole),
      column_type("int8", H::Whole), column_type("int16", H::Whole), column_type("int32", H::Whole),
      column_type("uint8", H::Whole), column_type("uint16", H::Whole), column_type("uint32", H::Whole),
      column_type("uint64", H::Whole),
      column_type("Int8", H::Whole), column_type("Int16", H::Whole), column_type("Int32", H::Whole),
      column_type("Int64", H::Whole), column_type("UInt8", H::Whole), column_type("UInt16", H::Whole),
      column_type("UInt32", H::Whole), column_type("UInt64", H::Whole),
      both("float64", H::Real),
      column_type("float16", H::Real), column_type("float32", H::Real),
      column_type("Float32", H::Real), column_type("Float64", H::Real),
      both("bool", H::Truth),
      column_type("boolean", H::Truth),
      column_type("object", H::Text),
      both("string", H::Text),  // the metadata's 'object' is cast to pandas' texts
      column_type("category", H::Categories),
      both("datetime64[ns]", H::DateTime),
      column_type(kZonedPrefix, H::DateTime),
      column_type(kPeriodPrefix, H::Periods),
      both("timedelta64[ns]", H::TimeSpan),
      target_only("timedelta64[D]", H::TimeSpan),  // the day-grained time-span metadata's
  };
  return types;
}

// Whether a column of `orig`'s values given back through a cast to `target` needs its metadata's
// categories to be the numbers its dates or spans are: a column of dates or spans described as
// numbers or texts (a type override does that) learns each value as its count of nanoseconds.
inline bool instants_as_numbers(Holds target, Holds orig) {
  const bool instants = orig == Holds::DateTime || orig == Holds::TimeSpan;
  return instants && target != Holds::DateTime && target != Holds::TimeSpan;
}

// A zoned type's text that pandas reads as one (its zone known), or a period type's that pandas
// reads as one and writes so itself: kept per text.
inline bool prefixed_known(const std::string& text) {
  static auto* known = new std::unordered_map<std::string, bool>();
  auto found = known->find(text);
  if (found != known->end()) return found->second;
  bool ok = true;
  try {
    py::object dtype = py::module_::import("pandas.api.types").attr("pandas_dtype")(text);
    py::module_ pandas = py::module_::import("pandas");
    if (text.rfind(kPeriodPrefix, 0) == 0) {
      ok = py::isinstance(dtype, pandas.attr("PeriodDtype")) && py::str(dtype).equal(py::str(text));
    } else {
      ok = py::isinstance(dtype, pandas.attr("DatetimeTZDtype")) && py::str(dtype.attr("unit")).equal(py::str("ns"));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) &&
        !e.matches(PyExc_AttributeError) && !e.matches(PyExc_ImportError)) {
      throw;
    }
    ok = false;
  }
  if (known->size() < 256) known->emplace(text, ok);
  return ok;
}

// The entry of the text `value` in the table, as a column's type (`target` false) or as a cast's;
// none when the value is no text of the table.
inline const Dtype* find(py::handle value, bool target) {
  if (!PyUnicode_Check(value.ptr())) return nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const std::string text(utf8, static_cast<size_t>(size));
  for (const Dtype& d : table()) {
    if (!(target ? d.target : d.column)) continue;
    if (text == d.text) return &d;
    if (std::strcmp(d.text, kZonedPrefix) != 0 && std::strcmp(d.text, kPeriodPrefix) != 0) continue;
    const size_t prefix = std::strlen(d.text);
    if (text.size() > prefix + 1 && text.compare(0, prefix, d.text) == 0 && text.back() == ']' &&
        prefixed_known(text)) {
      return &d;
    }
  }
  return nullptr;
}

// Whether pandas reads `value` as a dtype at all (for the refusal's words only).  A type of an
// optional package pandas lacks here ('string[pyarrow]') is one it knows: its ImportError names the
// package, not the text.
inline bool pandas_reads(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  try {
    py::module_::import("pandas.api.types").attr("pandas_dtype")(value);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return true;
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) &&
        !e.matches(PyExc_AttributeError)) {
      throw;
    }
    return false;
  }
  return true;
}

// The words of a refusal of `value`, which `find` did not find: what pandas does not read, or
// what no column of the library holds (or no metadata casts to).
inline py::str refusal(py::handle value, bool target) {
  if (!pandas_reads(value)) return py::str("not a type pandas knows");
  return py::str(target ? "a type no column's metadata casts to" : "a type no column it learns holds");
}

// Refuses, naming it, a column among `names` of the training frame `df` whose type no model file
// holds (a sparse column, an array of intervals): its model would be learned and written, and its
// file refused when read.  Checked before anything is learned.
inline void refuse_unstorable(py::handle df, py::handle names) {
  py::object columns = df.attr("columns");
  py::object dtypes = df.attr("dtypes");
  for (py::handle name : names) {
    if (!columns.contains(name)) continue;
    py::object dtype = dtypes[name];
    if (!PyObject_IsInstance(dtype.ptr(), py::module_::import("numpy").attr("dtype").ptr()) &&
        !PyObject_IsInstance(dtype.ptr(), py::module_::import("pandas.api.extensions").attr("ExtensionDtype").ptr())) {
      continue;  // a name the frame holds twice: the frame's own checks name it
    }
    py::str text(dtype);
    if (find(text, false) != nullptr) continue;
    const bool sparse = text.cast<std::string>().rfind("Sparse[", 0) == 0;
    PyErr_SetObject(PyExc_ValueError,
                    py::str("Column {!r} is of the type {!r}, which a model file cannot hold: convert it{} before "
                            "learning.")
                        .format(name, text, sparse ? " (Series.sparse.to_dense())" : "")
                        .ptr());
    throw py::error_already_set();
  }
}

// The type a column's metadata of the dtype `meta_dtype` casts its column to (the dtype step's
// target, as the step's `from_meta` makes it).
inline py::str cast_of(py::handle meta_dtype) {
  if (py::str("object").equal(meta_dtype)) return py::str("string");
  return py::reinterpret_borrow<py::str>(meta_dtype);
}

}  // namespace orvane::complex::stored_dtypes
