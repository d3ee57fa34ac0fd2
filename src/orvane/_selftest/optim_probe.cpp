// Timed optimiser steps, used by the benchmarks only: an ordinary Adam step and a private one
// (DP-SGD over microbatches, in both of its forms) on the same multilayer perceptron.
#include <chrono>

#include "core/nn/optimizers.h"

namespace orvane::_selftest::optim_probe {
namespace {

namespace py = pybind11;
namespace nn = core::nn;

torch::nn::Sequential mlp(int64_t width, int64_t depth) {
  torch::nn::Sequential seq;
  for (int64_t d = 0; d < depth; ++d) {
    seq->push_back(torch::nn::Linear(width, width));
    seq->push_back(torch::nn::ReLU());
  }
  seq->push_back(torch::nn::Linear(width, width));
  return seq;
}

template <class F>
double seconds_per_call(F&& f, int64_t repeats) {
  f();
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < repeats; ++i) f();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / double(repeats);
}

// kind: "adam" (ordinary), "private-closure" (a forward pass per microbatch) or
// "private-rows" (one forward pass, a backward pass per microbatch over it).  Returns seconds per
// step and the loss after the timed steps.
std::pair<double, double> time_steps(const std::string& kind, int64_t batch, int64_t width,
                                     int64_t depth, int64_t microbatches, int64_t repeats) {
  torch::manual_seed(0);
  torch::nn::Sequential model = mlp(width, depth);
  std::vector<torch::Tensor> vars = model->parameters();
  torch::Tensor x = torch::randn({batch, width});
  torch::Tensor y = torch::randn({batch, width});
  auto row_loss = [&](const torch::Tensor& rows) {
    return (model->forward(x.index_select(0, rows)) - y.index_select(0, rows)).pow(2).mean(1);
  };
  nn::OptimizerOptions base{"optimizer", 1e-3, std::nullopt};
  nn::PrivateAdam private_adam({1.0, 1.1, microbatches}, base, nn::AdamOptions{});
  nn::Adam adam(base, nn::AdamOptions{});
  double t = 0;
  if (kind == "adam") {
    t = seconds_per_call([&] { adam.minimize((model->forward(x) - y).pow(2).mean(1).mean(), vars); }, repeats);
  } else if (kind == "private-closure") {
    t = seconds_per_call([&] { private_adam.minimize(batch, row_loss, vars); }, repeats);
  } else if (kind == "private-rows") {
    t = seconds_per_call([&] { private_adam.minimize((model->forward(x) - y).pow(2).mean(1), vars); }, repeats);
  } else {
    throw std::invalid_argument("unknown kind " + kind);
  }
  torch::NoGradGuard no_grad;
  return {t, (model->forward(x) - y).pow(2).mean().item<double>()};
}

}  // namespace

PYBIND11_MODULE(optim_probe, m) {
  m.def("time_steps", [](const std::string& kind, int64_t batch, int64_t width, int64_t depth,
                         int64_t microbatches, int64_t repeats) {
    py::gil_scoped_release release;
    return time_steps(kind, batch, width, depth, microbatches, repeats);
  });
}

}  // namespace orvane::_selftest::optim_probe
