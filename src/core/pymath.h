// Python's arithmetic where results must agree with the interpreter's: floor division and
// modulo (sign of the divisor), round() with ties to even, and the text form of a float.
// Pure C++: no interpreter needed.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::core {

// a // b and a % b for integers; b must not be 0.
int64_t floordiv(int64_t a, int64_t b);
int64_t pymod(int64_t a, int64_t b);

// a // b and a % b for floats, including Python's signed zeros and infinities.  b must not be 0.
double floordiv(double a, double b);
double pymod(double a, double b);

// round(x): nearest integer, ties to even.
double round_half_even(double x);
// round(x, ndigits): the double nearest the decimal result of rounding the exact binary value
// of x to `ndigits` decimals (ndigits may be negative), ties to even.
double round_half_even(double x, int ndigits);

// repr(x) / str(x) of a Python float: the shortest text that reads back to x ("0.1", "1e+16",
// "1.5e-05", "nan", "inf", "-0.0").
std::string float_repr(double x);

}  // namespace orvane::core
