#include "core/nn/lstm.h"

#include "core/tensor.h"

namespace orvane::core::nn {

void LstmCellImpl::reset() {
  kernel = register_parameter("kernel", Initializer::named("glorot-uniform")({input_size, 4 * units}));
  torch::Tensor recurrent = torch::empty({units, 4 * units});
  if (units > 0) torch::nn::init::orthogonal_(recurrent);  // libtorch divides by the row count
  recurrent_kernel = register_parameter("recurrent_kernel", recurrent);
  torch::Tensor b = torch::zeros({4 * units});
  b.narrow(0, units, units).fill_(1.0);  // Keras' unit forget bias
  bias = register_parameter("bias", b);
}

namespace {

// libtorch's fused kernel over Keras' layout: its input and recurrent weights are the transposed
// kernels, its second bias is zero.
void append_params(std::vector<torch::Tensor>& to, const LstmCellImpl& cell) {
  to.push_back(cell.kernel.t());
  to.push_back(cell.recurrent_kernel.t());
  to.push_back(cell.bias);
  to.push_back(torch::zeros_like(cell.bias));
}

}  // namespace

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> lstm_sequence(const LstmCellImpl& cell, const torch::Tensor& x,
                                                                      const torch::Tensor& h0, const torch::Tensor& c0) {
  torch::Tensor zeros;
  if (!h0.defined() || !c0.defined()) zeros = torch::zeros({x.size(0), cell.units}, x.options());
  std::vector<torch::Tensor> hx{(h0.defined() ? h0 : zeros).unsqueeze(0), (c0.defined() ? c0 : zeros).unsqueeze(0)};
  std::vector<torch::Tensor> params;
  append_params(params, cell);
  auto [out, h, c] = torch::lstm(x, hx, params, /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0,
                                 /*train=*/false, /*bidirectional=*/false, /*batch_first=*/true);
  return {out, h.squeeze(0), c.squeeze(0)};
}

void BidirectionalLstmImpl::reset() {
  forward_layer = register_module("forward_layer", LstmCell(input_size, units));
  backward_layer = register_module("backward_layer", LstmCell(input_size, units));
}

torch::Tensor BidirectionalLstmImpl::run(const torch::Tensor& x, const std::vector<torch::Tensor>& states) const {
  std::vector<torch::Tensor> hx;
  if (states.size() == 4) {
    hx = {torch::stack({states[0], states[2]}), torch::stack({states[1], states[3]})};
  } else {
    torch::Tensor zeros = torch::zeros({2, x.size(0), units}, x.options());
    hx = {zeros, zeros};
  }
  std::vector<torch::Tensor> params;
  append_params(params, *forward_layer);
  append_params(params, *backward_layer);
  return std::get<0>(torch::lstm(x, hx, params, /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0,
                                 /*train=*/false, /*bidirectional=*/true, /*batch_first=*/true));
}

LstmTransformationImpl::LstmTransformationImpl(LstmTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void LstmTransformationImpl::reset() {
  clear_registrations();
  units = options.return_state() ? options.output_size() / 2 : options.output_size();
  lstm = register_module("lstm", LstmCell(options.input_size(), units, options.return_sequences()));
}

torch::Tensor LstmTransformationImpl::forward(const torch::Tensor& inputs) {
  LstmResult r = run(inputs, {}, {});
  return r.state.defined() && !r.outputs.defined() ? r.state : r.outputs;
}

void LstmTransformationImpl::check(const torch::Tensor& x, const torch::Tensor& ground_truth,
                                   const torch::Tensor& state) const {
  // libtorch's fused kernel trusts the ranks it is given: a state of the wrong rank ends the
  // process instead of raising.  Every shape is checked here first.
  if (x.dim() != 2 && x.dim() != 3) {
    throw ValueError("layer '" + name() + "' takes inputs of shape (batch, steps, " +
                     std::to_string(input_size()) + ") or (steps, " + std::to_string(input_size()) +
                     "), got shape " + shape_text(x.sizes()));
  }
  check_last_axis(*this, x, input_size());
  if (x.size(-2) == 0) {
    throw ValueError("layer '" + name() + "' takes inputs of at least one step, got shape " +
                     shape_text(x.sizes()));
  }
  if (ground_truth.defined() && ground_truth.sizes() != x.sizes()) {
    throw ValueError("ground_truth must have the shape of inputs, " + shape_text(x.sizes()) +
                     ", got " + shape_text(ground_truth.sizes()));
  }
  if (state.defined()) {
    std::vector<int64_t> expected{2 * units};
    if (x.dim() == 3) expected.insert(expected.begin(), x.size(0));
    if (state.sizes() != at::IntArrayRef(expected)) {
      throw ValueError("state must have the shape " + shape_text(expected) +
                       " for inputs of shape " + shape_text(x.sizes()) + ", got " +
                       shape_text(state.sizes()));
    }
  }
}

LstmResult LstmTransformationImpl::run(torch::Tensor x, const torch::Tensor& ground_truth,
                                       const torch::Tensor& state) {
  check(x, ground_truth, state);
  // A single sequence is run as a batch of one and answered without the batch axis.
  bool single = x.dim() == 2;
  if (single) x = x.unsqueeze(0);
  if (ground_truth.defined()) {
    // Step 0 comes from the inputs and every later step from the ground truth, along the time
    // axis (axis 1 of the batch).
    torch::Tensor truth = (single ? ground_truth.unsqueeze(0) : ground_truth).to(x.scalar_type());
    x = torch::cat({x.narrow(1, 0, 1), truth.narrow(1, 1, x.size(1) - 1)}, 1);
  }
  std::vector<torch::Tensor> hx;
  if (state.defined()) {
    std::vector<torch::Tensor> halves = state.to(torch::kFloat32).split_with_sizes({units, units}, -1);
    for (torch::Tensor& half : halves) {
      if (single) half = half.unsqueeze(0);
      hx.push_back(half.unsqueeze(0));  // (layers, batch, units)
    }
  } else {
    torch::Tensor zeros = torch::zeros({1, x.size(0), units}, x.options());
    hx = {zeros, zeros};
  }
  // libtorch's fused kernel over Keras' layout: its input and recurrent weights are the
  // transposed kernels, its second bias is zero.
  auto [out, h, c] = torch::lstm(
      x, hx, {lstm->kernel.t(), lstm->recurrent_kernel.t(), lstm->bias, torch::zeros_like(lstm->bias)},
      /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false,
      /*bidirectional=*/false, /*batch_first=*/true);
  torch::Tensor outputs = options.return_sequences() ? out : out.select(1, out.size(1) - 1);
  torch::Tensor packed = torch::cat({h.squeeze(0), c.squeeze(0)}, 1);
  if (single) {
    outputs = outputs.squeeze(0);
    packed = packed.squeeze(0);
  }
  if (options.return_state()) return {packed, {}};
  if (options.return_state_and_x()) return {packed, outputs};
  return {{}, outputs};
}

}  // namespace orvane::core::nn
