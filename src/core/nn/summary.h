// Summaries of training: the default step that summaries (and the latent encodings' warm-up)
// follow, and a writer that records (kind, name, step, value) while it is the default one.
// Without a writer, recording does nothing.  Both are per thread, as the training loop runs on
// the thread that set them.
#pragma once

#include <torch/torch.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::core::nn::summary {

// The step counter: a 0-dim int64 tensor that its owner advances in place (undefined: none).
void set_step(torch::Tensor step);
torch::Tensor get_step();

struct Record {
  std::string kind;  // "scalar" or "histogram"
  std::string name;
  int64_t step;      // -1 when no step was set
  torch::Tensor value;
};

class Writer {
 public:
  std::vector<Record> records;
};

// The default writer of this thread (null: none).
void set_writer(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> writer();

// Recorded at the current default step when a default writer is set.
void scalar(const std::string& name, const torch::Tensor& value);
void histogram(const std::string& name, const torch::Tensor& value);

}  // namespace orvane::core::nn::summary
