// The linkage-attack assessment: `LinkageAttack` holds an original frame, its key
// (quasi-identifier) and sensitive columns and three thresholds, bins numeric key columns on an
// attacker's quantiles and reports the groups through which an attacker holding a second frame
// learns sensitive values.  A Python-level class; the grouping, histograms and distances are
// native (pellow/vulnerable.cpp, pellow/attacks.cpp over pellow/kernels.h).
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "orvane/privacy/pellow/pellow/kernels.h"
#include "orvane/privacy/pellow/pellow/parts.h"

namespace orvane::privacy::pellow::pellow {

// Defines LinkageAttack, which stores the original frame with two disjoint column lists and turns
// numeric key columns into ordered bins. The constructor stores the frame first, because the
// column setters check names against it. For a report, get_quantiles derives edges from the
// attacker's frame, and bin_df applies the same edges to both frames so that their groups can be
// matched by key. The grouping and the comparison of groups are bound here but run in
// get_vulnerable and get_attacks.
int64_t bin_count(py::handle n_bins) {
  core::check_arg(n_bins, "n_bins", core::PyType::Int);
  const py::int_ count = py::reinterpret_borrow<py::int_>(n_bins);
  // Compared as Python integers, because the cast to int64 would fail on a larger number. A count
  // such as 2**70 is instead lowered to INT64_MAX below. Zero passes here and is refused in
  // get_quantiles.
  if (count < py::int_(0)) {
    core::raise_value_error("n_bins must not be negative, got " + core::repr_cut(count));
  }
  // No column has more distinct values than this, so a larger count bins nothing either.
  if (count > py::int_(INT64_MAX)) return INT64_MAX;
  return count.cast<int64_t>();
}

namespace {

using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kDoc =
    "A linkage attack on a frame of original data: the groups of rows that share binned key values, stand\n"
    "out from their frame in a sensitive column both in the original frame and in an attacker's frame, and\n"
    "whose sensitive values lie close together across the two frames.\n\n"
    "The report of get_attacks holds original sensitive values (\"original_values\"): it is as secret as the\n"
    "original frame itself.";

// What differs between the key and the sensitive list, so that set_columns can serve both setters.
struct Roles {
  const char* self_attr;   // where the list is stored
  const char* other_attr;  // the other list, which may not share a name
  const char* not_in_frame;
  const char* in_other;
  // Holds one %s, filled with the repeated name.
  const char* repeated;
};

constexpr Roles kKeys{"_key_columns", "_sensitive_columns", "Key columns must be in DataFrame.",
                      "Key columns can't also be sensitive columns.", "Key columns must not repeat a column, got %s twice."};
constexpr Roles kSensitive{"_sensitive_columns", "_key_columns", "Sensitive columns must be in DataFrame.",
                           "Sensitive columns can't also be key columns.",
                           "Sensitive columns must not repeat a column, got %s twice."};

// The list is checked whole before it replaces the stored one, so a refused list changes nothing.
void set_columns(py::object self, py::object cols, const char* argument, const Roles& r) {
  core::check_arg(cols, argument, PyType::List, /*none_ok=*/true);
  // None and an empty list both clear the stored list, without a look at the frame.
  if (cols.is_none() || py::len(cols) == 0) {
    self.attr(r.self_attr) = py::list();
    return;
  }
  py::list names = list_copy(cols);
  py::object frame_columns = self.attr("_df_orig").attr("columns");
  for (py::handle name : names) {
    if (!core::truth(frame_columns.attr("__contains__")(name))) core::raise_value_error(r.not_in_frame);
  }
  // Compares each name with those before it by Python equality, so in ["a", "b", "a"] the third
  // name meets the first and is refused.
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (names[i].equal(names[j])) core::raise_value_error(core::format(r.repeated, core::repr_cut(names[i]).c_str()));
    }
  }
  // A column can move from one list to the other only after it has been taken out of the first.
  py::list other = self.attr(r.other_attr);
  for (py::handle name : names) {
    if (other.contains(name)) core::raise_value_error(r.in_other);
  }
  self.attr(r.self_attr) = names;
}

// Checks the type only, not the range, and converts to a plain double.
double threshold(py::handle value, const char* name) {
  if (!py::isinstance(value, uses().real)) core::raise_arg_type(name, "float", value);
  return py::float_(py::reinterpret_borrow<py::object>(value));
}

void attack_init(py::object self, const Bound& a) {
  core::check_arg(a["key_columns"], "key_columns", PyType::List, /*none_ok=*/true);
  core::check_arg(a["sensitive_columns"], "sensitive_columns", PyType::List, /*none_ok=*/true);
  if (!pd::is_frame(a["df_orig"])) core::raise_arg_type("df_orig", "pandas.DataFrame", a["df_orig"]);
  const double t = threshold(a["t_closeness"], "t_closeness");
  const double k = threshold(a["k_distance"], "k_distance");
  const double n = threshold(a["max_n_vulnerable"], "max_n_vulnerable");
  // Everything above only checks, so a bad type is refused before any attribute is set. The
  // caller's frame is stored without a copy here.
  self.attr("_df_orig") = a["df_orig"];
  self.attr("t_closeness") = py::float_(t);
  self.attr("k_distance") = py::float_(k);
  self.attr("max_n_vulnerable") = py::float_(n);
  // Both lists must exist before the assignments below, since each setter reads the other list.
  self.attr("_key_columns") = py::list();
  self.attr("_sensitive_columns") = py::list();
  // These two go through the property setters. Keys are set first, so a name given in both lists
  // is reported by the sensitive setter.
  self.attr("key_columns") = a["key_columns"];
  self.attr("sensitive_columns") = a["sensitive_columns"];
}

// Keys come first, then sensitive columns; the setters keep the lists disjoint, so no name appears
// twice.
py::list columns(py::object self) {
  py::list out = column_list(self, "key_columns");
  for (py::handle s : column_list(self, "sensitive_columns")) out.append(s);
  return out;
}

// Returns a copy of the chosen columns only, so bin_df can overwrite columns in it without
// touching the stored frame.
py::object df_orig(py::object self) {
  return self.attr("_df_orig")[py::object(self.attr("columns"))].attr("copy")();
}

// The quantile edges of the attacker's numeric key columns with more distinct values than bins.
py::dict get_quantiles(py::object self, const Bound& a) {
  const int64_t n = bin_count(a["n_bins"]);
  // Refused before the columns are looked at, so zero fails even when no column would be binned.
  if (n == 0) core::raise(PyExc_ZeroDivisionError, "division by zero");
  // The levels are made for the first column binned: a column needs more distinct values than
  // n_bins, so a count above the rows makes none.
  py::list levels;
  py::dict edges;
  for (py::handle name : column_list(self, "key_columns")) {
    py::object column = a["df_attack"][name];
    const char kind = pd::dtype_kind(column);
    if (kind != 'f' && kind != 'i') continue;
    // A column with few values keeps them as they are: with n = 25, 25 distinct values are left
    // alone and 26 are cut. Missing values are not counted.
    if (py::int_(column.attr("nunique")()).cast<int64_t>() <= n) continue;
    if (levels.size() == 0) {
      for (int64_t k = 0; k <= n; ++k) {
        // n = 3 gives the levels 0, 0.333, 0.667 and 1. Above 1000 bins some levels coincide, as
        // 1/4000 rounds to 0.
        levels.append(py::float_(core::round_half_even(static_cast<double>(k) / static_cast<double>(n), 3)));
      }
    }
    py::object q = column.attr("quantile")(levels).attr("to_numpy")(py::arg("dtype") = uses().np_float64);
    // Repeated values give equal quantiles, which binned would refuse. Quantiles 0, 0, 0, 5 become
    // the edges 0, 5, so a column can end up with fewer than n bins.
    edges[name] = pd::numpy().attr("unique")(q);
  }
  return edges;
}

// The column cut on its edges, as an ordered categorical of the bins' midpoints.
py::object binned(py::handle column, py::handle name, py::handle edge_values) {
  const Uses& u = uses();
  const char kind = pd::dtype_kind(column);
  // Wider than the kinds get_quantiles picks, because the edges come from the attacker's column
  // while this one may be the original's, with another dtype.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    core::raise_type_error(core::format("Column %s cannot be binned: it holds %s values", core::repr_cut(name).c_str(),
                                        pd::dtype_name(column).c_str()));
  }
  // Callers of bin_df may pass edges as a list or a nested array; both become one flat float64
  // array.
  py::array e = pd::numpy().attr("asarray")(edge_values, py::arg("dtype") = u.np_float64).attr("ravel")();
  core::Column<double> ev = core::float64_column(e, core::column_label(name));
  std::vector<double> edges(ev.begin(), ev.end());
  for (size_t i = 1; i < edges.size(); ++i) {
    // Written as a negated comparison so that a NaN edge is refused too.
    if (!(edges[i] >= edges[i - 1])) core::raise_value_error("bins must increase monotonically.");
    if (edges[i] == edges[i - 1]) core::raise_value_error("Bin edges must be unique: " + core::repr_cut(e) + ".");
  }
  // The na_value turns missing entries of nullable columns into NaN.
  py::object values = column.attr("to_numpy")(py::arg("dtype") = u.np_float64, py::arg("na_value") = u.np_nan);
  core::Column<double> v = core::float64_column(values, core::column_label(name));
  std::vector<int64_t> codes = bin_codes(v.data, v.size, edges);
  std::vector<double> midpoints = bin_midpoints(edges);
  // The midpoints become the categories, which pandas requires to be unique, and their order is
  // the order of the bins, so they must rise strictly.
  for (size_t i = 0; i < midpoints.size(); ++i) {
    // Edges near the largest doubles overflow when rounded for their labels.
    if (!std::isfinite(midpoints[i]) || (i > 0 && !(midpoints[i] > midpoints[i - 1]))) {
      core::raise_value_error(core::format("Key column %s cannot be binned: its bin edges are too large to label "
                                           "(their rounded midpoints are not distinct finite numbers).",
                                           core::repr_cut(name).c_str()));
    }
  }
  // The midpoints are moved out here and must not be read afterwards.
  py::object categories = u.index(core::to_numpy(std::move(midpoints)));
  py::object cat = u.categorical.attr("from_codes")(core::to_numpy(std::move(codes)), py::arg("categories") = categories,
                                                    py::arg("ordered") = true);
  // Keeps the source column's index and name, so the result fits back into the same rows.
  return u.series(cat, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
}

// Every column is binned before any replaces its original, so a failure leaves the frame whole.
py::object bin_df(const Bound& a) {
  core::check_arg(a["quantiles"], "quantiles", PyType::Dict);
  // The caller's frame is changed in place and returned, so get_attacks passes copies. Columns
  // without an entry in quantiles stay as they are.
  py::object df = a["df"];
  py::dict quantiles = a["quantiles"];
  std::vector<std::pair<py::object, py::object>> done;
  for (auto item : quantiles) {
    py::object name = py::reinterpret_borrow<py::object>(item.first);
    done.emplace_back(name, binned(df[name], name, item.second));
  }
  for (auto& [name, column] : done) pd::set_column(df, name, column);
  return df;
}

}  // namespace

PYBIND11_MODULE(pellow, m) {
  const Uses& u = uses();
  // Records the module and the distance classes' methods as they stand at load. get_attacks runs
  // its distances natively only while library_distance() holds, and otherwise calls the Python
  // distance object.
  Own& o = own();
  m.attr("EarthMoversDistanceBinned") = u.emd;
  m.attr("SDKCheck") = u.sdk_check;
  o.module = m;
  o.emd_init = py::getattr(u.emd, "__init__");
  o.emd_call = py::getattr(u.emd, "__call__");
  o.check_init = py::getattr(u.sdk_check, "__init__");

  core::ClassBuilder b(m, "LinkageAttack", {}, kDoc);
  b.def("__init__",
        {Param("df_orig"), Param("t_closeness"), Param("k_distance"), Param("max_n_vulnerable"),
         Param("key_columns", py::none()), Param("sensitive_columns", py::none())},
        attack_init)
      .def_property("df_orig", df_orig)
      .def_property(
          "sensitive_columns", [](py::object self) { return list_copy(self.attr("_sensitive_columns")); },
          [](py::object self, py::object cols) { set_columns(self, cols, "sensitive_columns", kSensitive); })
      .def_property(
          "key_columns", [](py::object self) { return list_copy(self.attr("_key_columns")); },
          [](py::object self, py::object cols) { set_columns(self, cols, "key_columns", kKeys); })
      .def_property("columns", columns)
      .def("get_quantiles", {Param("df_attack"), Param("n_bins")}, get_quantiles,
           "The quantile edges of the attacker's numeric key columns with more distinct values than bins.")
      .def_staticmethod("bin_df", {Param("df"), Param("quantiles")}, bin_df,
                        "The frame with its numeric key columns binned at the given quantile edges.")
      .def("get_vulnerable", {Param("df"), Param("limit_n", py::bool_(true))}, get_vulnerable,
           "The groups of original rows that the linked frame gives away in their sensitive columns.")
      .def("get_attacks", {Param("df_attack"), Param("n_bins", py::int_(25))}, get_attacks,
           "The original rows' sensitive values that the attacker's frame, linked on the key columns, gives away.");
  // The finished class is kept in the same shared record, after all its members are defined.
  o.attack = b.finish();
}

}  // namespace orvane::privacy::pellow::pellow
