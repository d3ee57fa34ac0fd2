/*
 * Keeps a default step and a default writer per thread and sends scalars and histograms through
 * one helper to that writer.
 */
#include "core/nn/summary.h"

namespace orvane::core::nn::summary {

namespace {

thread_local torch::Tensor default_step;
thread_local std::shared_ptr<Writer> default_writer;

void record(const char* kind, const std::string& name, const torch::Tensor& value) {
  if (default_writer == nullptr) return;
  // Read at recording time, so a counter advanced in place since set_step gives its present value.
  int64_t step = default_step.defined() ? default_step.item<int64_t>() : -1;
  // The clone gives the record its own memory: later in-place updates of the value leave it
  // unchanged.
  default_writer->records.push_back({kind, name, step, value.detach().clone()});
}

}  // namespace

void set_step(torch::Tensor step) { default_step = std::move(step); }
torch::Tensor get_step() { return default_step; }
void set_writer(std::shared_ptr<Writer> writer) { default_writer = std::move(writer); }
std::shared_ptr<Writer> writer() { return default_writer; }
void scalar(const std::string& name, const torch::Tensor& value) { record("scalar", name, value); }
void histogram(const std::string& name, const torch::Tensor& value) { record("histogram", name, value); }

}  // namespace orvane::core::nn::summary
