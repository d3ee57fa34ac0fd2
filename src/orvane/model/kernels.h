// Sampling kernels of the column models: draws from learned distributions by inverse transform
// of uniform draws, and the empirical distribution of a column.  No Python here: these run with
// the GIL released and throw the core's kernel errors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/kernel_error.h"

namespace orvane::model::kernels {

// The codes of n draws from weighted categories: code i is drawn where the uniform draw falls in
// [cum[i-1], cum[i]) of the cumulative weights (normalised by their total).  Zero weights are
// never drawn.
inline void draw_codes(const std::vector<double>& weights, const double* u, int64_t n,
                       int64_t* out) {
  std::vector<double> cum(weights.size());
  double total = 0.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!(weights[i] >= 0.0) || !std::isfinite(weights[i])) {
      throw core::ValueError("probabilities must be finite and non-negative");
    }
    total += weights[i];
    cum[i] = total;
  }
  if (!(total > 0.0)) throw core::ValueError("probabilities must not all be zero");
  const int64_t k = static_cast<int64_t>(cum.size());
  const int64_t last = k - 1;
  // A guide table: bucket j of [0, 1) starts the search at the first code whose cumulative
  // share passes j / k of the total, so a draw takes a step or two instead of a binary search;
  // the steps either way find exactly the code the binary search finds.
  std::vector<int64_t> guide(static_cast<size_t>(k) + 1);
  for (int64_t j = 0; j <= k; ++j) {
    const double threshold = total * static_cast<double>(j) / static_cast<double>(k);
    guide[static_cast<size_t>(j)] = std::upper_bound(cum.begin(), cum.end(), threshold) - cum.begin();
  }
  for (int64_t r = 0; r < n; ++r) {
    const double target = u[r] * total;
    const int64_t bucket = std::clamp<int64_t>(static_cast<int64_t>(u[r] * static_cast<double>(k)), 0, k);
    int64_t code = guide[static_cast<size_t>(bucket)];
    while (code > 0 && cum[static_cast<size_t>(code - 1)] > target) --code;
    while (code < k && cum[static_cast<size_t>(code)] <= target) ++code;
    out[r] = code > last ? last : code;  // u close to 1 with rounding in the sum
  }
}

// An empirical distribution: knots `x` (ascending) with the cumulative share `cdf` at each.
// A discrete distribution holds every distinct value with the share of values up to and
// including it, and samples only those values.  A continuous one holds the quantiles at the
// levels 0, 1/K, ..., 1 and samples by linear interpolation between them.  `count` is the number
// of values it was learned from (0: nothing learned).
template <class T>
struct Knots {
  std::vector<T> x;
  std::vector<double> cdf;
  bool discrete = true;
  int64_t count = 0;
};

namespace detail {

// The point at `frac` (in [0, 1]) of the way from a to b (a <= b), never outside [a, b].  An
// infinite end takes the whole segment but its other end (the segment between -inf and +inf is
// split at its middle), and a span wider than the largest float is scaled end by end, where
// a + (b - a) * frac would give inf or NaN.
template <class T>
T lerp(T a, T b, double frac) {
  if constexpr (std::is_floating_point_v<T>) {
    if (a == b) return a;
    if (std::isinf(a) && std::isinf(b)) return frac < 0.5 ? a : b;
    if (std::isinf(a)) return frac < 1.0 ? a : b;
    if (std::isinf(b)) return frac > 0.0 ? b : a;
    T d = b - a;
    T v = std::isfinite(d) ? a + d * frac : a * (1 - frac) + b * frac;
    return std::min(std::max(v, a), b);
  } else {
    // In long double (64-bit mantissa), so that the int64 extremes neither overflow nor round.
    long double d = static_cast<long double>(b) - static_cast<long double>(a);
    return static_cast<T>(std::llroundl(static_cast<long double>(a) + d * frac));
  }
}

// The share of the segment [a, b) at or below z (a <= z < b) under `lerp`: linear for finite
// ends; where an end is infinite, the share of the segment that `lerp` sends to -inf.
template <class T>
double share_below(T a, T b, T z) {
  long double span = static_cast<long double>(b) - static_cast<long double>(a);
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isinf(a) && std::isinf(b)) return a == b ? 1.0 : 0.5;
    if (std::isinf(a)) return 1.0;
    if (std::isinf(b)) return 0.0;
  }
  if (!(span > 0)) return 1.0;
  return static_cast<double>((static_cast<long double>(z) - static_cast<long double>(a)) / span);
}

// Quantiles at the levels j/K of a sorted sample, NumPy's "linear" rule: the value at the
// fractional position (n-1)*p.
template <class T>
Knots<T> quantiles_of_sorted(const std::vector<T>& s, int64_t k) {
  Knots<T> q;
  q.discrete = false;
  q.count = static_cast<int64_t>(s.size());
  const int64_t n = q.count;
  q.x.resize(k + 1);
  q.cdf.resize(k + 1);
  for (int64_t j = 0; j <= k; ++j) {
    double p = static_cast<double>(j) / static_cast<double>(k);
    double h = static_cast<double>(n - 1) * p;
    int64_t lo = static_cast<int64_t>(std::floor(h));
    if (lo >= n - 1) lo = n - 1;
    int64_t hi = std::min(lo + 1, n - 1);
    q.x[j] = lerp(s[lo], s[hi], h - static_cast<double>(lo));
    q.cdf[j] = p;
  }
  return q;
}

// The share of the distribution at or below z.
template <class T>
double cdf_at(const Knots<T>& d, T z) {
  auto it = std::upper_bound(d.x.begin(), d.x.end(), z);
  if (it == d.x.begin()) return 0.0;
  size_t i = static_cast<size_t>(it - d.x.begin()) - 1;
  if (d.discrete || i + 1 >= d.x.size()) return d.cdf[i];
  double frac = share_below(d.x[i], d.x[i + 1], z);
  return d.cdf[i] + (d.cdf[i + 1] - d.cdf[i]) * frac;
}

}  // namespace detail

// The empirical distribution of `values` (missing values already removed): discrete when it
// holds at most k + 1 distinct values, else the quantiles at k + 1 levels.
template <class T>
Knots<T> fit_knots(std::vector<T> values, int64_t k) {
  if (k < 1) throw core::ValueError("the number of quantiles must be at least 1");
  Knots<T> d;
  if (values.empty()) return d;
  std::sort(values.begin(), values.end());
  const int64_t n = static_cast<int64_t>(values.size());
  int64_t distinct = 1;
  for (int64_t i = 1; i < n && distinct <= k + 1; ++i) distinct += values[i] != values[i - 1];
  if (distinct > k + 1) return detail::quantiles_of_sorted(values, k);
  d.count = n;
  for (int64_t i = 0; i < n; ++i) {
    if (i + 1 < n && values[i + 1] == values[i]) continue;
    d.x.push_back(values[i]);
    d.cdf.push_back(static_cast<double>(i + 1) / static_cast<double>(n));
  }
  d.cdf.back() = 1.0;
  return d;
}

// n draws by inverse transform of the uniform draws u (in [0, 1)).
template <class T>
void sample_knots(const Knots<T>& d, const double* u, int64_t n, T* out) {
  if (d.x.empty()) throw core::ValueError("the distribution holds no values");
  if (d.cdf.size() != d.x.size()) throw core::ValueError("the distribution holds a share for each of its values");
  const size_t m = d.x.size();
  for (int64_t r = 0; r < n; ++r) {
    auto it = std::upper_bound(d.cdf.begin(), d.cdf.end(), u[r]);
    size_t i = static_cast<size_t>(it - d.cdf.begin());
    if (d.discrete) {
      out[r] = d.x[std::min(i, m - 1)];
      continue;
    }
    // cdf[i-1] <= u < cdf[i]
    if (i == 0) {
      out[r] = d.x.front();
    } else if (i >= m) {
      out[r] = d.x.back();
    } else {
      double width = d.cdf[i] - d.cdf[i - 1];
      double frac = width > 0 ? (u[r] - d.cdf[i - 1]) / width : 0.0;
      out[r] = detail::lerp(d.x[i - 1], d.x[i], frac);
    }
  }
}

// The mixture of two empirical distributions weighted by their counts: exact while both are
// discrete and their values together number at most k + 1, else the quantiles at k + 1 levels
// of the mixture's distribution function (linear between the knots of both).
template <class T>
Knots<T> merge_knots(const Knots<T>& a, const Knots<T>& b, int64_t k) {
  if (a.x.size() != a.cdf.size() || b.x.size() != b.cdf.size()) {
    throw core::ValueError("the distribution holds a share for each of its values");
  }
  if (a.count == 0 || a.x.empty()) return b;
  if (b.count == 0 || b.x.empty()) return a;
  std::vector<T> z(a.x);
  z.insert(z.end(), b.x.begin(), b.x.end());
  std::sort(z.begin(), z.end());
  z.erase(std::unique(z.begin(), z.end()), z.end());
  const double wa = static_cast<double>(a.count), wb = static_cast<double>(b.count);
  std::vector<double> f(z.size());
  for (size_t i = 0; i < z.size(); ++i) {
    f[i] = (wa * detail::cdf_at(a, z[i]) + wb * detail::cdf_at(b, z[i])) / (wa + wb);
  }
  f.back() = 1.0;
  Knots<T> out;
  out.count = a.count + b.count;
  if (a.discrete && b.discrete && static_cast<int64_t>(z.size()) <= k + 1) {
    out.x = std::move(z);
    out.cdf = std::move(f);
    return out;
  }
  out.discrete = false;
  out.x.resize(k + 1);
  out.cdf.resize(k + 1);
  for (int64_t j = 0; j <= k; ++j) {
    double p = static_cast<double>(j) / static_cast<double>(k);
    out.cdf[j] = p;
    auto it = std::lower_bound(f.begin(), f.end(), p);
    size_t i = static_cast<size_t>(it - f.begin());
    if (i == 0 || i >= z.size()) {
      out.x[j] = z[std::min(i, z.size() - 1)];
      continue;
    }
    double width = f[i] - f[i - 1];
    out.x[j] = detail::lerp(z[i - 1], z[i], width > 0 ? (p - f[i - 1]) / width : 1.0);
  }
  return out;
}

}  // namespace orvane::model::kernels
