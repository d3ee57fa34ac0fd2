// The frame's learned inputs and its per-column losses as single operations over packed buffers,
// and the divergence of a diagonal Gaussian from N(0, 1) as one.  A training step over a frame of
// a dozen columns otherwise runs a dozen small tensor operations per column each way, and at the
// batches the engine trains with those operations, not the arithmetic, are the step's cost.  The
// values computed are the columns' own (embedding rows, noise for missing numbers, weighted
// cross-entropy, weighted squared error); only the number of operations changes.
#pragma once

#include <torch/torch.h>

#include <vector>

namespace orvane::core::nn {

// What the packed kernels need of one column.
struct PackedColumn {
  enum class Kind { Categorical, Continuous };
  Kind kind = Kind::Continuous;
  double weight = 1.0;
  // Categorical: logits are divided by it inside the loss.
  double temperature = 1.0;
  // Categorical: the trained embedding table (n + 1, d) and the n + 1 frequencies.
  torch::Tensor embeddings, frequencies;
  int64_t input_width() const { return kind == Kind::Categorical ? embeddings.size(1) : 1; }
  int64_t output_width() const { return kind == Kind::Categorical ? frequencies.size(0) : 1; }
};

// Whether `xs` (one tensor per column, in column order) can go through the packed kernels: one
// entry per row of `rows` rows, codes as integers and numbers as float32.  Other inputs take the
// columns' own kernels, which raise their own errors.
bool packable(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& xs, int64_t rows);

// (rows, Σ input widths): each categorical column's embedding rows, each continuous column's
// number, a missing one replaced by a draw of N(0, 1) from libtorch's default generator (one
// draw per row and continuous column, in column order, as the columns draw them on their own).
// Gradients reach the embedding tables.
torch::Tensor packed_inputs(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& xs);

// (rows, columns): each column's loss per row of `y` (rows, Σ output widths), the gradient
// reaching `y`.  Categorical: weight * cross-entropy(y / temperature, code) / sqrt(max(frequency,
// 1e-6)), 0 for code 0; continuous: weight * (y - x)^2, 0 for a missing x; a row without a target
// gives its logits a gradient of exactly 0.
torch::Tensor packed_losses(const torch::Tensor& y, const std::vector<PackedColumn>& columns,
                            const std::vector<torch::Tensor>& xs);

// 0.5 * Σ_features (-log c + mean^2 + c - 1) per row, c = max(stddev^2, 1e-6): the divergence of
// each row's Gaussian from N(0, 1), as (rows).
torch::Tensor standard_normal_kl_rows(const torch::Tensor& mean, const torch::Tensor& stddev);

}  // namespace orvane::core::nn
