// The native side of the generative engine base, for the engines of other modules to derive from
// in C++: a libtorch module that holds the engine's variables (the data-frame value's first, then
// whatever the engine registers), its name and the flag that ends a training run.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace orvane::common::generative {

constexpr const char* kModule = "orvane.common.generative.generative";

class GenerativeImpl : public virtual torch::nn::Module {
 public:
  explicit GenerativeImpl(std::string name) : name_(std::move(name)) {}
  ~GenerativeImpl() override = default;

  const std::string& name() const { return name_; }

  // Set by callbacks (from Python, through the `stop_training` property) and read by the training
  // loop after every step without the interpreter lock.
  std::atomic<bool> stop_training{false};

  // The data-frame value's variables lead the engine's weight order, as the first layer a Keras
  // model tracks.
  void hold_df_value(std::shared_ptr<torch::nn::Module> variables) {
    if (variables) register_module("df_value", std::move(variables));
  }

 private:
  std::string name_;
};

}  // namespace orvane::common::generative
