// What the synthesizers of other modules share with the base: the checks of an iteration count
// and of the extra training callbacks.
#pragma once

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/errors.h"

namespace orvane::common::synthesizer {

namespace py = pybind11;

constexpr const char* kModule = "orvane.common.synthesizer";

// `num_iterations` is a plain integer or None; a negative count is refused (it would train for
// no step while looking like a request).
inline void check_num_iterations(py::handle num_iterations) {
  core::check_arg(num_iterations, "num_iterations", core::PyType::Int, /*none_ok=*/true);
  if (!num_iterations.is_none() && num_iterations < py::int_(0)) {
    core::raise(PyExc_ValueError,
                py::str("num_iterations must not be negative, not {}.").format(num_iterations));
  }
}

constexpr const char* kCallbacksNotList = "'callbacks' parameter must be a list of callbacks or None but '{}' was given.";

// `callbacks` is exactly a list or None, checked before anything is fitted or built.
inline void check_callbacks(py::handle callbacks) {
  if (callbacks.is_none() || PyList_CheckExact(callbacks.ptr())) return;
  core::raise(PyExc_ValueError, py::str(kCallbacksNotList).format(core::type_name(callbacks)));
}

}  // namespace orvane::common::synthesizer
