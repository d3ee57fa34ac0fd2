/*
 * Runs over object arrays of exact str and missing markers, sorting each value with classify under
 * the GIL and stopping at the first value of another kind. group_str_objects then hands the raw
 * character buffers to group_texts with the GIL released, and first_objects uses the resulting
 * first rows to fetch one object per distinct text.
 */
#include "core/distinct_text.h"

#include "core/cells.h"
#include "core/missing.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

enum class Cell { Text, Missing, Other };

// Run with the GIL held: it may ready a legacy str.
Cell classify(PyObject* o, const MissingMarkers& missing) {
  // The exact check keeps str subclasses out of Text; they go through the missing test like other
  // objects.
  if (PyUnicode_CheckExact(o)) return PyUnicode_READY(o) == 0 ? Cell::Text : Cell::Other;
  return missing(o) ? Cell::Missing : Cell::Other;
}

ObjectCells contiguous_objects(const py::array& objects) { return object_cells(objects, "values"); }

}  // namespace

bool count_missing_str_objects(const py::array& objects, int64_t* missing) {
  const ObjectCells a = contiguous_objects(objects);
  PyObject* const* items = a.data;
  const int64_t n = a.size;
  int64_t count = 0;
  const MissingMarkers markers;
  for (int64_t i = 0; i < n; ++i) {
    Cell c = classify(items[i], markers);
    // The early return leaves `*missing` unwritten, so callers may read it only after true.
    if (c == Cell::Other) return false;
    count += c == Cell::Missing ? 1 : 0;
  }
  *missing = count;
  return true;
}

bool group_str_objects(const py::array& objects, TextGroups& out, int64_t check_rows, double max_share) {
  const ObjectCells a = contiguous_objects(objects);
  PyObject* const* items = a.data;
  const int64_t n = a.size;
  std::vector<uint8_t> present(static_cast<size_t>(n));
  const MissingMarkers markers;
  for (int64_t i = 0; i < n; ++i) {
    Cell c = classify(items[i], markers);
    if (c == Cell::Other) return false;
    // Missing rows are recorded here because testing a marker needs the GIL, which the grouping
    // below runs without.
    present[i] = c == Cell::Text ? 1 : 0;
  }
  // Ready str objects are immutable and the array holds them: their bytes can be read unlocked.
  py::gil_scoped_release unlocked;
  return group_texts(
      n,
      [&](int64_t i, TextKey* k) {
        if (!present[i]) return false;
        PyObject* o = items[i];
        k->width = static_cast<int>(PyUnicode_KIND(o));
        k->data = static_cast<const char*>(PyUnicode_DATA(o));
        // The size is in bytes: two characters of kind 2 give 4.
        k->size = static_cast<size_t>(PyUnicode_GET_LENGTH(o)) * static_cast<size_t>(k->width);
        return true;
      },
      out, check_rows, max_share);
}

py::object isna_str_objects(const py::array& objects) {
  const ObjectCells a = contiguous_objects(objects);
  PyObject* const* items = a.data;
  const int64_t n = a.size;
  py::array_t<bool> mask(n);
  bool* out = mask.mutable_data();
  const MissingMarkers markers;
  for (int64_t i = 0; i < n; ++i) {
    Cell c = classify(items[i], markers);
    // The null object tells the caller that the array does not qualify; it is not a Python None.
    if (c == Cell::Other) return py::object();
    out[i] = c == Cell::Missing;
  }
  return std::move(mask);
}

py::array first_objects(const py::array& objects, const TextGroups& groups) {
  const ObjectCells a = contiguous_objects(objects);
  PyObject* const* items = a.data;
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(groups.first_rows.size())});
  PyObject** dst = writable_object_cells(out, "first values");
  for (size_t j = 0; j < groups.first_rows.size(); ++j) {
    // Rows index `objects` unchecked, so `groups` must come from this same array.
    PyObject* v = items[groups.first_rows[j]];
    // The array owns a reference to each cell, so the new value gains one and whatever the cell
    // held before, possibly null, loses one.
    Py_INCREF(v);
    Py_XDECREF(dst[j]);
    dst[j] = v;
  }
  return out;
}

}  // namespace orvane::core
