// The windows of a sequence frame and the training arrays made from them, from whole-frame
// operations: one stable sort of the row positions by entity (and, for events, by time inside
// each entity), the entities' offsets, and one take of row positions per column in which the
// padding rows are filled in the same pass.  Nothing is applied per entity in Python.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/complex/corvith/parts.h"

namespace orvane::complex::corvith {
namespace {

constexpr const char* kNoEntity =
    "The frame holds no entity: no row has a value in the identifier column {!r}, so there is no window to "
    "learn.";
constexpr const char* kNegativeWindows = "random_windows must be 0 or more, got {}.";
constexpr const char* kTimeType =
    "The time column {!r} must hold date-times or numbers to be learned as start times and gaps, got dtype {}.";

// The entities' rows in one stable order: by entity code, and inside an entity in input order or,
// with a time key, by time (missing times last).
struct Grouping {
  std::vector<int64_t> order;
  std::vector<int64_t> start;
  std::vector<int64_t> count;
};

template <class Key>
Grouping group_rows(const int64_t* codes, int64_t n, int64_t entities, const Key* key, bool (*missing)(Key)) {
  Grouping g;
  g.count.assign(static_cast<size_t>(entities), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (codes[i] >= 0) ++g.count[static_cast<size_t>(codes[i])];
  }
  g.start.assign(static_cast<size_t>(entities), 0);
  for (int64_t e = 1; e < entities; ++e) g.start[e] = g.start[e - 1] + g.count[e - 1];
  std::vector<int64_t> next = g.start;
  g.order.resize(static_cast<size_t>(entities ? g.start.back() + g.count.back() : 0));
  for (int64_t i = 0; i < n; ++i) {
    if (codes[i] >= 0) g.order[static_cast<size_t>(next[codes[i]]++)] = i;
  }
  if (key != nullptr) {
    for (int64_t e = 0; e < entities; ++e) {
      auto first = g.order.begin() + g.start[e];
      std::stable_sort(first, first + g.count[e], [&](int64_t x, int64_t y) {
        const bool mx = missing(key[x]), my = missing(key[y]);
        if (mx || my) return !mx && my;
        return key[x] < key[y];
      });
    }
  }
  return g;
}

bool nat(int64_t v) { return v == core::kNaT; }
bool nan(double v) { return std::isnan(v); }

// Start time (the entity's earliest time, its first present row in time order) and the gap of
// every row to the row before it in that order, both aligned with the input rows.  The gaps are
// taken between the values of `clock` (the same rows' wall times, for zoned times: a day across a
// change of the clocks is a day), missing where `key` is.
template <class Key>
void start_and_gaps(const Grouping& g, const Key* key, const Key* clock, bool (*missing)(Key), Key none,
                    std::vector<Key>& t0, std::vector<Key>& gap, int64_t n) {
  t0.assign(static_cast<size_t>(n), none);
  gap.assign(static_cast<size_t>(n), none);
  for (size_t e = 0; e < g.start.size(); ++e) {
    const int64_t* rows = g.order.data() + g.start[e];
    const Key first = g.count[e] ? key[rows[0]] : none;
    for (int64_t k = 0; k < g.count[e]; ++k) {
      const int64_t r = rows[k];
      t0[r] = first;
      if (k > 0 && !missing(key[r]) && !missing(key[rows[k - 1]])) gap[r] = clock[r] - clock[rows[k - 1]];
    }
  }
}

struct Plan {
  std::vector<int64_t> take;    // source row of every output row, -1 for padding
  std::vector<int64_t> entity;  // entity of every output row
  std::vector<int64_t> step;    // `_step` of every output row
  int64_t length = 0;           // T
};

// The rows of every window.  Random offsets are drawn from NumPy's global generator in one call,
// entity by entity in identifier order and window by window, each from 0 to n - T inclusive.
Plan plan_windows(const Grouping& g, int64_t bound, bool pad, int64_t random_windows) {
  Plan p;
  const int64_t longest = g.count.empty() ? 0 : *std::max_element(g.count.begin(), g.count.end());
  p.length = std::min(longest, bound);
  const int64_t T = p.length;
  const int64_t windows = std::max<int64_t>(1, random_windows);
  std::vector<int64_t> offsets;
  if (pad && random_windows > 0) {
    std::vector<int64_t> highs;
    for (int64_t n : g.count) {
      if (n > T) highs.insert(highs.end(), static_cast<size_t>(random_windows), n - T + 1);
    }
    if (!highs.empty()) {
      py::array drawn = uses().numpy.attr("random").attr("randint")(0, core::to_numpy(std::move(highs)));
      core::Column<int64_t> c = core::int64_column(uses().numpy.attr("asarray")(drawn, "int64"), "offsets");
      offsets.assign(c.begin(), c.end());
    }
  }
  size_t next_offset = 0;
  for (size_t e = 0; e < g.count.size(); ++e) {
    const int64_t n = g.count[e];
    const int64_t* rows = g.order.data() + g.start[e];
    if (!pad) {
      for (int64_t k = 0; k < n; ++k) {
        p.take.push_back(rows[k]);
        p.entity.push_back(static_cast<int64_t>(e));
        p.step.push_back(k);
      }
      continue;
    }
    for (int64_t w = 0; w < windows; ++w) {
      const int64_t o = (random_windows > 0 && n > T) ? offsets[next_offset++] : 0;
      for (int64_t s = 0; s < T; ++s) {
        p.take.push_back(o + s < n ? rows[o + s] : -1);
        p.entity.push_back(static_cast<int64_t>(e));
        p.step.push_back(s);
      }
    }
  }
  return p;
}

// A column as the take reads it.  Padded windows can hold missing values, so integer columns
// become float64 and truth values the nullable "boolean" whenever windows are padded, whether or
// not a padding row was needed: the frame's dtypes never depend on which entities were short.
// (Truth values as objects with NaN would be read as texts; nullable integers fail the column
// models' fit.)
py::object take_source(py::handle series, bool pad) {
  py::object dtype = series.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  if (pad && (kind == "i" || kind == "u")) {
    return series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
  }
  if (pad && kind == "b") return pd::astype(series, "boolean").attr("array");
  if (py::isinstance(dtype, uses().numpy.attr("dtype"))) return series.attr("to_numpy")();
  return series.attr("array");
}

py::object take(py::handle values, const std::vector<int64_t>& rows) {
  std::vector<int64_t> copy = rows;
  return pd::pandas().attr("api").attr("extensions").attr("take")(values, core::to_numpy(std::move(copy)),
                                                                  py::arg("allow_fill") = true);
}

// The rows of `plan` with the padding rows of each entity pointing at `fill[entity]` (-1: missing).
std::vector<int64_t> filled(const Plan& plan, const std::vector<int64_t>& fill) {
  std::vector<int64_t> rows = plan.take;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 0) rows[i] = fill[static_cast<size_t>(plan.entity[i])];
  }
  return rows;
}

// Every entity's first row where `series` is present, in the entity's order (-1: none).
std::vector<int64_t> first_present(const Grouping& g, py::handle series) {
  core::Column<bool> missing = core::bool_column(pd::isna(series), "constant column");
  std::vector<int64_t> fill(g.count.size(), -1);
  for (size_t e = 0; e < g.count.size(); ++e) {
    for (int64_t k = 0; k < g.count[e]; ++k) {
      const int64_t r = g.order[static_cast<size_t>(g.start[e] + k)];
      if (!missing[r]) {
        fill[e] = r;
        break;
      }
    }
  }
  return fill;
}

// The start-time and gap columns of the event frame, aligned with its rows.  Date-times give
// date-times and durations, numbers give float64 for both.  Zoned times are ordered by their
// instants, the start time kept in the zone, and their gaps are those of their wall times.
std::pair<py::object, py::object> event_columns(py::handle time, Grouping& g, const int64_t* codes, int64_t n,
                                                int64_t entities, py::handle name) {
  py::object dtype = time.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind == "M") {
    py::object zone = py::getattr(dtype, "tz", py::none());
    auto nanoseconds = [](py::object times) {
      return core::datetime_column(times.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]"), "time");
    };
    core::Column<int64_t> t = nanoseconds(pd::utc_instants(time));
    core::Column<int64_t> clock = zone.is_none() ? t : nanoseconds(pd::wall_times(time));
    std::vector<int64_t> t0, gap;
    {
      py::gil_scoped_release release;
      g = group_rows<int64_t>(codes, n, entities, t.data, nat);
      start_and_gaps<int64_t>(g, t.data, clock.data, nat, core::kNaT, t0, gap, n);
    }
    py::object start = core::to_numpy(std::move(t0)).attr("view")("datetime64[ns]");
    if (!zone.is_none()) start = pd::in_zone(pd::series(start), zone).attr("array");
    return {start, core::to_numpy(std::move(gap)).attr("view")("timedelta64[ns]")};
  }
  if (kind == "i" || kind == "u" || kind == "f") {
    py::object values = time.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
    core::Column<double> t = core::float64_column(values, "time");
    std::vector<double> t0, gap;
    {
      py::gil_scoped_release release;
      g = group_rows<double>(codes, n, entities, t.data, nan);
      start_and_gaps<double>(g, t.data, t.data, nan, std::numeric_limits<double>::quiet_NaN(), t0, gap, n);
    }
    return {core::to_numpy(std::move(t0)), core::to_numpy(std::move(gap))};
  }
  core::raise(PyExc_TypeError, py::str(kTimeType).format(name, py::str(dtype)));
}

bool contains(const py::list& names, py::handle name) {
  for (py::handle n : names) {
    if (n.equal(name)) return true;
  }
  return false;
}

// The smallest present value of every row of a rows × T block, missing when none is.
template <class T>
py::array row_minimum(py::array block, int64_t width) {
  py::array_t<T, py::array::c_style> values(block);
  const int64_t rows = width ? static_cast<int64_t>(values.size()) / width : 0;
  py::array_t<T> out({rows, int64_t{1}});
  const T* in = values.data();
  T* o = out.mutable_data();
  {
    py::gil_scoped_release release;
    for (int64_t r = 0; r < rows; ++r) {
      T best = std::numeric_limits<T>::has_quiet_NaN ? std::numeric_limits<T>::quiet_NaN() : in[r * width];
      bool seen = false;
      for (int64_t s = 0; s < width; ++s) {
        const T v = in[r * width + s];
        if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
          if (std::isnan(v)) continue;
        }
        if (!seen || v < best) best = v;
        seen = true;
      }
      o[r] = best;
    }
  }
  return out;
}

}  // namespace

// _window_frame(df, id_idx, max_time_steps, pad, random_windows, constant_fill, const_cols,
// time_idx): the windowed frame indexed by identifier and `_step`.  With `time_idx` the rows of
// each entity are stably sorted by time first and the time column is replaced by its start-time
// and gap columns ("<time>_0", "<time>_diff"), so start + running sum of gaps gives the times back.
// With `with_cut`, (frame, (entities cut, entities, rows cut, longest entity)).
py::object window_frame(const Bound& a) {
  py::object df = a["df"];
  py::object id_idx = a["id_idx"];
  core::check_arg(a["max_time_steps"], "max_time_steps", PyType::Int);
  core::check_arg(a["random_windows"], "random_windows", PyType::Int);
  const int64_t bound = a["max_time_steps"].cast<int64_t>();
  const int64_t random_windows = a["random_windows"].cast<int64_t>();
  const bool pad = core::truth(a["pad"]);
  if (pad && random_windows < 0) core::raise(PyExc_ValueError, py::str(kNegativeWindows).format(a["random_windows"]));
  const bool constant_fill = core::truth(a["constant_fill"]);
  py::list const_cols = a["const_cols"];
  py::object time_idx = a["time_idx"];

  py::object ids = pd::column(df, id_idx);
  py::tuple factorized = pd::pandas().attr("factorize")(ids, py::arg("sort") = true);
  py::object uniques = factorized[1];
  core::Column<int64_t> codes = core::int64_column(uses().numpy.attr("asarray")(factorized[0], "int64"), "codes");
  const int64_t n = codes.size;
  const int64_t entities = py::len(uniques);
  if (entities == 0) core::raise(PyExc_ValueError, py::str(kNoEntity).format(id_idx));

  py::list names = pd::column_names(df);
  py::list out_names;
  std::vector<py::object> sources;  // the source column of every output column
  Grouping g;
  py::object start, gap, start_name, gap_name;
  if (!time_idx.is_none()) {
    py::object label = py::isinstance<py::str>(time_idx) ? time_idx : py::str(time_idx);
    start_name = label + py::str("_0");
    gap_name = label + py::str("_diff");
    std::tie(start, gap) = event_columns(pd::column(df, time_idx), g, codes.data, n, entities, time_idx);
  } else {
    py::gil_scoped_release release;
    g = group_rows<int64_t>(codes.data, n, entities, nullptr, nat);
  }
  for (py::handle name : names) {
    if (!time_idx.is_none() && name.equal(time_idx)) continue;
    out_names.append(name);
    if (!time_idx.is_none() && name.equal(start_name)) {
      sources.push_back(pd::series(start));
    } else if (!time_idx.is_none() && name.equal(gap_name)) {
      sources.push_back(pd::series(gap));
    } else {
      sources.push_back(pd::column(df, name));
    }
  }
  if (!time_idx.is_none()) {
    for (auto [extra, values] : {std::pair{start_name, start}, std::pair{gap_name, gap}}) {
      if (contains(out_names, extra)) continue;
      out_names.append(extra);
      sources.push_back(pd::series(values));
    }
  }

  Plan plan = plan_windows(g, bound, pad, random_windows);
  std::vector<int64_t> first_row(static_cast<size_t>(entities));
  for (int64_t e = 0; e < entities; ++e) first_row[e] = g.order[static_cast<size_t>(g.start[e])];
  py::list columns;
  for (size_t c = 0; c < sources.size(); ++c) {
    py::handle name = out_names[c];
    py::object series = sources[c];
    if (name.equal(id_idx)) {
      columns.append(take(take_source(series, false), filled(plan, first_row)));
    } else if (pad && constant_fill && (contains(const_cols, name) || (!time_idx.is_none() && name.equal(start_name)))) {
      columns.append(take(take_source(series, true), filled(plan, first_present(g, series))));
    } else {
      columns.append(take(take_source(series, pad), plan.take));
    }
  }
  py::object levels = py::list(py::make_tuple(uniques.attr("take")(core::to_numpy(std::move(plan.entity))),
                                              core::to_numpy(std::move(plan.step))));
  py::object index = pd::pandas().attr("MultiIndex").attr("from_arrays")(
      levels, py::arg("names") = py::list(py::make_tuple(id_idx, py::str("_step"))));
  py::dict by_position;
  for (size_t c = 0; c < py::len(columns); ++c) by_position[py::int_(c)] = columns[c];
  py::object result = pd::pandas().attr("DataFrame")(by_position, py::arg("index") = index);
  result.attr("columns") = pd::pandas().attr("Index")(out_names, py::arg("dtype") = "object");
  if (!core::truth(a["with_cut"])) return result;
  // What windows of the first T rows leave out of the entities longer than T (random windows
  // start anywhere, and no windows keep every row).
  int64_t cut_entities = 0, cut_rows = 0, longest = 0;
  for (int64_t n : g.count) {
    longest = std::max(longest, n);
    if (pad && random_windows == 0 && n > plan.length) {
      ++cut_entities;
      cut_rows += n - plan.length;
    }
  }
  return py::make_tuple(result, py::make_tuple(cut_entities, entities, cut_rows, longest));
}

// _training_arrays(df, series_columns, other_columns, length): every consumed column of the
// transformed frame as W × T (the series) or W × 1 (the rest: each window's smallest present
// value).  Nullable and truth columns become float64 with NaN first.
py::dict training_arrays(py::object df, const py::list& series, const py::list& other, int64_t T) {
  const int64_t rows = pd::length(df);
  if (T <= 0 || rows % T != 0) {
    core::raise(PyExc_ValueError, py::str("The training frame's {} rows are no whole number of windows of {} steps.")
                                      .format(rows, T));
  }
  py::object np = uses().numpy;
  py::dict arrays;
  for (py::handle name : pd::column_names(df)) {
    const bool is_series = contains(series, name);
    if (!is_series && !contains(other, name)) continue;
    py::object column = pd::column(df, name);
    py::object dtype = column.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    const bool plain = py::isinstance(dtype, np.attr("dtype")) && (kind == "f" || kind == "i");
    py::object values = plain ? column.attr("to_numpy")()
                              : column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
    py::array block = np.attr("ascontiguousarray")(values).attr("reshape")(-1, T);
    if (is_series) {
      arrays[name] = block;
      continue;
    }
    const std::string type = py::str(block.attr("dtype"));
    if (type == "float32") {
      arrays[name] = row_minimum<float>(block, T);
    } else if (type == "int64") {
      arrays[name] = row_minimum<int64_t>(block, T);
    } else {
      arrays[name] = row_minimum<double>(np.attr("asarray")(block, "float64"), T);
    }
  }
  return arrays;
}

}  // namespace orvane::complex::corvith
