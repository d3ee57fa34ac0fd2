// The earth mover's distance between two histograms on the same bin edges, each taken as a
// distribution over its bins: the area between the two cumulative shares, read at the bin
// centres.  Plain C++ (no Python), shared by the metric of `orvane_insight.metrics` and the
// linkage attack, which calls it for every pair it compares.
//
// For counts A and B of k bins, totals TA and TB and bin centres c_i:
//   D = sum over i < k - 1 of |A_0..i / TA - B_0..i / TB| * (c_(i+1) - c_i),
// NaN when a total is 0 and 0 for a single bin.  The cumulative shares only change at occupied
// bins, so D is also the integral over the centres of |P(x) - Q(x)| for the step functions P and
// Q that rise at the centres of their occupied bins; the sparse forms below walk those steps
// only, which matters when the bins number millions and few are occupied.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvane_insight::emd {

inline double centre(double left, double right) { return (left + right) / 2; }

// D of two count arrays of k bins on `edges` (k + 1 values).
inline double binned(const double* a, const double* b, const double* edges, int64_t k) {
  double ta = 0, tb = 0;
  for (int64_t i = 0; i < k; ++i) {
    ta += a[i];
    tb += b[i];
  }
  if (ta == 0 || tb == 0) return std::numeric_limits<double>::quiet_NaN();
  if (k == 1) return 0.0;
  double ca = 0, cb = 0, sum = 0;
  double c = centre(edges[0], edges[1]);
  for (int64_t i = 0; i + 1 < k; ++i) {
    ca += a[i];
    cb += b[i];
    const double next = centre(edges[i + 1], edges[i + 2]);
    sum += std::fabs(ca / ta - cb / tb) * (next - c);
    c = next;
  }
  return sum;
}

// A histogram as the step function of its cumulative share: at[j] is the centre of the j-th
// occupied bin (ascending), share[j] the share of the values up to and including that bin (the
// last is 1).  Empty for a histogram without values.
struct Steps {
  std::vector<double> at;
  std::vector<double> share;

  // From the occupied bins in ascending order and their counts; `centre_of(bin)` gives a centre.
  template <class CentreOf>
  static Steps from_counts(const std::vector<int64_t>& bins, const std::vector<double>& counts,
                           CentreOf centre_of) {
    Steps s;
    double total = 0;
    for (double n : counts) total += n;
    if (total == 0) return s;
    s.at.reserve(bins.size());
    s.share.reserve(bins.size());
    double cumulative = 0;
    for (size_t j = 0; j < bins.size(); ++j) {
      if (counts[j] == 0) continue;
      cumulative += counts[j];
      s.at.push_back(centre_of(bins[j]));
      s.share.push_back(cumulative / total);
    }
    return s;
  }

  bool empty() const { return at.empty(); }
};

// D of two step functions (NaN when either has no values).
inline double between(const Steps& p, const Steps& q) {
  if (p.empty() || q.empty()) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, j = 0;
  double fp = 0, fq = 0, x = std::min(p.at[0], q.at[0]), sum = 0;
  while (i < p.at.size() || j < q.at.size()) {
    const double next_p = i < p.at.size() ? p.at[i] : std::numeric_limits<double>::infinity();
    const double next_q = j < q.at.size() ? q.at[j] : std::numeric_limits<double>::infinity();
    const double next = std::min(next_p, next_q);
    sum += std::fabs(fp - fq) * (next - x);
    x = next;
    if (next_p == next) fp = p.share[i++];
    if (next_q == next) fq = q.share[j++];
  }
  return sum;
}

// A fixed step function (a whole column's histogram) against which many small ones are measured:
// the integral of its share from its first step on is kept at every step, so that the area
// between it and a constant over any interval costs two searches.
class Reference {
 public:
  explicit Reference(Steps steps) : s_(std::move(steps)) {
    area_.resize(s_.at.size());
    double a = 0;
    for (size_t j = 0; j < s_.at.size(); ++j) {
      if (j > 0) a += s_.share[j - 1] * (s_.at[j] - s_.at[j - 1]);
      area_[j] = a;
    }
  }

  bool empty() const { return s_.empty(); }

  // D of `g` against the reference (NaN when either has no values).
  double distance(const Steps& g) const {
    if (g.empty() || empty()) return std::numeric_limits<double>::quiet_NaN();
    const double lo = std::min(g.at.front(), s_.at.front());
    const double hi = std::max(g.at.back(), s_.at.back());
    double sum = away_from(0.0, lo, g.at.front());
    for (size_t j = 0; j + 1 < g.at.size(); ++j) sum += away_from(g.share[j], g.at[j], g.at[j + 1]);
    return sum + away_from(1.0, g.at.back(), hi);
  }

 private:
  // The integral of the share from the first step up to x.
  double area(double x) const {
    if (x <= s_.at.front()) return 0.0;
    const size_t j = std::upper_bound(s_.at.begin(), s_.at.end(), x) - s_.at.begin() - 1;
    return area_[j] + s_.share[j] * (x - s_.at[j]);
  }

  // The integral of |a - share(x)| over [l, r]: the share is at most a before the first step
  // that rises above a, and above it from there on.
  double away_from(double a, double l, double r) const {
    if (!(r > l)) return 0.0;
    const size_t j = std::upper_bound(s_.share.begin(), s_.share.end(), a) - s_.share.begin();
    const double cross = j < s_.at.size() ? s_.at[j] : std::numeric_limits<double>::infinity();
    const double x = std::min(std::max(cross, l), r);
    const double al = area(l), ax = area(x), ar = area(r);
    return (a * (x - l) - (ax - al)) + ((ar - ax) - a * (r - x));
  }

  Steps s_;
  std::vector<double> area_;
};

}  // namespace orvane_insight::emd
