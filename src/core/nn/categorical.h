// The categorical learned values' tensor work: a column of int64 codes 0..n (0 missing) becomes
// embedding rows, n + 1 logits per row become drawn codes 1..n (never 0), and the per-row loss is
// a softmax cross-entropy weighted by the inverse square root of each code's frequency.  The
// sampled variant draws its embeddings from a learned Gaussian per category.  Bound by
// orvane.common.values.categorical; engines compose them natively.
#pragma once

#include <torch/extension.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel_error.h"
#include "core/nn/rillow.h"
#include "core/nn/value.h"

namespace orvane::core::nn {

// The embedding width of a column of `num_categories` codes: the count itself, or with
// `similarity_based` the integer part of 2 ln(num_categories + 1).
int64_t compute_embedding_size(int64_t num_categories, bool similarity_based);

struct CategoricalOptions {
  CategoricalOptions(std::string name, int64_t num_categories)
      : name_(std::move(name)), num_categories_(num_categories) {}
  // The column name.
  TORCH_ARG(std::string, name);
  // n: the codes run from 0 (missing) to n.
  TORCH_ARG(int64_t, num_categories);
  // A compressed embedding initialised "glorot-normal" instead of a square "orthogonal-small" one.
  TORCH_ARG(bool, similarity_based) = false;
  // The embedding width; none means compute_embedding_size(n + 1, similarity_based).
  TORCH_ARG(std::optional<int64_t>, embedding_size) = std::nullopt;
  // n + 1 shares of the codes; empty means all ones.
  TORCH_ARG(std::vector<double>, frequencies) = {};
  // Factor of the whole loss.
  TORCH_ARG(double, categorical_weight) = 1.0;
  // Divisor of the logits inside the loss.
  TORCH_ARG(double, temperature) = 1.0;
};

class CategoricalValue : public Value {
 public:
  // `layer_name` as value_layer_name gives it for the instance's class.
  CategoricalValue(std::string layer_name, const CategoricalOptions& options);

  int64_t num_categories() const { return num_categories_; }
  int64_t num_categories_with_nan() const { return num_categories_ + 1; }
  bool similarity_based() const { return similarity_based_; }
  int64_t embedding_size() const { return embedding_size_; }
  const std::string& embedding_initialization() const { return embedding_initialization_; }
  double weight() const { return weight_; }
  double temperature() const { return temperature_; }
  int64_t learned_input_size() const { return embedding_size_; }
  int64_t learned_output_size() const { return num_categories_ + 1; }
  const std::shared_ptr<Mean>& loss_metric() const { return loss_metric_; }

  const torch::Tensor& embeddings_mu() const { return embeddings_mu_; }
  // The n + 1 shares, a non-trainable variable; assign() writes it in place.
  const torch::Tensor& frequencies() const { return frequencies_; }
  // core::ValueError unless `values` holds exactly n + 1 entries.
  void assign_frequencies(const torch::Tensor& values);

  // Embedding rows of the codes: the shape of `xs` followed by embedding_size.
  virtual torch::Tensor unify_inputs(const torch::Tensor& xs) const;
  // One code in 1..n per row of `y` (its leading axes merged, row-major): drawn from the softmax
  // of logits 1..n, or the most likely of them.
  torch::Tensor output_tensors(const torch::Tensor& y, bool sample) const;
  // Codes drawn as output_tensors draws them, from the softmax of logits 1..n, by inverting its
  // cumulative shares at one uniform of `generator` per row, written into `out` (contiguous
  // int64, one entry per row).  The library's GenerationError for a row whose logits give no
  // distribution (NaN or infinite), core::ValueError for a value without categories.
  void draw(const torch::Tensor& y, const at::Generator& generator, torch::Tensor& out) const;
  // The frequencies when they are shares of the training rows (they sum to 1), else undefined
  // (never assigned: all 1).  The loss weighs a row by 1 / sqrt(frequency of its code), which
  // trains logits that put a rare code above its share; generation draws the codes at these
  // shares instead.
  torch::Tensor draw_shares() const;
  // Logits that give the codes back: 0 at the code, -1e20 elsewhere.
  torch::Tensor pass_x_to_y(const torch::Tensor& xs) const;
  // weight * cross-entropy(y / temperature, xs) * sqrt(1 / max(frequency, 1e-6)) per row, 0 for
  // code 0 (whatever its logits, with a gradient of 0).  Never reduced.
  virtual torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const;

 protected:
  // Codes as int64, the input of every kernel.
  static torch::Tensor codes(const torch::Tensor& xs);
  torch::Tensor embedding_of(const torch::Tensor& xs) const;

 private:
  int64_t num_categories_;
  bool similarity_based_;
  int64_t embedding_size_;
  std::string embedding_initialization_;
  double weight_;
  double temperature_;
  std::shared_ptr<Mean> loss_metric_;
  torch::Tensor embeddings_mu_;
  torch::Tensor frequencies_;
};

class SampledCategoricalValue : public CategoricalValue {
 public:
  SampledCategoricalValue(std::string layer_name, const CategoricalOptions& options);

  const torch::Tensor& embeddings_sigma() const { return embeddings_sigma_; }

  // mu + N(0, 1) * sigma of each code's Gaussian, a fresh draw on every call.
  torch::Tensor unify_inputs(const torch::Tensor& xs) const override;
  // The categorical loss plus kl_loss, per row.
  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const override;
  // Half the batch's mean divergence of the codes' Gaussians from N(0, 1) on every row with a
  // present category, 0 on rows with code 0.
  torch::Tensor kl_loss(const torch::Tensor& xs) const;

  GaussianTransformation gaussian{nullptr};

 private:
  torch::Tensor embeddings_sigma_;
};

}  // namespace orvane::core::nn
