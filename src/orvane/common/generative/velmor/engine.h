// The native side of the deep state-space engine: the four frames of an entity's columns
// (identifier, constant, time series, exogenous), the networks, the training loss over (batch,
// steps) and its step, and the batched generation of many entities step by step.  No Python here:
// the binding (velmor.cpp) reads the arguments and hands these the tensors.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/dense.h"
#include "core/nn/fit.h"
#include "core/nn/frindle.h"
#include "core/nn/hesvin.h"
#include "core/nn/lstm.h"
#include "core/nn/optimizers.h"
#include "core/nn/residual.h"
#include "core/nn/rillow.h"
#include "orvane/common/generative/generative.h"

namespace orvane::common::generative::velmor {

namespace nn = core::nn;

constexpr const char* kModule = "orvane.common.generative.velmor";

// One group of columns: the kernels of its library values in column order, the variables they
// registered for regularisation, and whether feeding a sample back draws (a sampled categorical's
// embedding does), which keeps generation on one generator.
struct Frame {
  nn::FrameKernel kernel;
  std::vector<torch::Tensor> regularized;
  bool unify_draws = false;
  std::vector<std::string> columns;
  // Per column, how generation feeds a drawn value back: a plain categorical's embedding table, or
  // (null) a continuous value.  Empty when a column is of another kind; generation then feeds
  // through the kernel's unify.
  std::vector<std::shared_ptr<nn::CategoricalValue>> feed;

  int64_t input_size() const { return kernel.learned_input_size(); }
  int64_t output_size() const { return kernel.learned_output_size(); }
  // The learned inputs of `xs`, with the leading shape `lead` when the frame has no input width.
  torch::Tensor unify(const nn::Inputs& xs, at::IntArrayRef lead) const {
    return kernel.unify_inputs(xs, torch::empty(lead, torch::kFloat32));
  }
};

struct EngineSizes {
  int64_t latent_size = 16;      // L
  int64_t capacity = 64;         // H, even
  int64_t id_capacity = 64;
  int64_t num_id_layers = 2;
  int64_t num_time_layers = 1;
  double dropout_rate = 0.1;
  double regularization_weight = 0.0;
};

// The loss terms of a batch, each (B, T), in the order the callers see them.
using LossTerms = nn::NamedTensors;

// What generation takes, every table with a leading entity axis of N.
struct GenerationInputs {
  int64_t n = 1;                 // steps
  torch::Tensor z_id;            // (N, 1, L)
  torch::Tensor x_exog;          // (N, rows, Ein) or undefined
  torch::Tensor x_kelm_ric;      // (N, P, Tin) or undefined
  torch::Tensor x_overwrite;     // (N, rows, Tout) or undefined
  torch::Tensor mask;            // bool, broadcasting to (Tout), or undefined
  bool impute = false;
  std::vector<nn::AssociationRule> rules;
  // Keep the step latents and outputs (transition_loop's result).
  bool keep_path = false;
};

struct GenerationResult {
  // Each time-series output (N, n) (rule outputs "<column>_nan" included), then each constant
  // output (N,).
  nn::NamedTensors columns;
  torch::Tensor z;  // (N, n, L) when kept
  torch::Tensor y;  // (N, n, Tout) when kept
};

class DeepStateImpl : public GenerativeImpl {
 public:
  // The networks are made here; the recurrent layers hold no variables until build().
  // core::ValueError for an odd capacity (each direction of the inference recurrence has half of
  // it) or a width below 1.
  DeepStateImpl(Frame id, Frame constant, Frame series, Frame exog, EngineSizes sizes,
                std::shared_ptr<torch::nn::Module> df_value);

  // Creates the recurrent layers' variables (once) and fixes the batch size of the stored form.
  void build(int64_t batch_size);
  bool built() const { return built_; }
  std::optional<int64_t> bs;

  // The loss terms of one batch in training mode; B is the batch's own first axis.  Without
  // `penalty_graph` the penalty is a value only (its gradient is added by train_step).
  LossTerms loss_func(const nn::Inputs& xs, bool penalty_graph = true);
  // One optimiser step on the sum of every element of every term; the terms and "total_loss"
  // last.  A non-finite total is a core::ValueError naming the step and the terms, taken before
  // any variable changes.
  LossTerms train_step(const nn::Inputs& xs, nn::Optimizer& optimizer);
  // Sequences x steps of a batch (its first time-series column's cells), 0 without that column.
  int64_t window_rows(const nn::Inputs& xs) const;
  // The trainable variables in weight order.
  std::vector<torch::Tensor> trainable_variables() const;
  std::vector<torch::Tensor> regularization_losses() const;

  // N entities of n steps (see GenerationInputs); inputs are checked first (core::ValueError
  // naming the argument).  Entities go in chunks of kChunk, each drawn from a generator of its
  // own seeded from libtorch's default generator in chunk order, so that torch.manual_seed gives
  // one result whatever the number of threads.
  GenerationResult generate(const GenerationInputs& in);
  static constexpr int64_t kChunk = 256;

  // (initial hidden, initial cell) of the transition from identifier latents (rows, L).
  std::pair<torch::Tensor, torch::Tensor> initial_state(const torch::Tensor& z_id);
  // The constant columns' learned outputs of identifier latents (..., L).
  torch::Tensor constant_logits(const torch::Tensor& z_id);

  static torch::Tensor diagonal_normal_kl_divergence(const torch::Tensor& mu_1, const torch::Tensor& stddev_1,
                                                     const torch::Tensor& mu_2, const torch::Tensor& stddev_2);

  const Frame& id() const { return id_; }
  const Frame& constant() const { return const_; }
  const Frame& series() const { return series_; }
  const Frame& exog() const { return exog_; }
  const EngineSizes& sizes() const { return sizes_; }
  int64_t steps_taken() const { return steps_taken_; }

  nn::DenseTransformation initial_network{nullptr}, initial_network2{nullptr};
  nn::GaussianEncoder id_encoder{nullptr};
  nn::ResnetTransformation id_emission{nullptr};
  nn::DenseTransformation id_linear{nullptr};
  nn::GaussianEncoder emission_network{nullptr};
  nn::LstmCell transition_rnn{nullptr};
  nn::GaussianEncoder transition_network{nullptr};
  nn::BidirectionalLstm inference_rnn{nullptr};
  nn::GaussianEncoder inference_network{nullptr};

  // Set by compile; null before.
  std::shared_ptr<nn::Optimizer> optimizer;

 private:
  void check(const GenerationInputs& in) const;
  void generate_chunk(const GenerationInputs& in, int64_t start, int64_t rows, const at::Generator& generator,
                      GenerationResult& out, bool rule_draws);
  torch::Tensor penalty() const;

  Frame id_, const_, series_, exog_;
  EngineSizes sizes_;
  bool built_ = false;
  int64_t steps_taken_ = 0;
};

}  // namespace orvane::common::generative::velmor
