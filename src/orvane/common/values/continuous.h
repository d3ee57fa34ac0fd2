// The continuous learned value's tensor work, shared with the decomposed value, which holds two
// of them.  Missing entries are NaN throughout.
#pragma once

#include <torch/extension.h>

#include <memory>
#include <string>

#include "core/kernel_error.h"
#include "core/nn/value.h"
#include "core/tensor.h"

namespace orvane::common::values::continuous {

class ContinuousValue : public core::nn::Value {
 public:
  ContinuousValue(std::string layer_name, std::string name, double weight)
      : Value(std::move(layer_name), name), weight_(weight),
        loss_metric_(std::make_shared<core::nn::Mean>(name + "-loss")) {}

  double weight() const { return weight_; }
  const std::shared_ptr<core::nn::Mean>& loss_metric() const { return loss_metric_; }

  // A missing entry becomes a standard-normal draw of libtorch's global generator, so the
  // network never sees NaN and cannot learn the position of the gaps from a constant.  Columns
  // are float32, as the noise and the network are: another element type is a TypeError.
  static torch::Tensor unify_inputs(const torch::Tensor& xs) {
    core::check_dtype(xs, "xs", torch::kFloat32);
    torch::Tensor noise = torch::randn_like(xs);
    return torch::where(torch::isnan(xs), noise, xs).unsqueeze(-1);
  }

  static torch::Tensor output_tensors(const torch::Tensor& y) { return y.reshape({-1}); }
  static torch::Tensor pass_x_to_y(const torch::Tensor& xs) { return xs.reshape({-1, 1}); }

  // weight * (y - x)^2 per row, never reduced; both float32.  A missing target costs exactly 0 and gives `y` a
  // gradient of exactly 0: target and prediction are both masked before the difference, so
  // nothing of the row (a NaN target, or an infinite or NaN prediction) reaches the gradient.
  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const {
    core::check_dtype(y, "y", torch::kFloat32);
    core::check_dtype(xs, "xs", torch::kFloat32);
    // Broadcasting would silently pair every prediction with every target otherwise.
    if (y.dim() == 0 || y.size(-1) != 1 || y.sizes().slice(0, y.dim() - 1) != xs.sizes()) {
      throw core::ValueError(
          "y must have the shape of xs followed by an axis of 1 entry, got y of shape " +
          core::shape_text(y.sizes()) + " and xs of shape " + core::shape_text(xs.sizes()));
    }
    torch::Tensor missing = torch::isnan(xs);
    torch::Tensor target = torch::where(missing, torch::zeros_like(xs), xs);
    torch::Tensor prediction = y.squeeze(-1);
    prediction = torch::where(missing, torch::zeros_like(prediction), prediction);
    return weight_ * (prediction - target).pow(2);
  }

 private:
  double weight_;
  std::shared_ptr<core::nn::Mean> loss_metric_;
};

}  // namespace orvane::common::values::continuous
