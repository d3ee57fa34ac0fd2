/*
 * Moves columns between pandas or NumPy and C++ vectors. Numeric input is checked for its exact
 * dtype and then viewed in place, with the Column holding the array that its pointer reads from.
 * Text input becomes one code per row plus a list of texts as UTF-8 views, and the TextColumn's
 * owner keeps the Python strings behind those views alive. In the other direction, numeric vectors
 * are handed to NumPy without copying their elements, and text codes are expanded into an object
 * array.
 */
#include "core/bridge.h"
#include "core/cells.h"

#include <cmath>

#include "core/args.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

// The NumPy array behind a Series, Index or array: one-dimensional and C-contiguous (a strided
// view is the one case that is copied).
py::array column_array(py::handle values, const std::string& name) {
  py::object arr;
  if (py::isinstance<py::array>(values)) {
    arr = py::reinterpret_borrow<py::object>(values);
  } else if (pd::is_series(values) || pd::is_index(values)) {
    arr = values.attr("to_numpy")();
  } else {
    raise_type_error(format("column '%.200s' must be a pandas Series or a NumPy array, not %.200s",
                            name.c_str(), type_name(values).c_str()));
  }
  py::array a = py::reinterpret_borrow<py::array>(arr);
  if (a.ndim() != 1) {
    raise_value_error(format("column '%.200s' must be one-dimensional, got %d dimensions",
                             name.c_str(), static_cast<int>(a.ndim())));
  }
  // The readers step through the raw pointer one element at a time, which would hit the wrong
  // values in a view such as a[::2].
  if (!(a.flags() & py::array::c_style)) {
    a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(a));
  }
  return a;
}

[[noreturn]] void wrong_dtype(const std::string& name, const py::array& a, const char* expected) {
  raise_type_error(format("column '%.200s' has dtype %.200s, expected %s", name.c_str(),
                          py::str(a.dtype()).cast<std::string>().c_str(), expected));
}

// T must match the dtype, which the callers check beforehand. The pointer stays valid because
// owner holds the array it points into.
template <class T>
Column<T> view(py::array a) {
  Column<T> c;
  c.data = static_cast<const T*>(a.data());
  c.size = static_cast<int64_t>(a.shape(0));
  c.owner = std::move(a);
  return c;
}

template <class T>
py::array_t<T> adopt(std::vector<T>&& values) {
  // The vector moves to the heap and the capsule becomes the array's base, so the buffer is freed
  // when the last array using it goes away.
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {sizeof(T)}, owned->data(),
                        free_when_done);
}

// The texts of an object array: each row's str (the value itself, or what `other` made of it,
// kept in `made`), grouped by text without the GIL, then a UTF-8 view of each distinct text.
TextColumn group_text_objects(py::array objects, const std::string& name, const OtherText& other) {
  MissingMarkers missing;
  const ObjectCells cells = object_cells(objects, name);
  PyObject* const* items = cells.data;
  const int64_t n = cells.size;
  std::vector<PyObject*> texts(static_cast<size_t>(n), nullptr);  // borrowed; null when missing
  py::list made;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* o = items[i];
    // Tested before the str check, so a missing marker is not passed to `other` and turned into
    // text.
    if (missing(o)) continue;
    if (!PyUnicode_Check(o)) {
      py::object text = other(o);
      // `other` may answer None, which makes the row missing as well.
      if (text.is_none()) continue;
      if (!PyUnicode_Check(text.ptr())) raise_type_error("Expected str, got " + type_name(text));
      // texts holds bare pointers, so without this list the new string would die at the end of the
      // iteration.
      made.append(text);
      o = text.ptr();
    }
    // Brings an old-style str into its compact form, which the KIND and DATA macros require. It
    // can allocate and fail, so it has to happen while the GIL is still held.
    if (PyUnicode_READY(o) != 0) throw py::error_already_set();
    texts[static_cast<size_t>(i)] = o;
  }
  TextGroups groups;
  {
    // Ready str objects are immutable and held by the array or by `made`: their characters can
    // be read unlocked.
    // A long column of texts nearly all different is left ungrouped: each row its own text.
    py::gil_scoped_release unlocked;
    const bool grouped = group_texts(
        n,
        [&](int64_t i, TextKey* k) {
          // Runs without the GIL, so it may only read: no reference counts, no Python calls.
          PyObject* o = texts[static_cast<size_t>(i)];
          if (o == nullptr) return false;
          k->width = static_cast<int>(PyUnicode_KIND(o));
          k->data = static_cast<const char*>(PyUnicode_DATA(o));
          // Size in bytes: three characters stored two bytes wide give 6. CPython stores a ready
          // str in the narrowest width that fits, so equal texts have equal bytes.
          k->size = static_cast<size_t>(PyUnicode_GET_LENGTH(o)) * static_cast<size_t>(k->width);
          return true;
        },
        groups, n >= 10 * kGroupCheck ? n / 10 : 0, kUngroupedShare);
    // After this path the distinct list can hold equal texts more than once, so it must not be
    // taken as a set of unique values.
    if (!grouped) ungrouped(n, [&](int64_t i) { return texts[static_cast<size_t>(i)] != nullptr; }, groups);
  }
  TextColumn out;
  out.distinct.reserve(groups.first_rows.size());
  for (int64_t row : groups.first_rows) {
    Py_ssize_t size = 0;
    // The UTF-8 form is kept by the str object itself: the view lives as long as the object.
    const char* utf8 = PyUnicode_AsUTF8AndSize(texts[static_cast<size_t>(row)], &size);
    // A str with a lone surrogate has no UTF-8 form and ends here with the Python error.
    if (utf8 == nullptr) throw py::error_already_set();
    out.distinct.emplace_back(utf8, static_cast<size_t>(size));
  }
  out.codes = std::move(groups.codes);
  // The views in distinct point into strings held by the array or by made, so both have to travel
  // with the result.
  out.owner = py::make_tuple(cells.owner, made);
  return out;
}

// The texts of a column of numbers or booleans: str of each distinct value, as the value the
// object array of the column would hold (astype(object)), made once per distinct value.
TextColumn group_number_texts(const py::array& a) {
  const char kind = a.dtype().kind();
  const bool floating = kind == 'f';
  // The converted copy serves only to group the rows. The texts come from the array `a` itself, so
  // a bool reads "True" and not "1".
  py::array keyed = py::reinterpret_borrow<py::array>(a.attr("astype")(floating ? "float64" : "int64"));
  const int64_t n = static_cast<int64_t>(keyed.shape(0));
  TextGroups groups;
  if (floating) {
    const auto* data = static_cast<const double*>(keyed.data());
    py::gil_scoped_release unlocked;
    group_values(data, n, [](double x) { return std::isnan(x); }, groups);
  } else {
    const auto* data = static_cast<const int64_t*>(keyed.data());
    py::gil_scoped_release unlocked;
    group_values(data, n, [](int64_t) { return false; }, groups);
  }
  // Picks one row for each group in a single indexing step, keeping the order of first_rows so
  // that the texts line up with the codes.
  py::object firsts = a[to_numpy(std::vector<int64_t>(groups.first_rows))].attr("astype")("object");
  py::list texts;
  TextColumn out;
  for (py::handle value : firsts) {
    py::str text(value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    out.distinct.emplace_back(utf8, static_cast<size_t>(size));
    // Keeps the str, and with it the UTF-8 buffer just viewed, alive beyond this iteration.
    texts.append(text);
  }
  out.codes = std::move(groups.codes);
  out.owner = texts;
  return out;
}

// Decodes each entry of distinct once and lets the rows share the object: texts {a, b} with codes
// {1, -1, 1} give b, None, b. A code that is not negative must be below distinct.size(), since it
// is used as an index unchecked. Invalid UTF-8 raises.
template <class Distinct>
py::array texts_to_numpy(const Distinct& distinct, const std::vector<int64_t>& codes) {
  std::vector<py::object> objects;
  objects.reserve(distinct.size());
  for (const auto& text : distinct) {
    PyObject* o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (o == nullptr) throw py::error_already_set();
    objects.push_back(py::reinterpret_steal<py::object>(o));
  }
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(codes.size())});
  PyObject** items = writable_object_cells(out, "texts");
  for (size_t i = 0; i < codes.size(); ++i) {
    PyObject* v = codes[i] < 0 ? Py_None : objects[static_cast<size_t>(codes[i])].ptr();
    // The array will own a reference for each row, so the shared object is counted once per use.
    Py_INCREF(v);
    Py_XDECREF(items[i]);  // NumPy fills a new object array with None
    items[i] = v;
  }
  return out;
}

}  // namespace

// Nothing is converted: a float32 or integer column is refused, not widened.
Column<double> float64_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (!py::isinstance<py::array_t<double>>(a) || a.dtype().kind() != 'f' || a.itemsize() != 8) {
    wrong_dtype(name, a, "float64");
  }
  return view<double>(a);
}

Column<int64_t> int64_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  // Tests kind and size because NumPy can have two distinct 8-byte signed integer types, and both
  // are acceptable here.
  if (a.dtype().kind() != 'i' || a.itemsize() != 8) wrong_dtype(name, a, "int64");
  return view<int64_t>(a);
}

Column<bool> bool_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'b') wrong_dtype(name, a, "bool");
  return view<bool>(a);
}

Column<int64_t> datetime_column(py::handle values, const std::string& name) {
  py::array a = column_array(values, name);
  // Kind M covers all datetime units, so the dtype's text is compared too; a column in seconds is
  // refused.
  if (a.dtype().kind() != 'M' || py::str(a.dtype()).cast<std::string>() != "datetime64[ns]") {
    wrong_dtype(name, a, "datetime64[ns]");
  }
  // Reinterprets the same 8 bytes as nanoseconds since 1970 without a copy. NaT arrives as the
  // smallest int64, which callers must expect.
  return view<int64_t>(py::reinterpret_borrow<py::array>(a.attr("view")("int64")));
}

// Works for any label: the integer 3 gives "3". A lone surrogate is written as a backslash escape,
// so naming a column in a message does not itself fail on encoding.
std::string column_label(py::handle name) {
  return py::bytes(py::str(name).attr("encode")("utf-8", "backslashreplace")).cast<std::string>();
}

// Accepts any dtype by going through objects, and leaves values that are not str to `other`.
TextColumn text_column(py::handle values, const std::string& name, const OtherText& other) {
  py::array a = column_array(values, name);
  if (a.dtype().kind() != 'O') a = py::reinterpret_borrow<py::array>(a.attr("astype")("object"));
  return group_text_objects(a, name, other);
}

TextColumn text_column(py::handle values, const std::string& name, bool stringify) {
  py::array a = column_array(values, name);
  const char kind = a.dtype().kind();
  if (kind != 'O') {
    if (!stringify) wrong_dtype(name, a, "object");
    // Numbers take the shorter way, with one str for each distinct value instead of one for each
    // row.
    if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') return group_number_texts(a);
    a = py::reinterpret_borrow<py::array>(a.attr("astype")("object"));
  }
  return group_text_objects(a, name, [&](py::handle value) -> py::object {
    // Missing markers were skipped before this callback, so a column of texts and None passes even
    // without stringify.
    if (!stringify) {
      raise_type_error(format("column '%.200s' holds a value of type %.200s where text is expected",
                              name.c_str(), Py_TYPE(value.ptr())->tp_name));
    }
    return py::str(value);
  });
}

py::array_t<double> to_numpy(std::vector<double>&& values) { return adopt(std::move(values)); }
py::array_t<int64_t> to_numpy(std::vector<int64_t>&& values) { return adopt(std::move(values)); }

// Takes bytes because std::vector<bool> packs its values into bits and has no bool buffer to
// share. Each byte must be 0 or 1, as it is read as a bool from here on.
py::array_t<bool> to_numpy_bool(std::vector<uint8_t>&& values) {
  auto* owned = new std::vector<uint8_t>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  return py::array_t<bool>({static_cast<py::ssize_t>(owned->size())}, {sizeof(bool)},
                           reinterpret_cast<const bool*>(owned->data()), free_when_done);
}

py::array to_numpy_text(const std::vector<std::string_view>& distinct, const std::vector<int64_t>& codes) {
  return texts_to_numpy(distinct, codes);
}
py::array to_numpy_text(const std::vector<std::string>& distinct, const std::vector<int64_t>& codes) {
  return texts_to_numpy(distinct, codes);
}

}  // namespace orvane::core
