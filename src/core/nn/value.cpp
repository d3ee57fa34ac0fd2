#include "core/nn/value.h"

#include <torch/csrc/Dtype.h>
#include <torch/csrc/DynamicTypes.h>

#include "core/args.h"
#include "core/errors.h"
#include "core/tensor.h"

namespace orvane::core::nn {

std::string shape_text(at::IntArrayRef sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(sizes[i]);
  }
  if (sizes.size() == 1) out += ",";
  return out + ")";
}

void Mean::update_state(const torch::Tensor& values) {
  torch::NoGradGuard no_grad;
  torch::Tensor v = values.detach().to(torch::kFloat64);
  total_ += v.sum().item<double>();
  count_ += v.numel();
}

Value::Value(std::string layer_name, std::string name)
    : layer_name_(std::move(layer_name)), name_(std::move(name)),
      module_(std::make_shared<torch::nn::Module>()) {}

std::vector<torch::Tensor> Value::weights() const { return module_->parameters(); }

std::string value_layer_name(const std::string& class_name, const std::string& name) {
  py::object compat = py::module_::import("orvane.common.util").attr("make_tf_compatible");
  std::string scoped = py::str(compat(name)).cast<std::string>();
  std::replace(scoped.begin(), scoped.end(), '.', '_');
  return class_name + "_" + scoped;
}

py::list weights_to_numpy(const std::vector<torch::Tensor>& weights) {
  py::list out;
  for (const torch::Tensor& w : weights) {
    out.append(to_python(w.detach().cpu().clone()).attr("numpy")());
  }
  return out;
}

void assign_weights(const std::vector<torch::Tensor>& targets, py::handle weights,
                    const std::string& layer_name) {
  py::object torch_mod = py::module_::import("torch");
  py::list given(py::module_::import("builtins").attr("list")(weights));
  if (given.size() != targets.size()) {
    raise_value_error(format("Layer '%.200s' expects %zu weights, got %zu", layer_name.c_str(),
                             targets.size(), static_cast<size_t>(given.size())));
  }
  std::vector<torch::Tensor> sources;
  for (size_t i = 0; i < targets.size(); ++i) {
    torch::Tensor src = THPVariable_Unpack(torch_mod.attr("as_tensor")(given[i]).ptr());
    if (src.sizes() != targets[i].sizes()) {
      raise_value_error(format("Layer '%.200s' weight %zu has shape %s, got shape %s",
                               layer_name.c_str(), i, shape_text(targets[i].sizes()).c_str(),
                               shape_text(src.sizes()).c_str()));
    }
    sources.push_back(src);
  }
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < targets.size(); ++i) {
    torch::Tensor target = targets[i];
    target.copy_(sources[i]);
  }
}

py::object dtype_to_python(torch::ScalarType t) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(torch::getTHPDtype(t)));
}

torch::ScalarType dtype_arg(py::handle value, const char* name) {
  if (!THPDtype_Check(value.ptr())) {
    raise_type_error(format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                            name, "torch.dtype", type_name(value).c_str()));
  }
  return reinterpret_cast<THPDtype*>(value.ptr())->scalar_type;
}

}  // namespace orvane::core::nn
