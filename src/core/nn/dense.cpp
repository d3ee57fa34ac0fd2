// The dense layer and its table of activations.
#include "core/nn/dense.h"

#include <cmath>

#include "core/nn/linear.h"

namespace orvane::core::nn {

int64_t last_size(const std::vector<int64_t>& sizes) {
  if (sizes.empty()) throw IndexError("layer_sizes is empty");
  return sizes.back();
}

Activation dense_activation(const std::string& name) {
  if (name == "none") return Activation::None;
  if (name == "relu") return Activation::Relu;
  if (name == "leaky_relu") return Activation::LeakyRelu;
  if (name == "softplus") return Activation::Softplus;
  if (name == "tanh") return Activation::Tanh;
  return Activation::Unknown;
}

torch::Tensor activate(Activation activation, const torch::Tensor& x) {
  static const double kLn2 = std::log(2.0);
  switch (activation) {
    case Activation::None: return x;
    case Activation::Relu: return torch::relu(x);
    case Activation::LeakyRelu: return torch::leaky_relu(x, 0.2);
    case Activation::Softplus: return torch::softplus(x) / kLn2;
    case Activation::Tanh: return torch::tanh(x);
    case Activation::Unknown: break;
  }
  // Unknown ends up here: a misspelt activation name builds a layer normally and fails only in
  // forward, after the matrix product.
  throw NotImplementedError();
}

DenseTransformationImpl::DenseTransformationImpl(DenseTransformationOptions options_)
    : Layer(std::move(options_)) {
  // A virtual call inside a constructor resolves to this class's own version, so an override of
  // reset further down would not run here.
  reset();
}

// Rebuilds the child and the variables from the options and may run again later. Old registrations
// go first because libtorch refuses a second module under a name already taken.
void DenseTransformationImpl::reset() {
  clear_registrations();
  use_bias = options.bias() && !options.zolder();
  activation_ = dense_activation(options.activation());
  zolder = nullptr;
  if (options.zolder()) {
    zolder = register_module("zolder", BatchNorm(BatchNormOptions(options.output_size())));
  }
  weight = add_weight("weight", {options.input_size(), options.output_size()},
                      Initializer::named("glorot-normal"));
  add_regularization_weights(weight);
  // Drops the tensor left by an earlier reset. forward hands bias on in either case, so without
  // use_bias it must be undefined.
  bias = torch::Tensor();
  if (use_bias) {
    bias = add_weight("bias", {options.output_size()}, Initializer::named("zeros"));
    add_regularization_weights(bias);
  }
}

torch::Tensor DenseTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  torch::Tensor x = matmul_last(inputs, weight, bias);
  // forward_relu stands in for both the normalisation and the ReLU, so activate must not follow
  // it. Other activations take the two steps separately.
  if (zolder && activation_ == Activation::Relu) return zolder->forward_relu(x);
  if (zolder) x = zolder->forward(x);
  return activate(activation_, x);
}

}  // namespace orvane::core::nn
