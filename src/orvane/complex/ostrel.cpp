// `DataImputer`: replaces missing values, marked cells and outliers of a real frame by the
// deterministic reconstruction that a trained tabular synthesizer gives of their rows.  A plain
// Python-level class, not a synthesizer.  Every new value is computed before the first is
// written, and cells are written by position, so a failure leaves the caller's frame as it was
// and repeated row labels are safe.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/args.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::complex::ostrel {
namespace {


struct Uses {
  py::object learned_value = core::use("orvane.common.values.value", "Value");  // what _get_values gives
  py::object data_frame = core::use("pandas", "DataFrame");
  py::object series = core::use("pandas", "Series");
  py::object real = core::use("numbers", "Real");
};
const Uses& uses() { return core::loaded<Uses>(); }

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger("orvane.complex.ostrel");
  return *l;
}

constexpr const char* kNoNans = "Given df doesn't contain NaNs. Returning it as it is.";

void report(py::handle callback, int percent) {
  if (!callback.is_none()) callback(py::int_(percent));
}

void check_frame(py::handle value, const char* name) {
  if (!pd::is_frame(value)) core::raise_arg_type(name, "DataFrame", value);
}

py::str cut(py::handle value) { return py::str(core::repr_cut(value)); }

// --- the mask ---------------------------------------------------------------------------------------

// Whether every column of the mask is of booleans; a column of any other dtype must hold only
// truth values (Python's or NumPy's) and missing cells, or the mask is refused: read by truth, the
// texts "True" and "False" (or the numbers 1 and 2) would each mark a cell.
bool check_mask_values(py::handle mask) {
  py::object bool_type = pd::numpy().attr("bool_");
  const core::MissingMarkers missing;
  py::list names = pd::column_names(mask);
  py::object slice_all = py::slice(py::none(), py::none(), py::none());
  bool all_bool = true;
  for (size_t j = 0; j < names.size(); ++j) {
    py::object column = mask.attr("iloc")[py::make_tuple(slice_all, py::int_(j))];
    const std::string dtype = pd::dtype_name(column);
    if (dtype == "bool") continue;
    all_bool = false;
    if (dtype == "boolean") continue;  // pandas' nullable truth values
    const core::ObjectCells cells = core::object_cells(column, core::column_label(names[j]), core::OtherCells::Convert);
    PyObject* const* objects = cells.data;
    for (int64_t i = 0; i < cells.size; ++i) {
      PyObject* x = objects[i];
      if (PyBool_Check(x) || Py_TYPE(x) == reinterpret_cast<PyTypeObject*>(bool_type.ptr()) || missing(x)) continue;
      core::raise(PyExc_ValueError,
                  py::str("Given mask must hold truth values (and missing cells), given column {} of dtype {} "
                          "holding {}").format(cut(names[j]), py::str(dtype), cut(py::handle(x))));
    }
  }
  return all_bool;
}

// The mask as a C-ordered (rows, columns) array of booleans in the frame's order.  A mask whose
// labels are the frame's in another order is aligned by label, where the labels are unique.
py::array mask_cells(py::object df, py::object mask) {
  py::module_ np = pd::numpy();
  const int64_t df_size = py::int_(df.attr("size")).cast<int64_t>();
  const int64_t mask_size = py::int_(mask.attr("size")).cast<int64_t>();
  if (df_size != mask_size) {
    core::raise_value_error("Given dataframe and mask must have same size, given df.size=" + std::to_string(df_size) +
                            " and mask.size=" + std::to_string(mask_size));
  }
  if (!df.attr("shape").equal(mask.attr("shape"))) {
    core::raise(PyExc_ValueError, py::str("Given dataframe and mask must have same shape, given df.shape={} and "
                                          "mask.shape={}").format(df.attr("shape"), mask.attr("shape")));
  }
  auto aligned = [](py::object mine, py::object theirs) {
    return core::truth(mine.attr("is_unique")) && core::truth(theirs.attr("is_unique")) &&
           !core::truth((theirs.attr("get_indexer")(mine).attr("__lt__")(0)).attr("any")());
  };
  py::object columns = df.attr("columns");
  if (!core::truth(columns.attr("equals")(mask.attr("columns")))) {
    if (!aligned(columns, mask.attr("columns"))) {
      core::raise(PyExc_ValueError, py::str("Given mask must have the columns of the dataframe, given df.columns={} "
                                            "and mask.columns={}").format(cut(py::list(columns)),
                                                                          cut(py::list(mask.attr("columns")))));
    }
    mask = mask.attr("__getitem__")(columns);
  }
  py::object index = df.attr("index");
  if (!core::truth(index.attr("equals")(mask.attr("index")))) {
    if (!aligned(index, mask.attr("index"))) {
      core::raise(PyExc_ValueError, py::str("Given mask must have the row labels of the dataframe, given df.index={} "
                                            "and mask.index={}").format(cut(index), cut(mask.attr("index"))));
    }
    mask = mask.attr("reindex")(index);
  }
  const bool all_bool = check_mask_values(mask);
  // A missing cell of the mask marks nothing (bool(nan) would mark it).
  if (!all_bool) mask = mask.attr("fillna")(false);
  return np.attr("ascontiguousarray")(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
}

// --- imputation -------------------------------------------------------------------------------------

// The marked cells of `working` take the reconstruction of their rows; all new columns are made
// first and written last.
void impute_cells(py::object self, py::object working, py::array cells, py::object produce_nans,
                  py::object callback) {
  py::module_ np = pd::numpy();
  py::object rows = np.attr("flatnonzero")(cells.attr("any")(py::arg("axis") = 1));
  if (py::len(rows) == 0) {
    report(callback, 100);
    return;
  }
  py::object to_encode = working.attr("take")(rows);
  py::object encoded = self.attr("synthesizer").attr("_encode_deterministic")(to_encode, py::arg("produce_nans") = produce_nans);
  if (pd::length(encoded) != static_cast<int64_t>(py::len(rows))) {
    core::raise_value_error(core::format("The synthesizer reconstructed %lld rows of the %lld given",
                                         static_cast<long long>(pd::length(encoded)),
                                         static_cast<long long>(py::len(rows))));
  }
  report(callback, 60);
  py::list names = pd::column_names(working);
  const int64_t n_columns = static_cast<int64_t>(names.size());
  std::vector<std::pair<int64_t, py::object>> written;
  py::object slice_all = py::slice(py::none(), py::none(), py::none());
  for (int64_t j = 0; j < n_columns; ++j) {
    py::object marked = np.attr("flatnonzero")(cells[py::make_tuple(slice_all, j)]);
    if (py::len(marked) > 0) {
      py::object name = names[j];
      if (!pd::has_column(encoded, name)) {
        core::raise(PyExc_ValueError, py::str("The synthesizer reconstructs no column {!r}, so its marked cells "
                                              "cannot be imputed").format(name));
      }
      py::object source = encoded.attr("__getitem__")(name);
      py::object values = source.attr("iloc")[np.attr("searchsorted")(rows, marked)].attr("to_numpy")();
      py::object column = working.attr("iloc")[py::make_tuple(slice_all, j)].attr("copy")();
      column.attr("iloc").attr("__setitem__")(marked, values);
      written.emplace_back(j, column);
    }
    report(callback, static_cast<int>(60 + ((j + 1) * 40) / n_columns));
  }
  for (auto& [j, column] : written) working.attr("isetitem")(j, column);
}

py::object impute_mask(py::object self, const Bound& a) {
  check_frame(a["df"], "df");
  check_frame(a["mask"], "mask");
  py::array cells = mask_cells(a["df"], a["mask"]);
  py::object working = core::truth(a["inplace"]) ? a["df"] : pd::copy(a["df"]);
  impute_cells(self, working, cells, a["produce_nans"], a["progress_callback"]);
  return working;
}

py::object impute_nans(py::object self, const Bound& a) {
  check_frame(a["df"], "df");
  py::object callback = a["progress_callback"];
  report(callback, 0);
  py::object working = core::truth(a["inplace"]) ? a["df"] : pd::copy(a["df"]);
  py::object nans = working.attr("isna")();
  if (!core::truth(nans.attr("to_numpy")().attr("any")())) {
    logger().warning(kNoNans);
    return working;
  }
  self.attr("impute_mask")(working, nans, py::arg("produce_nans") = false, py::arg("inplace") = true,
                           py::arg("progress_callback") = callback);
  return working;
}

// The outliers of a frame: per column of floats or integers, the values strictly outside
// its percentiles at `share` / 2 from either end, missing values skipped (and never marked).
struct Outliers {
  py::array cells;                                    // (rows, columns) booleans
  std::vector<std::pair<int64_t, py::object>> clipped;  // column position, values brought to the bounds
};

Outliers find_outliers(py::object df, double share) {
  py::module_ np = pd::numpy();
  const double lower = 100.0 * share * 0.5;
  const double upper = 100.0 - lower;
  const int64_t n_columns = static_cast<int64_t>(pd::column_names(df).size());
  Outliers out;
  out.cells = np.attr("zeros")(py::make_tuple(pd::length(df), n_columns), py::arg("dtype") = "bool");
  py::object slice_all = py::slice(py::none(), py::none(), py::none());
  for (int64_t j = 0; j < n_columns; ++j) {
    py::object column = df.attr("iloc")[py::make_tuple(slice_all, j)];
    char kind = py::str(column.attr("dtype").attr("kind")).cast<std::string>()[0];
    // Unsigned integers are numbers like the signed ones: the same values held as uint32 have the
    // same outliers as in an int64 column.
    if (kind != 'f' && kind != 'i' && kind != 'u') continue;
    py::object values = column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
    if (core::truth(np.attr("isnan")(values).attr("all")())) continue;  // nothing to take percentiles of
    py::tuple bounds = np.attr("nanpercentile")(values, py::make_tuple(lower, upper)).attr("tolist")();
    py::object start = bounds[0], end = bounds[1];
    py::object above = core::steal(PyObject_RichCompare(values.ptr(), end.ptr(), Py_GT));
    py::object below = core::steal(PyObject_RichCompare(values.ptr(), start.ptr(), Py_LT));
    py::object outside = core::steal(PyNumber_Or(above.ptr(), below.ptr()));
    if (!core::truth(outside.attr("any")())) continue;
    out.cells[py::make_tuple(slice_all, j)] = outside;
    // Clipped as floats: the bounds may lie between two integers, and pandas' nullable integers
    // refuse a fractional bound.
    py::object clipped = np.attr("clip")(values, start, end);
    out.clipped.emplace_back(j, uses().series(clipped, py::arg("index") = column.attr("index"),
                                              py::arg("name") = column.attr("name")));
  }
  return out;
}

// The rows are reconstructed with their outliers at the bounds, and only the outlying cells take
// the reconstruction.
py::object impute_outliers(py::object self, const Bound& a) {
  py::object df = a["df"];
  check_frame(df, "df");
  py::object given = a["outliers_percentile"];
  if (PyBool_Check(given.ptr()) || !py::isinstance(given, uses().real)) {
    core::raise_arg_type("outliers_percentile", "float", given);
  }
  const double share = py::float_(given).cast<double>();
  if (!(share >= 0.0 && share < 1.0)) {
    core::raise(PyExc_ValueError, py::str("outliers_percentile must lie in [0, 1), given {!r}").format(given));
  }
  py::object callback = a["progress_callback"];
  report(callback, 0);
  Outliers found = find_outliers(df, share);
  const bool inplace = core::truth(a["inplace"]);
  // In place, the clipped columns go into a shallow copy: the caller's frame is written only once
  // every imputed value exists.
  py::object working = pd::copy(df, /*deep=*/!inplace);
  for (auto& [j, column] : found.clipped) working.attr("isetitem")(j, column);
  py::object mask = uses().data_frame(found.cells, py::arg("index") = df.attr("index"),
                                      py::arg("columns") = df.attr("columns"));
  self.attr("impute_mask")(working, mask, py::arg("produce_nans") = false, py::arg("inplace") = true,
                           py::arg("progress_callback") = callback);
  // The clipped columns are floats; the outlying cells' new values go into the column as it was,
  // so that it keeps its dtype (an integer column became float64).  A reconstruction made from a
  // bound between two integers may lie between them too (a counter carries its input on): an
  // integer column takes the nearest integer.
  py::module_ np = pd::numpy();
  py::object slice_all = py::slice(py::none(), py::none(), py::none());
  std::vector<std::pair<int64_t, py::object>> imputed;
  for (auto& [j, clipped] : found.clipped) {
    py::object marked = np.attr("flatnonzero")(found.cells[py::make_tuple(slice_all, j)]);
    py::object values = working.attr("iloc")[py::make_tuple(marked, j)].attr("to_numpy")();
    py::object column = df.attr("iloc")[py::make_tuple(slice_all, j)].attr("copy")();
    const char kind = pd::dtype_kind(column);
    if ((kind == 'i' || kind == 'u') && pd::dtype_kind(values) == 'f') values = np.attr("rint")(values);
    column.attr("iloc").attr("__setitem__")(marked, values);
    imputed.emplace_back(j, column);
  }
  py::object target = inplace ? df : working;
  for (auto& [j, column] : imputed) target.attr("isetitem")(j, column);
  return target;
}

// --- passing on -----------------------------------------------------------------------------------

void imputer_init(py::object self, const Bound& a) {
  self.attr("synthesizer") = a["synthesizer"];
  self.attr("_global_step") = a["synthesizer"].attr("_global_step");
}

void learn(py::object self, const Bound& a) {
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["callbacks"], "callbacks", PyType::List, /*none_ok=*/true);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  self.attr("synthesizer").attr("learn")(py::arg("num_iterations") = a["num_iterations"], py::arg("df_train") = a["df_train"],
                                         py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
}

}  // namespace

PYBIND11_MODULE(ostrel, m) {
  uses();

  core::ClassBuilder b(m, "DataImputer", {},
                       "Replaces missing values, marked cells and outliers of a frame by a trained "
                       "synthesizer's deterministic reconstruction of their rows.");
  b.def("__init__", {Param("synthesizer")}, imputer_init)
      .def_raw("__repr__", [](py::object self) {
        return py::str("DataImputer(synthesizer={})").format(py::repr(self.attr("synthesizer")));
      })
      .def("_get_values", {}, [](py::object self, const Bound&) { return self.attr("synthesizer").attr("_get_values")(); })
      .def("learn",
           {Param("df_train"), Param("num_iterations"), Param("callbacks", py::none()), Param("verbose", py::int_(1))},
           learn, "Learns the frame with the wrapped synthesizer.")
      .def("impute_mask",
           {Param("df"), Param("mask"), Param("produce_nans", py::bool_(true)), Param("inplace", py::bool_(false)),
            Param("progress_callback", py::none())},
           impute_mask, "The frame with the cells of the mask drawn from the synthesizer.")
      .def("impute_nans", {Param("df"), Param("inplace", py::bool_(false)), Param("progress_callback", py::none())},
           impute_nans, "The frame with its missing values drawn from the synthesizer.")
      .def("impute_outliers",
           {Param("df"), Param("outliers_percentile", py::float_(0.05)), Param("inplace", py::bool_(false)),
            Param("progress_callback", py::none())},
           impute_outliers,
           "The frame with the values outside the given percentiles drawn from the synthesizer.")
      .def("_get_losses", {Param("data", py::none())}, [](py::object self, const Bound& a) {
        core::check_arg(a["data"], "data", PyType::Dict, /*none_ok=*/true);
        return self.attr("synthesizer").attr("_get_losses")();
      });
  py::object cls = b.finish();
  cls.attr("fit") = cls.attr("__dict__")["learn"];
}

}  // namespace orvane::complex::ostrel
