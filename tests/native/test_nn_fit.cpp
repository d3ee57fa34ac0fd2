// The engines' training loop without an interpreter: Keras' order of hooks, the epoch logs as the
// mean of the steps', the stop flag, a stream that runs out, a hook that ends the run; and the
// training stream's buffer over the source's rows, which draws as the general buffer does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/nn/dataset.h"
#include "core/nn/fit.h"

namespace {

namespace nn = orvane::core::nn;

// Every hook as one line, in order.
class Recorder : public nn::FitHooks {
 public:
  void on_train_begin() override { calls.push_back("train_begin"); }
  void on_epoch_begin(int64_t e) override { calls.push_back("epoch_begin " + std::to_string(e)); }
  void on_train_batch_begin(int64_t s) override {
    calls.push_back("batch_begin " + std::to_string(s));
    if (stop_at_begin == s && stop) stop->store(true);
  }
  void on_train_batch_end(int64_t s, const nn::Logs& logs) override {
    calls.push_back("batch_end " + std::to_string(s));
    if (stop_at_end == s && stop) stop->store(true);
    last_step_logs = logs;
  }
  void on_epoch_end(int64_t e, const nn::Logs& logs) override {
    calls.push_back("epoch_end " + std::to_string(e));
    epoch_logs.push_back(logs);
  }
  void on_train_end(const std::optional<nn::Logs>& logs) override {
    calls.push_back(logs ? "train_end logs" : "train_end none");
  }
  void on_out_of_data() override { calls.push_back("out_of_data"); }
  void after_step() override {
    ++after;
    if (throw_after == after) throw std::runtime_error("interrupted");
  }

  std::vector<std::string> calls;
  std::vector<nn::Logs> epoch_logs;
  nn::Logs last_step_logs;
  std::atomic<bool>* stop = nullptr;
  int64_t stop_at_begin = -1, stop_at_end = -1, throw_after = -1, after = 0;
};

// A stream of `n` batches of one row (or endless for n < 0), counting the streams made.
struct Counted {
  int64_t n;
  int made = 0;
  nn::SourceFactory factory() {
    return [this]() -> std::unique_ptr<nn::BatchSource> {
      ++made;
      struct Source : nn::BatchSource {
        int64_t left;
        explicit Source(int64_t n) : left(n) {}
        std::optional<nn::Batch> next() override {
          if (left == 0) return std::nullopt;
          --left;
          return nn::Batch{{{"x", torch::zeros({1})}}, 1};
        }
      };
      return std::make_unique<Source>(n);
    };
  }
};

// A step whose loss is its own number: 1, 2, 3, ...
struct Counter {
  int64_t taken = 0;
  nn::TrainStep step() {
    return [this](const nn::Batch&) {
      ++taken;
      return nn::Logs{{"total_loss", static_cast<double>(taken)}, {"other", 2.0 * static_cast<double>(taken)}};
    };
  }
};

std::vector<std::string> epoch_calls(int64_t e, int64_t steps) {
  std::vector<std::string> out{"epoch_begin " + std::to_string(e)};
  for (int64_t s = 0; s < steps; ++s) {
    out.push_back("batch_begin " + std::to_string(s));
    out.push_back("batch_end " + std::to_string(s));
  }
  out.push_back("epoch_end " + std::to_string(e));
  return out;
}

// Begin, per epoch its begin, per step batch begin and end, its end, then the end of training;
// an epoch's logs are the mean of its steps' logs, name by name.
TEST(Fit, HooksComeInKerasOrderWithEpochMeans) {
  Recorder hooks;
  Counted source{-1};
  Counter counter;
  std::atomic<bool> stop{true};  // cleared when the run starts
  nn::FitResult r = nn::fit(counter.step(), source.factory(), {2, 3}, hooks, stop);
  std::vector<std::string> expected{"train_begin"};
  for (int64_t e = 0; e < 2; ++e) {
    auto epoch = epoch_calls(e, 3);
    expected.insert(expected.end(), epoch.begin(), epoch.end());
  }
  expected.push_back("train_end logs");
  EXPECT_EQ(hooks.calls, expected);
  EXPECT_EQ(r.steps, 6);
  EXPECT_EQ(r.epochs, 2);
  EXPECT_EQ(source.made, 1);  // one stream for the run
  EXPECT_EQ(hooks.after, 6);
  ASSERT_EQ(hooks.epoch_logs.size(), 2u);
  EXPECT_EQ(hooks.epoch_logs[1], (nn::Logs{{"total_loss", 5.0}, {"other", 10.0}}));
}

// A stop after a batch ends the run there; a stop asked for before a step takes no step.
TEST(Fit, StopTrainingEndsTheRun) {
  Recorder at_end;
  std::atomic<bool> stop{false};
  at_end.stop = &stop;
  at_end.stop_at_end = 1;
  Counted source{-1};
  Counter counter;
  nn::fit(counter.step(), source.factory(), {3, 4}, at_end, stop);
  EXPECT_EQ(counter.taken, 2);
  EXPECT_EQ(at_end.calls.back(), "train_end logs");
  EXPECT_EQ(at_end.epoch_logs.size(), 1u);

  Recorder at_begin;
  at_begin.stop = &stop;
  at_begin.stop_at_begin = 0;
  Counter none;
  nn::FitResult r = nn::fit(none.step(), source.factory(), {3, 4}, at_begin, stop);
  EXPECT_EQ(none.taken, 0);
  EXPECT_EQ(r.steps, 0);
  EXPECT_EQ(at_begin.calls, (std::vector<std::string>{"train_begin", "epoch_begin 0", "batch_begin 0",
                                                      "train_end none"}));
}

// With steps per epoch, a stream that runs out ends the run after that epoch; without, every
// epoch is a pass over a stream of its own.
TEST(Fit, AStreamThatRunsOut) {
  Recorder hooks;
  Counted source{4};
  Counter counter;
  std::atomic<bool> stop{false};
  nn::fit(counter.step(), source.factory(), {5, 3}, hooks, stop);
  EXPECT_EQ(counter.taken, 4);
  EXPECT_EQ(hooks.epoch_logs.size(), 2u);
  EXPECT_EQ(std::count(hooks.calls.begin(), hooks.calls.end(), "out_of_data"), 1);

  Recorder passes;
  Counted each{4};
  Counter per_pass;
  nn::fit(per_pass.step(), each.factory(), {3, std::nullopt}, passes, stop);
  EXPECT_EQ(per_pass.taken, 12);
  EXPECT_EQ(each.made, 3);
  EXPECT_EQ(std::count(passes.calls.begin(), passes.calls.end(), "out_of_data"), 0);
}

// An interrupt raised between steps leaves the loop after a whole step and its batch end.
TEST(Fit, AHookThatThrowsEndsTheRunAfterTheStep) {
  Recorder hooks;
  hooks.throw_after = 2;
  Counted source{-1};
  Counter counter;
  std::atomic<bool> stop{false};
  EXPECT_THROW(nn::fit(counter.step(), source.factory(), {1, 10}, hooks, stop), std::runtime_error);
  EXPECT_EQ(counter.taken, 2);
  EXPECT_EQ(hooks.calls.back(), "batch_end 1");
}

std::vector<int64_t> order(const nn::Dataset& data) {
  std::vector<int64_t> out;
  auto it = data.iterate();
  while (auto e = it->next()) out.insert(out.end(), e->rows.begin(), e->rows.end());
  return out;
}

// The buffer over the source's rows gives, seed for seed, the order of the general buffer (here
// behind a single pass), for a buffer smaller than the rows and one that holds them all.
TEST(Dataset, ShuffleOverTheRowsDrawsAsTheGeneralBuffer) {
  nn::Dataset rows({{"i", torch::arange(1000)}});
  for (int64_t buffer : {7, 1000, 5000}) {
    torch::manual_seed(11);
    std::vector<int64_t> direct = order(rows.then({nn::DatasetStage::Kind::Shuffle, buffer}));
    torch::manual_seed(11);
    std::vector<int64_t> general =
        order(rows.then({nn::DatasetStage::Kind::Repeat, 1}).then({nn::DatasetStage::Kind::Shuffle, buffer}));
    EXPECT_EQ(direct, general) << "buffer " << buffer;
    std::vector<int64_t> sorted = direct;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), 1000u);
    EXPECT_EQ(sorted.front(), 0);
    EXPECT_EQ(sorted.back(), 999);
  }
}

// The source of a training run: shuffle, endless repeat, batches of one, batches of four, each
// column as the engines take it (trailing axis dropped, floats as float32).
TEST(DatasetSource, GivesBatchesAsTheEnginesTakeThem) {
  nn::Dataset data({{"x", torch::arange(10, torch::kFloat64)}, {"c", torch::arange(10)}});
  data = data.then({nn::DatasetStage::Kind::Shuffle, 10})
             .then({nn::DatasetStage::Kind::Repeat, -1})
             .then({nn::DatasetStage::Kind::Batch, 1})
             .then({nn::DatasetStage::Kind::Batch, 4});
  nn::DatasetSource source(data, {"x", "c"});
  for (int k = 0; k < 5; ++k) {
    std::optional<nn::Batch> batch = source.next();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->rows, 4);
    const torch::Tensor& x = batch->inputs.at("x");
    EXPECT_EQ(x.sizes(), (std::vector<int64_t>{4}));
    EXPECT_EQ(x.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(torch::equal(x.to(torch::kInt64), batch->inputs.at("c")));
  }
}

}  // namespace
