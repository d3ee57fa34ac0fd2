// The registry of network classes by name and the decorator that runs a method inside a name
// scope named after the object and the method.  Native helper class for the decorated method.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/names.h"
#include "core/scope.h"

namespace orvane::common::module {
namespace {

// What this module uses from other modules.
struct Uses {
  py::object sys_flags = core::use("sys", "flags");
  py::object method_type = core::use("types", "MethodType");
  py::object update_wrapper = core::use("functools", "update_wrapper");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The wrapper of one decorated method; the method itself is its `__wrapped__`.
struct NameScopedMethod {
  std::string method;  // the name under which the method was defined
};

void register_module(py::module_& m, const core::Bound& b) {
  py::dict registry = m.attr("module_registry");
  // An assertion: with assertions off (python -O) a second registration replaces the first.
  bool asserts = uses().sys_flags.attr("optimize").cast<int>() == 0;
  if (asserts && registry.contains(b["name"])) core::raise_assertion_error();
  registry[b["name"]] = b["module"];
}

py::object call_scoped(py::object wrapper, const py::args& args, const py::kwargs& kwargs) {
  const auto& self = wrapper.cast<const NameScopedMethod&>();
  if (args.empty()) {
    core::raise_type_error(core::format("%.200s() missing 1 required positional argument: 'self'",
                                        self.method.c_str()));
  }
  // Read anew at every call: the scope follows the object's current name.
  py::object name = args[0].attr("_name");
  std::string text = py::str("{}.{}").format(name, self.method).cast<std::string>();
  core::NameScope scope(core::nn::make_tf_compatible(text));
  return wrapper.attr("__wrapped__")(*args, **kwargs);
}

}  // namespace

PYBIND11_MODULE(module, m) {
  uses();
  py::class_<NameScopedMethod>(m, "NameScopedMethod", "A method that runs inside a name scope.",
                               py::dynamic_attr())
      .def("__call__", &call_scoped)
      .def("__get__", [](py::object wrapper, py::object obj, py::object) -> py::object {
        if (obj.is_none()) return wrapper;
        return uses().method_type(wrapper, obj);
      }, py::arg("obj"), py::arg("objtype") = py::none());

  m.attr("module_registry") = py::dict();
  core::def_function(m, "register", {Param("name"), Param("module")},
                     "Registers a network class under a name; a name is registered once.",
                     [m](const core::Bound& b) mutable { register_module(m, b); });
  m.def("tensorflow_name_scoped", [](py::object tf_function) {
    py::object wrapper = py::cast(NameScopedMethod{py::str(tf_function.attr("__name__"))});
    uses().update_wrapper(wrapper, tf_function);
    return wrapper;
  }, py::arg("tf_function"), "Runs each call of a method inside the name scope '<_name>.<method>'.");
  core::describe_functions(m);
}

}  // namespace orvane::common::module
