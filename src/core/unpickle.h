// Loading stored objects never runs code: one restricted unpickler whose allow-list names exact
// (module, qualified name) pairs.  Every class made by the class builders is allowed when it is
// defined; modules add the few outside reconstructors their stored values need.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

namespace py = pybind11;

void allow_unpickle(const std::string& module, const std::string& qualname);
bool unpickle_allowed(const std::string& module, const std::string& qualname);

// pickle.loads through the restricted unpickler; a payload that names anything outside the
// allow-list raises pickle.UnpicklingError naming it.
py::object restricted_loads(py::handle data);
// pickle.dumps at the highest protocol.
py::bytes dumps(py::handle obj);

}  // namespace orvane::core
