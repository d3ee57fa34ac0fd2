// What the encoding modules share: the constructor of a native encoding class from a parameter
// list, with the attributes the instance then holds in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/nn/encoding.h"

namespace orvane::common::encodings::encoding {

namespace py = pybind11;

template <class T>
using Made = std::pair<std::shared_ptr<T>, std::vector<std::pair<const char*, py::object>>>;

// Defines `__init__(<params>)` of `cls` (bound to T): `make(a)` builds the native object from the
// arguments read by name, and the attributes it lists are set afterwards (through __setattr__,
// so sub-layers are tracked).
template <class T, class Cls>
void def_encoding_init(Cls& cls, const core::Params& params, std::function<Made<T>(const core::Bound&)> make) {
  cls.def(py::init([](py::capsule made) { return *made.get_pointer<std::shared_ptr<T>>(); }));
  py::object native_init = cls.attr("__init__");
  auto sig = std::make_shared<core::Signature>("__init__", params);
  auto init = [sig, make, native_init](py::object self, py::args args, py::kwargs kwargs) {
    Made<T> made = make(sig->bind(args, kwargs));
    native_init(self, py::capsule(static_cast<const void*>(&made.first)));
    for (auto& [name, value] : made.second) self.attr(name) = value;
  };
  cls.attr("__init__") = py::cpp_function(init, py::name("__init__"), py::is_method(cls));
}

}  // namespace orvane::common::encodings::encoding
