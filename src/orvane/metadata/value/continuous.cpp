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

template <class F>
bool finite_beyond(const py::array& values) {
  return any_in_buffer<F>(values, [](F v) {
    return std::isfinite(v) && (static_cast<double>(v) >= kTwoTo63 || static_cast<double>(v) < -kTwoTo63);
  });
}

// Whether a finite value of a float column, or a value of an unsigned one, lies beyond int64.
// Native buffers are read in one pass; anything else goes through NumPy's formula.
bool beyond_int64(py::handle column, char kind) {
  py::object values = column.attr("to_numpy")();
  if (py::isinstance<py::array>(values)) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    py::dtype dt = a.dtype();
    if (dt.kind() == kind && dt.attr("isnative").cast<bool>()) {
      const auto size = dt.itemsize();
      if (kind == 'f' && size == 8) return finite_beyond<double>(a);
      if (kind == 'f' && size == 4) return finite_beyond<float>(a);
      if (kind == 'f' && size == 2) return false;  // float16 ends at 65504
      if (kind == 'u' && size == 8) {
        return any_in_buffer<uint64_t>(a, [](uint64_t v) {
          return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        });
      }
      if (kind == 'u') return false;  // fewer than 64 bits always fit
    }
  }
  py::module_ np = pd::numpy();
  py::object beyond;
  if (kind == 'f') {
    py::object finite = values[np.attr("isfinite")(values)];
    beyond = np.attr("any")(finite.attr("__ge__")(py::float_(kTwoTo63))
                                .attr("__or__")(finite.attr("__lt__")(py::float_(-kTwoTo63))));
  } else {
    beyond = np.attr("any")(values.attr("__gt__")(np.attr("iinfo")("int64").attr("max")));
  }
  return beyond.cast<bool>();
}

// The column read as numbers, refused when a finite value lies beyond int64: the cast to int64
// would silently wrap it into another number.  Checked before anything is learned.
py::object integer_frame(py::handle df, py::handle name) {
  py::object frame = numeric_frame(df, name);
  py::object column = frame[name];
  char kind = pd::dtype_kind(column);
  if (kind != 'f' && kind != 'u') return frame;
  if (beyond_int64(column, kind)) {
    core::raise_value_error(
        "Column '" + py::str(name).cast<std::string>() +
        "' holds numbers beyond the int64 range, which an integer metadata cannot describe");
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
