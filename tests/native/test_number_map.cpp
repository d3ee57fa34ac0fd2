// The monotone map of generated numbers onto a training shape: a reference's quantiles land on
// the target's, order is kept, the ends clamp, non-finite values pass, and the kept values of a
// large sample hold its extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/kernel_error.h"
#include "core/number_map.h"

namespace {

using orvane::core::NumberMap;
using orvane::core::sorted_finite;

std::vector<float> sorted_normal(std::mt19937_64& rng, int n, float mean, float sd) {
  std::normal_distribution<float> draw(mean, sd);
  std::vector<float> v(n);
  for (float& x : v) x = draw(rng);
  std::sort(v.begin(), v.end());
  return v;
}

// A narrow reference (a generator's values) mapped onto a wide target: every reference value
// comes out at the target value of the same share, within the targets' spacing.
TEST(NumberMap, MapsReferenceSharesOntoTargetShares) {
  std::mt19937_64 rng(3);
  std::vector<float> reference = sorted_normal(rng, 4096, 0.0f, 0.2f);
  std::vector<float> target = sorted_normal(rng, 2048, 10.0f, 5.0f);
  NumberMap map(reference, target);
  for (int i : {0, 100, 1024, 2048, 3000, 4095}) {
    const double share = (i + 0.5) / 4096.0;
    const int at = std::clamp(static_cast<int>(share * 2048 - 0.5), 0, 2047);
    EXPECT_NEAR(map(reference[i]), target[at], std::max(1e-3f, target[std::min(at + 1, 2047)] - target[at]))
        << "reference " << i;
  }
}

TEST(NumberMap, KeepsOrderClampsAndPassesNonFinite) {
  std::mt19937_64 rng(5);
  NumberMap map(sorted_normal(rng, 500, 0.0f, 1.0f), sorted_normal(rng, 300, 100.0f, 30.0f));
  std::vector<float> xs = sorted_normal(rng, 2000, 0.0f, 2.0f);
  std::vector<float> ys = xs;
  map.apply(ys.data(), static_cast<int64_t>(ys.size()));
  EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end()));
  EXPECT_EQ(map(-1e9f), map.target().front());
  EXPECT_EQ(map(1e9f), map.target().back());
  std::vector<float> odd{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  map.apply(odd.data(), 2);
  EXPECT_TRUE(std::isnan(odd[0]));
  EXPECT_TRUE(std::isinf(odd[1]));
  // A reference without spread: its value takes the first reference's share, anything above the
  // last one's.
  NumberMap flat({2.0f, 2.0f}, {0.0f, 1.0f, 2.0f});
  EXPECT_FLOAT_EQ(flat(2.0f), 0.25f);
  EXPECT_FLOAT_EQ(flat(7.0f), 1.75f);
}

TEST(NumberMap, SortedFiniteKeepsTheExtremesOfALargeSample) {
  std::mt19937_64 rng(7);
  std::vector<float> v = sorted_normal(rng, 50000, 0.0f, 1.0f);
  std::shuffle(v.begin(), v.end(), rng);
  v[17] = std::numeric_limits<float>::quiet_NaN();
  float low = 1e9f, high = -1e9f;
  for (float x : v) {
    if (std::isfinite(x)) low = std::min(low, x), high = std::max(high, x);
  }
  std::vector<float> kept = sorted_finite(v.data(), static_cast<int64_t>(v.size()), 4096);
  ASSERT_EQ(kept.size(), 4096u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_LE(kept.front(), low);
  EXPECT_GE(kept.back(), high);
  std::vector<float> few{3.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_EQ(sorted_finite(few.data(), 3, 4096), (std::vector<float>{1.0f, 3.0f}));
}

// A map reads both lists at their ends: one without a reference or a target is refused when made.
TEST(NumberMap, EmptyListsAreRefused) {
  EXPECT_THROW(NumberMap({}, {1.0f}), orvane::core::ValueError);
  EXPECT_THROW(NumberMap({1.0f}, {}), orvane::core::ValueError);
  EXPECT_NO_THROW(NumberMap({1.0f}, {2.0f}));
}

}  // namespace
