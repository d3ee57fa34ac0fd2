// The grains of the date kernels: the coarsest grid of a column, and values moved onto it, at
// the calendar's edges and at the ends of what datetime64[ns] holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "orvane/transformer/child/dates.h"

namespace {

namespace d = orvane::transformer::child::dates;
using d::Grain;

int64_t at(int64_t year, int month, int day, int hour = 0, int minute = 0, int64_t ns = 0) {
  return ((d::days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 * d::kNsPerSecond + ns;
}

testing::AssertionResult SameValues(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  if (got.size() != want.size()) return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return testing::AssertionFailure() << "value " << i << ": " << got[i] << " != " << want[i];
  }
  return testing::AssertionSuccess();
}

// Days from the civil date and back agree over the whole range of datetime64[ns].
TEST(Dates, CivilDaysRoundTrip) {
  for (int64_t day = -106751; day <= 106750; day += 7) {
    const d::Civil c = d::civil(day * d::kNsPerDay);
    ASSERT_EQ(d::days_from_civil(c.year, c.month, c.day), day) << "day " << day;
  }
}

// The coarsest grid every present value sits on; NaT is no value.
TEST(Dates, GrainOfAColumn) {
  const int64_t nat = d::kNaT;
  struct Case {
    std::vector<int64_t> values;
    Grain grain;
  } cases[] = {
      {{at(1999, 1, 1), at(2024, 1, 1), nat}, Grain::kYear},
      {{at(1999, 1, 1), at(2024, 3, 1)}, Grain::kMonth},
      {{at(1901, 12, 31), at(1969, 12, 31)}, Grain::kDay},  // before the epoch
      {{at(2020, 5, 3, 7)}, Grain::kHour},
      {{at(2020, 5, 3, 7, 1)}, Grain::kMinute},
      {{at(2020, 5, 3, 0, 0, 1000)}, Grain::kMicrosecond},
      {{at(2020, 5, 3, 0, 0, -1)}, Grain::kNone},
      {{nat, nat}, Grain::kNone},
      {{}, Grain::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d::grain_of(c.values.data(), static_cast<int64_t>(c.values.size())), c.grain)
        << "first value " << (c.values.empty() ? 0 : c.values[0]);
  }
}

// To the nearest month start (halves up, across the end of a year), or down to the one before.
TEST(Dates, MonthStartsNearestAndDown) {
  std::vector<int64_t> values = {at(2020, 1, 16, 11, 59), at(2020, 1, 16, 12), at(2020, 12, 20), at(2021, 2, 28, 23),
                                 d::kNaT};
  std::vector<int64_t> down = values;
  d::round_to_grain(values.data(), static_cast<int64_t>(values.size()), Grain::kMonth, /*down=*/false);
  EXPECT_TRUE(SameValues(values, {at(2020, 1, 1), at(2020, 2, 1), at(2021, 1, 1), at(2021, 3, 1), d::kNaT}));
  d::round_to_grain(down.data(), static_cast<int64_t>(down.size()), Grain::kMonth, /*down=*/true);
  EXPECT_TRUE(SameValues(down, {at(2020, 1, 1), at(2020, 1, 1), at(2020, 12, 1), at(2021, 2, 1), d::kNaT}));
}

// At the ends of datetime64[ns] a grid point beyond them is never taken (no overflow): the first
// value keeps its month start unless that lies before the range, the last one stays in range.
TEST(Dates, GridPointsBeyondTheRangeAreNotTaken) {
  const int64_t first = std::numeric_limits<int64_t>::min() + 1;  // 1677-09-21
  const int64_t last = std::numeric_limits<int64_t>::max();       // 2262-04-11
  for (Grain g : {Grain::kYear, Grain::kMonth, Grain::kDay, Grain::kHour, Grain::kSecond}) {
    for (bool down : {false, true}) {
      std::vector<int64_t> values = {first, last};
      d::round_to_grain(values.data(), 2, g, down);
      EXPECT_NE(values[0], d::kNaT) << static_cast<int>(g);
      EXPECT_GE(values[0], first) << static_cast<int>(g);
      EXPECT_LE(values[1], last) << static_cast<int>(g);
    }
  }
}

}  // namespace
