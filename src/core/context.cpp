#include "core/context.h"

namespace orvane::core {

bool with_context(py::handle cm, const std::function<void(py::object)>& body) {
  // The statement looks both methods up on the type, before entering.
  py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
  py::object exit = type.attr("__exit__");
  py::object entered = type.attr("__enter__")(cm);
  try {
    try {
      body(entered);
    } catch (py::builtin_exception& e) {
      // pybind11's own C++ exceptions become the Python error they stand for, so that __exit__
      // sees them as a `with` statement would.
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    // An error raised from C++ has no traceback yet: __exit__ gets None for it, as Python passes.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object suppress = exit(cm, e.type(), e.value(), trace);
    int truth = PyObject_IsTrue(suppress.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 1) return false;
    throw;
  }
  exit(cm, py::none(), py::none(), py::none());
  return true;
}

}  // namespace orvane::core
