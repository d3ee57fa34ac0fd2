// The residual block and the residual stack of blocks.
#include "core/nn/residual.h"

namespace orvane::core::nn {

Activation residual_activation(const std::string& name) {
  Activation a = dense_activation(name);
  return a == Activation::None ? Activation::Unknown : a;
}

// Softplus is caught before the shared activate, which serves the other activations.
torch::Tensor activate_residual(Activation activation, const torch::Tensor& x) {
  if (activation == Activation::Softplus) return torch::softplus(x);
  return activate(activation, x);
}

ResidualTransformationImpl::ResidualTransformationImpl(ResidualTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void ResidualTransformationImpl::reset() {
  // reset can run again on a built block, and libtorch refuses a child name that is already
  // registered.
  clear_registrations();
  layers.clear();
  // The shortcut and the normalisation are created only under conditions below, and forward tests
  // these handles, so stale ones must be dropped first.
  identity_transformation = nullptr;
  bn = nullptr;
  activation_ = residual_activation(options.activation());
  const int64_t in = input_size(), out = output_size(), depth = options.depth();
  // Hidden layers keep the input width and the last one changes it: depth 3 from 8 to 4 gives 8 to
  // 8, 8 to 8, 8 to 4. Depth 1 skips this loop.
  for (int64_t i = 0; i < depth - 1; ++i) {
    std::string name = "Dense_" + std::to_string(i);
    layers.push_back(register_module(
        name, DenseTransformation(DenseTransformationOptions(name, in, in)
                                      .zolder(options.zolder())
                                      .activation(options.activation()))));
  }
  std::string name = "Dense_" + std::to_string(depth - 1);
  layers.push_back(register_module(
      name, DenseTransformation(DenseTransformationOptions(name, in, out).zolder(options.zolder()))));
  // The sum in forward needs equal widths; when they already match, the input is added as it is,
  // without parameters.
  if (in != out) {
    identity_transformation = register_module(
        "idtransform", LinearTransformation(LinearTransformationOptions("idtransform", in, out)));
  }
  if (options.zolder()) {
    bn = register_module("zolder", BatchNorm(BatchNormOptions(out).name("zolder")));
  }
}

torch::Tensor ResidualTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  torch::Tensor x = inputs;
  for (auto& layer : layers) x = layer->forward(x);
  x = identity_transformation ? identity_transformation->forward(inputs) + x : inputs + x;
  // forward_relu covers both normalisation and activation, so this path returns without
  // activate_residual.
  if (bn && activation_ == Activation::Relu) return bn->forward_relu(x);
  if (bn) x = bn->forward(x);
  return activate_residual(activation_, x);
}

// Dense layers come first, then the shortcut if there is one; the block's own normalisation adds
// no term.
std::vector<torch::Tensor> ResidualTransformationImpl::regularization_losses() const {
  std::vector<torch::Tensor> out;
  for (const auto& layer : layers) append(out, layer->regularization_losses());
  if (identity_transformation) append(out, identity_transformation->regularization_losses());
  return out;
}

ResnetTransformationImpl::ResnetTransformationImpl(ResnetTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void ResnetTransformationImpl::reset() {
  // Runs before anything is cleared, so if it throws, the present blocks stay.
  last_size(options.layer_sizes());  // the output width must exist
  clear_registrations();
  layers.clear();
  const auto& sizes = options.layer_sizes();
  const auto& depths = options.depths();
  // Checked ahead of the loop because depths[n] is an unchecked access.
  if (!depths.empty() && depths.size() < sizes.size()) {
    throw IndexError("depths has fewer entries than layer_sizes");
  }
  // Each block's input is the width before it: input 8 with sizes {16, 4} builds 8 to 16, then 16
  // to 4.
  int64_t previous = input_size();
  for (size_t n = 0; n < sizes.size(); ++n) {
    std::string name = "ResidualLayer_" + std::to_string(n);
    layers.push_back(register_module(
        name, ResidualTransformation(ResidualTransformationOptions(name, previous, sizes[n])
                                         .depth(depths.empty() ? options.depth() : depths[n])
                                         .zolder(options.zolder())
                                         .activation(options.activation()))));
    previous = sizes[n];
  }
}

torch::Tensor ResnetTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  torch::Tensor x = inputs;
  for (auto& layer : layers) x = layer->forward(x);
  return x;
}

std::vector<torch::Tensor> ResnetTransformationImpl::regularization_losses() const {
  std::vector<torch::Tensor> out;
  for (const auto& layer : layers) append(out, layer->regularization_losses());
  return out;
}

}  // namespace orvane::core::nn
