/*
 * Turns dataset elements into batches and drives the epoch loop over them. DatasetSource gathers
 * each element, normalises its columns through feed_column and counts rows with rows_of; fit pulls
 * such batches from whatever source the factory gives, passes them to the step and averages the
 * returned logs. The stop flag is shared with the hooks, so it is reloaded after they run.
 */
#include "core/nn/fit.h"

namespace orvane::core::nn {

torch::Tensor feed_column(torch::Tensor t) {
  // Shape (32, 1) becomes (32), while (32, 3) stays; integer columns keep their type.
  if (t.dim() == 2 && t.size(1) == 1) t = t.squeeze(1);
  if (t.is_floating_point() && t.scalar_type() != torch::kFloat32) t = t.to(torch::kFloat32);
  return t;
}

int64_t rows_of(const Inputs& xs, const std::vector<std::string>& order) {
  for (const std::string& column : order) {
    auto found = xs.find(column);
    if (found != xs.end()) return found->second.dim() == 0 ? 1 : found->second.size(0);
  }
  for (const auto& [name, t] : xs) return t.dim() == 0 ? 1 : t.size(0);
  return 0;
}

// it_ iterates over the member data_, so data_ must stay declared before it_.
DatasetSource::DatasetSource(const Dataset& data, std::vector<std::string> order)
    : data_(data), it_(data_.iterate()), order_(std::move(order)) {}

std::optional<Batch> DatasetSource::next() {
  std::optional<DatasetElement> element = it_->next();
  if (!element) return std::nullopt;
  Batch batch;
  for (auto& [name, t] : data_.gather(*element)) batch.inputs.emplace(name, feed_column(t));
  batch.rows = rows_of(batch.inputs, order_);
  return batch;
}

namespace {

void add(Logs& sums, const Logs& logs) {
  if (sums.empty()) {
    sums = logs;
    return;
  }
  // Entries are paired by position and the names of the first step are kept, so a step must not
  // reorder its logs.
  for (size_t i = 0; i < sums.size() && i < logs.size(); ++i) sums[i].second += logs[i].second;
}

Logs mean(Logs sums, int64_t steps) {
  for (auto& entry : sums) entry.second /= static_cast<double>(steps);
  return sums;
}

}  // namespace

FitResult fit(const TrainStep& step, const SourceFactory& source, const FitOptions& options, FitHooks& hooks,
              std::atomic<bool>& stop_training) {
  const std::optional<int64_t>& steps = options.steps_per_epoch;
  FitResult result;
  stop_training.store(false);
  hooks.on_train_begin();
  bool stopped = stop_training.load();
  std::unique_ptr<BatchSource> batches;
  // With a step count, one stream spans the epochs: 5 batches at 3 steps per epoch give epochs of
  // 3 and 2 steps, then the out-of-data hook.
  if (steps) batches = source();
  std::optional<Logs> train_logs;
  for (int64_t epoch = 0; epoch < options.epochs && !stopped; ++epoch) {
    if (!steps) batches = source();
    hooks.on_epoch_begin(epoch);
    hooks.on_train_batch_begin(0);
    stopped = stop_training.load();
    Logs sums;
    int64_t taken = 0;
    bool exhausted = false;
    for (int64_t s = 0; !stopped && (!steps || s < *steps); ++s) {
      std::optional<Batch> batch = batches->next();
      if (!batch) {
        exhausted = true;
        break;
      }
      Logs logs = step(*batch);
      add(sums, logs);
      ++taken;
      ++result.steps;
      hooks.on_train_batch_end(s, logs);
      hooks.after_step();
      stopped = stop_training.load();
      if (!stopped && (!steps || s + 1 < *steps)) {
        hooks.on_train_batch_begin(s + 1);
        stopped = stop_training.load();
      }
    }
    if (exhausted && steps) {
      hooks.on_out_of_data();
      stopped = true;
    }
    // An epoch without steps has no mean to divide and gets no epoch end.
    if (taken > 0) {
      train_logs = mean(std::move(sums), taken);
      ++result.epochs;
      hooks.on_epoch_end(epoch, *train_logs);
    }
    stopped = stopped || stop_training.load();
  }
  hooks.on_train_end(train_logs);
  return result;
}

}  // namespace orvane::core::nn
