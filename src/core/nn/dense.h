// The dense layer: affine map over the last axis, optional batch normalisation, activation.
#pragma once

#include "core/nn/zolder.h"

namespace orvane::core::nn {

// The dense layer's activations, looked up by name at construction and applied at every call;
// a name outside the table is kept and fails each call with NotImplementedError.
// The last of a layer's widths: its output width.  core::IndexError for an empty list.
int64_t last_size(const std::vector<int64_t>& sizes);

enum class Activation { None, Relu, LeakyRelu, Softplus, Tanh, Unknown };
Activation dense_activation(const std::string& name);
// softplus divided by ln 2 (so that 0 maps to 1), leaky ReLU with slope 0.2.
torch::Tensor activate(Activation activation, const torch::Tensor& x);

struct DenseTransformationOptions {
  DenseTransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(std::string, name);
  TORCH_ARG(int64_t, input_size);
  TORCH_ARG(int64_t, output_size);
  // Adds "bias"; without effect when zolder is on (the normalisation's offset takes its place).
  TORCH_ARG(bool, bias) = true;
  // Batch-normalises the affine map's result.
  TORCH_ARG(bool, zolder) = true;
  TORCH_ARG(std::string, activation) = "relu";
};

// Registered in this order: child "zolder" (or none), "weight" (input_size, output_size, Glorot
// normal), "bias" (output_size, zeros; undefined without use_bias).  weight and bias are the
// regularised variables.
class DenseTransformationImpl : public Layer<DenseTransformationImpl, DenseTransformationOptions> {
 public:
  explicit DenseTransformationImpl(DenseTransformationOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;

  bool use_bias = false;
  BatchNorm zolder{nullptr};
  torch::Tensor weight, bias;

 private:
  Activation activation_ = Activation::Unknown;
};
TORCH_MODULE(DenseTransformation);

}  // namespace orvane::core::nn
