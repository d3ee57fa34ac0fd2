// Exposes the tensor bridge of the shared core to the tests.  Used by the tests only.
#include "core/tensor.h"

namespace orvane::_selftest::tensor_probe {

namespace py = pybind11;

PYBIND11_MODULE(tensor_probe, m) {
  py::module_::import("torch");
  m.def("column_tensor", [](py::object values) {
    return core::to_python(core::values_tensor(core::float64_column(values, "values")));
  });
  m.def("codes", [](py::object t) {
    return core::to_python(core::as_codes(core::tensor_arg(t, "t")));
  });
}

}  // namespace orvane::_selftest::tensor_probe
