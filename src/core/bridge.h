// Column bridges across the Python boundary: NumPy buffers (or pandas columns) to native spans
// without copying where the dtype allows, native vectors back to NumPy without copying, and texts
// to native strings.  Tensors cross in core/tensor.h.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::core {

namespace py = pybind11;

// A read-only view of a one-dimensional column.  `owner` keeps the buffer alive; the data may be
// read with the GIL released as long as the Column lives.
template <class T>
struct Column {
  const T* data = nullptr;
  int64_t size = 0;
  py::object owner;

  const T& operator[](int64_t i) const { return data[i]; }
  const T* begin() const { return data; }
  const T* end() const { return data + size; }
};

// The value that stands for NaT in a datetime64[ns] column viewed as int64.
constexpr int64_t kNaT = INT64_MIN;

// Each takes a NumPy array or a pandas Series/Index of the stated dtype, and raises TypeError
// naming the column when the dtype or shape is another.  A contiguous buffer is not copied.
Column<double> float64_column(py::handle values, const std::string& name);
Column<int64_t> int64_column(py::handle values, const std::string& name);
Column<bool> bool_column(py::handle values, const std::string& name);
// datetime64[ns] as nanoseconds since the epoch, kNaT for missing.
Column<int64_t> datetime_column(py::handle values, const std::string& name);

// Texts of an object column; None, NaN, NaT and pd.NA become nullopt.  A value of another type
// raises TypeError naming the column, unless `stringify`, which takes str(value).
std::vector<std::optional<std::string>> text_column(py::handle values, const std::string& name,
                                                     bool stringify = false);

// Native vectors to NumPy arrays that take ownership of the memory (no copy).
py::array_t<double> to_numpy(std::vector<double>&& values);
py::array_t<int64_t> to_numpy(std::vector<int64_t>&& values);
py::array_t<bool> to_numpy_bool(std::vector<uint8_t>&& values);
// A NumPy object array of str (nullopt becomes None).
py::array to_numpy_text(const std::vector<std::optional<std::string>>& values);

}  // namespace orvane::core
