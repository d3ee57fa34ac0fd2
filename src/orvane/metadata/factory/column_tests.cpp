// The value tests the metadata factory runs over a whole column, natively on its buffer.
#include "orvane/metadata/factory/column_tests.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/numeric_text.h"
#include "core/pandas.h"

namespace orvane::metadata::factory {


Numbers numbers_of(py::handle sr) {
  py::object dtype = sr.attr("dtype");
  char kind = dtype.attr("kind").cast<std::string>().at(0);
  bool numpy_dtype = py::isinstance(dtype, pd::numpy().attr("dtype"));
  Numbers out;
  if (kind == 'b' && numpy_dtype) {
    out.kind = Numbers::kBool;
    return out;
  }
  if (!numpy_dtype) {
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b') return out;
    out.kind = Numbers::kFloat;
    out.values = py::array(sr.attr("to_numpy")(py::arg("dtype") = "float64",
                                               py::arg("na_value") = pd::nan()));
    return out;
  }
  py::array a = pd::to_numpy(sr);
  if (kind == 'i') {
    out.kind = Numbers::kInt;
    out.values = a.itemsize() == 8 ? a : py::array(a.attr("astype")("int64"));
  } else if (kind == 'u') {
    out.kind = Numbers::kUInt;
    out.values = py::array(a.attr("astype")("uint64"));
  } else if (kind == 'f') {
    out.kind = Numbers::kFloat;
    out.values = a.itemsize() == 8 ? a : py::array(a.attr("astype")("float64"));
  }
  return out;
}

// Whether every non-missing value is 0 or 1; nullopt when the column has no number buffer.
std::optional<bool> all_zero_one(py::handle sr) {
  Numbers nums = numbers_of(sr);
  switch (nums.kind) {
    case Numbers::kNone:
      return std::nullopt;
    case Numbers::kBool:
      return true;
    case Numbers::kInt: {
      core::Column<int64_t> c = core::int64_column(nums.values, "values");
      py::gil_scoped_release nogil;
      for (int64_t v : c) {
        if (v != 0 && v != 1) return false;
      }
      return true;
    }
    case Numbers::kUInt: {
      py::array a = nums.values;
      const auto* data = static_cast<const uint64_t*>(a.data());
      int64_t n = static_cast<int64_t>(a.shape(0));
      py::gil_scoped_release nogil;
      for (int64_t i = 0; i < n; ++i) {
        if (data[i] > 1) return false;
      }
      return true;
    }
    case Numbers::kFloat: {
      core::Column<double> c = core::float64_column(nums.values, "values");
      py::gil_scoped_release nogil;
      for (double x : c) {
        if (!std::isnan(x) && x != 0.0 && x != 1.0) return false;
      }
      return true;
    }
  }
  return std::nullopt;
}

namespace {

// A whole number that a 64-bit integer can hold.  Whole floats beyond that range (1e300) are
// no integers here: an integer column of them would wrap on its cast to int64 and corrupt them.
bool is_int64_whole(double x) {
  return std::isfinite(x) && std::floor(x) == x && x >= -9223372036854775808.0 &&
         x < 9223372036854775808.0;
}

}  // namespace

// Whether some non-missing value is not a whole number that int64 holds (infinities included);
// nullopt when the column has no number buffer.
std::optional<bool> has_genuine_floats(py::handle sr) {
  Numbers nums = numbers_of(sr);
  if (nums.kind == Numbers::kNone) return std::nullopt;
  if (nums.kind != Numbers::kFloat) return false;
  core::Column<double> c = core::float64_column(nums.values, "values");
  py::gil_scoped_release nogil;
  for (double x : c) {
    if (std::isnan(x)) continue;
    if (!is_int64_whole(x)) return true;
  }
  return false;
}

// Whether float(x) is a whole number that int64 holds; a value float() refuses (ValueError,
// TypeError) is none.  float()'s own C entry, so no Python call is made for a number or a text.
bool is_integer_float(PyObject* x) {
  if (PyFloat_CheckExact(x)) return is_int64_whole(PyFloat_AS_DOUBLE(x));
  PyObject* as_float = PyNumber_Float(x);
  if (as_float == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return false;
    }
    throw py::error_already_set();
  }
  double v = PyFloat_AS_DOUBLE(as_float);
  Py_DECREF(as_float);
  return is_int64_whole(v);
}

// Whether some non-missing value of a column without a number buffer is not a whole number
// (through float(), one pass over its values as objects).
bool has_genuine_float_objects(py::handle sr) {
  const core::ObjectCells values = core::object_cells(sr, core::column_label(sr.attr("name")), core::OtherCells::Convert);
  py::array missing = pd::isna(sr);
  missing = py::array(pd::numpy().attr("ascontiguousarray")(missing));
  core::Column<bool> is_missing = core::bool_column(missing, "missing");
  PyObject* const* items = values.data;
  const int64_t n = std::min(values.size, is_missing.size);
  for (int64_t i = 0; i < n; ++i) {
    if (!is_missing[i] && !is_integer_float(items[i])) return true;
  }
  return false;
}

// A lower bound of the missing values that pandas' numeric conversion (errors "coerce") gives
// for an object column: the missing values and the texts that cannot start a number.  Counting
// stops once `enough` is reached.  Texts that might be numbers are left to pandas, so the bound
// never exceeds the true count; it lets a column of words be told from numbers without parsing
// every text.
int64_t unreadable_lower_bound(py::handle sr, int64_t enough) {
  py::array values = pd::to_numpy(sr);
  if (values.dtype().kind() != 'O' || values.ndim() != 1) return 0;
  const core::ObjectCells cells = core::object_cells(values, core::column_label(sr.attr("name")));
  const core::MissingMarkers missing;
  PyObject* const* items = cells.data;
  int64_t n = cells.size;
  int64_t count = 0;
  for (int64_t i = 0; i < n && count < enough; ++i) {
    PyObject* o = items[i];
    if (missing(o)) {
      ++count;
    } else if (PyUnicode_Check(o)) {
      Py_ssize_t len = PyUnicode_GET_LENGTH(o);
      Py_ssize_t j = 0;
      Py_UCS4 c = 0;
      for (; j < len; ++j) {
        c = PyUnicode_READ_CHAR(o, j);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
      }
      if (j == len) {
        ++count;  // empty or blank
        continue;
      }
      bool may_be_number = c >= 0x80 || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                           c == '.' || c == 'i' || c == 'I';
      count += !may_be_number;  // "nan" and every other word read as missing
    }
  }
  return count;
}

// Whether the numeric reading `x_numeric` of the object column `sr` lost a text holding a digit:
// a value present in `sr`, missing after the reading, that is a text with a digit in it
// ("45,571,090", "12 kg").  Such a text is an amount the reading could not take, never a marker
// of a missing value, so the column must stay text rather than lose it.
bool reading_lost_a_digit_text(py::handle sr, py::handle x_numeric) {
  const core::ObjectCells values = core::object_cells(sr, core::column_label(sr.attr("name")), core::OtherCells::Convert);
  py::array lost = py::array(pd::numpy().attr("ascontiguousarray")(pd::isna(x_numeric)));
  core::Column<bool> is_lost = core::bool_column(lost, "missing");
  const core::MissingMarkers missing;
  PyObject* const* items = values.data;
  const int64_t n = std::min(values.size, is_lost.size);
  for (int64_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (is_lost[i] && PyUnicode_Check(o) && !missing(o) && core::holds_digit(o)) return true;
  }
  return false;
}

// Whether every value of the series is missing.  An object column usually answers at its first
// value, so it is scanned natively until a value that is certainly present; values whose
// missingness only pandas can tell send the question to pandas.
bool all_missing(py::handle sr) {
  int64_t n = pd::length(sr);
  if (n == 0) return true;
  if (pd::dtype_kind(sr) == 'O' && py::isinstance(sr.attr("dtype"), pd::numpy().attr("dtype"))) {
    py::array values = pd::to_numpy(sr);
    if (values.ndim() == 1 && values.dtype().kind() == 'O') {
      const core::MissingMarkers missing;
      const core::ObjectCells cells = core::object_cells(values, core::column_label(sr.attr("name")));
      PyObject* const* items = cells.data;
      n = std::min(n, cells.size);
      bool undecided = false;
      for (int64_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        if (missing(o)) continue;
        if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
            PyFloat_CheckExact(o)) {
          return false;
        }
        undecided = true;
        break;
      }
      if (!undecided) return true;
    }
  }
  return pd::count_na(sr) == n;
}

// Whether an object column holds truth values (Python's or NumPy's) and missing values only, and
// at least one truth value: the rows of an API or a database, where pandas keeps the column as
// objects.  Such a column is boolean whatever its share of missing values; read as numbers, the
// missing values would count against it and its values would come back as texts or as 0 and 1.
bool holds_only_truth_values(py::handle sr) {
  if (pd::dtype_kind(sr) != 'O' || !py::isinstance(sr.attr("dtype"), pd::numpy().attr("dtype"))) return false;
  py::array values = pd::to_numpy(sr);
  if (values.ndim() != 1) return false;
  const core::ObjectCells cells = core::object_cells(values, core::column_label(sr.attr("name")));
  const core::MissingMarkers missing;
  // Neither bool nor numpy.bool_ can be subclassed, so the exact type tells them.
  const py::object numpy_bool_type = pd::numpy().attr("bool_");
  const auto* numpy_bool = reinterpret_cast<PyTypeObject*>(numpy_bool_type.ptr());
  PyObject* const* items = cells.data;
  const int64_t n = cells.size;
  bool any = false;
  py::gil_scoped_release nogil;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (PyBool_Check(o) || Py_TYPE(o) == numpy_bool) {
      any = true;
    } else if (!missing(o)) {
      return false;
    }
  }
  return any;
}

namespace {

struct DriverTypes {
  py::object time = core::use("datetime", "time");
  py::object datetime = core::use("datetime", "datetime");
  py::object uuid = core::use("uuid", "UUID");
};

// The type and the way to pass it of a value a database driver hands over that no column gives
// back as it is (a memoryview's text is its address, a time's or a UUID's a text, a date-time is
// read without its zone); none for any other value.
std::optional<std::pair<const char*, const char*>> driver_value(PyObject* o) {
  if (PyMemoryView_Check(o)) return std::make_pair("memoryview", "convert them to bytes (bytes(v) of each value)");
  const DriverTypes& t = core::loaded<DriverTypes>();
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(t.time.ptr()))) {
    return std::make_pair("datetime.time",
                          "pass them as time spans (pd.to_timedelta(column.astype(str), errors='coerce')) or as texts "
                          "(column.astype('string'))");
  }
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(t.uuid.ptr()))) {
    return std::make_pair("uuid.UUID", "pass them as texts (column.astype('string'))");
  }
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(t.datetime.ptr())) &&
      !py::reinterpret_borrow<py::object>(o).attr("tzinfo").is_none()) {
    return std::make_pair("datetime.datetime with a time zone",
                          "convert them with pd.to_datetime(column, utc=True), and to their zone with "
                          ".dt.tz_convert");
  }
  return std::nullopt;
}

}  // namespace

// Values that cannot be hashed (dicts, lists, sets, arrays) cannot be told apart as categories,
// so a column holding them has no kind: it is refused with the way to pass it, as texts.  So is a
// column of the driver values above, with the way to pass those.
void refuse_unhashable_values(py::handle sr) {
  if (pd::dtype_kind(sr) != 'O' || !py::isinstance(sr.attr("dtype"), pd::numpy().attr("dtype"))) return;
  py::array values = pd::to_numpy(sr);
  if (values.ndim() != 1) return;
  const core::ObjectCells cells = core::object_cells(values, core::column_label(sr.attr("name")));
  PyObject* const* items = cells.data;
  const int64_t n = cells.size;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || o == Py_None) continue;
    PyTypeObject* type = Py_TYPE(o);
    if (type->tp_hash == PyObject_HashNotImplemented) {
      core::raise(PyExc_TypeError,
                  py::str("Column '{}' holds values of type {}, which cannot be described; pass such a "
                          "column as JSON texts (json.dumps of each value)")
                      .format(sr.attr("name"), py::str(type->tp_name)));
    }
    if (auto driver = driver_value(o)) {
      core::raise(PyExc_TypeError, py::str("Column '{}' holds values of type {}, which cannot be described; {}")
                                       .format(sr.attr("name"), driver->first, driver->second));
    }
  }
}

}  // namespace orvane::metadata::factory
