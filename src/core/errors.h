// One choke point for raising Python exceptions from C++: the builtin types with the texts the
// library fixes, messageless AssertionError and NotImplementedError, and the library's own
// exception classes, which are Python types defined once in their modules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

namespace py = pybind11;

// printf-style formatting into a std::string; precision cuts strings as in C ("%.200s").
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// repr(value) cut to at most `limit` bytes of its UTF-8, never inside a character, for messages
// that show a value.
std::string repr_cut(py::handle value, size_t limit = 200);

// Raises `type(message)`; `type` is any Python exception class.  The overload taking a Python
// object keeps a message that UTF-8 cannot carry (a name with lone surrogates) as it is.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);
// Raises `type()` with no arguments.
[[noreturn]] void raise_bare(py::handle type);

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
// KeyError(key): the key itself is the exception's argument, as a dict lookup gives.
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_assertion_error();
[[noreturn]] void raise_not_implemented();
[[noreturn]] void raise_not_implemented(const std::string& message);

// The library exception class `name` of `module` (imported on first use).
py::object exception_class(const char* module, const char* name);
[[noreturn]] void raise_library(const char* module, const char* name, const std::string& message);

// Defines a library exception class `name` in module `m`, derived from `base` (a class, or a tuple
// of classes), with a one-line docstring; the class pickles by name and is exposed as m.<name>.
py::object define_exception(py::module_& m, const char* name, py::handle base, const char* doc);

// Raises the Python exception of a kernel's error (core/kernel_error.h).  The translator the core
// registers when it loads calls this; binding code that catches a KernelError itself may too.
[[noreturn]] void raise_kernel_error(const class KernelError& e);
// The class a `GenerationError` of a kernel is raised as: the rule layer's, registered by its
// module when it loads (the core names no module of the library).
void register_generation_error(py::handle cls);
// Registers the KernelError translator with pybind11 (once; the core does it when it loads).
void register_kernel_error_translator();

// True when a Python error of type `type` (or a subclass) is being propagated.
bool matches(const py::error_already_set& e, py::handle type);

}  // namespace orvane::core
