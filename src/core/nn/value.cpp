/*
 * Accumulates a column's loss mean, gives each value its own module, builds layer names and
 * converts between torch.dtype objects and scalar types.
 */
#include "core/nn/value.h"

#include <torch/csrc/Dtype.h>
#include <torch/csrc/DynamicTypes.h>

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/names.h"
#include "core/tensor.h"

namespace orvane::core::nn {

void Mean::update_state(const torch::Tensor& values) {
  torch::NoGradGuard no_grad;
  // Sums in float64 to limit rounding over many batches; an empty tensor leaves the mean
  // unchanged.
  torch::Tensor v = values.detach().to(torch::kFloat64);
  total_ += v.sum().item<double>();
  count_ += v.numel();
}

Value::Value(std::string layer_name, std::string name)
    : layer_name_(std::move(layer_name)), name_(std::move(name)),
      module_(std::make_shared<torch::nn::Module>()) {}

std::string value_layer_name(const std::string& class_name, const std::string& name) {
  std::string scoped = make_tf_compatible(name);
  // Only the column part is rewritten, so class_name must hold no dot itself.
  std::replace(scoped.begin(), scoped.end(), '.', '_');
  return class_name + "_" + scoped;
}

py::object dtype_to_python(torch::ScalarType t) {
  // libtorch keeps its own reference, so this takes another instead of stealing it.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(torch::getTHPDtype(t)));
}

torch::ScalarType dtype_arg(py::handle value, const char* name) {
  // Must precede the cast below, which checks nothing.
  if (!THPDtype_Check(value.ptr())) {
    raise_arg_type(name, "torch.dtype", value);
  }
  return reinterpret_cast<THPDtype*>(value.ptr())->scalar_type;
}

}  // namespace orvane::core::nn
