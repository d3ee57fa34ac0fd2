// The forms in which NumPy, pandas and the standard library write the calls that stored values
// make, and the dtype states NumPy writes: the restricted unpickler admits these and no other
// (unpickle_forms.cpp).  For unpickle.cpp and unpickle_check.cpp only.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core::unpickling {

namespace py = pybind11;

// Refuses (pickle.UnpicklingError) arguments of the callable `name` that its writer never gives it.
using ArgumentCheck = void (*)(const std::string& name, py::handle args);

// The form of the outside callable (module, qualname); none for a pair the loader calls as it is
// (the library's own classes, and the classes stored values only pass to a reconstructor).
ArgumentCheck form_of(const std::string& module, const std::string& qualname);

// Refuses the state a BUILD applies to what numpy.dtype(*args) made unless it is the state NumPy
// writes for that dtype.  NumPy applies a dtype's state as it is given: fields, flags and item
// size become what the state says.  Either argument may be null: a value the stream check could
// not read, which NumPy's own writing never gives.
void check_dtype_state(py::handle args, py::handle state);

}  // namespace orvane::core::unpickling
