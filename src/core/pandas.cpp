/*
 * Gives native code short functions over pandas and NumPy, most of them a single attribute call
 * whose Python errors surface as C++ exceptions. A few hold logic of their own: put_new_column
 * places an array in a frame without copying it, localized puts naive times into a zone, and
 * zone_name and named_zone turn zones into text and back through the same dtype parser. Several
 * results share memory with their input, so a caller that writes into one has to know which. All
 * of it needs the GIL.
 */
#include "core/pandas.h"

#include <pybind11/numpy.h>

#include "core/cells.h"
#include "core/pyobject.h"

namespace orvane::pd {

// Imported at each call; after the first, Python answers from sys.modules.
py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

bool is_frame(py::handle obj) { return py::isinstance(obj, pandas().attr("DataFrame")); }
bool is_series(py::handle obj) { return py::isinstance(obj, pandas().attr("Series")); }
bool is_index(py::handle obj) { return py::isinstance(obj, pandas().attr("Index")); }
bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

int64_t length(py::handle obj) { return static_cast<int64_t>(py::len(obj)); }

py::list column_names(py::handle df) { return py::list(df.attr("columns")); }

py::object column(py::handle df, py::handle name) { return df[name]; }

void set_column(py::handle df, py::handle name, py::handle values) {
  df.attr("__setitem__")(name, values);
}

namespace {

// An array no frame holds: its own memory, or native memory kept alive by a capsule.
bool fresh_array(py::handle values, int64_t rows) {
  if (!py::isinstance<py::array>(values)) return false;
  py::array a = py::reinterpret_borrow<py::array>(values);
  // A wrong length is left to pandas' ordinary assignment, which raises its usual error.
  if (a.ndim() != 1 || a.shape(0) != rows) return false;
  if (a.owndata()) return true;
  py::object base = a.base();
  // A view has another array as its base instead of a capsule. It is refused because its memory
  // may be in use elsewhere.
  return base && PyCapsule_CheckExact(base.ptr());
}

}  // namespace

// Sets a column without a copy when the values, the label and the frame are all plain enough, and
// otherwise does what df[name] = values does. On the short path the frame holds the caller's
// memory, so the caller must not write to it afterwards.
void put_new_column(py::handle df, py::handle name, py::handle values) {
  const int64_t rows = length(df.attr("index"));
  py::object array = py::reinterpret_borrow<py::object>(values);
  const bool series = is_series(values);
  if (series) {
    py::object own = values.attr("index");
    py::object frame_index = df.attr("index");
    // A Series on a different index has to be aligned by label, which the ordinary assignment
    // does. The identity test comes first because it spares comparing the two indexes value by
    // value.
    if (!own.is(frame_index) && !own.attr("equals")(frame_index).cast<bool>()) return set_column(df, name, values);
    array = values.attr("_values");
  }
  // An extension array over one NumPy array (pandas' texts, date-times with a zone) made by the
  // caller: fresh when that array is, and not the column the frame holds under this name already.
  bool extension = false;
  if (series && !py::isinstance<py::array>(array)) {
    py::object inner = py::getattr(array, "_ndarray", py::none());
    // has_column comes before column, which would raise for a label not there yet. Without the
    // identity test, a column assigned back to its own name would pass as fresh.
    extension = !inner.is_none() && fresh_array(inner, rows) &&
                !(has_column(df, name) && py::object(column(df, name).attr("_values")).is(array));
  }
  py::object columns = df.attr("columns");
  // Other labels, such as lists, masks or slices, have meanings of their own in an assignment. The
  // exact checks leave out bool as well.
  const bool plain_label = PyUnicode_CheckExact(name.ptr()) || PyLong_CheckExact(name.ptr());
  // Each test keeps out a case where assignment is more than placing one column: repeated labels,
  // several label levels, or a new text label on a date index, which pandas may read as a choice
  // of rows. The last test covers a pandas without the internal method used below.
  if (!plain_label || !(extension || fresh_array(array, rows)) || !columns.attr("is_unique").cast<bool>() ||
      py::isinstance(columns, pandas().attr("MultiIndex")) ||
      (PyUnicode_CheckExact(name.ptr()) && !columns.attr("__contains__")(name).cast<bool>() &&
       py::getattr(df.attr("index"), "_supports_partial_string_indexing", py::bool_(false)).cast<bool>()) ||
      !py::hasattr(df, "_set_item_mgr")) {
    return set_column(df, name, values);
  }
  // A Series' values are placed as they are (pandas copies them only); a bare array is read as
  // pandas reads one, without the copy (an object array of date-times becomes date-times).
  if (!series) {
    py::object sanitize = py::module_::import("pandas.core.construction").attr("sanitize_array");
    array = sanitize(array, df.attr("index"), py::arg("copy") = false);
  }
  // Adds the column, or replaces the one already under that label.
  df.attr("_set_item_mgr")(name, array);
}

bool has_column(py::handle df, py::handle name) {
  return df.attr("columns").attr("__contains__")(name).cast<bool>();
}

void drop_columns(py::handle df, const py::list& names) {
  bool present = true;
  for (py::handle name : names) present = present && has_column(df, name);
  // A repeated name would fail at its second deletion, after the first had already changed the
  // frame. Such lists, and those with an unknown name, go to pandas' drop, which raises for
  // unknown names before it removes anything.
  if (!present || py::len(py::set(names)) != py::len(names)) {
    df.attr("drop")(py::arg("columns") = names, py::arg("inplace") = true);
    return;
  }
  for (py::handle name : names) df.attr("__delitem__")(name);
}

py::object copy(py::handle obj, bool deep) { return obj.attr("copy")(py::arg("deep") = deep); }

py::object frame(const py::dict& columns, bool copy) {
  return pandas().attr("DataFrame")(columns, py::arg("copy") = copy);
}

py::object positional(py::handle df) {
  // The shallow copy shares the data but has an index of its own, so the new index does not show
  // in `df`.
  py::object out = copy(df, /*deep=*/false);
  out.attr("index") = pandas().attr("RangeIndex")(length(df));
  return out;
}

py::object reset_index(py::handle df) { return df.attr("reset_index")(py::arg("drop") = true); }

py::object select_columns(py::handle df, py::handle names) {
  // The list matters: a tuple would be read as one label instead of several names.
  return df[py::list(py::reinterpret_borrow<py::object>(names))];
}

py::object loc_columns(py::handle df, py::handle names) {
  return df.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), names)];
}

py::object concat_columns(const py::tuple& parts) { return pandas().attr("concat")(parts, py::arg("axis") = 1); }

py::object empty_frame(py::handle index) { return pandas().attr("DataFrame")(py::arg("index") = index); }

py::object index(py::handle obj) { return obj.attr("index"); }

void set_index(py::handle obj, py::handle index) { obj.attr("index") = index; }

py::object fillna(py::handle obj, py::handle values) { return obj.attr("fillna")(values); }

std::vector<std::pair<py::object, double>> value_counts(py::handle series, bool normalize) {
  py::object counts = series.attr("value_counts")(py::arg("normalize") = normalize);
  // One entry per distinct value: the lists are short.
  py::list values = index(counts).attr("tolist")();
  py::list numbers = counts.attr("tolist")();
  std::vector<std::pair<py::object, double>> out;
  out.reserve(values.size());
  // Plain counts arrive as Python ints and shares as floats; py::float_ takes both. The order is
  // pandas' own, most frequent first, and missing values are left out by its default.
  for (size_t i = 0; i < values.size(); ++i) out.emplace_back(values[i], py::float_(numbers[i]).cast<double>());
  return out;
}

py::object series(py::handle values, py::handle name, py::handle index, py::handle dtype) {
  return pandas().attr("Series")(values, py::arg("index") = index, py::arg("dtype") = dtype,
                                 py::arg("name") = name);
}

char dtype_kind(py::handle obj) {
  return obj.attr("dtype").attr("kind").cast<std::string>().at(0);
}

std::string dtype_name(py::handle obj) { return py::str(obj.attr("dtype")).cast<std::string>(); }

py::array isna(py::handle obj) {
  // The detour through __array__ gives a NumPy array for a Series, a frame or an array alike.
  return py::array(pandas().attr("isna")(obj).attr("__array__")());
}

int64_t count_na(py::handle obj) {
  // Needs one-dimensional input: for a frame the sum is a Series per column, and the cast fails.
  return pandas().attr("isna")(obj).attr("sum")().cast<int64_t>();
}

py::array to_numpy(py::handle obj) {
  // An array comes back as itself, not as a copy, and a Series may share its memory too, so
  // writing to the result can change the source.
  if (is_ndarray(obj)) return py::reinterpret_borrow<py::array>(obj);
  return py::array(obj.attr("to_numpy")());
}

py::object to_datetime(py::handle values, py::kwargs kwargs) {
  return pandas().attr("to_datetime")(values, **kwargs);
}

py::object to_numeric(py::handle values, const char* errors) {
  return pandas().attr("to_numeric")(values, py::arg("errors") = errors);
}

py::object compare(py::handle values, py::handle other, int op) {
  // `op` is one of Python's codes from Py_LT to Py_GE. For a Series the result is a mask with one
  // answer per value.
  return core::steal(PyObject_RichCompare(values.ptr(), other.ptr(), op));
}

// These are the operators & and |, which work value by value; Python's `and` and `or` would ask a
// whole Series for one truth value.
py::object both(py::handle a, py::handle b) { return core::steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object either(py::handle a, py::handle b) { return core::steal(PyNumber_Or(a.ptr(), b.ptr())); }

// Filling comes first because NaN cast to bool is True: True, NaN, False has to become True,
// False, False.
py::object as_mask(py::handle obj) { return obj.attr("fillna")(false).attr("astype")("bool"); }

bool any(py::handle mask) { return core::truth(mask.attr("any")()); }

py::object notna(py::handle obj) { return obj.attr("notna")(); }

// Series and Index have this property; a frame does not.
bool has_na(py::handle obj) { return core::truth(obj.attr("hasnans")); }

py::object select(py::handle obj, py::handle mask) { return core::steal(PyObject_GetItem(obj.ptr(), mask.ptr())); }

void assign(py::handle obj, py::handle mask, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), mask.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Keeps the values where `cond` holds and takes `other` elsewhere.
py::object where(py::handle obj, py::handle cond, py::handle other) { return obj.attr("where")(cond, other); }

py::object astype(py::handle obj, py::handle dtype) { return obj.attr("astype")(dtype); }
py::object astype(py::handle obj, const char* dtype) { return obj.attr("astype")(dtype); }

py::array to_objects(py::handle obj) { return py::array(obj.attr("to_numpy")(py::arg("dtype") = "object")); }

py::array to_float64(py::handle obj) {
  // na_value is needed for pandas' nullable types, whose missing marker has no float form.
  py::object values = obj.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan());
  // Contiguous memory lets native code walk the values with a plain pointer.
  return py::array(numpy().attr("ascontiguousarray")(values));
}

py::array percentiles(py::handle values, const std::vector<double>& q) {
  py::list qs;
  for (double v : q) qs.append(v);
  // `q` is in percent, from 0 to 100. A NaN among the values makes the results NaN.
  return py::array(numpy().attr("percentile")(values, qs));
}

py::object value_counts_series(py::handle series, bool normalize, bool dropna) {
  return series.attr("value_counts")(py::arg("normalize") = normalize, py::arg("dropna") = dropna);
}

py::object concat(const py::list& objs, int axis) { return pandas().attr("concat")(objs, py::arg("axis") = axis); }

py::object pandas_dtype(py::handle name) {
  return py::module_::import("pandas.api.types").attr("pandas_dtype")(name);
}

py::object frame_of_block(const py::array& block, const py::list& columns, py::handle index) {
  // The block holds one row per column, so 3 x 1000 becomes a frame of 1000 rows and 3 columns.
  // Neither the transpose nor the frame asks for a copy, so later writes to the block can show in
  // the frame.
  return pandas().attr("DataFrame")(block.attr("T"), py::arg("columns") = columns, py::arg("index") = index,
                                    py::arg("copy") = false);
}

py::array take_objects(const py::list& table, const int64_t* codes, int64_t n) {
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  PyObject** cells = core::writable_object_cells(out, "values");
  const auto size = static_cast<int64_t>(table.size());
  for (int64_t i = 0; i < n; ++i) {
    // A code outside the table, such as the -1 that factorize gives a missing value, becomes None.
    PyObject* v = codes[i] >= 0 && codes[i] < size ? PyList_GET_ITEM(table.ptr(), codes[i]) : Py_None;
    // The list only lends its item, while the array owns what its cells point to, hence the added
    // reference.
    Py_INCREF(v);
    Py_XDECREF(cells[i]);  // NumPy fills a new object array with None
    cells[i] = v;
  }
  return out;
}

py::object categorical(py::handle values, py::handle categories) {
  if (categories.is_none()) return pandas().attr("Categorical")(values);
  // Values not among the given categories become missing.
  return pandas().attr("Categorical")(values, py::arg("categories") = categories);
}

py::list categories(py::handle categorical) { return categorical.attr("categories").attr("tolist")(); }

py::array category_codes(py::handle categorical) {
  // pandas keeps codes in the smallest integer type that fits; widening gives callers a single
  // type to read. A missing value has code -1.
  return py::array(categorical.attr("codes").attr("astype")("int64"));
}

py::object timestamp(py::handle value) { return pandas().attr("Timestamp")(value); }

py::object to_timedelta(py::handle values, const char* errors) {
  return pandas().attr("to_timedelta")(values, py::arg("errors") = errors);
}

py::array strftime(py::handle values, py::handle format) {
  // Formatting is the slow part, so each distinct value is formatted once and the texts are spread
  // by the inverse. For a, b, a the distinct values are a, b and the inverse is 0, 1, 0.
  py::tuple distinct = numpy().attr("unique")(values, py::arg("return_inverse") = true);
  py::object texts = pandas().attr("DatetimeIndex")(distinct[0]).attr("strftime")(format);
  py::object table = numpy().attr("asarray")(texts, py::arg("dtype") = "object");
  return py::array(table.attr("take")(distinct[1]));  // NaT's text is NaN
}

Factorized factorize(py::handle values) {
  py::tuple out = pandas().attr("factorize")(values);
  // Missing values get code -1 and do not appear among the uniques.
  return {py::array(out[0]), out[1]};
}

py::object in_zone(py::handle series, py::handle zone) {
  py::object dt = series.attr("dt");
  // Times without a zone are taken as UTC. Localizing returns a Series, so its `dt` has to be
  // fetched again.
  if (dt.attr("tz").is_none()) dt = dt.attr("tz_localize")("UTC").attr("dt");
  return dt.attr("tz_convert")(zone);
}

py::object utc_instants(py::handle series) {
  py::object dt = series.attr("dt");
  if (dt.attr("tz").is_none()) return py::reinterpret_borrow<py::object>(series);
  // Converting to no zone leaves naive UTC times: 12:00+02:00 becomes 10:00.
  return dt.attr("tz_convert")(py::none());
}

py::object wall_times(py::handle series) {
  py::object dt = series.attr("dt");
  if (dt.attr("tz").is_none()) return py::reinterpret_borrow<py::object>(series);
  // Dropping the zone keeps the clock reading: 12:00+02:00 stays 12:00. As in utc_instants, a
  // naive series is returned itself, not a copy.
  return dt.attr("tz_localize")(py::none());
}

py::object localized(py::handle series, py::handle zone) {
  py::object dt = series.attr("dt");
  // Times that already have a zone are fixed instants, so they are converted and none of the
  // ambiguity below arises.
  if (!dt.attr("tz").is_none()) return dt.attr("tz_convert")(zone);
  // pandas places each value on its own unless the zone shows it twice (then the order of the
  // column decides).  In a zone whose clocks change, placing costs far more than finding the
  // distinct values: each distinct value is placed once while none is shown twice.  A zone of one
  // offset (its utcoffset known without a date) is placed at once.  Both ways give pandas' answer.
  if (zone.attr("utcoffset")(py::none()).is_none()) {
    Factorized f = factorize(series);
    // "NaT" serves as a probe here: a time the zone shows twice turns into NaT, and hasnans then
    // sends the column to the slower way below. Values missing from the start are not among the
    // uniques, so they do not trigger it. A time the clock skips moves to the first one after the
    // gap.
    py::object placed = f.uniques.attr("tz_localize")(zone, py::arg("ambiguous") = "NaT",
                                                      py::arg("nonexistent") = "shift_forward");
    if (!placed.attr("hasnans").cast<bool>()) {
      // allow_fill makes code -1 a NaT; without it, -1 would pick the last distinct value.
      py::object values = placed.attr("array").attr("take")(f.codes, py::arg("allow_fill") = true);
      return pandas().attr("Series")(values, py::arg("index") = series.attr("index"),
                                     py::arg("name") = series.attr("name"));
    }
  }
  try {
    // "infer" tells the two showings apart by the order of the times, so it needs the full column
    // with its repeats, not the distinct values.
    return dt.attr("tz_localize")(zone, py::arg("ambiguous") = "infer",
                                  py::arg("nonexistent") = "shift_forward");
  } catch (py::error_already_set& e) {
    // pandas raises pytz' error for every kind of zone when the order tells nothing.
    if (!e.matches(py::module_::import("pytz").attr("AmbiguousTimeError"))) throw;
  }
  // True for every row picks the first showing of each repeated time, the one before the clock
  // goes back.
  py::object first_showing = numpy().attr("ones")(length(series), py::arg("dtype") = "bool");
  return dt.attr("tz_localize")(zone, py::arg("ambiguous") = first_showing,
                                py::arg("nonexistent") = "shift_forward");
}

namespace {

// The zone of the dtype text "datetime64[ns, <name>]", or none when pandas reads no such dtype.
py::object zone_of_dtype_text(const py::str& name) {
  try {
    return pandas_dtype(py::str("datetime64[ns, {}]").format(name)).attr("tz");
  } catch (py::error_already_set& e) {
    // Only these two errors count as a text pandas cannot read; others are passed on.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  return py::none();
}

// Whether two zones give one date-time the same offset and name: the same zone to pandas' dtype.
bool same_zone(py::handle a, py::handle b) {
  py::object dtype = pandas().attr("DatetimeTZDtype");
  return py::bool_(dtype("ns", a).attr("__eq__")(dtype("ns", b)));
}

}  // namespace

// Returns a name only after checking that it reads back through the dtype text, so named_zone can
// rebuild the zone from it. Otherwise the result is None.
py::object zone_name(py::handle zone) {
  py::str name(pandas().attr("DatetimeTZDtype")("ns", zone).attr("tz"));
  py::object back = zone_of_dtype_text(name);
  // Some zones compare as different after the round trip but still print the same name, and that
  // is accepted too.
  if (!back.is_none() && (same_zone(back, zone) || py::str(back).equal(name))) return std::move(name);
  // A zone of one offset (pytz' FixedOffset, which pandas gives texts with an offset) by the name
  // of the datetime.timezone of that offset.
  py::object offset = zone.attr("utcoffset")(py::none());
  // No fixed offset and no readable name: this zone cannot be written as text.
  if (offset.is_none()) return py::none();
  // An offset of two hours gives "UTC+02:00".
  py::str fixed(py::module_::import("datetime").attr("timezone")(offset));
  return zone_of_dtype_text(fixed).is_none() ? py::object(py::none()) : py::object(fixed);
}

py::object named_zone(py::handle name) {
  py::object zone = zone_of_dtype_text(py::str(name));
  if (zone.is_none()) {
    // Raised as a Python ValueError, with the name quoted by Python's repr, so Python callers can
    // catch it as usual.
    PyErr_SetObject(PyExc_ValueError, py::str("{!r} names no time zone").format(name).ptr());
    throw py::error_already_set();
  }
  return zone;
}

py::object nan() { return numpy().attr("nan"); }
py::object nat() { return pandas().attr("NaT"); }

}  // namespace orvane::pd
