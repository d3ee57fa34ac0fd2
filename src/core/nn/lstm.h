// The LSTM layer: one recurrent layer with Keras' variables and initial values (kernel,
// recurrent kernel, one bias with the forget gate at 1; gates i, f, c, o), which can start from a
// packed (hidden, cell) state, hand its final state back in the same form and take all steps but
// the first from a ground truth.
#pragma once

#include <tuple>

#include "core/nn/transformation.h"

namespace orvane::core::nn {

struct LstmTransformationOptions {
  LstmTransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(std::string, name);
  // Features of one time step.
  TORCH_ARG(int64_t, input_size);
  // Width of the outputs, or of the packed state when return_state is set.
  TORCH_ARG(int64_t, output_size);
  // Return the packed final state instead of the outputs.
  TORCH_ARG(bool, return_state) = false;
  // Outputs for every step rather than the last one only.
  TORCH_ARG(bool, return_sequences) = true;
  // Return the pair (packed final state, outputs).
  TORCH_ARG(bool, return_state_and_x) = false;
};

// The recurrent layer's variables, in Keras' order and layout: "kernel" (input_size, 4 units),
// "recurrent_kernel" (units, 4 units), "bias" (4 units); the gate blocks of the last axis are
// input, forget, cell, output.  It always delivers its outputs and its final hidden and cell
// states; `return_sequences` says whether the outputs cover every step.
struct LstmCellImpl : torch::nn::Cloneable<LstmCellImpl> {
  LstmCellImpl(int64_t input_size, int64_t units, bool return_sequences = true)
      : input_size(input_size), units(units), return_sequences(return_sequences) {
    reset();
  }
  void reset() override;

  int64_t input_size;
  int64_t units;
  bool return_sequences;
  torch::Tensor kernel, recurrent_kernel, bias;
};
TORCH_MODULE(LstmCell);

struct LstmResult {
  torch::Tensor state;    // packed (h, c), or undefined
  torch::Tensor outputs;  // or undefined
};

// One fused pass of `cell` over x (batch, steps, input_size) from the states h0, c0 (batch,
// units; undefined: zeros): (outputs (batch, steps, units), final h, final c).  Keras' gates and
// layout; no checks of its own (the callers size their inputs).
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> lstm_sequence(const LstmCellImpl& cell, const torch::Tensor& x,
                                                                      const torch::Tensor& h0, const torch::Tensor& c0);

// The same pass as one autograd node with a hand-written backward, for training: the inputs of
// every step projected in one product, one small product and the gates per step, and backward the
// gradients of the inputs and of both kernels as one product each over the window.  `reverse`
// walks from the last step to the first (the outputs stay in step order).  x float32 (batch,
// steps >= 1, input_size); gradients for x, h0, c0 and the cell's three variables; no gradient
// of its own gradients.  lstm_sequence and BidirectionalLstm take it whenever gradients are
// recorded.
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> fused_lstm(const LstmCellImpl& cell, const torch::Tensor& x,
                                                                   const torch::Tensor& h0, const torch::Tensor& c0,
                                                                   bool reverse);

// The bidirectional LSTM: children "forward_layer" and "backward_layer", each an LstmCell of
// `units` units over the same input width (the forward direction's variables first, as Keras'
// wrapper orders them), run in one fused call; the outputs of every step are the two directions'
// hidden states joined on the last axis, forward first.
struct BidirectionalLstmImpl : torch::nn::Cloneable<BidirectionalLstmImpl> {
  BidirectionalLstmImpl(int64_t input_size, int64_t units) : input_size(input_size), units(units) { reset(); }
  void reset() override;
  // x (batch, steps, input_size); `states` empty (zeros) or four (batch, units) tensors: forward
  // hidden, forward cell, backward hidden, backward cell.  Gives (batch, steps, 2 units).
  torch::Tensor run(const torch::Tensor& x, const std::vector<torch::Tensor>& states = {}) const;

  int64_t input_size;
  int64_t units;
  LstmCell forward_layer{nullptr}, backward_layer{nullptr};
};
TORCH_MODULE(BidirectionalLstm);

// Child "lstm".  Units are output_size, or half of it with return_state (the packed state holds
// hidden and cell values side by side; an odd output_size is refused by the binding).
class LstmTransformationImpl : public Layer<LstmTransformationImpl, LstmTransformationOptions> {
 public:
  explicit LstmTransformationImpl(LstmTransformationOptions options);
  void reset() override;

  // For native callers: the result of the first two modes, the outputs in the third.
  torch::Tensor forward(const torch::Tensor& inputs) override;
  // (batch, steps, features) or (steps, features), at least one step; `ground_truth` (the
  // shape of `inputs`) and `state` (packed: (batch, 2 units), or (2 units) for a single
  // sequence) may be undefined.  core::ValueError for any other shape.
  LstmResult run(torch::Tensor x, const torch::Tensor& ground_truth, const torch::Tensor& state);

  int64_t units = 0;
  LstmCell lstm{nullptr};

 private:
  void check(const torch::Tensor& x, const torch::Tensor& ground_truth,
             const torch::Tensor& state) const;
};
TORCH_MODULE(LstmTransformation);

}  // namespace orvane::core::nn
