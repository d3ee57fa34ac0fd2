// Per-microbatch gradients of a private step from one batched backward pass.  While a tape is
// open on the thread, the layers that have a batched form note what their weights' gradients
// are made of: a product's input rows and output (its weight's per-row gradient is the outer
// product of the input row and the output's gradient row), a normalisation's normalised rows
// and output, the packed inputs' codes and output.  One backward pass to those outputs then
// gives every row's part of every such gradient; the squared norm of a microbatch's gradient
// comes from the parts without the gradient itself being made (for a product: the rows' Gram
// products), and the clipped sum is one product per weight.  Valid only for layers that treat
// rows independently (normalisation by fixed statistics), which the caller ensures.
#pragma once

#include <torch/torch.h>

#include <optional>
#include <vector>

#include "core/nn/packed.h"

namespace orvane::core::nn {

class PerExampleTape {
 public:
  struct Product {
    torch::Tensor weight, bias, x, y;  // y = x weight (+ bias), x of (rows, in)
  };
  struct Normalization {
    torch::Tensor gamma, beta, x, y, mean, variance;
    double eps;
    bool relu;  // y is past a ReLU: the normalisation's own gradient is y's where y > 0
  };
  struct Inputs {
    std::vector<PackedColumn> columns;
    std::vector<torch::Tensor> codes;  // per column (undefined for numbers), int64 (rows)
    torch::Tensor y;                   // (rows, Σ input widths)
  };

  // The tape open on this thread, or null.
  static PerExampleTape* current();

  void product(const torch::Tensor& weight, const torch::Tensor& bias, const torch::Tensor& x, const torch::Tensor& y);
  void normalization(const torch::Tensor& gamma, const torch::Tensor& beta, const torch::Tensor& x,
                     const torch::Tensor& y, const torch::Tensor& mean, const torch::Tensor& variance, double eps,
                     bool relu = false);
  void inputs(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& codes, const torch::Tensor& y);
  // A layer used a weight in a way the tape has no batched form for.
  void unsupported() { unsupported_ = true; }

  // The clipped sum over microbatches of each variable's gradient of
  //   mean over the microbatch's rows of row_losses + Σ_v decay[v] / 2 * |v|^2,
  // each microbatch's gradient (over all variables together) scaled to at most `clip`; before
  // noise.  None when a variable has no batched form or more than one use, or a layer said so.
  std::optional<std::vector<torch::Tensor>> clipped_sums(const torch::Tensor& row_losses,
                                                        const std::vector<torch::Tensor>& vars,
                                                        const std::vector<double>& decay, int64_t microbatches,
                                                        double clip) const;

 private:
  std::vector<Product> products_;
  std::vector<Normalization> normalizations_;
  std::vector<Inputs> inputs_;
  bool unsupported_ = false;
  friend class TapeScope;
};

// Opens `tape` on this thread while it lives.
class TapeScope {
 public:
  explicit TapeScope(PerExampleTape* tape);
  ~TapeScope();
  TapeScope(const TapeScope&) = delete;
  TapeScope& operator=(const TapeScope&) = delete;

 private:
  PerExampleTape* saved_;
};

}  // namespace orvane::core::nn
