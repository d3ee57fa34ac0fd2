// Loading stored objects never runs code: one restricted unpickler whose allow-list names exact
// (module, qualified name) pairs.  Every class made by the class builders is allowed when it is
// defined, and a pair of the library's own modules is resolved by importing that module, so what
// a load accepts never depends on what was imported before; the outside reconstructors stored
// values need are the rows of one table in the core (unpickle_forms.cpp), and nothing else adds
// to it.  Before anything is loaded the stream is read through once
// to check that it changes (BUILD, item and attribute setting) only objects the load makes itself,
// never a class, a module, an enum member or another object the process shares.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

namespace py = pybind11;

// What calling an allowed global gives.  A `Shared` one may answer an object that exists already
// (a cached or singleton instance): a load may hand it on but never change it.
enum class Gives { New, Shared };

// Allows loads to name the library's own class (module, qualname): a class that a module of the
// library (orvane.*) defines under that one name.  Anything else is refused with a ValueError: an
// outside callable is a row of the core's table, with the check of its arguments.
void allow_unpickle(const std::string& module, const std::string& qualname);
// A module of the library, whose classes allow_unpickle takes.
bool unpickle_library_module(const std::string& module);

// What a load builds when its caller names no cap.
constexpr long long kLoadCap = 1LL << 30;

// pickle.loads through the restricted unpickler; a payload that names anything outside the
// allow-list, or changes an object it did not make, raises pickle.UnpicklingError naming it.  So
// does one that would build more than a small multiple of its own size, or more than `cap` bytes,
// before the memory is asked for.  The classes of the tests' own modules are refused.
// With `end`, the position after the data's STOP is stored there: what follows is no part of it.
py::object restricted_loads(py::handle data, long long cap = kLoadCap, size_t* end = nullptr);
// The same, admitting the classes of the tests' own modules: for those tests only.
py::object restricted_loads_with_test_classes(py::handle data);
// pickle.dumps in the forms a load admits, at protocol 4 unless given: a pandas period is written
// as its frequency's text and its ordinal, a pytz zone by its name; everything else as it pickles.
py::bytes dumps(py::handle obj, int protocol = 4);

}  // namespace orvane::core
