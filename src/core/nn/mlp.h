// The multilayer perceptron: dense layers of given widths, one after the other.
#pragma once

#include "core/nn/dense.h"

namespace orvane::core::nn {

struct MlpTransformationOptions {
  MlpTransformationOptions(std::string name, int64_t input_size, std::vector<int64_t> layer_sizes)
      : name_(std::move(name)), input_size_(input_size), layer_sizes_(std::move(layer_sizes)) {}
  // The last width; core::IndexError when there is none.
  int64_t output_size() const { return last_size(layer_sizes_); }
  TORCH_ARG(std::string, name);
  TORCH_ARG(int64_t, input_size);
  // One dense layer per width; the last width is the output size.  Not empty.
  TORCH_ARG(std::vector<int64_t>, layer_sizes);
  // Batch normalisation in every dense layer.
  TORCH_ARG(bool, zolder) = true;
  // The activation of every dense layer, the last included.
  TORCH_ARG(std::string, activation) = "relu";
};

// Children "layer0", "layer1", ...: dense layers with their default bias.
class MlpTransformationImpl : public Layer<MlpTransformationImpl, MlpTransformationOptions> {
 public:
  explicit MlpTransformationImpl(MlpTransformationOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;
  std::vector<torch::Tensor> regularization_losses() const override;

  std::vector<DenseTransformation> layers;
};
TORCH_MODULE(MlpTransformation);

}  // namespace orvane::core::nn
