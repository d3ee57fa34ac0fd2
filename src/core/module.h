// The skeleton every plug-in module is written in: the usual aliases, one way to declare what a
// module uses from other modules and the classes it defines itself, the keyword-taking method
// that the transformers and stand-ins share, and the module function bound by name; each shows
// its parameters to help() and inspect.signature.
//
//   struct Uses {  // what this module uses, resolved the first time uses() is called
//     py::object meta = core::use("orvane.metadata.base.meta", "Meta");
//     py::object re = core::use("re");      // a module itself
//   };
//   const Uses& uses() { return core::loaded<Uses>(); }
//
//   struct Own {   // the classes this module defines, set by its init
//     py::object engine;
//   };
//   Own& own() { return core::held<Own>(); }
//
//   PYBIND11_MODULE(mod, m) {
//     uses();      // import what the module loads before defining anything
//     ...
//   }
//
// A module that takes part in an import cycle leaves out the `uses()` call in its init; its
// uses are then resolved at first use.  What is costly to import and needed only by one rarely
// called method (matplotlib for a plot) goes in a second struct of the same form, loaded by that
// method alone.
#pragma once

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/output.h"
#include "core/pyclass.h"
#include "core/pyobject.h"

namespace orvane {
namespace py = pybind11;
// The names every method body reads its arguments with.
using core::Bound;
using core::Param;
using core::Params;
using core::PyType;
}  // namespace orvane

namespace orvane::core {

// The attribute `name` of module `module`, importing the module if it is not loaded yet.
inline py::object use(const char* module, const char* name) { return lookup_class(module, name); }

// The module `module` itself, imported if it is not loaded yet.
inline py::object use(const char* module) { return py::module_::import(module); }

// A module's `Uses`, made on first call and held for the life of the process.  Modules are never
// unloaded, and no reference is let go after the interpreter ends, so the objects are never
// destroyed.
template <class T>
const T& loaded() {
  static const T* held = new T();
  return *held;
}

// A module's own mutable state (the classes its init defines), default-made on first call and
// held for the life of the process like `loaded`.
template <class T>
T& held() {
  static T* state = new T();
  return *state;
}

// A method that accepts further keyword arguments besides `params`: f(self, const Bound& a),
// the further ones in a.extra_kwargs().  Column transformers ignore the keywords they do not
// name, so the containers can hand every keyword of the caller to every child.  A method that
// needs its own super captures the builder's ref() (Bound::super is not set here).
template <class F>
void def_kw(ClassBuilder& b, const char* name, const Params& params, F f, const char* doc = nullptr) {
  Signature sig(name, params, /*is_method=*/true, /*var_args=*/false, /*var_kwargs=*/true);
  std::string text = sig.text("self");
  py::cpp_function fn(
      [sig, f = std::move(f)](py::object self, py::args args, py::kwargs kwargs) mutable {
        Bound bound = sig.bind(args, kwargs);
        return detail::call_to_object(f, self, bound);
      },
      detail::function_name(name));
  detail::set_signature(fn, text, doc);
  b.attr(name, detail::instance_method(std::move(fn)));
}

namespace detail {
template <class F>
py::object module_function(py::module_& m, const char* name, Signature sig, const char* doc, F body) {
  std::string text = sig.text();
  py::cpp_function fn(
      [sig = std::move(sig), body = std::move(body)](py::args args, py::kwargs kwargs) mutable {
        return call_to_object(body, sig.bind(args, kwargs));
      },
      py::name(name), py::scope(m));
  set_signature(fn, text, doc);
  m.add_object(name, fn, /*overwrite=*/true);
  return std::move(fn);
}
}  // namespace detail

// A module function whose arguments are bound by name from `params`, with Python's arity
// messages: body(const Bound& a).  A function without parameters passes {}.  help() and
// inspect.signature show `params`; the function is returned.
template <class F>
py::object def_function(py::module_& m, const char* name, const Params& params, const char* doc, F body) {
  return detail::module_function(m, name, Signature(name, params, /*is_method=*/false), doc, std::move(body));
}

// The same for a function that takes further keywords besides `params`, in a.extra_kwargs().
template <class F>
py::object def_function_kw(py::module_& m, const char* name, const Params& params, const char* doc, F body) {
  return detail::module_function(
      m, name, Signature(name, params, /*is_method=*/false, /*var_args=*/false, /*var_kwargs=*/true), doc,
      std::move(body));
}

}  // namespace orvane::core
