// What the parts of the linkage-attack module share: the classes it uses, its own state, the
// checks of the columns it reads and the methods defined in the part files.
#pragma once

#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/module.h"
#include "core/pyobject.h"

namespace orvane::privacy::pellow::pellow {

struct Uses {
  py::object emd = core::use("orvane_insight.metrics", "EarthMoversDistanceBinned");
  py::object sdk_check = core::use("orvane.common.check", "SDKCheck");
  py::object frame = core::use("pandas", "DataFrame");
  py::object series = core::use("pandas", "Series");
  py::object index = core::use("pandas", "Index");
  py::object multi_index = core::use("pandas", "MultiIndex");
  py::object categorical = core::use("pandas", "Categorical");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
  py::object factorize = core::use("pandas", "factorize");
  py::object np_empty = core::use("numpy", "empty");
  py::object np_float64 = core::use("numpy", "float64");
  py::object np_int64 = core::use("numpy", "int64");
  py::object np_nan = core::use("numpy", "nan");
  py::object real = core::use("numbers", "Real");
  py::object sorted = core::use("builtins", "sorted");
};
inline const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object module;  // its attributes EarthMoversDistanceBinned and SDKCheck are read at each use
  py::object emd_init, emd_call, check_init;
  py::object attack;
};
inline Own& own() { return core::held<Own>(); }

// True while the module's distance and check are the library's own, unchanged: the distance is
// then computed natively, without a Python object per pair.
bool library_distance();

// The distance object of one comparison, made as the metrics package is called by its users.
py::object distance_object(py::handle bin_edges);

// A new list of the items of `items` (py::list(list) would share the list itself).
inline py::list list_copy(py::handle items) { return py::list(core::steal(PySequence_List(items.ptr()))); }

// A copy of a column list of the attack (key_columns, sensitive_columns, columns).
py::list column_list(py::handle self, const char* which);

// The one column of `df` labelled `name`: a ValueError naming it (and `frame`) when the frame
// lacks it or holds it twice.
py::object single_column(py::handle df, py::handle name, const char* role, const char* frame);

// A key column of `df` (as single_column gives it), refused with a TypeError naming it when it
// holds values that cannot be hashed (lists, dicts, sets): rows are grouped by equal key values.
py::object key_column_of(py::handle df, py::handle name, const char* frame);

// A ValueError naming the sensitive column when its range [lo, hi] spans more than a float holds:
// no histogram covers it.
void check_span(double lo, double hi, py::handle name, const char* frame);

// A ValueError naming the sensitive column when its histogram has too many bins to be handed, as
// dense counts and edges, to a replaced distance (NumPy's rule asked for more than 2**53).
void check_dense_bins(int64_t bins, py::handle name);

// A sensitive column's values as float64 (NaN where missing), after checking that it holds
// numbers and no infinity.
core::Column<double> sensitive_values(py::handle df, py::handle name, const char* frame);

// One whole-frame number per sensitive column: NumPy's nanmax / nanmin (NaN for no values).
double nan_extreme(const core::Column<double>& values, bool largest);

// The positions of `names` in ascending order of the names (Python's sort: the order pandas'
// pivot gives its columns).
std::vector<int64_t> sorted_order(const py::list& names);

// A new object array of the given Python objects (so pandas keeps lists as cells).
py::array object_array(const std::vector<py::object>& items);

// The number of quantile steps: a plain integer (a TypeError naming `n_bins`), not negative.
int64_t bin_count(py::handle n_bins);

// get_vulnerable(df, limit_n=True) and get_attacks(df_attack, n_bins=25).
py::object get_vulnerable(py::object self, const core::Bound& a);
py::object get_attacks(py::object self, const core::Bound& a);

}  // namespace orvane::privacy::pellow::pellow
