/*
 * Writes text through Python's own objects: a stream's write method, a named logger, or the
 * warnings machinery. The stream and the logger are looked up at each call, so a replaced
 * sys.stdout takes effect at once. Callers must hold the GIL.
 */
#include "core/output.h"

namespace orvane::core {

void print(const std::string& text, const std::string& end) {
  print_to(py::module_::import("sys").attr("stdout"), text, end);
}

void print_to(py::handle stream, const std::string& text, const std::string& end) {
  py::object stream_obj = py::reinterpret_borrow<py::object>(stream);
  stream_obj.attr("write")(py::str(text + end));
}

py::object Logger::logger() const {
  return py::module_::import("logging").attr("getLogger")(name_);
}

void Logger::log(const char* level, const std::string& message) const {
  // "%s" keeps a '%' in the message from being read as a format.
  logger().attr(level)("%s", py::str(message));
}

void warn(const std::string& message, py::handle category, int stacklevel) {
  PyObject* cat = category ? category.ptr() : PyExc_UserWarning;
  // A nonzero result means the Python error is already set; the throw carries it through C++.
  if (PyErr_WarnEx(cat, message.c_str(), stacklevel) != 0) throw py::error_already_set();
}

}  // namespace orvane::core
