// The training loop of the engines, with Keras' order of callback hooks: begin of training, per
// epoch its begin, per step the batch's begin, the step and the batch's end, then the epoch's end
// with the mean of its steps' logs, and the end of training with the last epoch's logs.  The loop
// knows nothing of Python: an engine's binding gives it the step, the stream of batches and the
// hooks, and each of those takes the interpreter lock only when it calls into Python.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/dataset.h"
#include "core/nn/frindle.h"

namespace orvane::core::nn {

// One batch: a tensor per column, one entry per row.
struct Batch {
  Inputs inputs;
  int64_t rows = 0;
};

// A feed's column as the engines take it: a trailing axis of 1 dropped, floats as float32.
torch::Tensor feed_column(torch::Tensor t);
// The rows of a batch: those of the first column of `order` that it holds, else of any column.
int64_t rows_of(const Inputs& xs, const std::vector<std::string>& order);

// Where the batches come from.  next() is called without the interpreter lock.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // The next batch, or nullopt at the end of the stream.
  virtual std::optional<Batch> next() = 0;
};

// The batches of a Dataset, gathered natively.  `order` is the engine's column order (for the
// row count of a batch).
class DatasetSource : public BatchSource {
 public:
  DatasetSource(const Dataset& data, std::vector<std::string> order);
  std::optional<Batch> next() override;

 private:
  Dataset data_;
  std::unique_ptr<DatasetIterator> it_;
  std::vector<std::string> order_;
};

// The numbers a step reports, in the order the callbacks see them.  Every step of a run reports
// the same names.
using Logs = std::vector<std::pair<std::string, double>>;

// What the loop calls around the steps.  Every hook does nothing by default.  A hook may throw
// to end the run (an interrupt, a callback's error): the exception leaves fit as it is, and the
// step it follows is complete.
class FitHooks {
 public:
  virtual ~FitHooks() = default;
  virtual void on_train_begin() {}
  virtual void on_epoch_begin(int64_t /*epoch*/) {}
  virtual void on_train_batch_begin(int64_t /*step*/) {}
  virtual void on_train_batch_end(int64_t /*step*/, const Logs& /*logs*/) {}
  virtual void on_epoch_end(int64_t /*epoch*/, const Logs& /*logs*/) {}
  // The last epoch's logs; none when no epoch took a step.
  virtual void on_train_end(const std::optional<Logs>& /*logs*/) {}
  // The stream ended before the epoch's steps_per_epoch steps; the run ends after this epoch.
  virtual void on_out_of_data() {}
  // After every step and its batch end, before anything of the next step: where a host looks for
  // an interrupt (what the batch end counts, a privacy spend, is counted by then).
  virtual void after_step() {}
};

struct FitOptions {
  int64_t epochs = 1;
  // Steps per epoch; none: every epoch is one pass over a stream of its own.
  std::optional<int64_t> steps_per_epoch;
};

// The stream of a run (with steps_per_epoch) or of an epoch (without).
using SourceFactory = std::function<std::unique_ptr<BatchSource>()>;
// One training step on a batch: its logs.
using TrainStep = std::function<Logs(const Batch&)>;

struct FitResult {
  int64_t steps = 0;
  int64_t epochs = 0;  // epochs that took at least one step
};

// Runs the loop.  `stop_training` is cleared at the start and read after on_train_begin and
// after every batch hook and epoch end; a stop before a step takes no step.
FitResult fit(const TrainStep& step, const SourceFactory& source, const FitOptions& options, FitHooks& hooks,
              std::atomic<bool>& stop_training);

}  // namespace orvane::core::nn
