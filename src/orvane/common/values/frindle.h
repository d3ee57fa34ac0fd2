// The frame kernel's adapter for the continuous value, for the C++ of any module that builds a
// core::nn::FrameKernel from the library's values.
#pragma once

#include <memory>
#include <utility>

#include "core/nn/frindle.h"
#include "orvane/common/values/continuous.h"

namespace orvane::common::values::frindle {

class ContinuousKernel : public core::nn::ValueKernel {
 public:
  explicit ContinuousKernel(std::shared_ptr<continuous::ContinuousValue> value)
      : value_(std::move(value)) {}
  int64_t learned_input_size() const override { return 1; }
  int64_t learned_output_size() const override { return 1; }
  torch::Tensor unify_inputs(const torch::Tensor& xs) const override {
    return continuous::ContinuousValue::unify_inputs(xs);
  }
  torch::Tensor output_tensors(const torch::Tensor& y, bool) const override {
    return continuous::ContinuousValue::output_tensors(y);
  }
  torch::Tensor pass_x_to_y(const torch::Tensor& xs) const override {
    return continuous::ContinuousValue::pass_x_to_y(xs);
  }
  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const override {
    return value_->loss(y, xs);
  }
  // A number is its output itself: nothing is drawn.
  bool draws_rows() const override { return true; }
  void draw(const torch::Tensor& y, const at::Generator&, torch::Tensor& out) const override {
    out.copy_(continuous::ContinuousValue::output_tensors(y));
  }
  bool is_number() const override { return true; }
  bool packed(core::nn::PackedColumn& out) const override {
    out.kind = core::nn::PackedColumn::Kind::Continuous;
    out.weight = value_->weight();
    return true;
  }

 private:
  std::shared_ptr<continuous::ContinuousValue> value_;
};

}  // namespace orvane::common::values::frindle
