// The tabular engine's autoencoder without an interpreter: its one weight order, the training
// step that advances the encoding's step (and with it the divergence weight), generation, and the
// training stream's stages.
#include <gtest/gtest.h>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>

#include "core/nn/dataset.h"
#include "core/nn/summary.h"
#include "core/nn/training.h"
#include "core/nn/vae.h"
#include "nn_weights.h"
#include "orvane/common/generative/tarsk.h"
#include "orvane/common/values/frindle.h"

namespace {

namespace nn = orvane::core::nn;
using orvane::common::generative::tarsk::TarskEngineImpl;
using orvane::common::values::continuous::ContinuousValue;
using orvane::common::values::frindle::ContinuousKernel;
using orvane::testing_nn::HasWeights;

class Vae : public testing::Test {
 protected:
  void SetUp() override { build({}); }
  void build(nn::VaeOptions options) {
    torch::manual_seed(0);
    step = torch::zeros({}, torch::kInt64);
    nn::summary::set_step(step);
    category = std::make_shared<nn::CategoricalValue>("CategoricalValue_c", nn::CategoricalOptions("c", 2));
    number = std::make_shared<ContinuousValue>("ContinuousValue_x", "x", 1.0);
    nn::FrameKernel kernel;
    kernel.add("c", std::make_shared<nn::CategoricalKernel>(category));
    kernel.add("x", std::make_shared<ContinuousKernel>(number));
    auto frame = std::make_shared<nn::NativeFrame>(std::move(kernel), category->regularization_losses());
    auto encoder = nn::DenseTransformation(nn::DenseTransformationOptions("encoder", 6, 8));
    auto decoder = nn::DenseTransformation(nn::DenseTransformationOptions("decoder", 2, 8).zolder(false));
    engine = std::make_shared<TarskEngineImpl>("vae");
    engine->hold_df_value(category->module_ptr());
    engine->build(std::make_shared<nn::VaeImpl>(frame, encoder.ptr(), decoder.ptr(), options));
    inputs = {{"c", torch::tensor({1, 2, 2, 1, 0, 2}, torch::kInt64)},
              {"x", torch::tensor({-1.0f, 1.0f, 1.1f, -0.9f, NAN, 0.9f})}};
  }

  torch::Tensor step;
  std::shared_ptr<nn::CategoricalValue> category;
  std::shared_ptr<ContinuousValue> number;
  std::shared_ptr<TarskEngineImpl> engine;
  nn::Inputs inputs;
};

// The frame value's variables first, then the autoencoder's in construction order; trainable
// before the rest.
TEST_F(Vae, WeightsFollowOneOrder) {
  EXPECT_TRUE(HasWeights(*engine, {
      {"df_value.embeddings_mu", {3, 3}},
      {"vae.input_projection.weight", {4, 6}},
      {"vae.input_projection.bias", {6}},
      {"vae.encoder.weight", {6, 8}},
      {"vae.encoder.zolder.bn.gamma", {8}},
      {"vae.encoder.zolder.bn.beta", {8}},
      {"vae.encoding.gaussian.mean.weight", {8, 2}},
      {"vae.encoding.gaussian.mean.bias", {2}},
      {"vae.encoding.gaussian.stddev.weight", {8, 2}},
      {"vae.encoding.gaussian.stddev.bias", {2}},
      {"vae.decoder.weight", {2, 8}},
      {"vae.decoder.bias", {8}},
      {"vae.output_projection.weight", {8, 4}},
      {"vae.output_projection.bias", {4}},
      {"df_value.frequencies", {3}},
      {"vae.encoder.zolder.bn.moving_mean", {8}},
      {"vae.encoder.zolder.bn.moving_variance", {8}},
  }));
}

// Each step adds one to the bound counter, so the divergence weight of the minimised loss rises
// from 0; the reported total counts the divergence in full throughout.
TEST_F(Vae, TrainingStepsAdvanceTheEncodingsStep) {
  nn::Adam adam({"optimizer", 0.01, std::nullopt}, {});
  auto vars = engine->trainable_variables();
  nn::VaeLosses first = engine->vae->train_step(inputs, 6, adam, vars);
  EXPECT_NEAR(first.trained.item<double>(),
              (first.reconstruction + first.regularization).item<double>(), 1e-5);
  EXPECT_NEAR(first.total.item<double>(),
              (first.reconstruction + first.kl + first.regularization).item<double>(), 1e-5);
  for (int i = 0; i < 250; ++i) engine->vae->train_step(inputs, 6, adam, vars);
  EXPECT_EQ(step.item<int64_t>(), 251);
  EXPECT_EQ(adam.iterations(), 251);
  nn::VaeLosses later = engine->vae->losses(inputs, 6);
  double weight = (later.trained - later.reconstruction - later.regularization).item<double>() /
                  later.kl.item<double>();
  EXPECT_NEAR(weight, 251.0 / 500.0, 1e-3);
}

// The penalty's gradient is added to the variables' gradients outside the graph: the step equals
// plain gradient descent on the whole loss with the penalty in the graph.
TEST_F(Vae, AStepFollowsTheGradientOfTheWholeLossPenaltyIncluded) {
  build(nn::VaeOptions().weight_decay(0.5));  // a penalty whose gradient shows
  auto vars = engine->trainable_variables();
  std::vector<torch::Tensor> before;
  for (const auto& v : vars) before.push_back(v.detach().clone());
  ASSERT_FALSE(engine->vae->regularization_losses().empty());
  torch::manual_seed(7);
  std::vector<torch::Tensor> expected;
  {
    nn::TrainingScope training(true);
    nn::VaeLosses l = engine->vae->losses(inputs, 6);
    expected = torch::autograd::grad({l.trained}, vars, {}, false, false, /*allow_unused=*/true);
  }
  // Training normalises by the batch's own statistics: the pass above changes nothing the step
  // reads.
  torch::manual_seed(7);
  nn::SGD sgd({"optimizer", 1.0, std::nullopt}, {});
  engine->vae->train_step(inputs, 6, sgd, vars);
  for (size_t i = 0; i < vars.size(); ++i) {
    torch::Tensor want = expected[i].defined() ? before[i] - expected[i] : before[i];
    EXPECT_TRUE(torch::allclose(vars[i].detach(), want, 1e-4, 1e-6)) << i;
  }
}

TEST_F(Vae, GenerationGivesEveryColumnAndNeverTheMissingCode) {
  nn::NamedTensors out = engine->vae->sample(10000, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "c");
  EXPECT_EQ(out[0].second.sizes(), (std::vector<int64_t>{10000}));
  EXPECT_TRUE(((out[0].second >= 1) & (out[0].second <= 2)).all().item<bool>());
  EXPECT_TRUE(torch::isfinite(out[1].second).all().item<bool>());
}

// Rows drawn in chunks follow the default generator's seed alone: the same seed gives the same
// rows on one thread and on several, and the chunks (one past the last full one included) are
// not copies of each other.
TEST_F(Vae, ChunkedGenerationFollowsTheSeedWhateverTheThreads) {
  const int64_t n = 3 * nn::VaeImpl::kDecodeChunk + 17;
  const int threads = at::get_num_threads();
  auto run = [&](int t) {
    at::set_num_threads(t);
    torch::manual_seed(7);
    return engine->vae->sample(n, {});
  };
  nn::NamedTensors one = run(1), four = run(4);
  at::set_num_threads(threads);
  ASSERT_EQ(one.size(), 2u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_TRUE(torch::equal(one[i].second, four[i].second)) << one[i].first;
  }
  torch::Tensor x = one[1].second;
  const int64_t c = nn::VaeImpl::kDecodeChunk;
  EXPECT_FALSE(torch::equal(x.narrow(0, 0, 17), x.narrow(0, c, 17)));
  EXPECT_FALSE(torch::equal(x.narrow(0, c, 17), x.narrow(0, 3 * c, 17)));
  torch::manual_seed(8);
  EXPECT_FALSE(torch::equal(engine->vae->sample(n, {})[1].second, x));
}

// One uniform per row inverts the cumulative softmax shares of logits 1..n: the shares come back
// within sampling error, the missing code and categories without share never.
TEST(CategoricalDraw, CodesFollowTheSoftmaxOfTheLogitsPastTheMissingOne) {
  nn::CategoricalValue value("CategoricalValue_c", nn::CategoricalOptions("c", 4));
  const int64_t rows = 200000;
  torch::Tensor logits = torch::tensor({5.0f, 0.0f, std::log(2.0f), std::log(3.0f), -INFINITY});
  torch::Tensor y = logits.expand({rows, 5});
  torch::Tensor out = torch::empty({rows}, torch::kInt64);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(11);
  value.draw(y, generator, out);
  torch::Tensor counts = torch::bincount(out, {}, 5).to(torch::kFloat64) / rows;
  EXPECT_EQ(counts[0].item<double>(), 0.0);
  EXPECT_NEAR(counts[1].item<double>(), 1.0 / 6.0, 0.005);
  EXPECT_NEAR(counts[2].item<double>(), 2.0 / 6.0, 0.005);
  EXPECT_NEAR(counts[3].item<double>(), 3.0 / 6.0, 0.005);
  EXPECT_EQ(counts[4].item<double>(), 0.0);
  // Shares far apart, over the whole range the exponential covers.
  torch::Tensor far = torch::tensor({0.0f, 0.0f, -5.0f, -10.0f, -80.0f}).expand({rows, 5});
  value.draw(far, generator, out);
  torch::Tensor far_counts = torch::bincount(out, {}, 5).to(torch::kFloat64);
  const double mass = 1.0 + std::exp(-5.0) + std::exp(-10.0) + std::exp(-80.0);
  EXPECT_NEAR(far_counts[2].item<double>(), rows * std::exp(-5.0) / mass, 5 * std::sqrt(rows * std::exp(-5.0)));
  EXPECT_NEAR(far_counts[3].item<double>(), rows * std::exp(-10.0) / mass, 5 * std::sqrt(rows * std::exp(-10.0)) + 1);
  EXPECT_EQ(far_counts[4].item<double>(), 0.0);
  // The same generator state gives the same codes.
  generator = at::make_generator<at::CPUGeneratorImpl>(11);
  value.draw(y, generator, out);
  torch::Tensor again = torch::empty({rows}, torch::kInt64);
  at::Generator same = at::make_generator<at::CPUGeneratorImpl>(11);
  value.draw(y, same, again);
  EXPECT_TRUE(torch::equal(out, again));
}

TEST(CategoricalDraw, LogitsWithoutADistributionAreAGenerationErrorNamingTheRow) {
  nn::CategoricalValue value("CategoricalValue_c", nn::CategoricalOptions("c", 2));
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(1);
  torch::Tensor out = torch::empty({2}, torch::kInt64);
  for (float bad : {NAN, INFINITY}) {
    torch::Tensor y = torch::tensor({{0.0f, 1.0f, 2.0f}, {0.0f, bad, 0.0f}});
    try {
      value.draw(y, generator, out);
      FAIL() << "no error for " << bad;
    } catch (const orvane::core::KernelError& e) {
      EXPECT_EQ(e.kind(), orvane::core::KernelError::Kind::Generation);
      EXPECT_STREQ(e.what(), "the logits of 'c' give no distribution to draw from in row 1 (NaN or infinite)");
    }
  }
}

TEST(Dataset, RepeatAfterShuffleReordersEveryPassAndBatchesCrossPasses) {
  torch::manual_seed(1);
  nn::Dataset data({{"i", torch::arange(5, torch::kInt64)}});
  nn::Dataset stream = data.then({nn::DatasetStage::Kind::Shuffle, 5})
                           .then({nn::DatasetStage::Kind::Repeat, 3})
                           .then({nn::DatasetStage::Kind::Batch, 4});
  auto it = stream.iterate();
  std::vector<int64_t> rows;
  while (auto e = it->next()) rows.insert(rows.end(), e->rows.begin(), e->rows.end());
  ASSERT_EQ(rows.size(), 15u);
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int64_t> part(rows.begin() + 5 * pass, rows.begin() + 5 * pass + 5);
    std::sort(part.begin(), part.end());
    EXPECT_EQ(part, (std::vector<int64_t>{0, 1, 2, 3, 4})) << "pass " << pass;
  }
}

TEST(Dataset, RefusesColumnsOfOtherLengthsAndEmptyBatches) {
  EXPECT_THROW(nn::Dataset({{"a", torch::zeros({3})}, {"b", torch::zeros({4})}}), orvane::core::ValueError);
  nn::Dataset data({{"a", torch::zeros({3})}});
  EXPECT_THROW(data.then({nn::DatasetStage::Kind::Batch, 0}), orvane::core::ValueError);
  // A repeat of nothing ends instead of looping.
  nn::Dataset empty({{"a", torch::zeros({0})}});
  EXPECT_FALSE(empty.then({nn::DatasetStage::Kind::Repeat, -1}).iterate()->next().has_value());
}

}  // namespace
