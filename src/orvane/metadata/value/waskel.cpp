// The metadata of a column of JSON object texts, `JSON`: a nominal meta of the texts whose
// children describe one flattened column per leaf key path.  The texts are read and flattened
// natively (json_text.h), without the GIL, and the leaf columns are written back to texts
// natively from their buffers.  A Python-level class on the nominal kind of the base package.
//
// A missing cell counts as the JSON null (a row of missing leaves); arrays are leaf values and
// count as present; packing rebuilds the nesting from the key paths, so a key that itself holds
// "." comes back as nested objects (flattened names cannot tell the two apart).  The children get
// an array of values as a tuple and an array holding objects or arrays as its compact JSON text,
// which packing writes back as the array: a text value that is exactly such a compact text comes
// back as the array too.
#include <pybind11/numpy.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "core/pyobject.h"
#include "orvane/metadata/base/dovrel.h"
#include "orvane/metadata/value/json_text.h"

namespace orvane::metadata::value::waskel {
namespace {

namespace jt = json_text;

// What this module uses from other modules: its base kind, the metadata exceptions; their modules
// are imported when it loads.
struct Uses {
  py::object nominal = core::use("orvane.metadata.base.dovrel", "Nominal");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object json_decode_error = core::use("json", "JSONDecodeError");
  py::object object = core::use("builtins", "object");
  py::object str = core::use("builtins", "str");
};
const Uses& uses() { return core::loaded<Uses>(); }

[[noreturn]] void raise_not_extracted() { core::raise_bare(uses().not_extracted); }

// The metadata extraction lives in a package above this one (orvane.metadata.factory), which a
// value kind does not import when it loads: it is reached when a JSON column's children are made.
py::object meta_extractor() { return core::use("orvane.metadata.factory", "MetaExtractor"); }

py::str join(std::initializer_list<py::handle> pieces) {
  py::list parts;
  for (py::handle p : pieces) parts.append(p);
  return py::str("").attr("join")(parts);
}

py::str decode(const std::string& utf8) {
  return core::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

// None, NaN, pd.NA and NaT; a list or any other value is present.
bool missing_cell(PyObject* v) {
  static PyObject* na = py::object(pd::pandas().attr("NA")).release().ptr();
  static PyObject* nat = py::object(pd::pandas().attr("NaT")).release().ptr();
  if (v == Py_None || v == na || v == nat) return true;
  return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
}

core::ObjectCells object_cells(py::handle values) {
  return core::object_cells(values, core::column_label(py::getattr(values, "name", py::none())),
                            core::OtherCells::Convert);
}

[[noreturn]] void raise_taken(py::handle label) {
  core::raise(PyExc_ValueError, join({py::str("cannot insert "), py::str(label), py::str(", already exists")}));
}

// --- flattening -----------------------------------------------------------------------------------

// Arrays become lists, or with `tuples` tuples: the hashable form in which the children's
// extraction can count distinct values.
py::object to_python(const jt::Node* n, bool tuples);

// A leaf value for the children (`tuples`) or for the caller.  A tuple holding a dict or a list
// could not be hashed: the children get such an array as its compact JSON text instead, which
// packing recognises (packed_array below).
py::object leaf_value(const jt::Node* n, bool tuples) {
  if (tuples && jt::nested_array(n)) {
    std::string text;
    jt::write(text, n, /*compact=*/true, /*finite=*/false);
    return decode(text);
  }
  return to_python(n, tuples);
}

py::object to_python(const jt::Node* n, bool tuples) {
  switch (n->kind) {
    case jt::Node::Null: return py::none();
    case jt::Node::True: return py::bool_(true);
    case jt::Node::False: return py::bool_(false);
    case jt::Node::Int: return py::int_(n->i);
    case jt::Node::BigInt: return core::steal(PyLong_FromString(n->s.c_str(), nullptr, 10));
    case jt::Node::Float: return py::float_(n->d);
    case jt::Node::String: return decode(n->s);
    case jt::Node::Array: {
      py::list out;
      for (const jt::Node* item : n->items) out.append(to_python(item, tuples));
      if (tuples) return py::tuple(out);
      return out;
    }
    case jt::Node::Object: {
      py::dict out;
      for (const auto& [key, value] : n->members) out[decode(key)] = to_python(value, tuples);
      return out;
    }
  }
  return py::none();
}

// A leaf's values as pandas builds them from records: integers without gaps as int64, numbers
// with gaps or fractions as float64 (NaN for missing), truth values without gaps as bool,
// anything else as objects (None for missing).
py::object leaf_array(const jt::Leaf& leaf, bool tuples) {
  const size_t n = leaf.values.size();
  bool gaps = false, ints = true, numbers = true, bools = true, any = false;
  for (const jt::Node* v : leaf.values) {
    if (v == nullptr) {
      gaps = true;
      continue;
    }
    any = true;
    ints = ints && v->kind == jt::Node::Int;
    numbers = numbers && (v->kind == jt::Node::Int || v->kind == jt::Node::Float);
    bools = bools && (v->kind == jt::Node::True || v->kind == jt::Node::False);
  }
  if (any && ints && !gaps) {
    std::vector<int64_t> out(n);
    for (size_t r = 0; r < n; ++r) out[r] = leaf.values[r]->i;
    return core::to_numpy(std::move(out));
  }
  if (any && numbers) {
    std::vector<double> out(n, std::nan(""));
    for (size_t r = 0; r < n; ++r) {
      const jt::Node* v = leaf.values[r];
      if (v != nullptr) out[r] = v->kind == jt::Node::Int ? static_cast<double>(v->i) : v->d;
    }
    return core::to_numpy(std::move(out));
  }
  if (any && bools && !gaps) {
    std::vector<uint8_t> out(n);
    for (size_t r = 0; r < n; ++r) out[r] = leaf.values[r]->kind == jt::Node::True;
    return core::to_numpy_bool(std::move(out));
  }
  py::array out = pd::numpy().attr("empty")(n, py::arg("dtype") = "object");
  PyObject** data = core::writable_object_cells(out, "values");
  for (size_t r = 0; r < n; ++r) {
    py::object value = leaf.values[r] == nullptr ? py::none() : leaf_value(leaf.values[r], tuples);
    Py_XDECREF(data[r]);
    data[r] = value.release().ptr();
  }
  return std::move(out);
}

// The flat frame of a series of JSON texts, or the series itself when a cell is not a text or a
// text holds no object.
py::object flatten_series(py::object sr, py::object name, bool tuples) {
  core::check_arg(name, "name", PyType::Str);
  const core::ObjectCells cells = object_cells(sr);
  const size_t n = static_cast<size_t>(cells.size);
  PyObject* const* data = cells.data;
  // Views of the texts' UTF-8 (owned copies for texts with lone surrogates); none for a missing cell.
  std::vector<std::optional<std::string_view>> texts(n);
  std::deque<std::string> owned;
  for (size_t r = 0; r < n; ++r) {
    PyObject* v = data[r];
    if (PyUnicode_Check(v)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        py::bytes b = core::steal(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
        owned.push_back(std::string(b));
        texts[r] = std::string_view(owned.back());
      } else {
        texts[r] = std::string_view(utf8, static_cast<size_t>(size));
      }
    } else if (!missing_cell(v)) {
      return sr;  // the reader takes texts only
    }
  }

  std::deque<jt::Node> arena;
  std::vector<const jt::Node*> roots(n, nullptr);
  std::vector<jt::Leaf> leaves;
  std::optional<std::pair<size_t, jt::DecodeError>> bad;
  std::optional<size_t> too_deep;  // the row
  std::optional<std::vector<std::string>> mixed;
  bool not_object = false;
  {
    py::gil_scoped_release release;
    jt::Reader reader(arena);
    for (size_t r = 0; r < n && !bad && !too_deep; ++r) {
      if (!texts[r]) continue;
      try {
        const jt::Node* root = reader.parse(*texts[r]);
        if (root->kind == jt::Node::Object) {
          roots[r] = root;
        } else if (root->kind != jt::Node::Null) {
          not_object = true;
        }
      } catch (const jt::DecodeError& e) {
        bad.emplace(r, e);
      } catch (const jt::TooDeep&) {
        too_deep = r;
      }
    }
    if (!bad && !too_deep && !not_object) {
      std::vector<std::string> path;
      try {
        jt::flatten(roots, path, leaves);
      } catch (const jt::MixedKey& e) {
        mixed = e.path;
      }
    }
  }
  if (bad) {
    // The reader's error, with the offset counted in characters as Python counts them.
    std::string_view text = *texts[bad->first];
    size_t chars = 0;
    for (size_t i = 0; i < bad->second.pos && i < text.size(); ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    py::object doc = py::reinterpret_borrow<py::object>(data[bad->first]);
    PyErr_SetObject(uses().json_decode_error.ptr(),
                    py::make_tuple(bad->second.what(), doc, chars).ptr());
    throw py::error_already_set();
  }
  if (too_deep) {
    core::raise(PyExc_RecursionError,
                core::format("The JSON text at row %zu of column %.200s nests objects and arrays deeper than %zu levels",
                             *too_deep, core::repr_cut(name).c_str(), jt::kMaxDepth));
  }
  if (not_object) return sr;

  auto label_of = [&](const std::vector<std::string>& path) {
    py::list parts;
    parts.append(name);
    for (const std::string& key : path) parts.append(decode(key));
    return py::str(".").attr("join")(parts);
  };
  if (mixed) {
    core::raise(PyExc_ValueError, join({py::str("The JSON key "), label_of(*mixed),
                                        py::str(" holds objects and values of other kinds")}));
  }
  py::dict columns;
  for (const jt::Leaf& leaf : leaves) {
    py::object label = label_of(leaf.path);
    if (columns.contains(label)) raise_taken(label);
    columns[label] = leaf_array(leaf, tuples);
  }
  return pd::pandas().attr("DataFrame")(columns, py::arg("index") = sr.attr("index"));
}

py::object unpack_json(const Bound& a) { return flatten_series(a["sr"], a["name"], false); }

// --- packing --------------------------------------------------------------------------------------

// A leaf column ready for writing: a NumPy buffer of a native kind, or object cells.
struct OutColumn {
  char kind = 'O';  // 'f', 'i', 'u', 'b' or 'O'
  py::array values;
  const void* data = nullptr;
  PyObject* const* objects = nullptr;  // of kind 'O'
};

OutColumn out_column(py::handle series) {
  OutColumn c;
  char kind = pd::dtype_kind(series);
  bool numpy_dtype = py::isinstance(series.attr("dtype"), pd::numpy().attr("dtype"));
  py::module_ np = pd::numpy();
  if (numpy_dtype && (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')) {
    const char* dtype = kind == 'f' ? "float64" : kind == 'i' ? "int64" : kind == 'u' ? "uint64" : "bool";
    c.kind = kind;
    c.values = np.attr("ascontiguousarray")(series.attr("to_numpy")(), py::arg("dtype") = dtype);
  } else if (numpy_dtype && (kind == 'M' || kind == 'm')) {
    // Time stamps and time differences have no JSON form: written as pandas' text of them.
    py::object text = series.attr("astype")("str").attr("where")(series.attr("notna")(), py::none());
    const core::ObjectCells cells = object_cells(text);
    c.values = cells.owner;
    c.objects = cells.data;
  } else {
    const core::ObjectCells cells = object_cells(series);
    c.values = cells.owner;
    c.objects = cells.data;
  }
  c.data = c.values.data();
  return c;
}

void put_str(std::string& out, PyObject* s) {
  Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out += '"';
  for (Py_ssize_t i = 0; i < len; ++i) jt::put_escaped(out, PyUnicode_READ(kind, data, i));
  out += '"';
}

void put_float(std::string& out, double x) {
  // Non-finite numbers have no JSON form: null keeps the text valid JSON.
  if (!std::isfinite(x)) {
    out += "null";
  } else {
    out += core::float_repr(x);
  }
}

void put_int(std::string& out, PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow == 0 && !(x == -1 && PyErr_Occurred())) {
    out += std::to_string(x);
    return;
  }
  PyErr_Clear();
  py::str digits = core::steal(PyObject_Str(v));
  out += digits.cast<std::string>();
}

void put_value(std::string& out, PyObject* v, int depth);

void put_key(std::string& out, PyObject* k) {
  if (PyUnicode_Check(k)) return put_str(out, k);
  out += '"';
  if (k == Py_None) out += "null";
  else if (PyBool_Check(k)) out += k == Py_True ? "true" : "false";
  else if (PyLong_Check(k)) put_int(out, k);
  else if (PyFloat_Check(k)) out += core::float_repr(PyFloat_AS_DOUBLE(k));
  else core::raise_type_error("keys must be str, int, float, bool or None, not " + core::type_name(k));
  out += '"';
}

void put_value(std::string& out, PyObject* v, int depth) {
  static PyObject* np_bool = py::object(pd::numpy().attr("bool_")).release().ptr();
  static PyObject* np_floating = py::object(pd::numpy().attr("floating")).release().ptr();
  if (depth > 500) core::raise(PyExc_RecursionError, "maximum nesting depth exceeded while writing JSON");
  if (missing_cell(v)) {
    out += "null";
  } else if (PyUnicode_Check(v)) {
    put_str(out, v);
  } else if (PyBool_Check(v)) {
    out += v == Py_True ? "true" : "false";
  } else if (PyLong_Check(v)) {
    put_int(out, v);
  } else if (PyFloat_Check(v)) {
    put_float(out, PyFloat_AS_DOUBLE(v));
  } else if (PyDict_Check(v)) {
    out += '{';
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if (!first) out += ", ";
      first = false;
      put_key(out, key);
      out += ": ";
      put_value(out, value, depth + 1);
    }
    out += '}';
  } else if (PyList_Check(v) || PyTuple_Check(v)) {
    out += '[';
    Py_ssize_t len = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < len; ++i) {
      if (i > 0) out += ", ";
      put_value(out, items[i], depth + 1);
    }
    out += ']';
  } else if (PyObject_IsInstance(v, np_bool) == 1) {
    out += PyObject_IsTrue(v) == 1 ? "true" : "false";
  } else if (PyIndex_Check(v)) {
    put_int(out, core::steal(PyNumber_Index(v)).ptr());
  } else if (PyObject_IsInstance(v, np_floating) == 1) {
    put_float(out, PyFloat_AsDouble(v));
  } else {
    core::raise_type_error("Object of type " + std::string(Py_TYPE(v)->tp_name) + " is not JSON serializable");
  }
}

// Writes a leaf cell that is the compact text of an array holding objects or arrays, as the
// flattening hands such arrays to the children, as that array; false for any other cell.  Only
// the exact compact text counts, so a text written some other way stays a text.
bool packed_array(std::string& out, PyObject* v) {
  if (!PyUnicode_Check(v) || !PyUnicode_IS_ASCII(v)) return false;  // the compact text escapes to ASCII
  Py_ssize_t len = PyUnicode_GET_LENGTH(v);
  const char* data = static_cast<const char*>(PyUnicode_DATA(v));
  if (len < 2 || data[0] != '[') return false;
  std::string_view text(data, static_cast<size_t>(len));
  std::deque<jt::Node> arena;
  const jt::Node* root = nullptr;
  try {
    root = jt::Reader(arena).parse(text);
  } catch (const jt::DecodeError&) {
    return false;
  } catch (const jt::TooDeep&) {
    return false;  // the flattening never hands on a text it could not read: a text of the caller's
  }
  if (!jt::nested_array(root)) return false;
  std::string compact;
  jt::write(compact, root, /*compact=*/true, /*finite=*/false);
  if (compact != text) return false;
  jt::write(out, root, /*compact=*/false, /*finite=*/true);
  return true;
}

// The key tree of the leaf columns: an object node holds its members in column order.
struct KeyNode {
  std::string key;  // the key written as a JSON string
  int column = -1;  // a leaf's column, or -1 for an object
  std::vector<size_t> members;
  std::unordered_map<std::string, size_t> by_key;
};

// Writes the members of object `node` present in row `r`; false when none is.
bool put_members(std::string& out, const std::vector<KeyNode>& tree, size_t node,
                 const std::vector<OutColumn>& cols, size_t r) {
  bool wrote = false;
  for (size_t m : tree[node].members) {
    const KeyNode& k = tree[m];
    size_t mark = out.size();
    if (wrote) out += ", ";
    out += k.key;
    out += ": ";
    bool present = true;
    if (k.column < 0) {
      out += '{';
      present = put_members(out, tree, m, cols, r);
      out += '}';
    } else {
      const OutColumn& c = cols[static_cast<size_t>(k.column)];
      switch (c.kind) {
        case 'f': {
          double x = static_cast<const double*>(c.data)[r];
          present = !std::isnan(x);
          if (present) put_float(out, x);
          break;
        }
        case 'i': out += std::to_string(static_cast<const int64_t*>(c.data)[r]); break;
        case 'u': out += std::to_string(static_cast<const uint64_t*>(c.data)[r]); break;
        case 'b': out += static_cast<const bool*>(c.data)[r] ? "true" : "false"; break;
        default: {
          PyObject* v = c.objects[r];
          present = !missing_cell(v);
          if (present && !packed_array(out, v)) put_value(out, v, 0);
        }
      }
    }
    if (present) {
      wrote = true;
    } else {
      out.resize(mark);
    }
  }
  return wrote;
}

// One JSON text per row from the leaf columns and their key paths.
py::array write_rows(const py::list& columns, const std::vector<std::vector<py::str>>& paths, size_t n) {
  std::vector<KeyNode> tree(1);
  auto key_text = [](const py::str& k) {
    std::string s;
    put_str(s, k.ptr());
    return s;
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    size_t node = 0;
    const auto& path = paths[i];
    for (size_t p = 0; p < path.size(); ++p) {
      std::string key = key_text(path[p]);
      auto it = tree[node].by_key.find(key);
      bool last = p + 1 == path.size();
      if (it == tree[node].by_key.end()) {
        tree.emplace_back();
        size_t made = tree.size() - 1;
        tree[made].key = key;
        tree[made].column = last ? static_cast<int>(i) : -1;
        tree[node].by_key[key] = made;
        tree[node].members.push_back(made);
        node = made;
      } else if (last || tree[it->second].column >= 0) {
        py::list parts;
        for (size_t q = 0; q <= p; ++q) parts.append(path[q]);
        core::raise(PyExc_ValueError, join({py::str("The JSON key path "), py::str(".").attr("join")(parts),
                                            py::str(" is both a value and an object")}));
      } else {
        node = it->second;
      }
    }
  }
  std::vector<OutColumn> cols;
  for (py::handle c : columns) cols.push_back(out_column(c));
  py::array texts = pd::numpy().attr("empty")(n, py::arg("dtype") = "object");
  PyObject** out = core::writable_object_cells(texts, "texts");
  std::string row;
  for (size_t r = 0; r < n; ++r) {
    row.clear();
    row += '{';
    put_members(row, tree, 0, cols, r);
    row += '}';
    PyObject* text = PyUnicode_FromStringAndSize(row.data(), static_cast<Py_ssize_t>(row.size()));
    if (text == nullptr) throw py::error_already_set();
    Py_XDECREF(out[r]);
    out[r] = text;
  }
  return texts;
}

void revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::list keys(self.attr("keys")());
  if (py::len(keys) == 0) core::raise(PyExc_IndexError, "list index out of range");
  py::object position = df.attr("columns").attr("get_loc")(keys[0]);
  py::list labels = self.attr("labels");
  if (pd::has_column(df, name)) raise_taken(name);
  py::list columns;
  std::vector<std::vector<py::str>> paths;
  const Py_ssize_t cut = py::len(name) + 1;
  for (py::handle label : labels) {
    columns.append(df[label]);
    py::str rest = py::str(label)[py::slice(cut, py::len(label), 1)];
    std::vector<py::str> path;
    for (py::handle part : rest.attr("split")(".")) path.push_back(py::reinterpret_borrow<py::str>(part));
    if (path.size() > jt::kMaxDepth) {
      core::raise(PyExc_RecursionError,
                  core::format("The JSON key path of column %.200s nests %zu objects deep, deeper than %zu levels",
                               core::repr_cut(label).c_str(), path.size(), jt::kMaxDepth));
    }
    paths.push_back(std::move(path));
  }
  py::array texts = write_rows(columns, paths, static_cast<size_t>(pd::length(df)));
  df.attr("insert")(position, name, texts);
  pd::drop_columns(df, labels);
}

// A flattened column in its child's dtype.  A key missing from some objects leaves gaps that a
// NumPy integer or boolean dtype cannot hold: those columns take pandas' nullable counterpart,
// so the values keep their kind instead of the conversion failing.
py::object as_child_dtype(py::object column, py::object pd_dtype) {
  py::module_ np = pd::numpy();
  py::object dtype = py::none();
  try {
    dtype = np.attr("dtype")(pd_dtype);
  } catch (py::error_already_set&) {
    return column.attr("astype")(pd_dtype);  // a pandas dtype: pandas converts
  }
  char kind = dtype.attr("kind").cast<std::string>()[0];
  if ((kind == 'i' || kind == 'u' || kind == 'b') && pd::count_na(column) > 0) {
    std::string name = kind == 'b' ? "boolean" : dtype.attr("name").cast<std::string>();
    if (kind != 'b') name[0] = static_cast<char>(std::toupper(name[0]));  // int64 -> Int64
    return column.attr("astype")(name);
  }
  return column.attr("astype")(pd_dtype);
}

void convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  int64_t position = df.attr("columns").attr("get_loc")(name).cast<int64_t>();
  py::object flat = flatten_series(df[name], name, /*tuples=*/true);
  py::list children = self.attr("children");
  py::list converted;
  if (py::len(children) > 0 && !pd::is_frame(flat)) core::raise_key_error(children[0].attr("name"));
  for (py::handle child : children) {
    py::object label = child.attr("name");
    if (!pd::has_column(flat, label)) core::raise_key_error(label);
    if (pd::has_column(df, label)) raise_taken(label);
    converted.append(as_child_dtype(flat[label], child.attr("pd_dtype")));
  }
  for (size_t i = 0; i < py::len(children); ++i) {
    df.attr("insert")(position + static_cast<int64_t>(i), children[i].attr("name"), converted[i]);
  }
  py::list drop;
  drop.append(name);
  pd::drop_columns(df, drop);
}

// --- the static helpers of the step-by-step packing --------------------------------------------

py::object get_dict(const Bound& a) {
  core::check_arg(a["columns"], "columns", PyType::List);
  core::check_arg(a["key_index"], "key_index", PyType::Int);
  int64_t key_index = a["key_index"].cast<int64_t>();
  py::dict out;
  for (py::handle column : a["columns"]) {
    py::list parts = column.attr("split")(".");
    if (static_cast<int64_t>(py::len(parts)) <= key_index) return py::dict();
    py::object key = py::str(".").attr("join")(parts[py::slice(0, key_index + 1, 1)]);
    py::object member = py::str(".").attr("join")(parts[py::slice(0, key_index + 2, 1)]);
    if (!out.contains(key)) out[key] = py::list();
    py::list members = out[key];
    if (!members.contains(member)) members.append(member);
  }
  return out;
}

py::list members_of(py::handle df, py::handle key) {
  py::object prefix = join({py::str(key), py::str(".")});
  py::list out;
  for (py::handle c : df.attr("columns")) {
    if (py::str(c).attr("startswith")(prefix).cast<bool>()) out.append(c);
  }
  return out;
}

void repack_json(py::handle cls, const Bound& a) {
  py::object df = a["df"];
  core::check_arg(a["keys"], "keys", PyType::List);
  core::check_arg(a["key_index"], "key_index", PyType::Int);
  int64_t key_index = a["key_index"].cast<int64_t>();
  for (py::handle key : a["keys"]) {
    py::list members = members_of(df, key);
    py::dict groups = cls.attr("_get_dict")(members, key_index + 1);
    if (groups.size() == 0) continue;
    bool deeper = false;
    for (py::handle c : members) deeper = deeper || static_cast<int64_t>(py::len(c.attr("split")("."))) > key_index + 2;
    if (deeper) {
      cls.attr("repack_json")(df, py::list(groups.attr("keys")()), key_index + 1);
      continue;
    }
    py::object position = df.attr("columns").attr("get_loc")(members[0]);
    const size_t n = static_cast<size_t>(pd::length(df));
    std::vector<core::ObjectCells> cells;
    std::vector<py::object> last;
    for (py::handle c : members) {
      cells.push_back(object_cells(df[c]));
      last.push_back(py::list(c.attr("split")("."))[py::len(c.attr("split")(".")) - 1]);
    }
    py::array packed = pd::numpy().attr("empty")(n, py::arg("dtype") = "object");
    PyObject** out = core::writable_object_cells(packed, "values");
    for (size_t r = 0; r < n; ++r) {
      py::dict row;
      for (size_t m = 0; m < cells.size(); ++m) {
        PyObject* v = cells[m][static_cast<int64_t>(r)];
        if (!missing_cell(v)) row[last[m]] = py::reinterpret_borrow<py::object>(v);
      }
      py::object value = row.size() == 0 ? py::object(pd::pandas().attr("NA")) : py::object(row);
      Py_XDECREF(out[r]);
      out[r] = value.release().ptr();
    }
    df.attr("insert")(position, key, packed);
    pd::drop_columns(df, members);
  }
}

// --- the class ------------------------------------------------------------------------------------

py::object params(py::object self) {
  py::dict out;
  for (py::handle child : self.attr("children")) out[child.attr("name")] = py::str("None");
  return out;
}

py::object labels(py::object self) {
  py::list keys(self.attr("keys")());
  if (py::len(keys) == 0) raise_not_extracted();
  return keys;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  if (!d.contains("name")) core::raise_key_error(py::str("name"));
  auto get = [&d](const char* key) { return d.contains(key) ? py::object(d[key]) : py::object(py::none()); };
  return cls(py::arg("name") = d["name"], py::arg("children") = cls.attr("children_from_dict")(d),
             py::arg("num_rows") = get("num_rows"), py::arg("nan_freq") = get("nan_freq"),
             py::arg("categories") = get("categories"));
}

py::object from_series(py::object cls, const Bound& a) {
  py::object sr = a["sr"];
  py::object name = sr.attr("name");
  if (!PyUnicode_Check(name.ptr())) name = py::str(name);
  py::object flat = flatten_series(sr, name, /*tuples=*/true);
  py::object df_meta = meta_extractor()().attr("extract")(flat);
  return cls(name, py::arg("children") = df_meta.attr("children"));
}

// The columns named by `name` and "." and a key path; a column whose name merely begins with
// the same characters belongs to another column.
py::object from_dataframe(py::object cls, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  py::object df = a["df"];
  py::object prefix = join({a["name"], py::str(".")});
  py::list selected;
  for (py::handle c : df.attr("columns")) {
    if (c.attr("startswith")(prefix).cast<bool>()) selected.append(c);
  }
  py::object df_meta = meta_extractor()().attr("extract")(df[selected]);
  return cls(a["name"], py::arg("children") = df_meta.attr("children"));
}

}  // namespace

PYBIND11_MODULE(waskel, m) {
  const Uses& use = uses();
  py::object nominal = use.nominal;

  core::ClassBuilder b(m, "JSON",
                       {nominal[py::make_tuple(use.str, nominal)]},
                       "The metadata of a column of JSON object texts, with one child per leaf key path.");
  b.attr("dtype", py::str("object"))
      .def_property("params", params)
      .def_property("labels", labels)
      // The caller's frame keeps its column of texts: the hooks work on a shallow copy.
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) {
             a.super().attr("extract")(pd::copy(a["df"], /*deep=*/false));
             return self;
           })
      .def("update_meta", {Param("df")},
           [](py::object self, const Bound& a) {
             a.super().attr("update_meta")(pd::copy(a["df"], /*deep=*/false));
             return self;
           })
      .def_staticmethod("_is_dict", {Param("sr")},
                        [](const Bound& a) {
                          py::object rest = a["sr"].attr("dropna")();
                          if (pd::length(rest) == 0) return false;
                          py::object first = rest.attr("iloc")[py::int_(0)];
                          return Py_TYPE(first.ptr()) == &PyDict_Type;
                        })
      .def_staticmethod("_unpack_json", {Param("name"), Param("col_index"), Param("df")},
                        [](const Bound& a) {
                          core::check_arg(a["name"], "name", PyType::Str);
                          core::check_arg(a["col_index"], "col_index", PyType::Int);
                          py::object df = a["df"];
                          py::object name = a["name"];
                          py::array cells = object_cells(df[name]).owner;
                          py::list rows;
                          for (py::handle v : cells) {
                            rows.append(missing_cell(v.ptr()) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(v));
                          }
                          py::object keys = pd::pandas().attr("DataFrame")(rows);
                          int64_t at = a["col_index"].cast<int64_t>();
                          int64_t j = 0;
                          for (py::handle key : keys.attr("columns")) {
                            df.attr("insert")(at + j++, join({name, py::str("."), py::str(key)}),
                                              keys[key].attr("to_numpy")());
                          }
                          py::list drop;
                          drop.append(name);
                          pd::drop_columns(df, drop);
                        })
      .def_staticmethod("unpack_json", {Param("sr"), Param("name")}, unpack_json)
      .def("convert_df_for_children", {Param("df")}, convert_df_for_children)
      .def_staticmethod("_get_dict", {Param("columns"), Param("key_index")}, get_dict)
      .def_staticmethod("repack_json", {Param("df"), Param("keys"), Param("key_index", py::int_(0))},
                        [own = b.ref()](const Bound& a) { repack_json(own.get(), a); })
      .def("revert_df_from_children", {Param("df")}, revert_df_from_children)
      .def("to_dict", {}, [](py::object self, const Bound& a) {
        py::object d = a.super().attr("to_dict")();
        d["labels"] = self.attr("params");
        return d;
      })
      .def_classmethod("from_dict", {Param("d")}, from_dict)
      .def_classmethod("from_series", {Param("sr")}, from_series)
      .def_classmethod("from_dataframe", {Param("name"), Param("df")}, from_dataframe);
  b.finish();
}

}  // namespace orvane::metadata::value::waskel
