// The data-frame value's tensor work: the learned values of a frame in column order, their
// inputs joined into one network input, the network output split back into one slice per value,
// the columns of association rules drawn jointly, and the per-column and per-row losses.  The
// binding (orvane.common.values.frindle) runs it when every value of a frame is a library value;
// engines compose it natively from the values' kernels.
#pragma once

#include <torch/extension.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/nn/categorical.h"
#include "core/nn/hesvin.h"
#include "core/nn/packed.h"
#include "core/nn/value.h"

namespace orvane::core::nn {

// A learned value as the frame calls it.
class ValueKernel {
 public:
  virtual ~ValueKernel() = default;
  virtual int64_t learned_input_size() const = 0;
  virtual int64_t learned_output_size() const = 0;
  virtual torch::Tensor unify_inputs(const torch::Tensor& xs) const = 0;
  virtual torch::Tensor output_tensors(const torch::Tensor& y, bool sample) const = 0;
  virtual torch::Tensor pass_x_to_y(const torch::Tensor& xs) const = 0;
  virtual torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const = 0;
  // Whether draw() is offered: a kernel that draws only from the generator it is given can draw
  // rows of a large request on several threads at once.
  virtual bool draws_rows() const { return false; }
  // The element type of output_tensors, the type of draw()'s `out`.
  virtual torch::ScalarType output_type() const { return torch::kFloat32; }
  // One drawn value per row of `y` written into `out` (a contiguous tensor of as many entries),
  // every draw taken from `generator`.
  virtual void draw(const torch::Tensor& /*y*/, const at::Generator& /*generator*/,
                    torch::Tensor& /*out*/) const {
    throw NotImplementedError();
  }
  // The shares at which generation should draw the value's codes, one per logit (undefined: the
  // value's draws are taken as they come).
  virtual torch::Tensor draw_shares() const { return {}; }
  // Whether the value is one number, its own output: generation can then map the decoded numbers
  // onto the column's training distribution (VaeImpl::set_number_targets).
  virtual bool is_number() const { return false; }
  // What the frame's packed kernels need of the value, when its inputs and loss are exactly
  // theirs; false otherwise (the frame then calls every value on its own).
  virtual bool packed(PackedColumn& /*out*/) const { return false; }
};

// The kernel of a categorical value (plain or sampled: its own unify_inputs and loss).
class CategoricalKernel : public ValueKernel {
 public:
  explicit CategoricalKernel(std::shared_ptr<CategoricalValue> value) : value_(std::move(value)) {}
  int64_t learned_input_size() const override { return value_->learned_input_size(); }
  int64_t learned_output_size() const override { return value_->learned_output_size(); }
  torch::Tensor unify_inputs(const torch::Tensor& xs) const override { return value_->unify_inputs(xs); }
  torch::Tensor output_tensors(const torch::Tensor& y, bool sample) const override {
    return value_->output_tensors(y, sample);
  }
  torch::Tensor pass_x_to_y(const torch::Tensor& xs) const override { return value_->pass_x_to_y(xs); }
  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& xs) const override {
    return value_->loss(y, xs);
  }
  bool draws_rows() const override { return true; }
  torch::ScalarType output_type() const override { return torch::kInt64; }
  void draw(const torch::Tensor& y, const at::Generator& generator, torch::Tensor& out) const override {
    value_->draw(y, generator, out);
  }
  torch::Tensor draw_shares() const override { return value_->draw_shares(); }
  // The sampled value draws its embeddings and adds a divergence: not the packed form.
  bool packed(PackedColumn& out) const override {
    if (dynamic_cast<const SampledCategoricalValue*>(value_.get()) != nullptr) return false;
    out.kind = PackedColumn::Kind::Categorical;
    out.weight = value_->weight();
    out.temperature = value_->temperature();
    out.embeddings = value_->embeddings_mu();
    out.frequencies = value_->frequencies();
    return true;
  }

 private:
  std::shared_ptr<CategoricalValue> value_;
};

using Inputs = std::unordered_map<std::string, torch::Tensor>;

// The values of a frame in column order.  Missing inputs are core::KeyError of the column.
class FrameKernel {
 public:
  void add(std::string column, std::shared_ptr<ValueKernel> kernel) {
    entries_.emplace_back(std::move(column), std::move(kernel));
  }
  size_t size() const { return entries_.size(); }

  int64_t learned_input_size() const;
  int64_t learned_output_size() const;

  // The values' learned inputs joined on the last axis.  With no input width the result has no
  // features and the leading shape of the inputs: that of the first column of the frame found in
  // `inputs`, else of `fallback` (undefined: one row).
  torch::Tensor unify_inputs(const Inputs& inputs, const torch::Tensor& fallback = {}) const;
  // One slice of `y` per value, `learned_output_size` wide, in column order (ValueError when the
  // last axis of `y` is not the frame's output width).
  std::vector<torch::Tensor> split(const torch::Tensor& y) const;
  // The columns of each rule drawn jointly (a later rule's draw replaces an earlier one's), then
  // every other column by its value; the rules' columns first.
  NamedTensors output_tensors(const torch::Tensor& y, bool sample,
                              const std::vector<AssociationRule>& rules) const;
  // Each value's per-row loss under "<column>-loss", in column order.
  NamedTensors loss(const torch::Tensor& y, const Inputs& inputs) const;
  // The same as one (rows, columns) tensor from the packed kernels, or undefined when a value or
  // an input has no packed form.
  torch::Tensor loss_matrix(const torch::Tensor& y, const Inputs& inputs) const;
  // "<column>-loss" of every value, in column order.
  std::vector<std::string> loss_names() const;
  // The sum of every column's loss per row of the batch (the first axis; further axes summed):
  // the per-row loss a private optimiser clips.
  torch::Tensor row_loss(const torch::Tensor& y, const Inputs& inputs) const;
  // The known columns in the output space, joined on the last axis.
  torch::Tensor pass_inputs_to_y(const Inputs& inputs) const;

  // Whether every value offers draw_rows (so that rows can be drawn on several threads).
  bool draws_rows() const;
  // One tensor of `n` entries per column in column order, of the type output_tensors gives.
  NamedTensors row_buffers(int64_t n) const;
  // Every column drawn for the rows of `y` from `generator` alone, written into the rows `start`
  // onwards of `out` (as row_buffers made it).
  void draw_rows(const torch::Tensor& y, const at::Generator& generator, NamedTensors& out,
                 int64_t start) const;
  // What generation adds to the output before it draws, over the frame's output width, from
  // outputs `y` decoded from codes of the prior: for each value with draw shares, offsets to its
  // logits under which the mean of the rows' softmax matches those shares; zero elsewhere.
  // Undefined when no value has draw shares.
  torch::Tensor draw_offsets(const torch::Tensor& y) const;
  // The column and the output index of every number value (is_number), in column order.
  std::vector<std::pair<std::string, int64_t>> number_outputs() const;

 private:
  const torch::Tensor& input(const Inputs& inputs, const std::string& column) const;
  // Every value's packed form and its input, or false (a value without one, an input missing or
  // of another shape or type).
  bool packing(const Inputs& inputs, int64_t rows, std::vector<PackedColumn>& columns,
               std::vector<torch::Tensor>& xs) const;
  std::vector<std::pair<std::string, std::shared_ptr<ValueKernel>>> entries_;
};

// The native object of a data-frame value: its values' variables are its own (registered as
// sub-modules in column order, each once), so its weights are theirs.
class DataFrameValue : public Value {
 public:
  DataFrameValue(std::string layer_name, std::string name,
                 const std::vector<std::shared_ptr<Value>>& values);
};

}  // namespace orvane::core::nn
