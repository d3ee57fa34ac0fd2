// The column helpers of the person model: columns as lists of Python objects, texts between
// Python and UTF-8, and the distinct values of a column with one code per row.
#include "orvane/model/models/person/person.h"

#include "core/pandas.h"

namespace orvane::model::models::person {

py::object na() { return pd::pandas().attr("NA"); }

py::object label(py::handle labels, const char* field) {
  py::object v = labels.attr(field);
  if (v.is_none() || (PyUnicode_Check(v.ptr()) && py::len(v) == 0)) return py::none();
  return v;
}

py::list objects(py::handle values) {
  if (pd::is_series(values)) return values.attr("astype")("object").attr("tolist")();
  return py::list(py::reinterpret_borrow<py::object>(values));
}

py::object range_index(int64_t n) { return pd::pandas().attr("RangeIndex")(n); }

py::object text_series(py::handle values, py::handle index) {
  return pd::series(values, py::none(), index, py::str("string"));
}

py::object object_series(const py::list& values, py::handle index) {
  py::object idx = index.is_none() ? range_index(static_cast<int64_t>(values.size()))
                                   : py::reinterpret_borrow<py::object>(index);
  return pd::series(values, py::none(), idx, py::str("object"));
}

py::list filled_list(size_t n, py::handle value) {
  py::list out(n);
  for (size_t i = 0; i < n; ++i) {
    Py_INCREF(value.ptr());
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value.ptr());
  }
  return out;
}

void set_item(py::list& list, size_t i, py::object value) {
  PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
}

std::string random_bytes(size_t k) {
  if (k == 0) return std::string();
  return uses().randbytes(k).cast<std::string>();
}

std::string utf8(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str from_utf8(const std::string& s) {
  PyObject* obj = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(obj);
}

// The names, e-mails and user names built here are new texts per row anyway: one text per row
// costs nothing they would not.
Texts row_texts(const core::TextColumn& column) {
  Texts out(column.codes.size());
  for (size_t i = 0; i < column.codes.size(); ++i) {
    int64_t code = column.codes[i];
    if (code >= 0) out[i] = std::string(column.distinct[static_cast<size_t>(code)]);
  }
  return out;
}

py::list texts_to_list(const Texts& texts, py::handle missing) {
  py::list out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    py::object v = texts[i] ? py::object(from_utf8(*texts[i])) : py::reinterpret_borrow<py::object>(missing);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
  }
  return out;
}

Codes factorize(py::handle values) {
  // An object array: the distinct values come back as the very objects the rows hold.
  py::list items = objects(values);
  py::object arg = pd::numpy().attr("empty")(items.size(), py::arg("dtype") = "object");
  arg[py::slice(py::none(), py::none(), py::none())] = items;
  py::tuple made = pd::pandas().attr("factorize")(arg);
  py::object codes = pd::numpy().attr("asarray")(made[0], py::arg("dtype") = "int64");
  auto view = core::int64_column(codes, "codes");
  Codes out;
  out.codes.assign(view.begin(), view.end());
  out.uniques = py::list(made[1]);
  return out;
}

}  // namespace orvane::model::models::person
