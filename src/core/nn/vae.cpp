/*
 * Trains a variational autoencoder over a frame of columns and draws rows from it. Inputs are
 * unified by the frame, projected, encoded to a mean and a standard deviation, and decoded from a
 * noisy code to the matrix from which the frame computes losses or values. Training either takes
 * one gradient of the whole batch or, with a private optimizer, clipped gradients per microbatch,
 * batched where the layers allow it. Sampling decodes in chunks and corrects the decoded matrix
 * with offsets and number maps, which are computed under a mutex and kept for as long as their key
 * matches.
 */
#include "core/nn/vae.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "core/kernel_error.h"
#include "core/nn/packed.h"
#include "core/nn/pergrad.h"
#include "core/nn/residual.h"
#include "core/nn/rillow.h"
#include "core/nn/zolder.h"
#include "core/nn/threads.h"
#include "core/nn/training.h"
#include "core/tensor.h"

namespace orvane::core::nn {

namespace {

DenseTransformation projection(const char* name, int64_t input_size, int64_t output_size) {
  return DenseTransformation(
      DenseTransformationOptions(name, input_size, output_size).zolder(false).activation("none"));
}

// Half the squared l2 norm of every variable, summed.
torch::Tensor l2_sum(const std::vector<torch::Tensor>& variables) {
  // Starting from a 0-dim zero makes an empty list give 0 rather than an undefined tensor. A
  // single variable {3, 4} gives 0.5 * (9 + 16) = 12.5.
  torch::Tensor total = torch::zeros({}, torch::kFloat32);
  for (const torch::Tensor& v : variables) {
    if (v.defined()) total = total + 0.5 * v.square().sum();
  }
  return total;
}

// The per-row sum of every column's loss, and each column's mean.
std::pair<torch::Tensor, NamedTensors> column_losses(const NamedTensors& per_row, int64_t rows) {
  torch::Tensor total = torch::zeros({rows}, torch::kFloat32);
  NamedTensors means;
  means.reserve(per_row.size());
  for (const auto& [name, loss] : per_row) {
    // A loss with further axes is summed to one number per row: {8, 3, 2} is flattened to {8, 6}
    // and summed to {8}.
    torch::Tensor row = loss.dim() <= 1 ? loss : loss.flatten(1).sum(1);
    total = total + row;
    means.emplace_back(name, row.mean());
  }
  return {total, means};
}


// Adds in place, so that everyone who holds the counter tensor sees the new step.
void advance(const torch::Tensor& step) {
  torch::NoGradGuard no_grad;
  step.add_(1);
}

}  // namespace

torch::Tensor NativeFrame::unify_inputs(const Inputs& xs, int64_t rows) const {
  // The placeholder is uninitialised and passes on the row count through its shape; its contents
  // must not be read.
  return kernel_.unify_inputs(xs, torch::empty({rows}, torch::kFloat32));
}

VaeImpl::VaeImpl(std::shared_ptr<FrameOps> frame, std::shared_ptr<TransformationImpl> encoder_,
                 std::shared_ptr<TransformationImpl> decoder_, VaeOptions options)
    : options_(options), frame_(std::move(frame)) {
  if (!encoder_ || !decoder_) throw ValueError("the engine needs both an encoder and a decoder");
  input_projection = register_module(
      "input_projection", projection("input_projection", frame_->learned_input_size(), encoder_->input_size()));
  // The projection above reads the input width from the argument, which is empty after this move;
  // from here on the member is used.
  encoder = register_module("encoder", std::move(encoder_));
  EncodingOptions code(encoder->output_size(), decoder_->input_size());
  code.name("encoding");
  encoding = register_module("encoding", std::make_shared<VariationalEncodingImpl>(code));
  decoder = register_module("decoder", std::move(decoder_));
  output_projection = register_module(
      "output_projection", projection("output_projection", decoder->output_size(), frame_->learned_output_size()));
}

std::vector<torch::Tensor> VaeImpl::regularization_losses() const {
  std::vector<torch::Tensor> out = frame_->regularization_losses();
  append(out, input_projection->regularization_losses());
  append(out, encoder->regularization_losses());
  append(out, encoding->regularization_losses());
  append(out, decoder->regularization_losses());
  append(out, output_projection->regularization_losses());
  return out;
}

torch::Tensor VaeImpl::penalty() const {
  return options_.weight_decay() * l2_sum(regularization_losses());
}

// The same number as penalty(), but with no graph, for passes that only report it or add its
// gradient elsewhere. The sum runs in double and is rounded to float32 once at the end.
torch::Tensor VaeImpl::penalty_value() const {
  double total = 0.0;
  for (const torch::Tensor& v : regularization_losses()) {
    if (!v.defined()) continue;
    // The raw loop below needs consecutive float32 values in CPU memory; other tensors go through
    // tensor operations.
    if (!v.device().is_cpu() || v.scalar_type() != torch::kFloat32 || !v.is_contiguous()) {
      total += 0.5 * v.detach().square().sum().item<double>();
      continue;
    }
    const float* d = v.data_ptr<float>();
    double sum = 0.0;
    for (int64_t i = 0, n = v.numel(); i < n; ++i) sum += static_cast<double>(d[i]) * d[i];
    total += 0.5 * sum;
  }
  return torch::scalar_tensor(options_.weight_decay() * total, torch::kFloat32);
}

torch::Tensor VaeImpl::row_losses(const torch::Tensor& y, const Inputs& xs, int64_t rows, NamedTensors* means) const {
  torch::Tensor matrix = frame_->loss_matrix(y, xs);
  // An undefined matrix means that the frame offers no joint computation, so the losses are taken
  // column by column.
  if (!matrix.defined()) {
    auto [per_row, column_means] = column_losses(frame_->loss(y, xs), rows);
    if (means != nullptr) *means = std::move(column_means);
    return per_row;
  }
  if (means != nullptr) {
    // Row i, column j of the matrix is the loss of row i under names[j], so loss_names() must
    // follow the matrix columns. For {{1, 2}, {3, 4}} the column means are 2 and 3 and the
    // returned row losses 3 and 7.
    torch::Tensor m = matrix.mean(0);
    std::vector<std::string> names = frame_->loss_names();
    means->clear();
    for (size_t j = 0; j < names.size(); ++j) means->emplace_back(names[j], m[static_cast<int64_t>(j)]);
  }
  return matrix.sum(1);
}

torch::Tensor VaeImpl::kl_of(const torch::Tensor& mean, const torch::Tensor& stddev) {
  // The row kernel takes float32 matrices of equal shape. An empty batch is kept from it because
  // the mean over no rows is NaN.
  if (mean.dim() == 2 && mean.sizes() == stddev.sizes() && mean.scalar_type() == torch::kFloat32 &&
      stddev.scalar_type() == torch::kFloat32 && mean.size(0) > 0) {
    return standard_normal_kl_rows(mean, stddev).mean();
  }
  return EncodingImpl::diagonal_normal_kl_divergence(mean, stddev);
}

std::pair<torch::Tensor, torch::Tensor> VaeImpl::encode(const Inputs& xs, int64_t rows) {
  torch::Tensor x = frame_->unify_inputs(xs, rows);
  return encoding->encode(encoder->forward(input_projection->forward(x)));
}

torch::Tensor VaeImpl::decode(const torch::Tensor& z) {
  return output_projection->forward(decoder->forward(z));
}

NamedTensors VaeImpl::reconstruct(const Inputs& xs, int64_t rows, bool deterministic) {
  torch::NoGradGuard no_grad;
  TrainingScope inference(false);
  auto [mean, stddev] = encode(xs, rows);
  // The deterministic form decodes the mean itself and draws no noise; the same choice is passed
  // on to the frame as its second argument.
  torch::Tensor z = deterministic ? mean : mean + torch::randn_like(stddev) * stddev;
  return frame_->output_tensors(decode(z), !deterministic, {});
}

NamedTensors VaeImpl::sample(int64_t n, const std::vector<AssociationRule>& rules) {
  torch::NoGradGuard no_grad;
  TrainingScope inference(false);
  // draw_rows takes no rules, so a request with rules goes the long way round, through
  // output_tensors.
  if (rules.empty() && frame_->draws_rows()) return sample_in_chunks(n);
  // The codes are drawn first and the values after, in one order, so a seed gives one result
  // however the chunks are spread; decoding draws nothing.
  torch::Tensor z = encoding->sample(n);
  torch::Tensor y = decode_chunked(z);
  apply_drawing(drawing(), y);
  return frame_->output_tensors(y, true, rules);
}

// A new key makes the next drawing() compute afresh, and an empty one turns keeping off. Whatever
// changes the decoded values must come with a new key or a call of forget_draw_offsets(), or the
// old offsets stay in use.
void VaeImpl::set_draw_key(std::vector<int64_t> key) {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  draw_key_ = std::move(key);
}

void VaeImpl::forget_draw_offsets() {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  kept_ = false;
  kept_offsets_ = torch::Tensor();
  kept_maps_.clear();
}

void VaeImpl::set_number_targets(std::map<std::string, torch::Tensor> targets) {
  for (auto& [column, values] : targets) {
    values = values.detach().to(torch::kFloat32).reshape({-1});
    // Non-finite values are dropped and the rest sorted, so {3, NaN, 1} becomes {1, 3}. The result
    // is contiguous because drawing() reads it through a raw pointer.
    values = std::get<0>(values.masked_select(torch::isfinite(values)).sort()).contiguous();
  }
  // Called before the lock is taken: it locks the same mutex, which is not recursive, and would
  // deadlock below.
  forget_draw_offsets();
  std::lock_guard<std::mutex> lock(draw_mutex_);
  number_targets_ = std::move(targets);
}

std::map<std::string, torch::Tensor> VaeImpl::number_targets() const {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  return number_targets_;
}

torch::Tensor VaeImpl::draw_offsets() { return drawing().first; }

// Decodes one chunk of codes from a fixed seed and derives from it the offsets and a map for each
// number column with targets. The lock is held throughout, so concurrent callers with a kept key
// wait for one result instead of each computing it.
std::pair<torch::Tensor, std::vector<VaeImpl::NumberMap>> VaeImpl::drawing() {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  if (kept_ && !draw_key_.empty() && draw_key_ == kept_key_) return {kept_offsets_, kept_maps_};
  torch::NoGradGuard no_grad;
  TrainingScope inference(false);
  OneIntraOpThread one;  // a chunk's work, on its thread as the chunks are
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(kCalibrationSeed);
  torch::Tensor y = decode(encoding->sample(kDecodeChunk, generator));
  torch::Tensor offsets = frame_->draw_offsets(y);
  std::vector<NumberMap> maps;
  if (!number_targets_.empty()) {
    for (const auto& [column, output] : frame_->number_outputs()) {
      auto found = number_targets_.find(column);
      // A column without targets, or whose targets had no finite value, gets no map and keeps its
      // decoded values.
      if (found == number_targets_.end() || found->second.numel() == 0) continue;
      torch::Tensor decoded = y.select(1, output);
      // Prepared as the targets were, so the map receives two finite, ascending samples; their
      // lengths may differ.
      decoded = std::get<0>(decoded.masked_select(torch::isfinite(decoded)).sort()).contiguous();
      if (decoded.numel() == 0) continue;
      const float* r = decoded.data_ptr<float>();
      const float* t = found->second.data_ptr<float>();
      NumberMap map{output, core::NumberMap(std::vector<float>(r, r + decoded.numel()),
                                            std::vector<float>(t, t + found->second.numel()))};
      maps.push_back(std::move(map));
    }
  }
  // Without a key there is nothing to tell a stale result by, so the next call computes again.
  kept_ = !draw_key_.empty();
  kept_key_ = draw_key_;
  kept_offsets_ = offsets;
  kept_maps_ = maps;
  return {offsets, maps};
}

void VaeImpl::apply_drawing(const std::pair<torch::Tensor, std::vector<NumberMap>>& d, torch::Tensor& y) {
  // Offsets go on before the maps, which therefore see the shifted values. An undefined tensor
  // means no offsets.
  if (d.first.defined()) y.add_(d.first);
  for (const NumberMap& map : d.second) {
    // A column of a row-major matrix is strided, while the map needs consecutive floats:
    // contiguous() then makes a copy, and the result must be written back. If the column is
    // contiguous already, the map works on y itself and the write back changes nothing.
    torch::Tensor column = y.select(1, map.output).contiguous();
    map.map.apply(column.data_ptr<float>(), column.numel());
    y.select(1, map.output).copy_(column);
  }
}

NamedTensors VaeImpl::sample_in_chunks(int64_t n) {
  if (n < 0) throw ValueError("the number of codes must not be negative, got " + std::to_string(n));
  NamedTensors out = frame_->row_buffers(n);
  // Rounds up: with a chunk of 4, n = 10 gives 13 / 4 = 3 chunks, of 4, 4 and 2 rows. For n = 0
  // there are none, and the empty buffers are returned.
  const int64_t chunks = (n + kDecodeChunk - 1) / kDecodeChunk;
  // One seed per chunk, drawn before the threads start, ties a chunk's values to its index and not
  // to the thread that happens to take it.
  const std::vector<uint64_t> seeds = seeds_from_default_generator(chunks);
  // Computed once here and only read by the workers, which thus never wait for the drawing lock.
  const auto drawn = drawing();
  // A chunk's codes, decoding and values stay on one thread and in its caches; the threads take
  // the next chunk as they come free, so a thread the machine holds back delays no one else.
  std::atomic<int64_t> next{0};
  // The range is ignored: each call takes chunks until none is left, so the work is finished
  // however many calls run at once.
  auto work = [&](int64_t, int64_t) {
    // The gradient mode and the training flag are per thread, so those set by the caller do not
    // reach a worker; each sets its own.
    torch::NoGradGuard no_grad;
    TrainingScope inference(false);
    for (int64_t k = next++; k < chunks; k = next++) {
      const int64_t start = k * kDecodeChunk, rows = std::min(kDecodeChunk, n - start);
      at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seeds[static_cast<size_t>(k)]);
      torch::Tensor y = decode(encoding->sample(rows, generator));
      apply_drawing(drawn, y);
      // Each chunk writes from its own start row, so no two workers write the same rows.
      frame_->draw_rows(y, generator, out, start);
    }
  };
  const int64_t workers = std::min<int64_t>(at::get_num_threads(), chunks);
  // A single worker runs on the calling thread, where operations could open parallel regions of
  // their own; the guard holds them to one thread.
  if (workers <= 1) {
    OneIntraOpThread one;
    work(0, 1);
  } else {
    at::parallel_for(0, workers, 1, work);
  }
  return out;
}

torch::Tensor VaeImpl::decode_chunked(const torch::Tensor& z) {
  const int64_t n = z.size(0);
  if (n <= kDecodeChunk) return decode(z);
  // Left uninitialised: the chunks cover rows 0 to n without gap or overlap, so each row is
  // written once.
  torch::Tensor y = torch::empty({n, frame_->learned_output_size()}, torch::kFloat32);
  const int64_t chunks = (n + kDecodeChunk - 1) / kDecodeChunk;
  // Each chunk is decoded on one thread: the products of a few thousand rows run near the
  // core's rate, those of a whole large request far below it (and hold all its temporaries).
  at::parallel_for(0, chunks, 1, [&](int64_t begin, int64_t end) {
    torch::NoGradGuard no_grad;
    TrainingScope inference(false);
    for (int64_t k = begin; k < end; ++k) {
      int64_t start = k * kDecodeChunk, rows = std::min(kDecodeChunk, n - start);
      // The narrowed view shares y's memory, so copying into it fills the result in place.
      y.narrow(0, start, rows).copy_(decode(z.narrow(0, start, rows)));
    }
  });
  return y;
}

VaeLosses VaeImpl::losses(const Inputs& xs, int64_t rows, bool penalty_graph, bool with_columns) {
  auto [mean, stddev] = encode(xs, rows);
  // Noise scaled by stddev and added to mean lets gradients flow to both, which drawing the code
  // directly would not.
  torch::Tensor y = decode(mean + torch::randn_like(stddev) * stddev);
  VaeLosses out;
  torch::Tensor per_row = row_losses(y, xs, rows, with_columns ? &out.columns : nullptr);
  // The mean over no rows would be NaN, so an empty batch counts as 0.
  out.reconstruction = rows == 0 ? torch::zeros({}, torch::kFloat32) : per_row.mean();
  out.kl = kl_of(mean, stddev);
  // The graph is built only if the caller asks for it and gradients are on; otherwise the term is
  // a plain number that adds nothing to the gradients.
  out.regularization = penalty_graph && torch::GradMode::is_enabled() ? penalty() : penalty_value();
  const double beta = encoding->options.beta();
  torch::Tensor weight = beta * encoding->increase_beta_multiplier(0, options_.warmup_steps());
  // The gradient follows the warmed-up weight, while total reports the full beta. With
  // reconstruction 2, kl 3, beta 0.5, multiplier 0.2 and regularization 0.1, trained is 2.4 and
  // total 3.6.
  out.trained = out.reconstruction + weight * out.kl + out.regularization;
  out.total = out.reconstruction + beta * out.kl + out.regularization;
  return out;
}

VaeLosses VaeImpl::train_step(const Inputs& xs, int64_t rows, Optimizer& optimizer,
                              const std::vector<torch::Tensor>& vars) {
  VaeLosses out;
  if (!optimizer.is_private()) {
    TrainingScope training(true);
    // The penalty's gradient goes straight onto the variables' gradients: through the graph it
    // would cost a square, a sum and their backward passes for each regularised variable.
    // A regularised tensor that is not one of the variables (a value's derived tensor) keeps the
    // penalty in the graph.
    std::unordered_map<const void*, size_t> index;
    for (size_t i = 0; i < vars.size(); ++i) index.emplace(vars[i].unsafeGetTensorImpl(), i);
    std::vector<std::pair<size_t, torch::Tensor>> penalised;
    bool folded = true;
    for (const torch::Tensor& v : regularization_losses()) {
      if (!v.defined()) continue;
      auto found = index.find(v.unsafeGetTensorImpl());
      if (found == index.end()) folded = false;
      else penalised.emplace_back(found->second, v);
    }
    // If one regularised tensor is not a variable, the whole penalty stays in the graph and decay
    // stays empty, so no part is counted twice.
    out = losses(xs, rows, /*penalty_graph=*/!folded, /*with_columns=*/false);
    std::vector<torch::Tensor> grads =
        torch::autograd::grad({out.trained}, vars, {}, /*retain_graph=*/false, /*create_graph=*/false,
                              /*allow_unused=*/true);
    std::vector<double> decay;
    if (folded) {
      torch::NoGradGuard no_grad;
      decay.assign(vars.size(), 0.0);
      for (const auto& [i, v] : penalised) {
        // The gradient of 0.5 * d * v² is d * v. A variable the loss does not reach has an
        // undefined gradient and gets d * v as its gradient. One registered twice is penalised
        // twice, as in penalty().
        if (grads[i].defined()) decay[i] += options_.weight_decay();
        else grads[i] = v * options_.weight_decay();
      }
    }
    optimizer.apply_gradients(grads, vars, decay);
  } else {
    torch::Tensor weight = encoding->options.beta() *
                           encoding->increase_beta_multiplier(0, options_.warmup_steps());
    // On false no weights have been changed, and the loop below does the step instead. On true the
    // losses come from a further pass after the update, in training mode, which moves the
    // normalisation statistics once.
    if (options_.per_example_gradients() && private_step_batched(xs, rows, optimizer, vars, weight)) {
      torch::NoGradGuard no_grad;
      TrainingScope training(true);
      out = losses(xs, rows, /*penalty_graph=*/false, /*with_columns=*/false);
      advance(encoding->global_step());
      return out;
    }
    // Each microbatch is normalised by the moving statistics, which its pass leaves as they are:
    // a microbatch of one row would otherwise normalise every feature to 0.
    MicrobatchLoss loss_of = [&](const torch::Tensor& idx) {
      TrainingScope inference(false);
      Inputs part = select_rows(xs, idx);
      int64_t n = idx.size(0);
      auto [mean, stddev] = encode(part, n);
      torch::Tensor y = decode(mean + torch::randn_like(stddev) * stddev);
      torch::Tensor per_row = row_losses(y, part, n, nullptr);
      // A scalar added to each row, so the mean over the microbatch holds it once: rows {1, 3}
      // with 0.5 become {1.5, 3.5}, whose mean is 2 + 0.5.
      torch::Tensor shared = weight * kl_of(mean, stddev) + penalty();
      return per_row + shared;
    };
    optimizer.minimize(rows, loss_of, vars);
    // The whole batch moves the normalisation statistics once and gives the step's losses.
    torch::NoGradGuard no_grad;
    TrainingScope training(true);
    out = losses(xs, rows, /*penalty_graph=*/false, /*with_columns=*/false);
  }
  // Advanced after the losses, so the update and the reported losses use the same warm-up weight.
  advance(encoding->global_step());
  return out;
}

// Walks all descendants and accepts only the listed types and classes derived from them; a single
// other module, even a plain container, sends the step to the loop.
bool VaeImpl::layers_batched() const {
  if (dynamic_cast<const NativeFrame*>(frame_.get()) == nullptr) return false;
  for (const auto& m : modules(/*include_self=*/false)) {
    const torch::nn::Module* p = m.get();
    if (dynamic_cast<const DenseTransformationImpl*>(p) || dynamic_cast<const LinearTransformationImpl*>(p) ||
        dynamic_cast<const BatchNormImpl*>(p) || dynamic_cast<const BatchNormalizationImpl*>(p) ||
        dynamic_cast<const ResidualTransformationImpl*>(p) || dynamic_cast<const ResnetTransformationImpl*>(p) ||
        dynamic_cast<const VariationalEncodingImpl*>(p) || dynamic_cast<const GaussianTransformationImpl*>(p)) {
      continue;
    }
    return false;
  }
  return true;
}

// Does the private step with one pass over all rows instead of one per microbatch. It returns
// false before the optimizer is applied whenever a condition fails, so the caller can still run
// the loop.
bool VaeImpl::private_step_batched(const Inputs& xs, int64_t rows, Optimizer& optimizer,
                                   const std::vector<torch::Tensor>& vars, const torch::Tensor& weight) {
  PrivateGradient* gradient = optimizer.private_gradient();
  if (gradient == nullptr || rows <= 0 || batched_refused_ || !layers_batched()) return false;
  const int64_t m = gradient->microbatches(rows);
  // The penalty's gradient of each variable; a regularised tensor that is not a variable keeps
  // the loop.
  std::unordered_map<const void*, size_t> index;
  for (size_t i = 0; i < vars.size(); ++i) index.emplace(vars[i].unsafeGetTensorImpl(), i);
  std::vector<double> decay(vars.size(), 0.0);
  for (const torch::Tensor& v : regularization_losses()) {
    if (!v.defined()) continue;
    auto found = index.find(v.unsafeGetTensorImpl());
    if (found == index.end()) return false;
    // Added up, so a variable registered twice gets twice the weight decay.
    decay[found->second] += options_.weight_decay();
  }
  PerExampleTape tape;
  torch::Tensor per_row;
  {
    // As in the loop: every row normalised by the moving statistics, which stay as they are.
    TrainingScope inference(false);
    // The tape is open only for this block, which has to contain the whole forward pass that
    // clipped_sums works from.
    TapeScope open(&tape);
    auto [mean, stddev] = encode(xs, rows);
    if (mean.dim() != 2 || mean.scalar_type() != torch::kFloat32 || stddev.sizes() != mean.sizes()) return false;
    torch::Tensor y = decode(mean + torch::randn_like(stddev) * stddev);
    // Each row carries its own KL here, where the loop gives every row the microbatch mean. The
    // microbatch means agree: KLs of 1 and 3 add 2 on average either way. The penalty is absent
    // because decay carries it.
    per_row = row_losses(y, xs, rows, nullptr) + weight * standard_normal_kl_rows(mean, stddev);
  }
  auto sums = tape.clipped_sums(per_row, vars, decay, m, gradient->options().l2_norm_clip);
  if (!sums) {
    batched_refused_ = true;  // the layers do not change: later steps go to the loop at once
    return false;
  }
  optimizer.apply_gradients(gradient->noised(std::move(*sums), m), vars);
  return true;
}

Inputs select_rows(const Inputs& xs, const torch::Tensor& rows) {
  Inputs out;
  // The same indices apply to every entry, so the columns stay aligned; the order of the indices
  // and any repeats are kept.
  for (const auto& [name, t] : xs) out.emplace(name, t.index_select(0, rows));
  return out;
}

}  // namespace orvane::core::nn
