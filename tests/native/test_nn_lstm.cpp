// The recurrent kernels over Keras' layout against libtorch's own LSTM layers loaded with the
// same variables: the fused pass from a given state, and the bidirectional pair in one call.
#include <gtest/gtest.h>

#include "core/nn/lstm.h"

namespace {

namespace nn = orvane::core::nn;

void load(torch::nn::LSTM& layer, const nn::LstmCellImpl& cell, const std::string& suffix) {
  torch::NoGradGuard no_grad;
  layer->named_parameters()["weight_ih_l0" + suffix].copy_(cell.kernel.t());
  layer->named_parameters()["weight_hh_l0" + suffix].copy_(cell.recurrent_kernel.t());
  layer->named_parameters()["bias_ih_l0" + suffix].copy_(cell.bias);
  layer->named_parameters()["bias_hh_l0" + suffix].zero_();
}

TEST(NnLstm, SequenceFromAStateMatchesLibtorch) {
  torch::manual_seed(0);
  nn::LstmCell cell(5, 3);
  torch::Tensor x = torch::randn({4, 6, 5}), h0 = torch::randn({4, 3}), c0 = torch::randn({4, 3});
  auto [out, h, c] = nn::lstm_sequence(*cell, x, h0, c0);
  torch::nn::LSTM reference(torch::nn::LSTMOptions(5, 3).batch_first(true));
  load(reference, *cell, "");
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
  EXPECT_EQ(names[3], "backward_layer.kernel");
  torch::Tensor x = torch::randn({2, 7, 5});
  torch::Tensor out = bi->run(x);
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{2, 7, 6}));
  torch::nn::LSTM reference(torch::nn::LSTMOptions(5, 3).batch_first(true).bidirectional(true));
  load(reference, *bi->forward_layer, "");
  load(reference, *bi->backward_layer, "_reverse");
  EXPECT_TRUE(torch::allclose(out, std::get<0>(reference->forward(x)), 1e-5, 1e-6));
  // The backward direction alone is the forward pass of the reversed steps.
  torch::Tensor reversed = std::get<0>(nn::lstm_sequence(*bi->backward_layer, x.flip(1), {}, {})).flip(1);
  EXPECT_TRUE(torch::allclose(out.narrow(2, 3, 3), reversed, 1e-5, 1e-6));
}

}  // namespace
