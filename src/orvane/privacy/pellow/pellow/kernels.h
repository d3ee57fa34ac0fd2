// The native work of the linkage attack, without Python: the grouping of rows by their key
// codes, NumPy's "auto" histogram rule over an explicit range, and pandas' bin labels and right
// closed bins with the outer values kept in the outer bins.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_insight/emd.h"

namespace orvane::privacy::pellow::pellow {

namespace emd = ::orvane_insight::emd;

// --- grouping ----------------------------------------------------------------------------------

// Per key column, one code per row (-1 where the row's value is missing) and the number of
// distinct codes.  Codes ascend with the column's values.
struct KeyCodes {
  const int64_t* codes;
  int64_t size;
};

// The rows of each combination of key codes that occurs, combinations in ascending order (first
// key column first), rows in frame order; a row with a missing code is in no group.
struct Groups {
  std::vector<int64_t> rows;    // all grouped rows, group after group
  std::vector<int64_t> starts;  // group g holds rows[starts[g] .. starts[g + 1])
  int64_t count() const { return static_cast<int64_t>(starts.size()) - 1; }
  int64_t size(int64_t g) const { return starts[g + 1] - starts[g]; }
  int64_t first_row(int64_t g) const { return rows[starts[g]]; }
};
Groups group_rows(const std::vector<KeyCodes>& keys, int64_t n);

// --- histograms --------------------------------------------------------------------------------

// Equal bins over [lo, hi] with NumPy's edges (linspace): edge i is i * step + lo, the last edge
// hi itself.
struct UniformBins {
  double lo = 0, hi = 1;
  int64_t k = 1;
  double step = 1;
  bool step_zero = false;  // NumPy's way for a step that underflows

  double edge(int64_t i) const;
  double centre(int64_t i) const { return (edge(i) + edge(i + 1)) / 2; }
  // The bin of a value in [lo, hi] as NumPy's histogram counts it: edge i <= v < edge i + 1, the
  // last bin closed.
  int64_t bin_of(double v) const;
  std::vector<double> edges() const;
};

// The histogram of values whose bins are given (in any order), as the step function of its
// cumulative share over the bins' centres.
emd::Steps steps_of(std::vector<int64_t> bins, const UniformBins& b);

// The most bins a histogram is given (2**53): their edges are still told apart by their index's
// double.
constexpr double kMostBins = 9007199254740992.0;

// numpy.histogram_bin_edges(values, bins="auto", range=(lo, hi)) for finite lo <= hi: the values
// outside the range take no part; `values` is reordered.  Where NumPy's rule asks for more than
// kMostBins bins (values a rounding error apart), there are kMostBins.
UniformBins auto_bins(std::vector<double>& values, double lo, double hi);

// --- binning -----------------------------------------------------------------------------------

// The representative value of every bin of `edges` (ascending, distinct): the midpoint of the
// interval pandas' cut labels it with (precision 3, more where edges would coincide, the first
// left edge lowered by one unit of that precision).
std::vector<double> bin_midpoints(const std::vector<double>& edges);

// The bin of each value on right-closed bins (the lowest edge in the first bin), -1 where the
// value is missing; a value below the lowest edge or above the highest lies in the outer bin.
std::vector<int64_t> bin_codes(const double* values, int64_t n, const std::vector<double>& edges);

}  // namespace orvane::privacy::pellow::pellow
