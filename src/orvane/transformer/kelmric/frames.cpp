// Columns between pandas and the native loops of the difference transformer.
#include <cmath>
#include <unordered_map>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "orvane/transformer/kelmric/kelmric.h"
#include "orvane/transformer/kelmric/kernels.h"

namespace orvane::transformer::kelmric {

const Uses& uses() { return core::loaded<Uses>(); }
Own& own() { return core::held<Own>(); }

void check(bool ok, py::handle message) {
  if (!ok) core::raise(PyExc_AssertionError, message);
}

// The result may share memory with the column, because ascontiguousarray copies only when the
// values are not contiguous already, so treat it as read-only.
py::array values_of(py::handle column, bool as_object) {
  const Uses& u = uses();
  py::object values = as_object ? column.attr("to_numpy")(py::arg("dtype") = "object")
                                : column.attr("to_numpy")();
  return py::reinterpret_borrow<py::array>(u.numpy.attr("ascontiguousarray")(values));
}

// Without sorting, codes follow first appearance: b, a, None, b gives 0, 1, -1, 0. They are copied
// into the vector, so they stay valid once the tuple is released.
std::pair<std::vector<int64_t>, py::object> factorize(py::handle values, bool sort) {
  py::tuple out = uses().pandas.attr("factorize")(values, py::arg("sort") = sort);
  // pandas' codes are int64 (intp) always; the bridge checks it instead of converting.
  core::Column<int64_t> codes = core::int64_column(out[0], "codes");
  return {std::vector<int64_t>(codes.data, codes.data + codes.size), out[1]};
}

py::object take(py::handle values, const std::vector<int64_t>& positions) {
  py::array_t<int64_t> at(static_cast<py::ssize_t>(positions.size()), positions.data());
  // Without allow_fill, -1 would count from the end and pick the last value instead of a missing
  // one.
  return uses().take(values, at, py::arg("allow_fill") = true);
}

// Equal values of different types (1, 1.0, True; None and NaN) print differently inside a
// transition, so the hash codes of pandas are split by the type of each row's object.
Categories categories(py::handle column) {
  // For the objects 1, 1.0, True, 1 pandas gives one code, the types give 0, 1, 2, 0, and the
  // combined codes are 0, 1, 2, 0 with first rows 0, 1, 2. A missing value gets a code of its own
  // too, so codes here are never -1; only `missing` tells it apart.
  Categories c;
  c.objects = values_of(column, /*as_object=*/true);
  auto [codes, uniques] = factorize(c.objects);
  const auto n = static_cast<int64_t>(codes.size());
  const core::ObjectCells items = core::object_cells(c.objects, "values");
  std::vector<int64_t> types(static_cast<size_t>(n));
  std::unordered_map<const PyTypeObject*, int64_t> type_ids;
  for (int64_t i = 0; i < n; ++i) {
    // The map's size is the next free id; for a type already present emplace changes nothing and
    // returns its old id.
    auto [it, added] = type_ids.emplace(Py_TYPE(items[i]), static_cast<int64_t>(type_ids.size()));
    types[i] = it->second;
  }
  Combined combined = combine(codes.data(), types.data(), n);
  c.codes = std::move(combined.codes);
  c.first_rows = std::move(combined.first_rows);
  c.missing.reserve(c.first_rows.size());
  // All rows of a combination share one pandas code, so its first row is enough to decide.
  for (int64_t row : c.first_rows) c.missing.push_back(codes[row] < 0 ? 1 : 0);
  return c;
}

py::array objects_by_code(const std::vector<py::object>& distinct, const std::vector<int64_t>& codes) {
  py::array out = uses().numpy.attr("empty")(static_cast<py::ssize_t>(codes.size()), py::arg("dtype") = "object");
  PyObject** items = core::writable_object_cells(out, "values");
  for (size_t i = 0; i < codes.size(); ++i) {
    PyObject* v = codes[i] < 0 ? Py_None : distinct[static_cast<size_t>(codes[i])].ptr();
    // Each cell owns a reference, so every row that shares an object adds one.
    Py_INCREF(v);
    Py_XDECREF(items[i]);  // NumPy fills a new object array with None
    items[i] = v;
  }
  return out;
}

// Unlike in objects_by_code, -1 has no meaning here: each row is used directly as an index.
py::array objects_at(const py::array& objects, const std::vector<int64_t>& rows) {
  py::array out = uses().numpy.attr("empty")(static_cast<py::ssize_t>(rows.size()), py::arg("dtype") = "object");
  PyObject** items = core::writable_object_cells(out, "values");
  const core::ObjectCells from = core::object_cells(objects, "values");
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* v = from[rows[i]];
    Py_INCREF(v);
    Py_XDECREF(items[i]);
    items[i] = v;
  }
  return out;
}

int64_t whole_number(py::handle value, const char* what) {
  if (PyFloat_Check(value.ptr())) {
    const double v = PyFloat_AS_DOUBLE(value.ptr());
    // 3.0 gives 3, while 3.5, NaN and infinity fall through to the error. The bound lies just
    // under 2^63, beyond which the cast would be undefined.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  } else if (!PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
    py::object index = core::steal(PyNumber_Index(value.ptr()));
    long long v = PyLong_AsLongLong(index.ptr());
    // -1 is also a valid result, so only a pending exception marks an integer too large for 64
    // bits.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  core::raise_type_error(core::format("%s holds %.200s, which is not a row number", what,
                                      core::repr_cut(value).c_str()));
}

}  // namespace orvane::transformer::kelmric
