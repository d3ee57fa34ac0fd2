// The grid densities of the latent divergence.  A component's density is exactly 0 (its exp
// underflows) where (x - m)^2 / (2 v) exceeds about 745, so each component is evaluated only on
// the grid points inside that window, and components with a small spread cost few points.
// Points whose plain sum is too small to be trusted are summed again in log space from the same
// components.
#include "orvane/insight/latent/mixture.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace orvane::insight::latent {
namespace {

constexpr double kPi = 3.141592653589793;
// exp(z) is 0 in double precision below about -745.13; the window keeps every z above this.
constexpr double kUnderflow = -746.0;
// Below this a plain sum may have lost digits to subnormal terms: it is summed in log space.
constexpr double kTrusted = 1e-280;
constexpr int64_t kPerThread = 4096;
constexpr int kAnchor = 8;
// Far below anything a trusted sum (kTrusted) can notice, even from many components.
constexpr double kNegligible = 1e-300;

bool regular(double m, double v) { return std::isfinite(m) && std::isfinite(v) && v > 0; }

// The grid points [lo, hi] where a component can be nonzero.
void window(double m, double v, int& lo, int& hi) {
  const double w = std::sqrt(-kUnderflow * 2.0 * v);
  lo = std::max(0, static_cast<int>(std::ceil((m - w + 5.0) / 0.02)) - 1);
  hi = std::min(kGridPoints - 1, static_cast<int>(std::floor((m + w + 5.0) / 0.02)) + 1);
}

}  // namespace

namespace {

// A component's densities walked outward from the grid point nearest its mean: from one point
// to the next the density changes by a ratio that itself changes by a constant factor, so most
// points cost two multiplications.  Every kAnchor points the density and the ratio are taken
// afresh from exp, which bounds the error the products pile up to a few dozen units in the last
// place.  The walk stops where the density falls below kNegligible: beyond, it only falls.
void walk(double factor, double m, double v, int from, int to, int step, std::array<double, kGridPoints>& plain) {
  const double q = std::exp(-(0.02 * 0.02) / v);
  for (int i = from; step > 0 ? i <= to : i >= to;) {
    const double d = grid_point(i) - m;
    double g = factor * std::exp(-(d * d) / (2 * v));
    double r = std::exp(-(2 * d * step * 0.02 + 0.02 * 0.02) / (2 * v));
    for (int k = 0; k < kAnchor && (step > 0 ? i <= to : i >= to); ++k, i += step) {
      if (g < kNegligible) return;
      plain[i] += g;
      g *= r;
      r *= q;
    }
  }
}

}  // namespace

void Mixture::add_serial(const Components& c) {
  std::array<double, kGridPoints> plain{};
  for (int64_t j = c.begin; j < c.end; ++j) {
    const double m = c.mean[j], s = c.stddev[j], v = s * s;
    const double factor = std::pow(2.0 * kPi * v, -0.5);
    if (!regular(m, v)) {
      for (int i = 0; i < kGridPoints; ++i) {
        const double d = grid_point(i) - m;
        plain[i] += factor * std::exp(-(d * d) / (2 * v));
      }
      continue;
    }
    int lo, hi;
    window(m, v, lo, hi);
    if (lo > hi) continue;
    const int nearest = std::min(hi, std::max(lo, static_cast<int>(std::lround((m + 5.0) / 0.02))));
    walk(factor, m, v, nearest, hi, 1, plain);
    walk(factor, m, v, nearest - 1, lo, -1, plain);
  }
  Mixture part;
  for (int i = 0; i < kGridPoints; ++i) {
    if (!(plain[i] < kTrusted)) {  // also NaN and infinity, which stay as they are
      part.sum_[i] = plain[i];
      continue;
    }
    // log-sum-exp of ln(factor) + z over the regular components (the others add exactly 0 here).
    const double x = grid_point(i);
    double top = -std::numeric_limits<double>::infinity();
    for (int64_t j = c.begin; j < c.end; ++j) {
      const double m = c.mean[j], v = c.stddev[j] * c.stddev[j];
      if (!regular(m, v)) continue;
      const double d = x - m;
      top = std::max(top, -0.5 * std::log(2.0 * kPi * v) - (d * d) / (2 * v));
    }
    if (top == -std::numeric_limits<double>::infinity()) continue;
    double s = 0;
    for (int64_t j = c.begin; j < c.end; ++j) {
      const double m = c.mean[j], v = c.stddev[j] * c.stddev[j];
      if (!regular(m, v)) continue;
      const double d = x - m;
      s += std::exp(-0.5 * std::log(2.0 * kPi * v) - (d * d) / (2 * v) - top);
    }
    part.scale_[i] = top;
    part.sum_[i] = s;
  }
  merge(part);
}

void Mixture::add(const Components& c, int max_threads) {
  const int64_t n = c.end - c.begin;
  const int64_t workers = std::min<int64_t>({std::max(max_threads, 1), 8, (n + kPerThread - 1) / kPerThread});
  if (workers <= 1) {
    add_serial(c);
    return;
  }
  std::vector<Mixture> parts(workers);
  std::vector<std::thread> threads;
  std::exception_ptr error;
  std::mutex error_mutex;
  const int64_t slice = (n + workers - 1) / workers;
  for (int64_t w = 0; w < workers; ++w) {
    const int64_t begin = c.begin + w * slice, end = std::min(c.end, begin + slice);
    threads.emplace_back([&, w, begin, end] {
      try {
        parts[w].add_serial({c.mean, c.stddev, begin, end});
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  for (const Mixture& p : parts) merge(p);
}

void Mixture::merge(const Mixture& other) {
  for (int i = 0; i < kGridPoints; ++i) {
    const double a = sum_[i], b = other.sum_[i];
    if (b == 0) continue;
    if (a == 0 || std::isnan(b)) {
      scale_[i] = other.scale_[i];
      sum_[i] = b;
      continue;
    }
    if (std::isnan(a)) continue;
    if (scale_[i] == other.scale_[i]) {
      sum_[i] = a + b;
      continue;
    }
    const double top = std::max(scale_[i], other.scale_[i]);
    sum_[i] = a * std::exp(scale_[i] - top) + b * std::exp(other.scale_[i] - top);
    scale_[i] = top;
  }
}

double Mixture::log_density(int i, int64_t count) const {
  if (count == 0) return std::nan("");
  if (sum_[i] == 0) return -std::numeric_limits<double>::infinity();
  if (scale_[i] == 0) return std::log(sum_[i] / static_cast<double>(count));
  return scale_[i] + std::log(sum_[i]) - std::log(static_cast<double>(count));
}

double Mixture::density(int i, int64_t count) const {
  if (count == 0) return std::nan("");
  if (scale_[i] == 0) return sum_[i] / static_cast<double>(count);
  return std::exp(log_density(i, count));
}

double divergence(const Mixture& p, int64_t p_count, const Mixture& q, int64_t q_count) {
  double sum = 0;
  for (int i = 0; i < kGridPoints; ++i) {
    const double lp = p.log_density(i, p_count), lq = q.log_density(i, q_count);
    if (std::isnan(lp) || std::isnan(lq)) {
      sum += std::nan("");
    } else if (lp == -std::numeric_limits<double>::infinity()) {
      continue;  // p * ln(p / q) tends to 0 as p does
    } else if (lq == -std::numeric_limits<double>::infinity()) {
      sum += std::numeric_limits<double>::infinity();
    } else {
      sum += p.density(i, p_count) * (lp - lq);
    }
  }
  return 0.02 * sum;
}

}  // namespace orvane::insight::latent
