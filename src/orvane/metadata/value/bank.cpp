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
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pymath.h"
#include "orvane/metadata/base/dovrel.h"
#include "orvane/metadata/value/categorical.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::bank {
namespace {

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object string = core::use("orvane.metadata.value.categorical", "String");
  py::object fields = core::use("dataclasses", "fields");
  py::object bank_labels = core::use("orvane.config", "BankLabels");
  py::object np_integer = core::use("numpy", "integer");
  py::object np_floating = core::use("numpy", "floating");
  py::object np_bool = core::use("numpy", "bool_");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The parts of a bank string, in the order they stand in it.
struct Part {
  const char* field;
  int width;
};
constexpr Part kParts[] = {{"bic", 4}, {"sort_code", 6}, {"account", 8}};

void init(py::object self, const Bound& a) {
  base::dovrel::check_value_args(a);
  py::dict params = set_label_fields(uses().fields, a["labels"]);
  self.attr("_params") = params;
  py::dict base = a.kwargs(categorical::string_params());
  base["children"] = member_children(uses().string, a["children"], params, a["num_rows"], a["nan_freq"]);
  a.super().attr("__init__")(**base);
}

py::object labels(py::object self) {
  py::dict params = self.attr("_params");
  return uses().bank_labels(**params);
}

// Split: the parts stand where the bank column stood, always BIC, sort code, account number.
void convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a["df"];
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

size_t char_count(std::string_view s) {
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
std::optional<std::string> float_text(double x, int width) {
  if (std::isnan(x)) return std::nullopt;
  if (std::isfinite(x) && std::floor(x) == x) return zfill(integer_text(x), width);
  return core::float_repr(x);
}

// A value that is no code is refused when its part has a fixed width: a number that is not
// whole has no code, and a boolean is none either ("True" would pass for four characters).
[[noreturn]] void refuse_value(const std::string& column, const std::string& text, bool boolean) {
  core::raise_value_error(core::format(
      boolean ? "Column '%.200s' holds the boolean value '%.200s', which is no part of a bank code"
              : "Column '%.200s' holds the value '%.200s', a number that is not whole, which is no "
                "part of a bank code",
      column.c_str(), text.c_str()));
}

bool is_whole(double x) { return std::isfinite(x) && std::floor(x) == x; }

// The text of a value of an object column that is no str (texts join as they are).
py::object object_text(py::handle o, const std::string& column, int width) {
  PyObject* np_integer = uses().np_integer.ptr();
  PyObject* np_floating = uses().np_floating.ptr();
  PyObject* np_bool = uses().np_bool.ptr();
  auto number_text = [&](double x) -> py::object {
    if (width > 0 && !std::isnan(x) && !is_whole(x)) refuse_value(column, core::float_repr(x), false);
    std::optional<std::string> t = float_text(x, width);
    return t ? py::object(py::str(*t)) : py::object(py::none());
  };
  int is_bool = PyBool_Check(o.ptr()) ? 1 : PyObject_IsInstance(o.ptr(), np_bool);
  if (is_bool < 0) throw py::error_already_set();
  if (is_bool == 1 && width > 0) refuse_value(column, py::str(o).cast<std::string>(), true);
  if (PyFloat_Check(o.ptr())) return number_text(PyFloat_AS_DOUBLE(o.ptr()));
  bool integer = PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr());
  if (!integer) {
    int r = PyObject_IsInstance(o.ptr(), np_integer);
    if (r < 0) throw py::error_already_set();
    integer = r == 1;
  }
  if (integer) return py::str(zfill(py::str(o).cast<std::string>(), width));
  int floating = PyObject_IsInstance(o.ptr(), np_floating);
  if (floating < 0) throw py::error_already_set();
  if (floating == 1) {
    double x = PyFloat_AsDouble(o.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number_text(x);
  }
  // Anything else (booleans of a member without a fixed width, dates, other objects) joins as
  // its text.
  return py::str(o);
}

// The texts of one part column, each distinct value written once: its distinct texts and one code
// per row (-1 where the value is missing).
struct PartTexts {
  std::vector<std::string> distinct;
  std::vector<int64_t> codes;
};

PartTexts part_texts(py::handle sr, const std::string& column, int width) {
  py::array values = pd::to_numpy(sr);
  char kind = values.dtype().kind();
  PartTexts out;
  core::TextGroups groups;
  if (kind == 'i' || kind == 'u') {
    core::Column<int64_t> c = core::int64_column(values.attr("astype")("int64"), column);
    {
      py::gil_scoped_release nogil;
      core::group_values(c.data, c.size, [](int64_t) { return false; }, groups);
      for (int64_t row : groups.first_rows) out.distinct.push_back(zfill(std::to_string(c[row]), width));
    }
    out.codes = std::move(groups.codes);
    return out;
  }
  if (kind == 'f') {
    core::Column<double> c = core::float64_column(values.attr("astype")("float64"), column);
    {
      py::gil_scoped_release nogil;
      core::group_values(c.data, c.size, [](double x) { return std::isnan(x); }, groups);
    }
    for (int64_t row : groups.first_rows) {
      if (width > 0 && !is_whole(c[row])) refuse_value(column, core::float_repr(c[row]), false);
      out.distinct.push_back(*float_text(c[row], width));
    }
    out.codes = std::move(groups.codes);
    return out;
  }
  py::array objects = kind == 'O' ? values : py::array(sr.attr("astype")("object").attr("to_numpy")());
  core::TextColumn texts = core::text_column(
      objects, column, [&column, width](py::handle o) { return object_text(o, column, width); });
  out.distinct.assign(texts.distinct.begin(), texts.distinct.end());
  out.codes = std::move(texts.codes);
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
// missing.  A part whose text (whole numbers padded with zeros) is not of its width is refused
// before the frame changes: cutting a longer one would corrupt it, and a shorter one would shift
// every later part.  Each distinct combination of part texts is joined once.
void revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list children = self.attr("children");
  if (py::len(children) == 0) throw py::index_error("list index out of range");
  py::dict params = self.attr("_params");
  py::object first = children[0].attr("name");
  int64_t col_index = df.attr("columns").attr("get_loc")(first).cast<int64_t>();
  const int64_t n = pd::length(df);
  std::vector<PartTexts> parts;
  py::list member_names;
  for (py::handle child : children) {
    py::object column = child.attr("name");
    member_names.append(column);
    std::string label = core::column_label(column);
    int width = part_width(params, column);
    parts.push_back(part_texts(pd::column(df, column), label, width));
    // In order of first appearance: the first value refused is the first in the column.
    for (const std::string& text : parts.back().distinct) {
      const size_t count = char_count(text);
      if (width > 0 && count != static_cast<size_t>(width)) {
        core::raise_value_error(core::format(
            "Column '%.200s' holds the value '%.200s', %s than the %d characters of its part "
            "of the bank code",
            label.c_str(), text.c_str(), count > static_cast<size_t>(width) ? "longer" : "shorter",
            width));
      }
    }
  }
  std::vector<std::string> joined;
  std::vector<int64_t> codes(static_cast<size_t>(n));
  {
    py::gil_scoped_release nogil;
    std::vector<const std::vector<int64_t>*> columns;
    for (const PartTexts& part : parts) columns.push_back(&part.codes);
    core::TextGroups tuples = core::group_code_tuples(columns, n);
    std::vector<int64_t> text_of(tuples.first_rows.size(), -1);
    for (size_t t = 0; t < tuples.first_rows.size(); ++t) {
      const auto row = static_cast<size_t>(tuples.first_rows[t]);
      std::string text;
      bool complete = true;
      for (const PartTexts& part : parts) {
        int64_t code = part.codes[row];
        if (code < 0) {
          complete = false;
          break;
        }
        text += part.distinct[static_cast<size_t>(code)];
      }
      if (!complete) continue;
      text_of[t] = static_cast<int64_t>(joined.size());
      joined.push_back(std::move(text));
    }
    for (int64_t i = 0; i < n; ++i) codes[i] = text_of[static_cast<size_t>(tuples.codes[i])];
  }
  py::object joined_sr = pd::series(core::to_numpy_text(joined, codes), self.attr("name"),
                                    df.attr("index"), py::str("string"));
  df.attr("insert")(col_index, self.attr("name"), joined_sr);
  pd::drop_columns(df, member_names);
}

py::object to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("labels")] = self.attr("_params");
  return d;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  py::object name = d[py::str("name")];
  py::object num_rows = d.attr("get")("num_rows");
  py::object nan_freq = d.attr("get")("nan_freq");
  py::object stored_labels = d[py::str("labels")];
  py::object lab = labels_from_stored(uses().bank_labels, stored_labels);
  py::object categories = d.attr("get")("categories");
  py::object children = uses().string.attr("children_from_dict")(d);
  py::object meta = cls(py::arg("name") = name, py::arg("children") = children,
                        py::arg("num_rows") = num_rows, py::arg("nan_freq") = nan_freq,
                        py::arg("categories") = categories, py::arg("labels") = lab);
  if (!children.is_none()) check_labelled_members(meta);
  return meta;
}

}  // namespace

PYBIND11_MODULE(bank, m) {
  uses();

  // One default record, shared by every Bank built without labels and never changed.
  py::object default_labels = uses().bank_labels();

  core::ClassBuilder bank(m, "Bank", {uses().string},
                          "Describe values in a dataset containing bank account information.");
  bank.def("__init__", categorical::string_params().plus({Param("labels", default_labels)}), init)
      .def_property("params", [](py::object self) { return self.attr("_params"); })
      .def_property("labels", labels)
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) {
             a.super().attr("extract")(a["df"]);
             return self;
           })
      .def("convert_df_for_children", {Param("df")}, convert_df_for_children)
      .def("revert_df_from_children", {Param("df")}, revert_df_from_children)
      .def("to_dict", {}, to_dict)
      .def_classmethod("from_dict", {Param("d")}, from_dict);
  bank.finish();
}

}  // namespace orvane::metadata::value::bank
