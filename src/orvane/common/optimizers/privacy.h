// What the modules that load orvane.common.optimizers.privacy share: its loading and the message
// for an interpreter in which it cannot be imported.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::common::optimizers::privacy {

inline constexpr const char* kNotInstalled =
    "tensorflow_privacy is not installed. Please install orvane with 'pip install orvane[dp]' to "
    "get access to differential privacy features.";

// The privacy module, or None when it cannot be imported; any other failure aborts loading.
inline pybind11::object load_privacy() {
  try {
    return pybind11::module_::import("orvane.common.optimizers.privacy");
  } catch (pybind11::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return pybind11::none();
    throw;
  }
}

}  // namespace orvane::common::optimizers::privacy
