// The latent encodings: layers that turn hidden vectors into a latent code of encoding_size
// units.  The base gives the warm-up multiplier of the divergence weight (linear in the training
// step it follows, from 0 at t_start to 1 at t_end) and the divergence of diagonal Gaussians; the
// variational encoding gives the Gaussian of each row and draws codes from the prior.
#pragma once

#include <torch/torch.h>

#include <string>
#include <utility>

#include "core/nn/rillow.h"
#include "core/nn/transformation.h"

namespace orvane::core::nn {

struct EncodingOptions {
  EncodingOptions(int64_t input_size, int64_t encoding_size)
      : input_size_(input_size), encoding_size_(encoding_size) {}
  TORCH_ARG(int64_t, input_size);
  // Width of the latent code.
  TORCH_ARG(int64_t, encoding_size);
  TORCH_ARG(std::string, name) = "encoding";
  // The weight of the divergence term (the variational encoding's).
  TORCH_ARG(double, beta) = 1.0;
};

class EncodingImpl : public TransformationImpl {
 public:
  // Follows the default summary step of this thread (summary::set_step); core::ValueError
  // naming the missing step when there is none, so an engine built without its step counter
  // fails here and not at its first warm-up deep in training.
  explicit EncodingImpl(EncodingOptions options);

  const std::string& name() const override { return options.name(); }
  void set_name(std::string name) override { options.name(std::move(name)); }
  int64_t input_size() const override { return options.input_size(); }
  int64_t output_size() const override { return options.encoding_size(); }
  int64_t encoding_size() const { return options.encoding_size(); }
  const torch::Tensor& global_step() const { return global_step_; }

  // The code's Gaussian (mean, stddev) of each row; the base has none (NotImplementedError).
  virtual std::pair<torch::Tensor, torch::Tensor> encode(const torch::Tensor& x);
  // `n` codes from the prior; the base has none.
  virtual torch::Tensor sample(int64_t n);
  // The same from `generator` alone, which may be a worker thread's own.
  virtual torch::Tensor sample(int64_t n, const at::Generator& generator);

  // 0 up to step t_start, (step - t_start) / (t_end - t_start) up to t_end, then 1, in float32,
  // read from the counter now; recorded as the summary "beta".
  torch::Tensor increase_beta_multiplier(double t_start = 0, double t_end = 500) const;

  // Mean over the codes of KL(N(mu_1, stddev_1^2) || N(mu_2, stddev_2^2)) (the standard normal
  // where the second is undefined), variances floored at 1e-6.
  static torch::Tensor diagonal_normal_kl_divergence(const torch::Tensor& mu_1,
                                                     const torch::Tensor& stddev_1,
                                                     const torch::Tensor& mu_2 = {},
                                                     const torch::Tensor& stddev_2 = {});

  EncodingOptions options;

 private:
  torch::Tensor global_step_;
};

// Sub-layer "gaussian" (a Gaussian head from input_size to encoding_size units).
class VariationalEncodingImpl : public EncodingImpl {
 public:
  explicit VariationalEncodingImpl(EncodingOptions options);
  // (mean, stddev), recorded as the histograms "mean" and "stddev".
  std::pair<torch::Tensor, torch::Tensor> encode(const torch::Tensor& x) override;
  // Standard-normal codes (n, encoding_size) from libtorch's global generator.
  torch::Tensor sample(int64_t n) override;
  torch::Tensor sample(int64_t n, const at::Generator& generator) override;
  std::vector<torch::Tensor> regularization_losses() const override;

  GaussianTransformation gaussian{nullptr};
};

}  // namespace orvane::core::nn
