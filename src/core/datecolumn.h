// A column of date texts handed to the strptime matcher: the texts are viewed in place (the str
// objects' own UTF-8), so the matching loops can run without the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distinct_text.h"
#include "core/strptime.h"

namespace orvane::core {

namespace py = pybind11;

struct DateTexts {
  std::vector<std::string_view> texts;
  std::vector<py::object> owners;  // the array and any str() made for a value that is no text
};

// The values of a one-dimensional object array as texts, in order, leaving out the positions
// where `skip` (a bool array of the same length, or None) is true.  A str is read as it is; any
// other value by str(value).  A str equal to one of `drop` is left out as well.  A text that
// cannot be encoded (a lone surrogate) becomes one that no format matches.
DateTexts date_texts(py::handle object_array, py::handle skip,
                     const std::vector<std::string_view>& drop = {});

// Columns of texts are grouped by equal text when, among their first tenth (once they have
// kGroupCheckMin rows), at most kGroupMaxShare of the texts are new: beyond that, grouping costs
// more than the work it saves.
constexpr int64_t kGroupCheckMin = 2000;
constexpr double kGroupMaxShare = 0.5;

// The texts grouped by equal text, or false when they are too varied to gain (see above).
bool group_repeated_views(const std::vector<std::string_view>& texts, TextGroups& groups);

// The texts parsed with `format` as datetime64[ns], NaT where a text does not parse or falls
// outside the range.  Each distinct text is parsed once; the loop runs without the GIL.
py::array parse_datetime64(const DateFormat& format, const std::vector<std::string_view>& texts);

// The calendar fields of a datetime64[ns] column, as pandas' date-time accessors give them:
// weekday 0 is Monday; a NaT row is flagged missing and its fields are 0.
struct DateFields {
  std::vector<int64_t> second, minute, hour, day, month, year, weekday;
  std::vector<uint8_t> missing;
  bool any_missing = false;
};
DateFields date_fields(const int64_t* ns, int64_t n);

// Date-times from their parts where `rows` is set (NaT elsewhere), for parts that the split can
// give: whole numbers forming a valid date, hours 0-23, minutes and seconds 0-59, inside
// datetime64[ns].  Returns false, leaving `out` unspecified, at the first row outside that, for
// the caller to hand the whole column to pandas' own assembly.
// One part column read as numbers, float64 or int64 as the split made it (int64 read as
// astype(float64) reads it).
struct PartColumn {
  const double* f = nullptr;
  const int64_t* i = nullptr;
  double operator[](int64_t r) const { return f != nullptr ? f[r] : static_cast<double>(i[r]); }
};
bool assemble_datetimes(const PartColumn& year, const PartColumn& month, const PartColumn& day,
                        const PartColumn& hour, const PartColumn& minute, const PartColumn& second,
                        const bool* rows, int64_t n, std::vector<int64_t>& out);

}  // namespace orvane::core
