// The modulation layer: inputs * scale(condition) + offset(condition), entry by entry, with scale
// and offset two linear maps of the condition (dense layers without bias, normalisation or
// activation).
#pragma once

#include "core/nn/dense.h"

namespace orvane::core::nn {

struct ModulationTransformationOptions {
  ModulationTransformationOptions(std::string name, int64_t input_size, int64_t condition_size)
      : name_(std::move(name)), input_size_(input_size), condition_size_(condition_size) {}
  int64_t output_size() const { return input_size_; }
  TORCH_ARG(std::string, name);
  // Width of the tensor to modulate, and of the output.
  TORCH_ARG(int64_t, input_size);
  // Width of the condition.
  TORCH_ARG(int64_t, condition_size);
};

// Sub-layers registered in this order: "offset", then "scale", each a weight of
// (condition_size, input_size).
class ModulationTransformationImpl
    : public Layer<ModulationTransformationImpl, ModulationTransformationOptions> {
 public:
  explicit ModulationTransformationImpl(ModulationTransformationOptions options);
  void reset() override;
  torch::Tensor modulate(const torch::Tensor& inputs, const torch::Tensor& condition);

  DenseTransformation offset{nullptr}, scale{nullptr};
};
TORCH_MODULE(ModulationTransformation);

}  // namespace orvane::core::nn
