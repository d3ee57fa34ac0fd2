// Date-time texts read with the interpreter's strptime rules (its regular expressions, their
// backtracking order, its case folding and Unicode digits and white space), so that a whole
// column can be matched against a format natively, without the GIL.  Results are checked
// against the range of datetime64[ns], as pandas checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

// The fields of a parsed text; those a format lacks keep the interpreter's defaults.
struct DateParts {
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int nanosecond = 0;  // below the microsecond: pandas reads up to nine fraction digits
};

// Whose strptime to follow.  pandas' array_strptime uses the interpreter's patterns with two
// differences: %f takes up to nine digits (nanoseconds), and seconds 60 and 61 are kept and roll
// over into the next minute instead of failing.
enum class StrptimeRules { Interpreter, Pandas };

// A strptime format compiled once and matched against many texts.  The directives are those
// the date-format table is written with (%Y %y %m %d %b %H %M %S %f and %%); a run of white
// space stands for one or more white-space characters, and letters match in either case.
class DateFormat {
 public:
  // Throws std::invalid_argument for another directive, a stray '%', a directive given twice
  // or a character outside ASCII.
  explicit DateFormat(std::string_view format, StrptimeRules rules = StrptimeRules::Interpreter);

  const std::string& text() const { return text_; }

  // Reads one UTF-8 text as datetime.strptime does: the first match of the format's pattern
  // must end where the text ends, and its fields must form a valid date-time.
  bool parse(std::string_view text, DateParts* out) const;

  // The text as nanoseconds since the epoch: parsed, valid, and inside datetime64[ns].
  std::optional<int64_t> parse_ns(std::string_view text) const;

 private:
  enum class Kind : uint8_t {
    Literal, Space, Year4, Year2, Month, MonthName, Day, Hour, Minute, Second, Fraction
  };
  struct Token {
    Kind kind;
    char ch;  // the character of a Literal
  };
  struct Capture {
    int32_t begin = -1;
    int32_t end = -1;
  };
  struct Match;

  bool match_from(size_t t, size_t pos, Match& m) const;

  std::string text_;
  StrptimeRules rules_;
  std::vector<Token> tokens_;
};

// The longest date format a stored model holds: the extractor's formats have at most 20
// characters, and a format is parsed into a regular expression at every read.
constexpr size_t kMaxStoredDateFormat = 100;

// Why `format` is no date format a stored model holds (empty where it is one): every directive one
// that the interpreter's strptime reads, other than the locale's composites %c, %x and %X (which
// repeat the others), none given twice (strptime's pattern names each directive's group once:
// "%Y%Y" raised the regular-expression compiler's error), and at most kMaxStoredDateFormat
// characters.
std::string stored_date_format_fault(std::string_view format);

// Nanoseconds since the epoch of a valid date-time, or nullopt outside the range that pandas'
// datetime64[ns] represents (NaT's value itself excluded).
std::optional<int64_t> datetime64ns(const DateParts& p);

// The position of the first text that does not parse with `format` or falls outside
// datetime64[ns], or -1 when every text parses.  Touches no Python object.
int64_t first_unparsable(const DateFormat& format, const std::vector<std::string_view>& texts);

}  // namespace orvane::core
