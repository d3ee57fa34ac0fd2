// The network layer base: a libtorch module with a layer name, input and output sizes, variables
// made by add_weight and a list of variables registered for regularisation.  Parameters (the
// trainable variables), buffers (the others) and sub-layers are registered in construction
// order, and `weights` gives the one order that get_weights/set_weights follow.
#pragma once

#include <torch/torch.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/init.h"

namespace orvane::core::nn {

// An operation a layer does not offer (its call, an activation outside its table): the binding
// raises NotImplementedError without a message.
struct NotImplemented : std::logic_error {
  NotImplemented() : std::logic_error("not implemented") {}
};

struct TransformationOptions {
  TransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  // The layer name; also the prefix of the layer's name scopes.
  TORCH_ARG(std::string, name);
  // Width of the last axis of the input.
  TORCH_ARG(int64_t, input_size);
  // Width of the last axis of the output.
  TORCH_ARG(int64_t, output_size);
};

class TransformationImpl : public virtual torch::nn::Module {
 public:
  explicit TransformationImpl(TransformationOptions options);
  ~TransformationImpl() override = default;

  const std::string& name() const { return base_.name(); }
  void set_name(std::string name) { base_.name(std::move(name)); }
  int64_t input_size() const { return base_.input_size(); }
  int64_t output_size() const { return base_.output_size(); }
  const TransformationOptions& base_options() const { return base_; }

  // The layer's call under the current training flag (see training.h).  The base has no call of
  // its own: NotImplementedError at the binding.
  virtual torch::Tensor forward(const torch::Tensor& inputs);

  // The variables registered for regularisation, in registration order.  Composite layers
  // override this to join their sub-layers' lists.
  virtual std::vector<torch::Tensor> regularization_losses() const { return regularized_; }

  // A new variable `name` of `shape`, filled by `init`: a parameter when trainable, a buffer
  // otherwise.  std::invalid_argument when the name is taken.
  torch::Tensor add_weight(const std::string& name, at::IntArrayRef shape,
                           const Initializer& init, bool trainable = true);
  void add_regularization_weights(const torch::Tensor& variable);

  // Whether the layer runs in training mode now.
  bool training() const;

 protected:
  // Drops what reset() re-registers; derived reset() calls it first.
  void clear_registrations();

  TransformationOptions base_;
  std::vector<torch::Tensor> regularized_;
};

// The variables of `module` and of everything under it, in the order of get_weights: all
// trainable ones (each module's own in registration order, then its sub-modules' depth first),
// then all the others in the same walk.  Names are dotted paths ("zolder.bn.gamma").
std::vector<std::pair<std::string, torch::Tensor>> weights(const torch::nn::Module& module);

// Joins lists of regularised variables in the order given.
void append(std::vector<torch::Tensor>& to, const std::vector<torch::Tensor>& from);

}  // namespace orvane::core::nn
