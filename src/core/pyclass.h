// Builders for Python-level classes: real Python types created by a module from C++, whose
// methods, properties, class methods and static methods are C++ functions and whose state lives
// in the instance __dict__.  Bases may be Python classes (collections.abc.Mapping, enum.Enum,
// Exception) or classes of other modules; the metaclass is resolved as the class statement
// does, so abstract bases and enums behave as in Python.
//
//   ClassBuilder b(m, "Meta", {mapping});
//   b.def("__init__", {Param("name"), Param("num_rows", py::none())},
//         [](py::object self, const Bound& a) { ... });
//   b.def_property("children", get_children, set_children);
//   py::object meta = b.finish();
//
// Methods with a parameter list bind (*args, **kwargs) with Python's rules and texts; def_raw
// takes a lambda whose parameters are all py::object, for fixed slots such as __len__.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.h"

namespace orvane::core {

namespace py = pybind11;

namespace detail {
// The name given to pybind11 for a method.  pybind11 treats functions named __init__ or
// __setstate__ as constructors of its own classes; ours are plain methods of Python types.
py::name function_name(const char* name);
py::object instance_method(py::cpp_function fn);
py::object class_method(py::cpp_function fn);
py::object static_method(py::cpp_function fn);

// Writes the parameter list `params` ("(self, df, n=None)") and the docstring `doc` into the
// built-in function `fn`, where CPython reads a built-in's text signature (its docstring opening
// "name(...)\n--\n\n"): inspect.signature, help() and editors then show the parameters, and
// __doc__ gives `doc` alone.
void set_signature(py::handle fn, const std::string& params, const char* doc = nullptr);
// The same for a function pybind11 bound with its own argument list: names, defaults, `/` and
// `*` are read from pybind11's record of it, positional arguments it gave no name named from
// `names` or arg0, arg1, ...  Does nothing for any other object, or for a function that shows
// its parameters already.
void describe_bound(py::handle fn, const std::vector<std::string>& names = {});
// The parameter names of the slot `name`, self first, as CPython's own types name them
// (__getitem__(self, key, /)); self alone for a slot of other parameters.
std::vector<std::string> slot_names(const char* name);
// A class whose own __init__ shows its parameters shows them after self as the class's
// (inspect.signature(cls), help(cls)); describe_class also describes every function of its
// dictionary with describe_bound.
void describe_constructor(py::handle cls);
void describe_class(py::handle cls);

template <class F, class... A>
py::object call_to_object(F& f, A&&... a) {
  using R = std::invoke_result_t<F&, A...>;
  if constexpr (std::is_void_v<R>) {
    f(std::forward<A>(a)...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::object(f(std::forward<A>(a)...));
  } else {
    return py::cast(f(std::forward<A>(a)...));
  }
}
}  // namespace detail

class ClassBuilder {
 public:
  ClassBuilder(py::module_& m, const char* name, std::vector<py::object> bases = {},
               const char* doc = nullptr);

  // Every method shows its parameters (help(), inspect.signature) as `params` names them, after
  // self or cls; `doc` is its docstring.

  // An instance method: f(py::object self, const Bound& args); args.super() is
  // super(<this class>, self).
  template <class F>
  ClassBuilder& def(const char* name, const Params& params, F&& f, const char* doc = nullptr) {
    return attr(name, detail::instance_method(bound_method(name, params, std::forward<F>(f), "self", doc)));
  }

  // An instance method with fixed py::object parameters (self first): slots and dunders.
  template <class F>
  ClassBuilder& def_raw(const char* name, F&& f) {
    py::cpp_function fn(std::forward<F>(f), detail::function_name(name));
    detail::describe_bound(fn, detail::slot_names(name));
    return attr(name, detail::instance_method(std::move(fn)));
  }

  // A class method: f(py::object cls, const Bound& args); args.super() is
  // super(<this class>, cls).
  template <class F>
  ClassBuilder& def_classmethod(const char* name, const Params& params, F&& f, const char* doc = nullptr) {
    return attr(name, detail::class_method(bound_method(name, params, std::forward<F>(f), "cls", doc)));
  }

  // A static method: f(const Bound& args).
  template <class F>
  ClassBuilder& def_staticmethod(const char* name, const Params& params, F&& f, const char* doc = nullptr) {
    Signature sig(name, params, /*is_method=*/false);
    std::string text = sig.text();
    py::cpp_function fn(
        [sig, f = std::forward<F>(f)](py::args args, py::kwargs kwargs) mutable {
          Bound b = sig.bind(args, kwargs);
          return detail::call_to_object(f, b);
        },
        detail::function_name(name));
    detail::set_signature(fn, text, doc);
    return attr(name, detail::static_method(std::move(fn)));
  }

  // A read-only property: getter(py::object self).
  template <class G>
  ClassBuilder& def_property(const char* name, G&& getter) {
    return property(name, accessor(name, std::forward<G>(getter), "(self)"), py::none());
  }

  // A property with a setter: setter(py::object self, py::object value).
  template <class G, class S>
  ClassBuilder& def_property(const char* name, G&& getter, S&& setter) {
    return property(name, accessor(name, std::forward<G>(getter), "(self)"),
                    accessor(name, std::forward<S>(setter), "(self, value)"));
  }

  // __eq__ by type and instance state (vars), with NumPy arrays and pandas objects compared by
  // value; defining __eq__ makes instances unhashable, as in Python.
  ClassBuilder& def_state_eq();

  // Any class attribute (constants, enum members, descriptors), kept in definition order.
  ClassBuilder& attr(const char* name, py::object value);
  // A metaclass other than the one the bases imply (abc.ABCMeta for an abstract base).
  ClassBuilder& metaclass(py::object meta);

  // Creates the class, sets it as m.<name> and allows it in restricted unpickling.
  py::object finish();

  // The class being built, for slots and properties that need super() (def and
  // def_classmethod hand it to their functions through Bound::super):
  //   b.def_raw("__repr__", [own = b.ref()](py::object self) { return own.super(self)...; });
  const ClassRef& ref() const { return ref_; }

 protected:
  ClassBuilder& property(const char* name, py::object getter, py::object setter);
  // f(first, const Bound&) as a function of (first, *args, **kwargs), its arguments bound by
  // `params`: first is self for a method, cls for a class method, and Bound::super is
  // super(<this class>, first).
  template <class F>
  py::cpp_function bound_method(const char* name, const Params& params, F&& f, const char* first_name,
                                const char* doc) {
    Signature sig(name, params, /*is_method=*/true);
    std::string text = sig.text(first_name);
    py::cpp_function fn(
        [sig, ref = ref_, f = std::forward<F>(f)](py::object first, py::args args,
                                                  py::kwargs kwargs) mutable {
          Bound b = sig.bind(args, kwargs);
          b.self_ = first;
          b.owner_ = &ref;
          return detail::call_to_object(f, first, b);
        },
        detail::function_name(name));
    detail::set_signature(fn, text, doc);
    return fn;
  }
  // A property's getter or setter, showing the parameters `params`.
  template <class F>
  static py::cpp_function accessor(const char* name, F&& f, const char* params) {
    py::cpp_function fn(std::forward<F>(f), detail::function_name(name));
    detail::set_signature(fn, params);
    return fn;
  }
  py::dict namespace_dict() const;

  py::module_ module_;
  std::string name_;
  std::string module_name_;
  std::vector<py::object> bases_;
  std::vector<std::pair<std::string, py::object>> entries_;
  py::object metaclass_;
  ClassRef ref_;
};

// A configuration record: a dataclass with named fields and defaults (mutable defaults are
// copied for every instance); vars() gives the field dictionary.  Methods and properties are
// added as on ClassBuilder.
class RecordBuilder : public ClassBuilder {
 public:
  RecordBuilder(py::module_& m, const char* name, std::vector<py::object> bases = {},
                const char* doc = nullptr);
  RecordBuilder& field(const char* name, py::object default_value);
  RecordBuilder& required_field(const char* name);
  py::object finish();

 private:
  struct Field {
    std::string name;
    py::object default_value;
    bool required;
  };
  std::vector<Field> fields_;
};

// The class `name` of module `module` (importing it on first use).  For classes of other
// modules that a module uses; a method reaches its own class's base through Bound::super.
py::object lookup_class(const char* module, const char* name);

// Imports every module of the package `package` (its own level, as pkgutil lists them), so that
// the classes they define are known to their bases from then on.
void import_package_modules(const char* package);

// Adds the classes of `classes` to `by_name` under their plain names.  Where two share a name,
// the library's own (defined in a module of "orvane.") wins, and between two of the same
// standing the first by full name ("module.qualname"), so the choice does not depend on the
// order `classes` holds them in.  A class `by_name` already holds takes part as any other.
void add_classes_by_name(py::dict by_name, py::handle classes);

// Gives every function pybind11 bound with its own argument list in `m` (module functions, and
// the methods, class and static methods, properties and constructors of the native classes `m`
// defines) the text signature of describe_bound, so that help() and inspect.signature show their
// parameters.  A module that binds such functions calls it last in its init.
void describe_functions(py::module_& m);


}  // namespace orvane::core
