// The plain libtorch reference the deep state-space engine's benchmark measures against, used by
// the benchmarks only: the same networks written with torch::nn::Linear, torch::nn::LSTM (a
// bidirectional one for the posterior) and torch::nn::Embedding, the same loss terms and
// torch::optim::Adam with per-variable norm clipping; and the same generation step run over a
// batch of entities in a plain loop (an LSTM call of one step per step).
#include <torch/torch.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

#include "core/nn/lstm.h"

namespace orvane::_selftest::velmor_probe {
namespace {

namespace py = pybind11;
using torch::Tensor;

// `sizes_of` fills this struct by position, so a reordered or inserted field must be matched
// there.
struct Sizes {
  int64_t id_in, const_in, const_out, series_cont, categories, embedding, exog, latent, capacity, id_capacity,
      id_layers, time_layers;
  // Width of one step's learned input: the numbers followed by the embedded category.
  int64_t tin() const { return series_cont + embedding; }
  // The extra output is the score of code 0, placed right after the numbers. One number and 5
  // categories give 7 outputs: the number at 0, code 0 at 1, codes 1 to 5 at 2 to 6.
  int64_t tout() const { return series_cont + categories + 1; }
};

// A perceptron of relu layers and a (mean, softplus / ln 2) head.
struct GaussianImpl : torch::nn::Module {
  // Both heads read `width` features, so with `layers` 0 the input itself must already have that
  // width.
  GaussianImpl(int64_t in, int64_t out, int64_t width, int64_t layers) {
    for (int64_t i = 0; i < layers; ++i) {
      hidden.push_back(register_module("h" + std::to_string(i), torch::nn::Linear(i == 0 ? in : width, width)));
    }
    mean = register_module("mean", torch::nn::Linear(width, out));
    stddev = register_module("stddev", torch::nn::Linear(width, out));
  }
  std::pair<Tensor, Tensor> forward(Tensor x) {
    for (auto& h : hidden) x = torch::relu(h->forward(x));
    // Dividing by ln 2 makes a raw output of 0 a deviation of exactly 1, as softplus(0) is ln 2.
    // The deviation stays positive, which the logarithm and division in `kl` need.
    return {mean->forward(x), torch::softplus(stddev->forward(x)) / std::log(2.0)};
  }
  std::vector<torch::nn::Linear> hidden;
  torch::nn::Linear mean{nullptr}, stddev{nullptr};
};
TORCH_MODULE(Gaussian);

// Closed-form divergence of the first diagonal Gaussian from the second, summed over the last
// axis. Means 1 and 0 with both deviations 1 give 0.5 * (0 + (1 + 1 - 1) / 1) = 0.5 per dimension.
Tensor kl(const Tensor& m1, const Tensor& s1, const Tensor& m2, const Tensor& s2) {
  Tensor c1 = s1.square(), c2 = s2.square();
  return 0.5 * (torch::log(c2 / c1) + ((m1 - m2).square() + c1 - c2) / c2).sum(-1);
}

// `loss` runs both recurrent networks for training, while the generation benchmark steps through
// `transition_rnn` alone; `feed`, `emission` and the init layers serve both. Layers are registered
// so that `parameters()` hands them to the optimiser, the clipping and the penalty.
struct ReferenceImpl : torch::nn::Module {
  explicit ReferenceImpl(const Sizes& s) : s(s) {
    // `width` is the step input, the entity's latent and the exogenous values side by side; the
    // concatenations in `loss` and in generation must keep to that order and size.
    const int64_t H = s.capacity, L = s.latent, width = s.tin() + L + s.exog;
    init1 = register_module("init1", torch::nn::Linear(L, H));
    init2 = register_module("init2", torch::nn::Linear(L, H));
    id_encoder = register_module("id_encoder", Gaussian(s.id_in + s.const_in, L, s.id_capacity, s.id_layers));
    for (int i = 0; i < 4; ++i) res.push_back(register_module("res" + std::to_string(i), torch::nn::Linear(i == 0 ? L : H, H)));
    res_skip = register_module("res_skip", torch::nn::Linear(L, H));
    id_linear = register_module("id_linear", torch::nn::Linear(H, s.const_out));
    emission = register_module("emission", Gaussian(L, s.tout(), H, 1));
    transition_rnn = register_module("transition_rnn", torch::nn::LSTM(torch::nn::LSTMOptions(width, H).batch_first(true)));
    transition = register_module("transition", Gaussian(H, L, H, s.time_layers));
    // Each direction has H / 2 units so that the two joined give the H features `inference`
    // expects, which requires an even capacity. The input is wider by H because the transition
    // network's outputs are appended.
    inference_rnn = register_module(
        "inference_rnn", torch::nn::LSTM(torch::nn::LSTMOptions(width + H, H / 2).batch_first(true).bidirectional(true)));
    inference = register_module("inference", Gaussian(H, L, H, s.time_layers));
    // One row more than there are categories, since code 0 has a row too.
    embed = register_module("embed", torch::nn::Embedding(s.categories + 1, s.embedding));
  }

  // Two residual blocks. The first needs `res_skip` as its shortcut because it goes from the
  // latent width to H; the second keeps the width and adds `a` directly.
  Tensor id_emission(const Tensor& z) {
    Tensor a = torch::relu(res[1]->forward(torch::relu(res[0]->forward(z)))) + res_skip->forward(z);
    return torch::relu(res[3]->forward(torch::relu(res[2]->forward(a)))) + a;
  }

  // A step's learned inputs from its outputs: numbers as they are, the category drawn and embedded.
  Tensor feed(const Tensor& y) {
    Tensor numbers = y.narrow(-1, 0, s.series_cont);
    // Starts one past the numbers to leave out the score of code 0, so a fed-back category is
    // never code 0. Adding 1 to the drawn index restores the numbering, and the view puts back the
    // leading axes that multinomial needed flattened.
    Tensor logits = y.narrow(-1, s.series_cont + 1, s.categories).reshape({-1, s.categories});
    Tensor code = torch::multinomial(torch::softmax(logits, 1), 1).view(numbers.sizes().slice(0, numbers.dim() - 1)) + 1;
    return torch::cat({numbers, embed->forward(code)}, -1);
  }

  // Returns a (B, T) tensor of losses, one per step, which the caller sums. `x_id` has a step axis
  // of length 1, so that the entity's latent can be expanded over the window.
  Tensor loss(const Tensor& x_id, const Tensor& numbers, const Tensor& codes, const Tensor& exog, const Tensor& year,
              double dropout, double l2) {
    const int64_t B = numbers.size(0), T = numbers.size(1), L = s.latent;
    auto [id_mu, id_sigma] = id_encoder->forward(x_id);
    Tensor z_id = id_mu + id_sigma * torch::randn({B, 1, L});
    auto [m0, s0] = emission->forward(z_id);
    // The first step has no predecessor, so its input is generated from the entity's latent, just
    // as generation starts.
    Tensor x0 = feed(m0 + torch::randn_like(s0) * s0);
    Tensor x = torch::cat({numbers.unsqueeze(-1).expand({B, T, s.series_cont}), embed->forward(codes)}, -1);
    Tensor z_steps = z_id.expand({B, T, L});
    // Shifts the inputs by one step: step 0 sees `x0` and step t sees the observed values of step
    // t - 1. Without the shift the prior would be given the values it has to predict.
    Tensor trn = torch::cat({torch::cat({x0, x.narrow(1, 0, T - 1)}, 1), z_steps, exog}, -1);
    // The mask has one entry per step, so a dropped step loses its whole input, latent and
    // exogenous values included. Kept steps are scaled up, by 1 / 0.9 for a dropout of 0.1; the
    // dropout must stay below 1.
    trn = trn * torch::bernoulli(torch::full({B, T, 1}, 1.0 - dropout)) / (1.0 - dropout);
    // The LSTM wants its states as (layers, batch, units) even with batch_first, so the step axis
    // of length 1 is moved to the front.
    Tensor h0 = init1->forward(z_id).transpose(0, 1), c0 = init2->forward(z_id).transpose(0, 1);
    Tensor prior = std::get<0>(transition_rnn->forward(trn, std::make_tuple(h0.contiguous(), c0.contiguous())));
    auto [mg, sg] = transition->forward(prior);
    // The posterior reads the unshifted values in both directions, so each step's latent can draw
    // on the whole window, along with the prior network's output.
    Tensor post = std::get<0>(inference_rnn->forward(torch::cat({x, z_steps, exog, prior}, 2)));
    auto [mp, sp] = inference->forward(post);
    // Writing the draw as mean plus noise times deviation lets gradients reach both heads of
    // `inference`.
    Tensor z = mp + torch::randn({B, T, L}) * sp;
    auto [mt, st] = emission->forward(z);
    Tensor y = mt + torch::randn_like(st) * st;
    // The single observed number is broadcast against the `series_cont` generated columns.
    Tensor recon = (y.narrow(-1, 0, s.series_cont) - numbers.unsqueeze(-1)).square().sum(-1);
    // Here code 0 is scored as well, unlike in `feed`, so the codes index the slice directly.
    Tensor logits = y.narrow(-1, s.series_cont, s.categories + 1);
    recon = recon - torch::log_softmax(logits, -1).gather(-1, codes.unsqueeze(-1)).squeeze(-1);
    Tensor id_y = id_linear->forward(id_emission(z_id));
    // The kept axis gives shape (B, 1), which then spreads over the T steps.
    Tensor const_loss = (id_y.squeeze(1) - year).square().sum(-1, /*keepdim=*/true);
    Tensor penalty = torch::zeros({});
    for (const Tensor& p : parameters()) penalty = penalty + p.square().sum();
    Tensor ones = torch::ones({B, T});
    // Terms per entity and the penalty are repeated at each step through `ones`. After the
    // caller's sum the penalty therefore counts B * T times, and `l2` has to be read with that in
    // mind.
    Tensor total = kl(mp, sp, mg, sg) + kl(id_mu, id_sigma, torch::zeros({}), torch::ones({})).reshape({-1, 1}) * ones +
                   l2 * penalty * ones + recon + const_loss * ones;
    return total;
  }

  Sizes s;
  // Empty holders: these layers have no default sizes, so they stay null until the constructor
  // assigns them.
  torch::nn::Linear init1{nullptr}, init2{nullptr}, res_skip{nullptr}, id_linear{nullptr};
  std::vector<torch::nn::Linear> res;
  Gaussian id_encoder{nullptr}, emission{nullptr}, transition{nullptr}, inference{nullptr};
  torch::nn::LSTM transition_rnn{nullptr}, inference_rnn{nullptr};
  torch::nn::Embedding embed{nullptr};
};
TORCH_MODULE(Reference);

Sizes sizes_of(const py::dict& d) {
  auto get = [&](const char* k) { return d[k].cast<int64_t>(); };
  // The order must be that of the fields in Sizes; they are all int64_t, so a swap would compile
  // unnoticed.
  return {get("id_in"), get("const_in"), get("const_out"), get("series_cont"), get("categories"), get("embedding"),
          get("exog"), get("latent"), get("capacity"), get("id_capacity"), get("id_layers"), get("time_layers")};
}

template <class F>
double seconds_per(F&& run, int64_t repeats) {
  // An untimed first run keeps one-off costs such as first allocations out of the mean. `repeats`
  // must be at least 1, being the divisor.
  run();
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < repeats; ++i) run();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / double(repeats);
}

}  // namespace

PYBIND11_MODULE(velmor_probe, m) {
  // Seconds per training step of the reference on a batch of B windows of T steps.
  m.def("time_train_step", [](py::dict sizes, int64_t B, int64_t T, double dropout, double l2, double lr,
                              double clipnorm, int64_t repeats) {
    // The dict is read before the interpreter lock is released, because touching Python objects
    // needs the lock.
    Sizes s = sizes_of(sizes);
    py::gil_scoped_release release;
    torch::manual_seed(0);
    Reference net(s);
    torch::optim::Adam adam(net->parameters(), torch::optim::AdamOptions(lr).eps(1e-7));
    Tensor x_id = torch::randn({B, 1, s.id_in + s.const_in});
    // One observed number per step, taken for every number column: the shapes are the engine's.
    Tensor cont = torch::randn({B, T});
    // The upper bound is exclusive, so codes run from 1 to `categories` and the missing code does
    // not occur.
    Tensor codes = torch::randint(1, s.categories + 1, {B, T});
    Tensor exog = torch::randn({B, T, s.exog});
    Tensor year = torch::randn({B, s.const_out});
    return seconds_per([&] {
      adam.zero_grad();
      net->loss(x_id, cont, codes, exog, year, dropout, l2).sum().backward();
      // Each variable is clipped by its own norm, not by one norm over the whole network. This has
      // to sit between the backward pass and the step.
      for (auto& p : net->parameters()) torch::nn::utils::clip_grad_norm_(p, clipnorm);
      adam.step();
    }, repeats);
  });
  // Seconds per forward and backward pass of the engine's training LSTM kernel and of libtorch's
  // LSTM over the same batch (B, T, I), both with H units, one direction or both:
  // (engine, libtorch).
  m.def("time_lstm", [](int64_t B, int64_t T, int64_t I, int64_t H, bool bidirectional, int64_t repeats) {
    py::gil_scoped_release release;
    torch::manual_seed(0);
    namespace nn = orvane::core::nn;
    nn::LstmCell cell(I, H);
    nn::BidirectionalLstm both(I, H);
    torch::nn::LSTM reference(torch::nn::LSTMOptions(I, H).batch_first(true).bidirectional(bidirectional));
    Tensor x = torch::randn({B, T, I}).requires_grad_(true);
    Tensor h0 = torch::randn({B, H}).requires_grad_(true), c0 = torch::randn({B, H}).requires_grad_(true);
    const int64_t D = bidirectional ? 2 : 1;
    // Fixed random weights on the output, so that the backward pass starts from a varied gradient;
    // both LSTMs use the same ones. The last axis doubles when two directions are joined.
    Tensor up = torch::randn({B, T, D * H});
    double engine = seconds_per([&] {
      Tensor out = bidirectional ? both->run(x) : std::get<0>(nn::lstm_sequence(*cell, x, h0, c0));
      (out * up).sum().backward();
    }, repeats);
    // The bidirectional engine call takes no initial state, so libtorch's gets zeros.
    Tensor h = torch::zeros({D, B, H}), c = torch::zeros({D, B, H});
    if (!bidirectional) {
      // Detaching makes separate leaf tensors of the same values: the reference also computes
      // gradients for its initial states, but does not add them to the engine's. The new front
      // axis is the layer axis libtorch expects.
      h = h0.detach().unsqueeze(0).requires_grad_(true);
      c = c0.detach().unsqueeze(0).requires_grad_(true);
    }
    double plain = seconds_per([&] {
      (std::get<0>(reference->forward(x, std::make_tuple(h, c))) * up).sum().backward();
    }, repeats);
    return std::make_pair(engine, plain);
  });
  // Seconds per generation of N entities of n steps at once, the same step in a plain loop.
  m.def("time_generation", [](py::dict sizes, int64_t N, int64_t n, int64_t repeats) {
    Sizes s = sizes_of(sizes);
    py::gil_scoped_release release;
    torch::manual_seed(0);
    Reference net(s);
    // Generation needs no gradients; without this guard the graph would grow with each step of the
    // loop.
    torch::NoGradGuard no_grad;
    Tensor exog = torch::randn({N, n, s.exog});
    return seconds_per([&] {
      Tensor z_id = torch::randn({N, 1, s.latent});
      Tensor h = net->init1->forward(z_id).transpose(0, 1).contiguous();
      Tensor c = net->init2->forward(z_id).transpose(0, 1).contiguous();
      auto [m0, s0] = net->emission->forward(z_id);
      Tensor in = net->feed(m0 + torch::randn_like(s0) * s0);
      std::vector<Tensor> outs;
      for (int64_t k = 0; k < n; ++k) {
        // The narrow keeps a step axis of length 1, so this is a sequence call of one step. The
        // inputs are joined in the order used in `loss`.
        auto [seq, state] = net->transition_rnn->forward(torch::cat({in, z_id, exog.narrow(1, k, 1)}, -1),
                                                         std::make_tuple(h, c));
        // The state must be carried over by hand, as each call handles a single step.
        h = std::get<0>(state);
        c = std::get<1>(state);
        // Only the prior is used here: the posterior network would need observed values.
        auto [mg, sg] = net->transition->forward(seq);
        Tensor z = mg + torch::randn_like(sg) * sg;
        auto [mt, st] = net->emission->forward(z);
        Tensor y = mt + torch::randn_like(st) * st;
        outs.push_back(y);
        in = net->feed(y);
      }
      // The entity's constant outputs are computed once per run, outside the step loop; the result
      // is dropped, as only its time counts.
      net->id_linear->forward(net->id_emission(z_id));
    }, repeats);
  });
}

}  // namespace orvane::_selftest::velmor_probe
