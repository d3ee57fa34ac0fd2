/*
 * Carries date columns between Python objects, int64 nanoseconds and calendar fields. date_texts
 * runs with the GIL and collects views into the str objects, with the owners that keep those bytes
 * alive; parse_datetime64 can then release the GIL and work on the views alone. date_fields splits
 * nanoseconds into fields, and assemble_datetimes goes the other way from part columns. kNaT marks
 * a missing value in each of these int64 columns.
 */
#include "core/datecolumn.h"

#include <algorithm>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {
// Not valid UTF-8, so no character class of the matcher accepts it.
constexpr std::string_view kUnmatchable = "\xff";
}  // namespace

DateTexts date_texts(py::handle object_array, py::handle skip,
                     const std::vector<std::string_view>& drop) {
  // The ndarray test comes first because the two borrows after it reinterpret the handle without
  // checking its type.
  const bool objects = pd::is_ndarray(object_array) &&
                       py::reinterpret_borrow<py::array>(object_array).ndim() == 1 &&
                       py::reinterpret_borrow<py::array>(object_array).dtype().kind() == 'O';
  if (!objects) {
    raise_type_error("date texts must be a one-dimensional object array");
  }
  const ObjectCells a = object_cells(object_array, "date texts");
  const int64_t n = a.size;
  const bool* mask = nullptr;
  py::array mask_array;
  if (!skip.is_none()) {
    mask_array = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(skip, "bool"));
    if (mask_array.ndim() != 1 || mask_array.shape(0) != n) {
      raise_value_error("the mask of date texts must have one entry per value");
    }
    mask = static_cast<const bool*>(mask_array.data());
  }
  DateTexts out;
  out.texts.reserve(static_cast<size_t>(n));
  PyObject* const* items = a.data;
  for (int64_t i = 0; i < n; ++i) {
    if (mask != nullptr && mask[i]) continue;
    PyObject* o = items[i];
    py::object made;
    const bool is_text = PyUnicode_Check(o);
    if (!is_text) {
      // str() may raise, and that error then leaves the function. The new str has no other holder,
      // so it must reach `owners` for the view into it to stay valid.
      made = py::str(py::handle(o));
      o = made.ptr();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) {
      // The encoding error is cleared and a placeholder pushed, so the value still takes its place
      // in the output and later parses to NaT.
      PyErr_Clear();
      out.texts.push_back(kUnmatchable);
    } else {
      std::string_view text(utf8, static_cast<size_t>(size));
      // Only a real str is dropped: an object whose str() happens to equal an entry of `drop`
      // stays in. The `continue` skips no owner, since `made` is empty for a str.
      if (is_text && std::find(drop.begin(), drop.end(), text) != drop.end()) continue;
      out.texts.push_back(text);
    }
    if (made) out.owners.push_back(std::move(made));
  }
  out.owners.push_back(a.owner);
  return out;
}

bool group_repeated_views(const std::vector<std::string_view>& texts, TextGroups& groups) {
  const int64_t n = static_cast<int64_t>(texts.size());
  // With 2000 rows the check comes after 200 of them and gives up if more than 100 were distinct.
  // Under 2000 rows the 0 turns the check off, so short columns are grouped however varied they
  // are.
  return group_views(texts, groups, n >= kGroupCheckMin ? n / 10 : 0, kGroupMaxShare);
}

py::array parse_datetime64(const DateFormat& format, const std::vector<std::string_view>& texts) {
  std::vector<int64_t> ns(texts.size(), kNaT);
  {
    py::gil_scoped_release release;
    TextGroups groups;
    if (group_repeated_views(texts, groups)) {
      std::vector<int64_t> parsed(groups.first_rows.size(), kNaT);
      for (size_t j = 0; j < parsed.size(); ++j) {
        if (auto v = format.parse_ns(texts[groups.first_rows[j]])) parsed[j] = *v;
      }
      // group_views reports no row as missing, so no code is -1 and each one indexes `parsed`.
      for (size_t i = 0; i < texts.size(); ++i) ns[i] = parsed[groups.codes[i]];
    } else {
      for (size_t i = 0; i < texts.size(); ++i) {
        if (auto v = format.parse_ns(texts[i])) ns[i] = *v;
      }
    }
  }
  // The inner scope has ended, so the GIL is held again for these Python calls. The view relabels
  // the int64 values without converting them, which makes kNaT read as NaT.
  return to_numpy(std::move(ns)).attr("view")("datetime64[ns]");
}

DateFields date_fields(const int64_t* ns, int64_t n) {
  DateFields f;
  for (auto* v : {&f.second, &f.minute, &f.hour, &f.day, &f.month, &f.year, &f.weekday}) {
    v->assign(static_cast<size_t>(n), 0);
  }
  f.missing.assign(static_cast<size_t>(n), 0);
  constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;
  for (int64_t i = 0; i < n; ++i) {
    if (ns[i] == kNaT) {
      f.missing[i] = 1;
      f.any_missing = true;
      continue;
    }
    int64_t days = ns[i] / kNsPerDay;
    int64_t rest = ns[i] % kNsPerDay;
    // Division truncates toward zero, so times before 1970 need flooring: ns = -1 gives days 0 and
    // rest -1, corrected to day -1 and 23:59:59.
    if (rest < 0) {
      rest += kNsPerDay;
      --days;
    }
    const int64_t secs = rest / 1000000000LL;
    f.hour[i] = secs / 3600;
    f.minute[i] = secs / 60 % 60;
    f.second[i] = secs % 60;
    f.weekday[i] = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    // civil_from_days (proleptic Gregorian)
    const int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day at the end. For day 0, z = 719468
    // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 +
    // 1600 + 1 = 1970; the last 1 is added because January and February belong to the next civil
    // year.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    f.day[i] = doy - (153 * mp + 2) / 5 + 1;
    f.month[i] = mp < 10 ? mp + 3 : mp - 9;
    f.year[i] = yoe + era * 400 + (f.month[i] <= 2);
  }
  return f;
}

namespace {
// The range tests must precede the cast: NaN fails them, and converting NaN or a huge double to
// int64_t is undefined.
bool whole_in(double v, double lo, double hi) { return v >= lo && v <= hi && v == static_cast<double>(static_cast<int64_t>(v)); }
}  // namespace

bool assemble_datetimes(const PartColumn& year, const PartColumn& month, const PartColumn& day,
                        const PartColumn& hour, const PartColumn& minute, const PartColumn& second,
                        const bool* rows, int64_t n, std::vector<int64_t>& out) {
  out.assign(static_cast<size_t>(n), kNaT);
  for (int64_t i = 0; i < n; ++i) {
    // Unselected rows are skipped before their parts are looked at, so bad values there do not
    // fail the column.
    if (!rows[i]) continue;
    if (!whole_in(year[i], 1, 9999) || !whole_in(month[i], 1, 12) || !whole_in(day[i], 1, 31) ||
        !whole_in(hour[i], 0, 23) || !whole_in(minute[i], 0, 59) || !whole_in(second[i], 0, 59)) {
      return false;
    }
    DateParts p;
    p.year = static_cast<int>(year[i]);
    p.month = static_cast<int>(month[i]);
    p.day = static_cast<int>(day[i]);
    p.hour = static_cast<int>(hour[i]);
    p.minute = static_cast<int>(minute[i]);
    p.second = static_cast<int>(second[i]);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
    // The month was checked to be 1 to 12 above, which keeps the index in bounds. 29 February
    // passes for 2000 but not for 1900, which divides by 100 and not by 400.
    if (p.day > (p.month == 2 && leap ? 29 : kDays[p.month - 1])) return false;
    std::optional<int64_t> v = datetime64ns(p);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

}  // namespace orvane::core
