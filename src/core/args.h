// Argument checks with Python's exact-type rules and the library's fixed messages, and the
// positional/keyword binding that constructors taking (*args, **kwargs) need.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvane::core {

namespace py = pybind11;

// The built-in types an argument can be declared with.  Tests are exact: a bool is not an int,
// a NumPy integer is not an int, a subclass of str, list or dict is none of them.
enum class PyType { Str, Int, Float, Bool, Dict, List, Tuple, Bytes };

// Python's own name of a declared type ("str", "int", ...).
const char* py_type_name(PyType t);

// The type name Python reports for a value (its tp_name: "int", "numpy.int64", "MyStr").
std::string type_name(py::handle value);

bool is_exact(py::handle value, PyType t);

// "Argument '<name>' has incorrect type (expected <expected>, got <type of value>)": the one
// formatter of the fixed argument-type text.
std::string arg_type_text(const char* name, const char* expected, py::handle value);
// The same text with the received type given as text (for a kernel, which holds no Python object:
// "got torch.float64 tensor").
std::string arg_type_text(const char* name, const char* expected, const std::string& got);
[[noreturn]] void raise_arg_type(const char* name, const char* expected, py::handle value);

// Raises TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)" unless
// `value` is exactly of type `t` (or None, where `none_ok`).
void check_arg(py::handle value, const char* name, PyType t, bool none_ok = false);

// Raises TypeError "Expected <type>, got <type>" for a result or a stored value.
void check_result(py::handle value, PyType t, bool none_ok = false);

// `value` written as a Python literal that inspect.signature reads back (None, bools, numbers,
// texts, bytes, and tuples, lists and dicts of them), or "..." for any other value (a tuple of
// one item among them: inspect reads (x,) as x).
std::string literal_text(py::handle value);

// One parameter of a signature: required, or with a default.  Defaults are held for the life of
// the process, so a Signature may be a function-local static.
class Param {
 public:
  explicit Param(const char* name, bool kw_only = false);
  Param(const char* name, py::object default_value, bool kw_only = false);

  const char* name() const { return name_; }
  bool required() const { return default_ == nullptr; }
  bool kw_only() const { return kw_only_; }
  py::handle default_value() const { return default_; }

 private:
  const char* name_;
  PyObject* default_ = nullptr;  // a leaked reference: safe in statics
  bool kw_only_ = false;
};

// An ordered parameter list: a value that a derived kind extends instead of re-declaring.
//
//   const core::Params kValueMeta{Param("name"), Param("children", py::none()), ...};
//   const core::Params kNominal = kValueMeta.after("children", {Param("categories", py::none())});
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> params) : params_(params) {}

  // Copies with `added` inserted before or after the parameter `name` (which must exist), or at
  // the end; and without the named parameters.
  Params before(const char* name, std::initializer_list<Param> added) const;
  Params after(const char* name, std::initializer_list<Param> added) const;
  Params plus(std::initializer_list<Param> added) const;
  Params without(std::initializer_list<const char*> names) const;

  bool has(const char* name) const;
  const std::vector<Param>& list() const { return params_; }

 private:
  size_t index(const char* name) const;  // std::logic_error for an unknown name
  std::vector<Param> params_;
};

// The class a method was defined in, filled in when the class builder finishes the class; gives
// the method its super() without importing a module or looking a name up.
class ClassRef {
 public:
  ClassRef();
  py::handle get() const;  // the class; std::logic_error before the class is finished
  // super(<defining class>, obj): obj is an instance, or a class for class methods.
  py::object super(py::handle obj) const;
  void set(py::handle cls) const;

 private:
  std::shared_ptr<PyObject*> cls_;  // a leaked reference once set: classes live as long as their module
};

// The values of a call bound to a signature, read by name.
class Bound {
 public:
  // The argument of parameter `name` (as given, or its default).  An unknown name is a fault
  // of the code, not of the caller: std::logic_error.
  py::object operator[](const char* name) const;
  py::object operator[](int) const = delete;  // arguments are read by name, never by position
  py::object get(const char* name) const { return (*this)[name]; }
  // Whether the caller passed the parameter (by position or keyword) rather than its default.
  bool given(const char* name) const;
  // Every parameter by name, or only those of `of` (to forward them to a base's method as
  // keywords: base.attr("__init__")(**a.kwargs(kBase))).
  py::dict kwargs() const;
  py::dict kwargs(const Params& of) const;
  // super(<defining class>, self) of a method built by the class builder.
  py::object super() const;
  py::handle self() const { return self_; }
  size_t size() const { return values_.size(); }
  py::tuple extra_args() const { return extra_args_; }
  py::dict extra_kwargs() const { return extra_kwargs_; }

 private:
  friend class Signature;
  friend class ClassBuilder;
  size_t index(const char* name) const;
  const std::vector<Param>* params_ = nullptr;
  std::vector<py::object> values_;
  std::vector<bool> given_;
  py::tuple extra_args_;
  py::dict extra_kwargs_;
  py::handle self_;
  const ClassRef* owner_ = nullptr;
};

// A function signature in the Python sense.  `bind` raises TypeError for too many or too few
// positional arguments, an unknown or repeated keyword and a missing keyword-only argument, with
// the texts that compiled extension functions give ("f() takes exactly 2 positional arguments
// (1 given)", "f() got an unexpected keyword argument 'x'"), which the library's messages
// follow.  For methods, `self` counts among the positional arguments.
class Signature {
 public:
  Signature(std::string func, const Params& params, bool is_method = true,
            bool var_args = false, bool var_kwargs = false);

  Bound bind(const py::args& args, const py::kwargs& kwargs) const;
  const std::string& func() const { return func_; }
  // The parameter list as a def statement writes it, "(self, df, n=None, *, seed=None)", led by
  // `first` (self or cls) where given: the text signature of the function bound to it.
  std::string text(const char* first = nullptr) const;

 private:
  [[noreturn]] void raise_arity(size_t given, bool too_many) const;

  std::string func_;
  std::vector<Param> params_;
  bool is_method_;
  bool var_args_;
  bool var_kwargs_;
  size_t n_positional_ = 0;  // parameters that may be given by position
  size_t n_required_ = 0;    // leading positional parameters without default
};

}  // namespace orvane::core
