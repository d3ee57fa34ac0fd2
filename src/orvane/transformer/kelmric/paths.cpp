/*
 * Joins two sets of paths wherever the right category of a left path equals the left category of a
 * right path, and drops combinations that would pass through an entry twice. Paths are first
 * bucketed by category; those without a partner are kept with the filler -1 in place of the other
 * side. `join_all` lists every result, while `join_best` counts them, finds the greatest length
 * and only then lists up to `keep` paths of that length. Both walk categories and members in the
 * same order and number every candidate, rejected ones included, so a label means the same
 * combination in either.
 */
#include "orvane/transformer/kelmric/paths.h"

#include <algorithm>

namespace orvane::transformer::kelmric {

namespace {

// Beyond this many combinations of one category, a join with one-entry paths counts them through
// the singleton index instead of trying each.
constexpr int64_t kTryEach = int64_t{1} << 16;

std::vector<int64_t> sorted_entries(const Paths& p, int64_t i) {
  // The copy is sorted, not the path itself, whose entry order is its meaning.
  std::vector<int64_t> out(p.begin(i), p.begin(i) + p.length(i));
  std::sort(out.begin(), out.end());
  return out;
}

bool holds(const std::vector<int64_t>& sorted, int64_t x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

// Whether path b of `r` shares no entry with the path whose sorted entries are `l_sorted` (the
// filler counts as an entry: two fillers are a repetition too).
bool disjoint(const Paths& r, int64_t b, const std::vector<int64_t>& l_sorted) {
  const int64_t* e = r.begin(b);
  for (int64_t j = 0; j < r.length(b); ++j) {
    if (holds(l_sorted, e[j])) return false;
  }
  return true;
}

// A path that found no partner gets the filler: it must not hold one already.
bool alone_valid(const Paths& p, int64_t i) { return p.distinct[i] && !p.filler[i]; }

// After the path's entries were appended: its end closes it.
void push(Paths& out, int64_t l, int64_t r, int64_t ls, int64_t rs, int64_t label, bool filler) {
  out.offsets.push_back(static_cast<int64_t>(out.entries.size()));
  out.left.push_back(l);
  out.right.push_back(r);
  out.left_source.push_back(ls);
  out.right_source.push_back(rs);
  out.labels.push_back(label);
  // Callers append only what they have checked: halves that are distinct and disjoint, or a lone
  // path that passed alone_valid. The flag is therefore set without another look at the entries.
  out.distinct.push_back(1);
  out.filler.push_back(filler ? 1 : 0);
}

// The category that joined the two disappears and the outer ends remain: 3, 5 from category 0 to 2
// and 7 from 2 to 4 become 3, 5, 7 from 0 to 4.
void append_pair(Paths& out, const Paths& l, int64_t a, const Paths& r, int64_t b, int64_t label) {
  out.entries.insert(out.entries.end(), l.begin(a), l.begin(a) + l.length(a));
  out.entries.insert(out.entries.end(), r.begin(b), r.begin(b) + r.length(b));
  push(out, l.left[a], r.right[b], l.left_source[a], r.right_source[b], label, l.filler[a] || r.filler[b]);
}

// The right end becomes -1, which group_by files under missing. If that end is joined again the
// path finds no partner, and alone_valid turns it away because it already holds the filler.
void append_left_alone(Paths& out, const Paths& l, int64_t a, int64_t label) {
  out.entries.insert(out.entries.end(), l.begin(a), l.begin(a) + l.length(a));
  out.entries.push_back(-1);
  push(out, l.left[a], -1, l.left_source[a], -1, label, true);
}

void append_right_alone(Paths& out, const Paths& r, int64_t b, int64_t label) {
  // The filler goes first here, standing where the left path's entries would have been.
  out.entries.push_back(-1);
  out.entries.insert(out.entries.end(), r.begin(b), r.begin(b) + r.length(b));
  push(out, -1, r.right[b], -1, r.right_source[b], label, true);
}

// The members of code k of a grouping.
struct Range {
  // Points into the grouping's own vector, so the Groups must outlive the range and stay
  // unchanged.
  const int64_t* first;
  int64_t size;
  int64_t operator[](int64_t i) const { return first[i]; }
};
Range members(const Groups& g, int64_t k) {
  return {g.members.data() + g.start[k], g.start[k + 1] - g.start[k]};
}
Range missing(const Groups& g) { return {g.missing.data(), static_cast<int64_t>(g.missing.size())}; }

// Whether the combinations of a category are counted through the singleton index.
bool by_index(const SingletonIndex& singles, const Range& la, const Range& rb) {
  return singles.usable && la.size * rb.size > kTryEach;
}

// The combinations of path a of `l` with the one-entry paths of `r` in category k that pass
// through a row twice: those whose entry lies on path a.
int64_t shared_with_singles(const Paths& l, int64_t a, const Paths& r, int64_t k, const SingletonIndex& singles) {
  // For a path 3, 5, 8 and single entries 5 and 9 in category k the result is 1. The count is
  // right only if path a has no repeated entry, as a repeat would count the same partner twice;
  // join_best skips such paths beforehand.
  int64_t shared = 0;
  const int64_t* e = l.begin(a);
  for (int64_t j = 0; j < l.length(a); ++j) {
    auto it = singles.path_of_entry.find(e[j]);
    if (it != singles.path_of_entry.end() && r.left[it->second] == k) ++shared;
  }
  return shared;
}

}  // namespace

// `first` must not point into this object's own entries, since the insert may move them and
// `first` is read again afterwards.
void Paths::add(const int64_t* first, int64_t count, int64_t l, int64_t r, int64_t ls, int64_t rs, int64_t label) {
  entries.insert(entries.end(), first, first + count);
  std::vector<int64_t> sorted(first, first + count);
  std::sort(sorted.begin(), sorted.end());
  // Sorting brings repeats together: 4, -1, 4 becomes -1, 4, 4, so it is marked as not distinct
  // and as holding the filler. Two fillers count as a repeat as well.
  const bool repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  const bool has_filler = std::binary_search(sorted.begin(), sorted.end(), int64_t{-1});
  offsets.push_back(static_cast<int64_t>(entries.size()));
  left.push_back(l);
  right.push_back(r);
  left_source.push_back(ls);
  right_source.push_back(rs);
  labels.push_back(label);
  distinct.push_back(repeats ? 0 : 1);
  filler.push_back(has_filler ? 1 : 0);
}

// A counting sort. Codes 1, 0, -1, 1 with two keys give starts 0, 1, 3, members 1, 0, 3 and
// missing 2. Codes must be below `keys`. Members keep ascending order within a code, which fixes
// the order and the labels of the joins.
Groups group_by(const std::vector<int64_t>& codes, int64_t keys) {
  Groups g;
  g.start.assign(static_cast<size_t>(keys + 1), 0);
  for (int64_t c : codes) {
    // Counting one slot ahead lets the running sum below turn counts into start positions in
    // place.
    if (c >= 0) ++g.start[c + 1];
  }
  for (int64_t k = 0; k < keys; ++k) g.start[k + 1] += g.start[k];
  g.members.assign(static_cast<size_t>(g.start[keys]), 0);
  // A separate copy of the starts is advanced while filling, so `start` itself stays intact.
  std::vector<int64_t> next(g.start.begin(), g.start.end() - 1);
  for (size_t i = 0; i < codes.size(); ++i) {
    const int64_t c = codes[i];
    if (c >= 0) g.members[next[c]++] = static_cast<int64_t>(i);
    else g.missing.push_back(static_cast<int64_t>(i));
  }
  return g;
}

SingletonIndex singleton_index(const Paths& p) {
  SingletonIndex s;
  s.path_of_entry.reserve(static_cast<size_t>(p.size()));
  for (int64_t i = 0; i < p.size(); ++i) {
    // One path that is longer, holds the filler or repeats an entry makes the whole index
    // unusable, even if the repeat is in another category, because the map has room for one path
    // per entry. The length is tested first so that the entry is read only where there is exactly
    // one.
    if (p.length(i) != 1 || p.filler[i] || !s.path_of_entry.emplace(*p.begin(i), i).second) {
      s.path_of_entry.clear();
      return s;
    }
  }
  s.usable = true;
  return s;
}

Paths join_all(const Paths& l, const Paths& r, int64_t keys) {
  const Groups gl = group_by(l.right, keys), gr = group_by(r.left, keys);
  Paths out;
  // The label of the next candidate. It advances for rejected candidates too: two left and three
  // right paths in a category use up six labels however many survive.
  int64_t pos = 0;
  auto alone = [&](const Range& la, const Range& rb) {
    for (int64_t i = 0; i < la.size; ++i, ++pos) {
      if (alone_valid(l, la[i])) append_left_alone(out, l, la[i], pos);
    }
    for (int64_t i = 0; i < rb.size; ++i, ++pos) {
      if (alone_valid(r, rb[i])) append_right_alone(out, r, rb[i], pos);
    }
  };
  for (int64_t k = 0; k < keys; ++k) {
    const Range la = members(gl, k), rb = members(gr, k);
    if (la.size == 0 || rb.size == 0) {
      alone(la, rb);
      continue;
    }
    for (int64_t i = 0; i < la.size; ++i) {
      const int64_t a = la[i];
      // Sorted once per left path and reused against every right path of the category.
      const std::vector<int64_t> ls = sorted_entries(l, a);
      for (int64_t j = 0; j < rb.size; ++j, ++pos) {
        const int64_t b = rb[j];
        if (l.distinct[a] && r.distinct[b] && disjoint(r, b, ls)) append_pair(out, l, a, r, b, pos);
      }
    }
  }
  // Paths with a missing category come last and are not matched with each other: missing does not
  // equal missing.
  alone(missing(gl), missing(gr));
  return out;
}

// `gl` must group l.right and `gr` r.left by the same keys, as in join_all, and `singles` must be
// the index of `r`. The count covers valid results of every length, not just the kept ones.
Best join_best(const Paths& l, const Paths& r, int64_t keys, int64_t keep, const Groups& gl,
               const Groups& gr, const SingletonIndex& singles) {
  Best best;
  auto seen = [&](int64_t length, int64_t times) {
    best.count += times;
    // A left path whose partners were all ruled out adds nothing and must not raise the greatest
    // length.
    if (times > 0) best.longest = std::max(best.longest, length);
  };
  auto count_alone = [&](const Paths& p, const Range& g) {
    for (int64_t i = 0; i < g.size; ++i) {
      if (alone_valid(p, g[i])) seen(p.rows(g[i]), 1);
    }
  };
  for (int64_t k = 0; k < keys; ++k) {
    const Range la = members(gl, k), rb = members(gr, k);
    if (la.size == 0 || rb.size == 0) {
      count_alone(l, la);
      count_alone(r, rb);
      continue;
    }
    const bool indexed = by_index(singles, la, rb);
    for (int64_t i = 0; i < la.size; ++i) {
      const int64_t a = la[i];
      if (!l.distinct[a]) continue;
      if (indexed) {
        // Each partner adds one row, so all combinations of path a have the same length and can be
        // counted at once: 100000 partners of which 2 lie on the path make 99998.
        seen(l.rows(a) + 1, rb.size - shared_with_singles(l, a, r, k, singles));
        continue;
      }
      const std::vector<int64_t> ls = sorted_entries(l, a);
      for (int64_t j = 0; j < rb.size; ++j) {
        const int64_t b = rb[j];
        if (r.distinct[b] && disjoint(r, b, ls)) seen(l.rows(a) + r.rows(b), 1);
      }
    }
  }
  count_alone(l, missing(gl));
  count_alone(r, missing(gr));
  // No valid combination was seen, so there is nothing to list.
  if (best.longest < 0) return best;

  // The kept paths, in join order: only now are any of them listed.
  Paths& out = best.kept;
  const int64_t longest = best.longest;
  int64_t pos = 0;
  auto full = [&] { return out.size() >= keep; };
  auto keep_alone = [&](const Range& la, const Range& rb) {
    for (int64_t i = 0; i < la.size && !full(); ++i) {
      // The label is computed from the index instead of counted, because invalid and shorter paths
      // are passed over but still own a label.
      if (alone_valid(l, la[i]) && l.rows(la[i]) == longest) append_left_alone(out, l, la[i], pos + i);
    }
    pos += la.size;
    for (int64_t i = 0; i < rb.size && !full(); ++i) {
      if (alone_valid(r, rb[i]) && r.rows(rb[i]) == longest) append_right_alone(out, r, rb[i], pos + i);
    }
    pos += rb.size;
  };
  for (int64_t k = 0; k < keys && !full(); ++k) {
    const Range la = members(gl, k), rb = members(gr, k);
    if (la.size == 0 || rb.size == 0) {
      keep_alone(la, rb);
      continue;
    }
    const bool indexed = by_index(singles, la, rb);
    for (int64_t i = 0; i < la.size && !full(); ++i) {
      const int64_t a = la[i];
      // Skips left paths that cannot reach the greatest length before paying for the sort: with
      // single entries only a path exactly one row short can, otherwise one already that long has
      // no room for a partner's row.
      if (!l.distinct[a] || (indexed ? l.rows(a) + 1 != longest : l.rows(a) >= longest)) continue;
      const std::vector<int64_t> ls = sorted_entries(l, a);
      for (int64_t j = 0; j < rb.size && !full(); ++j) {
        const int64_t b = rb[j];
        if (l.rows(a) + r.rows(b) == longest && r.distinct[b] && disjoint(r, b, ls)) {
          // Matches the one-by-one count in join_all: with 10 labels used and three right paths, i
          // = 1 and j = 2 give 15.
          append_pair(out, l, a, r, b, pos + i * rb.size + j);
        }
      }
    }
    // Advances by the whole category, including the left paths skipped above.
    pos += la.size * rb.size;
  }
  // If the list is not full, the loop went through every category, so `pos` is where join_all
  // would start the missing ones.
  if (!full()) keep_alone(missing(gl), missing(gr));
  return best;
}

}  // namespace orvane::transformer::kelmric
