// Bins of key columns as pandas' cut labels them (pandas/core/reshape/tile.py of pandas 1.5:
// _infer_precision, _round_frac, _format_labels) and as it places values in them (searchsorted
// on the edges), with one change: values beyond the outer edges join the outer bins.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "orvane/privacy/pellow/pellow/kernels.h"

namespace orvane::privacy::pellow::pellow {
namespace {

// NumPy's 10**n for its round (a table to 1e8, then repeated multiplication).
double power_of_ten(int n) {
  static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (n < 9) return p10[n];
  double r = 1e9;
  while (n-- > 9) r *= 10.;
  return r;
}

// numpy.around(x, digits) for digits >= 0: scaled, rounded half to even, scaled back.
double np_around(double x, int digits) {
  const double f = power_of_ten(digits);
  return std::nearbyint(x * f) / f;
}

// _round_frac: `precision` decimals, counted from the first significant digit for |x| < 1.
double round_frac(double x, int precision) {
  if (!std::isfinite(x) || x == 0) return x;
  double whole;
  const double frac = std::modf(x, &whole);
  const int digits = whole == 0 ? -static_cast<int>(std::floor(std::log10(std::fabs(frac)))) - 1 + precision : precision;
  return np_around(x, digits);
}

// Hash of a double that counts 0.0 and -0.0 as one value, as pandas' unique does.
struct DoubleHash {
  size_t operator()(double v) const { return std::hash<double>()(v == 0 ? 0.0 : v); }
};

// _infer_precision: the first precision from 3 at which the rounded edges stay distinct.
int infer_precision(const std::vector<double>& edges) {
  for (int precision = 3; precision < 20; ++precision) {
    std::unordered_set<double, DoubleHash> levels;
    for (double e : edges) levels.insert(round_frac(e, precision));
    if (levels.size() == edges.size()) return precision;
  }
  return 3;
}

}  // namespace

std::vector<double> bin_midpoints(const std::vector<double>& edges) {
  if (edges.size() < 2) return {};
  const int precision = infer_precision(edges);
  std::vector<double> breaks(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) breaks[i] = round_frac(edges[i], precision);
  // The first interval is right-closed and holds its lowest edge, so its label starts just below.
  breaks[0] -= std::pow(10.0, -precision);
  std::vector<double> mids(edges.size() - 1);
  for (size_t i = 0; i + 1 < breaks.size(); ++i) mids[i] = 0.5 * (breaks[i] + breaks[i + 1]);
  return mids;
}

std::vector<int64_t> bin_codes(const double* values, int64_t n, const std::vector<double>& edges) {
  const int64_t bins = static_cast<int64_t>(edges.size()) - 1;
  std::vector<int64_t> codes(n, -1);
  if (bins < 1) return codes;
  for (int64_t r = 0; r < n; ++r) {
    const double v = values[r];
    if (std::isnan(v)) continue;
    // searchsorted(side="left") gives the number of edges below v: bin (e_(i-1), e_i] is i.
    const int64_t i = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
    codes[r] = std::min(std::max<int64_t>(i, 1), bins) - 1;
  }
  return codes;
}

}  // namespace orvane::privacy::pellow::pellow
