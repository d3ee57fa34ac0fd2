// The variational autoencoder of the tabular engine: the frame's learned inputs projected to the
// encoder's width, the encoder, a Gaussian latent encoding, the decoder and a projection to the
// frame's learned output width.  The loss is the sum of the columns' mean losses, the latent
// divergence weighted by beta times the warm-up multiplier of the encoding's training step, and an
// l2 penalty over the regularised variables; the reported total weighs the divergence by beta.  A training step advances that step by one.  No
// Python here: the frame's values are reached through FrameOps.
#pragma once

#include <torch/torch.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/dense.h"
#include "core/nn/encoding.h"
#include "core/nn/frindle.h"
#include "core/number_map.h"
#include "core/nn/optimizers.h"

namespace orvane::core::nn {

// What the engine calls of its frame's learned values.  Inputs are one tensor per column, one
// entry per row (the trailing axis of 1 of a feed already dropped).
class FrameOps {
 public:
  virtual ~FrameOps() = default;
  virtual int64_t learned_input_size() const = 0;
  virtual int64_t learned_output_size() const = 0;
  // (rows, learned_input_size); `rows` gives the batch a frame without input width.
  virtual torch::Tensor unify_inputs(const Inputs& xs, int64_t rows) const = 0;
  // Each column's loss per row, in column order.
  virtual NamedTensors loss(const torch::Tensor& y, const Inputs& xs) const = 0;
  // The same as one (rows, columns) tensor, or undefined when the frame has no packed form.
  virtual torch::Tensor loss_matrix(const torch::Tensor& /*y*/, const Inputs& /*xs*/) const { return {}; }
  // The names loss() gives, in its order (asked only when loss_matrix gives a tensor).
  virtual std::vector<std::string> loss_names() const { return {}; }
  // One value per row for every column (drawn when `sample`, else the most likely).
  virtual NamedTensors output_tensors(const torch::Tensor& y, bool sample,
                                      const std::vector<AssociationRule>& rules) const = 0;
  // The values' variables registered for regularisation.
  virtual std::vector<torch::Tensor> regularization_losses() const = 0;
  // Whether draw_rows is offered: it draws only from the generator it is given and never needs
  // the interpreter, so chunks of rows can be drawn on worker threads.
  virtual bool draws_rows() const { return false; }
  // What generation adds to the decoded output before drawing from it, given outputs decoded
  // from codes of the prior (undefined: nothing).
  virtual torch::Tensor draw_offsets(const torch::Tensor& /*y*/) const { return {}; }
  // The column and output index of every value that is one number (none: nothing is mapped).
  virtual std::vector<std::pair<std::string, int64_t>> number_outputs() const { return {}; }
  // One tensor of `n` entries per column, in output order, for draw_rows to fill.
  virtual NamedTensors row_buffers(int64_t /*n*/) const { throw NotImplementedError(); }
  // The drawn values of the rows of `y`, from `generator`, written into `out` from row `start`.
  virtual void draw_rows(const torch::Tensor& /*y*/, const at::Generator& /*generator*/, NamedTensors& /*out*/,
                         int64_t /*start*/) const {
    throw NotImplementedError();
  }
};

// The frame of library values, run by their kernels.
class NativeFrame : public FrameOps {
 public:
  NativeFrame(FrameKernel kernel, std::vector<torch::Tensor> regularized)
      : kernel_(std::move(kernel)), regularized_(std::move(regularized)) {}
  int64_t learned_input_size() const override { return kernel_.learned_input_size(); }
  int64_t learned_output_size() const override { return kernel_.learned_output_size(); }
  torch::Tensor unify_inputs(const Inputs& xs, int64_t rows) const override;
  NamedTensors loss(const torch::Tensor& y, const Inputs& xs) const override {
    return kernel_.loss(y, xs);
  }
  torch::Tensor loss_matrix(const torch::Tensor& y, const Inputs& xs) const override {
    return kernel_.loss_matrix(y, xs);
  }
  std::vector<std::string> loss_names() const override { return kernel_.loss_names(); }
  NamedTensors output_tensors(const torch::Tensor& y, bool sample,
                              const std::vector<AssociationRule>& rules) const override {
    return kernel_.output_tensors(y, sample, rules);
  }
  std::vector<torch::Tensor> regularization_losses() const override { return regularized_; }
  bool draws_rows() const override { return kernel_.draws_rows(); }
  torch::Tensor draw_offsets(const torch::Tensor& y) const override { return kernel_.draw_offsets(y); }
  std::vector<std::pair<std::string, int64_t>> number_outputs() const override { return kernel_.number_outputs(); }
  NamedTensors row_buffers(int64_t n) const override { return kernel_.row_buffers(n); }
  void draw_rows(const torch::Tensor& y, const at::Generator& generator, NamedTensors& out,
                 int64_t start) const override {
    kernel_.draw_rows(y, generator, out, start);
  }

 private:
  FrameKernel kernel_;
  std::vector<torch::Tensor> regularized_;
};

struct VaeOptions {
  // Factor of the l2 penalty: weight_decay * sum(v^2) / 2 over the regularised variables.
  TORCH_ARG(double, weight_decay) = 1e-4;
  // Training steps over which the divergence weight rises from 0 to beta.
  TORCH_ARG(double, warmup_steps) = 500;
  // A private step's microbatch gradients from one batched backward pass where every layer has
  // the batched form (else, and when off, one forward and backward pass per microbatch).
  TORCH_ARG(bool, per_example_gradients) = true;
};

// The losses of one batch, scalars; `columns` holds each column's mean loss ("<column>-loss").
// `total` is the objective at the full divergence weight (reconstruction + beta * kl + penalty),
// the quantity the training logs report and that learning is judged by; `trained` is what a step
// minimises, the divergence weighted by beta times the warm-up multiplier.  The two agree once the
// warm-up is over.  Judging by `trained` would read the warm-up's rising divergence weight as a
// worsening model and stop learning at the end of the warm-up.
struct VaeLosses {
  torch::Tensor total, trained, reconstruction, kl, regularization;
  NamedTensors columns;
};

class VaeImpl : public torch::nn::Module {
 public:
  // The encoder takes the projected inputs; the encoding maps its output to a code of the
  // decoder's input width.  The encoding follows this thread's default summary step.
  VaeImpl(std::shared_ptr<FrameOps> frame, std::shared_ptr<TransformationImpl> encoder,
          std::shared_ptr<TransformationImpl> decoder, VaeOptions options = {});

  const FrameOps& frame() const { return *frame_; }
  int64_t latent_size() const { return encoding->encoding_size(); }
  const VaeOptions& options() const { return options_; }

  // The latent Gaussian (mean, stddev) of the rows, each (rows, latent_size).
  std::pair<torch::Tensor, torch::Tensor> encode(const Inputs& xs, int64_t rows);
  // The frame's output logits of codes z.
  torch::Tensor decode(const torch::Tensor& z);
  // The same without gradients in inference mode, in chunks of kDecodeChunk rows spread over the
  // intra-op threads.
  torch::Tensor decode_chunked(const torch::Tensor& z);
  static constexpr int64_t kDecodeChunk = 4096;
  static constexpr uint64_t kCalibrationSeed = 20;
  // Every column of the rows passed through the autoencoder: from the mean code and the most
  // likely values when deterministic, else from a drawn code and drawn values.  Inference mode.
  NamedTensors reconstruct(const Inputs& xs, int64_t rows, bool deterministic);
  // `n` rows generated from codes of the prior.  Inference mode.  Without rules, and when the
  // frame draws rows natively, the rows go in chunks of kDecodeChunk, each drawn (codes and
  // values) from a generator of its own seeded from libtorch's default generator in chunk order,
  // and the chunks are spread over the intra-op threads: the result follows torch.manual_seed,
  // whatever the number of threads.  Otherwise the codes and the values are drawn from the
  // default generator itself, one after the other.  The decoded output takes the frame's draw
  // offsets first (draw_offsets), so that categorical codes come back at their training shares,
  // which the loss's frequency weights train away from.
  NamedTensors sample(int64_t n, const std::vector<AssociationRule>& rules);
  // The frame's draw offsets for the current weights, from kDecodeChunk codes of the prior drawn
  // from a generator of a fixed seed: the same weights give the same offsets, and the default
  // generator is left as it was.  They are worked out once for a key (set_draw_key) and kept
  // while the key stays the same; without a key, at every call.
  torch::Tensor draw_offsets();
  // What the offsets are kept under: the caller's word for the state of every tensor they depend
  // on (empty: nothing is kept).
  void set_draw_key(std::vector<int64_t> key);
  // Forgets the kept offsets (after a change the key does not see, as a training step's).
  void forget_draw_offsets();
  // Each number column's training values, sorted, float32, missing ones left out (by column name;
  // a column not named, or with no values, is drawn as decoded).  The decoder gives a number's
  // conditional mean, which pulls the rows of the prior's codes towards the middle and cuts the
  // tails; generation maps each decoded number through the distribution of the same column in
  // the kDecodeChunk rows the draw offsets are worked out from onto these values (a monotone map,
  // kept with the offsets), so the column comes back in its training shape and the rows keep
  // their order within it.
  void set_number_targets(std::map<std::string, torch::Tensor> targets);
  std::map<std::string, torch::Tensor> number_targets() const;

  // The losses of the rows under the current training flag.  Without `penalty_graph` the penalty
  // is only a value: its gradient, weight_decay * v, is added to the variables' gradients directly.
  // Each column's mean is given only when `with_columns`.
  VaeLosses losses(const Inputs& xs, int64_t rows, bool penalty_graph = true, bool with_columns = true);
  // One optimiser step on the batch.  A private optimiser takes one microbatch at a time through
  // its closure; those passes normalise by the moving statistics and leave them as they are, and
  // the whole batch then moves them once.
  // Advances the encoding's step.  `vars` are the engine's trainable variables.
  VaeLosses train_step(const Inputs& xs, int64_t rows, Optimizer& optimizer,
                       const std::vector<torch::Tensor>& vars);

  std::vector<torch::Tensor> regularization_losses() const;

  DenseTransformation input_projection{nullptr};
  std::shared_ptr<TransformationImpl> encoder;
  std::shared_ptr<VariationalEncodingImpl> encoding;
  std::shared_ptr<TransformationImpl> decoder;
  DenseTransformation output_projection{nullptr};

 private:
  torch::Tensor penalty() const;
  // The penalty's value alone, summed over the variables' buffers without tensor operations.
  torch::Tensor penalty_value() const;
  // Every row's summed column loss and, when `means`, each column's mean.
  torch::Tensor row_losses(const torch::Tensor& y, const Inputs& xs, int64_t rows, NamedTensors* means) const;
  // The divergence of the rows' Gaussians from the prior, averaged over the rows.
  static torch::Tensor kl_of(const torch::Tensor& mean, const torch::Tensor& stddev);
  NamedTensors sample_in_chunks(int64_t n);
  // The private step from one batched pass; false (nothing done) where a layer has no batched form.
  bool private_step_batched(const Inputs& xs, int64_t rows, Optimizer& optimizer,
                            const std::vector<torch::Tensor>& vars, const torch::Tensor& weight);
  // Whether every layer of the networks treats rows independently by fixed statistics in
  // inference mode and has a batched form on the tape.
  bool layers_batched() const;
  VaeOptions options_;
  std::shared_ptr<FrameOps> frame_;
  mutable std::mutex draw_mutex_;
  std::vector<int64_t> draw_key_, kept_key_;
  torch::Tensor kept_offsets_;
  // A number output's map from the sorted decoded numbers of the reference rows onto the targets.
  struct NumberMap {
    int64_t output;
    core::NumberMap map;
  };
  std::map<std::string, torch::Tensor> number_targets_;
  std::vector<NumberMap> kept_maps_;
  // The offsets and maps for the current weights (under draw_mutex_'s rule of keeping).
  std::pair<torch::Tensor, std::vector<NumberMap>> drawing();
  static void apply_drawing(const std::pair<torch::Tensor, std::vector<NumberMap>>& d, torch::Tensor& y);
  bool kept_ = false;
  bool batched_refused_ = false;
};

// The rows `rows` of every input.
Inputs select_rows(const Inputs& xs, const torch::Tensor& rows);

}  // namespace orvane::core::nn
