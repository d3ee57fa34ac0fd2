// The shuffled join of the rows the conditional sampler keeps (see rows.h).
#include "orvane/complex/conditional/rows.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "core/cells.h"
#include "core/parallel.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::complex::conditional {

int64_t Part::rows() const { return all ? pd::length(frame) : static_cast<int64_t>(positions.size()); }

py::object Part::materialized() const {
  if (all) return frame;
  return frame.attr("take")(core::to_numpy(std::vector<int64_t>(positions)));
}

namespace {

// A gather in random order waits on memory, which several threads wait on side by side.
template <class F>
void parallel_for(int64_t n, F&& f) {
  core::parallel_slices(n, int64_t{1} << 16, std::forward<F>(f));
}

// Whether every part holds the same unique columns, each of one NumPy dtype in all parts (an
// extension dtype, such as a category or a zoned date-time, is joined by pandas).
bool gatherable(const std::vector<Part>& parts, std::vector<py::object>& dtypes) {
  py::object columns = parts[0].frame.attr("columns");
  if (py::len(columns) == 0 || !py::bool_(columns.attr("is_unique"))) return false;
  py::object np_dtype = pd::numpy().attr("dtype");
  py::list first = parts[0].frame.attr("dtypes").attr("tolist")();
  for (py::handle d : first) {
    if (!py::isinstance(d, np_dtype)) return false;
    dtypes.push_back(py::reinterpret_borrow<py::object>(d));
  }
  for (size_t k = 1; k < parts.size(); ++k) {
    py::object frame = parts[k].frame;
    if (!py::bool_(frame.attr("columns").attr("equals")(columns))) return false;
    py::list these = frame.attr("dtypes").attr("tolist")();
    for (size_t j = 0; j < dtypes.size(); ++j) {
      if (!dtypes[j].equal(these[j])) return false;
    }
  }
  return true;
}

// Where each row of the result comes from: its part and its row in that part's frame.
struct Origins {
  std::vector<uint32_t> part;
  std::vector<int64_t> row;
};

// One column of every part: the address of its first cell and the step between cells.
struct Columns {
  std::vector<const char*> base;
  std::vector<int64_t> stride;
  std::vector<py::array> owners;
};

template <size_t N>
void copy_cells(char* out, const Columns& c, const Origins& o, int64_t begin, int64_t end) {
  const uint32_t* part = o.part.data();
  const int64_t* row = o.row.data();
  for (int64_t i = begin; i < end; ++i) {
    std::memcpy(out + i * static_cast<int64_t>(N), c.base[part[i]] + row[i] * c.stride[part[i]], N);
  }
}

// The cells of one column, `size` bytes each, copied in the result's order.
void copy_column(char* out, const Columns& c, const Origins& o, int64_t n, ssize_t size) {
  parallel_for(n, [&](int64_t begin, int64_t end) {
    switch (size) {
      case 1: return copy_cells<1>(out, c, o, begin, end);
      case 2: return copy_cells<2>(out, c, o, begin, end);
      case 4: return copy_cells<4>(out, c, o, begin, end);
      case 8: return copy_cells<8>(out, c, o, begin, end);
      case 16: return copy_cells<16>(out, c, o, begin, end);
      default:
        for (int64_t i = begin; i < end; ++i) {
          std::memcpy(out + i * size, c.base[o.part[i]] + o.row[i] * c.stride[o.part[i]], static_cast<size_t>(size));
        }
    }
  });
}

// Object cells are references.  The threads only copy the pointers, reading cells no other
// Python thread can change while this one holds the interpreter lock; the references are then
// taken on this thread, in the result's order, and the empty array's None let go.  Every part's
// column was taken through core::object_cells.
void copy_references(PyObject** out, const Columns& c, const Origins& o, int64_t n) {
  std::vector<PyObject*> cells(static_cast<size_t>(n));
  copy_column(reinterpret_cast<char*>(cells.data()), c, o, n, sizeof(PyObject*));
  for (int64_t i = 0; i < n; ++i) {
    PyObject* v = cells[static_cast<size_t>(i)];
    Py_INCREF(v);
    Py_XDECREF(out[i]);
    out[i] = v;
  }
}

Origins origins(const std::vector<Part>& parts, const int64_t* drawn, int64_t total) {
  std::vector<int64_t> starts;
  int64_t at = 0;
  for (const Part& p : parts) {
    starts.push_back(at);
    at += p.rows();
  }
  Origins o;
  o.part.resize(static_cast<size_t>(total));
  o.row.resize(static_cast<size_t>(total));
  std::vector<const int64_t*> positions;
  for (const Part& p : parts) positions.push_back(p.all ? nullptr : p.positions.data());
  py::gil_scoped_release release;
  parallel_for(total, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t s = drawn[i];
      const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin() - 1);
      const int64_t within = s - starts[k];
      o.part[static_cast<size_t>(i)] = static_cast<uint32_t>(k);
      o.row[static_cast<size_t>(i)] = positions[k] == nullptr ? within : positions[k][within];
    }
  });
  return o;
}

py::object pandas_join(const std::vector<Part>& parts) {
  py::list frames;
  for (const Part& p : parts) frames.append(p.materialized());
  py::object joined = frames.size() == 1 ? py::object(frames[0]) : pd::pandas().attr("concat")(frames);
  return joined.attr("sample")(py::arg("frac") = 1).attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

py::object shuffled_join(const std::vector<Part>& parts) {
  std::vector<py::object> dtypes;
  if (!gatherable(parts, dtypes)) return pandas_join(parts);
  py::module_ np = pd::numpy();
  int64_t total = 0;
  for (const Part& p : parts) total += p.rows();
  // sample(frac=1) draws numpy.random.choice(n, n, replace=False), which is permutation(n).
  py::array_t<int64_t> order = np.attr("random").attr("permutation")(total).attr("astype")("int64");
  const Origins o = origins(parts, order.data(), total);

  py::list names = pd::column_names(parts[0].frame);
  py::dict columns;
  py::object slice_all = py::slice(py::none(), py::none(), py::none());
  for (size_t j = 0; j < names.size(); ++j) {
    Columns c;
    const bool objects = dtypes[j].attr("kind").cast<std::string>() == "O";
    for (const Part& p : parts) {
      py::object column = p.frame.attr("iloc")[py::make_tuple(slice_all, j)];
      if (objects) {
        const core::ObjectCells cells = core::object_cells(column, core::column_label(names[j]));
        c.base.push_back(reinterpret_cast<const char*>(cells.data));
        c.stride.push_back(static_cast<int64_t>(sizeof(PyObject*)));
        c.owners.push_back(cells.owner);
        continue;
      }
      py::array a = column.attr("to_numpy")();
      c.base.push_back(static_cast<const char*>(a.data()));
      c.stride.push_back(a.ndim() == 1 ? static_cast<int64_t>(a.strides(0)) : 0);
      c.owners.push_back(a);
    }
    py::array out = np.attr("empty")(total, py::arg("dtype") = dtypes[j]);
    char* cells = static_cast<char*>(out.mutable_data());
    const ssize_t size = out.itemsize();
    if (objects) {
      copy_references(core::writable_object_cells(out, core::column_label(names[j])), c, o, total);
    } else {
      py::gil_scoped_release release;
      copy_column(cells, c, o, total, size);
    }
    columns[names[j]] = out;
  }
  py::object result = pd::frame(columns, /*copy=*/false);
  result.attr("columns") = parts[0].frame.attr("columns");
  return result;
}

}  // namespace orvane::complex::conditional
