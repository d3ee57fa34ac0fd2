/*
 * Implements the bookkeeping shared by layers: variables are made and registered under checked
 * names, regularised ones are listed, and a walk over a module tree collects its weights. Names
 * are unique across a layer's own parameters, buffers and children together, which free_name and
 * add_weight both test through taken().
 */
#include "core/nn/transformation.h"

#include <unordered_set>

#include "core/nn/training.h"
#include "core/tensor.h"

namespace orvane::core::nn {

TransformationImpl::TransformationImpl() {
  // Keras layers called outside training run in inference mode.
  eval();
}

torch::Tensor TransformationImpl::forward(const torch::Tensor&) {
  throw NotImplementedError();
}

torch::Tensor TransformationImpl::add_weight(const std::string& name, at::IntArrayRef shape,
                                             const Initializer& init, bool trainable) {
  // Dots separate the levels of the paths that weights() returns, so a name must not contain one.
  if (name.empty() || name.find('.') != std::string::npos) {
    throw ValueError("a variable name must be a non-empty text without '.', got '" + name + "'");
  }
  // Tested before init runs, so a refused name creates no tensor.
  if (taken(name)) {
    throw ValueError("layer '" + this->name() + "' already has a variable named '" + name + "'");
  }
  torch::Tensor value = init(shape);
  if (trainable) return register_parameter(name, value, /*requires_grad=*/true);
  return register_buffer(name, value);
}

bool TransformationImpl::taken(const std::string& name) const {
  return named_parameters(false).contains(name) || named_buffers(false).contains(name) ||
         named_children().contains(name);
}

std::string TransformationImpl::free_name(const std::string& name) const {
  if (!taken(name)) return name;
  // With "kernel" and "kernel_1" taken, a request for "kernel" gives "kernel_2".
  for (int64_t n = 1;; ++n) {
    std::string candidate = name + "_" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

void TransformationImpl::add_regularization_weights(const torch::Tensor& variable) {
  regularized_.push_back(variable);
}

bool TransformationImpl::training() const { return nn::training(*this); }

// Empties only the regularisation list; parameters, buffers and children stay registered.
void TransformationImpl::clear_registrations() { regularized_.clear(); }

std::vector<std::pair<std::string, torch::Tensor>> weights(const torch::nn::Module& module) {
  // A layer held under two attributes (or in a list as well) is reached twice by the walk; its
  // variables are listed once, at their first place, as Keras lists a layer's weights.
  std::vector<std::pair<std::string, torch::Tensor>> out;
  std::unordered_set<const void*> seen;
  auto add = [&](const std::string& name, const torch::Tensor& t) {
    // Identity is that of the tensor object, not of its values: two variables with equal contents
    // are both listed.
    if (seen.insert(t.unsafeGetTensorImpl()).second) out.emplace_back(name, t);
  };
  for (const auto& p : module.named_parameters(/*recurse=*/true)) add(p.key(), p.value());
  for (const auto& b : module.named_buffers(/*recurse=*/true)) add(b.key(), b.value());
  return out;
}

void check_last_axis(const TransformationImpl& layer, const torch::Tensor& inputs, int64_t width,
                     const char* what) {
  // A 0-dim tensor has no last axis to ask for, hence the test of dim() first. For width 4, shape
  // {0, 4} passes and {2, 6} throws.
  if (inputs.dim() > 0 && inputs.size(-1) == width) return;
  throw ValueError("layer '" + layer.name() + "' takes " + what + " whose last axis has " +
                   std::to_string(width) + " entries, got shape " + shape_text(inputs.sizes()));
}

void append(std::vector<torch::Tensor>& to, const std::vector<torch::Tensor>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace orvane::core::nn
