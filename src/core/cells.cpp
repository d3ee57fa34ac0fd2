/*
 * Turns a column into a raw span of object pointers for reading, and checks an object array that a
 * caller wants to fill. Both paths rest on the same tests: one dimension, NumPy's own object
 * dtype, then contiguous and aligned memory. Reading can mend a failed dtype or layout test by
 * converting or copying, and tests the new array again; filling raises instead. Both go through
 * Python objects, so the GIL must be held.
 */
#include "core/cells.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

// NumPy's own dtype of the array: cells of Python objects, one pointer each.
bool holds_objects(const py::array& a) {
  return a.dtype().kind() == 'O' && a.itemsize() == static_cast<py::ssize_t>(sizeof(PyObject*));
}

// Callers index the cells as data[i], which needs neighbours exactly one pointer apart: a view
// such as a[::2] fails here.
bool laid_out(const py::array& a) {
  const int flags = a.flags();
  return (flags & py::array::c_style) && (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

[[noreturn]] void refuse_dtype(const std::string& name, const py::array& a) {
  raise_type_error(format("column '%.200s' has dtype %.200s, expected object", name.c_str(),
                          py::str(a.dtype()).cast<std::string>().c_str()));
}

void check_shape(const std::string& name, const py::array& a) {
  if (a.ndim() != 1) {
    raise_value_error(format("column '%.200s' must be one-dimensional, got %d dimensions", name.c_str(),
                             static_cast<int>(a.ndim())));
  }
}

}  // namespace

ObjectCells object_cells(py::handle values, const std::string& name, OtherCells other) {
  const bool pandas_values = pd::is_series(values) || pd::is_index(values);
  if (!pandas_values && !pd::is_ndarray(values)) {
    raise_type_error(format("column '%.200s' must be a pandas Series or a NumPy array, not %.200s",
                            name.c_str(), type_name(values).c_str()));
  }
  // No dtype is requested yet, so Refuse judges the array the column gives by itself.
  py::object taken = pandas_values ? values.attr("to_numpy")() : py::reinterpret_borrow<py::object>(values);
  if (!pd::is_ndarray(taken)) {
    raise_type_error(format("column '%.200s' gives %.200s for its values, not a NumPy array", name.c_str(),
                            type_name(taken).c_str()));
  }
  py::array a = py::reinterpret_borrow<py::array>(taken);
  check_shape(name, a);
  if (!holds_objects(a)) {
    if (other == OtherCells::Refuse) refuse_dtype(name, a);
    py::object made = pandas_values ? values.attr("to_numpy")(py::arg("dtype") = "object")
                                    : a.attr("astype")("object");
    a = py::reinterpret_borrow<py::array>(made);
    check_shape(name, a);
    if (!holds_objects(a)) refuse_dtype(name, a);
  }
  if (!laid_out(a)) {
    a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(a));
    if (!holds_objects(a) || !laid_out(a)) refuse_dtype(name, a);
  }
  ObjectCells cells;
  // The pointer and shape are read before the move empties `a`; the buffer itself stays where it
  // is.
  cells.data = static_cast<PyObject* const*>(a.data());
  cells.size = static_cast<int64_t>(a.shape(0));
  cells.owner = std::move(a);
  return cells;
}

PyObject** writable_object_cells(const py::array& out, const std::string& name) {
  check_shape(name, out);
  if (!holds_objects(out)) refuse_dtype(name, out);
  if (!laid_out(out) || !out.writeable()) {
    raise_value_error(format("column '%.200s' is no contiguous, writeable array to fill", name.c_str()));
  }
  // mutable_data() is not const, so it is called on a second handle to the same array; no cells
  // are copied.
  return static_cast<PyObject**>(py::array(out).mutable_data());
}

}  // namespace orvane::core
