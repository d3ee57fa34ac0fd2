// The training frame's column types, kept at construction and in the model file, and the
// generated columns given back in them where their values fit.  Windows hold integers as float64
// (padding rows are missing), so the learned values hand back floats; whole values go back to the
// column's own integer type at the end of synthesis.  Padding also turns a bool column into the
// nullable boolean type, and a column that held only missing values is learned as a float one.
#include <pybind11/numpy.h>

#include <cmath>

#include "core/pandas.h"
#include "orvane/complex/corvith/parts.h"

namespace orvane::complex::corvith {
namespace {

// Whether every present value is a whole number inside [low, high), and whether any is missing.
struct Whole {
  bool whole = true;
  bool missing = false;
};

Whole whole_within(const py::array& values, double low, double high) {
  py::array_t<double, py::array::c_style> v(values);
  const double* x = v.data();
  const auto n = static_cast<size_t>(v.size());
  Whole w;
  py::gil_scoped_release release;
  for (size_t i = 0; i < n && w.whole; ++i) {
    if (std::isnan(x[i])) {
      w.missing = true;
      continue;
    }
    w.whole = std::floor(x[i]) == x[i] && x[i] >= low && x[i] < high;
  }
  return w;
}

bool numeric(py::handle column) {
  const char kind = pd::dtype_kind(column);
  if (kind == 'f' || kind == 'i' || kind == 'u') return true;
  if (kind != 'O') return false;
  const std::string inferred =
      py::str(py::module_::import("pandas.api.types").attr("infer_dtype")(column, py::arg("skipna") = true));
  return inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
         inferred == "integer-na";
}

}  // namespace

py::dict column_dtypes(py::handle df) {
  py::dict out;
  py::object dtypes = df.attr("dtypes");
  for (py::handle name : pd::column_names(df)) out[name] = py::str(dtypes[name]);
  return out;
}

// `column` in the type `dtype_text` where its values fit it:
// - an integer type when its present values are whole and fit the type; with missing values a
//   nullable type takes them, a NumPy one leaves float64 with NaN;
// - NumPy's bool when it is a nullable boolean column without missing values;
// - object or string when it is a float column of missing values only (NaN, as text columns of
//   missing values only give them).
// Any other column, or another type, comes back as given.
py::object in_training_dtype(py::handle column, py::handle dtype_text) {
  py::object given = py::reinterpret_borrow<py::object>(column);
  py::object dtype = pd::pandas_dtype(dtype_text);
  const bool numpy_type = py::isinstance(dtype, uses().numpy.attr("dtype"));
  const std::string kind = py::str(dtype.attr("kind"));
  if (numpy_type && kind == "b") {
    const bool fits = pd::dtype_kind(column) == 'b' && !py::str(column.attr("dtype")).equal(py::str(dtype)) &&
                      !pd::has_na(column);
    return fits ? pd::astype(column, dtype) : given;
  }
  if (kind == "O" && (numpy_type || py::isinstance(dtype, pd::pandas().attr("StringDtype")))) {
    const bool fits = pd::dtype_kind(column) == 'f' && pd::count_na(column) == pd::length(column);
    return fits ? pd::astype(column, dtype) : given;
  }
  if ((kind != "i" && kind != "u") || !numeric(column)) return given;
  if (py::str(column.attr("dtype")).equal(py::str(dtype))) return given;
  py::object numpy_dtype = numpy_type ? dtype : py::object(dtype.attr("numpy_dtype"));
  const int bits = 8 * py::int_(numpy_dtype.attr("itemsize")).cast<int>();
  const double low = kind == "u" ? 0.0 : -std::ldexp(1.0, bits - 1);
  const double high = std::ldexp(1.0, kind == "u" ? bits : bits - 1);
  py::array values = pd::to_float64(column);
  const Whole w = whole_within(values, low, high);
  if (!w.whole) return given;
  const bool nullable = !numpy_type;
  py::object floats = pd::series(values, column.attr("name"), column.attr("index"));
  return (nullable || !w.missing) ? pd::astype(floats, dtype) : floats;
}

// The categorical type of a categorical identifier as its transformer learned it: the categories
// and order its dtype step (or, for an identifier of one value, its dropped constant) keeps.  None
// for an identifier of any other type, and for a model stored without the column types.
py::object identifier_categories(py::handle self) {
  py::object dtypes = py::getattr(self, "column_dtypes", py::none());
  py::object id_idx = self.attr("id_idx");
  if (!PyDict_Check(dtypes.ptr())) return py::none();
  py::dict known = py::reinterpret_borrow<py::dict>(dtypes);
  if (!known.contains(id_idx) || !py::str("category").equal(known[id_idx])) return py::none();
  py::object transformer = py::getattr(self, "df_transformer_id", py::none());
  for (py::handle chain : py::getattr(transformer, "_transformers", py::list())) {
    if (!py::getattr(chain, "name", py::none()).equal(id_idx)) continue;
    for (py::handle step : py::getattr(chain, "_transformers", py::list())) {
      py::object categories = py::getattr(step, "_orig_categories", py::none());
      if (categories.is_none()) continue;
      return pd::pandas().attr("CategoricalDtype")(categories, py::arg("ordered") = step.attr("_orig_ordered"));
    }
  }
  return py::none();
}

py::object identifier_column(py::handle self, py::handle value, py::handle index) {
  py::list ids;
  for (int64_t i = 0, n = pd::length(index); i < n; ++i) ids.append(value);
  py::object column = pd::series(uses().builtins.attr("list")(ids), py::none(), index);
  // A value that is none of the categories stays as given: it has no place among them.
  py::object dtype = identifier_categories(self);
  if (dtype.is_none() || !dtype.attr("categories").contains(value)) return column;
  return pd::astype(column, dtype);
}

}  // namespace orvane::complex::corvith
