/*
 * Builds a pair of dense layers that turn features into a mean and a standard deviation, and an
 * encoder that runs a perceptron first and feeds its output to that pair. Both constructors call
 * reset(), which makes the sub-layers from the options. Each call checks the last axis of its
 * input before a sub-layer sees it, and each regularisation list follows the order of
 * registration.
 */
#include "core/nn/rillow.h"

namespace orvane::core::nn {

GaussianTransformationImpl::GaussianTransformationImpl(GaussianTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void GaussianTransformationImpl::reset() {
  // The children must be empty at this point: register_module refuses a name already in use, and
  // Cloneable's clone empties them before it calls reset().
  clear_registrations();
  auto head = [&](const char* name, const char* activation) {
    return DenseTransformation(
        DenseTransformationOptions(name, options.input_size(), options.output_size())
            .zolder(false)
            .activation(activation));
  };
  mean = register_module("mean", head("mean", "none"));
  stddev = register_module("stddev", head("stddev", "softplus"));
}

std::pair<torch::Tensor, torch::Tensor> GaussianTransformationImpl::gaussian(
    const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  return {mean->forward(inputs), stddev->forward(inputs)};
}

std::vector<torch::Tensor> GaussianTransformationImpl::regularization_losses() const {
  std::vector<torch::Tensor> out = mean->regularization_losses();
  append(out, stddev->regularization_losses());
  return out;
}

GaussianEncoderImpl::GaussianEncoderImpl(GaussianEncoderOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void GaussianEncoderImpl::reset() {
  clear_registrations();
  // One width per layer: 3 layers of capacity 64 give {64, 64, 64}. The count must not be
  // negative, as the cast would make it huge.
  std::vector<int64_t> sizes(static_cast<size_t>(options.num_layers()), options.capacity());
  network = register_module(
      "network", MlpTransformation(MlpTransformationOptions("mlp-encoder", options.input_size(), sizes)
                                       .zolder(false)));
  gaussian = register_module(
      "gaussian",
      GaussianTransformation(GaussianTransformationOptions(options.capacity(), options.output_size())));
}

std::pair<torch::Tensor, torch::Tensor> GaussianEncoderImpl::gaussian_of(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  return gaussian->gaussian(network->forward(inputs));
}

std::vector<torch::Tensor> GaussianEncoderImpl::regularization_losses() const {
  std::vector<torch::Tensor> out = network->regularization_losses();
  append(out, gaussian->regularization_losses());
  return out;
}

}  // namespace orvane::core::nn
