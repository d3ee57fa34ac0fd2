// The vulnerable groups of one frame: rows grouped by their key values, each group's histogram
// of every sensitive column measured against the whole column's (the earth mover's distance over
// half the column's range, a t-closeness test).  The whole column's edges and counts are made
// once per column, and each group's distance walks the group's occupied bins only, so a frame
// costs O(n log n) per sensitive column; the grouping, histograms and distances run without the
// GIL while the distance is the library's own.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/cells.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "orvane/privacy/pellow/pellow/kernels.h"
#include "orvane/privacy/pellow/pellow/parts.h"
#include "orvane_insight/emd.h"

namespace orvane::privacy::pellow::pellow {

// get_vulnerable drives the work: it reads and checks the columns while it holds the GIL, then
// releases it for group_rows, Sensitive::build and, with the library's own distance,
// native_records. With a replaced distance, python_records does that last step after the GIL is
// back. Either way the outcome is one list of Records, and the groups named there, in ascending
// order, fix the rows of both returned frames. build has to run before either route, since both
// read the bins and each row's bin. The functions outside the unnamed namespace are the ones
// parts.h declares for the rest of the module.
bool library_distance() {
  const Own& o = own();
  py::object metric = o.module.attr("EarthMoversDistanceBinned");
  py::object check = o.module.attr("SDKCheck");
  // The first two tests notice another class bound to the module's names; the method tests notice
  // a patch made on the class itself, which leaves its identity unchanged.
  return metric.is(uses().emd) && check.is(uses().sdk_check) && py::getattr(metric, "__call__").is(o.emd_call) &&
         py::getattr(metric, "__init__").is(o.emd_init) && py::getattr(check, "__init__").is(o.check_init);
}

py::object distance_object(py::handle bin_edges) {
  py::object m = own().module;
  return m.attr("EarthMoversDistanceBinned")(py::arg("check") = m.attr("SDKCheck")(), py::arg("bin_edges") = bin_edges);
}

py::list column_list(py::handle self, const char* which) { return list_copy(self.attr(which)); }

py::object single_column(py::handle df, py::handle name, const char* role, const char* frame) {
  const std::string label = core::repr_cut(name);
  if (!pd::has_column(df, name)) core::raise_value_error(core::format("%s column %s is not in %s.", role, label.c_str(), frame));
  py::object column = df[name];
  // Indexing with a label that occurs twice gives a DataFrame, so anything but a Series here means
  // a repeated column.
  if (!pd::is_series(column)) {
    core::raise_value_error(core::format("%s column %s appears more than once in %s.", role, label.c_str(), frame));
  }
  return column;
}

py::object key_column_of(py::handle df, py::handle name, const char* frame) {
  py::object column = single_column(df, name, "Key", frame);
  // Extension dtypes such as pandas' categorical also report kind 'O', so the dtype must be
  // NumPy's own before the cells are scanned one by one.
  if (pd::dtype_kind(column) != 'O' || !py::isinstance(column.attr("dtype"), pd::numpy().attr("dtype"))) return column;
  const core::ObjectCells cells = core::object_cells(pd::to_numpy(column), core::column_label(name));
  for (PyObject* v : cells) {
    // Types whose __hash__ is None carry this function in their hash slot. Reading the slot runs
    // no Python code of the value.
    if (Py_TYPE(v)->tp_hash != PyObject_HashNotImplemented) continue;
    core::raise_type_error(core::format("Key column %s holds values of type %s in %s, which cannot be grouped; pass "
                                        "such a column as JSON texts (json.dumps of each value).",
                                        core::repr_cut(name).c_str(), Py_TYPE(v)->tp_name, frame));
  }
  return column;
}

void check_span(double lo, double hi, py::handle name, const char* frame) {
  // Two finite ends can still have an infinite difference: -1e308 and 1e308 lie 2e308 apart, above
  // the largest double of about 1.8e308.
  if (std::isfinite(hi - lo)) return;
  core::raise_value_error(core::format("Sensitive column %s spans [%s, %s] in %s, wider than the largest float: no "
                                       "histogram covers it.",
                                       core::repr_cut(name).c_str(), core::float_repr(lo).c_str(),
                                       core::float_repr(hi).c_str(), frame));
}

void check_dense_bins(int64_t bins, py::handle name) {
  // auto_bins stops its count at exactly kMostBins, so a count equal to the limit is refused too.
  if (static_cast<double>(bins) < kMostBins) return;
  core::raise_value_error(core::format("The histogram of sensitive column %s would need more than 2**53 bins (values "
                                       "a rounding error apart), too many to hand to a replaced distance.",
                                       core::repr_cut(name).c_str()));
}

core::Column<double> sensitive_values(py::handle df, py::handle name, const char* frame) {
  py::object column = single_column(df, name, "Sensitive", frame);
  const std::string label = core::repr_cut(name);
  const char kind = pd::dtype_kind(column);
  // Only floats and integers pass; booleans and object columns are refused even where their values
  // would convert.
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    core::raise_value_error(core::format("Sensitive column %s must hold numbers, got %s values in %s.", label.c_str(),
                                         pd::dtype_name(column).c_str(), frame));
  }
  // na_value turns the missing marks of nullable dtypes into NaN, the one form of missing the
  // later loops test for. Integers beyond 2**53 are rounded to a double here.
  py::object values = column.attr("to_numpy")(py::arg("dtype") = uses().np_float64, py::arg("na_value") = uses().np_nan);
  core::Column<double> out = core::float64_column(values, label);
  for (double v : out) {
    if (std::isinf(v)) core::raise_value_error(core::format("Sensitive column %s holds infinite values in %s.", label.c_str(), frame));
  }
  return out;
}

double nan_extreme(const core::Column<double>& values, bool largest) {
  double out = std::nan("");
  for (double v : values) {
    if (std::isnan(v)) continue;
    // A NaN in out means no value has been seen yet, so the first present value is taken whatever
    // its size.
    if (std::isnan(out) || (largest ? v > out : v < out)) out = v;
  }
  return out;
}

// Sorts the positions with the names as keys: the names ["b", "a"] give [1, 0]. Equal names keep
// their order, and names that cannot be compared raise Python's TypeError.
std::vector<int64_t> sorted_order(const py::list& names) {
  py::list order = uses().sorted(py::module_::import("builtins").attr("range")(py::len(names)),
                                 py::arg("key") = names.attr("__getitem__"));
  std::vector<int64_t> out;
  for (py::handle i : order) out.push_back(i.cast<int64_t>());
  return out;
}

py::array object_array(const std::vector<py::object>& items) {
  py::array out = uses().np_empty(items.size(), py::arg("dtype") = "object");
  PyObject** cells = core::writable_object_cells(out, "values");
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* old = cells[i];
    // The array owns one reference per cell, hence the inc_ref. The new pointer is stored before
    // the old one is released, so the cell never points at a freed object.
    cells[i] = items[i].inc_ref().ptr();
    Py_XDECREF(old);
  }
  return out;
}

namespace {

constexpr const char* kFrame = "the frame";

// A key column as codes that ascend with its values (-1 missing) and the values they stand for:
// a categorical column keeps its categories' order, any other is factorized in sorted order.
struct KeyColumn {
  core::Column<int64_t> codes;
  // The label at position c is the value that code c stands for; group_index relies on this to
  // turn codes back into key values.
  py::object labels;
};

KeyColumn key_column(py::handle column) {
  const Uses& u = uses();
  py::object codes, labels;
  if (py::isinstance(column.attr("dtype"), u.categorical_dtype)) {
    // Categories that no row uses keep their place in the labels. They only enlarge the column's
    // size in the fold of group_rows and form no group.
    codes = column.attr("cat").attr("codes").attr("to_numpy")();
    labels = column.attr("cat").attr("categories");
  } else {
    py::tuple found = u.factorize(column, py::arg("sort") = true);
    codes = found[0];
    labels = u.index(found[1]);
  }
  // Categorical codes come in the narrowest integer type that fits, while the kernels read int64
  // through a raw pointer.
  codes = codes.attr("astype")(u.np_int64);
  return {core::int64_column(codes, core::column_label(column.attr("name"))), labels};
}

// One sensitive column of the frame: its range, its bins by NumPy's rule and each row's bin.
struct Sensitive {
  core::Column<double> values;
  double lo = 0, hi = 0;
  UniformBins bins;
  std::vector<int64_t> bin;  // per row; -1 where missing
  // A placeholder until build puts the whole column's histogram here.
  emd::Reference reference{emd::Steps{}};

  double norm() const { return (hi - lo) / 2; }

  // The whole column's histogram, once.
  void build() {
    std::vector<double> present;
    for (double v : values) {
      if (!std::isnan(v)) present.push_back(v);
    }
    // auto_bins sorts and filters the vector it is given, so it gets a copy and values keeps its
    // row order. For a constant column it widens only its own lo and hi: all values 5 give bins
    // over [4.5, 5.5], while the members stay 5 and norm() stays 0.
    bins = auto_bins(present, lo, hi);
    bin.assign(values.size, -1);
    std::vector<int64_t> all;
    for (int64_t r = 0; r < values.size; ++r) {
      if (std::isnan(values[r])) continue;
      bin[r] = bins.bin_of(values[r]);
      all.push_back(bin[r]);
    }
    reference = emd::Reference(steps_of(std::move(all), bins));
  }

  // The cost follows the group's rows, not the number of bins. Rows missing in this column are
  // left out, so the histogram may count fewer values than the group has rows.
  emd::Steps group_steps(const Groups& groups, int64_t g) const {
    std::vector<int64_t> row_bins;
    for (int64_t i = groups.starts[g]; i < groups.starts[g + 1]; ++i) {
      if (bin[groups.rows[i]] >= 0) row_bins.push_back(bin[groups.rows[i]]);
    }
    return steps_of(std::move(row_bins), bins);
  }

  // Dense counts of the rows of group g (or of every row), for a distance object of Python.
  py::array_t<int64_t> counts(const Groups* groups, int64_t g) const {
    py::array_t<int64_t> out(bins.k);
    int64_t* c = out.mutable_data();
    // A new NumPy array made this way holds uninitialised memory, so the counts must be zeroed
    // before they are raised.
    std::fill(c, c + bins.k, 0);
    if (groups == nullptr) {
      for (int64_t b : bin) {
        if (b >= 0) c[b] += 1;  // a missing row (-1) is in no bin
      }
    } else {
      for (int64_t i = groups->starts[g]; i < groups->starts[g + 1]; ++i) {
        const int64_t b = bin[groups->rows[i]];
        if (b >= 0) c[b] += 1;
      }
    }
    return out;
  }
};

// One group and sensitive column whose distance exceeded the threshold; group indexes Groups and
// column indexes the list of sensitive columns.
struct Record {
  int64_t group;
  int64_t column;
  double t;
};

struct Settings {
  double t_closeness;
  double max_n;
  bool limit_n;
  // The limit is inclusive: with max_n 5, a group of 5 rows is measured and one of 6 is skipped.
  // The size counts all rows of the group, also those missing in a sensitive column.
  bool incorrect_size(int64_t n) const { return n == 0 || (limit_n && static_cast<double>(n) > max_n); }
};

// Runs without the GIL, so nothing in here may touch a Python object.
void native_records(const Groups& groups, const std::vector<Sensitive>& sens, const Settings& s,
                    std::vector<Record>& records) {
  for (int64_t g = 0; g < groups.count(); ++g) {
    if (s.incorrect_size(groups.size(g))) continue;
    for (size_t c = 0; c < sens.size(); ++c) {
      const double norm = sens[c].norm();
      if (!(norm > 0)) continue;  // no group of a column without spread is ever recorded
      const double t = sens[c].reference.distance(sens[c].group_steps(groups, g)) / norm;
      // Strictly above the threshold: a column from 0 to 10 has norm 5, so a distance of 1 gives t
      // = 0.2, which is not recorded when t_closeness is 0.2.
      if (t > s.t_closeness) records.push_back({g, static_cast<int64_t>(c), t});
    }
  }
}

// The same through the module's distance object, one per group and column, as its users call it.
void python_records(const Groups& groups, const std::vector<Sensitive>& sens, const py::list& sens_names,
                    const Settings& s, std::vector<Record>& records) {
  // The edges and the whole column's counts are made once and handed to every group's distance
  // object. They are dense, so check_dense_bins must come before they are allocated.
  std::vector<py::object> edges, reference;
  for (size_t i = 0; i < sens.size(); ++i) {
    const Sensitive& c = sens[i];
    check_dense_bins(c.bins.k, sens_names[i]);
    edges.push_back(py::array_t<double>(py::cast(c.bins.edges())));
    reference.push_back(c.counts(nullptr, 0));
  }
  for (int64_t g = 0; g < groups.count(); ++g) {
    if (s.incorrect_size(groups.size(g))) continue;
    for (size_t c = 0; c < sens.size(); ++c) {
      // The distance is called before the spread is tested, so a column with norm 0 still gets its
      // calls but never a record.
      py::object d = distance_object(edges[c])(sens[c].counts(&groups, g), reference[c]);
      const double distance = py::float_(d);
      const double norm = sens[c].norm();
      if (norm > 0 && distance / norm > s.t_closeness) records.push_back({g, static_cast<int64_t>(c), distance / norm});
    }
  }
}

// The index of the given groups: the key values of their first rows, one level per key column.
py::object group_index(const py::list& keys, const std::vector<KeyColumn>& key_cols, const Groups& groups,
                       const std::vector<int64_t>& chosen) {
  py::list levels;
  for (const KeyColumn& k : key_cols) {
    std::vector<int64_t> codes;
    // All rows of a group share their codes, so the first row speaks for the group. Its code is
    // never -1, because group_rows drops such rows; in take, a -1 would pick the last label.
    for (int64_t g : chosen) codes.push_back(k.codes[groups.first_row(g)]);
    levels.append(k.labels.attr("take")(core::to_numpy(std::move(codes))));
  }
  if (keys.size() == 1) return levels[0].attr("rename")(keys[0]);
  return uses().multi_index.attr("from_arrays")(levels, py::arg("names") = keys);
}

// Every column but the keys, in the frame's order, each cell the list of a group's values.
py::object groups_frame(py::handle df, const py::list& keys, const Groups& groups, const std::vector<int64_t>& chosen,
                        py::handle index) {
  py::object columns = df.attr("columns");
  py::dict data;
  std::vector<int64_t> positions;
  const int64_t width = py::len(columns);
  for (int64_t j = 0; j < width; ++j) {
    if (keys.contains(columns[py::int_(j)])) continue;
    // Read by position, since columns that are neither key nor sensitive may share a label.
    py::list values = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)].attr("tolist")();
    std::vector<py::object> cells;
    for (int64_t g : chosen) {
      py::list cell(groups.size(g));
      for (int64_t i = groups.starts[g], at = 0; i < groups.starts[g + 1]; ++i, ++at) cell[at] = values[groups.rows[i]];
      cells.push_back(cell);
    }
    // The dict is keyed by a running number, because repeated labels would overwrite each other;
    // the real labels are put back below. With columns a, b, c and key b, the dict keys are 0 and
    // 1 and positions is [0, 2].
    data[py::int_(positions.size())] = object_array(cells);
    positions.push_back(j);
  }
  py::object frame = uses().frame(data, py::arg("index") = index);
  frame.attr("columns") = columns.attr("take")(core::to_numpy(std::move(positions)));
  return frame;
}

// One column per sensitive column with a record, sorted by name, axis named "sensitive_col".
py::object t_frame(const py::list& sens_names, const std::vector<Record>& records, const std::vector<int64_t>& chosen,
                   int64_t group_count, py::handle index) {
  const Uses& u = uses();
  std::vector<int64_t> row_of(group_count, -1);
  for (size_t i = 0; i < chosen.size(); ++i) row_of[chosen[i]] = static_cast<int64_t>(i);
  std::vector<bool> has(sens_names.size(), false);
  for (const Record& r : records) has[r.column] = true;
  py::list names;
  std::vector<int64_t> recorded;
  for (size_t c = 0; c < has.size(); ++c) {
    if (!has[c]) continue;
    names.append(sens_names[c]);
    recorded.push_back(static_cast<int64_t>(c));
  }
  const std::vector<int64_t> order = sorted_order(names);
  std::vector<int64_t> col_of(sens_names.size(), -1);
  py::list sorted_names;
  for (size_t i = 0; i < order.size(); ++i) {
    // Goes from sorted place to recorded name to sensitive column. With sensitive columns c, a, b
    // and records for c and b, recorded is [0, 2] and order is [1, 0], so b gets column 0, c gets
    // column 1 and a stays -1.
    col_of[recorded[order[i]]] = static_cast<int64_t>(i);
    sorted_names.append(names[order[i]]);
  }
  py::array_t<double> t({static_cast<py::ssize_t>(chosen.size()), static_cast<py::ssize_t>(order.size())});
  // Pairs without a record stay NaN: the group was at or under the threshold in that column.
  std::fill(t.mutable_data(), t.mutable_data() + t.size(), std::nan(""));
  auto cells = t.mutable_unchecked<2>();
  // Neither lookup can give -1, since chosen and has were both filled from these same records.
  for (const Record& r : records) cells(row_of[r.group], col_of[r.column]) = r.t;
  return u.frame(t, py::arg("index") = index,
                 py::arg("columns") = u.index(sorted_names, py::arg("name") = "sensitive_col"));
}

}  // namespace

py::object get_vulnerable(py::object self, const core::Bound& a) {
  py::object df = a["df"];
  py::list keys = column_list(self, "key_columns");
  py::list sens_names = column_list(self, "sensitive_columns");
  const Settings s{py::float_(self.attr("t_closeness")), py::float_(self.attr("max_n_vulnerable")),
                   core::truth(a["limit_n"])};
  // Without keys, group_rows would put every row into one single group.
  if (keys.size() == 0) core::raise_value_error("The attack needs at least one key column.");
  std::vector<KeyColumn> key_cols;
  for (py::handle k : keys) key_cols.push_back(key_column(key_column_of(df, k, kFrame)));
  std::vector<Sensitive> sens(sens_names.size());
  for (size_t c = 0; c < sens.size(); ++c) {
    sens[c].values = sensitive_values(df, sens_names[c], kFrame);
    sens[c].lo = nan_extreme(sens[c].values, false);
    sens[c].hi = nan_extreme(sens[c].values, true);
    // The minimum is NaN when all values are missing or the frame has no rows. This must come
    // before check_span, which would report the NaN as too wide a range.
    if (std::isnan(sens[c].lo)) {
      core::raise_value_error(core::format("Sensitive column %s holds no values in %s.",
                                           core::repr_cut(sens_names[c]).c_str(), kFrame));
    }
    check_span(sens[c].lo, sens[c].hi, sens_names[c], kFrame);
  }
  // Decided once, while the GIL is held, because it reads Python attributes; both branches below
  // then agree on the route.
  const bool native = library_distance();
  const int64_t n = pd::length(df);
  std::vector<KeyCodes> codes;
  // KeyCodes only borrows the pointer, so key_cols must stay alive and unchanged until group_rows
  // has returned.
  for (const KeyColumn& k : key_cols) codes.push_back({k.codes.data, static_cast<int64_t>(py::len(k.labels))});
  Groups groups;
  std::vector<Record> records;
  {
    // Up to the end of this block only C++ data and the column buffers may be used; the Python
    // route has to wait until the GIL is taken again.
    py::gil_scoped_release unlocked;
    groups = group_rows(codes, n);
    for (Sensitive& c : sens) c.build();
    if (native) native_records(groups, sens, s, records);
  }
  if (!native) python_records(groups, sens, sens_names, s, records);
  // starts ends with a closing entry even when no row was grouped, so count() is then 0 and not
  // -1.
  std::vector<bool> vulnerable(groups.count(), false);
  for (const Record& r : records) vulnerable[r.group] = true;
  std::vector<int64_t> chosen;
  for (int64_t g = 0; g < groups.count(); ++g) {
    if (vulnerable[g]) chosen.push_back(g);
  }
  py::object index = group_index(keys, key_cols, groups, chosen);
  py::object found = groups_frame(df, keys, groups, chosen, index);
  // With nothing vulnerable the second frame is a bare empty DataFrame, while the first still has
  // its columns.
  py::object t = chosen.empty() ? uses().frame() : t_frame(sens_names, records, chosen, groups.count(), index);
  return py::make_tuple(found, t);
}

}  // namespace orvane::privacy::pellow::pellow
