// Metadata extraction: the inference of a column's metadata kind from its dtype and values
// (_MetaBuilder), the factory of unextracted frame metadata (MetaFactory) and its public entry
// that returns the metadata extracted (MetaExtractor).  Python-level classes; the value tests
// over whole columns run natively on the column buffers.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/numeric_text.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::metadata::factory {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kModule = "orvane.metadata.factory";
constexpr const char* kExceptions = "orvane.metadata.exceptions";
constexpr const char* kColumnNamesText = "DataFrame column names should be strings";
constexpr const char* kDuplicateColumns =
    "Input DataFrame contains duplicate columns. Ensure each column has a unique name.";

const core::Logger& logger() {
  static const core::Logger* log = new core::Logger(kModule);
  return *log;
}

py::object meta_class(const char* module, const char* name) {
  return core::lookup_class(module, name);
}
py::object string_meta(py::handle name) {
  return meta_class("orvane.metadata.value.categorical", "String")(name);
}

// ---- Value tests over a whole column --------------------------------------------------------

// The column's non-missing values as a float64 or int64 buffer, when its dtype has one: plain
// NumPy numbers directly, pandas' nullable numbers with their missing values as NaN.  None for
// object columns, whose values are tested one by one.
struct Numbers {
  enum Kind { kNone, kBool, kInt, kUInt, kFloat } kind = kNone;
  py::array values;
};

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

// A whole number that a 64-bit integer can hold.  Whole floats beyond that range (1e300) are
// no integers here: an integer column of them would wrap on its cast to int64 and corrupt them.
bool is_int64_whole(double x) {
  return std::isfinite(x) && std::floor(x) == x && x >= -9223372036854775808.0 &&
         x < 9223372036854775808.0;
}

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

bool is_integer_float(py::handle x) {
  py::object as_float;
  try {
    as_float = py::module_::import("builtins").attr("float")(x);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
  return is_int64_whole(as_float.cast<double>());
}

// A lower bound of the missing values that pandas' numeric conversion (errors "coerce") gives
// for an object column: the missing values and the texts that cannot start a number.  Counting
// stops once `enough` is reached.  Texts that might be numbers are left to pandas, so the bound
// never exceeds the true count; it lets a column of words be told from numbers without parsing
// every text.
int64_t unreadable_lower_bound(py::handle sr, int64_t enough) {
  py::array values = pd::to_numpy(sr);
  if (values.dtype().kind() != 'O' || values.ndim() != 1) return 0;
  values = py::array(pd::numpy().attr("ascontiguousarray")(values));
  PyObject* na = pd::pandas().attr("NA").ptr();
  PyObject* nat = pd::nat().ptr();
  auto* items = static_cast<PyObject* const*>(values.data());
  int64_t n = static_cast<int64_t>(values.shape(0));
  int64_t count = 0;
  for (int64_t i = 0; i < n && count < enough; ++i) {
    PyObject* o = items[i];
    if (o == Py_None || o == na || o == nat) {
      ++count;
    } else if (PyFloat_Check(o)) {
      count += std::isnan(PyFloat_AS_DOUBLE(o));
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

// Whether every value of the series is missing.  An object column usually answers at its first
// value, so it is scanned natively until a value that is certainly present; values whose
// missingness only pandas can tell send the question to pandas.
bool all_missing(py::handle sr) {
  int64_t n = pd::length(sr);
  if (n == 0) return true;
  if (pd::dtype_kind(sr) == 'O' && py::isinstance(sr.attr("dtype"), pd::numpy().attr("dtype"))) {
    py::array values = pd::to_numpy(sr);
    if (values.ndim() == 1 && (values.flags() & py::array::c_style)) {
      PyObject* na = pd::pandas().attr("NA").ptr();
      PyObject* nat = pd::nat().ptr();
      auto* items = static_cast<PyObject* const*>(values.data());
      bool undecided = false;
      for (int64_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        if (o == Py_None || o == na || o == nat) continue;
        if (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))) continue;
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

// ---- _MetaBuilder -----------------------------------------------------------------------------

py::object new_meta(const char* module, const char* cls, py::handle sr) {
  return meta_class(module, cls)(sr.attr("name"));
}

void builder_init(py::object self, const Bound& a) {
  double threshold = PyFloat_AsDouble(a.at(0).ptr());
  if (threshold == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  py::dict table;
  const std::pair<const char*, const char*> entries[] = {
      {"i", "int_builder"},       {"u", "int_builder"},  {"M", "datetime_builder"},
      {"m", "timedelta_builder"}, {"b", "bool_builder"}, {"f", "float_builder"},
      {"O", "object_builder"}};
  for (const auto& e : entries) table[py::str(e.first)] = self.attr(e.second);
  self.attr("_dtype_builders") = table;
  self.attr("parsing_nan_fraction_threshold") = py::float_(threshold);
}

py::object builder_call(py::object self, const Bound& a) {
  py::object sr = a.at(0);
  bool asserts_on = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
  if (asserts_on && !py::isinstance<py::str>(sr.attr("name"))) {
    PyErr_SetString(PyExc_AssertionError, kColumnNamesText);
    throw py::error_already_set();
  }
  py::object kind = sr.attr("dtype").attr("kind");
  py::dict table = self.attr("_dtype_builders");
  if (!table.contains(kind)) core::raise_key_error(kind);
  return table[kind](sr);
}

// Whether an unsigned column holds a value above the int64 range.  Such a column is described
// as floats: an integer metadata casts its values to int64, which would wrap them negative.
bool unsigned_beyond_int64(py::handle sr) {
  if (pd::dtype_kind(sr) != 'u') return false;
  Numbers nums = numbers_of(sr);
  if (nums.kind == Numbers::kUInt) {
    py::array a = nums.values;
    const auto* data = static_cast<const uint64_t*>(a.data());
    int64_t n = static_cast<int64_t>(a.shape(0));
    py::gil_scoped_release nogil;
    for (int64_t i = 0; i < n; ++i) {
      if (data[i] > static_cast<uint64_t>(INT64_MAX)) return true;
    }
    return false;
  }
  if (nums.kind == Numbers::kFloat) {
    core::Column<double> c = core::float64_column(nums.values, "values");
    py::gil_scoped_release nogil;
    for (double x : c) {
      if (x >= 9223372036854775808.0) return true;
    }
  }
  return false;
}

py::object int_builder(py::object, const Bound& a) {
  py::object sr = a.at(0);
  if (unsigned_beyond_int64(sr)) return new_meta("orvane.metadata.value.float", "Float", sr);
  std::optional<bool> zero_one = all_zero_one(sr);
  if (!zero_one) {
    py::list values;
    values.append(0);
    values.append(1);
    zero_one = sr.attr("dropna")().attr("isin")(values).attr("all")().cast<bool>();
  }
  if (*zero_one) return new_meta("orvane.metadata.value.bool", "IntegerBool", sr);
  return new_meta("orvane.metadata.value.continuous", "Integer", sr);
}

py::object contains_genuine_floats(const Bound& a) {
  py::object sr = a.at(0);
  std::optional<bool> genuine = has_genuine_floats(sr);
  if (genuine) return py::bool_(*genuine);
  // Object values: each one through the float conversion.
  py::object cls = core::lookup_class(kModule, "_MetaBuilder");
  py::object whole = sr.attr("dropna")().attr("apply")(cls.attr("_is_integer_float"));
  return py::bool_((~whole).attr("any")().cast<bool>());
}

py::object float_builder(py::object self, const Bound& a) {
  py::object sr = a.at(0);
  if (py::bool_(self.attr("_contains_genuine_floats")(sr))) {
    return new_meta("orvane.metadata.value.float", "Float", sr);
  }
  return self.attr("int_builder")(sr);
}

bool is_categorical(py::handle sr) {
  return py::isinstance(sr.attr("dtype"), pd::pandas().attr("CategoricalDtype"));
}

py::object categorical_builder(py::object, const Bound& a) {
  py::object sr = a.at(0);
  if (is_categorical(sr) && py::bool_(sr.attr("cat").attr("ordered"))) {
    return new_meta("orvane.metadata.value.ordinal", "OrderedString", sr);
  }
  return string_meta(sr.attr("name"));
}

// Whether the texts of the column read as dates in one of the known formats.
bool looks_like_dates(py::handle sr) {
  try {
    py::module_::import("orvane.metadata.value.datetime").attr("get_date_format")(sr);
    return true;
  } catch (py::error_already_set& e) {
    if (core::matches(e, core::exception_class(kExceptions, "UnknownDateFormatError")) ||
        e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
        e.matches(PyExc_OverflowError)) {
      return false;
    }
    throw;
  }
}

py::object object_builder(py::object self, const Bound& a) {
  py::object sr = a.at(0);
  if (looks_like_dates(sr)) return self.attr("datetime_builder")(sr);
  if (is_categorical(sr)) return self.attr("categorical_builder")(sr);
  int64_t n_rows = pd::length(sr);
  double threshold = self.attr("parsing_nan_fraction_threshold").cast<double>();
  // A column of words is text as soon as enough of its values cannot be numbers.
  if (n_rows > 0) {
    double enough = std::ceil(threshold * static_cast<double>(n_rows));
    int64_t stop = enough <= 0 ? 0 : enough >= static_cast<double>(n_rows) ? n_rows + 1
                                                                           : static_cast<int64_t>(enough);
    if (stop == 0 || static_cast<double>(unreadable_lower_bound(sr, stop)) / n_rows >= threshold) {
      return string_meta(sr.attr("name"));
    }
  }
  py::object x_numeric = core::to_numeric_coerce(sr);
  int64_t num_nan = pd::count_na(x_numeric);
  // The true division of the rule: a frame without rows gives NaN, which is never below.
  double fraction = n_rows == 0 ? std::nan("") : static_cast<double>(num_nan) / n_rows;
  if (fraction < threshold) {
    if (py::bool_(self.attr("_contains_genuine_floats")(x_numeric))) {
      return self.attr("float_builder")(x_numeric);
    }
    py::object as_int = x_numeric.attr("astype")(pd::pandas().attr("Int64Dtype")());
    return self.attr("int_builder")(as_int);
  }
  return string_meta(sr.attr("name"));
}

void define_meta_builder(py::module_& m) {
  core::ClassBuilder b(m, "_MetaBuilder", {},
                       "Chooses the kind of column metadata that describes a series.");
  b.def("__init__", {Param("parsing_nan_fraction_threshold")}, builder_init)
      .def("__call__", {Param("sr")}, builder_call)
      .def("datetime_builder", {Param("sr")},
           [](py::object, const Bound& a) {
             return new_meta("orvane.metadata.value.datetime", "DateTime", a.at(0));
           })
      .def("timedelta_builder", {Param("sr")},
           [](py::object, const Bound& a) {
             return new_meta("orvane.metadata.value.datetime", "TimeDelta", a.at(0));
           })
      .def("bool_builder", {Param("sr")},
           [](py::object, const Bound& a) {
             return new_meta("orvane.metadata.value.bool", "Bool", a.at(0));
           })
      .def("int_builder", {Param("sr")}, int_builder)
      .def("float_builder", {Param("sr")}, float_builder)
      .def("categorical_builder", {Param("sr")}, categorical_builder)
      .def("object_builder", {Param("sr")}, object_builder)
      .def_staticmethod("_contains_genuine_floats", {Param("sr")}, contains_genuine_floats)
      .def_staticmethod("_is_integer_float", {Param("x")},
                        [](const Bound& a) { return py::bool_(is_integer_float(a.at(0))); });
  b.finish();
}

// ---- MetaFactory ------------------------------------------------------------------------------

void check_list_args(const Bound& a, size_t annotations, size_t type_overrides) {
  core::check_arg(a.at(annotations), "annotations", PyType::List, /*none_ok=*/true);
  core::check_arg(a.at(type_overrides), "type_overrides", PyType::List, /*none_ok=*/true);
}

void factory_init(py::object self, const Bound& a) {
  py::object config = a.at(0);
  if (config.is_none()) config = meta_class(kModule, "MetaFactory").attr("default_config")();
  self.attr("config") = config;
  py::dict fields = py::module_::import("dataclasses").attr("asdict")(config);
  self.attr("_builder") = meta_class(kModule, "_MetaBuilder")(**fields);
}

// __call__(x, annotations, type_overrides, id_index, time_index, name)
py::object factory_call(py::object self, const Bound& a) {
  check_list_args(a, 1, 2);
  core::check_arg(a.at(3), "id_index", PyType::Str, true);
  core::check_arg(a.at(4), "time_index", PyType::Str, true);
  core::check_arg(a.at(5), "name", PyType::Str);
  return self.attr("create_meta")(a.at(0), py::arg("name") = a.at(5), py::arg("annotations") = a.at(1),
                                  py::arg("type_overrides") = a.at(2), py::arg("id_index") = a.at(3),
                                  py::arg("time_index") = a.at(4));
}

// create_meta(x, name, annotations, type_overrides, id_index, time_index)
void check_create_args(const Bound& a) {
  check_list_args(a, 2, 3);
  core::check_arg(a.at(4), "id_index", PyType::Str, true);
  core::check_arg(a.at(5), "time_index", PyType::Str, true);
  core::check_arg(a.at(1), "name", PyType::Str, true);
}

py::object create_meta(py::object self, const Bound& a) {
  check_create_args(a);
  py::object x = a.at(0);
  if (pd::is_frame(x)) {
    return self.attr("_from_df")(x, a.at(1), py::arg("annotations") = a.at(2),
                                 py::arg("type_overrides") = a.at(3), py::arg("id_index") = a.at(4),
                                 py::arg("time_index") = a.at(5));
  }
  if (pd::is_series(x)) return self.attr("_from_series")(x);
  core::raise_type_error("Cannot create meta from " +
                         py::str(py::type::handle_of(x)).cast<std::string>());
}

py::object from_series(py::object self, const Bound& a) {
  py::object sr = a.at(0);
  py::object kind = sr.attr("dtype").attr("kind");
  py::dict table = self.attr("_builder").attr("_dtype_builders");
  if (!table.contains(kind)) {
    core::raise_library(kExceptions, "UnsupportedDtypeError",
                        "'" + py::str(sr.attr("dtype")).cast<std::string>() + "' is unsupported");
  }
  if (all_missing(sr)) return string_meta(sr.attr("name"));
  return self.attr("_builder")(sr);
}

// A column whose kind cannot be inferred is described as text rather than left out, so that
// every column of the frame keeps a metadata; the reason goes to the log.  Only a column that
// cannot even be described as text (its label is no text) is left out, with a warning too.
py::object infer_or_text(py::object self, py::handle df, py::handle label) {
  std::string text = py::str(label);
  std::string error;
  try {
    py::object sr = pd::column(df, label);
    // A label of a type derived from text (NumPy's str_) names the column as well as its plain
    // text does, but the metadata constructors take exact texts only: name the metadata by the
    // plain text rather than losing the column.
    if (PyUnicode_Check(label.ptr()) && !PyUnicode_CheckExact(label.ptr())) {
      sr = sr.attr("rename")(py::str(label));
    }
    return self.attr("_from_series")(sr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    error = py::str(e.value());
  }
  try {
    py::object meta = string_meta(label);
    logger().warning("Encountered error when interpreting ValueMeta for '" + text + "' " + error +
                     "; described as String instead.");
    return meta;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    logger().warning("Encountered error when interpreting ValueMeta for '" + text + "' " + error +
                     "; the column is left out.");
    return py::none();
  }
}

py::object from_df(py::object self, const Bound& a) {
  check_create_args(a);
  py::object df = a.at(0);
  if (a.at(1).is_none()) core::raise_value_error("name must be a string, not None");
  py::list annotations = a.at(2).is_none() ? py::list() : py::list(a.at(2));
  py::object overrides_arg = a.at(3);
  py::dict overrides;
  if (!overrides_arg.is_none()) {
    for (py::handle o : overrides_arg) overrides[o.attr("name")] = o;
  }
  py::list members;
  for (py::handle ann : annotations) {
    for (py::handle child : ann.attr("children")) members.append(child.attr("name"));
  }
  py::list children;
  for (py::handle label : df.attr("columns")) {
    if (overrides.contains(label)) {
      children.append(overrides[label]);
      continue;
    }
    if (members.contains(label)) continue;
    py::object meta = infer_or_text(self, df, label);
    if (!meta.is_none()) children.append(meta);
  }
  py::list names;
  for (py::handle ann : annotations) {
    children.append(ann);
    names.append(ann.attr("name"));
  }
  return meta_class("orvane.metadata.norrit", "DataFrameMeta")(
      a.at(1), py::arg("children") = children, py::arg("annotations") = names,
      py::arg("id_index") = a.at(4), py::arg("time_index") = a.at(5));
}

void define_meta_factory(py::module_& m) {
  core::ClassBuilder f(m, "MetaFactory", {}, "Builds the unextracted metadata of a frame or a series.");
  f.def("__init__", {Param("config", py::none())}, factory_init)
      .def("__call__",
           {Param("x"), Param("annotations", py::none()), Param("type_overrides", py::none()),
            Param("id_index", py::none()), Param("time_index", py::none()),
            Param("name", py::str("df"))},
           factory_call)
      .def("create_meta",
           {Param("x"), Param("name", py::str("df")), Param("annotations", py::none()),
            Param("type_overrides", py::none()), Param("id_index", py::none()),
            Param("time_index", py::none())},
           create_meta)
      .def("_from_series", {Param("sr")}, from_series)
      .def("_from_df",
           {Param("df"), Param("name", py::str("df")), Param("annotations", py::none()),
            Param("type_overrides", py::none()), Param("id_index", py::none()),
            Param("time_index", py::none())},
           from_df)
      .def_staticmethod("default_config", {}, [](const Bound&) {
        return core::lookup_class("orvane.config", "MetaFactoryConfig")();
      });
  f.finish();
}

// ---- MetaExtractor ----------------------------------------------------------------------------

void extractor_init(py::object self, const Bound& a) {
  py::object config = a.at(0);
  py::object factory_config = py::none();
  if (!config.is_none()) factory_config = config.attr("meta_factory_config");
  core::super_of(meta_class(kModule, "MetaExtractor"), self)
      .attr("__init__")(py::arg("config") = factory_config);
}

// What df.infer_objects() gives, without its copy of every column: a shallow copy of the frame
// whose object columns are replaced by their inferred form where that form is more specific.
// The caller's frame keeps its columns.
py::object infer_object_columns(py::handle df) {
  py::object frame = pd::copy(df, /*deep=*/false);
  py::object dtypes = frame.attr("dtypes");
  py::object numpy_dtype = pd::numpy().attr("dtype");
  int64_t n = static_cast<int64_t>(py::len(frame.attr("columns")));
  py::object iloc = frame.attr("iloc");
  py::object dtype_at = dtypes.attr("iloc");
  for (int64_t i = 0; i < n; ++i) {
    py::object dtype = dtype_at[py::int_(i)];
    if (!py::isinstance(dtype, numpy_dtype) || dtype.attr("kind").cast<std::string>() != "O") continue;
    py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
    py::object inferred = column.attr("infer_objects")();
    if (inferred.attr("dtype").attr("kind").cast<std::string>() == "O") continue;
    frame.attr("isetitem")(i, inferred);
  }
  return frame;
}

py::object extract(const Bound& a) {
  // df, config, annotations, type_overrides, associations, id_index, time_index, name
  py::object df = a.at(0);
  core::check_arg(a.at(2), "annotations", PyType::List, true);
  core::check_arg(a.at(3), "type_overrides", PyType::List, true);
  core::check_arg(a.at(4), "associations", PyType::List, true);
  core::check_arg(a.at(5), "id_index", PyType::Str, true);
  core::check_arg(a.at(6), "time_index", PyType::Str, true);
  core::check_arg(a.at(7), "name", PyType::Str);
  if (df.attr("columns").attr("duplicated")().attr("any")().cast<bool>()) {
    core::raise_value_error(kDuplicateColumns);
  }
  py::object factory = meta_class(kModule, "MetaExtractor")(a.at(1));
  py::object frame = infer_object_columns(df);
  py::object df_meta = factory(frame, py::arg("annotations") = a.at(2),
                               py::arg("type_overrides") = a.at(3), py::arg("id_index") = a.at(5),
                               py::arg("time_index") = a.at(6), py::arg("name") = a.at(7));
  df_meta.attr("associations") = a.at(4).is_none() ? py::list() : a.at(4);
  df_meta.attr("extract")(frame);
  return df_meta;
}

void define_meta_extractor(py::module_& m) {
  core::ClassBuilder e(m, "MetaExtractor", {m.attr("MetaFactory")},
                       "Extracts the metadata of a frame in one call.");
  e.def("__init__", {Param("config", py::none())}, extractor_init)
      .def_staticmethod("extract",
                        {Param("df"), Param("config", py::none()), Param("annotations", py::none()),
                         Param("type_overrides", py::none()), Param("associations", py::none()),
                         Param("id_index", py::none()), Param("time_index", py::none()),
                         Param("name", py::str("df"))},
                        extract);
  e.finish();
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::module_ exceptions = py::module_::import(kExceptions);
  py::module_ boolean = py::module_::import("orvane.metadata.value.bool");
  py::module_ ordinal = py::module_::import("orvane.metadata.value.ordinal");
  py::module_ datetime = py::module_::import("orvane.metadata.value.datetime");
  py::module_ config = py::module_::import("orvane.config");

  define_meta_builder(m);
  define_meta_factory(m);
  define_meta_extractor(m);
}

}  // namespace orvane::metadata::factory
