/*
 * Sets up the networks of the state-space model, computes its variational loss on a batch and
 * applies one optimiser step. The constructor checks the sizes and makes all networks but the two
 * recurrent layers; build must then create those, since loss_func refuses to run without them.
 * loss_func draws an identifier latent, runs the transition for a prior and the bidirectional
 * recurrence for a posterior, and scores outputs drawn from the posterior latents. train_step adds
 * up those terms, differentiates the sum and hands the gradients to the optimiser, folding in the
 * weight penalty by hand where it can.
 */
#include "orvane/common/generative/velmor/engine.h"

#include <cmath>
#include <unordered_map>

#include "core/kernel_error.h"
#include "core/nn/training.h"
#include "core/tensor.h"

namespace orvane::common::generative::velmor {

namespace {

nn::DenseTransformation dense(const char* name, int64_t input_size, int64_t output_size) {
  return nn::DenseTransformation(
      nn::DenseTransformationOptions(name, input_size, output_size).zolder(false).activation("none"));
}

nn::GaussianEncoder gaussian(const char* name, int64_t input_size, int64_t output_size, int64_t capacity,
                             int64_t layers) {
  return nn::GaussianEncoder(nn::GaussianEncoderOptions(input_size, output_size, capacity, layers).name(name));
}

void positive(int64_t value, const char* name) {
  if (value < 1) throw core::ValueError(std::string(name) + " must be at least 1, got " + std::to_string(value));
}

// The identifier latent repeated over the steps, (B, T, L).
torch::Tensor over_steps(const torch::Tensor& z_id, int64_t steps) {
  // The expanded result is a view that repeats one stored row, so it costs no memory and must not
  // be written in place. It needs a middle axis of length 1.
  return z_id.expand({z_id.size(0), steps, z_id.size(2)});
}

}  // namespace

DeepStateImpl::DeepStateImpl(Frame id, Frame constant, Frame series, Frame exog, EngineSizes sizes,
                             std::shared_ptr<torch::nn::Module> df_value)
    : GenerativeImpl("velmor_model"),
      id_(std::move(id)),
      const_(std::move(constant)),
      series_(std::move(series)),
      exog_(std::move(exog)),
      sizes_(sizes) {
  const int64_t L = sizes_.latent_size, H = sizes_.capacity;
  positive(L, "latent_size");
  positive(H, "capacity");
  positive(sizes_.id_capacity, "id_capacity");
  positive(sizes_.num_id_layers, "num_id_layers");
  positive(sizes_.num_time_layers, "num_time_layers");
  // Each direction of the inference recurrence has H / 2 units; an odd H would leave the
  // inference network one input short.
  if (H % 2 != 0) throw core::ValueError("capacity must be even (each direction of the inference LSTM has capacity / 2 units), got " + std::to_string(H));
  // The negated test also rejects NaN, which would pass a plain comparison for being out of range.
  // A rate of 1 is excluded because loss_func divides by 1 - rate.
  if (!(sizes_.dropout_rate >= 0.0 && sizes_.dropout_rate < 1.0)) {
    throw core::ValueError("dropout_rate must lie in [0, 1), got " + std::to_string(sizes_.dropout_rate));
  }
  if (series_.output_size() == 0) throw core::ValueError("the engine needs at least one time-series column with an output");
  hold_df_value(std::move(df_value));
  initial_network = register_module("initial_network", dense("id_init", L, H));
  initial_network2 = register_module("initial_network2", dense("id_init2", L, H));
  // The input width is the identifier and constant widths together, in the order loss_func
  // concatenates them.
  id_encoder = register_module("id_encoder", gaussian("id_encoder", id_.input_size() + const_.input_size(), L,
                                                      sizes_.id_capacity, sizes_.num_id_layers));
  id_emission = register_module(
      "id_emission", nn::ResnetTransformation(nn::ResnetTransformationOptions("id_emission", L, {H, H})
                                                  .depth(2)
                                                  .zolder(false)
                                                  .activation("relu")));
  id_linear = register_module("id_linear", dense("id_linear", H, const_.output_size()));
  // This one network emits both the opening step from the identifier latent and every later step
  // from its step latent, which is why both latents have width L.
  emission_network = register_module("emission_network", gaussian("emission", L, series_.output_size(), H, 1));
  // Places held in the weight order until build gives the recurrent layers their variables.
  register_module("transition_rnn", std::make_shared<torch::nn::Module>());
  transition_network = register_module("transition_network", gaussian("transition", H, L, H, sizes_.num_time_layers));
  register_module("inference_rnn", std::make_shared<torch::nn::Module>());
  inference_network = register_module("inference_network", gaussian("inference", H, L, H, sizes_.num_time_layers));
}

void DeepStateImpl::build(int64_t batch_size) {
  // A repeated call changes only the stored batch size; the recurrent variables, and whatever they
  // have learned, stay as they are.
  bs = batch_size;
  if (built_) return;
  // With series inputs of 10, a latent of 16, 3 exogenous inputs and H = 64, the transition reads
  // 29 values and the inference recurrence 29 + 64 = 93. Its two directions of 32 units give back
  // the 64 that inference_network expects.
  const int64_t width = series_.input_size() + sizes_.latent_size + exog_.input_size();
  transition_rnn = replace_module("transition_rnn", nn::LstmCell(width, sizes_.capacity));
  inference_rnn =
      replace_module("inference_rnn", nn::BidirectionalLstm(width + sizes_.capacity, sizes_.capacity / 2));
  built_ = true;
}

int64_t DeepStateImpl::window_rows(const nn::Inputs& xs) const {
  auto first = xs.find(series_.columns.front());
  return first == xs.end() ? 0 : first->second.numel();
}

std::vector<torch::Tensor> DeepStateImpl::trainable_variables() const {
  std::vector<torch::Tensor> out;
  for (const auto& [name, p] : nn::weights(*this)) {
    // Frozen weights are left out. train_step matches gradients to this list by position.
    if (p.requires_grad()) out.push_back(p);
  }
  return out;
}

std::vector<torch::Tensor> DeepStateImpl::regularization_losses() const {
  // Despite the name, these are the regularised variables themselves, not penalty values: penalty
  // squares them and train_step looks them up by identity.
  std::vector<torch::Tensor> out = transition_network->regularization_losses();
  nn::append(out, emission_network->regularization_losses());
  nn::append(out, inference_network->regularization_losses());
  nn::append(out, id_emission->regularization_losses());
  nn::append(out, id_linear->regularization_losses());
  nn::append(out, series_.regularized);
  nn::append(out, const_.regularized);
  nn::append(out, exog_.regularized);
  return out;
}

torch::Tensor DeepStateImpl::penalty() const {
  // Starting from a scalar zero gives a defined result when nothing is regularised. There is no
  // factor of one half, so the gradient is 2 x weight x v, which train_step relies on. A weight of
  // 0.01 and v = (1, 2) give 0.01 x 5 = 0.05.
  torch::Tensor total = torch::zeros({}, torch::kFloat32);
  for (const torch::Tensor& v : regularization_losses()) {
    if (v.defined()) total = total + v.square().sum();
  }
  return sizes_.regularization_weight * total;
}

torch::Tensor DeepStateImpl::diagonal_normal_kl_divergence(const torch::Tensor& mu_1, const torch::Tensor& stddev_1,
                                                           const torch::Tensor& mu_2, const torch::Tensor& stddev_2) {
  // A standard deviation that underflowed to 0 would make the term infinite or undefined and
  // poison every later step; the floor keeps it finite.
  torch::Tensor cov_1 = stddev_1.abs().clamp_min(1e-6).square();
  torch::Tensor cov_2 = stddev_2.abs().clamp_min(1e-6).square();
  // The divergence of the first distribution from the second, summed over the last axis, so (B, T,
  // L) becomes (B, T). Swapping the arguments changes the value. Means 1 and 0 with both
  // deviations 1 give 0.5 x (0 + (1 + 1 - 1) / 1) = 0.5 per dimension.
  return 0.5 * (torch::log(cov_2 / cov_1) + ((mu_1 - mu_2).square() + cov_1 - cov_2) / cov_2).sum(-1);
}

std::pair<torch::Tensor, torch::Tensor> DeepStateImpl::initial_state(const torch::Tensor& z_id) {
  return {initial_network->forward(z_id), initial_network2->forward(z_id)};
}

torch::Tensor DeepStateImpl::constant_logits(const torch::Tensor& z_id) {
  return id_linear->forward(id_emission->forward(z_id));
}

LossTerms DeepStateImpl::loss_func(const nn::Inputs& xs, bool penalty_graph) {
  if (!built_) throw core::ValueError("the engine must be built before it computes a loss");
  const int64_t L = sizes_.latent_size;
  // The batch's own number of sequences and steps, read from its first time-series column (the
  // frame's own lookup names a missing one).
  auto first = xs.find(series_.columns.front());
  if (first == xs.end()) throw core::KeyError(series_.columns.front());
  const torch::Tensor& lead = first->second;
  // Without a step, the shift of the inputs further down would ask for T - 1 = -1 rows.
  if (lead.dim() != 2 || lead.size(1) < 1) {
    throw core::ValueError("time-series columns must be (sequences, steps) with at least one step, got " +
                           core::shape_text(lead.sizes()) + " for '" + series_.columns.front() + "'");
  }
  const int64_t B = lead.size(0), T = lead.size(1);
  // The identifier latent.
  torch::Tensor x_id = id_.unify(xs, {B, 1});
  if (const_.input_size() > 0) x_id = torch::cat({x_id, const_.unify(xs, {B, 1})}, -1);
  auto [id_mu, id_sigma] = id_encoder->gaussian_of(x_id);
  // Writing the draw as mean plus scaled noise lets gradients reach both encoder outputs. There is
  // one draw per sequence, shared by all its steps.
  torch::Tensor z_id = id_mu + id_sigma * torch::randn({B, 1, L});
  // The opening step emitted from it, in learned-input form.
  auto [mu_theta_0, sigma_theta_0] = emission_network->gaussian_of(z_id);
  torch::Tensor y_0 = mu_theta_0 + torch::randn_like(sigma_theta_0) * sigma_theta_0;
  nn::Inputs opening;
  for (auto& [name, t] : series_.kernel.output_tensors(y_0, true, {})) opening.emplace(name, t);
  // The emitted values go through the same unify as observed data, giving (B, Tin); the added axis
  // makes them a single step that can be joined in front of the others.
  torch::Tensor x_0 = series_.unify(opening, {B}).unsqueeze(1);
  auto [h_0, c_0] = initial_state(z_id.squeeze(1));
  // The teacher-forced transition input: step t carries the observed inputs of step t - 1.
  torch::Tensor x = series_.unify(xs, {B, T});
  // For T = 4 the transition reads x_0, x[0], x[1], x[2]; the last observed step reaches only the
  // inference recurrence. For T = 1 it reads x_0 alone.
  torch::Tensor u = torch::cat({x_0, x.narrow(1, 0, T - 1)}, 1);
  torch::Tensor z_steps = over_steps(z_id, T);
  // The order sample, latent, exogenous is fixed: Recurrence in generation slices the transition
  // kernel at these same offsets, so a change here must be made there too.
  std::vector<torch::Tensor> trn{u, z_steps};
  torch::Tensor x_exog;
  if (exog_.input_size() > 0) {
    x_exog = exog_.unify(xs, {B, T});
    // Exogenous rows are not shifted: step t is predicted with its own row.
    trn.push_back(x_exog);
  }
  torch::Tensor trn_x = torch::cat(trn, -1);
  const double p = sizes_.dropout_rate;
  if (p > 0.0) {
    // One keep-or-drop decision per sequence and step, for the step's whole input vector.
    torch::Tensor keep = torch::bernoulli(torch::full({B, T, 1}, 1.0 - p));
    // Dividing by the keep rate preserves the expected input: at a rate of 0.1, kept steps are
    // scaled by 1 / 0.9. A dropped step loses its latent and exogenous values too.
    trn_x = trn_x * keep / (1.0 - p);
  }
  torch::Tensor prior_hs = std::get<0>(nn::lstm_sequence(*transition_rnn, trn_x, h_0, c_0));
  auto [mu_gamma, sigma_gamma] = transition_network->gaussian_of(prior_hs);
  // Here x is unshifted, so the posterior of a step sees that step and, through the backward
  // direction, later ones, while the prior sees only earlier observations.
  std::vector<torch::Tensor> inf{x, z_steps};
  if (x_exog.defined()) inf.push_back(x_exog);
  inf.push_back(prior_hs);
  torch::Tensor posterior_hs = inference_rnn->run(torch::cat(inf, 2));
  auto [mu_phi, sigma_phi] = inference_network->gaussian_of(posterior_hs);
  torch::Tensor z = mu_phi + torch::randn({B, T, L}) * sigma_phi;
  auto [mu_theta, sigma_theta] = emission_network->gaussian_of(z);
  torch::Tensor y = mu_theta + torch::randn_like(sigma_theta) * sigma_theta;
  torch::Tensor id_logits = constant_logits(z_id);

  LossTerms losses;
  torch::Tensor ones = torch::ones({B, T});
  losses.emplace_back("kl_loss", diagonal_normal_kl_divergence(mu_phi, sigma_phi, mu_gamma, sigma_gamma));
  torch::Tensor one = torch::ones({}, torch::kFloat32);
  // A per-sequence term is spread over the steps to share the (B, T) shape, so it counts T times
  // in the objective: 0.5 over 24 steps adds 12.
  losses.emplace_back("id_kl_loss",
                      diagonal_normal_kl_divergence(id_mu, id_sigma, torch::zeros({}), one).reshape({-1, 1}) * ones);
  torch::Tensor reg;
  if (penalty_graph) {
    reg = penalty();
  } else {
    // The reported value stays the same, but no graph is recorded, so train_step can add the
    // gradient without counting it twice.
    torch::NoGradGuard no_grad;
    reg = penalty();
  }
  losses.emplace_back("regularization_loss", reg * ones);
  for (auto& term : series_.kernel.loss(y, xs)) losses.push_back(std::move(term));
  if (const_.output_size() > 0) {
    for (auto& [name, term] : const_.kernel.loss(id_logits, xs)) {
      losses.emplace_back(name, term.reshape({-1, 1}) * ones);
    }
  }
  return losses;
}

LossTerms DeepStateImpl::train_step(const nn::Inputs& xs, nn::Optimizer& optimizer) {
  nn::TrainingScope training(true);
  std::vector<torch::Tensor> vars = trainable_variables();
  // The penalty's gradient goes straight onto the variables' gradients, as the tabular engine's
  // does: through the graph it would cost a square, a sum and their backward passes for each
  // regularised variable.  A regularised tensor that is not one of the variables keeps the
  // penalty in the graph.
  std::unordered_map<const void*, size_t> index;
  // Keys are the underlying tensor objects, so a separate handle to the same variable still
  // matches.
  for (size_t i = 0; i < vars.size(); ++i) index.emplace(vars[i].unsafeGetTensorImpl(), i);
  std::vector<std::pair<size_t, torch::Tensor>> penalised;
  bool folded = true;
  for (const torch::Tensor& v : regularization_losses()) {
    if (!v.defined()) continue;
    auto found = index.find(v.unsafeGetTensorImpl());
    // A single unmatched tensor sends the whole penalty through the graph, never a mix of both
    // routes.
    if (found == index.end()) folded = false;
    else penalised.emplace_back(found->second, v);
  }
  LossTerms terms = loss_func(xs, /*penalty_graph=*/!folded);
  torch::Tensor total = terms.front().second;
  for (size_t i = 1; i < terms.size(); ++i) total = total + terms[i].second;
  torch::Tensor objective = total.sum();
  const int64_t step = steps_taken_ + 1;
  // Checked before differentiation, so a failure also leaves the step counter alone. If each term
  // is finite and only their sum overflows, the message names total_loss.
  if (!std::isfinite(objective.item<double>())) {
    std::string names;
    for (const auto& [name, t] : terms) {
      if (!torch::isfinite(t.detach()).all().item<bool>()) names += (names.empty() ? "" : ", ") + name;
    }
    throw core::ValueError("training step " + std::to_string(step) + ": the loss is not finite (in " +
                           (names.empty() ? std::string("total_loss") : names) +
                           "); no variable was changed");
  }
  std::vector<torch::Tensor> grads =
      torch::autograd::grad({objective}, vars, {}, /*retain_graph=*/false, /*create_graph=*/false,
                            /*allow_unused=*/true);
  if (folded && sizes_.regularization_weight != 0.0) {
    // The penalty is repeated over every (sequence, step) element, so its gradient counts B x T
    // times.
    torch::NoGradGuard no_grad;
    // With a weight of 0.001 and a batch of 8 x 24 = 192 elements, each variable adds 0.384 times
    // itself to its gradient.
    const double factor = 2.0 * sizes_.regularization_weight * static_cast<double>(total.numel());
    for (const auto& [i, v] : penalised) {
      torch::Tensor& g = grads[i];
      // A variable the loss does not reach has an undefined gradient and takes the penalty's
      // alone. One listed twice is added twice, just as penalty counts it twice.
      g = g.defined() ? g.add(v, factor) : v * factor;
    }
  }
  optimizer.apply_gradients(grads, vars);
  steps_taken_ = step;
  // Detached terms let a caller keep them without holding the step's graph in memory.
  for (auto& [name, t] : terms) t = t.detach();
  terms.emplace_back("total_loss", total.detach());
  return terms;
}

}  // namespace orvane::common::generative::velmor
