#include "core/stored.h"

#include "core/args.h"
#include "core/errors.h"

namespace orvane::core {

py::dict dict_arg(py::handle d, const char* name) {
  check_arg(d, name, PyType::Dict);
  return py::reinterpret_borrow<py::dict>(d);
}

py::object required_key(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) raise_key_error(py::str(key));
  return py::reinterpret_borrow<py::object>(v);
}

py::object optional_key(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v == nullptr ? py::none() : py::reinterpret_borrow<py::object>(v);
}

py::dict dict_copy(py::handle mapping) {
  PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(made);
}

py::dict with_record(py::handle d, const char* key, py::handle record) {
  py::dict args = dict_copy(d);
  py::dict fields = dict_copy(required_key(args, key));
  args[key] = record(**fields);
  return args;
}

}  // namespace orvane::core
