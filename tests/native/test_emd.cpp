// The earth mover's distance of the metrics package: its sparse forms (two step functions, and
// many small histograms against one large one) agree with the dense sum over every bin.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "orvane_insight/emd.h"

namespace {

namespace emd = orvane_insight::emd;

// Checks that different routes to the same earth mover's distance give the same number. Each
// random histogram is held twice, as a dense count per bin for `emd::binned` and as its occupied
// bins in ascending order with their counts for `emd::Steps`. The fixture's generator supplies
// both edges and histograms, and `Near` compares the results, while the closed cases pin values
// that can be worked out by hand.
struct Histogram {
  std::vector<double> dense;
  std::vector<int64_t> bins;
  std::vector<double> counts;
};

// k bins, about `occupied` of them holding 1..9 values (possibly none at all).
Histogram random_histogram(std::mt19937_64& rng, int64_t k, int occupied) {
  Histogram h;
  h.dense.assign(k, 0.0);
  std::uniform_int_distribution<int64_t> bin(0, k - 1);
  std::uniform_int_distribution<int> count(1, 9);
  // Draws that hit the same bin add up, so `occupied` is an upper bound and a bin can exceed 9.
  for (int i = 0; i < occupied; ++i) h.dense[bin(rng)] += count(rng);
  for (int64_t b = 0; b < k; ++b) {
    if (h.dense[b] > 0) {
      h.bins.push_back(b);
      h.counts.push_back(h.dense[b]);
    }
  }
  return h;
}

class Emd : public ::testing::Test {
 protected:
  // Reseeding before each test keeps its trials the same whichever tests run.
  void SetUp() override { rng_.seed(20240601); }

  // Gives k + 1 strictly ascending edges, as every width is at least 0.01.
  std::vector<double> edges(int64_t k) {
    std::uniform_real_distribution<double> width(0.01, 3.0);
    std::vector<double> e{-7.5};
    for (int64_t i = 0; i < k; ++i) e.push_back(e.back() + width(rng_));
    return e;
  }

  std::mt19937_64 rng_;
};

::testing::AssertionResult Near(double got, double expected, const char* what, int trial) {
  // NaN compares unequal to itself, so agreement on it needs its own test; a NaN on one side only
  // fails below.
  if (std::isnan(expected) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (std::fabs(got - expected) <= 1e-12 * std::max(1.0, std::fabs(expected))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " of trial " << trial << ": " << got << " against " << expected;
}

TEST_F(Emd, StepFunctionsAgreeWithTheDenseSum) {
  for (int trial = 0; trial < 400; ++trial) {
    const int64_t k = 1 + trial % 60;
    const std::vector<double> e = edges(k);
    // Every seventh trial, from trial 0, leaves `a` empty, while `b` always has a draw.
    const Histogram a = random_histogram(rng_, k, trial % 7), b = random_histogram(rng_, k, 1 + trial % 11);
    auto centre = [&e](int64_t i) { return emd::centre(e[i], e[i + 1]); };
    const double dense = emd::binned(a.dense.data(), b.dense.data(), e.data(), k);
    const emd::Steps sa = emd::Steps::from_counts(a.bins, a.counts, centre);
    const emd::Steps sb = emd::Steps::from_counts(b.bins, b.counts, centre);
    EXPECT_TRUE(Near(emd::between(sa, sb), dense, "between", trial));
    EXPECT_TRUE(Near(emd::Reference(sb).distance(sa), dense, "Reference", trial));
  }
}

TEST_F(Emd, ClosedCases) {
  const std::vector<double> e{0, 1, 2, 3};
  const double a[] = {1, 0, 0}, b[] = {0, 0, 1}, c[] = {2, 0, 0}, none[] = {0, 0, 0};
  // The whole mass moves two bins of width 1.
  EXPECT_EQ(emd::binned(a, b, e.data(), 3), 2.0);
  // Counts 1 and 2 in the same bin are equal as shares, so nothing moves.
  EXPECT_EQ(emd::binned(a, c, e.data(), 3), 0.0);
  EXPECT_TRUE(std::isnan(emd::binned(a, none, e.data(), 3)));
  EXPECT_EQ(emd::binned(a, c, e.data(), 1), 0.0);
  EXPECT_TRUE(std::isnan(emd::between(emd::Steps{}, emd::Steps{})));
}

}  // namespace
