// Keys shared by the multi-table and two-table synthesizers.  A generated primary key column must
// name each row once, whatever its column model drew, or children would be linked to several
// parents at once (and to none where a key is missing); and a foreign key must be able to equal
// its parent's keys at all, or every child would be left without a parent.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::complex::keys {

namespace py = pybind11;

constexpr const char* kNeverEqual =
    "The foreign key column {!r} holds {} values, which never equal the {} keys of the parent key column {!r}.";
constexpr const char* kTwoBooleans =
    "The key column {!r} holds booleans, which name at most two rows, but {} rows were generated.";
constexpr const char* kFewIntegers =
    "The key column {!r} holds {} values, which name at most {} rows, but {} rows were generated.";
constexpr const char* kDateTime = "date-time";
constexpr const char* kZoned = "time-zone-aware date-time";
constexpr int64_t kNanosecondsPerDay = 86400LL * 1000 * 1000 * 1000;

namespace detail {

// Fresh date-times or time spans as int64 nanoseconds (a zoned column's as its wall times, as its
// metadata holds them): the unused categories first, then steps of the smallest gap between the
// known keys (a day when there is no gap) above the largest.  Values in `passed_over` are never
// taken, and take no part in the steps.
inline std::vector<int64_t> fresh_times(const std::vector<int64_t>& kept, const std::vector<int64_t>& categories,
                                        int64_t needed, const std::unordered_set<int64_t>& passed_over = {}) {
  std::unordered_set<int64_t> used(kept.begin(), kept.end());
  std::vector<int64_t> fresh;
  for (int64_t c : categories) {
    if (static_cast<int64_t>(fresh.size()) == needed) break;
    if (!passed_over.count(c) && used.insert(c).second) fresh.push_back(c);
  }
  if (static_cast<int64_t>(fresh.size()) == needed) return fresh;
  std::vector<int64_t> known(used.begin(), used.end());
  std::sort(known.begin(), known.end());
  int64_t step = 0;
  for (size_t i = 1; i < known.size(); ++i) {
    const int64_t gap = known[i] - known[i - 1];
    if (step == 0 || gap < step) step = gap;
  }
  if (step == 0) step = kNanosecondsPerDay;
  int64_t next = known.empty() ? 0 : known.back();
  while (static_cast<int64_t>(fresh.size()) < needed) {
    next += step;
    if (!passed_over.count(next)) fresh.push_back(next);
  }
  return fresh;
}

inline std::vector<int64_t> nanoseconds(py::handle values) {
  py::module_ np = py::module_::import("numpy");
  py::array_t<int64_t> ns = np.attr("ascontiguousarray")(values).attr("view")("int64");
  return std::vector<int64_t>(ns.data(), ns.data() + ns.size());
}

// The values of a naive date-time or time span key column, in its own dtype, from int64
// nanoseconds.
inline py::object times_of(std::vector<int64_t>&& ns, py::handle column, bool dates) {
  py::object raw = core::to_numpy(std::move(ns)).attr("view")(dates ? "datetime64[ns]" : "timedelta64[ns]");
  return pd::pandas().attr("array")(raw, py::arg("dtype") = column.attr("dtype"));
}

// Fresh keys of a zone-aware date-time column whose keys `kept` holds, chosen among wall times
// (those of `kept`, and the metadata's categories), so that a column of local days is given local
// days.  Each is placed in the zone: a wall time the zone skips is passed over, and one it shows
// twice is its first showing; no fresh key is then the instant of another key.
inline py::object fresh_zoned_times(py::handle kept, const std::vector<int64_t>& categories, int64_t needed,
                                    py::handle zone) {
  py::module_ pandas = pd::pandas();
  const std::vector<int64_t> walls = nanoseconds(pd::wall_times(kept).attr("values"));
  py::object first_showing = pd::numpy().attr("ones")(needed, py::arg("dtype") = "bool");
  std::unordered_set<int64_t> skipped;
  for (;;) {
    std::vector<int64_t> times = fresh_times(walls, categories, needed, skipped);
    py::object raw = core::to_numpy(std::vector<int64_t>(times)).attr("view")("datetime64[ns]");
    py::object index = pandas.attr("DatetimeIndex")(raw);
    py::object instants = index.attr("tz_localize")(zone, py::arg("ambiguous") = first_showing,
                                                    py::arg("nonexistent") = "NaT");
    const core::Column<bool> gone = core::bool_column(instants.attr("isna")(), "key");
    const size_t before = skipped.size();
    for (size_t i = 0; i < times.size(); ++i) {
      if (gone[static_cast<int64_t>(i)]) skipped.insert(times[i]);
    }
    if (skipped.size() == before) return pandas.attr("array")(instants);
  }
}

// `needed` integers of [lo, hi] that `kept` (all within it) does not hold: the next ones above the
// largest kept key while they fit, then the unused ones from `lo` up; fewer when the range has no
// more.
inline std::vector<int64_t> fresh_integers(const std::vector<int64_t>& kept, int64_t lo, int64_t hi, int64_t needed) {
  std::vector<int64_t> fresh;
  const int64_t top = kept.empty() ? -1 : *std::max_element(kept.begin(), kept.end());
  for (int64_t v = top; v < hi && static_cast<int64_t>(fresh.size()) < needed;) fresh.push_back(++v);
  if (static_cast<int64_t>(fresh.size()) == needed || top < lo) return fresh;
  const std::unordered_set<int64_t> used(kept.begin(), kept.end());
  for (int64_t v = lo; static_cast<int64_t>(fresh.size()) < needed; ++v) {
    if (!used.count(v)) fresh.push_back(v);
    if (v == top) break;
  }
  return fresh;
}

// `needed` floats of type T that none of the finite kept keys (`finite`) equals: from the largest
// one up (-1 when there is none), each the next whole number where T holds it apart from the last
// and the next float of T where it does not; past T's largest finite float, from the smallest kept
// key down in the same way.
template <typename T>
std::vector<double> fresh_floats(const std::vector<double>& finite, int64_t needed) {
  const T inf = std::numeric_limits<T>::infinity();
  const auto up = [inf](T x) {
    const T next = std::floor(x) + T(1);
    return next > x ? next : std::nextafter(x, inf);
  };
  const auto down = [inf](T x) {
    const T next = std::ceil(x) - T(1);
    return next < x ? next : std::nextafter(x, -inf);
  };
  std::vector<double> fresh;
  fresh.reserve(static_cast<size_t>(needed));
  const T top = finite.empty() ? T(-1) : static_cast<T>(*std::max_element(finite.begin(), finite.end()));
  for (T v = up(top); static_cast<int64_t>(fresh.size()) < needed && std::isfinite(v); v = up(v)) fresh.push_back(v);
  const T bottom = finite.empty() ? T(-1) : static_cast<T>(*std::min_element(finite.begin(), finite.end()));
  for (T v = down(bottom); static_cast<int64_t>(fresh.size()) < needed && std::isfinite(v); v = down(v)) {
    fresh.push_back(v);
  }
  return fresh;
}

// The values of a generated key column in the dtype of the real keys: a categorical one takes the
// values that are none of its categories as further categories after them.
inline py::object in_dtype(py::object column, py::handle dtype) {
  if (dtype.is_none() || py::object(column.attr("dtype")).equal(py::reinterpret_borrow<py::object>(dtype))) return column;
  py::module_ pandas = pd::pandas();
  if (py::isinstance(dtype, pandas.attr("CategoricalDtype"))) {
    py::object known = dtype.attr("categories");
    py::object present = pandas.attr("Index")(column.attr("dropna")().attr("unique")());
    py::object categories = known.attr("append")(present.attr("difference")(known, py::arg("sort") = false));
    py::object values = pandas.attr("Categorical")(column.attr("astype")("object"), py::arg("categories") = categories,
                                                   py::arg("ordered") = dtype.attr("ordered"));
    return pandas.attr("Series")(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
  }
  return column.attr("astype")(dtype);
}

}  // namespace detail

// The categories of a key's metadata `meta` as the generated key column holds its values: a
// date-time key learned from texts or date objects (its metadata has a date format) comes out
// of its synthesizer as texts in that format, so its categories, which are date-times, are
// given as such texts; fresh keys are then of the kept keys' kind, and none spells a kept date
// twice.  Any other categories are given as they are.
inline py::object categories_as_generated(py::object categories, py::handle meta, py::handle column) {
  if (categories.is_none()) return categories;
  const char kind = pd::dtype_kind(column);
  if (kind == 'M' || kind == 'm') return categories;
  py::object format = py::getattr(meta, "date_format", py::none());
  if (!PyUnicode_Check(format.ptr())) return categories;
  py::object present = column.attr("dropna")();
  if (pd::length(present) == 0 || !PyUnicode_Check(py::object(present.attr("iloc")[py::int_(0)]).ptr())) {
    return categories;
  }
  py::object times = pd::pandas().attr("DatetimeIndex")(py::list(categories)).attr("dropna")();
  return times.attr("strftime")(format).attr("tolist")();
}

// The column with every repeated or missing key replaced by a fresh one, the first occurrence of
// each key kept, in the dtype of the real keys (`dtype`, or None for the column's own): integers
// above the largest kept key while the dtype holds them, then the unused ones from its smallest up
// (a ValueError when it holds too few); other numbers above the largest finite kept key, whole
// numbers while the column's type tells them apart and the next floats where it does not, and below
// the smallest once the type has no finite float above; date-times and time spans from the unused
// categories of the key's metadata (`categories`, or None), then above the largest known key;
// booleans from the value not yet used (a ValueError when more than two rows need one); other keys
// from the unused categories, then texts "<column>_<i>" that no key holds.  An already unique
// column of that dtype is returned itself.
inline py::object unique_keys(py::object column, py::handle categories, py::handle given_dtype = py::none()) {
  py::module_ np = py::module_::import("numpy");
  py::object dtype = py::reinterpret_borrow<py::object>(given_dtype);
  // A categorical column (as a histogram draws it) takes no value that is none of its categories:
  // its keys are made as objects, and come back in its dtype with the fresh keys as further
  // categories.
  if (pd::dtype_name(column) == "category") {
    if (dtype.is_none()) dtype = column.attr("dtype");
    column = column.attr("astype")("object");
  }
  py::object target = dtype.is_none() ? py::object(column.attr("dtype")) : dtype;
  const std::string kind = column.attr("dtype").attr("kind").cast<std::string>();
  const std::string target_kind = target.attr("kind").cast<std::string>();
  const bool integers = (target_kind == "i" || target_kind == "u") && (kind == "i" || kind == "u" || kind == "f");
  py::object fresh_rows = column.attr("duplicated")().attr("__or__")(column.attr("isna")());
  py::int_ lo(std::numeric_limits<int64_t>::min()), hi(std::numeric_limits<int64_t>::max());
  if (integers) {
    py::object info = np.attr("iinfo")(py::getattr(target, "numpy_dtype", target));
    lo = py::int_(info.attr("min"));
    if (py::int_(info.attr("max")) < hi) hi = py::int_(info.attr("max"));
    // Generated values the real keys' dtype cannot hold would change in the conversion.
    if (!py::object(column.attr("dtype")).equal(target)) {
      fresh_rows = fresh_rows.attr("__or__")(column.attr("between")(lo, hi).attr("__invert__")());
    }
  }
  // A conversion may merge keys that differ in the generated dtype (float64 into float32): those
  // are made unique again, in the real keys' dtype.
  auto settled = [&](py::object values) {
    py::object typed = detail::in_dtype(values, dtype);
    if (typed.is(values) || !typed.attr("duplicated")().attr("any")().cast<bool>()) return typed;
    return unique_keys(typed, categories);
  };
  const auto needed = py::int_(fresh_rows.attr("sum")()).cast<int64_t>();
  if (needed == 0) return settled(column);
  py::object kept = column[fresh_rows.attr("__invert__")()];
  py::object fresh;
  if (integers) {
    core::Column<int64_t> known = core::int64_column(kept.attr("to_numpy")(py::arg("dtype") = "int64"), "key");
    std::vector<int64_t> values = detail::fresh_integers(std::vector<int64_t>(known.begin(), known.end()),
                                                         lo.cast<int64_t>(), hi.cast<int64_t>(), needed);
    if (static_cast<int64_t>(values.size()) < needed) {
      py::object count = py::int_(hi) - py::int_(lo) + py::int_(1);
      core::raise(PyExc_ValueError, py::str(kFewIntegers).format(column.attr("name"), py::str(target), count,
                                                                 pd::length(column)));
    }
    fresh = pd::pandas().attr("array")(core::to_numpy(std::move(values)), py::arg("dtype") = column.attr("dtype"));
  } else if (kind == "i" || kind == "u") {
    py::object top = py::len(kept) > 0 ? np.attr("floor")(kept.attr("max")()) : py::object(py::float_(-1.0));
    py::object values = np.attr("arange")(needed, py::arg("dtype") = "int64") + py::int_(py::float_(top)) + py::int_(1);
    fresh = pd::pandas().attr("array")(values, py::arg("dtype") = column.attr("dtype"));
  } else if (kind == "f") {
    // Infinite keys have no number above them: fresh ones go above the largest finite key, and
    // below the smallest where the type has no float above it.
    core::Column<double> all = core::float64_column(pd::to_float64(kept), "key");
    std::vector<double> finite;
    std::copy_if(all.begin(), all.end(), std::back_inserter(finite), [](double v) { return std::isfinite(v); });
    const int width = py::getattr(column.attr("dtype"), "numpy_dtype", column.attr("dtype")).attr("itemsize").cast<int>();
    std::vector<double> values = width == 4 ? detail::fresh_floats<float>(finite, needed)
                                            : detail::fresh_floats<double>(finite, needed);
    fresh = pd::pandas().attr("array")(core::to_numpy(std::move(values)), py::arg("dtype") = column.attr("dtype"));
  } else if (kind == "M" || kind == "m") {
    std::vector<int64_t> known;
    if (!categories.is_none() && py::len(categories) > 0) {
      known = detail::nanoseconds(
          np.attr("asarray")(categories, py::arg("dtype") = kind == "M" ? "datetime64[ns]" : "timedelta64[ns]"));
    }
    py::object zone = kind == "M" ? py::getattr(column.attr("dtype"), "tz", py::none()) : py::none();
    if (zone.is_none()) {
      std::vector<int64_t> times = detail::fresh_times(detail::nanoseconds(kept.attr("values")), known, needed);
      fresh = detail::times_of(std::move(times), column, kind == "M");
    } else {
      fresh = detail::fresh_zoned_times(kept, known, needed, zone);
    }
  } else if (kind == "b") {
    py::set used(kept.attr("tolist")());
    py::list values;
    for (bool b : {false, true}) {
      if (!used.contains(py::bool_(b))) values.append(py::bool_(b));
    }
    if (static_cast<int64_t>(values.size()) < needed) {
      core::raise(PyExc_ValueError, py::str(kTwoBooleans).format(column.attr("name"), pd::length(column)));
    }
    values = values[py::slice(0, needed, 1)];
    fresh = pd::pandas().attr("array")(values, py::arg("dtype") = column.attr("dtype"));
  } else {
    // Every value taken joins the used ones: a category or a kept key may read like a made text.
    py::set used(kept.attr("tolist")());
    py::list values;
    if (!categories.is_none()) {
      for (py::handle c : categories) {
        if (static_cast<int64_t>(values.size()) == needed) break;
        if (used.contains(c)) continue;
        values.append(c);
        used.add(c);
      }
    }
    for (int64_t i = 0; static_cast<int64_t>(values.size()) < needed; ++i) {
      py::str text = py::str("{}_{}").format(column.attr("name"), i);
      if (used.contains(text)) continue;
      values.append(text);
      used.add(text);
    }
    fresh = np.attr("array")(values, py::arg("dtype") = "object");
  }
  py::object out = column.attr("copy")();
  out.attr("loc").attr("__setitem__")(fresh_rows, fresh);
  return settled(out);
}

// A generated key column made unique (unique_keys) with the categories of its metadata `meta`
// as the column holds its values.  A key learned from date objects comes out of its synthesizer
// as date objects: its fresh keys are made as date-times (the unused categories, then whole days
// past the largest) and given back as date objects, so none is of another kind.
inline py::object unique_generated_keys(py::object column, py::handle meta, py::handle given_dtype = py::none()) {
  py::object categories = meta.is_none() ? py::none() : py::getattr(meta, "categories", py::none());
  py::object present = column.attr("dropna")();
  py::module_ datetime = py::module_::import("datetime");
  if (pd::dtype_kind(column) == 'O' && pd::dtype_name(column) != "category" && pd::length(present) > 0) {
    py::object first = present.attr("iloc")[py::int_(0)];
    if (py::isinstance(first, datetime.attr("date")) && !py::isinstance(first, datetime.attr("datetime"))) {
      py::object times = pd::to_datetime(column);
      py::object made = unique_keys(times, categories);
      py::object days = made.attr("dt").attr("date").attr("astype")("object");
      return days.attr("where")(made.attr("notna")(), pd::nan());
    }
  }
  return unique_keys(column, categories_as_generated(categories, meta, column), given_dtype);
}

// --- keys that can never be equal ------------------------------------------------------------------

// What kind of value a key column holds, so that keys that can never be equal are told apart:
// numbers of any type (an integer equals its float form), booleans (a join never matches them
// with 0 and 1), texts, date-times, time-zone-aware date-times (never equal to naive ones; any two
// zones compare their instants), time spans; other values by their type's name.
inline py::set key_kinds(py::handle column) {
  py::module_ np = py::module_::import("numpy");
  py::module_ pandas = pd::pandas();
  py::set kinds;
  const char kind = pd::dtype_kind(column);
  if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c') kinds.add(py::str("number"));
  else if (kind == 'b') kinds.add(py::str("boolean"));
  else if (kind == 'M') kinds.add(py::str(py::getattr(column.attr("dtype"), "tz", py::none()).is_none() ? kDateTime : kZoned));
  else if (kind == 'm') kinds.add(py::str("time span"));
  if (py::len(kinds) > 0) return kinds;
  py::object present = column.attr("dropna")();
  if (pd::dtype_name(column) == "category") present = present.attr("astype")("object");
  for (py::handle value : pandas.attr("unique")(present.attr("to_numpy")(py::arg("dtype") = "object"))) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) kinds.add(py::str("text"));
    else if (PyBool_Check(v) || py::isinstance(value, np.attr("bool_"))) kinds.add(py::str("boolean"));
    else if (PyLong_Check(v) || PyFloat_Check(v) || py::isinstance(value, np.attr("number"))) kinds.add(py::str("number"));
    else if (py::isinstance(value, pandas.attr("Timestamp"))) kinds.add(py::str(value.attr("tzinfo").is_none() ? kDateTime : kZoned));
    else kinds.add(py::str(Py_TYPE(v)->tp_name));
  }
  return kinds;
}

inline py::str kinds_text(const py::set& kinds) {
  py::list sorted(kinds);
  sorted.attr("sort")();
  return py::str(" and ").attr("join")(sorted);
}

// Refuses a foreign key column `fk` whose values are all of kinds that the parent key column `pk`
// holds none of.  A column without values refuses nothing.
inline void check_comparable(py::handle parent_keys, py::handle pk, py::handle foreign_keys, py::handle fk) {
  py::set parent_kinds = key_kinds(parent_keys), child_kinds = key_kinds(foreign_keys);
  if (py::len(child_kinds) == 0 || py::len(parent_kinds) == 0) return;
  for (py::handle k : child_kinds) {
    if (parent_kinds.contains(k)) return;
  }
  core::raise(PyExc_ValueError,
              py::str(kNeverEqual).format(fk, kinds_text(child_kinds), kinds_text(parent_kinds), pk));
}

}  // namespace orvane::complex::keys
