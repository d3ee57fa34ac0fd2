/*
 * Handles a categorical value as integer codes, where 0 means missing and 1..num_categories are
 * the categories, so tables and logits have num_categories + 1 entries. Codes go in through an
 * embedding table; logits come back as codes by argmax or by a random draw, and are scored by a
 * cross-entropy that counts rare codes more. The frequency buffer feeds both the loss weights and
 * draw_shares. The sampled variant passes the embedding through a Gaussian layer, returns a random
 * point instead of the plain row, and adds a divergence term to the loss.
 */
#include "core/nn/categorical.h"

#include <cmath>

#include "core/nn/init.h"
#include "core/tensor.h"

namespace orvane::core::nn {

// The constructor passes the number of codes, the missing one included. Nine categories make 10
// codes: width 10 without similarity, otherwise 2 * ln(11) = 4.80, cut to 4.
int64_t compute_embedding_size(int64_t num_categories, bool similarity_based) {
  if (!similarity_based) return num_categories;
  return static_cast<int64_t>(2.0 * std::log(static_cast<double>(num_categories) + 1.0));
}

namespace {

// The frequency list of the options as the variable's first contents.
torch::Tensor initial_frequencies(const CategoricalOptions& options) {
  int64_t size = options.num_categories() + 1;
  // Ones give every code a loss weight of 1, and because they do not sum to 1, draw_shares reports
  // no shares for them.
  if (options.frequencies().empty()) return torch::ones({size}, torch::kFloat32);
  torch::Tensor given = torch::tensor(options.frequencies(), torch::kFloat64).to(torch::kFloat32);
  if (given.numel() != size) {
    throw ValueError("frequencies of '" + options.name() + "' must hold " + std::to_string(size) +
                     " entries (one per code 0.." + std::to_string(size - 1) + "), got " +
                     std::to_string(given.numel()));
  }
  return given;
}

}  // namespace

CategoricalValue::CategoricalValue(std::string layer_name, const CategoricalOptions& options)
    : Value(std::move(layer_name), options.name()),
      num_categories_(options.num_categories()),
      similarity_based_(options.similarity_based()),
      embedding_size_(options.embedding_size().value_or(
          compute_embedding_size(options.num_categories() + 1, options.similarity_based()))),
      embedding_initialization_(options.similarity_based() ? "glorot-normal" : "orthogonal-small"),
      weight_(options.categorical_weight()),
      temperature_(options.temperature()),
      loss_metric_(std::make_shared<Mean>(options.name() + "-loss")) {
  // Both sizes are checked before any tensor is allocated with them.
  if (num_categories_ < 0) {
    throw ValueError("num_categories of '" + name() + "' must not be negative, got " +
                     std::to_string(num_categories_));
  }
  if (embedding_size_ < 0) {
    throw ValueError("embedding_size of '" + name() + "' must not be negative, got " +
                     std::to_string(embedding_size_));
  }
  torch::Tensor frequencies = initial_frequencies(options);
  torch::Tensor mu = Initializer::named(embedding_initialization_)({num_categories_ + 1, embedding_size_});
  embeddings_mu_ = module().register_parameter("embeddings_mu", mu);
  // A buffer belongs to the module's state but is not a parameter, so an optimizer over the
  // parameters leaves it alone.
  frequencies_ = module().register_buffer("frequencies", frequencies);
  add_regularization_weight(embeddings_mu_);
  dtype = torch::kInt64;
}

void CategoricalValue::assign_frequencies(const torch::Tensor& values) {
  if (values.dim() != 1 || values.numel() != num_categories_ + 1) {
    throw ValueError("frequencies of '" + name() + "' must hold " +
                     std::to_string(num_categories_ + 1) + " entries (one per code 0.." +
                     std::to_string(num_categories_) + "), got shape " + shape_text(values.sizes()));
  }
  torch::NoGradGuard no_grad;
  // Writes in place, so the registered buffer and this member remain the same tensor.
  frequencies_.copy_(values.to(torch::kFloat32));
}

// Codes held as floats are cut toward zero, 2.0 becoming 2; int64 input is returned without a
// copy.
torch::Tensor CategoricalValue::codes(const torch::Tensor& xs) {
  return xs.scalar_type() == torch::kInt64 ? xs : xs.to(torch::kInt64);
}

torch::Tensor CategoricalValue::embedding_of(const torch::Tensor& xs) const {
  return torch::embedding(embeddings_mu_, codes(xs));
}

torch::Tensor CategoricalValue::unify_inputs(const torch::Tensor& xs) const { return embedding_of(xs); }

torch::Tensor CategoricalValue::output_tensors(const torch::Tensor& y, bool sample) const {
  int64_t width = y.dim() == 0 ? 1 : y.size(-1);
  // Logit 0 belongs to the missing code, which is never produced.
  torch::Tensor logits = y.reshape({-1, width}).slice(1, 1);
  torch::Tensor index = sample ? torch::multinomial(torch::softmax(logits.to(torch::kFloat32), 1), 1)
                               : logits.argmax(1, /*keepdim=*/true);
  // The index counts from the first real category, hence the 1. Logits [9, 1, 3] lose the 9,
  // argmax gives 1, and the code is 2. Leading axes are folded into one flat list.
  return (index + 1).reshape({-1});
}

// An undefined tensor means there is nothing usable to draw from. Otherwise the whole buffer is
// returned, entry 0 included.
torch::Tensor CategoricalValue::draw_shares() const {
  torch::NoGradGuard no_grad;
  torch::Tensor shares = frequencies_.to(torch::kFloat64);
  if (shares.numel() < 2 || std::abs(shares.sum().item<double>() - 1.0) > 1e-3) return {};
  // Shares [1, 0, 0] sum to 1 but put everything on the missing code, which leaves no category to
  // draw.
  if (shares.slice(0, 1).sum().item<double>() <= 0.0) return {};
  return shares.to(torch::kFloat32);
}

void CategoricalValue::draw(const torch::Tensor& y, const at::Generator& generator, torch::Tensor& out) const {
  int64_t width = y.dim() == 0 ? 1 : y.size(-1);
  torch::Tensor shares = torch::softmax(y.reshape({-1, width}).slice(1, 1).to(torch::kFloat32), 1).contiguous();
  const int64_t rows = shares.size(0), k = shares.size(1);
  // The loop below writes through a raw int64 pointer, so the layout and length must match
  // exactly.
  if (out.numel() != rows || !out.is_contiguous() || out.scalar_type() != torch::kInt64) {
    throw ValueError("the codes drawn for '" + name() + "' need a contiguous int64 tensor of " +
                     std::to_string(rows) + " entries, got " + shape_text(out.sizes()));
  }
  // Returning before the uniforms are made leaves the generator's state untouched.
  if (rows == 0) return;
  if (k == 0) throw ValueError("'" + name() + "' has no category to draw");
  torch::Tensor uniforms = torch::rand({rows}, generator, torch::kFloat64);
  const float* p = shares.data_ptr<float>();
  const double* u = uniforms.data_ptr<double>();
  int64_t* code = out.data_ptr<int64_t>();
  for (int64_t r = 0; r < rows; ++r, p += k) {
    double total = 0.0;
    for (int64_t j = 0; j < k; ++j) total += p[j];
    // An infinite logit can turn the softmax into NaN, which the sum carries into this test. Rows
    // before this one have already been written to the output.
    if (!std::isfinite(total) || !(total > 0.0)) {
      // Learned weights that overflow (a model that cannot generate), not a caller's argument.
      throw GenerationError("the logits of '" + name() + "' give no distribution to draw from in row " +
                            std::to_string(r) + " (NaN or infinite)");
    }
    // The first category whose cumulative share passes the uniform; rounding can leave the
    // uniform beyond the sum, and then the last category with a share is taken.
    const double target = u[r] * total;
    // With shares [0.2, 0.5, 0.3] and a uniform of 0.6, the running sum goes 0.2, then 0.7, which
    // passes 0.6: pick is 1 and the code is 2.
    double cumulative = 0.0;
    int64_t pick = -1;
    for (int64_t j = 0; j < k; ++j) {
      // Keeps a zero share from becoming the fallback when rounding prevents the break. The total
      // is positive, so some share is too, and pick never stays at -1.
      if (p[j] <= 0.0f) continue;
      pick = j;
      cumulative += p[j];
      if (cumulative > target) break;
    }
    code[r] = pick + 1;
  }
}

// Builds logits whose softmax puts all the mass on the given code: with two categories, code 1
// becomes [-1e20, 0, -1e20].
torch::Tensor CategoricalValue::pass_x_to_y(const torch::Tensor& xs) const {
  torch::Tensor hot = torch::one_hot(codes(xs), num_categories_ + 1).to(torch::kBool);
  return torch::where(hot, torch::zeros({}, torch::kFloat32), torch::full({}, -1e20f, torch::kFloat32));
}

torch::Tensor CategoricalValue::loss(const torch::Tensor& y, const torch::Tensor& xs) const {
  // The scalar case is tested first because size(-1) is an error on a tensor without axes.
  if (y.dim() == 0 || y.size(-1) != num_categories_ + 1 ||
      y.sizes().slice(0, y.dim() - 1) != xs.sizes()) {
    throw ValueError("y must have the shape of xs followed by an axis of " +
                     std::to_string(num_categories_ + 1) + " logits, got y of shape " +
                     shape_text(y.sizes()) + " and xs of shape " + shape_text(xs.sizes()));
  }
  torch::Tensor code = codes(xs);
  torch::Tensor present = code != 0;
  // index_select takes a flat index, so the codes are flattened for the lookup and the result is
  // given their shape again.
  torch::Tensor frequency = frequencies_.index_select(0, code.reshape({-1})).view(code.sizes());
  // A frequency of 0.25 gives weight 2 and 0.01 gives 10; the floor caps the weight at 1000, so a
  // frequency of zero does not divide by zero.
  torch::Tensor weights = torch::rsqrt(torch::clamp_min(frequency, 1e-6));
  // The rows of the missing code are replaced before the softmax, so that nothing of them (an
  // infinite logit included) reaches the value or its gradient.
  torch::Tensor scaled = torch::where(present.unsqueeze(-1), y.to(torch::kFloat32) / temperature_,
                                      torch::zeros({}, torch::kFloat32));
  torch::Tensor cross_entropy =
      -torch::log_softmax(scaled, -1).gather(-1, code.unsqueeze(-1)).squeeze(-1);
  // One loss per entry of xs, not reduced. The mask zeroes missing entries, whose replaced logits
  // would otherwise contribute log(num_categories + 1).
  return weight_ * cross_entropy * present.to(torch::kFloat32) * weights;
}

SampledCategoricalValue::SampledCategoricalValue(std::string layer_name,
                                                 const CategoricalOptions& options)
    : CategoricalValue(std::move(layer_name), options) {
  torch::Tensor sigma =
      Initializer::named(embedding_initialization())({num_categories() + 1, embedding_size()});
  embeddings_sigma_ = module().register_parameter("embeddings_sigma", sigma);
  gaussian = GaussianTransformation(GaussianTransformationOptions(embedding_size(), embedding_size()));
  // Registration puts the sub-network's parameters among those of this value's module.
  module().register_module("gaussian", gaussian.ptr());
  for (const torch::Tensor& v : gaussian->regularization_losses()) add_regularization_weight(v);
}

torch::Tensor SampledCategoricalValue::unify_inputs(const torch::Tensor& xs) const {
  auto [mu, sigma] = gaussian.ptr()->gaussian(embedding_of(xs));
  // The noise is drawn apart from mu and sigma, so gradients flow into both. Each call draws anew.
  return mu + torch::randn_like(sigma) * sigma;
}

torch::Tensor SampledCategoricalValue::kl_loss(const torch::Tensor& xs) const {
  torch::Tensor present = (codes(xs) != 0).to(torch::kFloat32);
  auto [mu, sigma] = gaussian.ptr()->gaussian(embedding_of(xs));
  // The floor keeps the logarithm finite when sigma reaches zero.
  torch::Tensor cov = torch::clamp_min(sigma.square(), 1e-6);
  // Zero when mu is 0 and sigma is 1. In one dimension, mu = 1 and sigma = 1 give 0 + 1 + 1 - 1 =
  // 1, halved to 0.5 below.
  torch::Tensor divergence = (-torch::log(cov) + mu.square() + cov - 1.0).sum(-1);
  // The mean runs over all entries, missing ones included; that one number is then given to each
  // present entry, and missing ones get 0.
  return present * (0.5 * divergence.mean());
}

torch::Tensor SampledCategoricalValue::loss(const torch::Tensor& y, const torch::Tensor& xs) const {
  // The qualified call avoids recursing into this override. Both terms have the shape of xs, and
  // the divergence carries neither the categorical weight nor the frequency weights.
  return CategoricalValue::loss(y, xs) + kl_loss(xs);
}

}  // namespace orvane::core::nn
