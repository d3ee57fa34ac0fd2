// Batch normalisation over the last axis with Keras' rule: batch mean and biased batch variance
// in training, moving statistics otherwise, and moving <- moving - (moving - batch) * (1 - momentum).
#pragma once

#include "core/nn/transformation.h"

namespace orvane::core::nn {

struct BatchNormalizationOptions {
  explicit BatchNormalizationOptions(int64_t num_features) : num_features_(num_features) {}
  // Width of the last axis.
  TORCH_ARG(int64_t, num_features);
  // Share of the old moving statistics kept at each training call.
  TORCH_ARG(double, momentum) = 0.99;
  // Added to the variance before its square root divides.
  TORCH_ARG(double, epsilon) = 1e-6;
};

// The small op behind BatchNorm: "gamma" (ones) and "beta" (zeros) are trained, "moving_mean"
// (zeros) and "moving_variance" (ones) are buffers, registered in this order.  It always centres
// (adds beta) and scales (multiplies by gamma).
class BatchNormalizationImpl : public torch::nn::Cloneable<BatchNormalizationImpl> {
 public:
  // The initialisers of the four vectors, by name (see init.h).
  static constexpr const char* kGammaInitializer = "ones";
  static constexpr const char* kBetaInitializer = "zeros";
  static constexpr const char* kMovingMeanInitializer = "zeros";
  static constexpr const char* kMovingVarianceInitializer = "ones";

  explicit BatchNormalizationImpl(BatchNormalizationOptions options);
  void reset() override;
  // With `relu`, max(0, .) of the result, in the same pass when training.
  torch::Tensor forward(const torch::Tensor& inputs, bool training, bool relu = false);
  // moving <- moving * momentum + (1 / invstd^2 - eps) * (1 - momentum): the unbiased variance is
  // not what the fused kernel would move, so the biased one it normalised with is moved here.
  void update_moving_variance(const torch::Tensor& invstd, double momentum, double eps);

  BatchNormalizationOptions options;
  torch::Tensor gamma, beta, moving_mean, moving_variance;

 private:
  // The normalisation; `fused` tells whether it applied the ReLU itself.  (Generation calls a
  // layer from several threads at once: no state of the call is kept in the layer.)
  torch::Tensor normalize(const torch::Tensor& inputs, bool training, bool relu, bool& fused);
};
TORCH_MODULE(BatchNormalization);

struct BatchNormOptions {
  explicit BatchNormOptions(int64_t input_size) : input_size_(input_size) {}
  int64_t output_size() const { return input_size_; }
  TORCH_ARG(int64_t, input_size);
  TORCH_ARG(std::string, name) = "zolder";
};

// The network layer over the op ("bn"); output size equals input size.
class BatchNormImpl : public Layer<BatchNormImpl, BatchNormOptions> {
 public:
  explicit BatchNormImpl(BatchNormOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;
  // The normalised inputs through a ReLU, fused with the normalisation.
  torch::Tensor forward_relu(const torch::Tensor& inputs);

  BatchNormalization bn{nullptr};
};
TORCH_MODULE(BatchNorm);

}  // namespace orvane::core::nn
