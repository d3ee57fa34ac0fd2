#include "core/bridge.h"

#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

// The NumPy array behind a Series, Index or array: one-dimensional and C-contiguous (a strided
// view is the one case that is copied).
py::array column_array(py::handle values, const std::string& name) {
  py::object arr;
  if (py::isinstance<py::array>(values)) {
    arr = py::reinterpret_borrow<py::object>(values);
  } else if (pd::is_series(values) || pd::is_index(values)) {
    arr = values.attr("to_numpy")();
  } else {
    raise_type_error(format("column '%.200s' must be a pandas Series or a NumPy array, not %.200s",
                            name.c_str(), type_name(values).c_str()));
  }
  py::array a = py::reinterpret_borrow<py::array>(arr);
  if (a.ndim() != 1) {
    raise_value_error(format("column '%.200s' must be one-dimensional, got %d dimensions",
                             name.c_str(), static_cast<int>(a.ndim())));
  }
  if (!(a.flags() & py::array::c_style)) {
    a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(a));
  }
  return a;
}

[[noreturn]] void wrong_dtype(const std::string& name, const py::array& a, const char* expected) {
  raise_type_error(format("column '%.200s' has dtype %.200s, expected %s", name.c_str(),
                          py::str(a.dtype()).cast<std::string>().c_str(), expected));
}

template <class T>
Column<T> view(py::array a) {
  Column<T> c;
  c.data = static_cast<const T*>(a.data());
  c.size = static_cast<int64_t>(a.shape(0));
  c.owner = std::move(a);
  return c;
}

template <class T>
py::array_t<T> adopt(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {sizeof(T)}, owned->data(),
                        free_when_done);
}

bool is_missing_scalar(PyObject* o, PyObject* nat, PyObject* na) {
  if (o == Py_None || o == nat || o == na) return true;
  if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
  return false;
}

}  // namespace

Column<double> float64_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (!py::isinstance<py::array_t<double>>(a) || a.dtype().kind() != 'f' || a.itemsize() != 8) {
    wrong_dtype(name, a, "float64");
  }
  return view<double>(a);
}

Column<int64_t> int64_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'i' || a.itemsize() != 8) wrong_dtype(name, a, "int64");
  return view<int64_t>(a);
}

Column<bool> bool_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'b') wrong_dtype(name, a, "bool");
  return view<bool>(a);
}

Column<int64_t> datetime_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'M' || py::str(a.dtype()).cast<std::string>() != "datetime64[ns]") {
    wrong_dtype(name, a, "datetime64[ns]");
  }
  return view<int64_t>(py::reinterpret_borrow<py::array>(a.attr("view")("int64")));
}

std::vector<std::optional<std::string>> text_column(py::handle values, const std::string& name,
                                                     bool stringify) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'O') {
    if (!stringify) wrong_dtype(name, a, "object");
    a = py::reinterpret_borrow<py::array>(a.attr("astype")("object"));
  }
  py::object nat = pd::nat();
  py::object na = pd::pandas().attr("NA");
  auto* items = static_cast<PyObject* const*>(a.data());
  int64_t n = static_cast<int64_t>(a.shape(0));
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    if (is_missing_scalar(o, nat.ptr(), na.ptr())) {
      out.emplace_back(std::nullopt);
      continue;
    }
    py::object text;
    if (PyUnicode_Check(o)) {
      text = py::reinterpret_borrow<py::object>(o);
    } else if (stringify) {
      text = py::str(py::handle(o));
    } else {
      raise_type_error(format("column '%.200s' holds a value of type %.200s where text is expected",
                              name.c_str(), Py_TYPE(o)->tp_name));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    out.emplace_back(std::string(utf8, static_cast<size_t>(size)));
  }
  return out;
}

py::array_t<double> to_numpy(std::vector<double>&& values) { return adopt(std::move(values)); }
py::array_t<int64_t> to_numpy(std::vector<int64_t>&& values) { return adopt(std::move(values)); }

py::array_t<bool> to_numpy_bool(std::vector<uint8_t>&& values) {
  auto* owned = new std::vector<uint8_t>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  return py::array_t<bool>({static_cast<py::ssize_t>(owned->size())}, {sizeof(bool)},
                           reinterpret_cast<const bool*>(owned->data()), free_when_done);
}

py::array to_numpy_text(const std::vector<std::optional<std::string>>& values) {
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())});
  auto* items = static_cast<PyObject**>(out.mutable_data());
  for (size_t i = 0; i < values.size(); ++i) {
    py::object v = values[i] ? py::object(py::str(*values[i])) : py::object(py::none());
    Py_XDECREF(items[i]);  // NumPy fills a new object array with None
    items[i] = v.release().ptr();
  }
  return out;
}

}  // namespace orvane::core
