// The date-shift mask: each date of its column moves by a random whole number of days within
// bounds, keeping the intervals or at least the order of the dates, over the column or per
// entity.  A Python-level class on `Transformer`.  The shifts come from the operating system's
// secure source and are never stored, so no run can be repeated or undone; the dates are
// shifted natively over the column's nanoseconds with the GIL released.  Time-zone-aware dates
// are shifted by calendar days of their zone (their wall times) and keep it.  No message quotes a
// date of the column.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/secure_random.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::mivven {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object get_date_format = core::use("orvane.metadata.value.datetime", "get_date_format");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Shifts each date of one column by a random whole number of days.\n\n"
    "Every shift s lies in -lower_bound <= s <= upper_bound (defaults 0 and 5).  With\n"
    "`maintain_diff` one shift moves a whole sequence, so its intervals stay; otherwise, with\n"
    "`maintain_order` (or an `entity_col`), the shifts keep the order of the dates.  A sequence is\n"
    "the whole column, or the rows of one entity of `entity_col`; a row without an entity is a\n"
    "sequence of its own.  The shifts come from the secure random source and are not kept.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    upper_bound, lower_bound: the shift range in days.\n"
    "    maintain_diff, maintain_order: keep the intervals, or the order, of the dates.\n"
    "    entity_col: the column naming each row's entity, or None.\n"
    "    date_format: the column's strptime format, learned by `fit` when None.";

constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;
// The whole days between the earliest and the latest datetime64[ns] (INT64_MIN is NaT): a bound
// beyond this moves every date out of the range.
constexpr int64_t kMaxShiftDays = static_cast<int64_t>((static_cast<uint64_t>(INT64_MAX) * 2 - 1) / kNsPerDay);

// A bound as given (an int or None), refused when no date could be shifted that far.
void check_bound(py::handle bound, const char* name) {
  if (bound.is_none()) return;
  const py::int_ limit(kMaxShiftDays);
  const py::int_ negative_limit(-kMaxShiftDays);
  if (bound < negative_limit || bound > limit) {
    core::raise_value_error(core::format("%s must lie between -%lld and %lld days: a shift beyond leaves the range of "
                                         "dates that datetime64[ns] holds",
                                         name, (long long)kMaxShiftDays, (long long)kMaxShiftDays));
  }
}

const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus(
      {Param("upper_bound", py::none()), Param("lower_bound", py::none()), Param("maintain_diff", py::bool_(false)),
       Param("maintain_order", py::bool_(true)), Param("entity_col", py::none()), Param("date_format", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  core::check_arg(a["upper_bound"], "upper_bound", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["lower_bound"], "lower_bound", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["entity_col"], "entity_col", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["date_format"], "date_format", PyType::Str, /*none_ok=*/true);
  check_bound(a["upper_bound"], "upper_bound");
  check_bound(a["lower_bound"], "lower_bound");
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("entity_col") = a["entity_col"];
  self.attr("maintain_order") = py::bool_(a["maintain_order"]) ? a["maintain_order"] : a["maintain_diff"];
  self.attr("maintain_diff") = a["maintain_diff"];
  py::object upper = a["upper_bound"], lower = a["lower_bound"];
  self.attr("upper_bound") = (!upper.is_none() && upper.cast<int64_t>() != 0) ? upper : py::object(py::int_(5));
  self.attr("lower_bound") = (!lower.is_none() && lower.cast<int64_t>() != 0) ? lower : py::object(py::int_(0));
  self.attr("date_format") = a["date_format"];
}

py::object mask_fit(py::object self, const Bound& a) {
  if (py::object(self.attr("date_format")).is_none()) {
    self.attr("date_format") = uses().get_date_format(a["df"][self.attr("name")]);
  }
  return a.super().attr("fit")(a["df"]);
}

// --- the shifts ------------------------------------------------------------------------------

struct Range {
  int64_t lo, hi;  // shifts in days, both ends included
};

// What a pass reports: rows whose order-keeping range had shrunk to the one value `hi`, and
// whether a shifted date left the range of datetime64[ns] (then the shifts are not used).
struct Shrunk {
  int64_t rows = 0;
  bool overflow = false;
};

void shift(int64_t& ns, int64_t days, Shrunk& out) {
  if (ns == core::kNaT) return;
  const __int128 v = static_cast<__int128>(ns) + static_cast<__int128>(days) * kNsPerDay;
  if (v > INT64_MAX || v <= INT64_MIN) {
    out.overflow = true;
    return;
  }
  ns = static_cast<int64_t>(v);
}

// One shift for every row of the sequence.
void shift_together(std::vector<int64_t>& ns, const std::vector<int64_t>& rows, Range r, core::SecureBytes& src,
                    Shrunk& shrunk) {
  const int64_t s = src.between(r.lo, r.hi);
  for (int64_t i : rows) shift(ns[i], s, shrunk);
}

// Order-keeping shifts: the rows sorted by date (missing last), each drawing from the shift of
// its predecessor less the whole days between them, plus one, so that dates a day or more apart
// keep their order and closer ones cannot overtake.  Gaps are taken before any shift.
void shift_in_order(std::vector<int64_t>& ns, std::vector<int64_t> rows, Range r, core::SecureBytes& src,
                    Shrunk& shrunk) {
  std::stable_sort(rows.begin(), rows.end(), [&](int64_t a, int64_t b) {
    const bool na = ns[a] == core::kNaT, nb = ns[b] == core::kNaT;
    if (na || nb) return !na && nb;
    return ns[a] < ns[b];
  });
  std::vector<int64_t> gaps(rows.size(), 0);
  for (size_t k = 1; k < rows.size(); ++k) {
    const int64_t prev = ns[rows[k - 1]], cur = ns[rows[k]];
    if (prev != core::kNaT && cur != core::kNaT) gaps[k] = (cur - prev) / kNsPerDay;
  }
  int64_t delta_prev = r.lo;
  for (size_t k = 0; k < rows.size(); ++k) {
    const int64_t g = gaps[k];
    const int64_t lo = std::max(r.lo, g == 0 ? delta_prev : delta_prev - g + 1);
    const int64_t d = lo >= r.hi ? r.hi : src.between(lo, r.hi);
    if (lo >= r.hi && ns[rows[k]] != core::kNaT) ++shrunk.rows;
    shift(ns[rows[k]], d, shrunk);
    delta_prev = d;
  }
}

enum class Mode { Together, InOrder, Each };

struct Plan {
  Mode mode;
  Range range;
  // Row sequences; empty means one sequence of all rows.
  std::vector<std::vector<int64_t>> groups;
};

Shrunk run(std::vector<int64_t>& ns, const Plan& plan) {
  core::SecureBytes src;
  Shrunk shrunk;
  const int64_t n = static_cast<int64_t>(ns.size());
  if (plan.mode == Mode::Each) {
    for (int64_t i = 0; i < n; ++i) shift(ns[i], src.between(plan.range.lo, plan.range.hi), shrunk);
    return shrunk;
  }
  auto one = [&](const std::vector<int64_t>& rows) {
    if (plan.mode == Mode::Together) shift_together(ns, rows, plan.range, src, shrunk);
    else shift_in_order(ns, rows, plan.range, src, shrunk);
  };
  if (plan.groups.empty()) {
    std::vector<int64_t> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    one(all);
  } else {
    for (const auto& rows : plan.groups) one(rows);
  }
  return shrunk;
}

// Rows by entity, in order of first appearance; a row without an entity stands alone.
std::vector<std::vector<int64_t>> entity_groups(py::handle entities) {
  pd::Factorized f = pd::factorize(entities);
  core::Column<int64_t> codes = core::int64_column(f.codes, "entity_col");
  std::vector<std::vector<int64_t>> groups(static_cast<size_t>(py::len(f.uniques)));
  for (int64_t i = 0; i < codes.size; ++i) {
    if (codes[i] < 0) groups.push_back({i});
    else groups[static_cast<size_t>(codes[i])].push_back(i);
  }
  return groups;
}

Range checked_range(py::handle self) {
  const int64_t upper = py::cast<int64_t>(self.attr("upper_bound"));
  const int64_t lower = py::cast<int64_t>(self.attr("lower_bound"));
  if (-lower > upper) {
    core::raise_value_error(core::format("The shift range is empty: -lower_bound (%lld) is above upper_bound (%lld)",
                                         (long long)-lower, (long long)upper));
  }
  return {-lower, upper};
}

// The first row position whose value pandas cannot read (with the same arguments), or -1.
int64_t first_unreadable(py::handle column, const py::kwargs& kw) {
  try {
    py::kwargs coerce(kw);
    coerce["errors"] = "coerce";
    py::object read = pd::to_datetime(column, coerce);
    py::array bad = pd::to_numpy(pd::both(pd::isna(read), pd::notna(column)));
    const int64_t n = static_cast<int64_t>(bad.size());
    const bool* flags = static_cast<const bool*>(bad.data());
    for (int64_t i = 0; i < n; ++i) {
      if (flags[i]) return i;
    }
  } catch (py::error_already_set&) {
  }
  return -1;
}

// The column as datetime64[ns] (or datetime64[ns, zone]): read with the learned format when
// there is one, else inferred.  A value pandas cannot read is reported by its row position, in
// an error of pandas' type: pandas' own text quotes the value.
py::object as_dates(py::handle column, py::handle date_format, const std::string& label) {
  if (pd::dtype_kind(column) == 'M') return py::reinterpret_borrow<py::object>(column);
  py::kwargs kw;
  if (!date_format.is_none()) kw["format"] = date_format;
  try {
    return pd::to_datetime(column, kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    const py::object type = e.type();
    const bool out_of_bounds = e.matches(core::use("pandas.errors", "OutOfBoundsDatetime"));
    const int64_t row = first_unreadable(column, kw);
    std::string message = "Column '" + label + "': ";
    message += row >= 0 ? core::format("the value at row position %lld", (long long)row) : std::string("a value");
    if (out_of_bounds) {
      message += " lies outside the range of dates that datetime64[ns] holds";
    } else {
      message += " cannot be read as a date-time";
      if (!date_format.is_none()) message += " with the format '" + py::str(date_format).cast<std::string>() + "'";
    }
    core::raise(type, message);
  }
}

// The time zone of tz-aware date-times, else None.
py::object zone_of(py::handle dates) { return py::getattr(dates.attr("dtype"), "tz", py::none()); }

// Shifts the dates of `column` by the plan; returns the new series and warns when order-keeping
// left many rows no choice of shift.  Zoned date-times are shifted by their wall times, so a day
// is a calendar day of their zone and the time of day stays across a change of its clocks; the
// shifted wall times are placed back in the zone (pd::localized).
py::object shifted(py::handle self, py::handle column, py::handle index, Plan plan) {
  py::object name = self.attr("name");
  const std::string label = core::column_label(name);
  py::object dates = as_dates(column, self.attr("date_format"), label);
  if (pd::dtype_kind(dates) == 'O') {
    core::raise_type_error("Column '" + label + "' holds date-times of several time zones or offsets; convert them "
                           "to one zone first");
  }
  py::object zone = zone_of(dates);
  dates = pd::wall_times(dates);
  core::Column<int64_t> in = core::datetime_column(dates, label);
  std::vector<int64_t> ns(in.begin(), in.end());
  Shrunk shrunk;
  {
    py::gil_scoped_release release;
    shrunk = run(ns, plan);
  }
  if (shrunk.overflow) {
    core::raise(PyExc_OverflowError, "Column '" + label +
                                         "': a drawn shift moves a date out of the range of dates that datetime64[ns] "
                                         "holds; narrow upper_bound and lower_bound");
  }
  const int64_t n = static_cast<int64_t>(ns.size());
  if (plan.range.hi > plan.range.lo && n > 0 && shrunk.rows * 20 > n) {
    core::warn(core::format("Column '%s': %.1f%% of the rows had their shift range shrunk to one value to keep "
                            "the order of close dates; their shifts are predictable",
                            label.c_str(), 100.0 * static_cast<double>(shrunk.rows) / static_cast<double>(n)));
  }
  py::object values = core::to_numpy(std::move(ns)).attr("view")("datetime64[ns]");
  py::object out = pd::series(values, name, index);
  if (!zone.is_none()) out = pd::localized(out, zone);
  return out;
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object entity_col = self.attr("entity_col");
  Plan plan{Mode::Each, checked_range(self), {}};
  py::object column = df[name];
  if (!entity_col.is_none()) {
    plan.groups = entity_groups(df[entity_col]);
    plan.mode = py::bool_(self.attr("maintain_diff")) ? Mode::Together : Mode::InOrder;
  } else if (py::bool_(self.attr("maintain_diff"))) {
    plan.mode = Mode::Together;
  } else if (py::bool_(self.attr("maintain_order"))) {
    plan.mode = Mode::InOrder;
  }
  pd::set_column(df, name, shifted(self, column, df.attr("index"), std::move(plan)));
  return df;
}

// One sequence: one shift with maintain_diff (in the frame given), else order-keeping shifts
// (in a copy, its rows sorted by label).
py::object mask_shift_by_bound(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  Plan plan{py::bool_(self.attr("maintain_diff")) ? Mode::Together : Mode::InOrder, checked_range(self), {}};
  py::object out = plan.mode == Mode::Together ? df : py::object(df.attr("sort_index")());
  pd::set_column(out, name, shifted(self, out[name], out.attr("index"), std::move(plan)));
  return out;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  for (const char* key : {"maintain_order", "maintain_diff", "entity_col", "upper_bound", "lower_bound", "date_format"}) {
    d[key] = self.attr(key);
  }
  return d;
}

py::object mask_from_dict(py::object, const Bound& a) {
  py::object get = a["d"].attr("get");
  py::object maintain_order = get("maintain_order", py::bool_(true));
  py::object maintain_diff = get("maintain_diff", py::bool_(false));
  py::object entity_col = get("entity_col");
  py::object upper = get("upper_bound", py::int_(5));
  py::object lower = get("lower_bound", py::int_(0));
  py::object date_format = get("date_format");
  py::object name = a["d"][py::str("name")];
  return own().mask(name, py::arg("upper_bound") = upper, py::arg("lower_bound") = lower,
                    py::arg("maintain_diff") = maintain_diff, py::arg("maintain_order") = maintain_order,
                    py::arg("entity_col") = entity_col, py::arg("date_format") = date_format);
}

}  // namespace

PYBIND11_MODULE(mivven, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "DateShiftMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(mask_fit))
      .def("_shift_by_bound", {Param("df")}, mask_shift_by_bound);
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::mivven
