// Probes of the network layers, used by the tests and the benchmarks only: the current name
// scope, a native call of a layer's forward (which reaches a Python subclass's `call`), and
// timed forward and backward passes of a layer and of a plain libtorch Sequential of the same
// linear and normalisation layers.
#include "core/nn/binding.h"
#include "core/nn/training.h"
#include "core/scope.h"

#include <chrono>

namespace orvane::_selftest::nn_probe {
namespace {

namespace py = pybind11;
namespace nn = core::nn;

// The baseline the residual stack is measured against: per block, the same linear maps, batch
// normalisations and ReLUs in a Sequential (no shortcut: a Sequential has none).
torch::nn::Sequential baseline(int64_t capacity, int64_t blocks, int64_t depth) {
  torch::nn::Sequential seq;
  for (int64_t b = 0; b < blocks; ++b) {
    for (int64_t d = 0; d < depth; ++d) {
      seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(capacity, capacity).bias(false)));
      seq->push_back(torch::nn::BatchNorm1d(
          torch::nn::BatchNormOptions(capacity).eps(1e-6).momentum(0.01)));
      seq->push_back(torch::nn::ReLU());
    }
    seq->push_back(torch::nn::BatchNorm1d(
        torch::nn::BatchNormOptions(capacity).eps(1e-6).momentum(0.01)));
    seq->push_back(torch::nn::ReLU());
  }
  return seq;
}

// Seconds per forward + backward pass, `repeats` passes after one warm-up, in training mode.
template <class F>
double time_passes(F&& pass, int64_t repeats) {
  pass();
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < repeats; ++i) pass();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / double(repeats);
}

}  // namespace

PYBIND11_MODULE(nn_probe, m) {
  py::module_::import("orvane.common.transformations.transformation");

  m.def("current_scope", [] { return core::NameScope::current(); });
  m.def("native_forward", [](py::object layer, py::object x) {
    auto impl = layer.cast<std::shared_ptr<nn::TransformationImpl>>();
    return py::cast(impl->forward(nn::layer_input(x)));
  });
  m.def("time_layer", [](py::object layer, py::object x_in, int64_t repeats) {
    auto impl = layer.cast<std::shared_ptr<nn::TransformationImpl>>();
    torch::Tensor x = nn::layer_input(x_in);
    py::gil_scoped_release release;
    nn::TrainingScope scope(true);
    return time_passes([&] {
      impl->zero_grad();
      impl->forward(x).sum().backward();
    }, repeats);
  });
  m.def("time_baseline", [](int64_t capacity, int64_t blocks, int64_t depth, py::object x_in,
                            int64_t repeats) {
    torch::Tensor x = nn::layer_input(x_in);
    py::gil_scoped_release release;
    torch::nn::Sequential seq = baseline(capacity, blocks, depth);
    seq->train();
    torch::Tensor rows = x.reshape({-1, capacity});
    return time_passes([&] {
      seq->zero_grad();
      seq->forward(rows).view(x.sizes()).sum().backward();
    }, repeats);
  });
}

}  // namespace orvane::_selftest::nn_probe
