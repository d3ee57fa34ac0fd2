/*
 * Draws one allowed combination of categories per row for an association rule.
 * association_rule_arg first copies the rule out of Python, so the sampling after it works on C++
 * and tensor data alone. output_association_tensors then checks the rule against the slices, adds
 * log-probabilities and log-mask chunk by chunk, draws one flat index per row, and has
 * unflatten_joint_sample turn those indices into codes. joint_prob_tensor and masked_probs form
 * the same masked joint in plain probabilities, and the log-space draw does not go through them.
 */
#include "core/nn/hesvin.h"

#include <cstdio>
#include <limits>

#include "core/indicator.h"
#include "core/kernel_error.h"
#include "core/tensor.h"

namespace orvane::core::nn {

namespace {

std::vector<std::string> names_of(py::handle list) {
  std::vector<std::string> out;
  for (py::handle name : list) out.push_back(py::str(name).cast<std::string>());
  return out;
}

// A slice's logits without the missing code's position, one row per row (and step).
torch::Tensor present_logits(const torch::Tensor& slice) {
  int64_t width = slice.dim() == 0 ? 1 : slice.size(-1);
  // Column j of the result stands for code j + 1, a shift that output_association_tensors undoes
  // at its end. A slice of (rows, steps, width) becomes rows * steps rows.
  return slice.reshape({-1, width}).slice(1, 1).to(torch::kFloat32);
}

}  // namespace

AssociationRule association_rule_arg(py::handle rule) {
  AssociationRule out;
  out.associations = names_of(rule.attr("associations"));
  out.nan_associations = names_of(rule.attr("nan_associations"));
  py::object mask = rule.attr("binding_mask");
  if (!mask.is_none()) {
    py::object array = py::module_::import("numpy").attr("asarray")(mask, py::arg("dtype") = "int64");
    // from_numpy shares memory with the array, so the clone keeps later changes to the Python mask
    // out of the rule.
    out.binding_mask = core::tensor_arg(py::module_::import("torch").attr("from_numpy")(array), "binding_mask").clone();
  }
  out.text = py::repr(rule).cast<std::string>();
  return out;
}

torch::Tensor joint_prob_tensor(const std::vector<torch::Tensor>& probs) {
  if (probs.empty()) throw IndexError("a joint distribution needs at least one distribution");
  int64_t k = static_cast<int64_t>(probs.size());
  torch::Tensor joint;
  for (int64_t n = 0; n < k; ++n) {
    // Each distribution gets its own axis and size 1 on the others, so broadcasting forms the
    // outer product: (rows, 3, 1) times (rows, 1, 2) gives (rows, 3, 2).
    std::vector<int64_t> shape(k + 1, 1);
    shape[0] = probs[n].size(0);
    shape[n + 1] = probs[n].size(1);
    torch::Tensor p = probs[n].reshape(shape);
    joint = n == 0 ? p : joint * p;
  }
  return joint;
}

torch::Tensor masked_probs(const torch::Tensor& jp, const torch::Tensor& mask) {
  if (jp.dim() == 0 || jp.sizes().slice(1) != mask.sizes()) throw ValueError(kMaskShape);
  torch::Tensor product = jp * mask.to(jp.scalar_type());
  std::vector<int64_t> axes;
  for (int64_t d = 1; d < jp.dim(); ++d) axes.push_back(d);
  // Summing over an empty axis list would reduce the rows too, so a joint with only the row axis
  // is its own total.
  torch::Tensor total = axes.empty() ? product : product.sum(axes, /*keepdim=*/true);
  // Negating "> 0" rather than testing "<= 0" also catches a NaN total.
  torch::Tensor empty = (total.reshape({jp.size(0), -1}).select(1, 0) > 0).logical_not();
  if (empty.any().item<bool>()) {
    int64_t row = empty.nonzero().select(1, 0)[0].item<int64_t>();
    throw ValueError("row " + std::to_string(row) +
                     " of the joint has no probability on an allowed combination");
  }
  return product / total;
}

std::vector<torch::Tensor> unflatten_joint_sample(const torch::Tensor& flat, at::IntArrayRef shape) {
  int64_t k = static_cast<int64_t>(shape.size());
  std::vector<torch::Tensor> out(k);
  // The last axis varies fastest. With shape {3, 2}, flat index 5 gives 5 mod 2 = 1 on axis 1,
  // then floor(5 / 2) mod 3 = 2 on axis 0, and 2 * 2 + 1 is 5 again.
  int64_t stride = 1;
  for (int64_t axis = k - 1; axis >= 0; --axis) {
    out[axis] = torch::remainder(torch::div(flat, stride, "floor"), shape[axis]);
    stride *= shape[axis];
  }
  return out;
}

NamedTensors output_association_tensors(const AssociationRule& rule, const Slices& slices) {
  if (!rule.binding_mask.defined()) throw ValueError(kNoBindingMask);
  for (const std::string& name : rule.associations) {
    if (slices.count(name) == 0) {
      throw KeyError("Column name: " + name +
                     " in Association Rule not present in the output of the engine. Ensure the "
                     "column name exists in the original data. If the problem persists use a "
                     "type_override to ensure the TarskSynthesizer models this variable "
                     "appropriately.");
    }
  }
  // This order fixes the axes of the joint, so it must match the mask's: columns first, then
  // indicators.
  std::vector<std::string> names = rule.associations;
  for (const std::string& name : rule.nan_associations) names.push_back(nan_indicator(name));
  std::vector<torch::Tensor> log_probs;
  for (const std::string& name : names) {
    auto found = slices.find(name);
    if (found == slices.end()) throw KeyError(name);
    log_probs.push_back(torch::log_softmax(present_logits(found->second), 1));
  }
  if (log_probs.empty()) throw IndexError("an association rule without columns has no joint distribution");

  int64_t k = static_cast<int64_t>(log_probs.size());
  std::vector<int64_t> shape;
  // Counted in double because an int64 product could overflow before the budget check: ten columns
  // of 100 categories make 1e20. Counts within the budget are exact, so the later cast loses
  // nothing.
  double combinations = 1;
  for (const torch::Tensor& lp : log_probs) {
    shape.push_back(lp.size(1));
    combinations *= static_cast<double>(lp.size(1));
  }
  if (combinations > static_cast<double>(kJointBudget)) {
    char count[32];
    std::snprintf(count, sizeof count, "%.0f", combinations);
    throw ValueError(rule.text + " has " + count +" combinations of categories, more than the " + std::to_string(kJointBudget) +
                     " that joint sampling holds in memory");
  }
  if (rule.binding_mask.sizes() != at::IntArrayRef(shape)) throw ValueError(kMaskShape);

  int64_t flat_size = static_cast<int64_t>(combinations);
  int64_t rows = log_probs[0].size(0);
  torch::NoGradGuard no_grad;
  const float inf = std::numeric_limits<float>::infinity();
  // Adding 0 leaves an allowed combination as it is, while -inf keeps a forbidden one at -inf
  // whatever its log-probabilities.
  torch::Tensor log_mask = torch::where(rule.binding_mask != 0, torch::zeros({}, torch::kFloat32),
                                        torch::full({}, -inf, torch::kFloat32));
  // With 1000 combinations a chunk takes 16777216 / 1000 = 16777 rows.
  int64_t chunk = std::max<int64_t>(1, kJointBudget / std::max<int64_t>(1, flat_size));
  std::vector<torch::Tensor> drawn;
  // With no rows the body still runs once, so that cat below receives one empty piece.
  for (int64_t start = 0; start < rows || (rows == 0 && start == 0); start += chunk) {
    int64_t stop = std::min(rows, start + chunk);
    torch::Tensor joint = log_mask.unsqueeze(0);
    for (int64_t n = 0; n < k; ++n) {
      std::vector<int64_t> view(k + 1, 1);
      view[0] = stop - start;
      view[n + 1] = shape[n];
      joint = joint + log_probs[n].slice(0, start, stop).reshape(view);
    }
    joint = joint.reshape({stop - start, flat_size});
    torch::Tensor best = std::get<0>(joint.max(1));
    // A NaN maximum fails this comparison too, so rows with NaN logits are rejected here instead
    // of drawn from.
    torch::Tensor empty = (best > -inf).logical_not();
    if (empty.any().item<bool>()) {
      int64_t row = start + empty.nonzero().select(1, 0)[0].item<int64_t>();
      throw ValueError(rule.text + " allows no combination for row " + std::to_string(row) +
                       ": every allowed combination has probability 0");
    }
    // Gumbel-max: the arg max of the log-probabilities plus -log of an exponential draw is a draw
    // from the distribution, without normalising it.
    torch::Tensor noise = torch::empty_like(joint).exponential_().log_();
    drawn.push_back((joint - noise).argmax(1));
    if (rows == 0) break;
  }
  torch::Tensor flat = torch::cat(drawn);
  std::vector<torch::Tensor> axes = unflatten_joint_sample(flat, shape);
  NamedTensors out;
  for (int64_t i = 0; i < k; ++i) out.emplace_back(names[i], axes[i] + 1);
  return out;
}

}  // namespace orvane::core::nn
