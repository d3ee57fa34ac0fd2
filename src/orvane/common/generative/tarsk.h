// The native side of the tabular engine, for the C++ of other modules: a generative engine that
// holds its frame value's variables first and then its variational autoencoder ("vae"), and the
// optimiser it was compiled with.
#pragma once

#include <torch/torch.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/optimizers.h"
#include "core/nn/vae.h"
#include "orvane/common/generative/generative.h"

namespace orvane::common::generative::tarsk {

constexpr const char* kModule = "orvane.common.generative.tarsk";

class TarskEngineImpl : public GenerativeImpl {
 public:
  explicit TarskEngineImpl(std::string name) : GenerativeImpl(std::move(name)) {}

  // Registered after the frame value, so the weight order is the frame's variables, then the
  // autoencoder's.
  void build(std::shared_ptr<core::nn::VaeImpl> autoencoder) { vae = register_module("vae", std::move(autoencoder)); }

  std::vector<torch::Tensor> trainable_variables() const {
    std::vector<torch::Tensor> out;
    for (const torch::Tensor& p : parameters()) {
      if (p.requires_grad()) out.push_back(p);
    }
    return out;
  }

  std::shared_ptr<core::nn::VaeImpl> vae;
  // Set by compile; null before.
  std::shared_ptr<core::nn::Optimizer> optimizer;
  // Rows of training over which a step's learning rate falls from the optimiser's to a small
  // share of it (0: the optimiser's rate as it stands).
  int64_t decay_rows = 0;
};

}  // namespace orvane::common::generative::tarsk
