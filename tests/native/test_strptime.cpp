// The strptime matcher: each table row is what datetime.strptime gives for the text, and the
// range is that of pandas' datetime64[ns].
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/strptime.h"

namespace {

using orvane::core::DateFormat;
using orvane::core::DateParts;

struct ParseCase {
  const char* format;
  const char* text;
  bool ok;
  DateParts expected;
};

testing::AssertionResult parses_as(const ParseCase& c) {
  DateFormat f(c.format);
  DateParts got;
  bool ok = f.parse(c.text, &got);
  if (ok != c.ok) {
    return testing::AssertionFailure()
           << "'" << c.text << "' with '" << c.format << "': " << (ok ? "parsed" : "failed");
  }
  if (!ok) return testing::AssertionSuccess();
  const DateParts& e = c.expected;
  if (got.year != e.year || got.month != e.month || got.day != e.day || got.hour != e.hour ||
      got.minute != e.minute || got.second != e.second || got.microsecond != e.microsecond) {
    return testing::AssertionFailure()
           << "'" << c.text << "' with '" << c.format << "' gave " << got.year << "-" << got.month
           << "-" << got.day << " " << got.hour << ":" << got.minute << ":" << got.second << "."
           << got.microsecond;
  }
  return testing::AssertionSuccess();
}

// Field widths, the optional leading zero and blank, case folding and white space.
TEST(Strptime, FieldsFollowTheInterpretersPatterns) {
  const ParseCase cases[] = {
      {"%m/%d/%Y", "4/20/2020", true, {2020, 4, 20}},
      {"%d/%m/%Y", " 4/05/2020", true, {2020, 5, 4}},
      {"%d/%m/%Y", "04/5/2020", true, {2020, 5, 4}},
      {"%d/%m/%Y", "00/05/2020", false, {}},
      {"%d/%m/%Y", "32/05/2020", false, {}},
      {"%d/%m/%Y", "1/13/2020", false, {}},
      {"%Y-%m-%d", "2020-04-20x", false, {}},
      {"%Y-%m-%d", " 2020-04-20", false, {}},
      {"%Y-%m-%d", "20-04-20", false, {}},
      {"%d/%m/%y", "01/02/20", true, {2020, 2, 1}},
      {"%d/%m/%y", "01/02/68", true, {2068, 2, 1}},
      {"%d/%m/%y", "01/02/69", true, {1969, 2, 1}},
      {"%d/%m/%y", "01/02/2020", false, {}},
      {"%Y-%m-%d %H:%M:%S", "2020-4-5 7:5:3", true, {2020, 4, 5, 7, 5, 3}},
      {"%Y-%m-%d %H:%M:%S", "2020-04-05  \t7:05:03", true, {2020, 4, 5, 7, 5, 3}},
      {"%Y-%m-%d %H:%M:%S", "2020-04-0507:05:03", false, {}},
      {"%Y-%m-%d %H:%M:%S", "2020-04-05 24:00:00", false, {}},
      {"%Y-%m-%d %H:%M:%S", "2020-04-05 10:60:00", false, {}},
      {"%Y-%m-%d %H:%M:%S", "2020-04-05 10:00:60", false, {}},  // a leap second fails datetime()
      {"%Y-%m-%d %H:%M:%S", "2020-04-05 10:00:61", false, {}},
      {"%Y-%m-%d %H:%M", "2020-04-05 10:005", false, {}},  // the first match leaves "5"
      {"%Y-%m-%dT%H:%M:%SZ", "2020-04-20t10:00:00z", true, {2020, 4, 20, 10}},
      {"%Y-%m-%dT%H:%M:%SZ", "2020-04-20 10:00:00Z", false, {}},
      {"%Y-%m-%d %H:%M:%S.%f", "2020-04-20 10:00:00.5", true, {2020, 4, 20, 10, 0, 0, 500000}},
      {"%Y-%m-%d %H:%M:%S.%f", "2020-04-20 10:00:00.000123", true, {2020, 4, 20, 10, 0, 0, 123}},
      {"%Y-%m-%d %H:%M:%S.%f", "2020-04-20 10:00:00.1234567", false, {}},
      {"%Y-%m-%d %H:%M:%S.%f", "2020-04-20 10:00:00.", false, {}},
      {"%Y-%b-%d", "2020-apr-20", true, {2020, 4, 20}},
      {"%Y-%b-%d", "2020-APR-20", true, {2020, 4, 20}},
      {"%Y-%b-%d", "2020-April-20", false, {}},
      {"%d-%Y-%b %H:%M", "20-2020-Apr 10:30", true, {2020, 4, 20, 10, 30}},
      {"%H.%M", "10.30", true, {1900, 1, 1, 10, 30}},
      {"%Y/%m/%d", "2020/4/5", true, {2020, 4, 5}},
      {"%Y%%%m", "2020%04", true, {2020, 4, 1}},
      {"%Y-%m-%d", "", false, {}},
  };
  for (const ParseCase& c : cases) EXPECT_TRUE(parses_as(c));
}

// Days must exist in their month; year 0 does not exist.
TEST(Strptime, DatesMustExist) {
  const ParseCase cases[] = {
      {"%Y-%m-%d", "2020-04-31", false, {}},
      {"%Y-%m-%d", "2020-02-29", true, {2020, 2, 29}},
      {"%Y-%m-%d", "1900-02-29", false, {}},
      {"%Y-%m-%d", "2000-02-29", true, {2000, 2, 29}},
      {"%Y-%m-%d", "0000-01-01", false, {}},
      {"%m-%d", "02-29", false, {}},  // no year: 1900, which has no 29 February
  };
  for (const ParseCase& c : cases) EXPECT_TRUE(parses_as(c));
}

// The interpreter's \d and \s are Unicode classes; its bracketed ranges are ASCII.
TEST(Strptime, UnicodeDigitsAndSpaces) {
  const ParseCase cases[] = {
      {"%Y-%m-%d", "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa0-04-20", true, {2020, 4, 20}},  // Arabic-Indic year
      {"%Y-%m-%d", "2020-\xd9\xa0\xd9\xa4-20", false, {}},  // %m is [0-9] only
      {"%Y-%m-%d", "2020-04-1\xd9\xa5", true, {2020, 4, 15}},  // [1-2]\d takes any digit second
      {"%Y-%m-%d %H:%M", "2020-04-20\xc2\xa0" "10:30", true, {2020, 4, 20, 10, 30}},  // no-break space
      {"%Y-%b-%d", "2020-\xc5\xbf" "ep-20", false, {}},  // long s folds onto s, then the month lookup fails
      {"%Y-%m-%d", "2020-04-2\xff", false, {}},
  };
  for (const ParseCase& c : cases) EXPECT_TRUE(parses_as(c));
}

// The bounds of datetime64[ns]: 1677-09-21 00:12:43.145224193 to 2262-04-11 23:47:16.854775807.
TEST(Strptime, RangeOfDatetime64ns) {
  DateFormat f("%Y-%m-%d %H:%M:%S.%f");
  EXPECT_TRUE(f.parse_ns("1677-09-21 00:12:43.145225"));
  EXPECT_FALSE(f.parse_ns("1677-09-21 00:12:43.145224"));
  EXPECT_TRUE(f.parse_ns("2262-04-11 23:47:16.854775"));
  EXPECT_FALSE(f.parse_ns("2262-04-11 23:47:16.854776"));
  EXPECT_EQ(*f.parse_ns("1970-01-01 00:00:01.5"), 1500000000);
  EXPECT_EQ(*DateFormat("%Y-%m-%d").parse_ns("2020-04-20"), 1587340800000000000);
  DateParts p;
  EXPECT_TRUE(DateFormat("%d/%m/%Y").parse("12/09/1677", &p));
  EXPECT_FALSE(DateFormat("%d/%m/%Y").parse_ns("12/09/1677"));
}

// pandas keeps leap seconds (rolling over) and nine fraction digits; the interpreter does not.
TEST(Strptime, PandasRules) {
  using orvane::core::StrptimeRules;
  DateFormat pandas("%Y-%m-%d %H:%M:%S.%f", StrptimeRules::Pandas);
  DateFormat interpreter("%Y-%m-%d %H:%M:%S.%f");
  EXPECT_EQ(*pandas.parse_ns("1970-01-01 00:00:60.5"), 60500000000);
  EXPECT_FALSE(interpreter.parse_ns("1970-01-01 00:00:60.5"));
  EXPECT_EQ(*pandas.parse_ns("1970-01-01 00:00:01.123456789"), 1123456789);
  EXPECT_FALSE(interpreter.parse_ns("1970-01-01 00:00:01.123456789"));
  EXPECT_FALSE(pandas.parse_ns("1970-01-01 00:00:01.1234567890"));
  EXPECT_FALSE(pandas.parse_ns("1970-01-01 00:00:62.0"));
}

// A column fails at its first text that does not parse or does not fit.
TEST(Strptime, FirstUnparsableText) {
  DateFormat f("%Y-%d-%m");
  std::vector<std::string_view> texts = {"2020-04-05", "2020-01-12", "2020-13-13", "x"};
  EXPECT_EQ(orvane::core::first_unparsable(f, texts), 2);
  texts.resize(2);
  EXPECT_EQ(orvane::core::first_unparsable(f, texts), -1);
  EXPECT_EQ(orvane::core::first_unparsable(f, {}), -1);
}

// Only the directives of the format table compile.
TEST(Strptime, UnsupportedFormatsThrow) {
  EXPECT_THROW(DateFormat("%Y-%j"), std::invalid_argument);
  EXPECT_THROW(DateFormat("%Y-%m-%"), std::invalid_argument);
  EXPECT_THROW(DateFormat("%d/%d"), std::invalid_argument);
  EXPECT_NO_THROW(DateFormat("%Y-%b-%dT%H:%M:%SZ"));
}

}  // namespace
