/*
 * Turns C++ failures into Python exceptions. The raise helpers set the Python error and throw
 * py::error_already_set, which carries it up to pybind11. Kernels throw KernelError instead; the
 * translator registered at load passes it to raise_kernel_error, which picks the Python class by
 * kind, and restores the result as the current Python error. The class for generation errors is
 * shared state that register_generation_error must set beforehand, or ValueError is used.
 */
#include "core/errors.h"

#include <cstdarg>
#include <cstdio>

#include "core/kernel_error.h"

namespace orvane::core {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The measuring call consumes its argument list, so it works on a copy and `ap` stays fresh for
  // the writing call.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative n, an encoding failure, yields an empty string, as an empty result does.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is the terminator, written over the string's own closing null.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

std::string repr_cut(py::handle value, size_t limit) {
  std::string r = py::repr(value).cast<std::string>();
  if (r.size() > limit) {
    // The cut falls between characters: a text ending inside one is no UTF-8 text Python reads.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(r[end]) & 0xC0) == 0x80) --end;
    // With limit 200 and a two-byte character at bytes 199 and 200, byte 200 is a continuation
    // byte, so the cut moves back to 199 and drops the whole character.
    r.resize(end);
  }
  return r;
}

void raise(py::handle type, const std::string& message) {
  py::object msg = py::str(message);
  PyErr_SetObject(type.ptr(), msg.ptr());
  // The constructor takes over the error just set, so it has to be set before the throw.
  throw py::error_already_set();
}

void raise(py::handle type, py::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw py::error_already_set();
}

void raise_bare(py::handle type) {
  PyErr_SetNone(type.ptr());
  throw py::error_already_set();
}

void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }

void raise_key_error(py::handle key) {
  // A tuple given to PyErr_SetObject would be unpacked into several arguments.
  py::tuple arg = py::make_tuple(key);
  // With the key (1, 2) the exception's args are ((1, 2),), not (1, 2).
  PyErr_SetObject(PyExc_KeyError, arg.ptr());
  throw py::error_already_set();
}

void raise_assertion_error() { raise_bare(PyExc_AssertionError); }
void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }
void raise_not_implemented(const std::string& message) {
  raise(PyExc_NotImplementedError, message);
}

py::object exception_class(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void raise_library(const char* module, const char* name, const std::string& message) {
  raise(exception_class(module, name), message);
}

py::object define_exception(py::module_& m, const char* name, py::handle base, const char* doc) {
  py::dict ns;
  // Pickle finds a class by its module and qualified name, so both must match where the class is
  // exposed below.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc != nullptr) ns["__doc__"] = doc;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // A tuple serves as the bases directly; a single class is wrapped, since type() requires a
  // tuple.
  py::object bases = PyTuple_Check(base.ptr()) ? py::reinterpret_borrow<py::object>(base) : py::make_tuple(base);
  py::object cls = type(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

namespace {
// Held for the life of the process: the class outlives every module that raises it.
PyObject* generation_error_class = nullptr;
}  // namespace

void register_generation_error(py::handle cls) {
  // The new reference is taken before the old one is dropped, so registering the same class twice
  // cannot free it in between. A null handle clears the registration.
  Py_XINCREF(cls.ptr());
  Py_XDECREF(generation_error_class);
  generation_error_class = cls.ptr();
}

// Each raise is noreturn, so no case falls into the next. An empty text selects the messageless
// form for NotImplemented and Assertion, and a kind matching no case ends as RuntimeError.
void raise_kernel_error(const KernelError& e) {
  using Kind = KernelError::Kind;
  const std::string text = e.what();
  switch (e.kind()) {
    case Kind::Value: raise(PyExc_ValueError, text);
    case Kind::Type: raise(PyExc_TypeError, text);
    case Kind::Index: raise(PyExc_IndexError, text);
    case Kind::Key: raise_key_error(py::str(text));
    case Kind::NotImplemented:
      if (text.empty()) raise_not_implemented();
      raise_not_implemented(text);
    case Kind::Assertion:
      if (text.empty()) raise_assertion_error();
      raise(PyExc_AssertionError, text);
    case Kind::Library:
      // If the import or the attribute lookup fails, that Python error is raised in place of the
      // library's.
      raise_library(e.module().c_str(), e.name().c_str(), text);
    case Kind::Generation:
      if (generation_error_class != nullptr) raise(py::handle(generation_error_class), text);
      raise(PyExc_ValueError, text);
  }
  raise(PyExc_RuntimeError, text);
}

void register_kernel_error_translator() {
  static bool done = false;
  // A second registration would only add a duplicate to pybind11's list of translators.
  if (done) return;
  done = true;
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      // Other exception types are not caught here and leave the lambda, which lets pybind11 try
      // its next translator.
      std::rethrow_exception(p);
    } catch (const KernelError& e) {
      try {
        raise_kernel_error(e);
      } catch (py::error_already_set& set) {
        // restore() hands the error back to the interpreter, which sees it when the bound call
        // returns.
        set.restore();
      }
    }
  });
}

namespace {
// The core is loaded by the first plug-in module that Python imports, with the GIL held; a
// native test program that links the core without an interpreter registers nothing.
const bool kTranslatorRegistered = [] {
  if (Py_IsInitialized()) register_kernel_error_translator();
  return true;
}();
}  // namespace

}  // namespace orvane::core
