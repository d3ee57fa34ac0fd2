// Grouping rows by their key codes: the codes are folded into one number per row, column by
// column; where the next fold could overflow, the numbers so far are replaced by their ranks
// (which keeps their order), so the fold always fits.  One sort then lines the groups up.
#include <algorithm>
#include <limits>
#include <utility>

#include "orvane/privacy/pellow/pellow/kernels.h"

namespace orvane::privacy::pellow::pellow {
namespace {

// The ranks of the values among the distinct values of `folded` (at the given rows), and their
// number.
uint64_t to_ranks(std::vector<uint64_t>& folded, const std::vector<int64_t>& rows) {
  std::vector<uint64_t> distinct;
  distinct.reserve(rows.size());
  for (int64_t r : rows) distinct.push_back(folded[r]);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (int64_t r : rows) folded[r] = std::lower_bound(distinct.begin(), distinct.end(), folded[r]) - distinct.begin();
  return distinct.size();
}

}  // namespace

Groups group_rows(const std::vector<KeyCodes>& keys, int64_t n) {
  std::vector<int64_t> rows;
  rows.reserve(n);
  for (int64_t r = 0; r < n; ++r) {
    bool present = true;
    for (const KeyCodes& k : keys) present = present && k.codes[r] >= 0;
    if (present) rows.push_back(r);
  }
  std::vector<uint64_t> folded(n, 0);
  uint64_t span = 1;
  for (const KeyCodes& k : keys) {
    const uint64_t size = std::max<int64_t>(k.size, 1);
    if (span > std::numeric_limits<uint64_t>::max() / size) span = to_ranks(folded, rows);
    for (int64_t r : rows) folded[r] = folded[r] * size + static_cast<uint64_t>(k.codes[r]);
    span *= size;
  }
  std::vector<std::pair<uint64_t, int64_t>> order;
  order.reserve(rows.size());
  for (int64_t r : rows) order.emplace_back(folded[r], r);
  std::sort(order.begin(), order.end());
  Groups g;
  g.rows.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) g.starts.push_back(static_cast<int64_t>(i));
    g.rows.push_back(order[i].second);
  }
  g.starts.push_back(static_cast<int64_t>(order.size()));
  return g;
}

}  // namespace orvane::privacy::pellow::pellow
