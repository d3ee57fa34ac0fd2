// The network layers' variables: names, shapes and the one order of get_weights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/nn/dense.h"
#include "core/nn/linear.h"
#include "core/nn/lstm.h"
#include "core/nn/mlp.h"
#include "core/nn/residual.h"
#include "core/nn/training.h"
#include "core/nn/zolder.h"
#include "nn_weights.h"

namespace {

namespace nn = orvane::core::nn;

using orvane::testing_nn::HasWeights;

class NnLayers : public testing::Test {
 protected:
  void SetUp() override { torch::manual_seed(0); }
};

// Trainable variables first (own, then the normalisation's), then the moving statistics.
TEST_F(NnLayers, DenseWithNormalisationOrdersWeights) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 4, 3));
  EXPECT_TRUE(HasWeights(*d, {{"weight", {4, 3}},
                              {"zolder.bn.gamma", {3}},
                              {"zolder.bn.beta", {3}},
                              {"zolder.bn.moving_mean", {3}},
                              {"zolder.bn.moving_variance", {3}}}));
  EXPECT_FALSE(d->bias.defined());
}

TEST_F(NnLayers, DenseWithoutNormalisationHasBias) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 4, 3).zolder(false));
  EXPECT_TRUE(HasWeights(*d, {{"weight", {4, 3}}, {"bias", {3}}}));
  EXPECT_EQ(d->regularization_losses().size(), 2u);
}

TEST_F(NnLayers, LinearHasOneWeight) {
  nn::LinearTransformation l(nn::LinearTransformationOptions("idtransform", 2, 5));
  EXPECT_TRUE(HasWeights(*l, {{"weight", {2, 5}}}));
}

// A clone rebuilds the same variables and copies their values.
TEST_F(NnLayers, CloneCopiesTheVariables) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 4, 3));
  auto copy = std::dynamic_pointer_cast<nn::DenseTransformationImpl>(d->clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(torch::equal(copy->weight, d->weight));
  EXPECT_NE(copy->weight.data_ptr(), d->weight.data_ptr());
  EXPECT_TRUE(HasWeights(*copy, {{"weight", {4, 3}},
                                 {"zolder.bn.gamma", {3}},
                                 {"zolder.bn.beta", {3}},
                                 {"zolder.bn.moving_mean", {3}},
                                 {"zolder.bn.moving_variance", {3}}}));
}

// A scope's flag reaches a nested normalisation; without one the module mode decides.
TEST_F(NnLayers, TrainingScopeReachesNestedNormalisation) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 2, 2));
  torch::Tensor x = torch::randn({16, 1, 2}) + 1.0;
  d->forward(x);
  EXPECT_TRUE(torch::equal(d->zolder->bn->moving_mean, torch::zeros({2})));
  {
    nn::TrainingScope scope(true);
    d->forward(x);
  }
  torch::Tensor after_scope = d->zolder->bn->moving_mean.clone();
  EXPECT_FALSE(torch::equal(after_scope, torch::zeros({2})));
  d->train();
  d->forward(x);
  EXPECT_FALSE(torch::equal(d->zolder->bn->moving_mean, after_scope));
}

// Dense layers by index, the projection, then the output normalisation; buffers last.
TEST_F(NnLayers, ResidualBlockOrdersWeights) {
  nn::ResidualTransformation r(nn::ResidualTransformationOptions("r", 2, 3));
  EXPECT_TRUE(HasWeights(*r, {{"Dense_0.weight", {2, 2}},
                              {"Dense_0.zolder.bn.gamma", {2}},
                              {"Dense_0.zolder.bn.beta", {2}},
                              {"Dense_1.weight", {2, 3}},
                              {"Dense_1.zolder.bn.gamma", {3}},
                              {"Dense_1.zolder.bn.beta", {3}},
                              {"idtransform.weight", {2, 3}},
                              {"zolder.bn.gamma", {3}},
                              {"zolder.bn.beta", {3}},
                              {"Dense_0.zolder.bn.moving_mean", {2}},
                              {"Dense_0.zolder.bn.moving_variance", {2}},
                              {"Dense_1.zolder.bn.moving_mean", {3}},
                              {"Dense_1.zolder.bn.moving_variance", {3}},
                              {"zolder.bn.moving_mean", {3}},
                              {"zolder.bn.moving_variance", {3}}}));
}

// Without zolder no normalisation is left, the last dense layer's included.
TEST_F(NnLayers, ResidualBlockWithoutNormalisation) {
  nn::ResidualTransformation r(nn::ResidualTransformationOptions("r", 2, 2).zolder(false));
  EXPECT_TRUE(HasWeights(*r, {{"Dense_0.weight", {2, 2}},
                              {"Dense_0.bias", {2}},
                              {"Dense_1.weight", {2, 2}},
                              {"Dense_1.bias", {2}}}));
}

TEST_F(NnLayers, StackAndPerceptronNameTheirChildren) {
  nn::ResnetTransformation s(nn::ResnetTransformationOptions("s", 4, {4, 2}).depth(1).zolder(false));
  EXPECT_TRUE(HasWeights(*s, {{"ResidualLayer_0.Dense_0.weight", {4, 4}},
                              {"ResidualLayer_0.Dense_0.bias", {4}},
                              {"ResidualLayer_1.Dense_0.weight", {4, 2}},
                              {"ResidualLayer_1.Dense_0.bias", {2}},
                              {"ResidualLayer_1.idtransform.weight", {4, 2}}}));
  EXPECT_EQ(s->forward(torch::randn({3, 1, 4})).sizes(), (std::vector<int64_t>{3, 1, 2}));
  nn::MlpTransformation m(nn::MlpTransformationOptions("m", 3, {5}).zolder(false));
  EXPECT_TRUE(HasWeights(*m, {{"layer0.weight", {3, 5}}, {"layer0.bias", {5}}}));
}

}  // namespace

namespace {

using orvane::core::IndexError;
using orvane::core::NotImplementedError;
using orvane::core::ValueError;

// The options are the layer's one configuration: a rename reaches them, and a clone keeps it.
TEST_F(NnLayers, RenameReachesTheOptions) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 4, 3));
  d->set_name("renamed");
  EXPECT_EQ(d->options.name(), "renamed");
  EXPECT_EQ(d->name(), "renamed");
  auto copy = std::dynamic_pointer_cast<nn::DenseTransformationImpl>(d->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name(), "renamed");
  nn::MlpTransformation m(nn::MlpTransformationOptions("m", 3, {5, 2}));
  EXPECT_EQ(m->output_size(), 2);
}

// Kernels report faults as the core's C++ error types; this program runs without an interpreter,
// so a kernel that touched Python would crash here instead.
TEST_F(NnLayers, KernelErrorsAreCoreTypes) {
  nn::BatchNorm bn(nn::BatchNormOptions(3));
  EXPECT_THROW(bn->forward(torch::randn({2, 4})), ValueError);
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 2, 2).activation("sigmoid"));
  EXPECT_THROW(d->forward(torch::randn({2, 2})), NotImplementedError);
  EXPECT_THROW(d->add_weight("weight", {1}, nn::Initializer::named("zeros")), ValueError);
  EXPECT_THROW(nn::MlpTransformation(nn::MlpTransformationOptions("m", 3, {})), IndexError);
  EXPECT_THROW(nn::ResnetTransformation(nn::ResnetTransformationOptions("s", 3, {})), IndexError);
  // Shapes are checked before libtorch sees them; a state of the wrong rank used to end the
  // process inside the fused LSTM kernel.
  nn::LstmTransformation lstm(nn::LstmTransformationOptions("l", 3, 4));
  EXPECT_THROW(lstm->run(torch::randn({5, 3}), {}, torch::ones({1, 8})), ValueError);
  EXPECT_THROW(lstm->run(torch::randn({2, 5, 3}), {}, torch::ones({1, 2, 8})), ValueError);
  EXPECT_THROW(lstm->forward(torch::randn({2, 5, 2})), ValueError);
  EXPECT_THROW(nn::LinearTransformation(nn::LinearTransformationOptions("p", 3, 2))
                   ->forward(torch::randn({2, 6})),
               ValueError);
  EXPECT_THROW(nn::Initializer::named("zeros")({2, -1}), ValueError);
}

TEST_F(NnLayers, RepeatedVariableNamesGetFreeKeys) {
  nn::DenseTransformation d(nn::DenseTransformationOptions("d", 2, 2).zolder(false));
  EXPECT_EQ(d->free_name("kernel"), "kernel");
  EXPECT_EQ(d->free_name("weight"), "weight_1");
  d->add_weight("weight_1", {1}, nn::Initializer::named("zeros"));
  EXPECT_EQ(d->free_name("weight"), "weight_2");
  EXPECT_EQ(d->free_name("zolder"), "zolder");  // no such child without normalisation
}

}  // namespace
