#include "core/nn/init.h"

#include <cmath>

#include "core/kernel_error.h"
#include "core/tensor.h"

namespace orvane::core::nn {

namespace {

// The table, in the order messages list it.
const char* const kNames[] = {"glorot-normal", "glorot-uniform", "zeros", "ones",
                              "orthogonal-small"};

// Keras' fans: a vector counts its length both ways, a kernel of more than two axes multiplies
// its two last axes by the receptive field.
std::pair<double, double> fans(at::IntArrayRef shape) {
  if (shape.empty()) return {1.0, 1.0};
  if (shape.size() == 1) return {double(shape[0]), double(shape[0])};
  if (shape.size() == 2) return {double(shape[0]), double(shape[1])};
  double receptive = 1.0;
  for (size_t i = 0; i + 2 < shape.size(); ++i) receptive *= double(shape[i]);
  return {shape[shape.size() - 2] * receptive, shape[shape.size() - 1] * receptive};
}

}  // namespace

Initializer Initializer::named(const std::string& name) {
  for (const char* n : kNames) {
    if (name == n) return Initializer(name);
  }
  throw ValueError("unknown initializer " + name);
}

std::vector<std::string> Initializer::names() { return {std::begin(kNames), std::end(kNames)}; }

void truncated_normal_(torch::Tensor& t, double stddev) {
  // Inverse-CDF sampling: uniform draws between the CDF values at -2 and 2, mapped back.
  torch::NoGradGuard no_grad;
  const double lo = 0.5 * (1.0 + std::erf(-2.0 / std::sqrt(2.0)));
  const double hi = 0.5 * (1.0 + std::erf(2.0 / std::sqrt(2.0)));
  t.uniform_(2.0 * lo - 1.0, 2.0 * hi - 1.0);
  t.erfinv_().mul_(stddev * std::sqrt(2.0)).clamp_(-2.0 * stddev, 2.0 * stddev);
}

torch::Tensor Initializer::operator()(at::IntArrayRef shape) const {
  for (int64_t d : shape) {
    if (d < 0) throw ValueError("a shape holds no negative sizes, got " + shape_text(shape));
  }
  torch::NoGradGuard no_grad;
  torch::Tensor t = torch::empty(shape, torch::kFloat32);
  // Nothing to draw; libtorch's orthogonal fill divides by the row count.
  if (t.numel() == 0) return t;
  if (name_ == "zeros") return t.zero_();
  if (name_ == "ones") return t.fill_(1.0);
  auto [fan_in, fan_out] = fans(shape);
  if (name_ == "glorot-normal") {
    // The standard deviation of the normal truncated at two deviations is 0.8796 of the untruncated
    // one; Keras divides it out so that the variance is 2 / (fan_in + fan_out).
    truncated_normal_(t, std::sqrt(2.0 / (fan_in + fan_out)) / 0.87962566103423978);
    return t;
  }
  if (name_ == "glorot-uniform") {
    double limit = std::sqrt(6.0 / (fan_in + fan_out));
    return t.uniform_(-limit, limit);
  }
  // orthogonal-small: an orthogonal matrix scaled down, so that embeddings start near zero.
  if (t.dim() < 2) return t.normal_(0.0, 0.01);
  return torch::nn::init::orthogonal_(t, 0.01);
}

}  // namespace orvane::core::nn
