// The one way native code reads (or fills) the cells of an array of Python objects.  pandas
// reports the kind of a category, a "string" or a nullable column as 'O' whatever NumPy array
// stands behind it, so no check made on a Series tells what its buffer holds: the accessor checks
// NumPy's own dtype of the very array whose cells are read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvane::core {

namespace py = pybind11;

// The cells of a one-dimensional, contiguous NumPy array of dtype object, as borrowed
// references: `owner` holds the array (and so every cell) for as long as the ObjectCells lives.
// The pointers may be read with the GIL released while this thread holds no reference to change.
struct ObjectCells {
  PyObject* const* data = nullptr;
  int64_t size = 0;
  py::array owner;

  PyObject* operator[](int64_t i) const { return data[i]; }
  PyObject* const* begin() const { return data; }
  PyObject* const* end() const { return data + size; }
};

// What object_cells does with an array whose cells are no Python objects.
enum class OtherCells {
  Convert,  // made into objects: Series.to_numpy(dtype=object), or ndarray.astype(object)
  Refuse,   // TypeError naming the column
};

// The cells of `values` (a NumPy array, or a pandas Series or Index through its to_numpy()).
// NumPy's dtype must be of kind object with the item size of a pointer; a strided or unaligned
// array of objects is copied to a contiguous one.  Another dtype is converted or refused as
// `other` says; an array of more than one dimension, or a value of another type, is refused
// (ValueError, TypeError), each naming the column.
ObjectCells object_cells(py::handle values, const std::string& name, OtherCells other = OtherCells::Refuse);

// The cells of an object array this code made to fill (py::array(py::dtype("O"), n),
// numpy.empty(n, dtype=object)): the same checks, and the array must be writeable; anything else
// is refused (a converted copy would take the writes in its place).  NumPy fills a new object
// array with None: each cell written lets go of the reference it held.
PyObject** writable_object_cells(const py::array& out, const std::string& name);

}  // namespace orvane::core
