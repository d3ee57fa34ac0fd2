// A `with` statement from C++: enters a Python context manager, runs a body and leaves it with
// the statement's semantics, so a scope that Python code may replace (a metadata node's `unfold`,
// a contextlib manager) behaves in C++ callers exactly as it does under `with`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace orvane::core {

namespace py = pybind11;

// Calls type(cm).__enter__(cm), then body(entered value).  On a normal exit (including an early
// return from the body) __exit__ gets (None, None, None); when the body raises, __exit__ gets the
// exception and the exception goes on unless __exit__ returns a true value.  Returns false when
// an exception was suppressed, true otherwise.
bool with_context(py::handle cm, const std::function<void(py::object)>& body);

}  // namespace orvane::core
