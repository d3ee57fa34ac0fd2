// The Gaussian head and encoder: layers that give the mean and the standard deviation of a
// diagonal Gaussian per output unit.  The categorical values, the variational encoding and the
// state-space engine compose them.
#pragma once

#include <utility>

#include "core/nn/dense.h"
#include "core/nn/mlp.h"

namespace orvane::core::nn {

struct GaussianTransformationOptions {
  GaussianTransformationOptions(int64_t input_size, int64_t output_size)
      : input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(int64_t, input_size);
  // Units of the Gaussian.
  TORCH_ARG(int64_t, output_size);
  TORCH_ARG(std::string, name) = "gaussian-transformation";
};

// Sub-layers "mean" (activation "none") and "stddev" (softplus / ln 2, so a zero pre-activation
// gives exactly 1), both dense without normalisation and with a bias, in this order.
class GaussianTransformationImpl : public Layer<GaussianTransformationImpl, GaussianTransformationOptions> {
 public:
  explicit GaussianTransformationImpl(GaussianTransformationOptions options);
  void reset() override;
  // (mu, sigma), each of the input's leading axes and output_size units.
  std::pair<torch::Tensor, torch::Tensor> gaussian(const torch::Tensor& inputs);
  // A pair has no single tensor: native callers use `gaussian`.
  torch::Tensor forward(const torch::Tensor& inputs) override { throw NotImplementedError(); }
  std::vector<torch::Tensor> regularization_losses() const override;

  DenseTransformation mean{nullptr}, stddev{nullptr};
};
TORCH_MODULE(GaussianTransformation);

struct GaussianEncoderOptions {
  GaussianEncoderOptions(int64_t input_size, int64_t output_size, int64_t capacity,
                         int64_t num_layers)
      : input_size_(input_size), output_size_(output_size), capacity_(capacity),
        num_layers_(num_layers) {}
  TORCH_ARG(int64_t, input_size);
  // Units of the Gaussian.
  TORCH_ARG(int64_t, output_size);
  // Width of every perceptron layer.
  TORCH_ARG(int64_t, capacity);
  // Number of perceptron layers; at least 1.
  TORCH_ARG(int64_t, num_layers);
  TORCH_ARG(std::string, name) = "gaussian-encoder";
};

// Sub-layers "network" (a perceptron "mlp-encoder" of num_layers "relu" layers of capacity
// units, no normalisation), then "gaussian" (a head from capacity to output_size units).
class GaussianEncoderImpl : public Layer<GaussianEncoderImpl, GaussianEncoderOptions> {
 public:
  explicit GaussianEncoderImpl(GaussianEncoderOptions options);
  void reset() override;
  std::pair<torch::Tensor, torch::Tensor> gaussian_of(const torch::Tensor& inputs);
  torch::Tensor forward(const torch::Tensor& inputs) override { throw NotImplementedError(); }
  std::vector<torch::Tensor> regularization_losses() const override;

  MlpTransformation network{nullptr};
  GaussianTransformation gaussian{nullptr};
};
TORCH_MODULE(GaussianEncoder);

}  // namespace orvane::core::nn
