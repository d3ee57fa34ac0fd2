// The kernels of the date transformers, on datetime64[ns] columns viewed as int64 nanoseconds
// (kNaT missing) and on float64 numbers (NaN missing): elapsed time in a unit and back (pandas'
// total_seconds and to_timedelta rules), business days with a fraction of a working window and
// back (NumPy's Monday-to-Friday week without holidays), and the texts of a strftime format.
// No Python here: errors are the core's kernel errors.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/kernel_error.h"

namespace orvane::transformer::child::dates {

constexpr int64_t kNaT = core::kNaT;
constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr int64_t kNsPerDay = 86400LL * kNsPerSecond;

inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

[[noreturn]] inline void out_of_bounds() {
  throw core::ValueError("The restored date-time lies outside the range of datetime64[ns].");
}

// --- elapsed time in a unit ----------------------------------------------------------------------

// (value - start) in units of `unit_ns` nanoseconds: pandas' total_seconds (nanoseconds / 1e9)
// divided by the unit's length in seconds.  NaT (or a NaT start) gives NaN.
inline void to_numbers(const int64_t* ns, int64_t n, int64_t start, int64_t unit_ns, double* out) {
  const double unit_seconds = static_cast<double>(unit_ns) / 1e9;
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == kNaT || start == kNaT) {
      out[i] = NAN;
      continue;
    }
    int64_t diff;
    if (__builtin_sub_overflow(ns[i], start, &diff)) {
      throw core::ValueError("Overflow in int64 subtraction of the start date.");
    }
    out[i] = (static_cast<double>(diff) / 1e9) / unit_seconds;
  }
}

// start + to_timedelta(x, unit): pandas' cast of floats, whole units and the fraction rounded to
// `precision` decimals multiplied separately.  NaN (or a NaT start) gives NaT.
inline void from_numbers(const double* x, int64_t n, int64_t start, int64_t unit_ns, int precision,
                         int64_t* out) {
  const double scale = std::pow(10.0, precision);
  const double limit = 9.2e18;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v) || start == kNaT) {
      out[i] = kNaT;
      continue;
    }
    if (!std::isfinite(v) || std::fabs(v) * static_cast<double>(unit_ns) > limit) out_of_bounds();
    const int64_t base = static_cast<int64_t>(v);
    double frac = v - static_cast<double>(base);
    if (precision > 0) frac = std::nearbyint(frac * scale) / scale;
    int64_t whole, span, at;
    if (__builtin_mul_overflow(base, unit_ns, &whole) ||
        __builtin_add_overflow(whole, static_cast<int64_t>(frac * static_cast<double>(unit_ns)), &span) ||
        __builtin_add_overflow(span, start, &at) || at == kNaT) {
      out_of_bounds();
    }
    out[i] = at;
  }
}

// --- business days -------------------------------------------------------------------------------

// Days since the epoch; 1969-12-29 (day -3) is a Monday.
constexpr int64_t kMondayBefore = -3;

inline int64_t weekday(int64_t day) { return day - kMondayBefore - 7 * floor_div(day - kMondayBefore, 7); }

// The number of business days in [kMondayBefore, day): busday_count(a, b) = rank(b) - rank(a).
inline int64_t rank(int64_t day) {
  const int64_t d = day - kMondayBefore;
  const int64_t weeks = floor_div(d, 7);
  const int64_t rest = d - 7 * weeks;
  return 5 * weeks + (rest < 5 ? rest : 5);
}

// The business day of a rank.
inline int64_t day_of_rank(int64_t r) {
  const int64_t weeks = floor_div(r, 5);
  return kMondayBefore + 7 * weeks + (r - 5 * weeks);
}

// A weekend day rolled forward to the next Monday.
inline int64_t roll_forward(int64_t day) {
  const int64_t wd = weekday(day);
  return wd >= 5 ? day + (7 - wd) : day;
}

struct Window {
  int64_t hours_min = 0, hours_max = 24;
  double seconds() const { return static_cast<double>((hours_max - hours_min) * 3600); }
};

// The start's offset into its working window in whole seconds (sub-seconds ignored).
inline int64_t start_seconds(int64_t start, const Window& w) {
  const int64_t day = floor_div(start, kNsPerDay);
  const int64_t secs = floor_div(start - day * kNsPerDay, kNsPerSecond);
  return secs - w.hours_min * 3600;
}

// Business days from the start's day to each value's day, plus the value's offset into its own
// window less the start's, in windows.  NaT gives NaN.  The start's day is rolled forward to a
// business day, which leaves every count unchanged (a weekend day ranks as the next Monday).
inline void bus_to_numbers(const int64_t* ns, int64_t n, int64_t start, const Window& w, double* out) {
  const double window = w.seconds();
  const int64_t start_day = roll_forward(floor_div(start, kNsPerDay));
  const double offset = static_cast<double>(w.hours_min * 3600 + start_seconds(start, w));
  const int64_t start_rank = rank(start_day);
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == kNaT) {
      out[i] = NAN;
      continue;
    }
    const int64_t day = floor_div(ns[i], kNsPerDay);
    const double since_midnight = static_cast<double>(ns[i] - day * kNsPerDay) / 1e9;
    const double fraction = (since_midnight - offset) / window;
    out[i] = static_cast<double>(rank(day) - start_rank) + fraction;
  }
}

// The inverse: the whole business days after the start's (rolled) day and the time of day within
// the window, truncated to whole seconds.  NaN gives NaT.
inline void bus_from_numbers(const double* x, int64_t n, int64_t start, const Window& w, int64_t* out) {
  const double window_hours = static_cast<double>(w.hours_max - w.hours_min);
  const double min_fraction = static_cast<double>(start_seconds(start, w)) / w.seconds();
  const int64_t start_rank = rank(roll_forward(floor_div(start, kNsPerDay)));
  constexpr double kMaxDays = 106000.0;  // beyond datetime64[ns] either way
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      out[i] = kNaT;
      continue;
    }
    const double offset = x[i] + min_fraction;
    const double days_f = std::floor(offset);
    if (!std::isfinite(offset) || std::fabs(days_f) > kMaxDays) out_of_bounds();
    const int64_t days = static_cast<int64_t>(days_f);
    const double secs_f = (offset - days_f) * window_hours * 3600.0 + static_cast<double>(w.hours_min * 3600);
    const int64_t secs = static_cast<int64_t>(secs_f);  // astype("m8[s]"): toward zero
    const int64_t day = day_of_rank(start_rank + days);
    int64_t at;
    if (__builtin_mul_overflow(day, kNsPerDay, &at) ||
        __builtin_add_overflow(at, secs * kNsPerSecond, &at) || at == kNaT) {
      out_of_bounds();
    }
    out[i] = at;
  }
}

// --- texts of a strftime format ------------------------------------------------------------------

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, micro, weekday, yday;
};

// Howard Hinnant's days-to-civil, plus the time of day (microseconds, as Python's datetime).
inline Civil civil(int64_t ns) {
  const int64_t days = floor_div(ns, kNsPerDay);
  const int64_t rest = ns - days * kNsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  Civil c{y, m, d, 0, 0, 0, 0, 0, 0};
  const int64_t secs = rest / kNsPerSecond;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  c.micro = static_cast<int>((rest % kNsPerSecond) / 1000);
  c.weekday = static_cast<int>(weekday(days));  // 0 Monday
  static constexpr int kCumulative[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  c.yday = kCumulative[m - 1] + d + (leap && m > 2 ? 1 : 0);
  return c;
}

// A strftime format compiled to literal runs and directives, when every directive is one that
// is written here as Python's datetime.strftime writes it in the C locale; otherwise `ok` is
// false and the caller formats through pandas.  `resolution_ns` is the finest unit the texts
// show, no coarser than a day.
class Formatter {
 public:
  explicit Formatter(const std::string& format) {
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%') {
        literal_ += format[i];
        continue;
      }
      if (i + 1 >= format.size()) {
        ok_ = false;
        return;
      }
      char d = format[++i];
      if (!add(d)) {
        ok_ = false;
        return;
      }
    }
    flush();
  }

  bool ok() const { return ok_; }
  bool uses_names() const { return names_; }
  int64_t resolution_ns() const { return resolution_; }

  void write(int64_t ns, std::string& out) const {
    const Civil c = civil(ns);
    for (const Piece& p : pieces_) {
      if (p.directive == 0) {
        out += p.text;
        continue;
      }
      put(p.directive, c, out);
    }
  }

 private:
  struct Piece {
    char directive;  // 0 for a literal run
    std::string text;
  };

  void flush() {
    if (!literal_.empty()) pieces_.push_back({0, literal_});
    literal_.clear();
  }

  void finer(int64_t ns) {
    if (ns < resolution_) resolution_ = ns;
  }

  bool add(char d) {
    switch (d) {
      case '%': literal_ += '%'; return true;
      case 'z': case 'Z': return true;  // naive date-times: Python writes nothing
      case 'T': return add('H') && lit(':') && add('M') && lit(':') && add('S');
      case 'F': return add('Y') && lit('-') && add('m') && lit('-') && add('d');
      case 'D': return add('m') && lit('/') && add('d') && lit('/') && add('y');
      case 'R': return add('H') && lit(':') && add('M');
      case 'f': finer(1000); break;
      case 'S': finer(kNsPerSecond); break;
      case 'M': finer(60 * kNsPerSecond); break;
      case 'H': case 'I': case 'p': finer(3600 * kNsPerSecond); break;
      case 'Y': case 'm': case 'd': case 'y': case 'j': case 'e': case 'w': case 'u': break;
      case 'a': case 'A': case 'b': case 'B': case 'h': names_ = true; break;
      default: return false;
    }
    flush();
    pieces_.push_back({d, {}});
    return true;
  }

  bool lit(char c) {
    literal_ += c;
    return true;
  }

  // v >= 0, left-padded with `pad` to `width`.
  static void digits(int64_t v, int width, char pad, std::string& out) {
    char buf[24];
    int len = 0;
    do {
      buf[sizeof buf - 1 - len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && len < 23);
    for (int k = len; k < width; ++k) out += pad;
    out.append(buf + sizeof buf - len, static_cast<size_t>(len));
  }

  static void put(char d, const Civil& c, std::string& out) {
    static const char* kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
    switch (d) {
      case 'Y': digits(c.year, 4, '0', out); break;
      case 'm': digits(c.month, 2, '0', out); break;
      case 'd': digits(c.day, 2, '0', out); break;
      case 'e': digits(c.day, 2, ' ', out); break;
      case 'y': digits(((c.year % 100) + 100) % 100, 2, '0', out); break;
      case 'j': digits(c.yday, 3, '0', out); break;
      case 'H': digits(c.hour, 2, '0', out); break;
      case 'I': digits(c.hour % 12 == 0 ? 12 : c.hour % 12, 2, '0', out); break;
      case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
      case 'M': digits(c.minute, 2, '0', out); break;
      case 'S': digits(c.second, 2, '0', out); break;
      case 'f': digits(c.micro, 6, '0', out); break;
      case 'w': digits((c.weekday + 1) % 7, 1, '0', out); break;
      case 'u': digits(c.weekday + 1, 1, '0', out); break;
      case 'a': out.append(kDays[c.weekday], 3); break;
      case 'A': out += kDays[c.weekday]; break;
      case 'b': case 'h': out.append(kMonths[c.month - 1], 3); break;
      case 'B': out += kMonths[c.month - 1]; break;
      default: break;
    }
  }

  std::vector<Piece> pieces_;
  std::string literal_;
  bool ok_ = true;
  bool names_ = false;
  int64_t resolution_ = kNsPerDay;
};

// Each value rounded to the nearest multiple of `unit` nanoseconds (halves up), NaT kept: the
// texts of a format show no finer detail, and a restored value a hair below a boundary (the
// engine's numbers are 32-bit floats) must not be written as the unit before.
inline void round_to(int64_t* ns, int64_t n, int64_t unit) {
  if (unit <= 1) return;
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == kNaT || ns[i] < INT64_MIN + unit) continue;
    const int64_t q = floor_div(ns[i], unit);
    const int64_t rest = ns[i] - q * unit;
    int64_t at = q * unit;
    if (2 * rest >= unit && __builtin_add_overflow(at, unit, &at)) continue;  // keep at the edge
    ns[i] = at;
  }
}

// --- granularity ---------------------------------------------------------------------------------

// Days since 1970-01-01 of a civil date (proleptic Gregorian; Howard Hinnant's days-from-civil).
inline int64_t days_from_civil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The coarsest grid every value of a column sits on, finest first.  A column whose values are
// all on one grid never holds a value off it, and neither may what is restored from numbers.
enum class Grain { kNone, kMicrosecond, kMillisecond, kSecond, kMinute, kHour, kDay, kMonth, kYear };

// The grains by the names they are stored under, coarsest last; kNone has none.
inline const char* grain_name(Grain g) {
  static const char* const kNames[] = {nullptr, "microsecond", "millisecond", "second", "minute",
                                       "hour",  "day",         "month",       "year"};
  return kNames[static_cast<int>(g)];
}

inline std::optional<Grain> grain_named(const std::string& name) {
  for (int g = static_cast<int>(Grain::kMicrosecond); g <= static_cast<int>(Grain::kYear); ++g) {
    if (name == grain_name(static_cast<Grain>(g))) return static_cast<Grain>(g);
  }
  return std::nullopt;
}

// The length in nanoseconds of a grain of fixed length (up to a day).
inline int64_t grain_ns(Grain g) {
  switch (g) {
    case Grain::kMicrosecond: return 1000;
    case Grain::kMillisecond: return 1000000;
    case Grain::kSecond: return kNsPerSecond;
    case Grain::kMinute: return 60 * kNsPerSecond;
    case Grain::kHour: return 3600 * kNsPerSecond;
    case Grain::kDay: return kNsPerDay;
    default: return 1;
  }
}

// The coarsest grain of the present values (NaT skipped); kNone when they hold nanoseconds that no
// microsecond grid holds, or when no value is present.
inline Grain grain_of(const int64_t* ns, int64_t n) {
  Grain g = Grain::kYear;
  bool any = false;
  for (int64_t i = 0; i < n && g != Grain::kNone; ++i) {
    if (ns[i] == kNaT) continue;
    any = true;
    while (g > Grain::kDay ? ns[i] - floor_div(ns[i], kNsPerDay) * kNsPerDay != 0
                           : ns[i] - floor_div(ns[i], grain_ns(g)) * grain_ns(g) != 0) {
      g = static_cast<Grain>(static_cast<int>(g) - 1);
      if (g == Grain::kNone) break;
    }
    if (g > Grain::kDay) {
      const Civil c = civil(ns[i]);
      if (g == Grain::kYear && (c.month != 1 || c.day != 1)) g = Grain::kMonth;
      if (g == Grain::kMonth && c.day != 1) g = Grain::kDay;
    }
  }
  return any ? g : Grain::kNone;
}

// The first instant of the month (or year) that holds `ns`, and of the one after it, each false
// when datetime64[ns] cannot hold it.
struct CalendarBounds {
  int64_t start = 0, next = 0;
  bool has_start = false, has_next = false;
};

inline CalendarBounds calendar_bounds(int64_t ns, Grain g) {
  const Civil c = civil(ns);
  const int month = g == Grain::kYear ? 1 : c.month;
  const int64_t next_year = month == 12 || g == Grain::kYear ? c.year + 1 : c.year;
  const int next_month = month == 12 || g == Grain::kYear ? 1 : month + 1;
  CalendarBounds b;
  b.has_start = !__builtin_mul_overflow(days_from_civil(c.year, month, 1), kNsPerDay, &b.start) && b.start != kNaT;
  b.has_next = !__builtin_mul_overflow(days_from_civil(next_year, next_month, 1), kNsPerDay, &b.next);
  return b;
}

// Each value moved onto the grain's grid, NaT kept: to the nearest point (halves up), or with
// `down` to the point at or before it (a business day's time inside its window stays on that day).
// A point beyond what datetime64[ns] holds is not taken.
inline void round_to_grain(int64_t* ns, int64_t n, Grain g, bool down) {
  if (g == Grain::kNone) return;
  if (g <= Grain::kDay) {
    const int64_t unit = grain_ns(g);
    if (!down) return round_to(ns, n, unit);
    for (int64_t i = 0; i < n; ++i) {
      if (ns[i] != kNaT && ns[i] >= INT64_MIN + unit) ns[i] = floor_div(ns[i], unit) * unit;
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == kNaT) continue;
    const CalendarBounds b = calendar_bounds(ns[i], g);
    if (!b.has_start) continue;  // the month before the first date-time there is: kept as it is
    // (ns - start) and (next - start) are under a year of nanoseconds: no overflow.
    ns[i] = !down && b.has_next && 2 * (ns[i] - b.start) >= b.next - b.start ? b.next : b.start;
  }
}

}  // namespace orvane::transformer::child::dates
