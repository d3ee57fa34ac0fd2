// The training step of the tabular engine on a frame of diamonds' shape (three categorical and
// seven continuous columns, the synthesizer's default networks, batch 256): how many dispatcher
// calls one step makes, so that a step that falls back to many small operations shows.
#include <gtest/gtest.h>

#include <ATen/record_function.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/nn/residual.h"
#include "core/nn/summary.h"
#include "core/nn/training.h"
#include "core/nn/vae.h"
#include "orvane/common/generative/tarsk.h"
#include "orvane/common/values/frindle.h"

namespace {

namespace nn = orvane::core::nn;
using orvane::common::generative::tarsk::TarskEngineImpl;
using orvane::common::values::continuous::ContinuousValue;
using orvane::common::values::frindle::ContinuousKernel;

constexpr int64_t kRows = 256;

// The operations the dispatcher runs on this thread while it lives (the backward pass included:
// libtorch runs a CPU backward on the calling thread).
class OpCounter {
 public:
  OpCounter() {
    handle_ = at::addThreadLocalCallback(
        at::RecordFunctionCallback(
            [](const at::RecordFunction&) -> std::unique_ptr<at::ObserverContext> {
              ++count();
              return nullptr;
            })
            .scopes({at::RecordScope::FUNCTION}));
    count() = 0;
  }
  ~OpCounter() { at::removeCallback(handle_); }
  static int64_t& count() {
    thread_local int64_t n = 0;
    return n;
  }

 private:
  at::CallbackHandle handle_;
};

// A value's kernel without its packed form: the frame then calls it on its own, as it calls a
// value the packed kernels do not know.
class Unpacked : public nn::ValueKernel {
 public:
  explicit Unpacked(std::shared_ptr<nn::ValueKernel> k) : k_(std::move(k)) {}
  int64_t learned_input_size() const override { return k_->learned_input_size(); }
  int64_t learned_output_size() const override { return k_->learned_output_size(); }
  torch::Tensor unify_inputs(const torch::Tensor& xs) const override { return k_->unify_inputs(xs); }
  torch::Tensor output_tensors(const torch::Tensor& y, bool sample) const override {
    return k_->output_tensors(y, sample);
  }
  torch::Tensor pass_x_to_y(const torch::Tensor& xs) const override { return k_->pass_x_to_y(xs); }
  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const override { return k_->loss(y, xs); }

 private:
  std::shared_ptr<nn::ValueKernel> k_;
};

std::shared_ptr<nn::ValueKernel> kernel_of(std::shared_ptr<nn::ValueKernel> k, bool packed) {
  return packed ? k : std::make_shared<Unpacked>(std::move(k));
}

struct DiamondsEngine {
  explicit DiamondsEngine(bool packed = true) {
    torch::manual_seed(0);
    step = torch::zeros({}, torch::kInt64);
    nn::summary::set_step(step);
    nn::FrameKernel kernel;
    std::vector<torch::Tensor> regularized;
    const std::vector<std::pair<std::string, int64_t>> categories = {{"cut", 5}, {"color", 7}, {"clarity", 8}};
    for (const auto& [name, n] : categories) {
      auto value = std::make_shared<nn::CategoricalValue>("CategoricalValue_" + name, nn::CategoricalOptions(name, n));
      kernel.add(name, kernel_of(std::make_shared<nn::CategoricalKernel>(value), packed));
      nn::append(regularized, value->regularization_losses());
      held.push_back(value);
      inputs[name] = torch::randint(0, n + 1, {kRows}, torch::kInt64);
    }
    for (const char* name : {"carat", "depth", "table", "price", "x", "y", "z"}) {
      auto value = std::make_shared<ContinuousValue>(std::string("ContinuousValue_") + name, name, 1.0);
      kernel.add(name, kernel_of(std::make_shared<ContinuousKernel>(value), packed));
      held.push_back(value);
      torch::Tensor x = torch::randn({kRows});
      x.index_put_({torch::rand({kRows}) < 0.05}, NAN);
      inputs[name] = x;
    }
    auto frame = std::make_shared<nn::NativeFrame>(std::move(kernel), regularized);
    auto network = [](const char* name, int64_t in) {
      return nn::ResnetTransformation(
          nn::ResnetTransformationOptions(name, in, {128, 128}).depth(2).zolder(true).activation("relu"));
    };
    engine = std::make_shared<TarskEngineImpl>("vae");
    frame_value = std::make_shared<nn::DataFrameValue>("df", "df", held);
    engine->hold_df_value(frame_value->module_ptr());
    engine->build(std::make_shared<nn::VaeImpl>(frame, network("encoder", 128).ptr(), network("decoder", 32).ptr()));
  }
  torch::Tensor step;
  std::vector<std::shared_ptr<nn::Value>> held;
  std::shared_ptr<nn::DataFrameValue> frame_value;
  std::shared_ptr<TarskEngineImpl> engine;
  nn::Inputs inputs;
};

// Packed losses, fused layers and the optimiser's single pass keep a step to a few hundred
// operations; the per-column and per-variable form took about 2,300.
TEST(TrainingStep, TakesFewDispatcherCalls) {
  DiamondsEngine d;
  nn::Adam adam({"optimizer", 0.01, 1.0}, {});
  auto vars = d.engine->trainable_variables();
  d.engine->vae->train_step(d.inputs, kRows, adam, vars);  // slots made
  int64_t ops;
  {
    OpCounter counter;
    d.engine->vae->train_step(d.inputs, kRows, adam, vars);
    ops = OpCounter::count();
  }
  RecordProperty("dispatcher_calls", std::to_string(ops));
  std::printf("dispatcher calls of one step: %lld\n", static_cast<long long>(ops));
  EXPECT_LE(ops, 800);
}

// A private step of one microbatch per row takes one batched pass, not a pass per row.
TEST(TrainingStep, PrivateStepTakesFewDispatcherCalls) {
  DiamondsEngine d;
  nn::PrivateAdam adam({1.0, 1.1, std::nullopt}, {"optimizer", 0.01, std::nullopt}, nn::AdamOptions{});
  auto vars = d.engine->trainable_variables();
  d.engine->vae->train_step(d.inputs, kRows, adam, vars);
  int64_t ops;
  {
    OpCounter counter;
    d.engine->vae->train_step(d.inputs, kRows, adam, vars);
    ops = OpCounter::count();
  }
  std::printf("dispatcher calls of one private step: %lld\n", static_cast<long long>(ops));
  EXPECT_LE(ops, 3000);  // 2,647 when written; the loop of a pass per row made ~180,000
}

// One step of the packed losses and inputs, the penalty's gradient folded into the update and
// the fused normalisation moves the weights as the columns' own kernels with the penalty in the
// graph do, to float tolerance, every draw taken in the same order.  (One step: the network
// with batch normalisation and ReLUs turns rounding differences into visibly different
// gradients within a few steps, whichever form computes them.)
TEST(TrainingStep, EqualsTheColumnByColumnStepWithThePenaltyInTheGraph) {
  DiamondsEngine packed(true), plain(false);
  nn::SGD sgd_packed({"optimizer", 0.05, 1.0}, {}), sgd_plain({"optimizer", 0.05, 1.0}, {});
  auto vars_packed = packed.engine->trainable_variables(), vars_plain = plain.engine->trainable_variables();
  ASSERT_EQ(vars_packed.size(), vars_plain.size());
  torch::manual_seed(100);
  nn::VaeLosses a = packed.engine->vae->train_step(packed.inputs, kRows, sgd_packed, vars_packed);
  torch::manual_seed(100);
  nn::VaeLosses b;
  {
    nn::TrainingScope training(true);
    b = plain.engine->vae->losses(plain.inputs, kRows);
    auto grads = torch::autograd::grad({b.trained}, vars_plain, {}, false, false, /*allow_unused=*/true);
    sgd_plain.apply_gradients(grads, vars_plain);
  }
  EXPECT_NEAR(a.total.item<double>(), b.total.item<double>(), 1e-5 * std::abs(b.total.item<double>()));
  EXPECT_NEAR(a.kl.item<double>(), b.kl.item<double>(), 1e-5 * std::abs(b.kl.item<double>()));
  EXPECT_NEAR(a.regularization.item<double>(), b.regularization.item<double>(), 1e-7);
  auto wa = nn::weights(*packed.engine), wb = nn::weights(*plain.engine);
  ASSERT_EQ(wa.size(), wb.size());
  for (size_t i = 0; i < wa.size(); ++i) {
    EXPECT_TRUE(torch::allclose(wa[i].second, wb[i].second, 1e-4, 1e-6))
        << wa[i].first << " " << (wa[i].second - wb[i].second).abs().max().item<double>();
  }
  // The columns' means of the packed losses, by name, as the column-by-column ones.
  torch::NoGradGuard no_grad;
  nn::TrainingScope inference(false);
  torch::manual_seed(5);
  a = packed.engine->vae->losses(packed.inputs, kRows);
  torch::manual_seed(5);
  b = plain.engine->vae->losses(plain.inputs, kRows);
  ASSERT_EQ(a.columns.size(), 10u);
  for (size_t j = 0; j < a.columns.size(); ++j) {
    EXPECT_EQ(a.columns[j].first, b.columns[j].first);
    EXPECT_NEAR(a.columns[j].second.item<double>(), b.columns[j].second.item<double>(), 1e-5) << a.columns[j].first;
  }
}

// Adam's single pass with the penalty folded in steps as Adam on the gradient plus the penalty's.
TEST(TrainingStep, AdamWithDecayEqualsAdamOnTheDecayedGradient) {
  torch::manual_seed(3);
  std::vector<torch::Tensor> a = {torch::randn({64, 32}), torch::randn({32})};
  std::vector<torch::Tensor> b = {a[0].clone(), a[1].clone()};
  nn::Adam folded({"optimizer", 0.01, 0.5}, {}), plain({"optimizer", 0.01, 0.5}, {});
  for (int k = 0; k < 3; ++k) {
    std::vector<torch::Tensor> g = {torch::randn({64, 32}), torch::randn({32})};
    folded.apply_gradients(g, a, {0.3, 0.0});
    plain.apply_gradients({g[0] + 0.3 * b[0], g[1]}, b);
  }
  EXPECT_TRUE(torch::allclose(a[0], b[0], 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(a[1], b[1], 1e-5, 1e-6));
}

// The packed kernels give each column's own inputs, losses and gradients.
TEST(TrainingStep, PackedKernelsEqualTheColumnsOwn) {
  DiamondsEngine packed(true), plain(false);
  const auto& fa = dynamic_cast<const nn::NativeFrame&>(packed.engine->vae->frame());
  const auto& fb = dynamic_cast<const nn::NativeFrame&>(plain.engine->vae->frame());
  torch::manual_seed(9);
  torch::Tensor xa = fa.unify_inputs(packed.inputs, kRows);
  torch::manual_seed(9);
  torch::Tensor xb = fb.unify_inputs(plain.inputs, kRows);
  EXPECT_TRUE(torch::equal(xa, xb));
  torch::Tensor y = torch::randn({kRows, 30}, torch::requires_grad());
  torch::Tensor la = fa.loss_matrix(y, packed.inputs);
  ASSERT_TRUE(la.defined());
  ASSERT_FALSE(fb.loss_matrix(y, plain.inputs).defined());
  std::vector<torch::Tensor> columns;
  for (auto& [name, t] : fb.loss(y, plain.inputs)) columns.push_back(t);
  torch::Tensor lb = torch::stack(columns, 1);
  EXPECT_TRUE(torch::allclose(la, lb, 1e-5, 1e-6)) << (la - lb).abs().max().item<double>();
  torch::Tensor up = torch::rand({kRows, 10});
  torch::Tensor ga = torch::autograd::grad({(la * up).sum()}, {y})[0];
  torch::Tensor gb = torch::autograd::grad({(lb * up).sum()}, {y})[0];
  EXPECT_TRUE(torch::allclose(ga, gb, 1e-5, 1e-6)) << (ga - gb).abs().max().item<double>();
}

// The fused normalisation (and ReLU) gives libtorch's batch normalisation's values, gradients
// and moving statistics.
TEST(TrainingStep, FusedNormalisationEqualsLibtorchs) {
  torch::manual_seed(4);
  for (bool relu : {false, true}) {
    nn::BatchNormalization fused(nn::BatchNormalizationOptions(16));
    torch::Tensor x = torch::randn({64, 16}) * 3 + 1;
    torch::Tensor up = torch::randn({64, 16});
    {
      torch::NoGradGuard no_grad;
      fused->gamma.copy_(torch::rand({16}) + 0.5);
      fused->beta.copy_(torch::randn({16}));
    }
    torch::Tensor gamma = fused->gamma.detach().clone().requires_grad_(true);
    torch::Tensor beta = fused->beta.detach().clone().requires_grad_(true);
    torch::Tensor xa = x.clone().requires_grad_(true), xb = x.clone().requires_grad_(true);
    torch::Tensor a = fused->forward(xa, /*training=*/true, relu);
    torch::Tensor b = torch::batch_norm(xb, gamma, beta, {}, {}, true, 0.0, 1e-6, false);
    if (relu) b = torch::relu(b);
    EXPECT_TRUE(torch::allclose(a, b, 1e-4, 1e-5)) << relu;
    auto ga = torch::autograd::grad({(a * up).sum()}, {xa, fused->gamma, fused->beta});
    auto gb = torch::autograd::grad({(b * up).sum()}, {xb, gamma, beta});
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(torch::allclose(ga[i], gb[i], 1e-3, 1e-4))
          << relu << " " << i << " " << (ga[i] - gb[i]).abs().max().item<double>();
    }
    torch::Tensor var = x.var(0, /*unbiased=*/false);
    EXPECT_TRUE(torch::allclose(fused->moving_variance, 0.99 + 0.01 * var, 1e-4, 1e-5));
    EXPECT_TRUE(torch::allclose(fused->moving_mean, 0.01 * x.mean(0), 1e-4, 1e-5));
    // By the moving statistics, as inference runs it.
    torch::Tensor mm = fused->moving_mean.clone(), mv = fused->moving_variance.clone();
    torch::Tensor ia = fused->forward(xa, /*training=*/false, relu);
    torch::Tensor ib = torch::batch_norm(xb, gamma, beta, mm, mv, false, 0.0, 1e-6, false);
    if (relu) ib = torch::relu(ib);
    EXPECT_TRUE(torch::allclose(ia, ib, 1e-4, 1e-5)) << relu;
    auto ha = torch::autograd::grad({(ia * up).sum()}, {xa, fused->gamma, fused->beta});
    auto hb = torch::autograd::grad({(ib * up).sum()}, {xb, gamma, beta});
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(torch::allclose(ha[i], hb[i], 1e-3, 1e-4)) << relu << " inference " << i;
    }
    EXPECT_TRUE(torch::equal(fused->moving_mean, mm));
  }
}

// A small engine of categorical columns only (a number's missing-value noise would be drawn per
// microbatch in the loop and once in the batched pass; the code's draws are the same either way).
struct SmallEngine {
  explicit SmallEngine(bool batched) {
    torch::manual_seed(1);
    step = torch::zeros({}, torch::kInt64);
    nn::summary::set_step(step);
    nn::FrameKernel kernel;
    std::vector<torch::Tensor> regularized;
    for (const auto& [name, n] : std::vector<std::pair<std::string, int64_t>>{{"a", 3}, {"b", 4}}) {
      auto value = std::make_shared<nn::CategoricalValue>("CategoricalValue_" + name, nn::CategoricalOptions(name, n));
      kernel.add(name, std::make_shared<nn::CategoricalKernel>(value));
      nn::append(regularized, value->regularization_losses());
      held.push_back(value);
      inputs[name] = torch::randint(0, n + 1, {8}, torch::kInt64);
    }
    auto frame = std::make_shared<nn::NativeFrame>(std::move(kernel), regularized);
    auto network = [](const char* name, int64_t in) {
      return nn::ResnetTransformation(nn::ResnetTransformationOptions(name, in, {16}).depth(2).zolder(true));
    };
    engine = std::make_shared<TarskEngineImpl>("vae");
    frame_value = std::make_shared<nn::DataFrameValue>("df", "df", held);
    engine->hold_df_value(frame_value->module_ptr());
    engine->build(std::make_shared<nn::VaeImpl>(frame, network("encoder", 16).ptr(), network("decoder", 16).ptr(),
                                                nn::VaeOptions().weight_decay(0.05).per_example_gradients(batched)));
    // Past the warm-up's first step, so that the divergence has a weight.
    step.fill_(100);
  }
  torch::Tensor step;
  std::vector<std::shared_ptr<nn::Value>> held;
  std::shared_ptr<nn::DataFrameValue> frame_value;
  std::shared_ptr<TarskEngineImpl> engine;
  nn::Inputs inputs;
};

// The batched private step clips and sums every microbatch's gradient (the penalty's included)
// exactly as the loop of one forward and backward pass per microbatch does: with no noise and a
// learning rate of 1, both steps move every weight alike, whether one microbatch holds one row
// or two, and whether the clip binds or not.
TEST(PrivateStep, BatchedClippedSumsEqualThePerMicrobatchLoop) {
  for (std::optional<int64_t> microbatches : {std::optional<int64_t>(), std::optional<int64_t>(4)}) {
    for (double clip : {0.05, 100.0}) {
      SmallEngine batched(true), loop(false);
      nn::PrivateSGD a({clip, 0.0, microbatches}, {"optimizer", 1.0, std::nullopt}, nn::SGDOptions{});
      nn::PrivateSGD b({clip, 0.0, microbatches}, {"optimizer", 1.0, std::nullopt}, nn::SGDOptions{});
      auto va = batched.engine->trainable_variables(), vb = loop.engine->trainable_variables();
      torch::manual_seed(8);
      batched.engine->vae->train_step(batched.inputs, 8, a, va);
      torch::manual_seed(8);
      loop.engine->vae->train_step(loop.inputs, 8, b, vb);
      auto wa = nn::weights(*batched.engine), wb = nn::weights(*loop.engine);
      ASSERT_EQ(wa.size(), wb.size());
      for (size_t i = 0; i < wa.size(); ++i) {
        EXPECT_TRUE(torch::allclose(wa[i].second, wb[i].second, 1e-4, 1e-6))
            << wa[i].first << " clip " << clip << " microbatches " << microbatches.value_or(8) << " off by "
            << (wa[i].second - wb[i].second).abs().max().item<double>();
      }
    }
  }
}

}  // namespace
