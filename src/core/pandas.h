// A typed facade over the pandas and NumPy calls the library makes, so module code reads as C++
// rather than as chains of attribute names.  Grown as modules need it; every function needs the
// GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::pd {

namespace py = pybind11;

// The imported modules (looked up in sys.modules after the first import).
py::module_ pandas();
py::module_ numpy();

bool is_frame(py::handle obj);
bool is_series(py::handle obj);
bool is_index(py::handle obj);
bool is_ndarray(py::handle obj);

// len(obj).
int64_t length(py::handle obj);

// Frames.
py::list column_names(py::handle df);
py::object column(py::handle df, py::handle name);
void set_column(py::handle df, py::handle name, py::handle values);
// df[name] = values for values this code has just made and hands over: a one-dimensional NumPy
// array of the frame's length that holds its own memory (or native memory under a capsule), or a
// Series on the frame's index over such an array or over an extension array of such an array
// (pandas' texts) other than the frame's own column of that name.  pandas copies every column it is given
// (`_sanitize_column`); such an array is shared with no other frame, so it becomes the column as
// it is.  Anything else, and a frame whose column labels repeat or whose index reads texts as
// dates, goes through set_column.
void put_new_column(py::handle df, py::handle name, py::handle values);
bool has_column(py::handle df, py::handle name);
// df.drop(columns=names, inplace=True), without the copy of every other column that drop makes:
// when each name is a column, they are deleted one by one (del df[name]); otherwise drop runs
// and raises its own error.
void drop_columns(py::handle df, const py::list& names);
// df.copy(deep=deep).
py::object copy(py::handle obj, bool deep = true);
// DataFrame(columns, copy=copy): with copy, the columns are copied into one block per dtype;
// without, each column stays its own block over the given buffer (so that replacing a column
// later copies nothing else, as a column of a shared block would: pandas deletes it from the
// block by copying the block's other columns).
py::object frame(const py::dict& columns, bool copy);
// The frame (or series) over the index 0 .. n-1 as df.reset_index(drop=True) gives it, but a
// shallow copy: no column data is copied.
py::object positional(py::handle df);
// df.reset_index(drop=True): a copy over the index 0 .. n-1.
py::object reset_index(py::handle df);
// df[names]: a new frame of those columns in that order (pandas' KeyError for a missing one).
py::object select_columns(py::handle df, py::handle names);
// df.loc[:, names].
py::object loc_columns(py::handle df, py::handle names);
// pd.concat(parts, axis=1): the parts side by side, aligned on their index.
py::object concat_columns(const py::tuple& parts);
// A frame of no columns over `index` (pd.DataFrame(index=index)).
py::object empty_frame(py::handle index);
// obj.index, and obj.index = index.
py::object index(py::handle obj);
void set_index(py::handle obj, py::handle index);
// obj.fillna(values).
py::object fillna(py::handle obj, py::handle values);
// series.value_counts(normalize=normalize): each present value (as index.tolist() gives it)
// with its count, or its share of the present cells, most frequent first.
std::vector<std::pair<py::object, double>> value_counts(py::handle series, bool normalize = false);

// Series.
py::object series(py::handle values, py::handle name = py::none(), py::handle index = py::none(),
                  py::handle dtype = py::none());
// The dtype's kind letter ('f', 'i', 'u', 'b', 'O', 'M', 'm', ...) and its text ("float64").
char dtype_kind(py::handle series_or_array);
std::string dtype_name(py::handle series_or_array);
// series.isna() as a NumPy bool array; the number of missing values.
py::array isna(py::handle obj);
int64_t count_na(py::handle obj);
// series.to_numpy() without copying when pandas can avoid it.
py::array to_numpy(py::handle obj);

// Conversions with pandas' own rules.
py::object to_datetime(py::handle values, py::kwargs kwargs = py::kwargs());
py::object to_numeric(py::handle values, const char* errors = "raise");

// Masks.  pybind11's comparison operators give one truth value; these are the elementwise
// operators of NumPy and pandas (a NaN compares false).
py::object compare(py::handle values, py::handle other, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_GE, ...
py::object both(py::handle a, py::handle b);                      // a & b
py::object either(py::handle a, py::handle b);                    // a | b
// obj.fillna(False).astype("bool"): a mask that may hold missing values as plain truth values.
py::object as_mask(py::handle obj);
bool any(py::handle mask);
// obj.notna() (a Series for a Series).
py::object notna(py::handle obj);
// obj.hasnans.
bool has_na(py::handle obj);
// obj[mask] and obj[mask] = value.
py::object select(py::handle obj, py::handle mask);
void assign(py::handle obj, py::handle mask, py::handle value);
// obj.where(cond, other): the values where cond holds, `other` elsewhere.
py::object where(py::handle obj, py::handle cond, py::handle other);

// Values.
py::object astype(py::handle obj, py::handle dtype);
py::object astype(py::handle obj, const char* dtype);
// obj.to_numpy(dtype="object"), and obj.to_numpy(dtype="float64", na_value=nan) as a contiguous
// array.
py::array to_objects(py::handle obj);
py::array to_float64(py::handle obj);
// numpy.percentile(values, q) (one value per q, of the values' own kind: a time span for time
// spans).
py::array percentiles(py::handle values, const std::vector<double>& q);
// series.value_counts(normalize=normalize, dropna=dropna), as pandas gives it.
py::object value_counts_series(py::handle series, bool normalize = false, bool dropna = true);
// pandas.concat(objs, axis=axis).
py::object concat(const py::list& objs, int axis = 0);
// pandas.api.types.pandas_dtype(name).
py::object pandas_dtype(py::handle name);
// A frame over the columns of a (columns, rows) block, taken without a copy.
py::object frame_of_block(const py::array& block, const py::list& columns, py::handle index);
// One value of the table per code (-1 is None), as an object array: an object column made of
// its distinct values.
py::array take_objects(const py::list& table, const int64_t* codes, int64_t n);

// Categories.
// pandas.Categorical(values) (categories=categories when given): pandas sorts the categories
// where they can be ordered, else keeps their first appearance.
py::object categorical(py::handle values, py::handle categories = py::none());
py::list categories(py::handle categorical);
// The categorical's codes as int64 (-1 for a missing value and for one outside the categories).
py::array category_codes(py::handle categorical);

// Date-times and time spans.
py::object timestamp(py::handle value);
py::object to_timedelta(py::handle values, const char* errors = "raise");
// The texts of datetime64[ns] values in `format` (DatetimeIndex.strftime), each distinct value
// formatted once, as an object array; NaN where a value is NaT.
py::array strftime(py::handle values, py::handle format);

// pandas.factorize(values): one code per value (-1 where missing) into the distinct values, in
// order of first appearance; values pandas' hash tables count as one (1, 1.0, True) share a code.
struct Factorized {
  py::array codes;
  py::object uniques;
};
Factorized factorize(py::handle values);

// The date-times of a series as instants in the time zone `zone` (series.dt.tz_convert(zone));
// naive date-times are read as UTC.
py::object in_zone(py::handle series, py::handle zone);
// The instants of zone-aware date-times as naive UTC date-times (series.dt.tz_convert(None)): the
// frame in which a span is a fixed number of nanoseconds.  A naive series is given back as it is;
// in_zone places such instants back in a zone.
py::object utc_instants(py::handle series);
// The wall times of zone-aware date-times, naive (series.dt.tz_localize(None)): what the clocks of
// their zone show, the frame in which days, hours and formats are theirs.  A naive series is
// given back as it is.
py::object wall_times(py::handle series);
// Naive wall times placed in the time zone `zone` (series.dt.tz_localize(zone)), without failing
// where the zone's clocks change: a time the zone skips becomes the first time after the gap; a
// time it shows twice takes its two showings in turn where the times run in order (pandas'
// inference), its first showing otherwise.  Date-times with a zone are converted to `zone`.
py::object localized(py::handle series, py::handle zone);

// The name a time zone is stored under: a text pandas reads back as that zone in a date-time dtype
// ("Europe/Paris", "UTC", "UTC+01:00" for a zone of one offset), none for a zone it cannot name
// so.  named_zone reads such a name back.
py::object zone_name(py::handle zone);
py::object named_zone(py::handle name);

// The missing-value sentinels.
py::object nan();
py::object nat();

}  // namespace orvane::pd
