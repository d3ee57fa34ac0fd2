#include "core/pymath.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::core {

int64_t floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t pymod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// The interpreter's float_divmod, so that both results agree with it bit for bit.
static void float_divmod(double vx, double wx, double* floordiv_out, double* mod_out) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  *floordiv_out = floordiv;
  *mod_out = mod;
}

double floordiv(double a, double b) {
  double q, r;
  float_divmod(a, b, &q, &r);
  return q;
}

double pymod(double a, double b) {
  double q, r;
  float_divmod(a, b, &q, &r);
  return r;
}

double round_half_even(double x) { return std::nearbyint(x); }

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits < -308) return std::copysign(0.0, x);
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.17e", x);
  // The decimal exponent comes from the exact value's text, never from log10, which can be off
  // by one next to a power of ten.
  int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
  // Rounding past the 17th significant digit gives back x itself.
  if (ndigits + exp10 >= 17) return x;
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded to nearest, ties to even.
    std::snprintf(buf, sizeof(buf), "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative ndigits: round to a multiple of 10**-ndigits.
  int keep = exp10 + ndigits + 1;  // significant digits kept
  if (keep > 0) {
    std::snprintf(buf, sizeof(buf), "%.*e", keep - 1, x);
    return std::strtod(buf, nullptr);
  }
  if (keep < 0) return std::copysign(0.0, x);
  // 10**(-ndigits-1) <= |x| < 10**-ndigits: the result is 0 or +-10**-ndigits, with the tie at
  // exactly 5 * 10**(-ndigits-1) going to 0.  Compare the exact integer texts.
  double unit = std::strtod(("1e" + std::to_string(-ndigits)).c_str(), nullptr);
  double ax = std::fabs(x);
  double whole = std::floor(ax);
  std::snprintf(buf, sizeof(buf), "%.0f", whole);  // exact: whole is an integer
  std::string exact(buf);
  std::string half = "5" + std::string(static_cast<size_t>(exp10), '0');
  bool above = exact.size() != half.size() ? exact.size() > half.size() : exact > half;
  if (exact == half) above = ax > whole;  // a fraction beyond the tie rounds up
  return above ? std::copysign(unit, x) : std::copysign(0.0, x);
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // The shortest significant digits that read back to x; of two such strings of one length, the
  // nearer to x.  At each length the correctly rounded string is tried, then its neighbour on
  // the other side of x.
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof(buf), "%.*e", prec - 1, x);
    double back = std::strtod(buf, nullptr);
    if (back == x) break;
    if (prec == 17) break;
    char* e_pos = std::strchr(buf, 'e');
    int exp10 = std::atoi(e_pos + 1);
    unsigned long long mantissa = 0;
    for (char* c = buf; c < e_pos; ++c) {
      if (*c >= '0' && *c <= '9') mantissa = mantissa * 10 + static_cast<unsigned>(*c - '0');
    }
    bool up = std::fabs(back) < std::fabs(x);
    mantissa = up ? mantissa + 1 : mantissa - 1;
    char cand[64];
    std::snprintf(cand, sizeof(cand), "%s%llue%d", x < 0 ? "-" : "", mantissa, exp10 - prec + 1);
    if (std::strtod(cand, nullptr) == x) {
      // The neighbour in the d.ddde form the code below expects.
      std::string digits = std::to_string(mantissa);
      int shift = static_cast<int>(digits.size()) - prec;  // a carry made one digit more
      std::string text = digits.substr(0, 1);
      if (digits.size() > 1) text += "." + digits.substr(1, static_cast<size_t>(prec - 1));
      std::snprintf(buf, sizeof(buf), "%s%se%d", x < 0 ? "-" : "", text.c_str(), exp10 + shift);
      break;
    }
  }
  // buf holds d.ddde[+-]XX; split digits and exponent.
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits += s[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  int n = static_cast<int>(digits.size());
  if (exp10 < -4 || exp10 >= 16) {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (exp10 < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (exp10 + 1 >= n) {
    out = digits + std::string(static_cast<size_t>(exp10 + 1 - n), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(exp10 + 1)) + "." +
          digits.substr(static_cast<size_t>(exp10 + 1));
  }
  return neg ? "-" + out : out;
}

}  // namespace orvane::core
