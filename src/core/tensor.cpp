/*
 * Unwraps Python tensors, brings them to the element type and layout that kernels expect, wraps
 * results for Python, and builds the dtype and shape texts used in error messages.
 */
#include "core/tensor.h"

#include <torch/csrc/utils/tensor_dtypes.h>

#include "core/args.h"
#include "core/errors.h"
#include "core/kernel_error.h"

namespace orvane::core {

torch::Tensor tensor_arg(py::handle value, const char* name) {
  if (!THPVariable_Check(value.ptr())) {
    raise_arg_type(name, "torch.Tensor", value);
  }
  return THPVariable_Unpack(value.ptr());
}

// detach, to and contiguous copy only when they must, so a contiguous float32 input comes back
// sharing its memory: writing into the result would change the caller's tensor.
torch::Tensor as_values(const torch::Tensor& t) {
  return t.detach().to(torch::kFloat32).contiguous();
}

torch::Tensor as_codes(const torch::Tensor& t) { return t.detach().to(torch::kInt64).contiguous(); }

py::object to_python(const torch::Tensor& t) { return py::cast(t); }

py::object to_python(const std::pair<torch::Tensor, torch::Tensor>& pair) {
  return py::make_tuple(to_python(pair.first), to_python(pair.second));
}

std::string dtype_text(torch::ScalarType t) {
  return "torch." + torch::utils::getDtypeNames(t).first;
}

void check_dtype(const torch::Tensor& t, const char* name, torch::ScalarType dtype) {
  if (t.scalar_type() == dtype) return;
  throw TypeError(arg_type_text(name, (dtype_text(dtype) + " tensor").c_str(),
                                dtype_text(t.scalar_type()) + " tensor"));
}

std::string shape_text(at::IntArrayRef sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(sizes[i]);
  }
  if (sizes.size() == 1) out += ",";
  return out + ")";
}

torch::Tensor values_tensor(const Column<double>& column) {
  // from_blob borrows the column's memory without owning it, and takes a non-const pointer, hence
  // the cast. The change from float64 to float32 forces the copy.
  torch::Tensor src = torch::from_blob(const_cast<double*>(column.data), {column.size},
                                       torch::TensorOptions().dtype(torch::kFloat64));
  return src.to(torch::kFloat32);  // a copy: the result owns its memory
}

}  // namespace orvane::core
