// Initialisers of network variables by name, with Keras' definitions: Glorot normal is a normal
// truncated at two standard deviations, fans are read from the shape as Keras reads them.
#pragma once

#include <torch/torch.h>

#include <string>
#include <vector>

namespace orvane::core::nn {

class Initializer {
 public:
  // The initialiser of `name`, or core::ValueError for a name outside the table.
  static Initializer named(const std::string& name);
  // The names of the table, for messages.
  static std::vector<std::string> names();

  const std::string& name() const { return name_; }
  // A new float32 tensor of `shape`, drawn from libtorch's default generator; core::ValueError
  // for a negative size.
  torch::Tensor operator()(at::IntArrayRef shape) const;

 private:
  explicit Initializer(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Fills `t` in place with a normal of mean 0 and `stddev` truncated to [-2, 2] standard deviations.
void truncated_normal_(torch::Tensor& t, double stddev);

}  // namespace orvane::core::nn
