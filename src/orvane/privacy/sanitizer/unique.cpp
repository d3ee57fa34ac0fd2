/*
 * Finds the synthetic rows that are new in at least one combination of columns, working on integer
 * codes alone. novel_rows gives slices of the combinations to threads; mark_novel folds the
 * columns of one combination into a 64-bit key per row and looks each synthetic key up among the
 * original ones. U64Ids is the hash table behind both that last lookup and the renumbering that
 * keeps keys small midway. A flag only ever goes from 0 to 1, so combinations can share one flag
 * vector within a slice and slices can merge in any order.
 */
#include "orvane/privacy/sanitizer/unique.h"

#include <mutex>

#include "core/parallel.h"

namespace orvane::privacy::sanitizer {
namespace {

// Packed keys stay below this bound, so that the empty marker of a set is never a key.
constexpr uint64_t kMaxBound = uint64_t{1} << 62;
constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();

// Dense ids of 64-bit keys below kEmpty.
class U64Ids {
 public:
  explicit U64Ids(size_t expected) {
    // The capacity is a power of two, which the mask in slot needs, and leaves the expected keys
    // at most half the slots: 600 expected keys give 2048.
    size_t capacity = 1024;
    while (capacity < 2 * expected) capacity <<= 1;
    keys_.assign(capacity, kEmpty);
    ids_.assign(capacity, -1);
  }
  int64_t insert(uint64_t key) {
    size_t i = slot(key);
    if (keys_[i] == kEmpty) {
      keys_[i] = key;
      ids_[i] = size_++;
      if (2 * static_cast<size_t>(size_) > keys_.size()) grow();
      // The index i may be stale after grow, so the id comes from size_.
      return size_ - 1;
    }
    return ids_[i];
  }
  int64_t find(uint64_t key) const {
    const size_t i = slot(key);
    return keys_[i] == kEmpty ? -1 : ids_[i];
  }
  int64_t size() const { return size_; }

 private:
  size_t slot(uint64_t key) const {
    uint64_t h = key * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    const size_t mask = keys_.size() - 1;
    // Linear probing ends because at least half the slots stay empty.
    size_t i = h & mask;
    while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<uint64_t> keys;
    std::vector<int64_t> ids;
    keys.swap(keys_);
    ids.swap(ids_);
    keys_.assign(keys.size() * 2, kEmpty);
    ids_.assign(keys.size() * 2, -1);
    for (size_t j = 0; j < keys.size(); ++j) {
      if (keys[j] == kEmpty) continue;
      const size_t i = slot(keys[j]);
      keys_[i] = keys[j];
      ids_[i] = ids[j];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<int64_t> ids_;
  int64_t size_ = 0;
};

}  // namespace

void mark_novel(const std::vector<const ColumnCodes*>& columns, std::vector<uint8_t>& novel) {
  if (columns.empty()) return;
  const size_t n_orig = columns[0]->orig.size();
  const size_t n_synth = novel.size();
  std::vector<uint64_t> orig_key(n_orig, 0), synth_key(n_synth, 0);
  uint64_t bound = 1;
  for (const ColumnCodes* column : columns) {
    const uint64_t radix = column->cardinality > 0 ? static_cast<uint64_t>(column->cardinality) : 1;
    // Dividing the limit keeps the test itself from overflowing. With cardinalities 3 and 4, codes
    // (2, 1) pack to 2 * 4 + 1 = 9, below the bound 12.
    if (bound > kMaxBound / radix) {
      U64Ids ids(n_orig);
      for (uint64_t& k : orig_key) k = static_cast<uint64_t>(ids.insert(k));
      for (size_t i = 0; i < n_synth; ++i) {
        if (novel[i]) continue;
        const int64_t id = ids.find(synth_key[i]);
        if (id < 0) novel[i] = 1;
        // For an absent tuple this stores the cast -1, but the row is marked by now and its key is
        // not read again.
        synth_key[i] = static_cast<uint64_t>(id);
      }
      bound = static_cast<uint64_t>(ids.size() > 0 ? ids.size() : 1);
    }
    for (size_t i = 0; i < n_orig; ++i) orig_key[i] = orig_key[i] * radix + static_cast<uint64_t>(column->orig[i]);
    for (size_t i = 0; i < n_synth; ++i) {
      if (novel[i]) continue;
      const int32_t code = column->synth[i];
      if (code < 0) {
        novel[i] = 1;
        continue;
      }
      synth_key[i] = synth_key[i] * radix + static_cast<uint64_t>(code);
    }
    bound *= radix;
  }
  U64Ids seen(n_orig);
  for (uint64_t k : orig_key) seen.insert(k);
  for (size_t i = 0; i < n_synth; ++i) {
    if (!novel[i] && seen.find(synth_key[i]) < 0) novel[i] = 1;
  }
}

std::vector<uint8_t> novel_rows(const std::vector<ColumnCodes>& columns,
                                const std::vector<std::vector<int>>& combinations, int64_t synth_rows) {
  std::vector<uint8_t> overall(static_cast<size_t>(synth_rows), 0);
  std::mutex merge;
  core::parallel_slices(static_cast<int64_t>(combinations.size()), 1, [&](int64_t begin, int64_t end) {
    std::vector<uint8_t> novel(static_cast<size_t>(synth_rows), 0);
    for (int64_t c = begin; c < end; ++c) {
      std::vector<const ColumnCodes*> picked;
      for (int position : combinations[static_cast<size_t>(c)]) picked.push_back(&columns[static_cast<size_t>(position)]);
      mark_novel(picked, novel);
    }
    std::lock_guard<std::mutex> lock(merge);
    for (size_t i = 0; i < novel.size(); ++i) overall[i] |= novel[i];
  });
  return overall;
}

}  // namespace orvane::privacy::sanitizer
