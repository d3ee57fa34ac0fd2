// Shared by the native tests of the network layers: the weight list of a module against a
// table of expected names and shapes, naming the first entry that differs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/nn/transformation.h"

namespace orvane::testing_nn {

namespace nn = orvane::core::nn;

struct Var {
  std::string name;
  std::vector<int64_t> shape;
};

inline testing::AssertionResult HasWeights(const torch::nn::Module& m, const std::vector<Var>& expected) {
  auto got = nn::weights(m);
  if (got.size() != expected.size()) {
    return testing::AssertionFailure() << got.size() << " weights, expected " << expected.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first != expected[i].name || got[i].second.sizes().vec() != expected[i].shape) {
      return testing::AssertionFailure() << "weight " << i << " is " << got[i].first << " "
                                         << got[i].second.sizes() << ", expected "
                                         << expected[i].name;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace orvane::testing_nn
