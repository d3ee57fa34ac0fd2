// Batch normalisation over the last axis, and the layer that wraps it.
#include "core/nn/zolder.h"

#include "core/nn/training.h"

namespace orvane::core::nn {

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
  // Two-axis inputs are the rows already; a reshape and a view would add an operation each way.
  const bool flat = inputs.dim() == 2;
  torch::Tensor rows = flat ? inputs : inputs.reshape({-1, n});
  if (!training) {
    torch::Tensor out = torch::batch_norm(rows, gamma, beta, moving_mean, moving_variance, false, 0.0, eps, false);
    return flat ? out : out.view(inputs.sizes());
  }
  if (rows.size(0) == 0) return inputs.clone();  // no statistics to learn from an empty batch
  const double momentum = options.momentum();
  if (rows.size(0) > 1) {
    // The fused kernel moves the mean by the same rule (its momentum is Keras' 1 - momentum);
    // the variance it would move is the unbiased one, so that one is moved here from the biased
    // variance the kernel normalised with, 1 / invstd^2 - eps.
    auto [out, mean, invstd] = torch::native_batch_norm(rows, gamma, beta, moving_mean, {}, true,
                                                        1.0 - momentum, eps);
    update_moving_variance(invstd, momentum, eps);
    return flat ? out : out.view(inputs.sizes());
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

void BatchNormalizationImpl::update_moving_variance(const torch::Tensor& invstd, double momentum, double eps) {
  torch::NoGradGuard no_grad;
  if (!moving_variance.is_contiguous() || moving_variance.scalar_type() != torch::kFloat32 ||
      invstd.scalar_type() != torch::kFloat32 || !invstd.is_contiguous() ||
      invstd.numel() != moving_variance.numel()) {
    moving_variance.mul_(momentum).add_(invstd.pow(-2).sub_(eps), 1.0 - momentum);
    return;
  }
  // One pass over the features instead of four operations.
  float* mv = moving_variance.data_ptr<float>();
  const float* s = invstd.data_ptr<float>();
  const float keep = static_cast<float>(momentum), take = static_cast<float>(1.0 - momentum);
  const float e = static_cast<float>(eps);
  for (int64_t i = 0, n = moving_variance.numel(); i < n; ++i) mv[i] = mv[i] * keep + (1.0f / (s[i] * s[i]) - e) * take;
  moving_variance.unsafeGetTensorImpl()->bump_version();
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

}  // namespace orvane::core::nn
