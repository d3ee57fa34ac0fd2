/*
 * Turns inputs into the mean and standard deviation of a Gaussian code, and draws new codes from a
 * standard normal. The base class holds the training step, from which it computes a warm-up
 * factor, and offers a divergence between diagonal Gaussians; its own encode and sample only
 * throw, so a subclass has to supply them. The variational subclass encodes through its Gaussian
 * child, while its sampling uses no learned weights. A default summary step must be set before
 * either is built.
 */
#include "core/nn/encoding.h"

#include "core/kernel_error.h"
#include "core/nn/summary.h"

namespace orvane::core::nn {

EncodingImpl::EncodingImpl(EncodingOptions options_)
    : options(std::move(options_)), global_step_(summary::get_step()) {
  if (!global_step_.defined()) {
    throw ValueError("encoding '" + options.name() +
                     "' has no training step to follow: no default summary step was set "
                     "(orvane.common.summary.set_step) before it was built");
  }
}

std::pair<torch::Tensor, torch::Tensor> EncodingImpl::encode(const torch::Tensor&) {
  throw NotImplementedError();
}

torch::Tensor EncodingImpl::sample(int64_t) { throw NotImplementedError(); }

torch::Tensor EncodingImpl::sample(int64_t, const at::Generator&) { throw NotImplementedError(); }

// Linear ramp from 0 to 1, read from the step's current value on each call. With t_start 100 and
// t_end 300, step 150 gives 50 / 200 = 0.25. Equal bounds never divide by zero: a step at the
// bound takes the first branch, a later one the last.
torch::Tensor EncodingImpl::increase_beta_multiplier(double t_start, double t_end) const {
  float step = static_cast<float>(global_step_.item<int64_t>());
  float start = static_cast<float>(t_start), end = static_cast<float>(t_end);
  float multiplier = step <= start ? 0.0f : step <= end ? (step - start) / (end - start) : 1.0f;
  torch::Tensor out = torch::tensor(multiplier, torch::kFloat32);
  summary::scalar("beta", out);
  return out;
}

// An undefined mu_2 or stddev_2 means 0 or 1, broadcast over the codes. Terms are summed over the
// last axis, then averaged over the others. One dimension with mean 1 and deviation 1 against the
// default gives 0.5 * (0 + 1) = 0.5.
torch::Tensor EncodingImpl::diagonal_normal_kl_divergence(const torch::Tensor& mu_1,
                                                          const torch::Tensor& stddev_1,
                                                          const torch::Tensor& mu_2,
                                                          const torch::Tensor& stddev_2) {
  torch::Tensor m2 = mu_2.defined() ? mu_2 : torch::zeros({1}, torch::kFloat32);
  torch::Tensor s2 = stddev_2.defined() ? stddev_2 : torch::ones({1}, torch::kFloat32);
  // The floor on both variances keeps the logarithm and the division finite when a deviation is 0.
  torch::Tensor cov_1 = torch::clamp_min(stddev_1.square(), 1e-6);
  torch::Tensor cov_2 = torch::clamp_min(s2.square(), 1e-6);
  torch::Tensor terms = torch::log(cov_2 / cov_1) + ((mu_1 - m2).square() + cov_1 - cov_2) / cov_2;
  return 0.5 * terms.sum(-1).mean();
}

VariationalEncodingImpl::VariationalEncodingImpl(EncodingOptions options_)
    : EncodingImpl(std::move(options_)) {
  gaussian = register_module(
      "gaussian", GaussianTransformation(GaussianTransformationOptions(input_size(), encoding_size())));
}

std::pair<torch::Tensor, torch::Tensor> VariationalEncodingImpl::encode(const torch::Tensor& x) {
  auto pair = gaussian->gaussian(x);
  summary::histogram("mean", pair.first);
  summary::histogram("stddev", pair.second);
  return pair;
}

torch::Tensor VariationalEncodingImpl::sample(int64_t n) {
  if (n < 0) throw ValueError("the number of codes must not be negative, got " + std::to_string(n));
  return torch::randn({n, encoding_size()}, torch::kFloat32);
}

// Takes its noise from the caller's generator instead of libtorch's default one; n = 0 gives an
// empty batch.
torch::Tensor VariationalEncodingImpl::sample(int64_t n, const at::Generator& generator) {
  if (n < 0) throw ValueError("the number of codes must not be negative, got " + std::to_string(n));
  return torch::randn({n, encoding_size()}, generator, torch::kFloat32);
}

std::vector<torch::Tensor> VariationalEncodingImpl::regularization_losses() const {
  return gaussian->regularization_losses();
}

}  // namespace orvane::core::nn
