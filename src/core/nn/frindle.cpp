/*
 * Joins the kernels of a frame's columns into one: their inputs are concatenated along the last
 * axis, and one output tensor is cut back into a slice per column. The order of entries_ fixes
 * this layout, so split, number_outputs, draw_offsets and pass_inputs_to_y must all walk it alike.
 * Inputs and losses also have a packed form that handles the columns together; when packing
 * refuses, unify_inputs falls back to the kernels one by one, while loss_matrix returns an
 * undefined tensor. DataFrameValue registers the columns' modules under its own.
 */
#include "core/nn/frindle.h"

#include <unordered_set>

#include "core/kernel_error.h"
#include "core/nn/pergrad.h"
#include "core/tensor.h"

namespace orvane::core::nn {

int64_t FrameKernel::learned_input_size() const {
  int64_t total = 0;
  for (const auto& [column, kernel] : entries_) total += kernel->learned_input_size();
  return total;
}

int64_t FrameKernel::learned_output_size() const {
  int64_t total = 0;
  for (const auto& [column, kernel] : entries_) total += kernel->learned_output_size();
  return total;
}

const torch::Tensor& FrameKernel::input(const Inputs& inputs, const std::string& column) const {
  auto found = inputs.find(column);
  if (found == inputs.end()) throw KeyError(column);
  return found->second;
}

// Fills columns and xs in step, so index i means entry i in both. On false they may be partly
// filled and must not be used.
bool FrameKernel::packing(const Inputs& inputs, int64_t rows, std::vector<PackedColumn>& columns,
                          std::vector<torch::Tensor>& xs) const {
  columns.resize(entries_.size());
  xs.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].second->packed(columns[i])) return false;
    auto found = inputs.find(entries_[i].first);
    if (found == inputs.end()) return false;
    xs.push_back(found->second);
  }
  return packable(columns, xs, rows);
}

torch::Tensor FrameKernel::unify_inputs(const Inputs& inputs, const torch::Tensor& fallback) const {
  if (!entries_.empty()) {
    auto first = inputs.find(entries_[0].first);
    std::vector<PackedColumn> columns;
    std::vector<torch::Tensor> xs;
    // The row count is read from the first entry's column, so the packed path needs that column
    // present and one-dimensional.
    if (first != inputs.end() && first->second.dim() == 1 &&
        packing(inputs, first->second.size(0), columns, xs)) {
      return packed_inputs(columns, xs);
    }
  }
  // The values' own inputs have no per-row form on the tape.
  if (PerExampleTape* tape = PerExampleTape::current()) tape->unsupported();
  std::vector<torch::Tensor> parts;
  for (const auto& [column, kernel] : entries_) {
    // A kernel without learned inputs is skipped before its column is looked up, so that column
    // may be absent here.
    if (kernel->learned_input_size() > 0) parts.push_back(kernel->unify_inputs(input(inputs, column)));
  }
  if (!parts.empty()) return torch::cat(parts, -1);
  // No features, but as many rows as the batch, so the result joins the batch's other inputs.
  const torch::Tensor* lead = fallback.defined() ? &fallback : nullptr;
  for (const auto& [column, kernel] : entries_) {
    auto found = inputs.find(column);
    if (found != inputs.end()) {
      lead = &found->second;
      break;
    }
  }
  // The result has a last axis of 0 and adds nothing when concatenated: a lead of shape (32) gives
  // (32, 0), and a scalar or no lead gives (1, 0). A column found in the inputs takes precedence
  // over the fallback.
  std::vector<int64_t> shape = lead == nullptr ? std::vector<int64_t>{1} : lead->sizes().vec();
  if (shape.empty()) shape.push_back(1);
  shape.push_back(0);
  return torch::zeros(shape, torch::kFloat32);
}

// Widths 3, 1 and 4 cut a y of shape (32, 8) into (32, 3), (32, 1) and (32, 4). The slices are
// views of y, in entry order.
std::vector<torch::Tensor> FrameKernel::split(const torch::Tensor& y) const {
  std::vector<int64_t> sizes;
  for (const auto& [column, kernel] : entries_) sizes.push_back(kernel->learned_output_size());
  int64_t width = learned_output_size();
  if (y.dim() == 0 || y.size(-1) != width) {
    throw ValueError("y must have a last axis of " + std::to_string(width) +
                     " entries (the output widths of the frame's values), got shape " +
                     shape_text(y.sizes()));
  }
  return y.split_with_sizes(sizes, -1);
}

// Rules run first and may produce several columns at once; the columns they leave out are then
// decoded by their own kernels. The place map holds each name's index in out, so no name appears
// twice.
NamedTensors FrameKernel::output_tensors(const torch::Tensor& y, bool sample,
                                         const std::vector<AssociationRule>& rules) const {
  NamedTensors out;
  if (entries_.empty()) return out;
  std::vector<torch::Tensor> slices = split(y);
  Slices by_name;
  for (size_t i = 0; i < entries_.size(); ++i) by_name.emplace(entries_[i].first, slices[i]);
  std::unordered_map<std::string, size_t> place;
  for (const AssociationRule& rule : rules) {
    for (auto& [name, codes] : output_association_tensors(rule, by_name)) {
      auto found = place.find(name);
      if (found != place.end()) {
        // When two rules give the same name, the later codes win but the entry keeps the position
        // of the first.
        out[found->second].second = codes;
      } else {
        place.emplace(name, out.size());
        out.emplace_back(name, codes);
      }
    }
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string& column = entries_[i].first;
    if (place.count(column) > 0) continue;
    place.emplace(column, out.size());
    out.emplace_back(column, entries_[i].second->output_tensors(slices[i], sample));
  }
  return out;
}

bool FrameKernel::draws_rows() const {
  for (const auto& [column, kernel] : entries_) {
    if (!kernel->draws_rows()) return false;
  }
  return true;
}

NamedTensors FrameKernel::row_buffers(int64_t n) const {
  NamedTensors out;
  out.reserve(entries_.size());
  for (const auto& [column, kernel] : entries_) {
    out.emplace_back(column, torch::empty({n}, torch::TensorOptions().dtype(kernel->output_type())));
  }
  return out;
}

// The buffers are matched to entries by index, not by name, so out must keep the order row_buffers
// gives.
void FrameKernel::draw_rows(const torch::Tensor& y, const at::Generator& generator, NamedTensors& out,
                            int64_t start) const {
  std::vector<torch::Tensor> slices = split(y);
  const int64_t rows = y.size(0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // narrow is a view, so writes to target land in the caller's buffer: start 100 with 50 rows
    // covers rows 100 to 149.
    torch::Tensor target = out[i].second.narrow(0, start, rows);
    entries_[i].second->draw(slices[i], generator, target);
  }
}

namespace {

constexpr int kCalibrationRounds = 8;

// Offsets to the logits `y` (rows x codes, logit 0 of the missing code never drawn) under which
// the rows' mean softmax over codes 1.. approaches `shares`.  Each round moves the offsets by the
// log ratio of the wanted to the drawn shares; a code of no share is floored, not ruled out.
torch::Tensor calibration(const torch::Tensor& y, const torch::Tensor& shares) {
  const int64_t width = y.size(1);
  torch::Tensor offsets = torch::zeros({width}, torch::kFloat32);
  if (width < 2 || y.size(0) == 0) return offsets;
  torch::Tensor logits = y.slice(1, 1).to(torch::kFloat32);
  // The floor keeps the logarithm finite. Dropping code 0 leaves shares that may not sum to 1,
  // hence the division: (0.2, 0.6, 0.2) becomes (0.75, 0.25).
  torch::Tensor wanted = torch::clamp_min(shares.to(torch::kFloat32).slice(0, 1), 1e-6);
  wanted = wanted / wanted.sum();
  torch::Tensor shift = torch::zeros({width - 1}, torch::kFloat32);
  for (int round = 0; round < kCalibrationRounds; ++round) {
    torch::Tensor drawn = torch::softmax(logits + shift, 1).mean(0);
    // With equal logits for two codes and wanted shares (0.8, 0.2), drawn is (0.5, 0.5) and the
    // shift becomes (log 1.6, log 0.4), which gives the wanted shares at once. Rows with differing
    // logits can need further rounds, because the softmax is averaged over them.
    shift += torch::log(wanted) - torch::log(torch::clamp_min(drawn, 1e-12));
  }
  offsets.slice(0, 1).copy_(shift);
  return offsets;
}

}  // namespace

// Stays undefined when no kernel gives shares, so callers must test for that. Otherwise the result
// spans the whole output width, with zeros for the columns that gave none.
torch::Tensor FrameKernel::draw_offsets(const torch::Tensor& y) const {
  torch::NoGradGuard no_grad;
  torch::Tensor offsets;
  std::vector<torch::Tensor> slices = split(y);
  int64_t at = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const int64_t width = entries_[i].second->learned_output_size();
    torch::Tensor shares = entries_[i].second->draw_shares();
    if (shares.defined()) {
      if (!offsets.defined()) offsets = torch::zeros({learned_output_size()}, torch::kFloat32);
      offsets.narrow(0, at, width).copy_(calibration(slices[i].reshape({-1, width}), shares));
    }
    // Advances for columns without shares too; otherwise later offsets would land on the wrong
    // column.
    at += width;
  }
  return offsets;
}

// Pairs each number column with the index where its slice of y starts: for widths 3, 1 and 4 with
// the last two numeric, the indices are 3 and 4.
std::vector<std::pair<std::string, int64_t>> FrameKernel::number_outputs() const {
  std::vector<std::pair<std::string, int64_t>> out;
  int64_t at = 0;
  for (const auto& [column, kernel] : entries_) {
    if (kernel->is_number()) out.emplace_back(column, at);
    at += kernel->learned_output_size();
  }
  return out;
}

// Unlike loss_matrix, this throws when y has the wrong width or a column is missing.
NamedTensors FrameKernel::loss(const torch::Tensor& y, const Inputs& inputs) const {
  NamedTensors out;
  if (entries_.empty()) return out;
  std::vector<torch::Tensor> slices = split(y);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& [column, kernel] = entries_[i];
    out.emplace_back(column + "-loss", kernel->loss(slices[i], input(inputs, column)));
  }
  return out;
}

torch::Tensor FrameKernel::loss_matrix(const torch::Tensor& y, const Inputs& inputs) const {
  std::vector<PackedColumn> columns;
  std::vector<torch::Tensor> xs;
  // The cheap shape and type checks come before packing, which reads y.size(0) as the row count.
  if (entries_.empty() || y.dim() != 2 || y.size(-1) != learned_output_size() ||
      y.scalar_type() != torch::kFloat32 || !packing(inputs, y.size(0), columns, xs)) {
    return {};
  }
  return packed_losses(y, columns, xs);
}

std::vector<std::string> FrameKernel::loss_names() const {
  std::vector<std::string> out;
  for (const auto& [column, kernel] : entries_) out.push_back(column + "-loss");
  return out;
}

torch::Tensor FrameKernel::row_loss(const torch::Tensor& y, const Inputs& inputs) const {
  torch::Tensor total;
  for (auto& [name, loss] : this->loss(y, inputs)) {
    // Further axes are summed into their row, so a loss of shape (32, 5) adds 32 values to the
    // total.
    torch::Tensor per_row = loss.dim() <= 1 ? loss : loss.flatten(1).sum(1);
    total = total.defined() ? total + per_row : per_row;
  }
  if (!total.defined()) {
    int64_t rows = y.dim() == 0 ? 1 : y.size(0);
    return torch::zeros({rows}, torch::kFloat32);
  }
  // A scalar total is repeated for each row by expand, whose elements share one memory cell, so
  // the result must not be written in place.
  return total.dim() == 0 ? total.expand({y.dim() == 0 ? 1 : y.size(0)}) : total;
}

torch::Tensor FrameKernel::pass_inputs_to_y(const Inputs& inputs) const {
  std::vector<torch::Tensor> parts;
  for (const auto& [column, kernel] : entries_) parts.push_back(kernel->pass_x_to_y(input(inputs, column)));
  // torch::cat cannot join an empty list, so a frame without entries is refused with a clearer
  // error.
  if (parts.empty()) throw ValueError("a frame value without values has no output to pass inputs to");
  return torch::cat(parts, -1);
}

DataFrameValue::DataFrameValue(std::string layer_name, std::string name,
                               const std::vector<std::shared_ptr<Value>>& values)
    : Value(std::move(layer_name), std::move(name)) {
  std::unordered_set<const torch::nn::Module*> held;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& child = values[i]->module_ptr();
    // Two values may share one module; registering it once keeps its parameters from being listed
    // twice.
    if (!held.insert(child.get()).second) continue;
    std::string key = values[i]->layer_name();
    // Distinct modules can carry the same layer name, which register_module refuses: a second
    // "dense" at index 1 is registered as "dense_1".
    if (module().named_children().contains(key)) key += "_" + std::to_string(i);
    module().register_module(key, child);
  }
}

}  // namespace orvane::core::nn
