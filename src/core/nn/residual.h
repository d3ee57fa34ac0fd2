// The residual block and the residual stack of blocks.
#pragma once

#include "core/nn/dense.h"
#include "core/nn/linear.h"

namespace orvane::core::nn {

// The block's output activations: the dense table without "none", softplus not rescaled.
Activation residual_activation(const std::string& name);
torch::Tensor activate_residual(Activation activation, const torch::Tensor& x);

struct ResidualTransformationOptions {
  ResidualTransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(std::string, name);
  TORCH_ARG(int64_t, input_size);
  TORCH_ARG(int64_t, output_size);
  // Dense layers in the block; the last maps input_size to output_size.
  TORCH_ARG(int64_t, depth) = 2;
  // Batch normalisation in every dense layer and on the block's output.
  TORCH_ARG(bool, zolder) = true;
  // Activation of the first depth - 1 dense layers and of the block's output.
  TORCH_ARG(std::string, activation) = "relu";
};

// Children "Dense_0" ... "Dense_<depth-1>", "idtransform" (only when the widths differ) and
// "zolder" (only with zolder), in this order.  The last dense layer keeps its default
// activation and takes the block's zolder, so that zolder off means no normalisation anywhere.
class ResidualTransformationImpl : public Layer<ResidualTransformationImpl, ResidualTransformationOptions> {
 public:
  explicit ResidualTransformationImpl(ResidualTransformationOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;
  std::vector<torch::Tensor> regularization_losses() const override;

  std::vector<DenseTransformation> layers;
  LinearTransformation identity_transformation{nullptr};
  BatchNorm bn{nullptr};

 private:
  Activation activation_ = Activation::Unknown;
};
TORCH_MODULE(ResidualTransformation);

// Depths given as none (2 for every block), one integer, or a sequence.
enum class DepthsGiven { None, Int, Sequence };

struct ResnetTransformationOptions {
  ResnetTransformationOptions(std::string name, int64_t input_size, std::vector<int64_t> layer_sizes)
      : name_(std::move(name)), input_size_(input_size), layer_sizes_(std::move(layer_sizes)) {}
  int64_t output_size() const { return last_size(layer_sizes_); }
  TORCH_ARG(std::string, name);
  TORCH_ARG(int64_t, input_size);
  // One block per width; the last width is the output size.  Not empty.
  TORCH_ARG(std::vector<int64_t>, layer_sizes);
  // The depth of every block when `depths` is empty.
  TORCH_ARG(int64_t, depth) = 2;
  // The depth of each block, indexed by position (entries beyond the blocks are ignored).
  TORCH_ARG(std::vector<int64_t>, depths);
  // How the caller gave the depths, for the configuration.
  TORCH_ARG(DepthsGiven, depths_given) = DepthsGiven::None;
  TORCH_ARG(bool, zolder) = true;
  TORCH_ARG(std::string, activation) = "relu";
};

// Children "ResidualLayer_0", "ResidualLayer_1", ...
class ResnetTransformationImpl : public Layer<ResnetTransformationImpl, ResnetTransformationOptions> {
 public:
  explicit ResnetTransformationImpl(ResnetTransformationOptions options);
  void reset() override;
  torch::Tensor forward(const torch::Tensor& inputs) override;
  std::vector<torch::Tensor> regularization_losses() const override;

  std::vector<ResidualTransformation> layers;
};
TORCH_MODULE(ResnetTransformation);

}  // namespace orvane::core::nn
