// Bank annotation metadata: one text column made of a BIC, a sort code and an account number,
// split into its member columns for its children and joined back.  A Python-level class on the
// text column metadata.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pymath.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::bank {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;
using Texts = std::vector<std::optional<std::string>>;

constexpr const char* kModule = "orvane.metadata.value.bank";

// The parts of a bank string, in the order they stand in it.
struct Part {
  const char* field;
  int width;
};
constexpr Part kParts[] = {{"bic", 4}, {"sort_code", 6}, {"account", 8}};

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class(kModule, "Bank"), self);
}

py::object bank_labels() { return core::lookup_class("orvane.config", "BankLabels"); }

void init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  py::dict params = set_label_fields(a.at(5));
  self.attr("_params") = params;
  py::object children = member_children(a.at(1), params, a.at(4), a.at(3));
  base_of(self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = children,
                                 py::arg("categories") = a.at(2), py::arg("nan_freq") = a.at(3),
                                 py::arg("num_rows") = a.at(4));
}

py::object labels(py::object self) {
  py::dict params = self.attr("_params");
  return bank_labels()(**params);
}

// Split: the parts stand where the bank column stood, always BIC, sort code, account number.
void convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a.at(0);
  py::object name = self.attr("name");
  int64_t col_index = df.attr("columns").attr("get_loc")(name).cast<int64_t>();
  py::object sr_bank = pd::column(df, name);
  py::object lab = self.attr("labels");
  int offset = 0;
  for (const Part& part : kParts) {
    py::object column = lab.attr(part.field);
    if (column.is_none()) continue;
    df.attr("insert")(col_index, column,
                      sr_bank.attr("str").attr("slice")(offset, offset + part.width));
    ++col_index;
    offset += part.width;
  }
  pd::drop_columns(df, py::list(py::make_tuple(name)));
}

size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Zeros after any sign, as str.zfill pads.
std::string zfill(const std::string& s, int width) {
  size_t n = char_count(s);
  if (width <= 0 || n >= static_cast<size_t>(width)) return s;
  size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return s.substr(0, sign) + std::string(static_cast<size_t>(width) - n, '0') + s.substr(sign);
}

std::string integer_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

// A part value as text.  Numbers are codes here: a whole number is written without a decimal
// point and padded with leading zeros to its part's width, since an integer column has lost
// them (sort code 012345 read as 12345).
struct PartText {
  std::optional<std::string> text;
  bool number = false;
};

PartText float_text(double x) {
  if (std::isnan(x)) return {};
  if (std::isfinite(x) && std::floor(x) == x) return {integer_text(x), true};
  return {core::float_repr(x), false};
}

// The values of an object column; `np_integer` and `np_floating` are NumPy's number bases.
PartText object_text(PyObject* o, PyObject* na, PyObject* nat, PyObject* np_integer,
                     PyObject* np_floating) {
  if (o == Py_None || o == na || o == nat) return {};
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return {std::string(utf8, static_cast<size_t>(size)), false};
  }
  if (PyFloat_Check(o)) return float_text(PyFloat_AS_DOUBLE(o));
  bool integer = (PyLong_Check(o) && !PyBool_Check(o));
  if (!integer) {
    int r = PyObject_IsInstance(o, np_integer);
    if (r < 0) throw py::error_already_set();
    integer = r == 1;
  }
  if (integer) return {py::str(py::handle(o)).cast<std::string>(), true};
  int floating = PyObject_IsInstance(o, np_floating);
  if (floating < 0) throw py::error_already_set();
  if (floating == 1) {
    double x = PyFloat_AsDouble(o);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return float_text(x);
  }
  // Anything else (booleans, dates, other objects) joins as its text.
  return {py::str(py::handle(o)).cast<std::string>(), false};
}

std::vector<PartText> part_texts(py::handle sr, const std::string& column) {
  py::array values = pd::to_numpy(sr);
  char kind = values.dtype().kind();
  std::vector<PartText> out;
  if (kind == 'i' || kind == 'u') {
    py::object as64 = values.attr("astype")("int64");
    core::Column<int64_t> c = core::int64_column(as64, column);
    out.reserve(static_cast<size_t>(c.size));
    for (int64_t v : c) out.push_back({std::to_string(v), true});
    return out;
  }
  if (kind == 'f') {
    core::Column<double> c = core::float64_column(values.attr("astype")("float64"), column);
    out.reserve(static_cast<size_t>(c.size));
    for (double x : c) {
      out.push_back(float_text(x));
    }
    return out;
  }
  py::array objects = kind == 'O' ? values
                                  : py::array(sr.attr("astype")("object").attr("to_numpy")());
  objects = py::array(pd::numpy().attr("ascontiguousarray")(objects));
  py::object na = pd::pandas().attr("NA");
  py::object nat = pd::nat();
  auto* items = static_cast<PyObject* const*>(objects.data());
  int64_t n = static_cast<int64_t>(objects.shape(0));
  out.reserve(static_cast<size_t>(n));
  py::object np_integer = pd::numpy().attr("integer");
  py::object np_floating = pd::numpy().attr("floating");
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(object_text(items[i], na.ptr(), nat.ptr(), np_integer.ptr(), np_floating.ptr()));
  }
  return out;
}

int part_width(const py::dict& params, py::handle column) {
  for (const Part& part : kParts) {
    if (params.contains(part.field) && py::object(params[part.field]).equal(column)) {
      return part.width;
    }
  }
  return 0;  // a member the labels do not name: no fixed width
}

// Join: the bank column stands where the first child's column stood; a row missing any part is
// missing.  A part longer than its width is refused: cutting it would corrupt the code.
void revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a.at(0);
  py::list children = self.attr("children");
  if (py::len(children) == 0) throw py::index_error("list index out of range");
  py::dict params = self.attr("_params");
  py::object first = children[0].attr("name");
  int64_t col_index = df.attr("columns").attr("get_loc")(first).cast<int64_t>();
  int64_t n = pd::length(df);
  Texts joined(static_cast<size_t>(n), std::string());
  py::list member_names;
  for (py::handle child : children) {
    py::object column = child.attr("name");
    member_names.append(column);
    std::string label = py::str(column);
    int width = part_width(params, column);
    std::vector<PartText> parts = part_texts(pd::column(df, column), label);
    for (int64_t i = 0; i < n; ++i) {
      auto& out = joined[static_cast<size_t>(i)];
      const PartText& p = parts[static_cast<size_t>(i)];
      if (!p.text) {
        out.reset();
        continue;
      }
      std::string text = p.number ? zfill(*p.text, width) : *p.text;
      if (width > 0 && char_count(text) > static_cast<size_t>(width)) {
        core::raise_value_error(core::format(
            "Column '%.200s' holds the value '%.200s', longer than the %d characters of its part "
            "of the bank code",
            label.c_str(), text.c_str(), width));
      }
      if (out) *out += text;
    }
  }
  py::object joined_sr = pd::series(core::to_numpy_text(joined), self.attr("name"),
                                    df.attr("index"), py::str("string"));
  df.attr("insert")(col_index, self.attr("name"), joined_sr);
  pd::drop_columns(df, member_names);
}

py::object to_dict(py::object self, const Bound&) {
  py::object d = base_of(self).attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("labels")] = self.attr("_params");
  return d;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a.at(0), "d", PyType::Dict);
  py::dict d = a.at(0);
  py::object name = d[py::str("name")];
  py::object num_rows = d.attr("get")("num_rows");
  py::object nan_freq = d.attr("get")("nan_freq");
  py::object stored_labels = d[py::str("labels")];
  py::object lab = labels_from_stored(bank_labels(), stored_labels);
  py::object categories = d.attr("get")("categories");
  py::object string = core::lookup_class("orvane.metadata.value.categorical", "String");
  py::object children = string.attr("children_from_dict")(d);
  return cls(py::arg("name") = name, py::arg("children") = children,
             py::arg("num_rows") = num_rows, py::arg("nan_freq") = nan_freq,
             py::arg("categories") = categories, py::arg("labels") = lab);
}

}  // namespace

PYBIND11_MODULE(bank, m) {
  py::module_ categorical = py::module_::import("orvane.metadata.value.categorical");
  py::module_ config = py::module_::import("orvane.config");

  // One default record, shared by every Bank built without labels and never changed.
  py::object default_labels = config.attr("BankLabels")();

  core::ClassBuilder bank(m, "Bank", {categorical.attr("String")},
                          "Describe values in a dataset containing bank account information.");
  bank.def("__init__",
           {Param("name"), Param("children", py::none()), Param("categories", py::none()),
            Param("nan_freq", py::none()), Param("num_rows", py::none()),
            Param("labels", default_labels)},
           init)
      .def_property("params", [](py::object self) { return self.attr("_params"); })
      .def_property("labels", labels)
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) {
             base_of(self).attr("extract")(a.at(0));
             return self;
           })
      .def("convert_df_for_children", {Param("df")}, convert_df_for_children)
      .def("revert_df_from_children", {Param("df")}, revert_df_from_children)
      .def("to_dict", {}, to_dict)
      .def_classmethod("from_dict", {Param("d")}, from_dict);
  bank.finish();
}

}  // namespace orvane::metadata::value::bank
