// The Gaussian head and encoder: their variables' names, shapes and order, and the pair they give.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/nn/rillow.h"
#include "nn_weights.h"

namespace {

namespace nn = orvane::core::nn;

using orvane::testing_nn::HasWeights;

class NnRillow : public testing::Test {
 protected:
  void SetUp() override { torch::manual_seed(0); }
};

// The mean head's variables, then the deviation head's, each weight before bias.
TEST_F(NnRillow, HeadOrdersWeights) {
  nn::GaussianTransformation head(nn::GaussianTransformationOptions(4, 3));
  EXPECT_EQ(head->name(), "gaussian-transformation");
  EXPECT_TRUE(HasWeights(*head, {{"mean.weight", {4, 3}},
                                 {"mean.bias", {3}},
                                 {"stddev.weight", {4, 3}},
                                 {"stddev.bias", {3}}}));
  auto reg = head->regularization_losses();
  ASSERT_EQ(reg.size(), 4u);
  EXPECT_TRUE(reg[0].is_same(head->mean->weight));
  EXPECT_TRUE(reg[3].is_same(head->stddev->bias));
}

// The perceptron's layers first, then the head.
TEST_F(NnRillow, EncoderOrdersWeights) {
  nn::GaussianEncoder enc(nn::GaussianEncoderOptions(5, 3, 8, 2));
  EXPECT_EQ(enc->name(), "gaussian-encoder");
  EXPECT_TRUE(HasWeights(*enc, {{"network.layer0.weight", {5, 8}},
                                {"network.layer0.bias", {8}},
                                {"network.layer1.weight", {8, 8}},
                                {"network.layer1.bias", {8}},
                                {"gaussian.mean.weight", {8, 3}},
                                {"gaussian.mean.bias", {3}},
                                {"gaussian.stddev.weight", {8, 3}},
                                {"gaussian.stddev.bias", {3}}}));
  EXPECT_EQ(enc->regularization_losses().size(), 8u);
}

// With zero biases a zero input has mean 0 and deviation exactly 1; the shapes follow the input.
TEST_F(NnRillow, ZeroInputGivesStandardGaussian) {
  nn::GaussianTransformation head(nn::GaussianTransformationOptions(4, 3));
  auto [mu, sigma] = head->gaussian(torch::zeros({2, 5, 4}));
  EXPECT_TRUE(torch::equal(mu, torch::zeros({2, 5, 3})));
  EXPECT_TRUE(torch::equal(sigma, torch::ones({2, 5, 3})));
  nn::GaussianEncoder enc(nn::GaussianEncoderOptions(5, 3, 8, 1));
  auto [m2, s2] = enc->gaussian_of(torch::randn({2, 7, 5}));
  EXPECT_EQ(m2.sizes().vec(), (std::vector<int64_t>{2, 7, 3}));
  EXPECT_TRUE((s2 > 0).all().item<bool>());
}

}  // namespace
