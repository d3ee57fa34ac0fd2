// A monotone map of generated numbers onto a column's training shape.  Generators trained on a
// squared or Gaussian loss give a number's conditional mean, which pulls generated values towards
// the middle and cuts the tails; the map reads a value's place among sorted reference values (what
// the generator gives for that column) at the same share of the column's sorted training values.
// Values keep their order, so whatever depends on their order (rows of a frame, steps of a
// series) stays.  No Python and no libtorch: the tabular engine and the sequence synthesizers
// share it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::core {

class NumberMap {
 public:
  // `reference` and `target` sorted ascending, finite, at least one value each.
  NumberMap(std::vector<float> reference, std::vector<float> target);

  // `x` (finite) at its share among the references (linear between neighbours, clamped to the
  // ends), read at the same share of the targets (linear between neighbours).
  float operator()(float x) const;
  // Every finite value of `v` mapped in place; NaN and infinities stay as they are.
  void apply(float* v, int64_t n) const;

  const std::vector<float>& reference() const { return reference_; }
  const std::vector<float>& target() const { return target_; }

 private:
  std::vector<float> reference_, target_;
  // Where a search among the references starts: for each of as many even steps between the first
  // and the last reference, the last reference at or below the step's start (a binary search
  // takes a dozen dependent steps per number, and a frame of many numbers draws millions).
  std::vector<int32_t> guide_;
  double low_ = 0.0, scale_ = 0.0;
};

// The finite values of `values`, sorted; at most `count` of them (count >= 2), taken at even
// ranks with the smallest and the largest always among them.
std::vector<float> sorted_finite(const float* values, int64_t n, int64_t count);

}  // namespace orvane::core
