// The missing-value markers among the Python values of an object column, as pandas' isna sees
// them: None, a float NaN (numpy.float64 is a float too), pandas.NA and pandas.NaT.  The one
// test every native scan of object values uses.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>

#include "core/pandas.h"

namespace orvane::core {

namespace py = pybind11;

// A float (or a subclass of float) that is NaN.
inline bool is_nan_float(PyObject* o) { return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)); }

// Made with the GIL held (it reads pandas' sentinels); the test itself touches no reference
// count and may run without the GIL on objects the caller keeps alive.
class MissingMarkers {
 public:
  MissingMarkers() : na_(pd::pandas().attr("NA").ptr()), nat_(pd::nat().ptr()) {}
  bool operator()(PyObject* o) const {
    return o == Py_None || o == na_ || o == nat_ || is_nan_float(o);
  }

 private:
  // Borrowed: pandas keeps its sentinels for the life of the process.
  PyObject* na_;
  PyObject* nat_;
};

}  // namespace orvane::core
