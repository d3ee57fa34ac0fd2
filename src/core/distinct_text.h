// Grouping of a column's texts by equal text: each row's position among the distinct texts, in
// order of first appearance.  Columns of dates and labels repeat a few texts many times, so work
// that is a pure function of one text (parsing, hashing into categories) is done once per
// distinct text and spread back over the rows.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvane::core {

namespace py = pybind11;

// A text as its bytes and its width in bytes per character: CPython keeps every str in the
// narrowest width that holds it, so two str are equal exactly when width and bytes are.  UTF-8
// views have width 1.
struct TextKey {
  const char* data = nullptr;
  size_t size = 0;
  int width = 1;
};

struct TextGroups {
  std::vector<int64_t> codes;       // per row: the index of its text among the distinct ones; -1 when missing
  std::vector<int64_t> first_rows;  // per distinct text: the row where it first appears
  int64_t missing = 0;
};

namespace detail {
inline uint64_t text_hash(const TextKey& k) {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(k.width);
  for (size_t i = 0; i < k.size; ++i) {
    h ^= static_cast<unsigned char>(k.data[i]);
    h *= 1099511628211ULL;
  }
  return h ^ (h >> 29);
}
inline bool text_equal(const TextKey& a, const TextKey& b) {
  return a.width == b.width && a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}
}  // namespace detail

// Groups rows 0..n-1 by the text `key(i, &k)` gives (it returns false for a missing row).  When
// `check_rows` > 0 and, after that many rows, more than `max_share` of them were distinct texts,
// gives up and returns false: grouping a column of nearly unique texts costs more than it saves.
// Touches no Python object: the caller decides whether the GIL may be released around it.
template <class Key>
bool group_texts(int64_t n, Key key, TextGroups& out, int64_t check_rows = 0, double max_share = 1.0) {
  out.codes.assign(static_cast<size_t>(n), -1);
  out.first_rows.clear();
  out.missing = 0;
  std::vector<TextKey> keys;      // of the distinct texts
  std::vector<uint64_t> hashes;   // of the distinct texts
  size_t capacity = 1024;
  std::vector<int64_t> slots(capacity, -1);
  auto find = [&](const TextKey& k, uint64_t h) {
    size_t s = h & (capacity - 1);
    while (slots[s] >= 0 && !(hashes[slots[s]] == h && detail::text_equal(keys[slots[s]], k))) {
      s = (s + 1) & (capacity - 1);
    }
    return s;
  };
  // A text seen at the same address is the same text (the same str object, or a view into it):
  // a small table by address spares most rows of a column of few objects the hashing.
  constexpr size_t kRecent = 256;
  const char* recent_data[kRecent] = {};
  int64_t recent_code[kRecent];
  for (int64_t i = 0; i < n; ++i) {
    if (check_rows > 0 && i == check_rows &&
        static_cast<double>(out.first_rows.size()) > max_share * static_cast<double>(check_rows)) {
      return false;
    }
    TextKey k;
    if (!key(i, &k)) {
      ++out.missing;
      continue;
    }
    const size_t r = (reinterpret_cast<uintptr_t>(k.data) >> 4) & (kRecent - 1);
    if (recent_data[r] == k.data && k.data != nullptr) {
      const TextKey& seen = keys[recent_code[r]];
      if (seen.size == k.size && seen.width == k.width) {
        out.codes[i] = recent_code[r];
        continue;
      }
    }
    uint64_t h = detail::text_hash(k);
    size_t s = find(k, h);
    if (slots[s] < 0) {
      slots[s] = static_cast<int64_t>(keys.size());
      keys.push_back(k);
      hashes.push_back(h);
      out.first_rows.push_back(i);
      if (2 * keys.size() > capacity) {
        capacity <<= 1;
        slots.assign(capacity, -1);
        for (size_t j = 0; j < keys.size(); ++j) slots[find(keys[j], hashes[j])] = static_cast<int64_t>(j);
        s = find(k, h);
      }
    }
    out.codes[i] = slots[s];
    recent_data[r] = k.data;
    recent_code[r] = slots[s];
  }
  return true;
}

// The texts grouped, for a list of UTF-8 views (none missing).
inline bool group_views(const std::vector<std::string_view>& texts, TextGroups& out, int64_t check_rows = 0,
                        double max_share = 1.0) {
  return group_texts(
      static_cast<int64_t>(texts.size()),
      [&](int64_t i, TextKey* k) {
        k->data = texts[i].data();
        k->size = texts[i].size();
        return true;
      },
      out, check_rows, max_share);
}

namespace detail {
// Dense ids, in order of first insertion, for keys of two 64-bit words: an open-addressing table
// (the hashing of grouping without a node allocation per key).
class PairIds {
 public:
  PairIds() : slots_(1024) {}

  // The id of (a, b), a new one when the key was not seen; `added` says which.
  int64_t id(uint64_t a, uint64_t b, bool* added) {
    Slot& slot = find(slots_, a, b);
    *added = slot.id < 0;
    if (*added) {
      slot = {a, b, size_++};
      if (2 * static_cast<size_t>(size_) > slots_.size()) grow();
    }
    return *added ? size_ - 1 : slot.id;
  }

 private:
  // The key beside its id, so that a lookup reads one place of memory.
  struct Slot {
    uint64_t a = 0, b = 0;
    int64_t id = -1;
  };
  static Slot& find(std::vector<Slot>& slots, uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    const size_t mask = slots.size() - 1;
    size_t s = h & mask;
    while (slots[s].id >= 0 && !(slots[s].a == a && slots[s].b == b)) s = (s + 1) & mask;
    return slots[s];
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (const Slot& slot : slots_) {
      if (slot.id >= 0) find(bigger, slot.a, slot.b) = slot;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half taken
  int64_t size_ = 0;
};
}  // namespace detail

// Whether grouping should stop at row `i`: at the tenth of the rows (and past kGroupCheck rows),
// more than kUngroupedShare of the rows seen that are not missing began a group of their own, so
// grouping costs more than it saves.
constexpr int64_t kGroupCheck = 2000;
constexpr double kUngroupedShare = 0.9;
inline bool too_varied(int64_t i, int64_t n, const TextGroups& seen) {
  return n >= 10 * kGroupCheck && i == n / 10 &&
         static_cast<double>(seen.first_rows.size()) >
             kUngroupedShare * static_cast<double>(i - seen.missing);
}

// Every row its own group (missing rows, where `present` says so, none): for values too varied
// to gain from grouping.
template <class Present>
void ungrouped(int64_t n, Present present, TextGroups& out) {
  out.codes.assign(static_cast<size_t>(n), -1);
  out.first_rows.clear();
  out.missing = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!present(i)) {
      ++out.missing;
      continue;
    }
    out.codes[static_cast<size_t>(i)] = static_cast<int64_t>(out.first_rows.size());
    out.first_rows.push_back(i);
  }
}

// Groups rows 0..n-1 of a buffer of 8-byte values by equal bits, in order of first appearance;
// rows where `missing(value)` get the code -1.  Equal bits, not equal numbers: -0.0 and 0.0 are
// told apart, as their texts are.  A long column whose values are nearly all different is left
// ungrouped (each row its own group, so groups may share a value).  Touches no Python object.
template <class T, class Missing>
void group_values(const T* data, int64_t n, Missing missing, TextGroups& out) {
  static_assert(sizeof(T) == sizeof(uint64_t), "8-byte values");
  out.codes.assign(static_cast<size_t>(n), -1);
  out.first_rows.clear();
  out.missing = 0;
  detail::PairIds ids;
  for (int64_t i = 0; i < n; ++i) {
    if (too_varied(i, n, out)) {
      ungrouped(n, [&](int64_t r) { return !missing(data[r]); }, out);
      return;
    }
    if (missing(data[i])) {
      ++out.missing;
      continue;
    }
    uint64_t bits;
    std::memcpy(&bits, &data[i], sizeof bits);
    bool added = false;
    out.codes[static_cast<size_t>(i)] = ids.id(bits, 0, &added);
    if (added) out.first_rows.push_back(i);
  }
}

// Rows grouped by the tuple of their codes in several columns of codes of one length (-1 counts
// as a code like any other here): `codes` gives each row its tuple's index, in order of first
// appearance, and `first_rows` the row where each tuple first appears, whose codes are the
// tuple's.  Tuples of a long column nearly all different are left ungrouped, as values are.
// Touches no Python object.
inline TextGroups group_code_tuples(const std::vector<const std::vector<int64_t>*>& columns, int64_t n) {
  TextGroups out;
  out.codes.assign(static_cast<size_t>(n), 0);
  if (n > 0) out.first_rows.push_back(0);
  // Column by column, the tuple so far and the next code make the next tuple; new tuples are
  // numbered as rows reach them, so the codes stay in order of first appearance.
  for (const std::vector<int64_t>* column : columns) {
    detail::PairIds ids;
    out.first_rows.clear();
    for (int64_t i = 0; i < n; ++i) {
      if (too_varied(i, n, out)) {
        ungrouped(n, [](int64_t) { return true; }, out);
        return out;
      }
      int64_t& code = out.codes[static_cast<size_t>(i)];
      bool added = false;
      code = ids.id(static_cast<uint64_t>(code), static_cast<uint64_t>((*column)[static_cast<size_t>(i)]), &added);
      if (added) out.first_rows.push_back(i);
    }
  }
  return out;
}

// An object array whose every value is an exact str or a missing marker (core/missing.h),
// grouped by text without the GIL; false, with `out` unspecified, when a value is of
// another kind or when the grouping gave up (see group_texts).  Keeps nothing: the caller holds
// the array.
bool group_str_objects(const py::array& objects, TextGroups& out, int64_t check_rows = 0, double max_share = 1.0);

// Whether every value of the object array is an exact str or a missing marker, and how many
// are missing (pandas' isna of such a column).
bool count_missing_str_objects(const py::array& objects, int64_t* missing);

// pandas' isna of such an array as a NumPy bool array; nothing (a null object) when a value is
// of another kind.
py::object isna_str_objects(const py::array& objects);

// A new object array of the first object of each distinct text.
py::array first_objects(const py::array& objects, const TextGroups& groups);

}  // namespace orvane::core
