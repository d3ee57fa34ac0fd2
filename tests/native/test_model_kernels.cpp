// The sampling kernels of the column models: inverse-transform draws and empirical
// distributions, checked against closed forms on small inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "orvane/model/kernels.h"

namespace {

namespace k = orvane::model::kernels;

std::vector<double> grid(int n) {
  std::vector<double> u(n);
  for (int i = 0; i < n; ++i) u[i] = (i + 0.5) / n;
  return u;
}

// Codes fall in proportion to the weights; a zero weight is never drawn, also at u near 1.
TEST(ModelKernels, DrawCodesFollowTheWeights) {
  std::vector<double> u = grid(1000);
  u.push_back(0.9999999999999999);
  std::vector<int64_t> codes(u.size());
  k::draw_codes({1.0, 0.0, 3.0, 0.0}, u.data(), static_cast<int64_t>(u.size()), codes.data());
  int counts[4] = {0, 0, 0, 0};
  for (int64_t c : codes) ++counts[c];
  EXPECT_EQ(counts[0], 250);
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[2], 751);
  EXPECT_EQ(counts[3], 0);
  std::vector<int64_t> one(1);
  EXPECT_THROW(k::draw_codes({0.0, 0.0}, u.data(), 1, one.data()), orvane::core::ValueError);
}

// The codes are those of a binary search of the cumulative weights, draw by draw: skewed, zero
// and tiny weights, uniforms on bucket edges of the kernel's guide table and just below them.
TEST(ModelKernels, DrawCodesMatchTheBinarySearch) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int k : {1, 2, 7, 203}) {
    std::vector<double> weights(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) weights[i] = i % 5 == 1 ? 0.0 : std::pow(uniform(rng), 4.0) + (i % 7 == 3 ? 1e-12 : 0.0);
    weights[0] += 1e-3;
    std::vector<double> u;
    for (int i = 0; i < 20000; ++i) u.push_back(uniform(rng));
    for (int j = 0; j <= k; ++j) {
      const double edge = static_cast<double>(j) / k;
      u.push_back(std::min(edge, 0.9999999999999999));
      u.push_back(std::nextafter(edge, 0.0));
    }
    std::vector<double> cum;
    double total = 0.0;
    for (double w : weights) cum.push_back(total += w);
    std::vector<int64_t> codes(u.size());
    k::draw_codes(weights, u.data(), static_cast<int64_t>(u.size()), codes.data());
    for (size_t r = 0; r < u.size(); ++r) {
      int64_t expected = std::upper_bound(cum.begin(), cum.end(), u[r] * total) - cum.begin();
      expected = std::min<int64_t>(expected, k - 1);
      ASSERT_EQ(codes[r], expected) << "k " << k << ", u " << u[r];
    }
  }
}

// Few distinct values are held exactly with their cumulative shares.
TEST(ModelKernels, FitKeepsFewValuesExactly) {
  auto d = k::fit_knots<double>({3, 1, 3, 2, 3, 1}, 10);
  EXPECT_TRUE(d.discrete);
  EXPECT_EQ(d.x, (std::vector<double>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(d.cdf[0], 2.0 / 6);
  EXPECT_DOUBLE_EQ(d.cdf[1], 3.0 / 6);
  EXPECT_DOUBLE_EQ(d.cdf[2], 1.0);
  EXPECT_EQ(d.count, 6);
}

// More distinct values than levels: quantiles by linear interpolation, sampled within range.
TEST(ModelKernels, FitAndSampleQuantiles) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i <= 100; ++i) values.push_back(i * 10);
  auto d = k::fit_knots(values, 4);
  EXPECT_FALSE(d.discrete);
  EXPECT_EQ(d.x, (std::vector<int64_t>{0, 250, 500, 750, 1000}));
  std::vector<double> u = {0.0, 0.125, 0.5, 0.99};
  std::vector<int64_t> out(u.size());
  k::sample_knots(d, u.data(), 4, out.data());
  EXPECT_EQ(out, (std::vector<int64_t>{0, 125, 500, 990}));
}

// The mixture of two exact distributions stays exact, weighted by the counts.
TEST(ModelKernels, MergeWeighsByCount) {
  auto a = k::fit_knots<double>({1, 1, 2}, 10);
  auto b = k::fit_knots<double>({3, 3, 3}, 10);
  auto m = k::merge_knots(a, b, 10);
  EXPECT_TRUE(m.discrete);
  EXPECT_EQ(m.count, 6);
  EXPECT_EQ(m.x, (std::vector<double>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(m.cdf[0], 2.0 / 6);
  EXPECT_DOUBLE_EQ(m.cdf[1], 3.0 / 6);
  auto empty = k::Knots<double>();
  EXPECT_EQ(k::merge_knots(empty, b, 10).x, b.x);
}

TEST(ModelKernels, SamplingNothingLearnedThrows) {
  k::Knots<double> d;
  double u = 0.5, out = 0;
  EXPECT_THROW(k::sample_knots(d, &u, 1, &out), orvane::core::ValueError);
}

// Knots whose shares are fewer than their values (a damaged stored model) are refused before a
// draw or a merge reads a share past the end.
TEST(ModelKernels, KnotsWithoutAShareForEachValueThrow) {
  k::Knots<double> d;
  d.x = {1.0, 2.0, 3.0};
  d.cdf = {0.5};
  d.count = 3;
  double u[] = {0.2, 0.9}, out[2] = {0, 0};
  EXPECT_THROW(k::sample_knots(d, u, 2, out), orvane::core::ValueError);
  d.discrete = false;
  EXPECT_THROW(k::sample_knots(d, u, 2, out), orvane::core::ValueError);
  k::Knots<double> fine = k::fit_knots(std::vector<double>{1.0, 2.0}, 10);
  EXPECT_THROW(k::merge_knots(d, fine, 10), orvane::core::ValueError);
  EXPECT_THROW(k::merge_knots(fine, d, 10), orvane::core::ValueError);
}

}  // namespace
