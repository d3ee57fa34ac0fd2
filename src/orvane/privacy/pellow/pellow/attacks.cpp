// The attack report: both frames binned on the attacker's quantiles, the vulnerable groups of
// each, and for every group vulnerable in both frames and every sensitive column the distance
// between the two groups' values over half the column's range across both frames.  The groups'
// values are gathered under the GIL; the histograms and distances of all pairs then run without
// it while the distance is the library's own.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/missing.h"
#include "core/pandas.h"
#include "orvane/privacy/pellow/pellow/kernels.h"
#include "orvane/privacy/pellow/pellow/parts.h"
#include "orvane_insight/emd.h"

namespace orvane::privacy::pellow::pellow {
namespace {

constexpr const char* kOriginal = "the original frame";
constexpr const char* kAttacker = "the attacker's frame";
constexpr const char* kFields[] = {"attack_values", "k_dist", "original_values", "t_attack", "t_orig"};

// Python's unpacking of a result into two names, with its texts.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  py::list items(py::reinterpret_borrow<py::object>(result));
  const size_t n = items.size();
  if (n > 2) core::raise_value_error("too many values to unpack (expected 2)");
  if (n < 2) core::raise_value_error(core::format("not enough values to unpack (expected 2, got %zu)", n));
  return {items[0], items[1]};
}

// Row position of each label of a frame's index.
py::dict row_positions(py::handle frame) {
  py::list labels = frame.attr("index").attr("tolist")();
  py::dict out;
  for (size_t i = 0; i < labels.size(); ++i) out[labels[i]] = py::int_(i);
  return out;
}

// The present values of a cell (a list of a group's values), as numbers.
void present_values(py::handle cell, const core::MissingMarkers& missing, std::vector<double>& out) {
  for (py::handle v : cell) {
    if (missing(v.ptr())) continue;
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isnan(x)) out.push_back(x);
  }
}

// One (group, sensitive column) compared: the two groups' present values in `values`.
struct Pair {
  int64_t attack_row, orig_row, column;
  size_t a_begin, a_end, o_begin, o_end;
  double dist = 0, ratio = 0;
};

struct Extremes {
  double lo, hi;
};

// The histograms of one pair on NumPy's "auto" edges of both groups' values over the column's
// range across both frames.
UniformBins pair_bins(const std::vector<double>& values, const Pair& p, const Extremes& e) {
  std::vector<double> both(values.begin() + p.a_begin, values.begin() + p.a_end);
  both.insert(both.end(), values.begin() + p.o_begin, values.begin() + p.o_end);
  return auto_bins(both, e.lo, e.hi);
}

std::vector<int64_t> bins_of(const std::vector<double>& values, size_t begin, size_t end, const UniformBins& b) {
  std::vector<int64_t> out;
  for (size_t i = begin; i < end; ++i) out.push_back(b.bin_of(values[i]));
  return out;
}

void native_distance(const std::vector<double>& values, const std::vector<Extremes>& ext, Pair& p) {
  const Extremes& e = ext[p.column];
  const UniformBins b = pair_bins(values, p, e);
  const emd::Steps orig = steps_of(bins_of(values, p.o_begin, p.o_end, b), b);
  const emd::Steps attack = steps_of(bins_of(values, p.a_begin, p.a_end, b), b);
  p.dist = emd::between(orig, attack);
  p.ratio = p.dist / ((e.hi - e.lo) / 2);
}

py::object count_series(const std::vector<int64_t>& bins, int64_t k) {
  py::array_t<int64_t> counts(k);
  std::fill(counts.mutable_data(), counts.mutable_data() + k, 0);
  for (int64_t b : bins) counts.mutable_data()[b] += 1;
  return uses().series(counts);
}

// The same through the module's distance object: the original group's counts first.
void python_distance(const std::vector<double>& values, const std::vector<Extremes>& ext, const py::list& sens,
                     Pair& p) {
  const Extremes& e = ext[p.column];
  const UniformBins b = pair_bins(values, p, e);
  check_dense_bins(b.k, sens[p.column]);
  py::object metric = distance_object(py::array_t<double>(py::cast(b.edges())));
  py::object d = metric(count_series(bins_of(values, p.o_begin, p.o_end, b), b.k),
                        count_series(bins_of(values, p.a_begin, p.a_end, b), b.k));
  p.dist = py::float_(d);
  p.ratio = p.dist / ((e.hi - e.lo) / 2);
}

// A t-closeness frame read by group label and column: NaN where it holds no value.
struct TValues {
  py::dict rows;
  std::vector<core::Column<double>> columns;  // per sensitive column; empty where the frame lacks it
  std::vector<bool> has;

  TValues(py::handle t, const py::list& sens) : rows(row_positions(t)) {
    for (py::handle name : sens) {
      const bool present = pd::has_column(t, name);
      has.push_back(present);
      columns.push_back(present ? core::float64_column(t[name].attr("to_numpy")(py::arg("dtype") = uses().np_float64),
                                                       core::column_label(name))
                                : core::Column<double>{});
    }
  }

  double at(py::handle key, int64_t column) const {
    if (!has[column] || !rows.contains(key)) return std::nan("");
    return columns[column][rows[key].cast<int64_t>()];
  }
};

struct Found {
  py::object key;
  int64_t column;
  py::object original, attack;
  double k_dist, t_orig, t_attack;
};

// The report's rows: each group with a record once, in the order of its first record.
py::object report_index(const std::vector<Found>& found, const py::list& keys, py::dict& row_of) {
  py::list row_keys;
  for (const Found& f : found) {
    if (row_of.contains(f.key)) continue;
    row_of[f.key] = py::int_(row_keys.size());
    row_keys.append(f.key);
  }
  if (keys.size() == 1) return uses().index(row_keys, py::arg("name") = keys[0]);
  return uses().multi_index.attr("from_tuples")(row_keys, py::arg("names") = keys);
}

// One block of five columns per sensitive column with a record, the blocks sorted by name and
// the fields within them by field name.
struct Block {
  std::vector<py::object> attack, original;
  std::vector<double> k_dist, t_attack, t_orig;
  explicit Block(size_t rows)
      : attack(rows, uses().np_nan), original(rows, uses().np_nan), k_dist(rows, std::nan("")),
        t_attack(rows, std::nan("")), t_orig(rows, std::nan("")) {}
};

// The report: one row per group, under each sensitive column its five fields, both axes sorted.
py::object report(const std::vector<Found>& found, const py::list& keys, const py::list& sens) {
  const Uses& u = uses();
  py::dict row_of;
  py::object index = report_index(found, keys, row_of);
  std::vector<int64_t> named;
  py::list names;
  for (size_t c = 0; c < sens.size(); ++c) {
    const bool has = std::any_of(found.begin(), found.end(), [c](const Found& f) { return f.column == static_cast<int64_t>(c); });
    if (has) named.push_back(static_cast<int64_t>(c)), names.append(sens[c]);
  }
  const std::vector<int64_t> order = sorted_order(names);
  std::vector<int64_t> block_of(sens.size(), -1);
  py::list tuples;
  for (size_t b = 0; b < order.size(); ++b) {
    block_of[named[order[b]]] = static_cast<int64_t>(b);
    for (const char* field : kFields) tuples.append(py::make_tuple(names[order[b]], field));
  }
  std::vector<Block> blocks(order.size(), Block(py::len(row_of)));
  for (const Found& f : found) {
    Block& b = blocks[block_of[f.column]];
    const int64_t r = row_of[f.key].cast<int64_t>();
    b.attack[r] = f.attack, b.original[r] = f.original;
    b.k_dist[r] = f.k_dist, b.t_attack[r] = f.t_attack, b.t_orig[r] = f.t_orig;
  }
  py::dict data;
  for (Block& b : blocks) {
    for (py::object column : {py::object(object_array(b.attack)), py::object(core::to_numpy(std::move(b.k_dist))),
                              py::object(object_array(b.original)), py::object(core::to_numpy(std::move(b.t_attack))),
                              py::object(core::to_numpy(std::move(b.t_orig)))}) {
      data[py::int_(py::len(data))] = column;
    }
  }
  py::object frame = u.frame(data, py::arg("index") = index);
  frame.attr("columns") = u.multi_index.attr("from_tuples")(tuples, py::arg("names") = py::make_tuple("sensitive_column", py::none()));
  // Rows ascend as the groups were formed: each level by its values' codes in pandas' sorted
  // factorize, which puts numbers before texts where a key column holds both (a plain sort of
  // such a level fails).
  py::cpp_function by_grouping([](py::object level) {
    const Uses& u = uses();
    return u.index(py::tuple(u.factorize(level, py::arg("sort") = true))[0]);
  });
  return frame.attr("sort_index")(py::arg("key") = by_grouping);
}

// Every column both frames must hold, checked before anything runs.
void check_columns(py::handle original, py::handle attack, const py::list& keys, const py::list& sens) {
  if (keys.size() == 0) core::raise_value_error("The attack needs at least one key column.");
  for (py::handle k : keys) {
    key_column_of(original, k, kOriginal);
    key_column_of(attack, k, kAttacker);
  }
  for (py::handle s : sens) {
    sensitive_values(original, s, kOriginal);
    sensitive_values(attack, s, kAttacker);
  }
}

// Each sensitive column's range over both whole binned frames.
std::vector<Extremes> extremes(py::handle binned_attack, py::handle binned_orig, const py::list& sens) {
  std::vector<Extremes> ext;
  for (py::handle s : sens) {
    const core::Column<double> in_attack = sensitive_values(binned_attack, s, kAttacker);
    const core::Column<double> in_orig = sensitive_values(binned_orig, s, kOriginal);
    const double ha = nan_extreme(in_attack, true), ho = nan_extreme(in_orig, true);
    const double la = nan_extreme(in_attack, false), lo = nan_extreme(in_orig, false);
    ext.push_back({lo < la ? lo : la, ho > ha ? ho : ha});
    check_span(ext.back().lo, ext.back().hi, s, "both frames");
  }
  return ext;
}

// The vulnerable groups of both frames as read once: the original's rows by key, the attacker's
// keys in order, and per sensitive column each group's list of values.
struct Matched {
  py::dict orig_row;
  py::list attack_keys;
  std::vector<py::list> cells_attack, cells_orig;

  Matched(py::handle vulnerable_orig, py::handle vulnerable_attack, const py::list& sens)
      : orig_row(row_positions(vulnerable_orig)), attack_keys(vulnerable_attack.attr("index").attr("tolist")()) {
    for (py::handle s : sens) {
      cells_attack.push_back(vulnerable_attack[s].attr("tolist")());
      cells_orig.push_back(vulnerable_orig[s].attr("tolist")());
    }
  }
};

// The pairs to compare, in the attacker's group order: groups vulnerable in both frames, each
// sensitive column in which both groups hold a value; their present values go to `values`.
std::vector<Pair> pairs_of(const Matched& g, size_t columns, std::vector<double>& values) {
  const core::MissingMarkers missing;
  std::vector<Pair> pairs;
  for (size_t i = 0; i < g.attack_keys.size(); ++i) {
    if (!g.orig_row.contains(g.attack_keys[i])) continue;
    const int64_t o = g.orig_row[g.attack_keys[i]].cast<int64_t>();
    for (size_t c = 0; c < columns; ++c) {
      Pair p{static_cast<int64_t>(i), o, static_cast<int64_t>(c), values.size(), 0, 0, 0};
      present_values(g.cells_attack[c][i], missing, values);
      p.a_end = p.o_begin = values.size();
      present_values(g.cells_orig[c][o], missing, values);
      p.o_end = values.size();
      if (p.a_end > p.a_begin && p.o_end > p.o_begin) {
        pairs.push_back(p);
      } else {
        values.resize(p.a_begin);
      }
    }
  }
  return pairs;
}

}  // namespace

py::object get_attacks(py::object self, const core::Bound& a) {
  bin_count(a["n_bins"]);
  py::object df_attack = a["df_attack"];
  py::list keys = column_list(self, "key_columns");
  py::list sens = column_list(self, "sensitive_columns");
  check_columns(self.attr("_df_orig"), df_attack, keys, sens);
  py::object selected = df_attack[column_list(self, "columns")];
  py::object quantiles = self.attr("get_quantiles")(selected, a["n_bins"]);
  py::object binned_orig = self.attr("bin_df")(py::arg("df") = self.attr("df_orig"), py::arg("quantiles") = quantiles);
  auto [vulnerable_orig, t_orig] = unpack_pair(self.attr("get_vulnerable")(py::arg("df") = binned_orig, py::arg("limit_n") = true));
  py::object binned_attack = self.attr("bin_df")(py::arg("df") = selected.attr("copy")(), py::arg("quantiles") = quantiles);
  auto [vulnerable_attack, t_attack] =
      unpack_pair(self.attr("get_vulnerable")(py::arg("df") = binned_attack, py::arg("limit_n") = false));
  const std::vector<Extremes> ext = extremes(binned_attack, binned_orig, sens);
  const double k_distance = py::float_(self.attr("k_distance"));
  const Matched g(vulnerable_orig, vulnerable_attack, sens);
  std::vector<double> values;
  std::vector<Pair> pairs = pairs_of(g, sens.size(), values);
  if (library_distance()) {
    py::gil_scoped_release unlocked;
    for (Pair& p : pairs) native_distance(values, ext, p);
  } else {
    for (Pair& p : pairs) python_distance(values, ext, sens, p);
  }

  const TValues to(t_orig, sens), ta(t_attack, sens);
  std::vector<Found> found;
  for (const Pair& p : pairs) {
    if (p.ratio > k_distance) continue;
    py::object key = g.attack_keys[p.attack_row];
    const double t_o = to.at(key, p.column), t_a = ta.at(key, p.column);
    if (std::isnan(t_o) || std::isnan(t_a)) continue;
    found.push_back({key, p.column, g.cells_orig[p.column][p.orig_row], g.cells_attack[p.column][p.attack_row],
                     p.ratio, t_o, t_a});
  }
  if (found.empty()) return py::none();
  return report(found, keys, sens);
}

}  // namespace orvane::privacy::pellow::pellow
