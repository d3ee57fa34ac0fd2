#include "core/tensor.h"

#include "core/args.h"
#include "core/errors.h"

namespace orvane::core {

torch::Tensor tensor_arg(py::handle value, const char* name) {
  if (!THPVariable_Check(value.ptr())) {
    raise_type_error(format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                            name, "torch.Tensor", type_name(value).c_str()));
  }
  return THPVariable_Unpack(value.ptr());
}

torch::Tensor as_values(const torch::Tensor& t) {
  return t.detach().to(torch::kFloat32).contiguous();
}

torch::Tensor as_codes(const torch::Tensor& t) { return t.detach().to(torch::kInt64).contiguous(); }

py::object to_python(const torch::Tensor& t) { return py::cast(t); }

torch::Tensor values_tensor(const Column<double>& column) {
  torch::Tensor src = torch::from_blob(const_cast<double*>(column.data), {column.size},
                                       torch::TensorOptions().dtype(torch::kFloat64));
  return src.to(torch::kFloat32);  // a copy: the result owns its memory
}

}  // namespace orvane::core
