// Tensors across the Python boundary: torch.Tensor in and out through the torch extension
// casters, detached, float32 for values and int64 for codes.  A module that uses these imports
// "torch" in its init first: the casters need torch's Python types.
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <string>
#include <utility>

#include "core/bridge.h"

namespace orvane::core {

namespace py = pybind11;

// A torch.Tensor argument, or TypeError naming the argument.
torch::Tensor tensor_arg(py::handle value, const char* name);
// Detached float32 (values) or int64 (codes), contiguous.
torch::Tensor as_values(const torch::Tensor& t);
torch::Tensor as_codes(const torch::Tensor& t);
// A torch.Tensor for Python; a pair of them as a tuple.
py::object to_python(const torch::Tensor& t);
py::object to_python(const std::pair<torch::Tensor, torch::Tensor>& pair);
// A tensor's element type as Python names it: "torch.float64".  Plain text.
std::string dtype_text(torch::ScalarType t);
// core::TypeError with the argument-type text unless `t` holds `dtype`: "Argument 'xs' has
// incorrect type (expected torch.float32 tensor, got torch.int32 tensor)".  For kernels.
void check_dtype(const torch::Tensor& t, const char* name, torch::ScalarType dtype);
// A shape as Python writes a tuple: "(2, 3)", "(4,)".  Plain text: kernels use it in messages.
std::string shape_text(at::IntArrayRef sizes);
// A float32 tensor holding a copy of a float64 column.
torch::Tensor values_tensor(const Column<double>& column);

}  // namespace orvane::core
