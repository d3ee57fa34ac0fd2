// Statistics of one column that the metadata kinds learn: the missing-value count, the distinct
// values and the distinct steps between sorted values.  Columns of int64, float64, bool,
// datetime64[ns] and timedelta64[ns] are computed natively on their buffers (GIL released), as
// are the missing values and distinct values of object columns of texts (None and NaN missing);
// other columns (other objects, pandas extension dtypes) go through pandas, whose rules these
// follow.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvane::core {

namespace py = pybind11;

// The number of values pandas' isna reports as missing (NaN, None, NaT, pd.NA).
int64_t count_missing(py::handle column);

// list(np.array(column.dropna().unique(), dtype=dtype)): the distinct non-missing values in
// order of first appearance, converted to `dtype` (a dtype text such as "object" or "int64").
// With `sorted` given, values of a native column converted to its own dtype or to "object" come
// back already in ascending order (as Python's sorted() would give them) and *sorted is set.
py::list distinct_values(py::handle column, py::handle dtype, bool* sorted = nullptr);

// The distinct steps between consecutive values of the sorted column, ascending:
//   s = column.dropna().astype(dtype).sort_values()
//   list(np.array(s.diff().dropna().sort_values().unique(), dtype=unit_dtype))
// except that int64 values with int64 steps are differenced exactly (not through float64), and
// a step beyond int64 fails with a ValueError naming the column.
py::list distinct_steps(py::handle column, py::handle dtype, py::handle unit_dtype);

}  // namespace orvane::core
