// The network layer base: a libtorch module with a layer name, input and output sizes, variables
// made by add_weight and a list of variables registered for regularisation.  Parameters (the
// trainable variables), buffers (the others) and sub-layers are registered in construction
// order, and `weights` gives the one order that get_weights/set_weights follow.
#pragma once

#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

#include "core/kernel_error.h"
#include "core/nn/init.h"

namespace orvane::core::nn {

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

// The interface every layer offers native callers, and the variables' bookkeeping.  A layer's
// name and widths are read from its own options (see Layer below), the one source of its
// configuration: renaming a layer renames its options.
class TransformationImpl : public virtual torch::nn::Module {
 public:
  TransformationImpl();
  ~TransformationImpl() override = default;

  virtual const std::string& name() const = 0;
  virtual void set_name(std::string name) = 0;
  virtual int64_t input_size() const = 0;
  virtual int64_t output_size() const = 0;

  // The layer's call under the current training flag (see training.h).  The base has no call of
  // its own: core::NotImplementedError without a message.
  virtual torch::Tensor forward(const torch::Tensor& inputs);

  // The variables registered for regularisation, in registration order.  Composite layers
  // override this to join their sub-layers' lists.
  virtual std::vector<torch::Tensor> regularization_losses() const { return regularized_; }

  // A new variable `name` of `shape`, filled by `init`: a parameter when trainable, a buffer
  // otherwise.  core::ValueError when the name is not usable or taken.
  torch::Tensor add_weight(const std::string& name, at::IntArrayRef shape,
                           const Initializer& init, bool trainable = true);
  // `name` if no variable or sub-layer of this layer holds it, else the first free one of
  // "<name>_1", "<name>_2", ...: the key under which a repeated variable name is registered.
  std::string free_name(const std::string& name) const;
  void add_regularization_weights(const torch::Tensor& variable);

  // Whether the layer runs in training mode now.
  bool training() const;

 protected:
  // Drops what reset() re-registers; derived reset() calls it first.
  void clear_registrations();
  // Whether a variable or sub-layer of this layer is registered under `name`.
  bool taken(const std::string& name) const;

  std::vector<torch::Tensor> regularized_;
};

// The base of every layer class: `options` (public, as libtorch's layers keep theirs) holds the
// configuration, and the base fields are read from it.  Options give name(), input_size() and
// output_size(); options whose output width follows from other fields compute it.
//
//   class DenseTransformationImpl : public Layer<DenseTransformationImpl, DenseTransformationOptions>
template <class Derived, class Options>
class Layer : public TransformationImpl, public torch::nn::Cloneable<Derived> {
 public:
  explicit Layer(Options options_) : options(std::move(options_)) {}

  const std::string& name() const override { return options.name(); }
  void set_name(std::string name) override { options.name(std::move(name)); }
  int64_t input_size() const override { return options.input_size(); }
  int64_t output_size() const override { return options.output_size(); }

  Options options;
};

// The layer the base class Transformation builds: no variables and no call of its own.
class BaseTransformationImpl : public Layer<BaseTransformationImpl, TransformationOptions> {
 public:
  explicit BaseTransformationImpl(TransformationOptions options) : Layer(std::move(options)) {}
  void reset() override {}
};

// The variables of `module` and of everything under it, in the order of get_weights: all
// trainable ones (each module's own in registration order, then its sub-modules' depth first),
// then all the others in the same walk.  Names are dotted paths ("zolder.bn.gamma").
std::vector<std::pair<std::string, torch::Tensor>> weights(const torch::nn::Module& module);

// core::ValueError unless `inputs` has at least one axis and `width` entries on its last:
// "layer '<name>' takes <what> whose last axis has <width> entries, got shape (2, 6)".  Layers
// check their inputs with it before libtorch sees them, so a wrong width is never folded into
// rows of another width or left to a libtorch message.
void check_last_axis(const TransformationImpl& layer, const torch::Tensor& inputs, int64_t width,
                     const char* what = "inputs");

// Joins lists of regularised variables in the order given.
void append(std::vector<torch::Tensor>& to, const std::vector<torch::Tensor>& from);

}  // namespace orvane::core::nn
