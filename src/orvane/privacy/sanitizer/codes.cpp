// A learned column of the two binned frames as codes of one dictionary.  Values are compared as
// Python compares them (1 == 1.0 == True, -0.0 == 0.0, equal instants of zoned date-times), and
// every missing value (None, NaN, NaT, pd.NA) is one value.  Numbers, date-times, time spans and
// texts are read from their buffers; a column holding anything else in either frame is numbered
// by pandas' factorize over both frames' values, which applies Python's equality itself.
#include "orvane/privacy/sanitizer/codes.h"

#include <cmath>
#include <cstring>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::privacy::sanitizer {
namespace {

struct Key {
  Tag tag;
  uint64_t bits;
};

Key int_key(int64_t v) { return {Tag::Int, static_cast<uint64_t>(v)}; }

// A float equal to an integer is that integer, as Python finds 2.0 == 2: an int64, or from 2**63
// to below 2**64 the unsigned integer a uint64 column holds (uint_key).
Key float_key(double d) {
  if (std::isnan(d)) return {Tag::Missing, 0};
  if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 && d == std::floor(d)) {
    return int_key(static_cast<int64_t>(d));
  }
  if (d >= 9.2233720368547758e18 && d < 1.8446744073709552e19 && d == std::floor(d)) {
    return {Tag::Uint, static_cast<uint64_t>(d)};
  }
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return {Tag::Float, bits};
}

Key uint_key(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return int_key(static_cast<int64_t>(u));
  return {Tag::Uint, u};
}

// Texts of both frames numbered by their content.
class TextIds {
 public:
  int64_t id(const core::TextKey& k, bool insert) {
    const uint64_t h = core::detail::text_hash(k);
    size_t i = slot(k, h);
    if (ids_[i] >= 0 || !insert) return ids_[i];
    ids_[i] = static_cast<int64_t>(keys_.size());
    keys_.push_back(k);
    hashes_[i] = h;
    if (2 * keys_.size() > ids_.size()) grow();
    return static_cast<int64_t>(keys_.size()) - 1;
  }

 private:
  size_t slot(const core::TextKey& k, uint64_t h) const {
    const size_t mask = ids_.size() - 1;
    size_t i = h & mask;
    while (ids_[i] >= 0 && !(hashes_[i] == h && core::detail::text_equal(keys_[ids_[i]], k))) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<int64_t> ids(ids_.size() * 2, -1);
    std::vector<uint64_t> hashes(ids.size(), 0);
    const size_t mask = ids.size() - 1;
    for (size_t j = 0; j < ids_.size(); ++j) {
      if (ids_[j] < 0) continue;
      size_t i = hashes_[j] & mask;
      while (ids[i] >= 0) i = (i + 1) & mask;
      ids[i] = ids_[j];
      hashes[i] = hashes_[j];
    }
    ids_.swap(ids);
    hashes_.swap(hashes);
  }

  std::vector<core::TextKey> keys_;
  std::vector<int64_t> ids_ = std::vector<int64_t>(1024, -1);
  std::vector<uint64_t> hashes_ = std::vector<uint64_t>(1024, 0);
};

// How one frame's column is read.
struct Side {
  enum Kind { Numbers, Ticks, Zoned, Spans, Objects } kind = Objects;
  py::array values;  // float64 / int64 / uint64 / uint8 (bool) buffer, int64 ticks, or objects
  char number_kind = 'f';
};

Side side_of(py::handle column) {
  Side s;
  const char kind = pd::dtype_kind(column);
  const bool plain = py::isinstance(column.attr("dtype"), pd::numpy().attr("dtype"));
  py::object np = pd::numpy();
  if (plain && (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')) {
    const char* as = kind == 'f' ? "float64" : kind == 'i' ? "int64" : kind == 'u' ? "uint64" : "uint8";
    s.kind = Side::Numbers;
    s.number_kind = kind;
    s.values = np.attr("ascontiguousarray")(column.attr("to_numpy")(), py::arg("dtype") = as);
    return s;
  }
  if (kind == 'M' || kind == 'm') {
    // .values: naive datetime64[ns] for a naive column, UTC for a zoned one.
    s.kind = kind == 'm' ? Side::Spans : plain ? Side::Ticks : Side::Zoned;
    s.values = np.attr("ascontiguousarray")(column.attr("values")).attr("view")("int64");
    return s;
  }
  s.values = np.attr("ascontiguousarray")(pd::to_objects(column));
  return s;
}

Key number_at(const Side& s, size_t i) {
  switch (s.number_kind) {
    case 'f': return float_key(static_cast<const double*>(s.values.data())[i]);
    case 'i': return int_key(static_cast<const int64_t*>(s.values.data())[i]);
    case 'u': return uint_key(static_cast<const uint64_t*>(s.values.data())[i]);
    default: return int_key(static_cast<const uint8_t*>(s.values.data())[i] != 0);
  }
}

// The keys of an object column, with the GIL held; false when a value is of a kind the buffers
// do not carry (then the column is compared through pandas).
bool object_keys(const Side& s, TextIds& texts, bool insert, std::vector<Key>& out, PyObject* na, PyObject* nat) {
  const py::ssize_t n = s.values.shape(0);
  const core::ObjectCells items = core::object_cells(s.values, "values");
  out.resize(static_cast<size_t>(n));
  for (py::ssize_t i = 0; i < n; ++i) {
    PyObject* v = items[i];
    Key& k = out[static_cast<size_t>(i)];
    if (v == Py_None || v == na || v == nat) {
      k = {Tag::Missing, 0};
    } else if (PyUnicode_CheckExact(v)) {
      if (PyUnicode_READY(v) != 0) throw py::error_already_set();
      core::TextKey t;
      t.width = PyUnicode_KIND(v);
      t.size = static_cast<size_t>(PyUnicode_GET_LENGTH(v)) * static_cast<size_t>(t.width);
      t.data = static_cast<const char*>(PyUnicode_DATA(v));
      const int64_t id = texts.id(t, insert);
      k = id < 0 ? Key{Tag::Absent, 0} : Key{Tag::Text, static_cast<uint64_t>(id)};
    } else if (PyFloat_CheckExact(v)) {
      k = float_key(PyFloat_AS_DOUBLE(v));
    } else if (PyBool_Check(v)) {
      k = int_key(v == Py_True);
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow != 0) return false;
      k = int_key(x);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<Key> keys_of(const Side& s, TextIds& texts, bool insert, bool* ok) {
  std::vector<Key> keys;
  *ok = true;
  if (s.kind == Side::Objects) {
    static PyObject* na = py::object(pd::pandas().attr("NA")).release().ptr();
    static PyObject* nat = py::object(pd::pandas().attr("NaT")).release().ptr();
    *ok = object_keys(s, texts, insert, keys, na, nat);
    return keys;
  }
  const size_t n = static_cast<size_t>(s.values.shape(0));
  keys.resize(n);
  py::gil_scoped_release release;
  if (s.kind == Side::Numbers) {
    for (size_t i = 0; i < n; ++i) keys[i] = number_at(s, i);
  } else {
    const Tag tag = s.kind == Side::Ticks ? Tag::Ticks : s.kind == Side::Zoned ? Tag::Zoned : Tag::Span;
    const int64_t* t = static_cast<const int64_t*>(s.values.data());
    for (size_t i = 0; i < n; ++i) {
      keys[i] = t[i] == core::kNaT ? Key{Tag::Missing, 0} : Key{tag, static_cast<uint64_t>(t[i])};
    }
  }
  return keys;
}

// The original's keys numbered in order, the synthetic ones looked up.
ColumnCodes number(const std::vector<Key>& orig, const std::vector<Key>& synth) {
  ColumnCodes c;
  c.orig.resize(orig.size());
  c.synth.resize(synth.size());
  py::gil_scoped_release release;
  KeyIds ids;
  for (size_t i = 0; i < orig.size(); ++i) {
    c.orig[i] = static_cast<int32_t>(ids.insert(static_cast<uint64_t>(orig[i].tag), orig[i].bits));
  }
  for (size_t i = 0; i < synth.size(); ++i) {
    c.synth[i] = static_cast<int32_t>(ids.find(static_cast<uint64_t>(synth[i].tag), synth[i].bits));
  }
  c.cardinality = ids.size();
  return c;
}

// Both frames' values through pandas' factorize, whose hash tables hold Python's equality and
// count every missing value as one (-1).
ColumnCodes factorized(py::handle orig, py::handle synth) {
  py::array o = pd::to_objects(orig);
  py::array s = pd::to_objects(synth);
  py::object both = pd::numpy().attr("concatenate")(py::make_tuple(o, s));
  pd::Factorized f = pd::factorize(both);
  core::Column<int64_t> codes = core::int64_column(f.codes, "codes");
  std::vector<Key> ko(static_cast<size_t>(o.shape(0))), ks(static_cast<size_t>(s.shape(0)));
  for (size_t i = 0; i < ko.size(); ++i) ko[i] = {Tag::Other, static_cast<uint64_t>(codes[static_cast<int64_t>(i)])};
  for (size_t i = 0; i < ks.size(); ++i) {
    ks[i] = {Tag::Other, static_cast<uint64_t>(codes[static_cast<int64_t>(ko.size() + i)])};
  }
  return number(ko, ks);
}

}  // namespace

ColumnCodes column_codes(py::handle orig, py::handle synth) {
  if (pd::length(orig) >= std::numeric_limits<int32_t>::max()) {
    core::raise_value_error("The original frame has too many distinct rows to be compared.");
  }
  Side so = side_of(orig), ss = side_of(synth);
  TextIds texts;
  bool ok_orig = true, ok_synth = true;
  std::vector<Key> ko = keys_of(so, texts, /*insert=*/true, &ok_orig);
  if (ok_orig) {
    std::vector<Key> ks = keys_of(ss, texts, /*insert=*/false, &ok_synth);
    if (ok_synth) return number(ko, ks);
  }
  return factorized(orig, synth);
}

}  // namespace orvane::privacy::sanitizer
