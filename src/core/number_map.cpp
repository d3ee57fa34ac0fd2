/*
 * Carries a number from its place in one sorted sample to the same relative place in another. The
 * constructor takes over both lists and prepares a table of search starts; the call operator uses
 * that table to find the two references around a value, turns them into a fractional position and
 * interpolates between two targets. apply does this over an array in place, and sorted_finite
 * produces lists in the order the constructor relies on.
 */
#include "core/number_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/kernel_error.h"

namespace orvane::core {

NumberMap::NumberMap(std::vector<float> reference, std::vector<float> target)
    : reference_(std::move(reference)), target_(std::move(target)) {
  // Every number is read at the ends of both lists.
  if (reference_.empty() || target_.empty()) {
    throw ValueError("a number map needs at least one reference and one target value");
  }
  const float* r = reference_.data();
  const int64_t k = static_cast<int64_t>(reference_.size());
  // With one reference, or all of them equal, the guide stays empty. The call operator never reads
  // it then, because its first two branches already catch every x.
  if (k > 0 && r[k - 1] > r[0]) {
    low_ = r[0];
    scale_ = static_cast<double>(k) / (static_cast<double>(r[k - 1]) - r[0]);
    guide_.resize(static_cast<size_t>(k));
    int64_t i = 0;
    // Bucket starts only rise, so `i` never moves back and one pass fills the table. References 0,
    // 1, 10 give starts 0, 3.33 and 6.67, and the guide 0, 1, 1.
    for (int64_t b = 0; b < k; ++b) {
      const double start = low_ + static_cast<double>(b) / scale_;
      while (i + 1 < k && r[i + 1] <= start) ++i;
      guide_[static_cast<size_t>(b)] = static_cast<int32_t>(i);
    }
  }
}

float NumberMap::operator()(float x) const {
  const float* reference = reference_.data();
  const float* target = target_.data();
  const int64_t k = static_cast<int64_t>(reference_.size()), m = static_cast<int64_t>(target_.size());
  double at;  // x's place among the references, 0 .. k - 1
  // The negated comparison also catches NaN, which would otherwise reach the bucket computation as
  // an invalid index.
  if (!(x > reference[0])) {
    at = 0.0;
  } else if (!(x < reference[k - 1])) {
    at = static_cast<double>(k - 1);
  } else {
    // The last reference at or below x: reference[0] < x < reference[k - 1] bounds both scans.
    const int64_t bucket = std::min<int64_t>(k - 1, static_cast<int64_t>((static_cast<double>(x) - low_) * scale_));
    // Rounding in the bucket can start the search slightly too far on, hence a scan in both
    // directions.
    int64_t lo = guide_[static_cast<size_t>(bucket)];
    while (reference[lo + 1] <= x) ++lo;
    while (reference[lo] > x) --lo;
    const int64_t hi = lo + 1;
    const double span = static_cast<double>(reference[hi]) - reference[lo];
    at = static_cast<double>(lo) + (span > 0.0 ? (static_cast<double>(x) - reference[lo]) / span : 0.0);
  }
  // A position counts as the middle of its 1/k share. With k = 4 and m = 2, position 1 gives 1.5 /
  // 4 * 2 - 0.5 = 0.25, a quarter of the way from the first target to the second; position 3 gives
  // 1.25, clamped to 1.
  const double q = std::clamp((at + 0.5) / static_cast<double>(k) * static_cast<double>(m) - 0.5, 0.0,
                              static_cast<double>(m - 1));
  // At the last target b equals a, so nothing is read past the end.
  const int64_t a = static_cast<int64_t>(q), b = std::min(a + 1, m - 1);
  return static_cast<float>(target[a] + (q - static_cast<double>(a)) * (static_cast<double>(target[b]) - target[a]));
}

void NumberMap::apply(float* v, int64_t n) const {
  for (int64_t i = 0; i < n; ++i) {
    if (std::isfinite(v[i])) v[i] = (*this)(v[i]);
  }
}

std::vector<float> sorted_finite(const float* values, int64_t n, int64_t count) {
  std::vector<float> all;
  all.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (std::isfinite(values[i])) all.push_back(values[i]);
  }
  std::sort(all.begin(), all.end());
  const int64_t have = static_cast<int64_t>(all.size());
  if (have <= count) return all;
  std::vector<float> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // With 5 values and a count of 3 the ranks are 0, 2 and 4.
    const int64_t rank = static_cast<int64_t>(std::llround(static_cast<double>(i) * (have - 1) / (count - 1)));
    out[static_cast<size_t>(i)] = all[static_cast<size_t>(rank)];
  }
  return out;
}

}  // namespace orvane::core
