/*
 * Turns one backward pass into the sum of clipped microbatch gradients. Layers append records to
 * whichever tape is open on their thread during the forward pass, and clipped_sums later
 * differentiates the summed row losses with respect to the recorded outputs. Each record becomes a
 * Part for its variable, which yields norm contributions first and a weighted sum once the clip
 * factors are known. The factors depend on all variables together, so every Part must exist before
 * any sum is taken. The backward pass frees the graph, so the losses serve for one call.
 */
#include "core/nn/pergrad.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace orvane::core::nn {

namespace {

// Not owned, and separate for each thread: a forward pass run on another thread does not see a
// tape opened here.
thread_local PerExampleTape* open_tape = nullptr;

// One variable's part of every microbatch's gradient.
struct Part {
  // (microbatches): |A_k|^2 and A_k . P, P the penalty's gradient.
  torch::Tensor squares, cross;
  // Σ_k c_k A_k for the microbatches' clip factors c.
  std::function<torch::Tensor(const torch::Tensor& c)> sum;
};

// Σ_j a_ij b_ij of every row i (a's own squares when b is undefined), in one pass without
// temporaries: the norms of a batch's products are a few such sums over its layers' rows.
torch::Tensor row_dots(const torch::Tensor& a_in, const torch::Tensor& b_in = {}) {
  // The loops below walk raw pointers row after row, so both operands must lie densely in memory;
  // an already contiguous tensor is not copied.
  torch::Tensor a = a_in.contiguous();
  torch::Tensor b = b_in.defined() ? b_in.contiguous() : a;
  // All trailing dimensions count as one width; the max keeps zero rows from dividing by zero.
  const int64_t rows = a.size(0), width = a.numel() / std::max<int64_t>(rows, 1);
  torch::Tensor out = torch::empty({rows}, torch::kFloat32);
  const float* pa = a.data_ptr<float>();
  const float* pb = b.data_ptr<float>();
  float* o = out.data_ptr<float>();
  for (int64_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (int64_t j = r * width; j < (r + 1) * width; ++j) sum += static_cast<double>(pa[j]) * pb[j];
    o[r] = static_cast<float>(sum);
  }
  return out;
}

// Every row of `d` times its factor r_i, in one pass.
torch::Tensor scale_rows(const torch::Tensor& d_in, const torch::Tensor& r_in) {
  torch::Tensor d = d_in.contiguous(), r = r_in.contiguous();
  const int64_t rows = d.size(0), width = d.numel() / std::max<int64_t>(rows, 1);
  torch::Tensor out = torch::empty_like(d);
  const float* pd = d.data_ptr<float>();
  const float* pr = r.data_ptr<float>();
  float* o = out.data_ptr<float>();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = i * width; j < (i + 1) * width; ++j) o[j] = pd[j] * pr[i];
  }
  return out;
}

// (x - mean) / sqrt(variance + eps) * d: each row's gradient of a normalisation's scale.
torch::Tensor scale_gradient_rows(const torch::Tensor& x_in, const torch::Tensor& mean_in,
                                  const torch::Tensor& variance_in, double eps, const torch::Tensor& d_in) {
  torch::Tensor x = x_in.contiguous(), d = d_in.contiguous();
  // Mean and variance hold one value per feature, shared by all rows, so the inverse deviation is
  // computed once per feature and not per element.
  torch::Tensor inv = torch::rsqrt(variance_in.to(torch::kFloat32) + eps).contiguous();
  torch::Tensor mean = mean_in.to(torch::kFloat32).contiguous();
  const int64_t rows = x.size(0), width = x.size(1);
  torch::Tensor out = torch::empty_like(x);
  const float* px = x.data_ptr<float>();
  const float* pd = d.data_ptr<float>();
  const float* pm = mean.data_ptr<float>();
  const float* pi = inv.data_ptr<float>();
  float* o = out.data_ptr<float>();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < width; ++j) o[i * width + j] = (px[i * width + j] - pm[j]) * pi[j] * pd[i * width + j];
  }
  return out;
}

// Per-microbatch means of per-row parts `rows` (rows, ...) as (microbatches, numel).
torch::Tensor microbatch_means(const torch::Tensor& rows, int64_t m) {
  // Microbatches are runs of s consecutive rows: 6 rows with m = 3 give s = 2, and rows 0 and 1
  // form microbatch 0.
  const int64_t s = rows.size(0) / m;
  if (s == 1) return rows.reshape({m, -1});
  return rows.reshape({m, s, -1}).sum(1).div_(static_cast<double>(s));
}

// A part given as every microbatch's gradient (small variables: biases, normalisation, tables).
Part materialized(torch::Tensor a, const torch::Tensor& penalty, std::vector<int64_t> shape) {
  Part p;
  p.squares = row_dots(a);
  // With no penalty, cross stays undefined, and clipped_sums then leaves out the cross term.
  p.cross = penalty.defined() ? torch::mv(a, penalty.reshape({-1})) : torch::Tensor();
  // With one gradient per row of a, a^T c is the sum of c_k A_k; the view gives it back the
  // variable's shape.
  p.sum = [a, shape](const torch::Tensor& c) { return torch::mv(a.t(), c).view(shape); };
  return p;
}

}  // namespace

PerExampleTape* PerExampleTape::current() { return open_tape; }

// The previous pointer is kept and restored on destruction, so scopes nest; a null tape suspends
// recording until the scope ends.
TapeScope::TapeScope(PerExampleTape* tape) : saved_(open_tape) { open_tape = tape; }
TapeScope::~TapeScope() { open_tape = saved_; }

void PerExampleTape::product(const torch::Tensor& weight, const torch::Tensor& bias, const torch::Tensor& x,
                             const torch::Tensor& y) {
  products_.push_back({weight, bias, x, y});
}

void PerExampleTape::normalization(const torch::Tensor& gamma, const torch::Tensor& beta, const torch::Tensor& x,
                                   const torch::Tensor& y, const torch::Tensor& mean, const torch::Tensor& variance,
                                   double eps, bool relu) {
  // The statistics are cloned so that a later in-place update of them cannot change what this pass
  // used; the other tensors are kept as handles that share storage.
  normalizations_.push_back({gamma, beta, x, y, mean.clone(), variance.clone(), eps, relu});
}

void PerExampleTape::inputs(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& codes,
                            const torch::Tensor& y) {
  inputs_.push_back({columns, codes, y});
}

std::optional<std::vector<torch::Tensor>> PerExampleTape::clipped_sums(const torch::Tensor& row_losses,
                                                                       const std::vector<torch::Tensor>& vars,
                                                                       const std::vector<double>& decay,
                                                                       int64_t m, double clip) const {
  // Refusals up to the row count check come before the backward pass and leave the graph intact;
  // the later ones come after it is freed.
  if (unsupported_ || row_losses.dim() != 1) return std::nullopt;
  const int64_t rows = row_losses.size(0);
  if (m <= 0 || rows % m != 0) return std::nullopt;
  const int64_t s = rows / m;
  std::unordered_map<const void*, size_t> place;
  // Variables are matched by tensor identity, not by value. A variable listed twice keeps its
  // first index, so the second slot gets no part and the call returns nullopt.
  for (size_t i = 0; i < vars.size(); ++i) place.emplace(vars[i].unsafeGetTensorImpl(), i);

  // The outputs whose gradients make up every part, in one backward pass.
  std::vector<torch::Tensor> outputs;
  // Products, normalisations, inputs: the three loops below take gradients through g in this same
  // order, so both must change together.
  for (const auto& p : products_) outputs.push_back(p.y);
  for (const auto& n : normalizations_) outputs.push_back(n.y);
  for (const auto& in : inputs_) outputs.push_back(in.y);
  // Since rows are independent, the gradient of the sum holds in row i the gradient of loss i
  // alone. The division by the microbatch size s follows in each part.
  std::vector<torch::Tensor> grads = torch::autograd::grad({row_losses.sum()}, outputs, {}, /*retain_graph=*/false,
                                                           /*create_graph=*/false, /*allow_unused=*/true);
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < grads.size(); ++i) {
    if (!grads[i].defined()) grads[i] = torch::zeros_like(outputs[i]);
  }

  std::vector<std::optional<Part>> parts(vars.size());
  bool twice = false;
  auto penalty_of = [&](size_t i) {
    const double d = decay.empty() ? 0.0 : decay[i];
    return d == 0.0 ? torch::Tensor() : vars[i].detach() * d;
  };
  // Finds a variable's slot and notes a second use; the caller fills the slot. A second use
  // overwrites the part, which does no harm because the whole result is then dropped.
  auto claim = [&](const torch::Tensor& v) -> std::optional<size_t> {
    if (!v.defined()) return std::nullopt;
    auto found = place.find(v.unsafeGetTensorImpl());
    if (found == place.end()) return std::nullopt;  // not trained: no gradient asked for
    if (parts[found->second]) twice = true;
    return found->second;
  };
  size_t g = 0;
  for (const auto& p : products_) {
    const torch::Tensor& x = p.x;
    const torch::Tensor& d = grads[g++];
    if (auto i = claim(p.weight)) {
      Part part;
      if (s == 1) {
        // The squared norm of an outer product is the product of the squared norms: x = (3, 4) and
        // d = (1, 2) give 25 * 5 = 125.
        part.squares = row_dots(x) * row_dots(d);
      } else {
        torch::Tensor xg = x.reshape({m, s, -1}), dg = d.reshape({m, s, -1});
        // The squared norm of (1/s) Σ x_i d_i^T is the sum over row pairs of (x_i . x_j)(d_i .
        // d_j) / s^2, so two s by s tables per microbatch replace a full weight gradient.
        part.squares = (torch::bmm(xg, xg.transpose(1, 2)) * torch::bmm(dg, dg.transpose(1, 2))).sum({1, 2}) /
                       static_cast<double>(s * s);
      }
      torch::Tensor pen = penalty_of(*i);
      if (pen.defined()) {
        // x_i P d_i with P = decay * weight: x_i weight is the product's own output, less its bias.
        torch::Tensor dots = row_dots(p.y, d);
        if (p.bias.defined()) dots = dots - torch::mv(d, p.bias.detach());
        dots = dots * decay[*i];
        part.cross = s == 1 ? dots : dots.reshape({m, s}).sum(1) / static_cast<double>(s);
      }
      part.sum = [x, d, s](const torch::Tensor& c) {
        // Each row takes its microbatch's factor over s: s = 2 and c = (1, 0.5) give r = (0.5,
        // 0.5, 0.25, 0.25).
        torch::Tensor r = s == 1 ? c : c.repeat_interleave(s).div(static_cast<double>(s));
        return torch::mm(x.t(), scale_rows(d, r));
      };
      parts[*i] = std::move(part);
    }
    // The bias is added to every row, so its per-row gradient is the output's gradient row itself.
    if (auto i = claim(p.bias)) parts[*i] = materialized(microbatch_means(d, m), penalty_of(*i), p.bias.sizes().vec());
  }
  for (const auto& n : normalizations_) {
    torch::Tensor d = grads[g++];
    // Moves the gradient back before the ReLU: d = (2, -1) with y = (0, 3) becomes (0, -1).
    if (n.relu) d = d * (n.y > 0).to(torch::kFloat32);
    if (auto i = claim(n.gamma)) {
      torch::Tensor rows_of = scale_gradient_rows(n.x, n.mean, n.variance, n.eps, d);
      parts[*i] = materialized(microbatch_means(rows_of, m), penalty_of(*i), n.gamma.sizes().vec());
    }
    if (auto i = claim(n.beta)) parts[*i] = materialized(microbatch_means(d, m), penalty_of(*i), n.beta.sizes().vec());
  }
  for (const auto& in : inputs_) {
    const torch::Tensor& d = grads[g++];
    int64_t offset = 0;
    for (size_t j = 0; j < in.columns.size(); ++j) {
      const PackedColumn& c = in.columns[j];
      const int64_t width = c.input_width();
      if (c.kind == PackedColumn::Kind::Categorical) {
        if (auto i = claim(c.embeddings)) {
          // Each microbatch's table gradient: its rows' slices added at (microbatch, code).
          const int64_t v = c.embeddings.size(0);
          // Each microbatch owns v consecutive rows of the scratch table. With s = 2, v = 3 and
          // codes (2, 2, 0, 1) the targets are 2, 2, 3, 4, and index_add_ accumulates the repeated
          // 2.
          torch::Tensor at = torch::arange(rows, torch::kInt64).div(s, "floor") * v + in.codes[j];
          torch::Tensor a = torch::zeros({m * v, width}, torch::kFloat32)
                                .index_add_(0, at, d.narrow(1, offset, width))
                                .div_(static_cast<double>(s))
                                .view({m, v * width});
          parts[*i] = materialized(a, penalty_of(*i), c.embeddings.sizes().vec());
        }
      }
      // Advances for continuous and untrained columns too, or later columns would read the wrong
      // slice.
      offset += width;
    }
  }
  if (twice) return std::nullopt;
  for (const auto& p : parts) {
    if (!p) return std::nullopt;
  }

  // Every microbatch's squared norm over all variables, in double as the loop sums it.
  std::vector<double> total(static_cast<size_t>(m), 0.0);
  auto add = [&](const torch::Tensor& t, double factor) {
    torch::Tensor v = t.contiguous();
    const float* p = v.data_ptr<float>();
    for (int64_t k = 0; k < m; ++k) total[k] += factor * p[k];
  };
  // |A_k + P|^2 = |A_k|^2 + 2 A_k . P + |P|^2. The last term is the same for every microbatch, so
  // it is summed once over the variables and added to each total.
  double penalties = 0.0;
  for (size_t i = 0; i < vars.size(); ++i) {
    add(parts[i]->squares, 1.0);
    if (parts[i]->cross.defined()) add(parts[i]->cross, 2.0);
    const double d = decay.empty() ? 0.0 : decay[i];
    if (d != 0.0) penalties += d * d * row_dots(vars[i].detach().reshape({1, -1})).item<double>();
  }
  // min(1, clip / norm), as the loop scales each microbatch.
  torch::Tensor c = torch::empty({m}, torch::kFloat32);
  double scaled = 0.0;
  for (int64_t k = 0; k < m; ++k) {
    // Rounding in the cross terms can push the total slightly below zero, where sqrt would give
    // NaN.
    const double norm = std::sqrt(std::max(0.0, total[k] + penalties));
    // A norm of 5 with clip 2 gives 0.4; a zero norm takes the other branch and is not divided by.
    const double factor = norm > clip ? clip / norm : 1.0;
    c.data_ptr<float>()[k] = static_cast<float>(factor);
    scaled += factor;
  }
  std::vector<torch::Tensor> sums;
  sums.reserve(vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    torch::Tensor sum = parts[i]->sum(c).contiguous();
    torch::Tensor pen = penalty_of(i);
    // Σ c_k (A_k + P) holds P times the sum of the factors, so the penalty is added once with that
    // sum.
    if (pen.defined()) sum.add_(pen, scaled);
    sums.push_back(sum);
  }
  return sums;
}

}  // namespace orvane::core::nn
