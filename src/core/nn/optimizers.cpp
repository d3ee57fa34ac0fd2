/*
 * Applies gradient steps to variables in place, from either an ordinary gradient or a clipped and
 * noised one. Both kinds end in apply_gradients, which finds each variable's slots, creates them
 * at its first step, and picks between one loop over raw float32 buffers and the tensor operations
 * of the rule's update. The slots and the step counter are the state carried between calls, and
 * Adam's bias correction depends on that counter. The private side differentiates one microbatch
 * at a time, clips and sums the results, adds noise once to the sum, and hands the average to the
 * same step.
 */
#include "core/nn/optimizers.h"

#include <ATen/CPUGeneratorImpl.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>

#include "core/errors.h"
#include "core/kernel_error.h"

namespace orvane::core::nn {

namespace {

// Keras' clip_by_norm: g * clip / max(||g||, clip), each variable's gradient on its own.
torch::Tensor clip_by_norm(const torch::Tensor& g, double clip) {
  // Dividing by max(norm, clip) leaves a short gradient alone: with clip 1, a norm of 5 gives a
  // factor of 0.2 and a norm of 0.5 a factor of 1.
  torch::Tensor norm = g.norm();
  return g * (clip / torch::clamp_min(norm, clip));
}

// A float32 buffer the fused passes can run over.
bool plain_float(const torch::Tensor& t) {
  return t.device().is_cpu() && t.scalar_type() == torch::kFloat32 && t.is_contiguous();
}

// The l2 norm of g + decay * v over float32 buffers, accumulated in double.
double buffer_norm(const float* g, const float* v, float decay, int64_t n) {
  double sum = 0;
  if (decay == 0.0f) {
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(g[i]) * g[i];
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const float x = g[i] + decay * v[i];
      sum += static_cast<double>(x) * x;
    }
  }
  return std::sqrt(sum);
}

// 64 bits from the operating system's random source.
uint64_t os_seed() {
  uint64_t seed = 0;
  auto* out = reinterpret_cast<unsigned char*>(&seed);
  size_t got = 0;
  while (got < sizeof(seed)) {
    // getrandom may return fewer bytes than asked, so the loop goes on after the last byte filled;
    // an interrupted call is repeated.
    ssize_t n = getrandom(out + got, sizeof(seed) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random source cannot be read");
    }
    got += static_cast<size_t>(n);
  }
  return seed;
}

}  // namespace

void Optimizer::apply_gradients(const std::vector<torch::Tensor>& grads,
                                const std::vector<torch::Tensor>& vars, const std::vector<double>& decay) {
  if (grads.size() != vars.size()) {
    throw ValueError(format("%zu gradients were given for %zu variables", grads.size(), vars.size()));
  }
  if (!decay.empty() && decay.size() != vars.size()) {
    throw ValueError(format("%zu decay factors were given for %zu variables", decay.size(), vars.size()));
  }
  // In-place writes to leaf variables that require a gradient throw while autograd is recording.
  torch::NoGradGuard no_grad;
  const int64_t step = iterations_ + 1;
  const double lr = options_.learning_rate;
  for (size_t i = 0; i < vars.size(); ++i) {
    if (!grads[i].defined()) continue;
    torch::Tensor var = vars[i];
    torch::Tensor grad = grads[i].scalar_type() == var.scalar_type() ? grads[i] : grads[i].to(var.scalar_type());
    const double d = decay.empty() ? 0.0 : decay[i];
    // The key is the tensor's identity, not its position in vars, so the order of vars may change
    // between calls without mixing up slots.
    auto found = slots_.find(var.unsafeGetTensorImpl());
    if (found == slots_.end()) {
      found = slots_.emplace(var.unsafeGetTensorImpl(), Slots{var, new_slots(var)}).first;
    }
    std::vector<torch::Tensor>& slots = found->second.tensors;
    bool fused = plain_float(var) && plain_float(grad) && var.numel() == grad.numel();
    for (const auto& slot : slots) fused = fused && plain_float(slot) && slot.numel() == var.numel();
    if (fused) {
      const float* g = grad.data_ptr<float>();
      float scale = 1.0f;
      if (options_.clipnorm) {
        const double clip = *options_.clipnorm;
        // The norm has to be complete before fused_update starts, since it includes the decay term
        // and the update overwrites var.
        scale = static_cast<float>(
            clip / std::max(buffer_norm(g, var.data_ptr<float>(), static_cast<float>(d), grad.numel()), clip));
      }
      // A rule that returns false must not have touched var or the slots, because the tensor path
      // below then runs the same step.
      fused = fused_update(var.data_ptr<float>(), g, slots, var.numel(), static_cast<float>(d), scale, step, lr);
      // Written through their buffers: the version counters still say that they changed.
      if (fused) {
        var.unsafeGetTensorImpl()->bump_version();
        for (auto& slot : slots) slot.unsafeGetTensorImpl()->bump_version();
      }
    }
    if (!fused) {
      // Out of place, so the caller's gradient keeps its values. Decay goes in before clipping, as
      // in the fused pass.
      if (d != 0.0) grad = grad.add(var, d);
      if (options_.clipnorm) grad = clip_by_norm(grad, *options_.clipnorm);
      update(var, grad, slots, step, lr);
    }
  }
  iterations_ = step;
}

void Optimizer::minimize(const torch::Tensor& loss, const std::vector<torch::Tensor>& vars) {
  // allow_unused gives an undefined gradient for a variable the loss does not reach, and
  // apply_gradients skips it.
  std::vector<torch::Tensor> grads =
      torch::autograd::grad({loss.sum()}, vars, {}, /*retain_graph=*/false,
                            /*create_graph=*/false, /*allow_unused=*/true);
  apply_gradients(grads, vars);
}

// Adam as Keras applies it: the step size carries both bias corrections and epsilon is added
// to the root of the uncorrected second moment.
std::vector<torch::Tensor> Adam::new_slots(const torch::Tensor& var) const {
  return {torch::zeros_like(var), torch::zeros_like(var)};
}

void Adam::update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
                  int64_t step, double lr) const {
  const auto& o = options_;
  torch::Tensor& m = slots[0];
  torch::Tensor& v = slots[1];
  const double t = static_cast<double>(step);
  // At step 1 with the default betas this is lr * sqrt(0.001) / 0.1, about 0.316 lr. As m is then
  // 0.1 g and sqrt(v) about 0.0316 |g|, the first move is close to lr in size whatever the
  // gradient's scale, as long as epsilon is small beside sqrt(v).
  const double lr_t = lr * std::sqrt(1.0 - std::pow(o.beta_2, t)) / (1.0 - std::pow(o.beta_1, t));
  m.mul_(o.beta_1).add_(grad, 1.0 - o.beta_1);
  v.mul_(o.beta_2).addcmul_(grad, grad, 1.0 - o.beta_2);
  var.addcdiv_(m, v.sqrt().add_(o.epsilon), -lr_t);
}

bool Adam::fused_update(float* var, const float* grad, std::vector<torch::Tensor>& slots, int64_t n,
                        float decay, float grad_scale, int64_t step, double lr) const {
  const auto& o = options_;
  const double t = static_cast<double>(step);
  const float lr_t = static_cast<float>(lr * std::sqrt(1.0 - std::pow(o.beta_2, t)) / (1.0 - std::pow(o.beta_1, t)));
  const float b1 = static_cast<float>(o.beta_1), b2 = static_cast<float>(o.beta_2);
  const float c1 = static_cast<float>(1.0 - o.beta_1), c2 = static_cast<float>(1.0 - o.beta_2);
  const float eps = static_cast<float>(o.epsilon);
  float* m = slots[0].data_ptr<float>();
  float* v = slots[1].data_ptr<float>();
  at::parallel_for(0, n, 1 << 15, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // Reads var[i] before the write below. Each index depends on its own entries alone, so the
      // split into chunks does not affect the result.
      const float g = (grad[i] + decay * var[i]) * grad_scale;
      m[i] = m[i] * b1 + g * c1;
      v[i] = v[i] * b2 + g * g * c2;
      var[i] -= lr_t * m[i] / (std::sqrt(v[i]) + eps);
    }
  });
  return true;
}

// Slots: the running mean of squared gradients, then that of squared updates.
std::vector<torch::Tensor> Adadelta::new_slots(const torch::Tensor& var) const {
  return {torch::zeros_like(var), torch::zeros_like(var)};
}

void Adadelta::update(torch::Tensor& var, const torch::Tensor& grad,
                      std::vector<torch::Tensor>& slots, int64_t, double lr) const {
  const auto& o = options_;
  torch::Tensor& accum = slots[0];
  torch::Tensor& accum_update = slots[1];
  accum.mul_(o.rho).addcmul_(grad, grad, 1.0 - o.rho);
  // Uses the mean of squared updates from before this step, while accum already includes the
  // current gradient. That mean starts at 0, so epsilon sets the first move: with g = 1 and the
  // defaults, delta is about sqrt(1e-7) / sqrt(0.05), or 0.0014, before lr.
  torch::Tensor delta = (accum_update + o.epsilon).sqrt().div_((accum + o.epsilon).sqrt()).mul_(grad);
  accum_update.mul_(o.rho).addcmul_(delta, delta, 1.0 - o.rho);
  var.sub_(delta, lr);
}

std::vector<torch::Tensor> Adagrad::new_slots(const torch::Tensor& var) const {
  return {torch::full_like(var, options_.initial_accumulator_value)};
}

void Adagrad::update(torch::Tensor& var, const torch::Tensor& grad,
                     std::vector<torch::Tensor>& slots, int64_t, double lr) const {
  torch::Tensor& accum = slots[0];
  // Squares are only added, so the step taken for the same gradient shrinks over time. From 0.1, a
  // gradient of 1 gives 1.1 and a move of about 0.95 lr.
  accum.addcmul_(grad, grad);
  var.addcdiv_(grad, accum.sqrt().add_(options_.epsilon), -lr);
}

// Keras' momentum: the velocity accumulates -lr * g; Nesterov's form looks one velocity ahead.
std::vector<torch::Tensor> SGD::new_slots(const torch::Tensor& var) const {
  // The empty list is the sign by which update picks the plain rule; nesterov has no effect then.
  if (options_.momentum == 0.0) return {};
  return {torch::zeros_like(var)};
}

void SGD::update(torch::Tensor& var, const torch::Tensor& grad, std::vector<torch::Tensor>& slots,
                 int64_t, double lr) const {
  const auto& o = options_;
  if (slots.empty()) {
    var.sub_(grad, lr);
    return;
  }
  torch::Tensor& velocity = slots[0];
  velocity.mul_(o.momentum).sub_(grad, lr);
  if (o.nesterov) {
    // With momentum 0.9, lr 0.1 and a first gradient of 1, velocity is -0.1: the plain form moves
    // var by -0.1, this one by -0.09 - 0.1 = -0.19.
    var.add_(velocity, o.momentum).sub_(grad, lr);
  } else {
    var.add_(velocity);
  }
}

PrivateGradient::PrivateGradient(PrivacyOptions options)
    : options_(options), generator_(at::make_generator<at::CPUGeneratorImpl>(os_seed())) {}

int64_t PrivateGradient::microbatches(int64_t rows) const {
  const int64_t m = options_.num_microbatches.value_or(rows);
  // Testing m <= 0 first keeps the modulo from dividing by zero, as for an empty batch with no
  // count set. 32 rows in 8 microbatches make 4 rows each.
  if (m <= 0 || rows % m != 0) {
    throw ValueError(format("a batch of %lld rows does not split into %lld microbatches of equal size",
                            static_cast<long long>(rows), static_cast<long long>(m)));
  }
  return m;
}

// Sum over microbatches of each gradient clipped to l2_norm_clip over all variables together,
// plus N(0, (noise_multiplier * l2_norm_clip)^2) per coordinate, divided by the microbatches.
// Each microbatch's gradient is read twice (its norm, then one scaled addition): clipping is
// memory-bound, so no temporaries are made.
template <class Grad>
std::vector<torch::Tensor> PrivateGradient::aggregate(int64_t microbatches, Grad&& grad_of,
                                                      const std::vector<torch::Tensor>& vars) {
  const double clip = options_.l2_norm_clip;
  std::vector<torch::Tensor> sums;
  sums.reserve(vars.size());
  // A variable that no microbatch reaches keeps a zero sum and still gets noise, so each returned
  // gradient is defined.
  for (const auto& v : vars) sums.push_back(torch::zeros_like(v, torch::MemoryFormat::Contiguous));
  for (int64_t k = 0; k < microbatches; ++k) {
    std::vector<torch::Tensor> grads = grad_of(k);
    // Placed after grad_of, which may run a forward pass that autograd must record.
    torch::NoGradGuard no_grad;
    double sq = 0.0;
    for (const auto& g : grads) {
      if (!g.defined()) continue;
      double n = g.norm().item<double>();
      sq += n * n;
    }
    // min(1, clip / norm); a zero norm leaves the gradient as it is.
    const double norm = std::sqrt(sq);
    // The norm spans the variables together: norms of 3 and 4 give 5, and a clip of 1 scales both
    // by 0.2.
    const double scale = norm > clip ? clip / norm : 1.0;
    for (size_t i = 0; i < grads.size(); ++i) {
      if (grads[i].defined()) sums[i].add_(grads[i], scale);
    }
  }
  return noised(std::move(sums), microbatches);
}

std::vector<torch::Tensor> PrivateGradient::noised(std::vector<torch::Tensor> sums, int64_t microbatches) {
  torch::NoGradGuard no_grad;
  const double stddev = options_.noise_multiplier * options_.l2_norm_clip;
  // torch's samplers lock the generator themselves.
  for (auto& s : sums) {
    // Noise is added once to the sum, so after the division its deviation is stddev /
    // microbatches. Callers must pass sums, not averages.
    s.add_(torch::randn(s.sizes(), generator_, s.options()), stddev)
        .div_(static_cast<double>(microbatches));
  }
  return sums;
}

std::vector<torch::Tensor> PrivateGradient::compute(const torch::Tensor& row_losses,
                                                    const std::vector<torch::Tensor>& vars) {
  if (row_losses.dim() == 0) {
    throw ValueError("a private step needs the loss of every row, got a single value");
  }
  const int64_t rows = row_losses.size(0);
  const int64_t m = microbatches(rows);
  torch::Tensor per_microbatch = row_losses.reshape({m, -1}).mean(1);
  return aggregate(
      m,
      [&](int64_t k) {
        // The microbatches share one graph, so it must survive each backward pass.
        return torch::autograd::grad({per_microbatch[k]}, vars, {}, /*retain_graph=*/true,
                                     /*create_graph=*/false, /*allow_unused=*/true);
      },
      vars);
}

std::vector<torch::Tensor> PrivateGradient::compute(int64_t rows, const MicrobatchLoss& loss_of,
                                                    const std::vector<torch::Tensor>& vars) {
  const int64_t m = microbatches(rows);
  const int64_t size = rows / m;
  return aggregate(
      m,
      [&](int64_t k) {
        // 6 rows in 3 microbatches give the indices 0..1, 2..3 and 4..5.
        torch::Tensor idx = torch::arange(k * size, (k + 1) * size, torch::kInt64);
        torch::Tensor loss = loss_of(idx);
        return torch::autograd::grad({loss.mean()}, vars, {}, /*retain_graph=*/false,
                                     /*create_graph=*/false, /*allow_unused=*/true);
      },
      vars);
}

void Optimizer::minimize(int64_t rows, const MicrobatchLoss& loss_of, const std::vector<torch::Tensor>& vars) {
  PrivateGradient* gradient = private_gradient();
  if (gradient == nullptr) throw ValueError("optimizer '" + name() + "' takes no microbatch losses: it is not private");
  apply_gradients(gradient->compute(rows, loss_of, vars), vars);
}

}  // namespace orvane::core::nn
