// Readers of stored forms: the plain dictionaries that to_dict and get_config produce.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::core {

namespace py = pybind11;

// `d` itself, or the fixed TypeError naming the argument when it is not exactly a dict.
py::dict dict_arg(py::handle d, const char* name = "d");
// d[key], or KeyError(key) when it is absent.
py::object required_key(const py::dict& d, const char* key);
// d[key], or None when it is absent.
py::object optional_key(const py::dict& d, const char* key);
// dict(mapping): a new dictionary of the mapping's items.
py::dict dict_copy(py::handle mapping);
// A copy of the stored mapping `d` whose entry `key` (the fields of a configuration record) is
// rebuilt as record(**fields); `d` itself is left as it is.  KeyError(key) when it is absent.
py::dict with_record(py::handle d, const char* key, py::handle record);

}  // namespace orvane::core
