// The native filter of the sanitizer: each learned column of both binned frames as codes of
// one dictionary, and per combination of columns the synthetic rows whose tuple of codes no
// original row holds.  Nothing here touches a Python object.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace orvane::privacy::sanitizer {

// One learned column of both frames: the original's values numbered 0..cardinality-1, -1 for a
// synthetic value that no original row holds (such a row is new in every combination with it).
struct ColumnCodes {
  std::vector<int32_t> orig;
  std::vector<int32_t> synth;
  int64_t cardinality = 0;
};

// A value as it is compared: a kind and 64 bits.  Values of different kinds never compare equal,
// as Python never finds a number equal to a date-time or a text.
enum class Tag : uint64_t { Missing, Int, Uint, Float, Ticks, Zoned, Span, Text, Absent, Other };

// Dense ids, in order of insertion, for keys of two words: open addressing, at most half full.
class KeyIds {
 public:
  KeyIds() : slots_(1024) {}

  int64_t insert(uint64_t a, uint64_t b) {
    Slot& s = slots_[slot_of(slots_, a, b)];
    if (s.id >= 0) return s.id;
    s = {a, b, size_++};
    if (2 * static_cast<size_t>(size_) > slots_.size()) grow();
    return size_ - 1;
  }
  int64_t find(uint64_t a, uint64_t b) const { return slots_[slot_of(slots_, a, b)].id; }
  int64_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t a = 0, b = 0;
    int64_t id = -1;
  };
  static size_t slot_of(const std::vector<Slot>& slots, uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    const size_t mask = slots.size() - 1;
    size_t i = h & mask;
    while (slots[i].id >= 0 && !(slots[i].a == a && slots[i].b == b)) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (const Slot& s : slots_) {
      if (s.id >= 0) bigger[slot_of(bigger, s.a, s.b)] = s;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;
  int64_t size_ = 0;
};

// Marks in `novel` each synthetic row whose tuple over `columns` no original row holds; rows
// already marked are left as they are (and skipped).  The tuple is packed into one number as a
// mixed-radix numeral over the columns' cardinalities; where the next column would overflow it,
// the original's tuples so far are renumbered densely first (the synthetic ones looked up, and
// marked where absent), so any number of columns is compared exactly.
void mark_novel(const std::vector<const ColumnCodes*>& columns, std::vector<uint8_t>& novel);

// The synthetic rows new in at least one of `combinations` (each a list of column positions),
// the combinations spread over threads.
std::vector<uint8_t> novel_rows(const std::vector<ColumnCodes>& columns,
                                const std::vector<std::vector<int>>& combinations, int64_t synth_rows);

}  // namespace orvane::privacy::sanitizer
