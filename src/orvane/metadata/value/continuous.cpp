// The metadata of an integer column, `Integer`: a ring kind whose values and steps are NumPy
// int64.  A Python-level class; the date-time metadata uses it for its numeric part columns.
#include <pybind11/numpy.h>

#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane::metadata::value::continuous {

namespace py = pybind11;

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;  // 2**63; -2**63 itself fits

// Whether any value of a NumPy buffer of T meets `beyond`, in one pass without the GIL.
template <class T, class Beyond>
bool any_in_buffer(const py::array& values, Beyond beyond) {
  py::array a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(values));
  const T* data = static_cast<const T*>(a.data());
  const auto n = static_cast<size_t>(a.size());
  py::gil_scoped_release release;
  return std::any_of(data, data + n, beyond);
}

// What a float column holds that int64 cannot take as it is: a finite value beyond its range
// (the cast would wrap it into another number) or one that is not whole (the cast would cut its
// fraction off).  Missing values and infinities are left to the cast.
struct Unfit {
  bool beyond = false;
  bool fraction = false;
};

template <class F>
Unfit unfit_in_buffer(const py::array& values) {
  py::array a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(values));
  const F* data = static_cast<const F*>(a.data());
  const auto n = static_cast<size_t>(a.size());
  Unfit u;
  py::gil_scoped_release release;
  for (size_t i = 0; i < n && !u.beyond; ++i) {
    const double v = static_cast<double>(data[i]);
    if (!std::isfinite(v)) continue;
    if (v >= kTwoTo63 || v < -kTwoTo63) u.beyond = true;
    else if (std::trunc(v) != v) u.fraction = true;
  }
  return u;
}

// A float column's float64 and float32 buffers are read as they are; any other (float16, the
// nullable Float dtypes) as float64, missing values as NaN.
Unfit unfit_floats(py::handle column) {
  py::object values = column.attr("to_numpy")();
  if (py::isinstance<py::array>(values)) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    py::dtype dt = a.dtype();
    if (dt.kind() == 'f' && dt.attr("isnative").cast<bool>()) {
      if (dt.itemsize() == 8) return unfit_in_buffer<double>(a);
      if (dt.itemsize() == 4) return unfit_in_buffer<float>(a);
    }
  }
  py::object as_double = column.attr("to_numpy")(py::arg("dtype") = "float64",
                                                 py::arg("na_value") = pd::numpy().attr("nan"));
  return unfit_in_buffer<double>(py::reinterpret_borrow<py::array>(as_double));
}

// Whether a value of an unsigned column lies beyond int64.  Native buffers are read in one pass;
// anything else goes through NumPy's formula.  A nullable column (UInt8 to UInt64) with missing
// values gives objects with pandas' NA, which no comparison decides: its present values are read.
bool unsigned_beyond_int64(py::handle column) {
  py::object values = column.attr("to_numpy")();
  if (!py::isinstance<py::array>(values) || py::reinterpret_borrow<py::array>(values).dtype().kind() == 'O') {
    values = column.attr("dropna")().attr("to_numpy")();
  }
  if (py::isinstance<py::array>(values)) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    py::dtype dt = a.dtype();
    if (dt.kind() == 'u' && dt.attr("isnative").cast<bool>()) {
      if (dt.itemsize() < 8) return false;  // fewer than 64 bits always fit
      return any_in_buffer<uint64_t>(a, [](uint64_t v) {
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      });
    }
  }
  py::module_ np = pd::numpy();
  return np.attr("any")(values.attr("__gt__")(np.attr("iinfo")("int64").attr("max"))).cast<bool>();
}

// The column read as numbers, refused when a finite value lies beyond int64 or is not whole: the
// cast to int64 would silently turn it into another number.  Checked before anything is learned.
py::object integer_frame(py::handle df, py::handle name) {
  py::object frame = numeric_frame(df, name);
  py::object column = frame[name];
  char kind = pd::dtype_kind(column);
  Unfit u;
  if (kind == 'f') u = unfit_floats(column);
  else if (kind == 'u') u.beyond = unsigned_beyond_int64(column);
  // The message stays a Python string: a name may hold characters that UTF-8 cannot carry.
  const char* what = u.beyond     ? "beyond the int64 range"
                     : u.fraction ? "that are not whole"
                                  : nullptr;
  if (what != nullptr) {
    core::raise(PyExc_ValueError,
                py::str("Column '{}' holds numbers {}, which an integer metadata cannot describe")
                    .format(py::str(name), what));
  }
  return frame;
}

// A column of number texts with a few stray texts is inferred as integers; the strays count as
// missing values, in the first frame and in later ones, instead of failing the cast.
py::object read_as_integers(py::object self, const core::Bound& a, const char* step) {
  a.super().attr(step)(integer_frame(a["df"], self.attr("name")));
  return self;
}

}  // namespace

PYBIND11_MODULE(continuous, m) {
  // Classes of other modules used here: the ring kind, imported now.
  py::object ring = py::module_::import("orvane.metadata.base.dovrel").attr("Ring");
  py::module_ np = py::module_::import("numpy");

  core::ClassBuilder integer(m, "Integer", {ring[np.attr("int64")]},
                             "The metadata of a column of integers.");
  integer.attr("dtype", py::str("int64")).attr("pd_dtype", py::str("int64"));
  integer
      .def("extract", {core::Param("df")},
           [](py::object self, const core::Bound& a) { return read_as_integers(self, a, "extract"); })
      .def("update_meta", {core::Param("df")},
           [](py::object self, const core::Bound& a) { return read_as_integers(self, a, "update_meta"); });
  integer.finish();
}

}  // namespace orvane::metadata::value::continuous
