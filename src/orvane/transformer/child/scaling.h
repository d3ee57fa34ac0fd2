// Native kernels of the quantile and standard-scaling estimators, shared by
// orvane.transformer.child.quantile and orvane.transformer.child.tovric.  They follow
// scikit-learn 1.2's QuantileTransformer and StandardScaler step by step (NumPy's linear
// percentile and interpolation rules included), in float64 throughout.  Plain C++ on buffers:
// no Python object is touched, so callers release the GIL around them; large columns are split
// over a few threads, each writing its own slice of the output.
#pragma once

#include "core/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::transformer::child::scaling {

// Runs f(begin, end) over slices of [0, n); columns below a few hundred thousand rows run on the
// calling thread, where a thread would cost more than it saves.
template <class F>
void parallel_for(int64_t n, F&& f) {
  core::parallel_slices(n, int64_t{1} << 17, std::forward<F>(f));
}

// The same for a loop whose rows cost some tens of nanoseconds each (the quantile inverse, with
// its normal CDF and search): slices from 16,384 rows pay for their threads.
template <class F>
void parallel_for_costly(int64_t n, F&& f) {
  core::parallel_slices(n, int64_t{1} << 14, std::forward<F>(f));
}

// Sorts ascending: slices sorted side by side, then merged pairwise, level by level.
inline void parallel_sort(std::vector<double>& v) {
  constexpr int64_t kMinSlice = 1 << 17;
  const int64_t n = static_cast<int64_t>(v.size());
  const int64_t hw = std::max<int64_t>(1, std::thread::hardware_concurrency());
  int64_t slices = 1;
  while (slices * 2 <= std::min<int64_t>(hw, 8) && n / (slices * 2) >= kMinSlice) slices *= 2;
  if (slices == 1) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::vector<int64_t> bounds(static_cast<size_t>(slices) + 1);
  for (int64_t k = 0; k <= slices; ++k) bounds[k] = n * k / slices;
  auto run = [&](int64_t tasks, auto&& task) {
    std::vector<std::thread> threads;
    for (int64_t k = 0; k < tasks; ++k) threads.emplace_back([&, k] { task(k); });
    for (auto& t : threads) t.join();
  };
  run(slices, [&](int64_t k) { std::sort(v.begin() + bounds[k], v.begin() + bounds[k + 1]); });
  for (int64_t width = 1; width < slices; width *= 2) {
    run(slices / (2 * width), [&](int64_t k) {
      const int64_t lo = bounds[2 * k * width];
      const int64_t mid = bounds[2 * k * width + width];
      const int64_t hi = bounds[std::min(slices, 2 * k * width + 2 * width)];
      std::inplace_merge(v.begin() + lo, v.begin() + mid, v.begin() + hi);
    });
  }
}

// --- the fitted sample ---------------------------------------------------------------------------

struct Sample {
  std::vector<double> values;  // ascending
  bool has_infinite = false;
  bool nonnegative = true;     // every present value >= 0.0 (true when none is present)
};

// The sample the estimators are fitted on: each distinct present value of the column repeated
// min(c, N - c) times, where c is its count and N the number of rows (missing rows included), so
// that no value outweighs all other rows together; and at least once, so that a column holding one
// value (whose cap would be 0) still fits.  NaN is missing; the values come out ascending.
inline Sample capped_sample(const double* x, int64_t n) {
  Sample s;
  std::vector<double> present;
  present.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v)) continue;
    if (std::isinf(v)) s.has_infinite = true;
    if (v < 0.0) s.nonnegative = false;
    present.push_back(v);
  }
  parallel_sort(present);
  s.values.reserve(present.size());
  for (size_t i = 0; i < present.size();) {
    size_t j = i;
    while (j < present.size() && present[j] == present[i]) ++j;
    const int64_t count = static_cast<int64_t>(j - i);
    const int64_t copies = std::max<int64_t>(1, std::min(count, n - count));
    s.values.insert(s.values.end(), static_cast<size_t>(copies), present[i]);
    i = j;
  }
  return s;
}

// --- NumPy's rules -------------------------------------------------------------------------------

// np.linspace(0, 1, n): i * (1 / (n - 1)), the last point exactly 1.
inline std::vector<double> linspace01(int64_t n) {
  std::vector<double> r(static_cast<size_t>(n));
  if (n == 1) {
    r[0] = 0.0;
    return r;
  }
  const double step = 1.0 / static_cast<double>(n - 1);
  for (int64_t i = 0; i < n; ++i) r[i] = static_cast<double>(i) * step;
  r[n - 1] = 1.0;
  return r;
}

// np.nanpercentile(sorted, references * 100) with the linear method, then
// np.maximum.accumulate, as the quantile estimator computes its quantiles.
inline std::vector<double> percentiles(const std::vector<double>& sorted, const std::vector<double>& refs) {
  const int64_t n = static_cast<int64_t>(sorted.size());
  std::vector<double> out(refs.size());
  for (size_t k = 0; k < refs.size(); ++k) {
    const double q = (refs[k] * 100.0) / 100.0;
    const double virtual_index = static_cast<double>(n - 1) * q;
    double value;
    if (virtual_index >= static_cast<double>(n - 1)) {
      value = sorted[n - 1];
    } else if (virtual_index < 0) {
      value = sorted[0];
    } else {
      const double previous = std::floor(virtual_index);
      const int64_t lo = static_cast<int64_t>(previous);
      const double a = sorted[lo];
      const double b = sorted[lo + 1];
      const double t = virtual_index - previous;
      const double diff = b - a;
      value = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
    }
    out[k] = k > 0 ? std::max(out[k - 1], value) : value;
  }
  return out;
}

// np.interp(x, xp, fp) for one value (x not NaN), xp ascending with repeats allowed.
inline double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
  const size_t n = xp.size();
  if (x < xp[0]) return fp[0];
  if (x > xp[n - 1]) return fp[n - 1];
  const size_t j = static_cast<size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  if (j == n - 1 || xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double y = slope * (x - xp[j]) + fp[j];
  if (std::isnan(y)) {
    y = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
  }
  return y;
}

// The index upper_bound(xp, x) - 1 for x in [xp.front(), xp.back()] (xp ascending), found from a
// table of where each of xp.size() equal buckets of that span starts: a step or two instead of
// a binary search for the evenly spaced references of a quantile map, and always the same index.
class Guide {
 public:
  explicit Guide(const std::vector<double>& xp) : xp_(xp) {
    const size_t n = xp.size();
    const double span = n > 1 ? xp.back() - xp.front() : 0.0;
    if (!(span > 0.0) || !std::isfinite(span)) return;  // binary search then
    scale_ = static_cast<double>(n) / span;
    start_.resize(n + 1);
    for (size_t b = 0; b <= n; ++b) {
      const double t = xp.front() + span * static_cast<double>(b) / static_cast<double>(n);
      const size_t above = static_cast<size_t>(std::upper_bound(xp.begin(), xp.end(), t) - xp.begin());
      start_[b] = above > 0 ? above - 1 : 0;
    }
  }

  size_t index(double x) const {
    if (start_.empty()) {
      return static_cast<size_t>(std::upper_bound(xp_.begin(), xp_.end(), x) - xp_.begin()) - 1;
    }
    const double at = (x - xp_.front()) * scale_;
    const size_t b = at <= 0.0 ? 0 : std::min(static_cast<size_t>(at), start_.size() - 1);
    size_t j = start_[b];
    while (j + 1 < xp_.size() && xp_[j + 1] <= x) ++j;
    while (j > 0 && xp_[j] > x) --j;
    return j;
  }

 private:
  const std::vector<double>& xp_;
  double scale_ = 0.0;
  std::vector<size_t> start_;
};

// interp(x, xp, fp) with the index found through `guide` (made over xp).
inline double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp, const Guide& guide) {
  const size_t n = xp.size();
  if (x < xp[0]) return fp[0];
  if (x > xp[n - 1]) return fp[n - 1];
  const size_t j = guide.index(x);
  if (j == n - 1 || xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double y = slope * (x - xp[j]) + fp[j];
  if (std::isnan(y)) {
    y = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
  }
  return y;
}

// The standard normal distribution function (scipy.special.ndtr).
inline double ndtr(double a) {
  const double x = a * M_SQRT1_2;
  const double z = std::fabs(x);
  if (z < M_SQRT1_2) return 0.5 + 0.5 * std::erf(x);
  const double y = 0.5 * std::erfc(z);
  return x > 0 ? 1.0 - y : y;
}

// Its inverse (scipy.special.ndtri): a rational first guess refined by one Halley step, which
// brings it to a few units in the last place.  Upper probabilities are mirrored, since 1 - p is
// exact there and the lower tail is where the refinement is well conditioned.
inline double ndtri(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  if (p > 0.5) return -ndtri(1.0 - p);
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  double x;
  if (p < 0.02425) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  const double e = 0.5 * std::erfc(-x * M_SQRT1_2) - p;
  const double u = e * std::sqrt(2.0 * M_PI) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

// --- the quantile estimator ----------------------------------------------------------------------

constexpr double kBoundsThreshold = 1e-7;

struct Quantiles {
  std::vector<double> quantiles;   // ascending
  std::vector<double> references;  // linspace(0, 1, n)
  bool normal = false;             // output distribution "normal", else "uniform"
};

// The forward transform of scikit-learn's QuantileTransformer: the mean of the interpolation
// from below and from above (so that a repeated quantile maps to the middle of its references),
// the fitted bounds mapped to 0 and 1, then the normal quantile function, clipped so that the
// inverse stays finite.  NaN stays NaN.
inline void quantile_forward(const Quantiles& q, const double* x, int64_t n, double* out) {
  const std::vector<double>& xp = q.quantiles;
  const std::vector<double>& fp = q.references;
  std::vector<double> neg_xp(xp.rbegin(), xp.rend());
  std::vector<double> neg_fp(fp.rbegin(), fp.rend());
  for (double& v : neg_xp) v = -v;
  for (double& v : neg_fp) v = -v;
  const double lower_x = xp.front();
  const double upper_x = xp.back();
  const double clip_min = ndtri(kBoundsThreshold - std::numeric_limits<double>::epsilon());
  const double clip_max = ndtri(1.0 - (kBoundsThreshold - std::numeric_limits<double>::epsilon()));
  parallel_for(n, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const double v = x[i];
      if (std::isnan(v)) {
        out[i] = v;
        continue;
      }
      const bool lower = q.normal ? v - kBoundsThreshold < lower_x : v == lower_x;
      const bool upper = q.normal ? v + kBoundsThreshold > upper_x : v == upper_x;
      double y = 0.5 * (interp(v, xp, fp) - interp(-v, neg_xp, neg_fp));
      if (upper) y = 1.0;
      if (lower) y = 0.0;
      if (q.normal) y = std::min(std::max(ndtri(y), clip_min), clip_max);
      out[i] = y;
    }
  });
}

// The inverse.  The forward map's clip points reach the engine as float32, which rounds them
// inward; a value at or beyond the rounded clip point is the clip point itself and maps back to
// the fitted bound, so the column's minimum and maximum survive the float32 round trip.
inline void quantile_inverse(const Quantiles& q, const double* y, int64_t n, double* out) {
  const std::vector<double>& quantiles = q.quantiles;
  const std::vector<double>& refs = q.references;
  const double eps = std::numeric_limits<double>::epsilon();
  const double clip_min = static_cast<float>(ndtri(kBoundsThreshold - eps));
  const double clip_max = static_cast<float>(ndtri(1.0 - (kBoundsThreshold - eps)));
  const Guide guide(refs);
  parallel_for_costly(n, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      double u = y[i];
      if (std::isnan(u)) {
        out[i] = u;
        continue;
      }
      const double z = u;
      if (q.normal) u = ndtr(u);
      const bool lower = q.normal ? u - kBoundsThreshold < 0.0 || z <= clip_min : u == 0.0;
      const bool upper = q.normal ? u + kBoundsThreshold > 1.0 || z >= clip_max : u == 1.0;
      double x = interp(u, refs, quantiles, guide);
      if (upper) x = quantiles.back();
      if (lower) x = quantiles.front();
      out[i] = x;
    }
  });
}

// --- the standard scaler -------------------------------------------------------------------------

// NumPy's pairwise summation: error growing with log n rather than n.
inline double pairwise_sum(const double* x, int64_t n) {
  if (n < 8) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += x[i];
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = x[k];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int k = 0; k < 8; ++k) r[k] += x[i + k];
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += x[i];
    return s;
  }
  int64_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(x, half) + pairwise_sum(x + half, n - half);
}

struct Moments {
  double mean = 0.0;
  double var = 0.0;
  double scale = 1.0;
};

// Mean and variance as scikit-learn's incremental update computes them from nothing (the sum,
// then the centred squares less the squared centred sum), and a scale of 1 for a feature the
// scaler takes as constant.
inline Moments moments(const std::vector<double>& sample) {
  Moments m;
  const int64_t n = static_cast<int64_t>(sample.size());
  const double count = static_cast<double>(n);
  const double sum = pairwise_sum(sample.data(), n);
  m.mean = sum / count;
  std::vector<double> centred(sample.size());
  for (int64_t i = 0; i < n; ++i) centred[i] = sample[i] - m.mean;
  const double correction = pairwise_sum(centred.data(), n);
  for (double& v : centred) v *= v;
  const double unnormalised = pairwise_sum(centred.data(), n) - correction * correction / count;
  m.var = unnormalised / count;
  const double eps = std::numeric_limits<double>::epsilon();
  const double bound = count * eps * m.var + (count * m.mean * eps) * (count * m.mean * eps);
  m.scale = m.var <= bound ? 1.0 : std::sqrt(m.var);
  return m;
}

}  // namespace orvane::transformer::child::scaling
