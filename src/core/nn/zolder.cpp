// Batch normalisation over the last axis, and the layer that wraps it.
#include "core/nn/zolder.h"

#include "core/nn/training.h"

#include <cmath>
#include <vector>

namespace orvane::core::nn {

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// Batch normalisation of (rows, features) by the batch's statistics, optionally followed by a
// ReLU, forward and backward in plain loops over the rows.  libtorch's kernel walks each feature
// down the rows (a stride of a whole row per step) and a ReLU adds a pass each way; at the
// engine's batches that was a seventh of a step.  Saves the normalised inputs and 1 / std.
struct FusedBatchNorm : torch::autograd::Function<FusedBatchNorm> {
  static torch::Tensor forward(AutogradContext* ctx, const torch::Tensor& x, const torch::Tensor& gamma,
                               const torch::Tensor& beta, double eps, bool relu, torch::Tensor* mean_out,
                               torch::Tensor* var_out) {
    const int64_t n = x.size(0), c = x.size(1);
    torch::Tensor mean = torch::zeros({c}, torch::kFloat32), var = torch::zeros({c}, torch::kFloat32);
    torch::Tensor xhat = torch::empty({n, c}, torch::kFloat32), out = torch::empty({n, c}, torch::kFloat32);
    torch::Tensor invstd = torch::empty({c}, torch::kFloat32);
    const float* xd = x.data_ptr<float>();
    const float* g = gamma.data_ptr<float>();
    const float* b = beta.data_ptr<float>();
    float* m = mean.data_ptr<float>();
    float* v = var.data_ptr<float>();
    float* s = invstd.data_ptr<float>();
    float* h = xhat.data_ptr<float>();
    float* o = out.data_ptr<float>();
    // Sums in double: a feature of nearly constant values divides by a root near sqrt(eps), and
    // rounding in its mean would show magnified.
    std::vector<double> sum(static_cast<size_t>(c), 0.0), sq(static_cast<size_t>(c), 0.0);
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < c; ++j) sum[j] += xd[r * c + j];
    }
    for (int64_t j = 0; j < c; ++j) m[j] = static_cast<float>(sum[j] / static_cast<double>(n));
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < c; ++j) {
        const double d = static_cast<double>(xd[r * c + j]) - sum[j] / static_cast<double>(n);
        sq[j] += d * d;
      }
    }
    for (int64_t j = 0; j < c; ++j) {
      const double variance = sq[j] / static_cast<double>(n);
      v[j] = static_cast<float>(variance);
      s[j] = static_cast<float>(1.0 / std::sqrt(variance + eps));
    }
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < c; ++j) {
        const float hx = (xd[r * c + j] - m[j]) * s[j];
        h[r * c + j] = hx;
        const float y = hx * g[j] + b[j];
        o[r * c + j] = relu ? std::max(y, 0.0f) : y;
      }
    }
    ctx->save_for_backward({xhat, invstd, gamma, relu ? out : torch::Tensor()});
    ctx->saved_data["relu"] = relu;
    *mean_out = mean;
    *var_out = var;
    return out;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const torch::Tensor& xhat = saved[0];
    const torch::Tensor& invstd = saved[1];
    const torch::Tensor& gamma = saved[2];
    const bool relu = ctx->saved_data["relu"].toBool();
    torch::Tensor gout = grads[0].contiguous();
    const int64_t n = xhat.size(0), c = xhat.size(1);
    torch::Tensor dx = torch::empty({n, c}, torch::kFloat32);
    torch::Tensor dgamma = torch::zeros({c}, torch::kFloat32), dbeta = torch::zeros({c}, torch::kFloat32);
    const float* h = xhat.data_ptr<float>();
    const float* s = invstd.data_ptr<float>();
    const float* g = gamma.data_ptr<float>();
    const float* o = relu ? saved[3].data_ptr<float>() : nullptr;
    const float* go = gout.data_ptr<float>();
    float* d = dx.data_ptr<float>();
    float* dg = dgamma.data_ptr<float>();
    float* db = dbeta.data_ptr<float>();
    // The gradient past the ReLU goes into dx first, then becomes dx itself.
    std::vector<double> sb(static_cast<size_t>(c), 0.0), sg(static_cast<size_t>(c), 0.0);
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < c; ++j) {
        const int64_t i = r * c + j;
        const float gi = (o == nullptr || o[i] > 0.0f) ? go[i] : 0.0f;
        d[i] = gi;
        sb[j] += gi;
        sg[j] += static_cast<double>(gi) * h[i];
      }
    }
    for (int64_t j = 0; j < c; ++j) {
      db[j] = static_cast<float>(sb[j]);
      dg[j] = static_cast<float>(sg[j]);
    }
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < c; ++j) {
        const int64_t i = r * c + j;
        d[i] = g[j] * s[j] * (d[i] - (db[j] + h[i] * dg[j]) * inv_n);
      }
    }
    return {dx, dgamma, dbeta, torch::Tensor(), torch::Tensor(), torch::Tensor(), torch::Tensor()};
  }
};

bool plain_float(const torch::Tensor& t) {
  return t.device().is_cpu() && t.scalar_type() == torch::kFloat32 && t.is_contiguous();
}

}  // namespace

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

torch::Tensor BatchNormalizationImpl::forward(const torch::Tensor& inputs, bool training, bool relu) {
  torch::Tensor out = normalize(inputs, training, relu);
  return relu && !fused_relu_ ? torch::relu(out) : out;
}

torch::Tensor BatchNormalizationImpl::normalize(const torch::Tensor& inputs, bool training, bool relu) {
  fused_relu_ = false;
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
  if (rows.size(0) > 1 && flat && plain_float(rows) && plain_float(gamma) && plain_float(beta) &&
      plain_float(moving_mean) && plain_float(moving_variance)) {
    torch::Tensor mean, var;
    torch::Tensor out = FusedBatchNorm::apply(rows, gamma, beta, eps, relu, &mean, &var);
    fused_relu_ = relu;
    // Keras' rule for both moving statistics, the variance the biased one normalised with.
    float* mm = moving_mean.data_ptr<float>();
    float* mv = moving_variance.data_ptr<float>();
    const float* bm = mean.data_ptr<float>();
    const float* bv = var.data_ptr<float>();
    const float keep = static_cast<float>(momentum), take = static_cast<float>(1.0 - momentum);
    for (int64_t j = 0; j < n; ++j) {
      mm[j] = mm[j] * keep + bm[j] * take;
      mv[j] = mv[j] * keep + bv[j] * take;
    }
    moving_mean.unsafeGetTensorImpl()->bump_version();
    moving_variance.unsafeGetTensorImpl()->bump_version();
    return out;
  }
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

torch::Tensor BatchNormImpl::forward_relu(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  return bn->forward(inputs, training(), /*relu=*/true);
}

}  // namespace orvane::core::nn
