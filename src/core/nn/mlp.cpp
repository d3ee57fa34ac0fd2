// The multilayer perceptron.
#include "core/nn/mlp.h"

namespace orvane::core::nn {

MlpTransformationImpl::MlpTransformationImpl(MlpTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void MlpTransformationImpl::reset() {
  // Runs before anything is cleared, so an empty width list throws while the existing layers are
  // still in place.
  last_size(options.layer_sizes());  // the output width must exist
  clear_registrations();
  // Without this, a repeated reset would append new layers behind the old ones and forward would
  // run both sets.
  layers.clear();
  int64_t previous = input_size();
  for (size_t k = 0; k < options.layer_sizes().size(); ++k) {
    int64_t width = options.layer_sizes()[k];
    std::string name = "layer" + std::to_string(k);
    layers.push_back(register_module(
        name, DenseTransformation(DenseTransformationOptions(name, previous, width)
                                      .zolder(options.zolder())
                                      .activation(options.activation()))));
    // Chains the widths: input size 8 with widths {16, 4} builds layer0 as 8 to 16 and layer1 as
    // 16 to 4.
    previous = width;
  }
}

torch::Tensor MlpTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  torch::Tensor x = inputs;
  for (auto& layer : layers) x = layer->forward(x);
  return x;
}

std::vector<torch::Tensor> MlpTransformationImpl::regularization_losses() const {
  std::vector<torch::Tensor> out;
  // Gathers the losses in layer order.
  for (const auto& layer : layers) append(out, layer->regularization_losses());
  return out;
}

}  // namespace orvane::core::nn
