// Helpers shared by the column metadata kinds of this package: the constructor checks every
// kind makes before anything is built, and the numeric reading of a column.
#pragma once

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/pandas.h"

namespace orvane::metadata::value {

namespace py = pybind11;

inline void check_value_meta_args(py::handle name, py::handle nan_freq, py::handle num_rows) {
  core::check_arg(name, "name", core::PyType::Str);
  core::check_arg(nan_freq, "nan_freq", core::PyType::Float, /*none_ok=*/true);
  core::check_arg(num_rows, "num_rows", core::PyType::Int, /*none_ok=*/true);
}

// A new one-column frame holding the column `name` of `df` read as numbers: anything that is
// not a number becomes missing, so stray texts count towards the missing share instead of
// failing the extraction.  The caller's frame is not touched.
inline py::object numeric_frame(py::handle df, py::handle name) {
  return pd::to_numeric(pd::column(df, name), "coerce").attr("to_frame")();
}

}  // namespace orvane::metadata::value
