// The linear projection: the shortcut of a residual block whose widths differ.
#pragma once

#include "core/nn/transformation.h"

namespace orvane::core::nn {

struct LinearTransformationOptions {
  LinearTransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(std::string, name);
  TORCH_ARG(int64_t, input_size);
  TORCH_ARG(int64_t, output_size);
};

// inputs (..., input_size) times "weight" (input_size, output_size), Glorot normal, no bias; the
// weight is registered for regularisation.
class LinearTransformationImpl : public Layer<LinearTransformationImpl, LinearTransformationOptions> {
 public:
  explicit LinearTransformationImpl(LinearTransformationOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;

  torch::Tensor weight;
};
TORCH_MODULE(LinearTransformation);

// x (..., n) @ w (n, m) -> (..., m): the product over the last axis, keeping the leading axes.
torch::Tensor matmul_last(const torch::Tensor& x, const torch::Tensor& w,
                          const torch::Tensor& bias = {});

}  // namespace orvane::core::nn
