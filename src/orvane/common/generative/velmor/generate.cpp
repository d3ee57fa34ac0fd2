// Generation of many entities at once: the transition recurrence run step by step over a chunk of
// entities, each step's latent drawn from the prior, its outputs emitted, overwritten where the
// caller says, sampled and fed back.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/kernel_error.h"
#include "core/nn/threads.h"
#include "core/nn/training.h"
#include "core/tensor.h"
#include "orvane/common/generative/velmor/engine.h"

namespace orvane::common::generative::velmor {

namespace {

using core::nn::OneIntraOpThread;
using core::nn::seeds_from_default_generator;

std::string width_text(const char* name, const torch::Tensor& t, const std::string& expected) {
  return std::string(name) + " must have the shape " + expected + ", got " + core::shape_text(t.sizes());
}

// The transition LSTM step by step, its input split into the parts that change per step: the
// fed-back sample, the identifier latent (fixed per entity, folded with the bias once) and the
// exogenous rows (projected for every step in one product).
class Recurrence {
 public:
  Recurrence(const nn::LstmCellImpl& cell, int64_t tin, int64_t latent, const torch::Tensor& z_id,
             const torch::Tensor& x_exog)
      : units_(cell.units) {
    w_in_ = cell.kernel.narrow(0, 0, tin);
    base_ = torch::addmm(cell.bias, z_id, cell.kernel.narrow(0, tin, latent));
    const int64_t ein = cell.input_size - tin - latent;
    if (ein > 0) exog_ = torch::matmul(x_exog, cell.kernel.narrow(0, tin + latent, ein));
    recurrent_ = cell.recurrent_kernel;
  }
  // One step from (h, c) on the sample's inputs and exogenous row `row`.
  void step(const torch::Tensor& inputs, int64_t row, torch::Tensor& h, torch::Tensor& c) const {
    torch::Tensor gates = exog_.defined() ? base_ + exog_.select(1, row) : base_;
    gates = torch::addmm(gates, inputs, w_in_);
    gates.addmm_(h, recurrent_);
    std::vector<torch::Tensor> g = gates.chunk(4, 1);
    c = torch::sigmoid(g[1]) * c + torch::sigmoid(g[0]) * torch::tanh(g[2]);
    h = torch::sigmoid(g[3]) * torch::tanh(c);
  }

 private:
  int64_t units_;
  torch::Tensor w_in_, base_, exog_, recurrent_;
};

// The learned inputs of one step's drawn columns (`drawn` in the frame's column order, as
// row_buffers makes them), written straight into one (rows, Tin) table: the same values the
// kernel's unify gives (embedding rows of the codes; a number, or a standard-normal draw of
// libtorch's global generator where it is missing, drawn per column as unify draws it), without
// its per-column small ops.  Undefined when the frame must go through unify.
torch::Tensor fed_inputs(const Frame& frame, const nn::NamedTensors& drawn, int64_t rows) {
  if (frame.feed.size() != drawn.size()) return {};
  // Every column checked before anything is drawn, so a frame that falls back draws once.
  int64_t width = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    const torch::Tensor& t = drawn[i].second;
    if (!t.is_contiguous() || t.numel() != rows) return {};
    if (const auto& categorical = frame.feed[i]) {
      const torch::Tensor& table = categorical->embeddings_mu();
      if (t.scalar_type() != torch::kInt64 || table.scalar_type() != torch::kFloat32 || !table.is_contiguous() ||
          table.dim() != 2 || table.size(1) != categorical->embedding_size()) {
        return {};
      }
      width += categorical->embedding_size();
    } else {
      if (t.scalar_type() != torch::kFloat32) return {};
      width += 1;
    }
  }
  if (width != frame.input_size()) return {};
  torch::Tensor x = torch::empty({rows, width}, torch::kFloat32);
  float* out = x.data_ptr<float>();
  int64_t at = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    const torch::Tensor& t = drawn[i].second;
    if (const auto& categorical = frame.feed[i]) {
      const int64_t w = categorical->embedding_size();
      if (w == 0) continue;
      const torch::Tensor& table = categorical->embeddings_mu();
      const float* rows_of = table.data_ptr<float>();
      const int64_t codes = table.size(0);
      const int64_t* code = t.data_ptr<int64_t>();
      for (int64_t r = 0; r < rows; ++r) {
        if (code[r] < 0 || code[r] >= codes) {
          throw core::IndexError("code " + std::to_string(code[r]) + " is out of range for the " +
                                 std::to_string(codes) + " codes of '" + categorical->name() + "'");
        }
        std::memcpy(out + r * width + at, rows_of + code[r] * w, static_cast<size_t>(w) * sizeof(float));
      }
      at += w;
    } else {
      torch::Tensor noise = torch::randn_like(t);
      const float* value = t.data_ptr<float>();
      const float* drawn_noise = noise.data_ptr<float>();
      for (int64_t r = 0; r < rows; ++r) out[r * width + at] = std::isnan(value[r]) ? drawn_noise[r] : value[r];
      at += 1;
    }
  }
  return x;
}

// A missing or infinite input is read into the recurrence and makes every later step of the
// entity missing: refuse it, naming its first position (`axes` names each axis of `t`).
void refuse_non_finite(const torch::Tensor& t, const char* name, const std::vector<const char*>& axes) {
  if (!t.defined() || !t.is_floating_point() || t.numel() == 0) return;
  torch::Tensor bad = torch::logical_not(torch::isfinite(t));
  if (!bad.any().item<bool>()) return;
  torch::Tensor first = bad.nonzero()[0];
  torch::Tensor value = t;
  std::string at;
  for (int64_t d = 0; d < first.size(0); ++d) {
    const int64_t i = first[d].item<int64_t>();
    value = value.select(0, i);
    at += std::string(d ? ", " : "") + axes[static_cast<size_t>(d)] + " " + std::to_string(i);
  }
  const double v = value.item<double>();
  const char* shown = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
  throw core::ValueError(std::string(name) + " holds a non-finite value (" + shown + ") at " + at +
                         ": every value the engine reads must be a finite number");
}

}  // namespace

void DeepStateImpl::check(const GenerationInputs& in) const {
  const int64_t L = sizes_.latent_size, Tin = series_.input_size(), Tout = series_.output_size();
  const int64_t Ein = exog_.input_size();
  if (!built_) throw core::ValueError("the engine must be built before it generates");
  if (in.n < 1) throw core::ValueError("n must be at least 1, got " + std::to_string(in.n));
  const torch::Tensor& z = in.z_id;
  if (!z.defined() || z.dim() != 3 || z.size(1) != 1 || z.size(2) != L) {
    throw core::ValueError(width_text("z_id", z, "(entities, 1, " + std::to_string(L) + ")"));
  }
  const int64_t N = z.size(0);
  int64_t P = 0;
  if (in.x_kelm_ric.defined()) {
    const torch::Tensor& x = in.x_kelm_ric;
    if (x.dim() != 3 || x.size(0) != N || x.size(2) != Tin) {
      throw core::ValueError(width_text("x_kelm_ric", x, "(steps, " + std::to_string(Tin) + ")"));
    }
    P = x.size(1);
    if (P < 1) throw core::ValueError("x_kelm_ric must hold at least one step to continue from");
  }
  if (Ein > 0 && !in.x_exog.defined()) {
    throw core::ValueError("x_exog is required: the engine has exogenous columns of learned width " + std::to_string(Ein));
  }
  if (in.x_exog.defined()) {
    const torch::Tensor& x = in.x_exog;
    if (x.dim() != 3 || x.size(0) != N || x.size(2) != Ein) {
      throw core::ValueError(width_text("x_exog", x, "(rows, " + std::to_string(Ein) + ")"));
    }
    const int64_t needed = P + in.n;
    if (x.size(1) < needed) {
      throw core::ValueError("x_exog must hold at least " + std::to_string(needed) + " rows (one per step" +
                             std::string(P > 0 ? ", after one per prefix row" : "") + "), got " +
                             std::to_string(x.size(1)));
    }
  }
  if (in.x_overwrite.defined()) {
    const torch::Tensor& x = in.x_overwrite;
    if (!in.mask.defined()) throw core::ValueError("mask is required with x_overwrite: it says which outputs to overwrite");
    if (x.dim() != 3 || x.size(0) != N || x.size(2) != Tout) {
      throw core::ValueError(width_text("x_overwrite", x, "(rows, " + std::to_string(Tout) + ")"));
    }
    if (x.size(1) < in.n) {
      throw core::ValueError("x_overwrite must hold at least " + std::to_string(in.n) + " rows (one per step), got " +
                             std::to_string(x.size(1)));
    }
    if (in.mask.numel() != 1 && in.mask.numel() != Tout) {
      throw core::ValueError(width_text("mask", in.mask, "(" + std::to_string(Tout) + ")"));
    }
    if (!in.impute) {
      torch::Tensor masked = torch::isnan(x.narrow(1, 0, in.n)) & in.mask.reshape({-1}).expand({Tout});
      if (masked.any().item<bool>()) {
        throw core::ValueError(
            "x_overwrite holds NaN at a position that mask overwrites; with impute false every overwritten "
            "value must be a number (with impute true a NaN keeps the generated value)");
      }
    }
  }
  refuse_non_finite(z.select(1, 0), "z_id", {"entity", "latent"});
  refuse_non_finite(in.x_kelm_ric, "x_kelm_ric", {"entity", "row", "column"});
  if (in.x_exog.defined()) refuse_non_finite(in.x_exog.narrow(1, 0, P + in.n), "x_exog", {"entity", "row", "column"});
  std::unordered_set<std::string> outputs(series_.columns.begin(), series_.columns.end());
  for (const nn::AssociationRule& rule : in.rules) {
    if (!rule.binding_mask.defined()) throw core::ValueError(nn::kNoBindingMask);
    std::vector<std::string> names = rule.associations;
    for (const std::string& c : rule.nan_associations) names.push_back(c + "_nan");
    for (const std::string& name : names) {
      if (outputs.count(name) == 0) {
        throw core::ValueError(
            "Column name: " + name +
            " in Association Rule not present in the output of the engine. Ensure the column name exists in the "
            "original data. If the problem persists use a type_override to ensure the TarskSynthesizer models "
            "this variable appropriately.");
      }
    }
  }
}

GenerationResult DeepStateImpl::generate(const GenerationInputs& in) {
  check(in);
  torch::NoGradGuard no_grad;
  nn::TrainingScope inference(false);
  const int64_t N = in.z_id.size(0), n = in.n;
  GenerationResult out;
  if (in.keep_path) {
    out.z = torch::empty({N, n, sizes_.latent_size});
    out.y = torch::empty({N, n, series_.output_size()});
  }
  // Draws through the rules' joint sampling or a drawing embedding come from the default
  // generator, so those chunks run one after the other in chunk order.
  const bool rule_draws = !in.rules.empty() || series_.unify_draws;
  if (!rule_draws) {
    for (auto& [name, t] : series_.kernel.row_buffers(N * n)) out.columns.emplace_back(name, t.view({N, n}));
  }
  const int64_t chunks = (N + kChunk - 1) / kChunk;
  // One seed per chunk, then one for the constant columns.
  const std::vector<uint64_t> seeds = seeds_from_default_generator(chunks + 1);
  auto run = [&](int64_t k) {
    // Inference mode skips the autograd and version-counter work of every small op of a step;
    // the results land in the buffers made above (normal tensors), so callers get no inference
    // tensors.  Thread-local, so each worker takes it here.
    c10::InferenceMode inference_mode;
    const int64_t start = k * kChunk, rows = std::min(kChunk, N - start);
    at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seeds[static_cast<size_t>(k)]);
    generate_chunk(in, start, rows, generator, out, rule_draws);
  };
  const int64_t workers = rule_draws ? 1 : std::min<int64_t>(at::get_num_threads(), chunks);
  if (workers <= 1) {
    for (int64_t k = 0; k < chunks; ++k) run(k);
  } else {
    std::atomic<int64_t> next{0};
    at::parallel_for(0, workers, 1, [&](int64_t, int64_t) {
      torch::NoGradGuard no_grad;
      nn::TrainingScope inference(false);
      OneIntraOpThread one;
      for (int64_t k = next++; k < chunks; k = next++) run(k);
    });
  }
  if (rule_draws && N == 0) {
    // No chunk ran to learn the rules' columns: the same columns, empty.
    for (auto& [name, t] : series_.kernel.output_tensors(torch::zeros({0, series_.output_size()}), true, in.rules)) {
      out.columns.emplace_back(name, torch::empty({0, n}, t.options()));
    }
  }
  // The constant columns, one value per entity, after the time series.
  torch::Tensor id_y = constant_logits(in.z_id.squeeze(1));
  if (const_.kernel.size() > 0) {
    at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seeds.back());
    nn::NamedTensors constants = const_.kernel.row_buffers(N);
    if (N > 0) const_.kernel.draw_rows(id_y, generator, constants, 0);
    for (auto& [name, t] : constants) {
      bool replaced = false;
      for (auto& [have, column] : out.columns) {
        if (have == name) {
          column = t;
          replaced = true;
        }
      }
      if (!replaced) out.columns.emplace_back(name, t);
    }
  }
  return out;
}

void DeepStateImpl::generate_chunk(const GenerationInputs& in, int64_t start, int64_t rows,
                                   const at::Generator& generator, GenerationResult& out, bool rule_draws) {
  const int64_t L = sizes_.latent_size, Tout = series_.output_size(), n = in.n;
  auto part = [&](const torch::Tensor& t) { return t.defined() ? t.narrow(0, start, rows) : t; };
  torch::Tensor z_id = part(in.z_id).squeeze(1), x_exog = part(in.x_exog), x_overwrite = part(in.x_overwrite);
  torch::Tensor prefix = part(in.x_kelm_ric);
  torch::Tensor condition;
  if (x_overwrite.defined()) condition = in.mask.reshape({-1}).expand({Tout}).to(torch::kBool);

  // One step's outputs drawn, written into step `k` of the result (k < 0: not recorded), and
  // given back in learned-input form.
  auto sample = [&](const torch::Tensor& y, int64_t k, bool feed) {
    nn::NamedTensors drawn;
    if (rule_draws) {
      drawn = series_.kernel.output_tensors(y, true, in.rules);
    } else {
      drawn = series_.kernel.row_buffers(rows);
      series_.kernel.draw_rows(y, generator, drawn, 0);
    }
    if (k >= 0) {
      if (out.columns.empty()) {
        // The rules' outputs are known only once drawn (chunks then run one by one).
        const int64_t N = in.z_id.size(0);
        c10::InferenceMode normal_tensors(false);
        for (auto& [name, t] : drawn) out.columns.emplace_back(name, torch::empty({N, n}, t.options()));
      }
      for (size_t i = 0; i < drawn.size(); ++i) {
        out.columns[i].second.narrow(0, start, rows).select(1, k).copy_(drawn[i].second);
      }
    }
    if (!feed) return torch::Tensor();
    if (!rule_draws) {
      torch::Tensor x = fed_inputs(series_, drawn, rows);
      if (x.defined()) return x;
    }
    nn::Inputs fed;
    for (auto& [name, t] : drawn) fed.emplace(name, t);
    return series_.unify(fed, {rows});
  };

  auto [h, c] = initial_state(z_id);
  Recurrence recurrence(*transition_rnn, series_.input_size(), L, z_id, x_exog);
  // The table row of the first generated step.
  const int64_t first_row = prefix.defined() ? prefix.size(1) : 0;
  if (prefix.defined()) {
    // The warm-up, in one fused pass. Exogenous rows follow the table's rows: prefix rows 0 .. P - 1,
    // then the generated steps from row P. As in training, the input made from a row carries the
    // exogenous values of the row after it, so prefix row t meets exogenous row t + 1 and every
    // generated step is drawn from an input carrying its own row.
    const int64_t P = prefix.size(1);
    std::vector<torch::Tensor> parts{prefix.to(torch::kFloat32), z_id.unsqueeze(1).expand({rows, P, L})};
    if (exog_.input_size() > 0) parts.push_back(x_exog.narrow(1, 1, P));
    auto [seq, h_last, c_last] = nn::lstm_sequence(*transition_rnn, torch::cat(parts, -1), h, c);
    h = h_last;
    c = c_last;
  } else {
    auto [mu, sigma] = emission_network->gaussian_of(z_id);
    torch::Tensor y0 = mu + torch::randn(sigma.sizes(), generator) * sigma;
    recurrence.step(sample(y0, -1, true), 0, h, c);
  }
  for (int64_t k = 1; k <= n; ++k) {
    auto [mu_gamma, sigma_gamma] = transition_network->gaussian_of(h);
    torch::Tensor z = mu_gamma + torch::randn(sigma_gamma.sizes(), generator) * sigma_gamma;
    auto [mu_theta, sigma_theta] = emission_network->gaussian_of(z);
    torch::Tensor y = mu_theta + torch::randn(sigma_theta.sizes(), generator) * sigma_theta;
    if (x_overwrite.defined()) {
      torch::Tensor given = x_overwrite.select(1, k - 1).to(torch::kFloat32);
      torch::Tensor where = in.impute ? condition & ~torch::isnan(given) : condition.expand_as(given);
      y = torch::where(where, given, y);
    }
    if (in.keep_path) {
      out.z.narrow(0, start, rows).select(1, k - 1).copy_(z);
      out.y.narrow(0, start, rows).select(1, k - 1).copy_(y);
    }
    // The codes recorded are those fed back, so the result agrees with the recurrence.
    torch::Tensor fed = sample(y, k - 1, k < n);
    if (k < n) recurrence.step(fed, first_row + k, h, c);
  }
}

}  // namespace orvane::common::generative::velmor
