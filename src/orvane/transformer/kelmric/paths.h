// Paths through category transitions, natively: a path is a list of row numbers (-1 the filler)
// with the category code it begins at and the one it ends at (-1 missing).  The join extends each
// path of one set by every path of another that begins where it ends, in the order of a full outer
// join by category (categories ascending, a missing category never matching, its rows last), and
// drops every combination that would pass through a row twice.  No Python object is touched.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace orvane::transformer::kelmric {

struct Paths {
  std::vector<int64_t> offsets{0};  // path i holds entries[offsets[i] .. offsets[i+1])
  std::vector<int64_t> entries;
  std::vector<int64_t> left, right;                // category codes, -1 missing
  std::vector<int64_t> left_source, right_source;  // the source row whose category it is, -1 none
  std::vector<int64_t> labels;                     // the path's position in the join that made it
  std::vector<uint8_t> distinct;                   // no entry repeats
  std::vector<uint8_t> filler;                     // holds -1

  int64_t size() const { return static_cast<int64_t>(left.size()); }
  int64_t length(int64_t i) const { return offsets[i + 1] - offsets[i]; }
  // The rows a path passes through: the filler is none (a valid path holds at most one).
  int64_t rows(int64_t i) const { return length(i) - filler[i]; }
  const int64_t* begin(int64_t i) const { return entries.data() + offsets[i]; }
  // Appends a path read from elsewhere; its flags are computed here.
  void add(const int64_t* first, int64_t count, int64_t l, int64_t r, int64_t ls, int64_t rs, int64_t label);
};

// The one-entry paths whose entries are all different: the path holding each entry, so that a
// join with them counts the combinations passing through a row twice without listing them.
struct SingletonIndex {
  bool usable = false;
  std::unordered_map<int64_t, int64_t> path_of_entry;
};
SingletonIndex singleton_index(const Paths& p);

// The paths of a set by category code: those of code k are members[start[k] .. start[k+1]), in
// order; those of a missing code are `missing`.  A search that joins with one set many times
// groups it once.
struct Groups {
  std::vector<int64_t> start;
  std::vector<int64_t> members;
  std::vector<int64_t> missing;
};
Groups group_by(const std::vector<int64_t>& codes, int64_t keys);

// Every path of the join of `l` and `r` over category codes 0 .. keys-1, with the position it had
// among all combinations (those dropped included).
Paths join_all(const Paths& l, const Paths& r, int64_t keys);

// What a search keeps of a join: how many paths it holds, the most rows a path of it passes
// through (-1 when it holds none; the filler is no row, so a path that can still be extended is
// not outranked by one that ends in a filler) and the first `keep` paths of that many rows, in
// join order.  The paths that are not kept are counted, never listed.
struct Best {
  int64_t count = 0;
  int64_t longest = -1;
  Paths kept;
};
Best join_best(const Paths& l, const Paths& r, int64_t keys, int64_t keep, const Groups& l_by_right,
               const Groups& r_by_left, const SingletonIndex& r_singles);

}  // namespace orvane::transformer::kelmric
