// The layers that other layers compose: projection, batch normalisation, dense.
#include <cmath>

#include "core/nn/dense.h"
#include "core/nn/linear.h"
#include "core/nn/training.h"
#include "core/nn/zolder.h"

namespace orvane::core::nn {

torch::Tensor matmul_last(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& bias) {
  // All leading rows one under the other; the result keeps the input's own leading axes, so two-
  // and three-axis inputs alike come back with their shape.
  // The row count is computed, not inferred: a reshape to (-1, 0) would be ambiguous for a
  // layer of no input features.
  std::vector<int64_t> shape = x.sizes().vec();
  int64_t count = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) count *= shape[i];
  torch::Tensor rows = x.reshape({count, w.size(0)});
  torch::Tensor y = bias.defined() ? torch::addmm(bias, rows, w) : torch::mm(rows, w);
  shape.back() = w.size(1);
  return y.view(shape);
}

LinearTransformationImpl::LinearTransformationImpl(LinearTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void LinearTransformationImpl::reset() {
  clear_registrations();
  weight = add_weight("weight", {options.input_size(), options.output_size()},
                      Initializer::named("glorot-normal"));
  add_regularization_weights(weight);
}

torch::Tensor LinearTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  return matmul_last(inputs, weight);
}

BatchNormalizationImpl::BatchNormalizationImpl(BatchNormalizationOptions options_)
    : options(options_) {
  reset();
}

void BatchNormalizationImpl::reset() {
  int64_t n = options.num_features();
  gamma = register_parameter("gamma", Initializer::named(kGammaInitializer)({n}));
  beta = register_parameter("beta", Initializer::named(kBetaInitializer)({n}));
  moving_mean = register_buffer("moving_mean", Initializer::named(kMovingMeanInitializer)({n}));
  moving_variance =
      register_buffer("moving_variance", Initializer::named(kMovingVarianceInitializer)({n}));
}

torch::Tensor BatchNormalizationImpl::forward(const torch::Tensor& inputs, bool training) {
  const int64_t n = options.num_features();
  const double eps = options.epsilon();
  torch::Tensor rows = inputs.reshape({-1, n});
  if (!training) {
    return torch::batch_norm(rows, gamma, beta, moving_mean, moving_variance, false, 0.0, eps,
                             false)
        .view(inputs.sizes());
  }
  if (rows.size(0) == 0) return inputs.clone();  // no statistics to learn from an empty batch
  const double momentum = options.momentum();
  if (rows.size(0) > 1) {
    // The fused kernel moves the mean by the same rule (its momentum is Keras' 1 - momentum);
    // the variance it would move is the unbiased one, so that one is moved here from the biased
    // variance the kernel normalised with, 1 / invstd^2 - eps.
    auto [out, mean, invstd] = torch::native_batch_norm(rows, gamma, beta, moving_mean, {}, true,
                                                        1.0 - momentum, eps);
    {
      torch::NoGradGuard no_grad;
      moving_variance.mul_(momentum).add_(invstd.pow(-2).sub_(eps), 1.0 - momentum);
    }
    return out.view(inputs.sizes());
  }
  // The fused kernel refuses a single row; its statistics are the row itself and zero.
  torch::Tensor mean = rows.mean(0);
  torch::Tensor var = (rows - mean).pow(2).mean(0);
  torch::Tensor out = (rows - mean) * torch::rsqrt(var + eps) * gamma + beta;
  {
    torch::NoGradGuard no_grad;
    moving_mean.mul_(momentum).add_(mean.detach(), 1.0 - momentum);
    moving_variance.mul_(momentum).add_(var.detach(), 1.0 - momentum);
  }
  return out.view(inputs.sizes());
}

BatchNormImpl::BatchNormImpl(BatchNormOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void BatchNormImpl::reset() {
  clear_registrations();
  bn = register_module("bn", BatchNormalization(BatchNormalizationOptions(options.input_size())));
}

torch::Tensor BatchNormImpl::forward(const torch::Tensor& inputs) {
  // The op folds all leading axes into rows of `input_size` features; any other last axis would
  // fold into rows that mix features and be normalised without an error.
  check_last_axis(*this, inputs, input_size());
  return bn->forward(inputs, training());
}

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
  throw NotImplementedError();
}

DenseTransformationImpl::DenseTransformationImpl(DenseTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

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
  bias = torch::Tensor();
  if (use_bias) {
    bias = add_weight("bias", {options.output_size()}, Initializer::named("zeros"));
    add_regularization_weights(bias);
  }
}

torch::Tensor DenseTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  torch::Tensor x = matmul_last(inputs, weight, bias);
  if (zolder) x = zolder->forward(x);
  return activate(activation_, x);
}

}  // namespace orvane::core::nn
