// The one table of the outside callables a load may name (unpickle_forms.cpp): the reconstructors
// of the standard library, NumPy and pandas that stored values need, each with the form in which
// its writer calls it, what the call builds and the state a BUILD may give what it made.  Nothing
// else registers an outside callable: allow_unpickle takes the library's own classes only.  For
// unpickle.cpp and unpickle_check.cpp only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/unpickle.h"

namespace orvane::core::unpickling {

namespace py = pybind11;

// Refuses (pickle.UnpicklingError) arguments of the callable `name` that its writer never gives it.
using ArgumentCheck = void (*)(const std::string& name, py::handle args);

// How stored values use an outside callable.
enum class Role : uint8_t {
  Call,          // the data calls it: through a guard that checks its arguments first
  ArgumentOnly,  // only ever passed to a reconstructor (called directly, it makes whatever it is
                 // told), so it is handed over as it is and a call of it is refused
};

// What a call builds by what its arguments describe, charged to the load before it runs.
enum class Builds : uint8_t {
  Nothing,        // no more than its arguments hold
  Array,          // numpy's _reconstruct(subtype, shape, dtype): the shape's elements
  Index,          // pandas' _new_*Index(cls, d): the values of every sized item of d, converted
  Items,          // set(iterable), frozenset(iterable), OrderedDict(items): every item
  Reconstructor,  // copyreg._reconstructor(cls, base, state): base.__new__(cls, state) iterates the state
};

// The state a BUILD may give what a call made, checked by the stream check before the load.
enum class StateCheck : uint8_t {
  Any,        // none takes a state, or the callee checks its own
  ArrayFill,  // an array's (version, shape, dtype, is_fortran, data): a list fills the shape exactly
  Dtype,      // a dtype's: exactly the one NumPy writes for that dtype (check_dtype_state)
};

struct Callable {
  const char* module;
  const char* name;
  Role role;
  Gives gives;          // whether a call may answer an object that exists already
  ArgumentCheck check;  // every Call row has one
  Builds builds;
  StateCheck state;
  // What the load calls in place of the real callable, after the check (getattr answers enum
  // members only); null: the real one.
  py::object (*stand_in)();
};

// The rows, for the tests' walk of the table.
std::pair<const Callable*, size_t> outside_callables();
// The row of (module, name), or null.
const Callable* outside_callable(const std::string& module, const std::string& name);

// Refuses the state a BUILD applies to what numpy.dtype(*args) made unless it is the state NumPy
// writes for that dtype.  NumPy applies a dtype's state as it is given: fields, flags and item
// size become what the state says.  Either argument may be null: a value the stream check could
// not read, which NumPy's own writing never gives.
void check_dtype_state(py::handle args, py::handle state);

}  // namespace orvane::core::unpickling
