// NumPy's histogram with bins="auto" over an explicit range, step by step as NumPy 1.24 takes it
// (numpy/lib/histograms.py): the outer edges, the width of the Freedman-Diaconis and Sturges
// rules from the values in range, the linspace edges and the counting by edges.  Only the edges
// are made, never an array of bins: the attack's bins can number millions.
#include <algorithm>
#include <cmath>

#include "core/kernel_error.h"
#include "core/pymath.h"
#include "orvane/privacy/pellow/pellow/kernels.h"

namespace orvane::privacy::pellow::pellow {
namespace {

// NumPy's linear percentile of sorted values (its virtual index, neighbours and _lerp).
double percentile(const std::vector<double>& sorted, double q) {
  const int64_t n = static_cast<int64_t>(sorted.size());
  const double virtual_index = static_cast<double>(n - 1) * q;
  int64_t previous = static_cast<int64_t>(std::floor(virtual_index));
  int64_t next = previous + 1;
  if (virtual_index >= static_cast<double>(n - 1)) previous = next = n - 1;
  if (virtual_index < 0) previous = next = 0;
  const double gamma = virtual_index - std::floor(virtual_index);
  const double a = sorted[previous], b = sorted[next];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
}

// _hist_bin_auto: the Freedman-Diaconis width unless it is 0, and never above Sturges' width.
double auto_width(const std::vector<double>& sorted) {
  const double m = static_cast<double>(sorted.size());
  const double iqr = percentile(sorted, 0.75) - percentile(sorted, 0.25);
  const double fd = 2.0 * iqr * std::pow(m, -1.0 / 3.0);
  const double sturges = (sorted.back() - sorted.front()) / (std::log2(m) + 1.0);
  if (fd != 0) return sturges < fd ? sturges : fd;
  return sturges;
}

}  // namespace

double UniformBins::edge(int64_t i) const {
  if (i >= k) return hi;
  const double x = static_cast<double>(i);
  return step_zero ? x / static_cast<double>(k) * (hi - lo) + lo : x * step + lo;
}

int64_t UniformBins::bin_of(double v) const {
  int64_t i = static_cast<int64_t>((v - lo) / (hi - lo) * static_cast<double>(k));
  i = std::min(std::max<int64_t>(i, 0), k - 1);
  while (i > 0 && v < edge(i)) --i;
  while (i < k - 1 && v >= edge(i + 1)) ++i;
  return i;
}

std::vector<double> UniformBins::edges() const {
  std::vector<double> out(k + 1);
  for (int64_t i = 0; i <= k; ++i) out[i] = edge(i);
  return out;
}

emd::Steps steps_of(std::vector<int64_t> bins, const UniformBins& b) {
  std::sort(bins.begin(), bins.end());
  std::vector<int64_t> at;
  std::vector<double> counts;
  for (size_t i = 0; i < bins.size(); ++i) {
    if (i == 0 || bins[i] != bins[i - 1]) {
      at.push_back(bins[i]);
      counts.push_back(0);
    }
    counts.back() += 1;
  }
  return emd::Steps::from_counts(at, counts, [&b](int64_t bin) { return b.centre(bin); });
}

UniformBins auto_bins(std::vector<double>& values, double lo, double hi) {
  if (lo > hi) throw core::ValueError("max must be larger than min in range parameter.");
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    throw core::ValueError("supplied range of [" + core::float_repr(lo) + ", " + core::float_repr(hi) + "] is not finite");
  }
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  values.erase(std::remove_if(values.begin(), values.end(), [lo, hi](double v) { return !(v >= lo && v <= hi); }),
               values.end());
  if (!std::isfinite(hi - lo)) throw core::ValueError("the range of this column is wider than the largest float");
  UniformBins b;
  b.lo = lo;
  b.hi = hi;
  if (!values.empty()) {
    std::sort(values.begin(), values.end());
    const double width = auto_width(values);
    // Values a rounding error apart give a width near the doubles' spacing, and so more bins than
    // the edges' doubles tell apart (infinitely many where the width underflows).  Bins finer
    // than kMostBins would move a distance over half the range by at most 2**-52: the count
    // stops there.
    if (width != 0) b.k = static_cast<int64_t>(std::min(std::ceil((hi - lo) / width), kMostBins));
  }
  b.step = (hi - lo) / static_cast<double>(b.k);
  b.step_zero = b.step == 0;
  return b;
}

}  // namespace orvane::privacy::pellow::pellow
