// Optimisers with Keras' update rules and defaults (Adam, Adadelta, Adagrad, SGD), and their
// differentially private forms: per-microbatch gradients clipped to a global l2 norm, summed,
// Gaussian noise of noise_multiplier x l2_norm_clip added, averaged over the microbatches, then
// the base rule.  Own update loops over torch tensors rather than torch::optim: Keras adds Adam's
// epsilon to the uncorrected root of the second moment and folds both bias corrections into the
// step size, which torch::optim::Adam does not.  No Python here; errors are core kernel errors.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::core::nn {

// The loss of the rows `rows` (int64 indices into the batch) as one value per row.  A closure
// runs its own forward pass per microbatch, so layers that mix rows (batch normalisation) see
// one microbatch at a time and each microbatch's clipped gradient bounds its rows' influence.
using MicrobatchLoss = std::function<torch::Tensor(const torch::Tensor& rows)>;

class PrivateGradient;

// What every optimiser has: a name, a learning rate that callers may change between steps, and
// Keras' per-variable `clipnorm` (each gradient scaled to at most that l2 norm on its own).
struct OptimizerOptions {
  std::string name;
  double learning_rate;
  std::optional<double> clipnorm;
};

class Optimizer {
 public:
  explicit Optimizer(OptimizerOptions options) : options_(std::move(options)) {}
  virtual ~Optimizer() = default;
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  const std::string& name() const { return options_.name; }
  double learning_rate() const { return options_.learning_rate; }
  void set_learning_rate(double lr) { options_.learning_rate = lr; }
  const std::optional<double>& clipnorm() const { return options_.clipnorm; }
  // Steps applied so far (Keras' `iterations`): one per apply_gradients call.
  int64_t iterations() const { return iterations_; }

  // One step: `grads[i]` updates `vars[i]` in place (an undefined gradient leaves its variable
  // as it is, as Keras skips a None gradient).  Variables keep their slots for the optimiser's life.
  // `decay[i]`, when given, adds decay[i] * vars[i] to the gradient first (an l2 penalty's
  // gradient), in the same pass as the update where the rule has one.
  void apply_gradients(const std::vector<torch::Tensor>& grads,
                       const std::vector<torch::Tensor>& vars, const std::vector<double>& decay = {});
  // The gradient of `loss` (the sum of its elements) with respect to `vars`, then one step.
  virtual void minimize(const torch::Tensor& loss, const std::vector<torch::Tensor>& vars);

  // The private gradient of a private optimiser, null for an ordinary one: the one hook by which
  // a training step tells the two kinds apart (a private step takes its loss per microbatch).
  virtual PrivateGradient* private_gradient() { return nullptr; }
  bool is_private() { return private_gradient() != nullptr; }
  // A private step: the private gradient of the microbatch losses of a batch of `rows` rows,
  // then one step (core::ValueError for an ordinary optimiser).
  void minimize(int64_t rows, const MicrobatchLoss& loss_of, const std::vector<torch::Tensor>& vars);

 protected:
  // The slot variables of a new variable, created at its first step.
  virtual std::vector<torch::Tensor> new_slots(const torch::Tensor& var) const = 0;
  // The update rule; `step` counts from 1 at the first step, `lr` is the current learning rate.
  virtual void update(torch::Tensor& var, const torch::Tensor& grad,
                      std::vector<torch::Tensor>& slots, int64_t step, double lr) const = 0;
  // The same rule in one pass over contiguous float32 buffers, the gradient taken as
  // (grad + decay * var) * grad_scale (the penalty, then the clip); false when the rule has no
  // such pass.  A step over many small variables is otherwise dominated by the cost of launching
  // a dozen tensor operations per variable.
  virtual bool fused_update(float* var, const float* grad, std::vector<torch::Tensor>& slots, int64_t n,
                            float decay, float grad_scale, int64_t step, double lr) const {
    return false;
  }

 private:
  struct Slots {
    torch::Tensor var;  // held so that the key's address stays this variable's
    std::vector<torch::Tensor> tensors;
  };
  OptimizerOptions options_;
  int64_t iterations_ = 0;
  std::unordered_map<const void*, Slots> slots_;
};

// Keras' defaults: learning rate 0.001, beta_1 0.9, beta_2 0.999, epsilon 1e-7.
struct AdamOptions {
  double beta_1 = 0.9;
  double beta_2 = 0.999;
  double epsilon = 1e-7;
};
class Adam : public Optimizer {
 public:
  Adam(OptimizerOptions base, AdamOptions options) : Optimizer(std::move(base)), options_(options) {}
  const AdamOptions& options() const { return options_; }

 protected:
  std::vector<torch::Tensor> new_slots(const torch::Tensor& var) const override;
  void update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
              int64_t step, double lr) const override;
  bool fused_update(float* var, const float* grad, std::vector<torch::Tensor>& slots, int64_t n,
                    float decay, float grad_scale, int64_t step, double lr) const override;

 private:
  AdamOptions options_;
};

// Keras' defaults: learning rate 0.001, rho 0.95, epsilon 1e-7.
struct AdadeltaOptions {
  double rho = 0.95;
  double epsilon = 1e-7;
};
class Adadelta : public Optimizer {
 public:
  Adadelta(OptimizerOptions base, AdadeltaOptions options)
      : Optimizer(std::move(base)), options_(options) {}
  const AdadeltaOptions& options() const { return options_; }

 protected:
  std::vector<torch::Tensor> new_slots(const torch::Tensor& var) const override;
  void update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
              int64_t step, double lr) const override;

 private:
  AdadeltaOptions options_;
};

// Keras' defaults: learning rate 0.001, initial accumulator 0.1, epsilon 1e-7.
struct AdagradOptions {
  double initial_accumulator_value = 0.1;
  double epsilon = 1e-7;
};
class Adagrad : public Optimizer {
 public:
  Adagrad(OptimizerOptions base, AdagradOptions options)
      : Optimizer(std::move(base)), options_(options) {}
  const AdagradOptions& options() const { return options_; }

 protected:
  std::vector<torch::Tensor> new_slots(const torch::Tensor& var) const override;
  void update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
              int64_t step, double lr) const override;

 private:
  AdagradOptions options_;
};

// Keras' defaults: learning rate 0.01, momentum 0, no Nesterov momentum.
struct SGDOptions {
  double momentum = 0.0;
  bool nesterov = false;
};
class SGD : public Optimizer {
 public:
  SGD(OptimizerOptions base, SGDOptions options) : Optimizer(std::move(base)), options_(options) {}
  const SGDOptions& options() const { return options_; }

 protected:
  std::vector<torch::Tensor> new_slots(const torch::Tensor& var) const override;
  void update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
              int64_t step, double lr) const override;

 private:
  SGDOptions options_;
};

struct PrivacyOptions {
  double l2_norm_clip;
  double noise_multiplier;
  // None: one microbatch per row.
  std::optional<int64_t> num_microbatches;
};

// The private gradient of DP-SGD.  Noise is drawn from a generator of its own, seeded from the
// operating system's random source when the object is made: never from a fixed seed, and out of
// reach of torch.manual_seed.
class PrivateGradient {
 public:
  explicit PrivateGradient(PrivacyOptions options);
  const PrivacyOptions& options() const { return options_; }

  // Microbatches of a batch of `rows` rows (core::ValueError when they do not split evenly).
  int64_t microbatches(int64_t rows) const;
  // From per-row losses of one graph: one backward pass per microbatch over the shared graph.
  std::vector<torch::Tensor> compute(const torch::Tensor& row_losses,
                                     const std::vector<torch::Tensor>& vars);
  // From a closure: one forward and one backward pass per microbatch.
  std::vector<torch::Tensor> compute(int64_t rows, const MicrobatchLoss& loss_of,
                                     const std::vector<torch::Tensor>& vars);

  // Sums of clipped microbatch gradients plus N(0, (noise_multiplier * l2_norm_clip)^2) per
  // coordinate, divided by the number of microbatches: the private gradient (in place).
  std::vector<torch::Tensor> noised(std::vector<torch::Tensor> sums, int64_t microbatches);

 private:
  template <class Grad>
  std::vector<torch::Tensor> aggregate(int64_t microbatches, Grad&& grad_of,
                                       const std::vector<torch::Tensor>& vars);
  PrivacyOptions options_;
  at::Generator generator_;
};

// A private optimiser: `Base`'s update rule applied to the private gradient.  Keras' clipnorm
// does not apply (the per-microbatch clip takes its place).
template <class Base>
class Private : public Base {
 public:
  template <class BaseOptions>
  Private(PrivacyOptions privacy, OptimizerOptions base, BaseOptions options)
      : Base(std::move(base), options), gradient_(privacy) {}

  const PrivacyOptions& privacy() const { return gradient_.options(); }

  // `loss` holds one value per row of the batch.
  void minimize(const torch::Tensor& loss, const std::vector<torch::Tensor>& vars) override {
    this->apply_gradients(gradient_.compute(loss, vars), vars);
  }
  using Optimizer::minimize;
  PrivateGradient* private_gradient() override { return &gradient_; }

 private:
  PrivateGradient gradient_;
};

using PrivateAdam = Private<Adam>;
using PrivateAdagrad = Private<Adagrad>;
using PrivateSGD = Private<SGD>;

}  // namespace orvane::core::nn
