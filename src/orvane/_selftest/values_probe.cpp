// The benchmark's reference for the data-frame value: the same tensor operations written
// directly in libtorch, timed natively so that no Python overhead enters it.  Used by
// bench/bench_values.py only.
#include <torch/extension.h>

#include <chrono>
#include <vector>

#include "core/tensor.h"

namespace orvane::_selftest::values_probe {
namespace {

namespace py = pybind11;

// Keeps the list's order, which `step` relies on: mus, freqs and codes are matched by index.
std::vector<torch::Tensor> tensors(const py::list& list) {
  std::vector<torch::Tensor> out;
  for (py::handle t : list) out.push_back(core::tensor_arg(t, "tensors"));
  return out;
}

// One step: inputs joined, a linear map to the output width, the split, a draw per categorical
// column, the per-row losses and the backward pass of their sum.
void step(const std::vector<torch::Tensor>& mus, const std::vector<torch::Tensor>& freqs,
          const std::vector<torch::Tensor>& codes, const std::vector<torch::Tensor>& conts,
          const torch::Tensor& w) {
  std::vector<torch::Tensor> parts;
  // A code picks a row of its column's matrix, so codes run from 0 to the row count less one.
  for (size_t i = 0; i < mus.size(); ++i) parts.push_back(torch::embedding(mus[i], codes[i]));
  // A NaN would spread through the matrix product to each output of its row, so a missing number
  // is replaced by a normal draw.
  for (const auto& x : conts) parts.push_back(torch::where(torch::isnan(x), torch::randn_like(x), x).unsqueeze(-1));
  torch::Tensor y = torch::cat(parts, -1).matmul(w);
  std::vector<int64_t> sizes;
  // A categorical column's output is as wide as its matrix has rows, one score per code, not as
  // wide as the embedding. Matrices of 5x4 and 3x2 with two numeric columns need `w` of 8 rows
  // (4+2+1+1) and 10 columns (5+3+1+1).
  for (const auto& mu : mus) sizes.push_back(mu.size(0));
  for (size_t i = 0; i < conts.size(); ++i) sizes.push_back(1);
  std::vector<torch::Tensor> slices = y.split_with_sizes(sizes, -1);
  torch::Tensor total;
  for (size_t i = 0; i < mus.size(); ++i) {
    // Score 0 belongs to the missing code and is cut off before the draw; adding 1 afterwards
    // restores the numbering, so drawn index 0 means code 1.
    torch::Tensor logits = slices[i].reshape({-1, sizes[i]}).slice(1, 1);
    torch::Tensor drawn = torch::multinomial(torch::softmax(logits.detach(), 1), 1) + 1;
    (void)drawn;
    torch::Tensor present = codes[i] != 0;
    // The weight is one over the root of the frequency: 0.25 gives 2, and the clamp caps it at
    // 1000.
    torch::Tensor weights = torch::rsqrt(torch::clamp_min(freqs[i].index_select(0, codes[i]), 1e-6));
    // Rows with code 0 get constant scores here and a zero factor below, so they add neither loss
    // nor gradient.
    torch::Tensor scaled = torch::where(present.unsqueeze(-1), slices[i], torch::zeros({}, torch::kFloat32));
    torch::Tensor ce = -torch::log_softmax(scaled, -1).gather(-1, codes[i].unsqueeze(-1)).squeeze(-1);
    torch::Tensor loss = ce * present.to(torch::kFloat32) * weights;
    total = total.defined() ? total + loss : loss;
  }
  for (size_t i = 0; i < conts.size(); ++i) {
    const torch::Tensor& x = conts[i];
    torch::Tensor missing = torch::isnan(x);
    // Numeric slices follow the categorical ones, hence the offset.
    torch::Tensor pred = slices[mus.size() + i].squeeze(-1);
    // Both sides are zeroed before subtracting; masking the squared difference afterwards would
    // still let NaN into the gradients.
    torch::Tensor loss = (torch::where(missing, torch::zeros_like(pred), pred) -
                          torch::where(missing, torch::zeros_like(x), x)).pow(2);
    total = total.defined() ? total + loss : loss;
  }
  // Gradients are not cleared between steps, so they add up in the leaf tensors.
  total.sum().backward();
}

// Returns the total seconds of `iterations` steps, not a mean, with no warm-up step.
double reference(py::list mus, py::list freqs, py::list codes, py::list conts, py::object w,
                 int64_t iterations) {
  auto m = tensors(mus), f = tensors(freqs), c = tensors(codes), x = tensors(conts);
  torch::Tensor weight = core::tensor_arg(w, "w");
  // The Python lists are converted above, while the lock is still held.
  py::gil_scoped_release release;
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < iterations; ++i) step(m, f, c, x, weight);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PYBIND11_MODULE(values_probe, m) {
  py::module_::import("torch");
  m.def("reference", reference, py::arg("mus"), py::arg("freqs"), py::arg("codes"),
        py::arg("conts"), py::arg("w"), py::arg("iterations"));
}

}  // namespace orvane::_selftest::values_probe
