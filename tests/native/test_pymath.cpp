// Python's arithmetic: each table row is what the interpreter itself gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/pymath.h"

namespace {

using orvane::core::float_repr;
using orvane::core::floordiv;
using orvane::core::pymod;
using orvane::core::round_half_even;

// The sign of a zero in expected counts: -0.0 and 0.0 are different results here.
struct RoundCase {
  double x;
  int ndigits;
  double expected;
};

// round(x, ndigits) rounds the exact binary value, ties to even, also for negative ndigits.
TEST(PyMath, RoundMatchesInterpreter) {
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
  // 0.38. 2.675 is stored slightly below its decimal form, so it is no tie and gives 2.67. With
  // ndigits -1 the ties are at odd multiples of 5: 15 and 25 both give 20, while 5.5 is past the
  // tie and gives 10.
  const RoundCase cases[] = {
      {2.5, 0, 2.0},          {3.5, 0, 4.0},          {-2.5, 0, -2.0},
      {0.125, 2, 0.12},       {0.375, 2, 0.38},       {2.675, 2, 2.67},
      {1.005, 2, 1.0},        {-0.001, 1, -0.0},      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},   {1350.0, -2, 1400.0},   {4.6, -1, 0.0},
      {5.0, -1, 0.0},         {5.5, -1, 10.0},        {15.0, -1, 20.0},
      {25.0, -1, 20.0},       {123456.789, -3, 123000.0}, {0.5, -1, 0.0},
      {1e+300, -299, 1e+300}, {7e+22, -23, 1e+23},    {5e+22, -23, 0.0},
      {0.1, 20, 0.1},         {1e-320, 5, 0.0},
  };
  for (const RoundCase& c : cases) {
    double got = round_half_even(c.x, c.ndigits);
    EXPECT_EQ(got, c.expected) << "round(" << float_repr(c.x) << ", " << c.ndigits << ")";
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so only the sign bit shows that -0.001 rounds to
    // -0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << float_repr(c.x);
  }
  EXPECT_EQ(round_half_even(0.5), 0.0);
  EXPECT_EQ(round_half_even(1.5), 2.0);
  // NaN equals nothing, itself included, so it can't be a row of the table above.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
}

// repr(float): shortest round-tripping digits, exponent form outside [1e-4, 1e16).
TEST(PyMath, FloatReprMatchesInterpreter) {
  // The rows sit on both sides of each limit: 0.0001 stays plain and 1e-05 does not,
  // 1000000000000000.0 stays plain and 1e+16 does not. Whole numbers in plain form keep a trailing
  // .0.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1e+16, "1e+16"},
      {1.5e-05, "1.5e-05"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.3333333333333333, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e+22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
      {9007199254740992.0, "9007199254740992.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {0.3, "0.3"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Text is compared, not numbers, so NaN and -0.0 can be ordinary rows.
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.first), c.second);
}

// Floor division and modulo take the sign of the divisor.
TEST(PyMath, IntegerFloorDivisionAndModulo) {
  // Each row holds a, b, a // b and a % b. C++ division truncates -7 / 2 to -3 with remainder -1;
  // flooring gives -4 with remainder 1, and -4 * 2 + 1 is -7 again.
  const int64_t cases[][4] = {
      {7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {0, 3, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(floordiv(c[0], c[1]), c[2]) << c[0] << " // " << c[1];
    EXPECT_EQ(pymod(c[0], c[1]), c[3]) << c[0] << " % " << c[1];
  }
}

TEST(PyMath, FloatFloorDivisionAndModulo) {
  const double inf = std::numeric_limits<double>::infinity();
  // Same columns as the integer table. A zero remainder takes the divisor's sign, so 0.0 % -3.0 is
  // -0.0. For -1.0 and inf the quotient floors to -1 and the remainder is inf itself, as it must
  // be positive like the divisor.
  const double cases[][4] = {{7.5, 2.0, 3.0, 1.5},   {-7.5, 2.0, -4.0, 0.5},
                             {7.5, -2.0, -4.0, -0.5}, {-0.0, 3.0, -0.0, 0.0},
                             {0.0, -3.0, -0.0, -0.0}, {1.0, inf, 0.0, 1.0},
                             {-1.0, inf, -1.0, inf}};
  for (const auto& c : cases) {
    double q = floordiv(c[0], c[1]);
    double r = pymod(c[0], c[1]);
    EXPECT_EQ(q, c[2]) << float_repr(c[0]) << " // " << float_repr(c[1]);
    EXPECT_EQ(std::signbit(q), std::signbit(c[2])) << float_repr(c[0]) << " // " << float_repr(c[1]);
    EXPECT_EQ(r, c[3]) << float_repr(c[0]) << " % " << float_repr(c[1]);
    EXPECT_EQ(std::signbit(r), std::signbit(c[3])) << float_repr(c[0]) << " % " << float_repr(c[1]);
  }
}

}  // namespace
