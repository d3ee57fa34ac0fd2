// Column bridges across the Python boundary: NumPy buffers (or pandas columns) to native spans
// without copying where the dtype allows, native vectors back to NumPy without copying, and texts
// as their distinct UTF-8 views and one code per row, both ways.  Tensors cross in core/tensor.h.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// A column name as text for messages: a name that UTF-8 cannot carry (lone surrogates) has them
// escaped.
std::string column_label(py::handle name);

// A column of texts as it crosses: its distinct texts, as UTF-8 views in order of first
// appearance, and one code per row, the index of the row's text among them (-1 where the row is
// missing: None, NaN, NaT, pd.NA).  A long column whose texts are nearly all different is left
// ungrouped: then each row has a text of its own, and texts may repeat.  The views point into the str objects the column holds (or
// that were made from its other values); `owner` keeps them alive, and the views may be read with
// the GIL released while the TextColumn lives.
struct TextColumn {
  std::vector<std::string_view> distinct;
  std::vector<int64_t> codes;
  py::object owner;

  int64_t size() const { return static_cast<int64_t>(codes.size()); }
};

// The text of a value that is neither a str nor missing: a str, or None for a missing value.
using OtherText = std::function<py::object(py::handle value)>;

// The texts of a column (an object array, or a Series/Index).  A value that is no str raises
// TypeError naming the column, unless `stringify`, which takes str(value); numbers and booleans
// of a typed column are turned into text once per distinct value.
TextColumn text_column(py::handle values, const std::string& name, bool stringify = false);
// The same with the caller's text for values that are neither str nor missing, for an object
// array (or a Series/Index) of any values.
TextColumn text_column(py::handle values, const std::string& name, const OtherText& other);

// Native vectors to NumPy arrays that take ownership of the memory (no copy).
py::array_t<double> to_numpy(std::vector<double>&& values);
py::array_t<int64_t> to_numpy(std::vector<int64_t>&& values);
py::array_t<bool> to_numpy_bool(std::vector<uint8_t>&& values);
// Distinct texts and one code per row back to NumPy: an object array holding one str per distinct
// text, shared by every row of that text, and None where the code is -1.
py::array to_numpy_text(const std::vector<std::string_view>& distinct, const std::vector<int64_t>& codes);
py::array to_numpy_text(const std::vector<std::string>& distinct, const std::vector<int64_t>& codes);

}  // namespace orvane::core
