// The column loops of the difference transformer: entities as integer codes, first differences
// within an entity, transitions between consecutive categories, per-category means and running
// sums.  Plain C++ over native buffers: no Python object is touched, so every loop may run with
// the interpreter lock released.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::transformer::kelmric {

// The value of a missing date-time or time span viewed as int64 (NaT).
constexpr int64_t kNaT = INT64_MIN;

// The entity of every row, given as codes 0 .. k-1 (-1 for a missing identifier).  A row's
// previous row is the last row before it of the same entity; a row of a missing identifier has
// none and is no row's previous one, so no difference or transition spans two entities.
struct Entities {
  std::vector<int64_t> rows_of;   // per code: the number of rows of that entity
  std::vector<int64_t> previous;  // per row: its previous row, or -1
  std::vector<int64_t> first;     // per code: the first row of that entity, in row order of codes
};
Entities entities(const int64_t* codes, int64_t n);

// x[i] - x[previous[i]], NaN where there is no previous row or either value is missing.
std::vector<double> differences(const double* x, const std::vector<int64_t>& previous);
// The same for date-times and time spans as int64 nanoseconds, NaT for missing.
std::vector<int64_t> differences_ns(const int64_t* x, const std::vector<int64_t>& previous);

// Consecutive categories of a column: each row's value is a code 0 .. m-1 (codes that stand for a
// missing value are flagged in `missing`).  A pair is (previous code, current code), the previous
// code -1 where the row has no previous row.
struct Transitions {
  std::vector<int64_t> pair_of_row;  // per row: its pair, 0 .. p-1 in order of first appearance
  std::vector<int64_t> previous;     // per pair: the previous code (-1 absent)
  std::vector<int64_t> current;      // per pair: the current code
  std::vector<int64_t> table_rows;   // rows of the first occurrence of each pair whose two codes
                                     // are both present and not missing, in row order
};
Transitions transitions(const int64_t* codes, const std::vector<uint8_t>& missing,
                        const std::vector<int64_t>& previous);

// Distinct combinations of two codes per row, in order of first appearance: the combined code of
// each row and the first row of each combination.
struct Combined {
  std::vector<int64_t> codes;
  std::vector<int64_t> first_rows;
};
Combined combine(const int64_t* a, const int64_t* b, int64_t n);

// Per requested category: the mean of the values of the rows whose category equals it, missing
// values left out (NaN where no row counts).  Categories are compared as numbers.
std::vector<double> means_by_category(const double* categories, const double* x, int64_t n,
                                      const std::vector<double>& requested);
// The same for int64 nanoseconds (NaT for missing): the mean rounded to the nanosecond.
std::vector<int64_t> means_by_category_ns(const double* categories, const int64_t* x, int64_t n,
                                          const std::vector<double>& requested);

// The running sum of x within each group (codes -1: no group, NaN), missing values giving NaN
// while the running total skips them.
std::vector<double> running_sums(const int64_t* groups, const double* x, int64_t n);
std::vector<int64_t> running_sums_ns(const int64_t* groups, const int64_t* x, int64_t n);

}  // namespace orvane::transformer::kelmric
