// The subclass walk that the class registries (metadata, rule functions, learned values) are
// computed from: every class derived from a class in the running program, found on each call.
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"

namespace orvane::util::subclasses {
namespace {

namespace py = pybind11;

py::list direct_subclasses(py::handle cls) {
  // type.__subclasses__ works for every class, metaclasses included.
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type.attr("__subclasses__")(cls);
}

void collect(py::handle cls, py::set& out) {
  for (py::handle sub : direct_subclasses(cls)) {
    // A class reached along two paths (multiple inheritance) is walked once.
    if (out.contains(sub)) continue;
    out.add(sub);
    collect(sub, out);
  }
}

py::set get_all_subclasses(py::object cls) {
  if (!PyType_Check(cls.ptr())) core::raise_arg_type("cls", "type", cls);
  py::set out;
  collect(cls, out);
  return out;
}

}  // namespace

PYBIND11_MODULE(subclasses, m) {
  m.attr("C") = py::module_::import("typing").attr("TypeVar")("C");
  m.def("get_all_subclasses", &get_all_subclasses, py::arg("cls"),
        "The set of every class derived from `cls`, at any depth, without `cls` itself.");
  core::describe_functions(m);
}

}  // namespace orvane::util::subclasses
