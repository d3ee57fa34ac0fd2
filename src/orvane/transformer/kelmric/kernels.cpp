/*
 * Computes per-row and per-category results from plain arrays of codes and values. The row links
 * made by `entities` are what the difference and transition loops take as `previous`, so those
 * loops look up one earlier row instead of searching for it. Combining codes and numbering
 * transitions both rely on a hash map from a pair of codes to a dense id. Nothing is shared
 * between calls: each function returns fresh vectors, and the caller vouches for the array
 * lengths. The variants for nanoseconds test for kNaT explicitly, since an integer marker does not
 * spread through arithmetic as NaN does.
 */
#include "orvane/transformer/kelmric/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace orvane::transformer::kelmric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The standard library has no hash for std::pair. The mixing depends on order, so (1, 2) and (2,
// 1) normally land apart; a collision costs only time, because the map still compares the pairs
// themselves.
struct PairHash {
  size_t operator()(const std::pair<int64_t, int64_t>& p) const {
    uint64_t h = static_cast<uint64_t>(p.first) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<uint64_t>(p.second) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// The position of each requested category, looked up by value (categories are whole numbers
// held as floats; NaN is no category).
std::unordered_map<double, int64_t> positions_of(const std::vector<double>& requested) {
  // emplace keeps the first position of a category: for 2, 3, 2 the map holds 2 at 0 and 3 at 1,
  // and position 2 receives no rows, so its mean stays missing.
  std::unordered_map<double, int64_t> out;
  for (size_t i = 0; i < requested.size(); ++i) {
    if (!std::isnan(requested[i])) out.emplace(requested[i], static_cast<int64_t>(i));
  }
  return out;
}

}  // namespace

// Codes 0, 1, 0, -1, 0 give previous rows -1, -1, 0, -1, 2, row counts 3 and 1, and first rows 0
// and 1. The largest code sets the number of entities, so a code that is skipped keeps a count of
// 0 and a first row of -1.
Entities entities(const int64_t* codes, int64_t n) {
  Entities e;
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) k = std::max(k, codes[i] + 1);
  e.rows_of.assign(static_cast<size_t>(k), 0);
  e.first.assign(static_cast<size_t>(k), -1);
  e.previous.assign(static_cast<size_t>(n), -1);
  std::vector<int64_t> last(static_cast<size_t>(k), -1);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = codes[i];
    if (c < 0) continue;
    // `last` has to be read before this row replaces it, or the row would become its own
    // predecessor.
    e.previous[i] = last[c];
    if (last[c] < 0) e.first[c] = i;
    last[c] = i;
    ++e.rows_of[c];
  }
  return e;
}

std::vector<double> differences(const double* x, const std::vector<int64_t>& previous) {
  std::vector<double> out(previous.size(), kNaN);
  for (size_t i = 0; i < previous.size(); ++i) {
    // A missing operand needs no test, as NaN passes through the subtraction.
    if (previous[i] >= 0) out[i] = x[i] - x[previous[i]];
  }
  return out;
}

std::vector<int64_t> differences_ns(const int64_t* x, const std::vector<int64_t>& previous) {
  std::vector<int64_t> out(previous.size(), kNaT);
  for (size_t i = 0; i < previous.size(); ++i) {
    const int64_t p = previous[i];
    // kNaT is an ordinary integer to the processor; subtracting it would give a meaningless span
    // or overflow.
    if (p >= 0 && x[i] != kNaT && x[p] != kNaT) out[i] = x[i] - x[p];
  }
  return out;
}

// Within one entity, codes 0, 1, 0, 1 form the pairs (-1, 0), (0, 1), (1, 0), (0, 1), so the rows
// get pairs 0, 1, 2, 1 and, with nothing missing, the table rows are 1 and 2. Codes must not be
// negative, since they index `missing`.
Transitions transitions(const int64_t* codes, const std::vector<uint8_t>& missing,
                        const std::vector<int64_t>& previous) {
  Transitions t;
  const size_t n = previous.size();
  t.pair_of_row.assign(n, -1);
  std::unordered_map<std::pair<int64_t, int64_t>, int64_t, PairHash> ids;
  for (size_t i = 0; i < n; ++i) {
    const int64_t prev = previous[i] >= 0 ? codes[previous[i]] : -1;
    const int64_t cur = codes[i];
    auto [it, added] = ids.emplace(std::make_pair(prev, cur), static_cast<int64_t>(t.previous.size()));
    if (added) {
      t.previous.push_back(prev);
      t.current.push_back(cur);
      // The test for a previous code comes first because -1 must not index `missing`.
      if (prev >= 0 && !missing[prev] && !missing[cur]) t.table_rows.push_back(static_cast<int64_t>(i));
    }
    t.pair_of_row[i] = it->second;
  }
  return t;
}

// A -1 is an ordinary half of a pair: a = 0, 0, -1, -1 with b = 0, 1, 0, 0 gives codes 0, 1, 2, 2
// and first rows 0, 1, 2.
Combined combine(const int64_t* a, const int64_t* b, int64_t n) {
  Combined c;
  c.codes.assign(static_cast<size_t>(n), -1);
  std::unordered_map<std::pair<int64_t, int64_t>, int64_t, PairHash> ids;
  for (int64_t i = 0; i < n; ++i) {
    auto [it, added] = ids.emplace(std::make_pair(a[i], b[i]), static_cast<int64_t>(c.first_rows.size()));
    if (added) c.first_rows.push_back(i);
    c.codes[i] = it->second;
  }
  return c;
}

// Categories 1, 1, 2 with values 10, NaN, 5 and requested 2, 7, 1 give 5, NaN, 10. A NaN category
// matches nothing, as NaN equals no key.
std::vector<double> means_by_category(const double* categories, const double* x, int64_t n,
                                      const std::vector<double>& requested) {
  const auto where = positions_of(requested);
  std::vector<double> sum(requested.size(), 0.0);
  std::vector<int64_t> count(requested.size(), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    auto it = where.find(categories[i]);
    if (it == where.end()) continue;
    sum[it->second] += x[i];
    ++count[it->second];
  }
  std::vector<double> out(requested.size(), kNaN);
  for (size_t j = 0; j < requested.size(); ++j) {
    if (count[j] > 0) out[j] = sum[j] / static_cast<double>(count[j]);
  }
  return out;
}

// Summed as offsets from the first value seen, in long double: nanoseconds since the epoch are
// too large for their sum to fit int64, and a plain double would lose the nanoseconds.
std::vector<int64_t> means_by_category_ns(const double* categories, const int64_t* x, int64_t n,
                                          const std::vector<double>& requested) {
  const auto where = positions_of(requested);
  std::vector<long double> sum(requested.size(), 0.0L);
  std::vector<int64_t> count(requested.size(), 0);
  std::vector<int64_t> base(requested.size(), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] == kNaT) continue;
    auto it = where.find(categories[i]);
    if (it == where.end()) continue;
    const int64_t j = it->second;
    // The first value counted becomes the base, so its own offset is 0 and later offsets may be
    // negative.
    if (count[j] == 0) base[j] = x[i];
    sum[j] += static_cast<long double>(x[i] - base[j]);
    ++count[j];
  }
  std::vector<int64_t> out(requested.size(), kNaT);
  for (size_t j = 0; j < requested.size(); ++j) {
    // Halves round away from zero: offsets 0 and 1 average 0.5, which puts the mean one nanosecond
    // above the base.
    if (count[j] > 0) out[j] = base[j] + static_cast<int64_t>(std::llroundl(sum[j] / count[j]));
  }
  return out;
}

// Groups 0, 1, 0, 0 with values 1, 5, NaN, 2 give 1, 5, NaN, 3: the gap stays visible in its own
// row and does not reset the total.
std::vector<double> running_sums(const int64_t* groups, const double* x, int64_t n) {
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) k = std::max(k, groups[i] + 1);
  std::vector<double> total(static_cast<size_t>(k), 0.0);
  std::vector<double> out(static_cast<size_t>(n), kNaN);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t g = groups[i];
    if (g < 0 || std::isnan(x[i])) continue;
    total[g] += x[i];
    out[i] = total[g];
  }
  return out;
}

// Totals are kept as integers and so stay exact to the nanosecond; a group's total has to fit
// int64, about 292 years.
std::vector<int64_t> running_sums_ns(const int64_t* groups, const int64_t* x, int64_t n) {
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) k = std::max(k, groups[i] + 1);
  std::vector<int64_t> total(static_cast<size_t>(k), 0);
  std::vector<int64_t> out(static_cast<size_t>(n), kNaT);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t g = groups[i];
    if (g < 0 || x[i] == kNaT) continue;
    total[g] += x[i];
    out[i] = total[g];
  }
  return out;
}

}  // namespace orvane::transformer::kelmric
