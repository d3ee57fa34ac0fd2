// The forms in which NumPy, pandas and the standard library write the calls that stored values
// make: the restricted unpickler admits these and no other (unpickle_forms.cpp).  For
// unpickle.cpp only.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core::unpickling {

namespace py = pybind11;

// Refuses (pickle.UnpicklingError) arguments of the callable `name` that its writer never gives it.
using Form = void (*)(const std::string& name, py::handle args);

// The form of the outside callable (module, qualname); none for a pair the loader calls as it is
// (the library's own classes, and the classes stored values only pass to a reconstructor).
Form form_of(const std::string& module, const std::string& qualname);

}  // namespace orvane::core::unpickling
