// Batch normalisation over the last axis, and the layer that wraps it.
#include "core/nn/zolder.h"

#include "core/nn/pergrad.h"
#include "core/nn/training.h"

#include <algorithm>
#ifdef __SSE2__
#include <immintrin.h>
#endif
#include <cmath>
#include <vector>

namespace orvane::core::nn {

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// The row loops of the fused normalisation, as functions of restrict-qualified rows so that the
// compiler vectorises them (inside the autograd function it could not tell the buffers apart).
// max(x, 0) and the gradient where the output is positive, in SSE where there is SSE: the
// compiler leaves both as branches, which a ReLU's signs mispredict half the time.
void relu_row(float* __restrict o, int64_t c) {
  int64_t j = 0;
#ifdef __SSE2__
  const __m128 zero = _mm_setzero_ps();
  for (; j + 4 <= c; j += 4) _mm_storeu_ps(o + j, _mm_max_ps(_mm_loadu_ps(o + j), zero));
#endif
  for (; j < c; ++j) o[j] = o[j] > 0.0f ? o[j] : 0.0f;
}
void relu_gradient_row(const float* __restrict go, const float* __restrict o, float* __restrict d, int64_t c) {
  int64_t j = 0;
#ifdef __SSE2__
  const __m128 zero = _mm_setzero_ps();
  for (; j + 4 <= c; j += 4) {
    _mm_storeu_ps(d + j, _mm_and_ps(_mm_loadu_ps(go + j), _mm_cmpgt_ps(_mm_loadu_ps(o + j), zero)));
  }
#endif
  for (; j < c; ++j) d[j] = o[j] > 0.0f ? go[j] : 0.0f;
}
void add_row(float* __restrict acc, const float* __restrict x, int64_t c) {
  for (int64_t j = 0; j < c; ++j) acc[j] += x[j];
}
void add_square_row(float* __restrict acc, const float* __restrict x, const float* __restrict m, int64_t c) {
  for (int64_t j = 0; j < c; ++j) acc[j] += (x[j] - m[j]) * (x[j] - m[j]);
}
void normalize_row(const float* __restrict x, const float* __restrict m, const float* __restrict s,
                   const float* __restrict g, const float* __restrict b, float* __restrict h,
                   float* __restrict o, int64_t c, bool relu) {
  for (int64_t j = 0; j < c; ++j) {
    h[j] = (x[j] - m[j]) * s[j];
    o[j] = h[j] * g[j] + b[j];
  }
  if (relu) relu_row(o, c);
}
void gradient_sums_row(const float* __restrict go, const float* __restrict o, const float* __restrict h,
                       float* __restrict d, float* __restrict db, float* __restrict dg, int64_t c) {
  if (o != nullptr) {
    relu_gradient_row(go, o, d, c);
  } else {
    for (int64_t j = 0; j < c; ++j) d[j] = go[j];
  }
  for (int64_t j = 0; j < c; ++j) {
    db[j] += d[j];
    dg[j] += d[j] * h[j];
  }
}
void scale_row(float* __restrict d, const float* __restrict k, int64_t c) {
  for (int64_t j = 0; j < c; ++j) d[j] *= k[j];
}
void input_gradient_row(const float* __restrict h, const float* __restrict k, const float* __restrict a,
                        const float* __restrict bb, float* __restrict d, int64_t c) {
  for (int64_t j = 0; j < c; ++j) d[j] = k[j] * (d[j] - a[j] - h[j] * bb[j]);
}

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
    const float* __restrict xd = x.data_ptr<float>();
    const float* __restrict g = gamma.data_ptr<float>();
    const float* __restrict b = beta.data_ptr<float>();
    float* __restrict m = mean.data_ptr<float>();
    float* __restrict v = var.data_ptr<float>();
    float* __restrict s = invstd.data_ptr<float>();
    float* __restrict h = xhat.data_ptr<float>();
    float* __restrict o = out.data_ptr<float>();
    // Row by row, every feature at once: the loops run along the contiguous axis.
    for (int64_t r = 0; r < n; ++r) add_row(m, xd + r * c, c);
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int64_t j = 0; j < c; ++j) m[j] *= inv_n;
    for (int64_t r = 0; r < n; ++r) add_square_row(v, xd + r * c, m, c);
    for (int64_t j = 0; j < c; ++j) {
      v[j] *= inv_n;
      s[j] = 1.0f / std::sqrt(v[j] + static_cast<float>(eps));
    }
    for (int64_t r = 0; r < n; ++r) normalize_row(xd + r * c, m, s, g, b, h + r * c, o + r * c, c, relu);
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
    torch::Tensor factors = torch::empty({3, c}, torch::kFloat32);
    const float* __restrict h = xhat.data_ptr<float>();
    const float* __restrict s = invstd.data_ptr<float>();
    const float* __restrict g = gamma.data_ptr<float>();
    const float* __restrict o = relu ? saved[3].data_ptr<float>() : nullptr;
    const float* __restrict go = gout.data_ptr<float>();
    float* __restrict d = dx.data_ptr<float>();
    float* __restrict dg = dgamma.data_ptr<float>();
    float* __restrict db = dbeta.data_ptr<float>();
    // The gradient past the ReLU goes into dx first, then becomes dx itself.
    for (int64_t r = 0; r < n; ++r) {
      gradient_sums_row(go + r * c, o == nullptr ? nullptr : o + r * c, h + r * c, d + r * c, db, dg, c);
    }
    float* __restrict k = factors.data_ptr<float>();
    float* __restrict a = k + c;
    float* __restrict bb = k + 2 * c;
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int64_t j = 0; j < c; ++j) {
      k[j] = g[j] * s[j];
      a[j] = db[j] * inv_n;
      bb[j] = dg[j] * inv_n;
    }
    for (int64_t r = 0; r < n; ++r) input_gradient_row(h + r * c, k, a, bb, d + r * c, c);
    return {dx, dgamma, dbeta, torch::Tensor(), torch::Tensor(), torch::Tensor(), torch::Tensor()};
  }
};

// Normalisation by fixed statistics where no gradient is wanted (generation, inference without a
// tape): the same arithmetic as FixedBatchNorm's, without the normalised inputs it keeps for its
// backward pass (a third buffer written per call, a tenth of a million-row generation).
torch::Tensor fixed_normalize(const torch::Tensor& x, const torch::Tensor& gamma, const torch::Tensor& beta,
                              const torch::Tensor& mean, const torch::Tensor& variance, double eps, bool relu) {
  const int64_t n = x.size(0), c = x.size(1);
  std::vector<float> s(static_cast<size_t>(c));
  const float* v = variance.data_ptr<float>();
  for (int64_t j = 0; j < c; ++j) s[j] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(v[j]) + eps));
  torch::Tensor out = torch::empty({n, c}, torch::kFloat32);
  const float* __restrict xd = x.data_ptr<float>();
  const float* __restrict m = mean.data_ptr<float>();
  const float* __restrict g = gamma.data_ptr<float>();
  const float* __restrict b = beta.data_ptr<float>();
  const float* __restrict k = s.data();
  float* __restrict o = out.data_ptr<float>();
  for (int64_t r = 0; r < n; ++r) {
    const float* __restrict xr = xd + r * c;
    float* __restrict orow = o + r * c;
    for (int64_t j = 0; j < c; ++j) orow[j] = ((xr[j] - m[j]) * k[j]) * g[j] + b[j];
    if (relu) relu_row(orow, c);
  }
  return out;
}

// The same by fixed (moving) statistics, as inference and a private step's batched pass use it:
// one pass each way instead of libtorch's normalisation, its ReLU and their two backward passes.
struct FixedBatchNorm : torch::autograd::Function<FixedBatchNorm> {
  static torch::Tensor forward(AutogradContext* ctx, const torch::Tensor& x, const torch::Tensor& gamma,
                               const torch::Tensor& beta, const torch::Tensor& mean, const torch::Tensor& variance,
                               double eps, bool relu) {
    const int64_t n = x.size(0), c = x.size(1);
    torch::Tensor invstd = torch::empty({c}, torch::kFloat32);
    torch::Tensor xhat = torch::empty({n, c}, torch::kFloat32), out = torch::empty({n, c}, torch::kFloat32);
    float* s = invstd.data_ptr<float>();
    const float* v = variance.data_ptr<float>();
    for (int64_t j = 0; j < c; ++j) s[j] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(v[j]) + eps));
    const float* xd = x.data_ptr<float>();
    const float* m = mean.data_ptr<float>();
    const float* g = gamma.data_ptr<float>();
    const float* b = beta.data_ptr<float>();
    float* h = xhat.data_ptr<float>();
    float* o = out.data_ptr<float>();
    for (int64_t r = 0; r < n; ++r) normalize_row(xd + r * c, m, s, g, b, h + r * c, o + r * c, c, relu);
    ctx->save_for_backward({xhat, invstd, gamma, relu ? out : torch::Tensor()});
    ctx->saved_data["relu"] = relu;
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
    torch::Tensor k = gamma.detach().contiguous() * invstd;
    const float* h = xhat.data_ptr<float>();
    const float* o = relu ? saved[3].data_ptr<float>() : nullptr;
    const float* go = gout.data_ptr<float>();
    const float* kd = k.data_ptr<float>();
    float* d = dx.data_ptr<float>();
    for (int64_t r = 0; r < n; ++r) {
      gradient_sums_row(go + r * c, o == nullptr ? nullptr : o + r * c, h + r * c, d + r * c,
                        dbeta.data_ptr<float>(), dgamma.data_ptr<float>(), c);
      scale_row(d + r * c, kd, c);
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
  bool fused = false;
  torch::Tensor out = normalize(inputs, training, relu, fused);
  return relu && !fused ? torch::relu(out) : out;
}

torch::Tensor BatchNormalizationImpl::normalize(const torch::Tensor& inputs, bool training, bool relu, bool& fused) {
  const int64_t n = options.num_features();
  const double eps = options.epsilon();
  // Two-axis inputs are the rows already; a reshape and a view would add an operation each way.
  const bool flat = inputs.dim() == 2;
  torch::Tensor rows = flat ? inputs : inputs.reshape({-1, n});
  if (!training) {
    const bool own = flat && plain_float(rows) && plain_float(gamma) && plain_float(beta) &&
                     plain_float(moving_mean) && plain_float(moving_variance);
    PerExampleTape* tape = PerExampleTape::current();
    torch::Tensor out;
    if (own && tape == nullptr && !torch::GradMode::is_enabled()) {
      out = fixed_normalize(rows, gamma, beta, moving_mean, moving_variance, eps, relu);
    } else {
      out = own ? FixedBatchNorm::apply(rows, gamma, beta, moving_mean, moving_variance, eps, relu)
                : torch::batch_norm(rows, gamma, beta, moving_mean, moving_variance, false, 0.0, eps, false);
    }
    fused = own && relu;
    if (tape != nullptr) {
      if (flat) tape->normalization(gamma, beta, rows, out, moving_mean, moving_variance, eps, fused);
      else tape->unsupported();
    }
    return flat ? out : out.view(inputs.sizes());
  }
  // Normalisation by the batch's own statistics mixes the rows: no per-row gradient.
  if (PerExampleTape* tape = PerExampleTape::current()) tape->unsupported();
  if (rows.size(0) == 0) return inputs.clone();  // no statistics to learn from an empty batch
  const double momentum = options.momentum();
  if (rows.size(0) > 1 && flat && plain_float(rows) && plain_float(gamma) && plain_float(beta) &&
      plain_float(moving_mean) && plain_float(moving_variance)) {
    torch::Tensor mean, var;
    torch::Tensor out = FusedBatchNorm::apply(rows, gamma, beta, eps, relu, &mean, &var);
    fused = relu;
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
