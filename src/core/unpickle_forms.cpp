// The table of the outside callables a load may name, and the forms of the calls that stored
// values make of them.  A reconstructor trusts its arguments: NumPy's scalar reads a second
// argument it was not given, pandas lays an index of dates over any integers, a time stamp of an
// unknown resolution or a pattern with the DEBUG flag does what no stored value asks.  So every
// row the data calls is called only with arguments of the exact types, kinds and counts that its
// writer (NumPy, pandas, the standard library's pickling) gives it, and a dtype's state must be
// the one NumPy writes for that dtype.
#include "core/unpickle_forms.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/unpickle_check.h"

namespace orvane::core::unpickling {

namespace {

py::object attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// The arguments `obj` pickles its reconstructor with.
py::tuple reconstructor_arguments(py::handle obj) {
  return py::tuple(py::tuple(obj.attr("__reduce_ex__")(4))[1]);
}

// What the forms compare with, imported at the first check.
struct Uses {
  py::object ndarray = attr("numpy", "ndarray");
  py::object dtype = attr("numpy", "dtype");
  py::object nanoseconds = dtype("M8[ns]");
  py::object int64 = dtype("int64");
  py::object index = attr("pandas.core.indexes.base", "Index");
  py::object int64_index = attr("pandas.core.indexes.numeric", "Int64Index");
  py::object range_index = attr("pandas.core.indexes.range", "RangeIndex");
  py::object datetime_index = attr("pandas.core.indexes.datetimes", "DatetimeIndex");
  py::object interval_index = attr("pandas.core.indexes.interval", "IntervalIndex");
  py::object datetime_array = attr("pandas.core.arrays.datetimes", "DatetimeArray");
  // The checksum pandas writes with a DatetimeArray (its reconstructor's second argument).
  py::object array_checksum = reconstructor_arguments(datetime_array(attr("numpy", "empty")(0, nanoseconds)))[1];
  py::object timezone = attr("datetime", "timezone");
  py::object timedelta = attr("datetime", "timedelta");
  // The types of an interval's edges as pandas makes them (pd.cut, interval_range): numbers,
  // time stamps and time spans.
  py::object float64 = attr("numpy", "float64");
  py::object int64_scalar = attr("numpy", "int64");
  py::object pandas_timestamp = attr("pandas", "Timestamp");
  py::object pandas_timedelta = attr("pandas", "Timedelta");
  // pytz's zones (a class for each), of which only pytz.timezone makes one in a load.
  py::object pytz_zone = attr("pytz.tzinfo", "BaseTzInfo");
  py::object pytz_names = attr("pytz", "all_timezones_set");
};

const Uses& uses() {
  static const Uses* held = new Uses();  // lives with the process
  return *held;
}

bool is_type(py::handle obj, py::handle type) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }
bool is_text(py::handle obj) { return PyUnicode_CheckExact(obj.ptr()); }
bool is_bytes(py::handle obj) { return PyBytes_CheckExact(obj.ptr()); }
bool is_tuple(py::handle obj, Py_ssize_t n) { return PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == n; }

// An int (not a bool) from `low` to `high`.
bool int_in(py::handle obj, long long low, long long high) {
  if (!PyLong_CheckExact(obj.ptr())) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  return overflow == 0 && v >= low && v <= high;
}

std::string utf8(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (s == nullptr) {
    PyErr_Clear();  // lone surrogates: no name the forms know
    return {};
  }
  return {s, static_cast<size_t>(n)};
}

std::string cut(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;  // between characters
  s.resize(end);
  return s + "...";
}

// An argument as a message shows it: numbers, texts, classes and dtypes by their repr, tuples and
// small dictionaries item by item, anything else (an array, a list) by its type and size, whose
// repr may be as large as the data.
std::string shown(py::handle obj, int depth = 0) {
  PyObject* p = obj.ptr();
  if (p == nullptr) return "?";
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyComplex_CheckExact(p) ||
      PyType_Check(p) || py::isinstance<py::dtype>(obj)) {
    return repr_cut(obj, 80);
  }
  if (is_text(obj) || is_bytes(obj)) return repr_cut(obj, 60);
  if (depth < 3 && PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) <= 9) {
    std::string out = "(";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) {
      if (i > 0) out += ", ";
      out += shown(PyTuple_GET_ITEM(p, i), depth + 1);
    }
    return out + (PyTuple_GET_SIZE(p) == 1 ? ",)" : ")");
  }
  if (depth < 3 && PyDict_CheckExact(p) && PyDict_GET_SIZE(p) <= 8) {
    std::string out = "{";
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      if (out.size() > 1) out += ", ";
      out += shown(item.first, depth + 1) + ": " + shown(item.second, depth + 1);
    }
    return out + "}";
  }
  if (py::isinstance<py::array>(obj)) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    return format("<array of %zd %s>", a.size(), py::str(a.dtype()).cast<std::string>().c_str());
  }
  Py_ssize_t n = PyObject_Length(p);
  if (n < 0) {
    PyErr_Clear();
    return format("<%s>", Py_TYPE(p)->tp_name);
  }
  return format("<%s of %zd items>", Py_TYPE(p)->tp_name, n);
}

[[noreturn]] void wrong(const std::string& name, py::handle args, const std::string& what) {
  refuse(format("refused to load: %s was given %s, %s", name.c_str(), cut(shown(args), 400).c_str(), what.c_str()));
}

size_t count(py::handle args) { return static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())); }
py::handle item(py::handle args, size_t i) { return PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i)); }

// ---- The standard library ----------------------------------------------------------------------

// set(items), frozenset(items): their items as one list.
void one_list(const std::string& name, py::handle args) {
  if (count(args) != 1 || !PyList_CheckExact(item(args, 0).ptr())) wrong(name, args, "which is not one list of its items");
}

// OrderedDict(): its items follow the call as the unpickler's own SETITEMS.
void no_arguments(const std::string& name, py::handle args) {
  if (count(args) != 0) wrong(name, args, "which takes nothing: the items follow the call");
}

void two_floats(const std::string& name, py::handle args) {
  if (count(args) != 2 || !PyFloat_CheckExact(item(args, 0).ptr()) || !PyFloat_CheckExact(item(args, 1).ptr())) {
    wrong(name, args, "which are not two floats");
  }
}

// The base copyreg's _reduce_ex writes for `cls`: the first class of its bases that Python itself
// defines (or whose __new__ is its own builtin one).
PyObject* copyreg_base(PyTypeObject* cls) {
  PyObject* mro = cls->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_HEAPTYPE)) return base;
    py::object made = py::getattr(base, "__new__", py::none());
    if (PyCFunction_Check(made.ptr()) && PyCFunction_GET_SELF(made.ptr()) == base) return base;
  }
  return reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

// copyreg._reconstructor(cls, base, state) as copyreg writes it: base is the one it picks for
// cls, and state none when that is object, else an object of exactly that class.
void reconstructor(const std::string& name, py::handle args) {
  if (count(args) != 3 || !PyType_Check(item(args, 0).ptr())) {
    wrong(name, args, "which is not a class, its base and the base's state");
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(item(args, 0).ptr());
  PyObject* base = copyreg_base(cls);
  if (item(args, 1).ptr() != base || base == reinterpret_cast<PyObject*>(cls)) {
    wrong(name, args, "whose base is not the one copyreg writes for that class");
  }
  py::handle state = item(args, 2);
  bool plain = base == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  if (plain ? !state.is_none() : Py_TYPE(state.ptr()) != reinterpret_cast<PyTypeObject*>(base)) {
    wrong(name, args, "whose state is not an object of its base");
  }
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : days[month - 1];
}

// The bytes of a date's fields as Python writes them: year (two bytes), month (whose high bit is
// the fold of a date-time), day.
bool date_fields(const unsigned char* b) {
  int year = b[0] * 256 + b[1], month = b[2] & 0x7F;
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && b[3] >= 1 && b[3] <= days_in_month(year, month);
}
// Hour (whose high bit is the fold), minute, second, microsecond (three bytes).
bool time_fields(const unsigned char* b) {
  return (b[0] & 0x7F) < 24 && b[1] < 60 && b[2] < 60 && (b[3] << 16 | b[4] << 8 | b[5]) < 1000000;
}
const unsigned char* fields(py::handle bytes, Py_ssize_t n) {
  if (!is_bytes(bytes) || PyBytes_GET_SIZE(bytes.ptr()) != n) return nullptr;
  return reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
}
// No zone, or the only one a load can make.
bool zone_or_none(py::handle args, size_t i) { return count(args) <= i || is_type(item(args, i), uses().timezone); }

void date_time(const std::string& name, py::handle args) {
  const unsigned char* b = count(args) >= 1 ? fields(item(args, 0), 10) : nullptr;
  if (count(args) < 1 || count(args) > 2 || b == nullptr || !date_fields(b) || !time_fields(b + 4) ||
      !zone_or_none(args, 1)) {
    wrong(name, args, "which is no date-time as Python writes one: the ten bytes of its fields and a datetime.timezone");
  }
}

void date(const std::string& name, py::handle args) {
  const unsigned char* b = count(args) == 1 ? fields(item(args, 0), 4) : nullptr;
  if (b == nullptr || (b[2] & 0x80) != 0 || !date_fields(b)) {
    wrong(name, args, "which is no date as Python writes one: the four bytes of its fields");
  }
}

void time_of_day(const std::string& name, py::handle args) {
  const unsigned char* b = count(args) >= 1 ? fields(item(args, 0), 6) : nullptr;
  if (count(args) < 1 || count(args) > 2 || b == nullptr || !time_fields(b) ||
      !zone_or_none(args, 1)) {
    wrong(name, args, "which is no time of day as Python writes one: the six bytes of its fields and a datetime.timezone");
  }
}

// Days, seconds and microseconds, normalised as Python keeps them.
void time_span(const std::string& name, py::handle args) {
  if (count(args) != 3 || !int_in(item(args, 0), -999999999, 999999999) || !int_in(item(args, 1), 0, 86399) ||
      !int_in(item(args, 2), 0, 999999)) {
    wrong(name, args, "which is no time span as Python writes one: its days, seconds and microseconds");
  }
}

// Its offset and, when it has one, its name; the zone checks the offset's range itself.
void zone(const std::string& name, py::handle args) {
  if (count(args) < 1 || count(args) > 2 || !is_type(item(args, 0), uses().timedelta) ||
      (count(args) == 2 && !is_text(item(args, 1)))) {
    wrong(name, args, "which is no zone as Python writes one: its offset and its name");
  }
}

// ---- NumPy -------------------------------------------------------------------------------------

constexpr const char* kDtype = "numpy.dtype";

// numpy.dtype(descriptor, False, True): the type's letter and size ('f8', 'O8', 'U3', 'M8'), as
// NumPy writes a dtype.  Void and structured dtypes ('V8') are no form of it: no stored value
// holds one, and their fields decide what NumPy reads from an array's bytes.
std::string descriptor(py::handle args) {
  if (!is_tuple(args, 3) || !is_text(item(args, 0)) || item(args, 1).ptr() != Py_False ||
      item(args, 2).ptr() != Py_True) {
    wrong(kDtype, args, "which is not a descriptor with the two flags NumPy writes");
  }
  std::string d = utf8(item(args, 0));
  if (!d.empty() && d[0] == 'V') wrong(kDtype, args, "a void or structured dtype, which stored values never hold");
  bool ok = d.size() >= 2 && d.size() <= 12 && std::strchr("biufcOUSMm", d[0]) != nullptr;
  for (size_t i = 1; ok && i < d.size(); ++i) ok = d[i] >= '0' && d[i] <= '9';
  if (!ok) wrong(kDtype, args, "which is no descriptor NumPy writes: a type's letter and its size");
  return d;
}

void dtype_call(const std::string&, py::handle args) { descriptor(args); }

// The units of NumPy's dates and time spans, as their states name them.
bool date_unit(const std::string& unit) {
  for (const char* u : {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"}) {
    if (unit == u) return true;
  }
  return false;
}

// The state NumPy writes for the dtype of `descr` in the byte order `state` names and, for dates
// and time spans, in the unit it names; none when `state` is not shaped as a dtype's state.
py::object expected_state(const std::string& descr, py::handle state) {
  PyObject* s = state.ptr();
  if (!PyTuple_CheckExact(s) || (PyTuple_GET_SIZE(s) != 8 && PyTuple_GET_SIZE(s) != 9)) return {};
  py::handle endian = PyTuple_GET_ITEM(s, 1);
  std::string order = is_text(endian) ? utf8(endian) : std::string();
  if (order != "<" && order != ">" && order != "|") return {};
  std::string spec = descr;
  if (descr[0] == 'M' || descr[0] == 'm') {
    if (PyTuple_GET_SIZE(s) != 9 || !is_tuple(PyTuple_GET_ITEM(s, 8), 2)) return {};
    py::handle unit = PyTuple_GET_ITEM(PyTuple_GET_ITEM(s, 8), 1);
    if (!is_tuple(unit, 4) || !is_bytes(item(unit, 0)) || !int_in(item(unit, 1), 1, 0x7FFFFFFF)) return {};
    std::string name = py::reinterpret_borrow<py::bytes>(item(unit, 0));
    if (!date_unit(name)) return {};
    if (name != "generic") spec += "[" + py::str(item(unit, 1)).cast<std::string>() + name + "]";
  }
  // The states of the dtypes loads meet, a few kinds in a process; a stream naming thousands of
  // sizes adds none past the first few hundred.
  static auto* made = new std::map<std::string, py::object>();  // lives with the process
  const std::string key = spec + " " + order;
  auto it = made->find(key);
  if (it != made->end()) return it->second;
  py::object expected;
  try {
    py::object dt = uses().dtype(spec);
    if (order != "|" && dt.attr("byteorder").cast<std::string>() != "|") dt = dt.attr("newbyteorder")(order);
    expected = py::reinterpret_borrow<py::tuple>(dt.attr("__reduce__")())[2];
  } catch (py::error_already_set&) {
    return {};  // a size NumPy does not make ('f3')
  }
  if (made->size() < 256) made->emplace(key, expected);
  return expected;
}

// _reconstruct(ndarray, (0,), b'b'): an empty array that its BUILD then fills.
void empty_array(const std::string& name, py::handle args) {
  bool ok = count(args) == 3 && item(args, 0).is(uses().ndarray) && is_tuple(item(args, 1), 1) &&
            int_in(item(item(args, 1), 0), 0, 0) && is_bytes(item(args, 2)) &&
            py::reinterpret_borrow<py::bytes>(item(args, 2)).cast<std::string>() == "b";
  if (!ok) wrong(name, args, "which is not the empty array (ndarray, (0,), b'b') that NumPy writes for its state to fill");
}

// NumPy's flag of a dtype whose items hold objects (NPY_ITEM_REFCOUNT).
constexpr char kHoldsObjects = 0x01;

// scalar(dtype, bytes): a number, date, time span or text of the dtype's item size.  An object
// scalar has no bytes (NumPy reads the object from a second argument it may not be given), and a
// void one is structured.
void scalar(const std::string& name, py::handle args) {
  bool ok = count(args) == 2 && py::isinstance<py::dtype>(item(args, 0)) && is_bytes(item(args, 1));
  if (ok) {
    const auto* d = py::detail::array_descriptor_proxy(item(args, 0).ptr());
    ok = d->kind != '\0' && std::strchr("biufcmMUS", d->kind) != nullptr && d->names == nullptr &&
         d->subarray == nullptr && (d->flags & kHoldsObjects) == 0 && PyBytes_GET_SIZE(item(args, 1).ptr()) == d->elsize;
  }
  if (!ok) wrong(name, args, "which is not a dtype of numbers, dates or texts with the bytes of one value");
}

// ---- pandas ------------------------------------------------------------------------------------

// The dictionary of a pandas reconstructor, holding only keys pandas writes there.
py::dict entries(const std::string& name, py::handle args, py::handle cls, std::initializer_list<std::string_view> keys) {
  if (count(args) != 2 || !item(args, 0).is(cls) || !PyDict_CheckExact(item(args, 1).ptr())) {
    wrong(name, args, format("which is not %s and the dictionary pandas writes for it",
                             repr_cut(cls, 100).c_str()));
  }
  py::dict d = py::reinterpret_borrow<py::dict>(item(args, 1));
  for (auto entry : d) {
    bool known = false;
    if (is_text(entry.first)) {
      const std::string key = utf8(entry.first);
      for (std::string_view k : keys) known = known || key == k;
    }
    if (!known) {
      wrong(name, args, format("whose dictionary holds %s, which pandas never writes there",
                               repr_cut(entry.first, 60).c_str()));
    }
  }
  return d;
}

py::handle entry(const py::dict& d, const char* key) { return PyDict_GetItemString(d.ptr(), key); }

// An index's name: absent, none, or a text or number.
void check_name(const std::string& name, py::handle args, const py::dict& d) {
  py::handle n = entry(d, "name");
  if (n && !n.is_none() && !is_text(n) && !PyLong_CheckExact(n.ptr()) && !PyFloat_CheckExact(n.ptr()) &&
      !PyBool_Check(n.ptr())) {
    wrong(name, args, "whose 'name' is no text or number");
  }
}

// An array of one axis, of exactly NumPy's array class, whose dtype's kind is among `kinds`.
bool one_axis(py::handle obj, const char* kinds) {
  if (!obj || !is_type(obj, uses().ndarray)) return false;
  py::array a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == 1 && std::strchr(kinds, a.dtype().kind()) != nullptr && a.dtype().kind() != '\0';
}

// _new_Index(cls, d) for the index classes stored values hold: a range by its numbers, an index of
// objects, truth values or complex numbers, an Int64Index of int64.
void new_index(const std::string& name, py::handle args) {
  if (count(args) == 2 && item(args, 0).is(uses().range_index)) {
    py::dict d = entries(name, args, uses().range_index, {"name", "start", "stop", "step"});
    for (const char* key : {"start", "stop", "step"}) {
      py::handle v = entry(d, key);
      if (v && !PyLong_CheckExact(v.ptr())) wrong(name, args, format("whose '%s' is no integer", key));
    }
    check_name(name, args, d);
    return;
  }
  bool int64 = count(args) == 2 && item(args, 0).is(uses().int64_index);
  if (!int64 && !(count(args) == 2 && item(args, 0).is(uses().index))) {
    wrong(name, args, "whose class is none of Index, Int64Index and RangeIndex, the ones stored values hold");
  }
  py::dict d = entries(name, args, item(args, 0), {"data", "name"});
  py::handle data = entry(d, "data");
  bool held = int64 ? one_axis(data, "i") && py::reinterpret_borrow<py::array>(data).dtype().equal(uses().int64)
                    : one_axis(data, "Obc");
  if (!held) {
    wrong(name, args, "whose 'data' is not an array of one axis of the kind that index holds");
  }
  check_name(name, args, d);
}

// _new_IntervalIndex(IntervalIndex, d): edges of one index class, integers or dates.
void new_interval_index(const std::string& name, py::handle args) {
  py::dict d = entries(name, args, uses().interval_index, {"left", "right", "closed", "name"});
  py::handle left = entry(d, "left"), right = entry(d, "right"), closed = entry(d, "closed");
  if (!left || !right || Py_TYPE(left.ptr()) != Py_TYPE(right.ptr()) ||
      !(is_type(left, uses().int64_index) || is_type(left, uses().datetime_index))) {
    wrong(name, args, "whose edges are not two indexes of integers or of dates");
  }
  const std::string side = closed && is_text(closed) ? utf8(closed) : std::string();
  if (side != "left" && side != "right" && side != "both" && side != "neither") {
    wrong(name, args, "whose 'closed' is none of 'left', 'right', 'both' and 'neither'");
  }
  check_name(name, args, d);
}

// Interval(left, right, closed), as an interval pickles itself (a category of a column pandas' cut
// made): two edges of one type of numbers, time stamps or time spans, the left one not beyond the
// right one, and the side that is closed.
void interval(const std::string& name, py::handle args) {
  if (count(args) != 3) wrong(name, args, "which are not an interval's two edges and its closed side");
  py::handle left = item(args, 0), right = item(args, 1), closed = item(args, 2);
  const Uses& u = uses();
  const bool edges = Py_TYPE(left.ptr()) == Py_TYPE(right.ptr()) &&
                     (PyFloat_CheckExact(left.ptr()) || PyLong_CheckExact(left.ptr()) || is_type(left, u.float64) ||
                      is_type(left, u.int64_scalar) || is_type(left, u.pandas_timestamp) ||
                      is_type(left, u.pandas_timedelta));
  if (!edges) wrong(name, args, "whose edges are not two numbers, time stamps or time spans of one type");
  const int in_order = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_LE);
  if (in_order != 1) {
    if (in_order < 0) PyErr_Clear();  // time stamps of two zones
    wrong(name, args, "whose left edge is not at or before its right edge");
  }
  const std::string side = is_text(closed) ? utf8(closed) : std::string();
  if (side != "left" && side != "right" && side != "both" && side != "neither") {
    wrong(name, args, "whose closed side is none of 'left', 'right', 'both' and 'neither'");
  }
}

// A DatetimeArray as pandas writes it: naive nanosecond dates of one axis, no frequency (a load
// makes none), and the values pandas caches about them and nothing else its state may have set.
bool naive_dates(py::handle array) {
  if (!array || !is_type(array, uses().datetime_array)) return false;
  py::object values = py::getattr(array, "_ndarray", py::none()), dtype = py::getattr(array, "_dtype", py::none());
  if (!one_axis(values, "M") || !py::reinterpret_borrow<py::array>(values).dtype().equal(uses().nanoseconds) ||
      !py::isinstance<py::dtype>(dtype) || !dtype.equal(uses().nanoseconds)) {
    return false;
  }
  py::object attributes = py::getattr(array, "__dict__", py::none());
  if (!PyDict_CheckExact(attributes.ptr())) return false;
  for (auto a : py::reinterpret_borrow<py::dict>(attributes)) {
    const std::string key = is_text(a.first) ? utf8(a.first) : std::string();
    if (key == "_freq" && a.second.is_none()) continue;
    if (key != "_cache" || !PyDict_CheckExact(a.second.ptr())) return false;
    for (auto c : py::reinterpret_borrow<py::dict>(a.second)) {
      const std::string what = is_text(c.first) ? utf8(c.first) : std::string();
      bool same = (what == "_can_hold_na" && c.second.ptr() == Py_True) || (what == "_data" && c.second.is(values)) ||
                  (what == "_reso" && int_in(c.second, 10, 10)) ||
                  (what == "_unit" && is_text(c.second) && utf8(c.second) == "ns");
      if (!same) return false;
    }
  }
  return true;
}

void new_datetime_index(const std::string& name, py::handle args) {
  py::dict d = entries(name, args, uses().datetime_index, {"data", "name"});
  if (!naive_dates(entry(d, "data"))) wrong(name, args, "whose 'data' is no DatetimeArray of naive nanosecond dates");
  check_name(name, args, d);
}

// __pyx_unpickle_NDArrayBacked(DatetimeArray, checksum, None): the array's state follows as BUILD.
void ndarray_backed(const std::string& name, py::handle args) {
  if (count(args) != 3 || !item(args, 0).is(uses().datetime_array) || !item(args, 2).is_none()) {
    wrong(name, args, "which is not a DatetimeArray class, its checksum and no state");
  }
  if (!PyLong_CheckExact(item(args, 1).ptr()) || !item(args, 1).equal(uses().array_checksum)) {
    wrong(name, args, format("whose checksum %s is not the one pandas writes", repr_cut(item(args, 1), 40).c_str()));
  }
}

// NumPy's units of seconds, milliseconds, microseconds and nanoseconds: the resolutions pandas
// keeps a time stamp or span in.
bool resolution(py::handle obj) { return int_in(obj, 7, 10); }

void refuse_resolution(const std::string& name, py::handle args, py::handle reso) {
  wrong(name, args, format("whose resolution %s is none of s, ms, us and ns", cut(shown(reso), 40).c_str()));
}

bool pytz_zone(py::handle obj) {
  const int is = PyObject_IsInstance(obj.ptr(), uses().pytz_zone.ptr());
  if (is < 0) PyErr_Clear();
  return is == 1;
}

// _unpickle_timestamp(value, freq, tz, reso): no frequency (a load makes none), no zone or one of
// those a load makes, a datetime.timezone or a pytz zone made by its name.
void timestamp(const std::string& name, py::handle args) {
  if (count(args) != 4 || !PyLong_CheckExact(item(args, 0).ptr()) || !item(args, 1).is_none() ||
      !(item(args, 2).is_none() || is_type(item(args, 2), uses().timezone) || pytz_zone(item(args, 2)))) {
    wrong(name, args, "which is not a time stamp's value, no frequency, its zone and its resolution");
  }
  if (!resolution(item(args, 3))) refuse_resolution(name, args, item(args, 3));
}

void pandas_timedelta(const std::string& name, py::handle args) {
  if (count(args) != 2 || !PyLong_CheckExact(item(args, 0).ptr())) {
    wrong(name, args, "which is not a time span's value and its resolution");
  }
  if (!resolution(item(args, 1))) refuse_resolution(name, args, item(args, 1));
}

void not_a_time(const std::string& name, py::handle args) {
  if (count(args) != 1 || !item(args, 0).is_none()) wrong(name, args, "which is not the single None pandas writes");
}

// The text of a period's frequency as pandas writes it (`freqstr`): an optional multiple, one of
// the period units, and the month a year or quarter ends in or the day a week ends on.
bool period_frequency(const std::string& f) {
  size_t i = 0;
  while (i < f.size() && i < 7 && f[i] >= '0' && f[i] <= '9') ++i;
  if (i > 0 && (f[0] == '0' || i == 7)) return false;
  const std::string unit = f.substr(i, f.find('-', i) == std::string::npos ? std::string::npos : f.find('-', i) - i);
  const std::string anchor = i + unit.size() < f.size() ? f.substr(i + unit.size()) : std::string();
  static const char* const kMonths[] = {"-JAN", "-FEB", "-MAR", "-APR", "-MAY", "-JUN",
                                        "-JUL", "-AUG", "-SEP", "-OCT", "-NOV", "-DEC"};
  static const char* const kDays[] = {"-MON", "-TUE", "-WED", "-THU", "-FRI", "-SAT", "-SUN"};
  auto among = [&](const auto& list) {
    for (const char* a : list) {
      if (anchor == a) return true;
    }
    return false;
  };
  if (unit == "A" || unit == "Q") return among(kMonths);
  if (unit == "W") return among(kDays);
  for (const char* u : {"M", "D", "B", "C", "H", "T", "S", "L", "U", "N"}) {
    if (unit == u) return anchor.empty();
  }
  return false;
}

// Period(None, freq, ordinal), as the library's writer stores a period: the text of its frequency
// and its ordinal, which is not pandas' missing one (NaT pickles as itself).
void period(const std::string& name, py::handle args) {
  if (count(args) != 3 || !item(args, 0).is_none() || !is_text(item(args, 1)) ||
      !period_frequency(utf8(item(args, 1))) ||
      !int_in(item(args, 2), std::numeric_limits<long long>::min() + 1, std::numeric_limits<long long>::max())) {
    wrong(name, args, "which is not a period as the library stores one: None, its frequency's text and its ordinal");
  }
}

// ---- pytz --------------------------------------------------------------------------------------

// pytz.timezone(name), as the library's writer stores a pytz zone: one of the names of pytz's own
// zones (pytz's own pickling, which adds the state a file names to the shared zone, is no form).
void pytz_zone_name(const std::string& name, py::handle args) {
  if (count(args) != 1 || !is_text(item(args, 0)) || !uses().pytz_names.contains(item(args, 0))) {
    wrong(name, args, "which is not the name of one of pytz's zones");
  }
}

// ---- re ----------------------------------------------------------------------------------------

// The flags a compiled pattern keeps: IGNORECASE, LOCALE, MULTILINE, DOTALL, UNICODE, VERBOSE,
// ASCII.  DEBUG makes the compiler print its dump, TEMPLATE is no longer a pattern's.
constexpr long long kPatternFlags = 2 | 4 | 8 | 16 | 32 | 64 | 256;
constexpr long long kDebugFlag = 128;

void pattern(const std::string& name, py::handle args) {
  if (count(args) != 2 || !(is_text(item(args, 0)) || is_bytes(item(args, 0))) ||
      !int_in(item(args, 1), 0, 0x7FFFFFFF)) {
    wrong(name, args, "which is not a pattern and its flags");
  }
  const long long flags = PyLong_AsLongLong(item(args, 1).ptr());
  if ((flags & kDebugFlag) != 0) wrong(name, args, "whose flags hold DEBUG, which prints the compiler's dump");
  if ((flags & ~kPatternFlags) != 0) wrong(name, args, "whose flags hold ones no compiled pattern keeps");
}

// ---- Enum members ------------------------------------------------------------------------------

// Enum members pickle as getattr(EnumClass, "NAME").  The real getattr would open every attribute
// of every reachable object to a payload: the load's getattr takes an enum class and the name of
// one of its members, and answers that member.
void enum_member_args(const std::string& name, py::handle args) {
  if (count(args) != 2) wrong(name, args, "which is not an enum class and the name of one of its members");
  py::handle cls = item(args, 0), member = item(args, 1);
  py::object enum_type = attr("enum", "Enum");
  if (!PyType_Check(cls.ptr()) || PyObject_IsSubclass(cls.ptr(), enum_type.ptr()) != 1 || !is_text(member) ||
      !cls.attr("__members__").contains(member)) {
    PyErr_Clear();
    refuse(format("refused to load: getattr(%.200s, %.200s) is not an enum member", repr_cut(cls).c_str(),
                  repr_cut(member).c_str()));
  }
}

py::object enum_member() {
  return py::cpp_function([](py::handle cls, py::handle member) { return cls.attr("__members__")[member]; },
                          py::name("getattr"));
}

// ---- The table ---------------------------------------------------------------------------------

// Every outside callable a load may name, and nothing else: a pair that is not a row here and not
// one of the library's own classes is refused.  The Shared rows may answer an object that exists
// already (a singleton such as NaT or NumPy's booleans, a cached pattern, an enum member): a load
// may hand it on but never change it.  builtins.object is only ever the base copyreg's
// _reconstructor is given (NEWOBJ takes the class itself); numpy.dtype(..., copy=False) answers a
// builtin descriptor, which ignores a stored state, and a copy, whose state must be NumPy's own.
constexpr Role kCall = Role::Call, kArgument = Role::ArgumentOnly;
constexpr Gives kNew = Gives::New, kShared = Gives::Shared;
constexpr Builds kNothing = Builds::Nothing;
constexpr StateCheck kAny = StateCheck::Any;

const Callable kCallables[] = {
    // module, name, role, gives, argument check, size guard, state check
    {"builtins", "getattr", kCall, kShared, enum_member_args, kNothing, kAny, enum_member},
    {"builtins", "object", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"builtins", "set", kCall, kNew, one_list, Builds::Items, kAny, nullptr},
    {"builtins", "frozenset", kCall, kShared, one_list, Builds::Items, kAny, nullptr},
    {"builtins", "complex", kCall, kNew, two_floats, kNothing, kAny, nullptr},
    {"copyreg", "_reconstructor", kCall, kNew, reconstructor, Builds::Reconstructor, kAny, nullptr},
    {"collections", "OrderedDict", kCall, kNew, no_arguments, Builds::Items, kAny, nullptr},
    {"datetime", "datetime", kCall, kNew, date_time, kNothing, kAny, nullptr},
    {"datetime", "date", kCall, kNew, date, kNothing, kAny, nullptr},
    {"datetime", "time", kCall, kNew, time_of_day, kNothing, kAny, nullptr},
    {"datetime", "timedelta", kCall, kNew, time_span, kNothing, kAny, nullptr},
    {"datetime", "timezone", kCall, kShared, zone, kNothing, kAny, nullptr},
    {"numpy", "dtype", kCall, kNew, dtype_call, kNothing, StateCheck::Dtype, nullptr},
    {"numpy", "ndarray", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"numpy.core.multiarray", "_reconstruct", kCall, kNew, empty_array, Builds::Array, StateCheck::ArrayFill, nullptr},
    {"numpy.core.multiarray", "scalar", kCall, kShared, scalar, kNothing, kAny, nullptr},
    {"pandas.core.indexes.base", "_new_Index", kCall, kNew, new_index, Builds::Index, kAny, nullptr},
    {"pandas.core.indexes.base", "Index", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas.core.indexes.range", "RangeIndex", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas.core.indexes.numeric", "Int64Index", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas._libs.interval", "Interval", kCall, kNew, interval, kNothing, kAny, nullptr},
    {"pandas.core.indexes.interval", "_new_IntervalIndex", kCall, kNew, new_interval_index, Builds::Index, kAny, nullptr},
    {"pandas.core.indexes.interval", "IntervalIndex", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", kCall, kNew, new_datetime_index, Builds::Index, kAny, nullptr},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas.core.arrays.datetimes", "DatetimeArray", kArgument, kNew, nullptr, kNothing, kAny, nullptr},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", kCall, kNew, ndarray_backed, kNothing, kAny, nullptr},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", kCall, kShared, timestamp, kNothing, kAny, nullptr},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", kCall, kShared, pandas_timedelta, kNothing, kAny, nullptr},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle", kCall, kShared, not_a_time, kNothing, kAny, nullptr},
    {"pandas._libs.tslibs.period", "Period", kCall, kNew, period, kNothing, kAny, nullptr},
    {"pytz", "timezone", kCall, kShared, pytz_zone_name, kNothing, kAny, nullptr},
    {"re", "_compile", kCall, kShared, pattern, kNothing, kAny, nullptr},
};

}  // namespace

std::pair<const Callable*, size_t> outside_callables() {
  return {kCallables, sizeof kCallables / sizeof kCallables[0]};
}

const Callable* outside_callable(const std::string& module, const std::string& name) {
  for (const Callable& row : kCallables) {
    if (module == row.module && name == row.name) return &row;
  }
  return nullptr;
}

void check_dtype_state(py::handle args, py::handle state) {
  if (!args) refuse("refused to load: numpy.dtype was called in a form NumPy never writes");
  const std::string descr = descriptor(args);
  auto made = [&] { return format("numpy.dtype(%s)", repr_cut(item(args, 0), 40).c_str()); };
  if (!state) {
    refuse(format("refused to load: the state given to %s holds what NumPy never writes in a dtype's state",
                  made().c_str()));
  }
  py::object expected = expected_state(descr, state);
  if (!expected || !state.equal(expected)) {
    refuse(format("refused to load: the state %s given to %s is not the one NumPy writes for it%s",
                  cut(shown(state), 200).c_str(), made().c_str(),
                  expected ? (", " + shown(expected)).c_str() : ""));
  }
}

}  // namespace orvane::core::unpickling
