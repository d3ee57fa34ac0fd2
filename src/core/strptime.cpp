/*
 * Turns a date format into a list of tokens once, then matches UTF-8 texts against it by
 * backtracking and converts the captured fields to nanoseconds since the epoch. The DateFormat
 * constructor builds the tokens; parse runs match_from over them, reads the captured byte ranges
 * into DateParts and checks the date, and parse_ns hands the result to datetime64ns. The state of
 * one match lives in a local Match, so reading a text leaves the DateFormat unchanged.
 * stored_date_format_fault stands apart: it judges a format's text by its own list of directives
 * and builds no tokens.
 */
#include "core/strptime.h"

#include <Python.h>

#include <array>
#include <limits>

namespace orvane::core {

namespace {

constexpr size_t kNoMatch = static_cast<size_t>(-1);

// One code point of a UTF-8 text: its value and its width in bytes.  A malformed byte decodes
// as a code point that nothing matches.
struct CodePoint {
  int32_t value;
  size_t width;
};

// `pos` must lie inside `s`. The mask keeps the payload bits of the lead byte, and each
// continuation byte adds six: C5 BF gives 0x05, then 0x05 << 6 | 0x3F = 0x17F, the long s, with
// width 2. A stray continuation byte or a sequence cut off by the end of the text gives value -1
// and width 1.
CodePoint decode(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t width = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (width == 0 || pos + width > s.size()) return {-1, 1};
  int32_t cp = b0 & (0x7F >> width);
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width};
}

// The bounds test is part of the check, so callers may ask about pos + 1 without knowing that the
// text goes on.
inline bool ascii_in(std::string_view s, size_t pos, char lo, char hi) {
  return pos < s.size() && s[pos] >= lo && s[pos] <= hi;
}

// `\d` of a str pattern: any Unicode decimal digit.  Returns the width, 0 when there is none.
inline size_t unicode_digit(std::string_view s, size_t pos, int* value = nullptr) {
  if (pos >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    if (b < '0' || b > '9') return 0;
    if (value != nullptr) *value = b - '0';
    return 1;
  }
  CodePoint c = decode(s, pos);
  int d = c.value < 0 ? -1 : (c.value < 0x80 ? (c.value >= '0' && c.value <= '9' ? c.value - '0' : -1)
                                             : Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c.value)));
  if (d < 0) return 0;
  if (value != nullptr) *value = d;
  return c.width;
}

// `\s` of a str pattern: the characters str.isspace() accepts.
inline size_t unicode_space(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return Py_UNICODE_ISSPACE(b) ? 1 : 0;
  CodePoint c = decode(s, pos);
  if (c.value < 0 || !Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c.value))) return 0;
  return c.width;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A letter of the pattern against one character of the text under re.IGNORECASE: the other
// case, and the few non-ASCII characters the regular-expression engine folds onto ASCII
// letters (Kelvin sign, dotted and dotless i, long s).
size_t letter_at(std::string_view s, size_t pos, char letter) {
  if (pos >= s.size()) return 0;
  char lower = ascii_lower(letter);
  CodePoint c = decode(s, pos);
  if (c.value >= 0 && c.value < 0x80) return ascii_lower(static_cast<char>(c.value)) == lower ? 1 : 0;
  bool same = (lower == 'k' && c.value == 0x212A) || (lower == 's' && c.value == 0x17F) ||
              (lower == 'i' && (c.value == 0x130 || c.value == 0x131));
  return same ? c.width : 0;
}

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// The integer value of a captured run of digits (and the one blank %d allows in front).
int digits_value(std::string_view s, size_t begin, size_t end) {
  int v = 0;
  size_t pos = begin;
  while (pos < end) {
    if (s[pos] == ' ') {
      ++pos;
      continue;
    }
    int d = 0;
    size_t w = unicode_digit(s, pos, &d);
    if (w == 0) return -1;
    v = v * 10 + d;
    pos += w;
  }
  return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, which puts the leap day at the end of the year: January and February
  // belong to the year before. For 1970-01-01, y = 1969, era = 4, yoe = 369, doy = 306 and doe =
  // 135080, so 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // C++ division truncates toward zero; taking 399 off a negative year first makes it round down,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// One capture slot per Kind is enough because the constructor refuses a directive given twice.
// Literals do share a slot, but parse takes no value from it.
struct DateFormat::Match {
  std::string_view text;
  std::array<Capture, 11> captures;  // by Kind
  size_t end = 0;                    // where the whole match ends
};

// Returns the first fault found, the length being checked before the directives. An empty result
// does not mean that DateFormat can be built from the format: %j passes here, while the
// constructor throws on it.
std::string stored_date_format_fault(std::string_view format) {
  size_t characters = 0;  // of the UTF-8 text: every byte but the continuations
  for (char c : format) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters > kMaxStoredDateFormat) {
    return "a format of " + std::to_string(characters) + " characters, more than the " +
           std::to_string(kMaxStoredDateFormat) + " a stored date format holds";
  }
  static const std::string_view directives = "aAbBdfGHIjmMpSuUVwWyYzZ";
  std::string seen;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) return "a format that ends in a lone %";
    const char c = format[i];
    if (c == '%') continue;
    if (directives.find(c) == std::string_view::npos) {
      // A byte outside printable ASCII is shown as "?", so the message never carries a piece of a
      // multi-byte character.
      const bool plain = static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
      return std::string("a format with the directive %") + (plain ? std::string(1, c) : std::string("?")) +
             ", which the date reader does not read";
    }
    if (seen.find(c) != std::string::npos) return std::string("a format that gives the directive %") + c + " twice";
    seen += c;
  }
  return {};
}

DateFormat::DateFormat(std::string_view format, StrptimeRules rules) : text_(format), rules_(rules) {
  bool seen[11] = {};
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      throw std::invalid_argument("non-ASCII character in date format '" + text_ + "'");
    }
    // The control characters 0x1C to 0x1F are included because str.isspace() accepts them too.
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) {
      // A run becomes a single token; two Space tokens in a row would demand at least two
      // white-space characters from the text.
      if (tokens_.empty() || tokens_.back().kind != Kind::Space) tokens_.push_back({Kind::Space, 0});
      continue;
    }
    if (c != '%') {
      tokens_.push_back({Kind::Literal, c});
      continue;
    }
    if (++i == format.size()) throw std::invalid_argument("stray % in date format '" + text_ + "'");
    Kind kind;
    switch (format[i]) {
      case 'Y': kind = Kind::Year4; break;
      case 'y': kind = Kind::Year2; break;
      case 'm': kind = Kind::Month; break;
      case 'b': kind = Kind::MonthName; break;
      case 'd': kind = Kind::Day; break;
      case 'H': kind = Kind::Hour; break;
      case 'M': kind = Kind::Minute; break;
      case 'S': kind = Kind::Second; break;
      case 'f': kind = Kind::Fraction; break;
      // The `continue` goes to the next character of the format and passes by the duplicate check,
      // so %% may appear any number of times.
      case '%': tokens_.push_back({Kind::Literal, '%'}); continue;
      default:
        throw std::invalid_argument(std::string("unsupported directive %") + format[i] +
                                    " in date format '" + text_ + "'");
    }
    auto k = static_cast<size_t>(kind);
    if (seen[k]) throw std::invalid_argument("directive given twice in date format '" + text_ + "'");
    seen[k] = true;
    tokens_.push_back({kind, 0});
  }
}

// Tries the alternatives of token t at `pos` in the order the interpreter's pattern lists them
// and returns at the first one after which the remaining tokens match; the match need not reach
// the end of the text, as re.match does not.
bool DateFormat::match_from(size_t t, size_t pos, Match& m) const {
  // With all tokens used up, the match stands wherever it ended; parse decides whether that is far
  // enough. For "%m%d" on "11", the month first takes "11" and leaves the day nothing, so it falls
  // back to "1" and the day takes the other "1".
  if (t == tokens_.size()) {
    m.end = pos;
    return true;
  }
  const Token& tok = tokens_[t];
  const std::string_view s = m.text;
  std::array<size_t, 8> ends;
  size_t n = 0;
  // A failed alternative arrives as kNoMatch and is dropped here, so digit_then's result can be
  // passed in directly. The order of the add calls is the order in which the alternatives are
  // tried.
  auto add = [&](size_t end) {
    if (end != kNoMatch && n < ends.size()) ends[n++] = end;
  };
  auto digit_then = [&](size_t first_end) -> size_t {  // one ASCII char matched, then \d
    size_t w = unicode_digit(s, first_end);
    return w == 0 ? kNoMatch : first_end + w;
  };
  switch (tok.kind) {
    case Kind::Literal: {
      char c = tok.ch;
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (letter) {
        size_t w = letter_at(s, pos, c);
        if (w != 0) add(pos + w);
      } else if (pos < s.size() && s[pos] == c) {
        add(pos + 1);
      }
      break;
    }
    case Kind::Space: {
      // \s+ is greedy: the longest run first, then each shorter one.
      std::array<size_t, 64> stops;
      size_t k = 0, p = pos;
      // The stops are byte positions, not counts, since a white-space character may take several
      // bytes. This case recurses on its own because it has no capture to record; without any
      // white space it fails.
      for (size_t w; k < stops.size() && (w = unicode_space(s, p)) != 0;) stops[k++] = p += w;
      for (size_t i = k; i-- > 0;) {
        if (match_from(t + 1, stops[i], m)) return true;
      }
      return false;
    }
    case Kind::Year4: {
      size_t p = pos;
      // Exactly four digits, with no shorter alternative: "99" does not match.
      for (int i = 0; i < 4 && p != kNoMatch; ++i) {
        size_t w = unicode_digit(s, p);
        p = w == 0 ? kNoMatch : p + w;
      }
      add(p);
      break;
    }
    case Kind::Year2: {
      size_t w = unicode_digit(s, pos);
      if (w != 0) add(digit_then(pos + w));
      break;
    }
    case Kind::Month:  // 1[0-2]|0[1-9]|[1-9]
      if (s.size() > pos && s[pos] == '1' && ascii_in(s, pos + 1, '0', '2')) add(pos + 2);
      if (s.size() > pos && s[pos] == '0' && ascii_in(s, pos + 1, '1', '9')) add(pos + 2);
      if (ascii_in(s, pos, '1', '9')) add(pos + 1);
      break;
    case Kind::Day:  // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
      if (s.size() > pos && s[pos] == '3' && ascii_in(s, pos + 1, '0', '1')) add(pos + 2);
      if (ascii_in(s, pos, '1', '2')) add(digit_then(pos + 1));
      if (s.size() > pos && s[pos] == '0' && ascii_in(s, pos + 1, '1', '9')) add(pos + 2);
      if (ascii_in(s, pos, '1', '9')) add(pos + 1);
      if (s.size() > pos && s[pos] == ' ' && ascii_in(s, pos + 1, '1', '9')) add(pos + 2);
      break;
    // "24" fails both two-digit alternatives, so only "2" is taken and the "4" is left for the
    // next token; with "%H" alone the text is then refused.
    case Kind::Hour:  // 2[0-3]|[0-1]\d|\d
      if (s.size() > pos && s[pos] == '2' && ascii_in(s, pos + 1, '0', '3')) add(pos + 2);
      if (ascii_in(s, pos, '0', '1')) add(digit_then(pos + 1));
      if (size_t w = unicode_digit(s, pos)) add(pos + w);
      break;
    case Kind::Minute:  // [0-5]\d|\d
      if (ascii_in(s, pos, '0', '5')) add(digit_then(pos + 1));
      if (size_t w = unicode_digit(s, pos)) add(pos + w);
      break;
    case Kind::Second:  // 6[0-1]|[0-5]\d|\d
      if (s.size() > pos && s[pos] == '6' && ascii_in(s, pos + 1, '0', '1')) add(pos + 2);
      if (ascii_in(s, pos, '0', '5')) add(digit_then(pos + 1));
      if (size_t w = unicode_digit(s, pos)) add(pos + w);
      break;
    case Kind::Fraction: {  // [0-9]{1,6} ({1,9} for pandas), greedy
      const size_t most = rules_ == StrptimeRules::Pandas ? 9 : 6;
      size_t k = 0;
      while (k < most && ascii_in(s, pos + k, '0', '9')) ++k;
      for (size_t i = k; i > 0; --i) add(pos + i);
      break;
    }
    case Kind::MonthName:
      // The names differ under the folding too, so at most one of them adds an end. The match may
      // be longer than three bytes when a folded letter is in it.
      for (const char* name : kMonthNames) {
        size_t p = pos;
        for (int i = 0; i < 3 && p != kNoMatch; ++i) {
          size_t w = letter_at(s, p, name[i]);
          p = w == 0 ? kNoMatch : p + w;
        }
        add(p);
      }
      break;
  }
  // Each alternative overwrites the slot, and a failed branch leaves its last values behind. That
  // does no harm: captures are read only after a full match, when every token on the successful
  // path has written its own.
  Capture& cap = m.captures[static_cast<size_t>(tok.kind)];
  for (size_t i = 0; i < n; ++i) {
    if (ends[i] == kNoMatch) continue;
    cap = {static_cast<int32_t>(pos), static_cast<int32_t>(ends[i])};
    if (match_from(t + 1, ends[i], m)) return true;
  }
  return false;
}

bool DateFormat::parse(std::string_view text, DateParts* out) const {
  // Captures hold their offsets as int32_t, so a longer text could not be addressed.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  Match m;
  m.text = text;
  if (!match_from(0, 0, m)) return false;
  if (m.end != text.size()) return false;  // unconverted data remains

  DateParts p;
  // Fields are set in the order of the format, so where it has both %m and %b, or both %Y and %y,
  // the later one wins.
  for (const Token& tok : tokens_) {
    const Capture& c = m.captures[static_cast<size_t>(tok.kind)];
    // These kinds are kept from digits_value: the first three capture no number, and a fraction
    // needs its width as well as its digits.
    int v = tok.kind == Kind::Literal || tok.kind == Kind::Space || tok.kind == Kind::MonthName ||
                    tok.kind == Kind::Fraction
                ? 0
                : digits_value(text, c.begin, c.end);
    switch (tok.kind) {
      case Kind::Year4: p.year = v; break;
      // The two-digit pivot: 68 becomes 2068 and 69 becomes 1969.
      case Kind::Year2: p.year = v <= 68 ? 2000 + v : 1900 + v; break;
      case Kind::Month: p.month = v; break;
      case Kind::Day: p.day = v; break;
      case Kind::Hour: p.hour = v; break;
      case Kind::Minute: p.minute = v; break;
      case Kind::Second: p.second = v; break;
      case Kind::Fraction: {
        int ns = 0;
        int width = c.end - c.begin;
        // Pads with zeros to nine digits: "25" becomes 250000000, which is 250000 microseconds and
        // 0 nanoseconds. Subtracting '0' works because the fraction's pattern takes ASCII digits
        // only.
        for (int i = 0; i < 9; ++i) ns = ns * 10 + (i < width ? text[c.begin + i] - '0' : 0);
        p.microsecond = ns / 1000;
        p.nanosecond = ns % 1000;
        break;
      }
      case Kind::MonthName: {
        // The month is looked up by the lower-cased match, which a folded non-ASCII letter
        // (long s) spoils: the interpreter fails there rather than trying another match.
        if (c.end - c.begin != 3) return false;
        for (size_t i = 0; i < kMonthNames.size(); ++i) {
          const char* name = kMonthNames[i];
          if (ascii_lower(text[c.begin]) == name[0] && ascii_lower(text[c.begin + 1]) == name[1] &&
              ascii_lower(text[c.begin + 2]) == name[2]) {
            p.month = static_cast<int>(i) + 1;
          }
        }
        break;
      }
      case Kind::Literal:
      case Kind::Space: break;
    }
  }
  // The checks of datetime(): year 0 from "0000", a day its month lacks, a leap second.
  if (p.year < 1 || p.year > 9999) return false;
  // The month is 1 to 12 here, by default or by the patterns. A format without a year checks
  // against 1900, which is no leap year, so "29 Feb" with "%d %b" is refused.
  if (p.day > days_in_month(p.year, p.month)) return false;
  if (p.second > 59 && rules_ == StrptimeRules::Interpreter) return false;
  // `out` may be null, and it is written only when the whole text is accepted.
  if (out != nullptr) *out = p;
  return true;
}

std::optional<int64_t> DateFormat::parse_ns(std::string_view text) const {
  DateParts p;
  if (!parse(text, &p)) return std::nullopt;
  return datetime64ns(p);
}

// The fields are summed without being checked, so second 60 simply rolls over: 23:59:60 gives
// midnight of the next day.
std::optional<int64_t> datetime64ns(const DateParts& p) {
  // Years 1 to 9999 keep the seconds well inside int64; only the nanoseconds can overflow.
  const int64_t seconds = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 +
                          p.minute * 60 + p.second;
  constexpr int64_t kMinSeconds = -9223372036;  // floor of the range in whole seconds, plus one
  constexpr int64_t kMaxSeconds = 9223372035;
  // Strictly inside these bounds a further fraction of a second cannot overflow int64; the few
  // seconds at the edges take the 128-bit path below.
  if (seconds > kMinSeconds && seconds < kMaxSeconds) {
    return seconds * 1000000000 + static_cast<int64_t>(p.microsecond) * 1000 + p.nanosecond;
  }
  const __int128 ns = static_cast<__int128>(seconds) * 1000000000 +
                      static_cast<__int128>(p.microsecond) * 1000 + p.nanosecond;
  // The lower test is `<=` because the minimum int64 is NaT. At the top, second 9223372036 with
  // 854775 microseconds and 807 nanoseconds is exactly the maximum and is kept; one nanosecond
  // more gives nullopt.
  if (ns <= std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(ns);
}

// Stops at the first failure, and an empty list gives -1. An empty text fails unless the format is
// empty too, since each token needs at least one character. The views must stay valid during the
// call.
int64_t first_unparsable(const DateFormat& format, const std::vector<std::string_view>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!format.parse_ns(texts[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace orvane::core
