// Equal-weight mixtures of one-dimensional normal densities on the fixed grid of the latent
// divergence (500 points from -5 by 0.02), and the divergence of one from another.  Plain C++.
//
// A mixture's sum at a grid point is held as exp(scale) * sum, so that points where every
// component underflows keep their value (evaluated by log-sum-exp) instead of becoming 0: there
// the divergence's term 0 * ln(0 / q) would be NaN though its limit is 0.  Elsewhere the sum is
// the plain sum of the components' densities, as the formula reads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvane::insight::latent {

constexpr int kGridPoints = 500;
inline double grid_point(int i) { return -5.0 + i * 0.02; }

// Components: means and standard deviations (the variance is the square of the latter).
struct Components {
  const double* mean;
  const double* stddev;
  int64_t begin, end;
};

class Mixture {
 public:
  Mixture() {
    scale_.fill(0.0);
    sum_.fill(0.0);
  }
  // Adds the components' densities at every grid point; runs on up to `max_threads` threads (at most
  // eight) when they are many, else on the calling thread.
  void add(const Components& c, int max_threads);
  // ln of the mixture's density (the sum over `count` components): -inf where it is 0, NaN for
  // no components.
  double log_density(int i, int64_t count) const;
  // The density itself, divided by `count`, as the formula gives it where it does not underflow.
  double density(int i, int64_t count) const;

  void merge(const Mixture& other);

 private:
  void add_serial(const Components& c);
  std::array<double, kGridPoints> scale_;
  std::array<double, kGridPoints> sum_;
};

// The divergence of the density p from q on the grid: 0.02 * sum of p * ln(p / q), each term 0
// where p is 0.
double divergence(const Mixture& p, int64_t p_count, const Mixture& q, int64_t q_count);

}  // namespace orvane::insight::latent
