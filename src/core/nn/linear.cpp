// The linear projection, and the product over the last axis that every dense map uses.
#include "core/nn/linear.h"

#include "core/nn/pergrad.h"

namespace orvane::core::nn {

torch::Tensor matmul_last(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& bias) {
  // All leading rows one under the other; the result keeps the input's own leading axes, so two-
  // and three-axis inputs alike come back with their shape.
  // The row count is computed, not inferred: a reshape to (-1, 0) would be ambiguous for a
  // layer of no input features.
  if (x.dim() == 2) {
    torch::Tensor y = bias.defined() ? torch::addmm(bias, x, w) : torch::mm(x, w);
    if (PerExampleTape* tape = PerExampleTape::current()) tape->product(w, bias, x, y);
    return y;
  }
  if (PerExampleTape* tape = PerExampleTape::current()) tape->unsupported();
  std::vector<int64_t> shape = x.sizes().vec();
  int64_t count = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) count *= shape[i];
  torch::Tensor rows = x.reshape({count, w.size(0)});
  torch::Tensor y = bias.defined() ? torch::addmm(bias, rows, w) : torch::mm(rows, w);
  shape.back() = w.size(1);
  return y.view(shape);
}

LinearTransformationImpl::LinearTransformationImpl(LinearTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void LinearTransformationImpl::reset() {
  clear_registrations();
  weight = add_weight("weight", {options.input_size(), options.output_size()},
                      Initializer::named("glorot-normal"));
  add_regularization_weights(weight);
}

torch::Tensor LinearTransformationImpl::forward(const torch::Tensor& inputs) {
  check_last_axis(*this, inputs, input_size());
  return matmul_last(inputs, weight);
}

}  // namespace orvane::core::nn
