// The training flag of network layers.  A call given an explicit flag sets it for every layer it
// reaches, however deeply nested, as Keras' call context does; without one, a layer follows its
// module mode (inference for a new layer, as a Keras layer called outside training).  An engine
// either opens a TrainingScope around its step or sets the mode with Module::train.
#pragma once

#include <torch/torch.h>

#include <optional>

namespace orvane::core::nn {

class TrainingScope {
 public:
  // nullopt leaves the flag of the enclosing scope in force.
  explicit TrainingScope(std::optional<bool> flag);
  ~TrainingScope();
  TrainingScope(const TrainingScope&) = delete;
  TrainingScope& operator=(const TrainingScope&) = delete;

  // The innermost explicit flag of this thread, if any.
  static std::optional<bool> current();

 private:
  std::optional<bool> saved_;
  bool active_;
};

// Whether `module` runs in training mode now.
bool training(const torch::nn::Module& module);

}  // namespace orvane::core::nn
