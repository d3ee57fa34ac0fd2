// Joint sampling of the columns of an association rule: the per-column distributions of the
// network's logits are multiplied into one joint distribution, the combinations the rule's mask
// forbids are removed, and one combination is drawn per row.  The draw works in log space (a sum
// of log-softmaxes plus the log of the mask), so no row underflows, and in chunks of rows, so the
// joint never holds more than kJointBudget entries at once.
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::core::nn {

namespace py = pybind11;

// Entries of the joint (rows times combinations) one chunk may hold: 64 MB of float32.
inline constexpr int64_t kJointBudget = int64_t(1) << 24;

inline constexpr const char* kNoBindingMask =
    "Cannot apply an Association rule without a binding mask, please ensure the Association "
    "object has called .extract(df)";
inline constexpr const char* kMaskShape =
    "Mask shape doesn't match joint probability's shape (ignoring batch dimension).";

// What the sampling reads of an association rule.
struct AssociationRule {
  std::vector<std::string> associations;
  std::vector<std::string> nan_associations;
  // 0/1 entries, one axis per associated column and then per indicator; undefined until the rule
  // was learned.
  torch::Tensor binding_mask;
  // The rule as messages name it.
  std::string text;
};

// Reads `associations`, `nan_associations` and `binding_mask` of a rule object (with the GIL).
AssociationRule association_rule_arg(py::handle rule);

using Slices = std::unordered_map<std::string, torch::Tensor>;
using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;

// The joint codes of the rule's columns (codes 1..c, never 0) and then of its indicators
// (1 present, 2 missing), under the names of the columns and "<column>_nan".  Errors, in the
// order they are checked: no mask (ValueError), an absent column (KeyError with its message) or
// indicator (KeyError of its name), no column at all (IndexError), more combinations than the
// budget (ValueError), a mask of another shape (ValueError), a row with no allowed combination
// (ValueError naming the rule and the row).
NamedTensors output_association_tensors(const AssociationRule& rule, const Slices& slices);

// The product of per-column distributions (rows, c_i) as a tensor (rows, c_0, ..., c_k-1).
torch::Tensor joint_prob_tensor(const std::vector<torch::Tensor>& probs);
// The joint with forbidden entries set to 0, renormalised per row; a row without probability on
// any allowed combination is a ValueError (it has no distribution to draw from).
torch::Tensor masked_probs(const torch::Tensor& jp, const torch::Tensor& mask);
// Flat row-major indices back to one index vector per axis.
std::vector<torch::Tensor> unflatten_joint_sample(const torch::Tensor& flat, at::IntArrayRef shape);

}  // namespace orvane::core::nn
