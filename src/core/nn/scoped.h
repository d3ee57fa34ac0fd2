// Methods of native classes that run inside the name scope of their object and method: the
// library's decorator (orvane.common.module) applied to the bound C++ function, as a Python
// class would apply it.
#pragma once

#include <pybind11/pybind11.h>

#include "core/pyclass.h"

namespace orvane::core::nn {

namespace py = pybind11;

// `method` wrapped by the decorator, as a method that binds the instance whatever kind of
// callable the decorator returns.
inline py::object name_scoped(py::handle module, py::handle method) {
  // The decorator wraps the function itself, so that inspect.signature reaches it through
  // __wrapped__ (an instance method of it is no function to inspect).
  py::handle function = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method;
  py::object wrapped = module.attr("tensorflow_name_scoped")(function);
  PyObject* bound = PyInstanceMethod_New(wrapped.ptr());
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

// Defines the method `name` of `cls` as `f` under the decorator of `module`.  Set directly on the
// class: pybind11 refuses to define a method over a base's attribute that is not its own function.
template <class F, class... Extra>
void def_scoped(py::handle cls, py::handle module, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  core::detail::describe_bound(fn);
  cls.attr(name) = name_scoped(module, fn);
}

}  // namespace orvane::core::nn
