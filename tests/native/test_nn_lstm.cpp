// The recurrent kernels over Keras' layout against libtorch's own LSTM layers loaded with the
// same variables: the fused pass from a given state, the bidirectional pair in one call, and the
// training kernel's values and gradients.
#include <gtest/gtest.h>

#include "core/nn/lstm.h"

namespace {

namespace nn = orvane::core::nn;

// Copies one cell's variables into one direction of a libtorch layer; the suffix picks the
// direction, empty for forward and "_reverse" for backward. Keras keeps a kernel as {inputs, 4 *
// units} and libtorch as {4 * units, inputs}, hence the transposes. The gate blocks are copied
// without reordering, so the comparisons rest on both sides using the same gate order.
void load(torch::nn::LSTM& layer, const nn::LstmCellImpl& cell, const std::string& suffix) {
  // The targets are leaves that require gradients, and autograd rejects an in-place write to such
  // a leaf while it records.
  torch::NoGradGuard no_grad;
  layer->named_parameters()["weight_ih_l0" + suffix].copy_(cell.kernel.t());
  layer->named_parameters()["weight_hh_l0" + suffix].copy_(cell.recurrent_kernel.t());
  layer->named_parameters()["bias_ih_l0" + suffix].copy_(cell.bias);
  // libtorch adds two biases per gate where the cell has one; the second must be zero, or its
  // random initial values would shift every gate.
  layer->named_parameters()["bias_hh_l0" + suffix].zero_();
}

TEST(NnLstm, SequenceFromAStateMatchesLibtorch) {
  torch::manual_seed(0);
  nn::LstmCell cell(5, 3);
  torch::Tensor x = torch::randn({4, 6, 5}), h0 = torch::randn({4, 3}), c0 = torch::randn({4, 3});
  auto [out, h, c] = nn::lstm_sequence(*cell, x, h0, c0);
  torch::nn::LSTM reference(torch::nn::LSTMOptions(5, 3).batch_first(true));
  load(reference, *cell, "");
  // libtorch wants a leading axis of layers times directions, so each {4, 3} state goes in as {1,
  // 4, 3} and comes back squeezed.
  auto [ref_out, state] = reference->forward(x, std::make_tuple(h0.unsqueeze(0), c0.unsqueeze(0)));
  EXPECT_TRUE(torch::allclose(out, ref_out, 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(h, std::get<0>(state).squeeze(0), 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(c, std::get<1>(state).squeeze(0), 1e-5, 1e-6));
}

TEST(NnLstm, BidirectionalJoinsForwardThenBackwardAndKeepsTheirOrder) {
  torch::manual_seed(1);
  nn::BidirectionalLstm bi(5, 3);
  auto names = bi->named_parameters().keys();
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "forward_layer.kernel");
  // Three variables per direction put the second one's kernel at index 3; the training test below
  // counts on this order when it pairs gradients by position.
  EXPECT_EQ(names[3], "backward_layer.kernel");
  torch::Tensor x = torch::randn({2, 7, 5});
  torch::Tensor out = bi->run(x);
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{2, 7, 6}));
  torch::nn::LSTM reference(torch::nn::LSTMOptions(5, 3).batch_first(true).bidirectional(true));
  load(reference, *bi->forward_layer, "");
  load(reference, *bi->backward_layer, "_reverse");
  // The reference gets no states and so starts from zeros, which the layer's own run has to match.
  EXPECT_TRUE(torch::allclose(out, std::get<0>(reference->forward(x)), 1e-5, 1e-6));
  // The backward direction alone is the forward pass of the reversed steps.
  torch::Tensor reversed = std::get<0>(nn::lstm_sequence(*bi->backward_layer, x.flip(1), {}, {})).flip(1);
  // Of the 2 * 3 = 6 output features, 0 to 2 are the forward direction's and 3 to 5 the backward
  // one's.
  EXPECT_TRUE(torch::allclose(out.narrow(2, 3, 3), reversed, 1e-5, 1e-6));
}

// libtorch's LSTM over Keras' layout, recorded op by op: the reference of the fused kernel.
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> reference_pass(const torch::Tensor& x, const torch::Tensor& h0,
                                                                       const torch::Tensor& c0, const torch::Tensor& kernel,
                                                                       const torch::Tensor& recurrent,
                                                                       const torch::Tensor& bias, bool reverse) {
  // Reversal is a flip of the steps before the pass and of the outputs after it, so output t again
  // belongs to input step t. The final states have no step axis and stay as they are: they are the
  // states after reading step 0.
  torch::Tensor input = reverse ? x.flip(1) : x;
  // The transposes are part of the graph, so gradients arrive in Keras' layout and compare
  // directly. The flags after the weights are: biases, one layer, no dropout, not training, one
  // direction, batch first.
  auto [out, h, c] = torch::lstm(input, {h0.unsqueeze(0), c0.unsqueeze(0)},
                                 {kernel.t(), recurrent.t(), bias, torch::zeros_like(bias)}, true, 1, 0.0, false, false,
                                 true);
  return {reverse ? out.flip(1) : out, h.squeeze(0), c.squeeze(0)};
}

::testing::AssertionResult close(const torch::Tensor& a, const torch::Tensor& b, const std::string& what) {
  // Sizes are compared first because allclose would broadcast or throw on a mismatch; the message
  // then reports -1 as the difference.
  if (a.sizes() == b.sizes() && torch::allclose(a, b, 1e-4, 1e-5)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": largest difference "
                                       << (a.sizes() == b.sizes() ? (a - b).abs().max().item<double>() : -1.0);
}

// The fused pass gives libtorch's outputs, final states and the gradients of all six inputs, in
// either direction, from given or zero states, over one step or many, with gradients arriving at
// the outputs, at the final states or both.
TEST(NnLstm, FusedPassEqualsLibtorchsValuesAndGradients) {
  struct Case {
    int64_t batch, steps, inputs, units;
    bool reverse, states, final_grads, output_grads;
  };
  // Each case sets at least one of the last two flags; with neither, the objective would be a
  // constant without a graph and grad would throw.
  const std::vector<Case> cases{{4, 9, 5, 3, false, true, true, true},  {4, 9, 5, 3, true, true, true, true},
                                {3, 1, 2, 4, false, true, true, true},  {3, 1, 2, 4, true, false, false, true},
                                {2, 30, 7, 8, false, false, false, true}, {2, 30, 7, 8, true, true, true, false},
                                {32, 40, 12, 16, false, true, false, true}};
  torch::manual_seed(5);
  for (const Case& k : cases) {
    const std::string tag = "batch " + std::to_string(k.batch) + " steps " + std::to_string(k.steps) +
                            (k.reverse ? " reversed" : "") + (k.states ? " from states" : "");
    nn::LstmCell cell(k.inputs, k.units);
    {
      torch::NoGradGuard no_grad;
      cell->bias.copy_(torch::randn({4 * k.units}) * 0.5);
      cell->kernel.mul_(2.0);
    }
    torch::Tensor x = (torch::randn({k.batch, k.steps, k.inputs}) * 2).requires_grad_(true);
    // Zero states require gradients too, so the gradients of h0 and c0 are compared in every case.
    torch::Tensor h0 = (k.states ? torch::randn({k.batch, k.units}) : torch::zeros({k.batch, k.units})).requires_grad_(true);
    torch::Tensor c0 = (k.states ? torch::randn({k.batch, k.units}) * 2 : torch::zeros({k.batch, k.units})).requires_grad_(true);
    std::vector<torch::Tensor> ours_in{x, h0, c0, cell->kernel, cell->recurrent_kernel, cell->bias};
    std::vector<torch::Tensor> theirs_in;
    // Detached copies give the reference leaves of its own with equal values, in the order
    // reference_pass and the names below expect.
    for (const torch::Tensor& t : ours_in) theirs_in.push_back(t.detach().clone().requires_grad_(true));
    auto [out, h, c] = nn::fused_lstm(*cell, x, h0, c0, k.reverse);
    auto [ref_out, ref_h, ref_c] =
        reference_pass(theirs_in[0], theirs_in[1], theirs_in[2], theirs_in[3], theirs_in[4], theirs_in[5], k.reverse);
    EXPECT_TRUE(close(out, ref_out, tag + " outputs"));
    EXPECT_TRUE(close(h, ref_h, tag + " final hidden"));
    EXPECT_TRUE(close(c, ref_c, tag + " final cell"));
    // Random weights instead of a plain sum: with equal weights, gradients credited to the wrong
    // step or unit could cancel out unnoticed. Both sides share the same draws.
    torch::Tensor up = torch::randn_like(out), up_h = torch::randn_like(h), up_c = torch::randn_like(c);
    auto objective = [&](const torch::Tensor& o, const torch::Tensor& hh, const torch::Tensor& cc) {
      torch::Tensor total = torch::zeros({});
      if (k.output_grads) total = total + (o * up).sum();
      if (k.final_grads) total = total + (hh * up_h).sum() + (cc * up_c).sum();
      return total;
    };
    auto ours = torch::autograd::grad({objective(out, h, c)}, ours_in);
    auto theirs = torch::autograd::grad({objective(ref_out, ref_h, ref_c)}, theirs_in);
    const char* names[] = {"x", "h0", "c0", "kernel", "recurrent_kernel", "bias"};
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(close(ours[i], theirs[i], tag + " gradient of " + names[i]));
  }
}

// Under recorded gradients the bidirectional layer runs the fused pass in both directions: the
// values and gradients of libtorch's bidirectional LSTM.
TEST(NnLstm, BidirectionalTrainingPassEqualsLibtorchs) {
  torch::manual_seed(6);
  nn::BidirectionalLstm bi(6, 4);
  torch::nn::LSTM reference(torch::nn::LSTMOptions(6, 4).batch_first(true).bidirectional(true));
  load(reference, *bi->forward_layer, "");
  load(reference, *bi->backward_layer, "_reverse");
  torch::Tensor x = torch::randn({5, 11, 6});
  torch::Tensor xa = x.clone().requires_grad_(true), xb = x.clone().requires_grad_(true);
  torch::Tensor a = bi->run(xa);
  torch::Tensor b = std::get<0>(reference->forward(xb));
  EXPECT_TRUE(close(a, b, "outputs"));
  torch::Tensor up = torch::randn_like(a);
  std::vector<torch::Tensor> ours_in{xa}, theirs_in{xb};
  for (const auto& p : bi->parameters()) ours_in.push_back(p);
  for (const char* suffix : {"", "_reverse"}) {
    // bias_hh_l0 is left out because the cell has no counterpart; the rest follow the order of the
    // layer's own parameters.
    for (const char* name : {"weight_ih_l0", "weight_hh_l0", "bias_ih_l0"}) {
      theirs_in.push_back(reference->named_parameters()[std::string(name) + suffix]);
    }
  }
  auto ours = torch::autograd::grad({(a * up).sum()}, ours_in);
  auto theirs = torch::autograd::grad({(b * up).sum()}, theirs_in);
  EXPECT_TRUE(close(ours[0], theirs[0], "gradient of x"));
  for (size_t d = 0; d < 2; ++d) {
    const std::string side = d == 0 ? "forward " : "backward ";
    // Index 0 is x, then three gradients per direction: 1 to 3 forward, 4 to 6 backward. The
    // reference's weights are leaves in libtorch's layout here, so their gradients need the
    // transpose that reference_pass has in its graph.
    EXPECT_TRUE(close(ours[1 + 3 * d], theirs[1 + 3 * d].t(), side + "kernel"));
    EXPECT_TRUE(close(ours[2 + 3 * d], theirs[2 + 3 * d].t(), side + "recurrent kernel"));
    EXPECT_TRUE(close(ours[3 + 3 * d], theirs[3 + 3 * d], side + "bias"));
  }
}

}  // namespace
