// The analysis of which columns a rule forces to be missing or present, without looking at a
// frame, and of which columns it names; and the interval texts of marginal distributions read
// into range rules.  Module functions over the rule classes.
//
// A conjunction forces what any member forces; a disjunction only what every member forces; a
// negated conjunction or disjunction is analysed by De Morgan's laws.  The analysis may miss a
// forced column, never claim one that is not forced.
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::helpers {
namespace {

// What this module uses from other modules: the leaves, the comparisons and the logic operators;
// their modules are imported when it loads.
struct Uses {
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object value = core::use("orvane.metadata.rules.node", "Value");
  py::object equals = core::use("orvane.metadata.rules.comparator", "Equals");
  py::object is_in = core::use("orvane.metadata.rules.comparator", "IsIn");
  py::object value_range = core::use("orvane.metadata.rules.comparator", "ValueRange");
  py::object is_null = core::use("orvane.metadata.rules.logic", "IsNull");
  py::object negation = core::use("orvane.metadata.rules.logic", "Not");
  py::object junction = core::use("orvane.metadata.rules.logic", "LogicComparator");
  py::object disjunction = core::use("orvane.metadata.rules.logic", "Or");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Forced {
  Forced() {}
  py::list null_cols, not_null_cols;
};

py::tuple as_tuple(const Forced& f) { return py::make_tuple(f.null_cols, f.not_null_cols); }

void extend(Forced& into, const Forced& more) {
  for (py::handle n : more.null_cols) into.null_cols.append(n);
  for (py::handle n : more.not_null_cols) into.not_null_cols.append(n);
}

bool holds(const py::list& names, py::handle name) {
  int r = PySequence_Contains(names.ptr(), name.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The names that every part forces, in the first part's order, each once.
Forced intersect(const std::vector<Forced>& parts) {
  Forced out;
  if (parts.empty()) return out;
  auto keep = [&](py::list Forced::*side) {
    py::list result;
    for (py::handle n : parts[0].*side) {
      bool everywhere = !holds(result, n);
      for (size_t i = 1; i < parts.size() && everywhere; ++i) everywhere = holds(parts[i].*side, n);
      if (everywhere) result.append(n);
    }
    return result;
  };
  out.null_cols = keep(&Forced::null_cols);
  out.not_null_cols = keep(&Forced::not_null_cols);
  return out;
}

Forced only(py::handle name, bool null) {
  Forced f;
  (null ? f.null_cols : f.not_null_cols).append(name);
  return f;
}

Forced analyse(py::handle rule, bool negated);

Forced equals_forced(py::handle rule, bool inverse) {
  py::object v1 = rule.attr("v1");
  py::object v2 = rule.attr("v2");
  if (!py::isinstance(v1, uses().column) || !py::isinstance(v2, uses().value)) return {};
  py::object name = v1.attr("column_name");
  bool none = v2.attr("value").is_none();
  if (!inverse) return only(name, none);
  return none ? only(name, false) : Forced{};
}

Forced isin_forced(py::handle rule, bool inverse) {
  py::object v1 = rule.attr("v1");
  if (!py::isinstance(v1, uses().column)) return {};
  size_t nones = 0, count = 0;
  for (py::handle item : rule.attr("v2")) {
    if (!py::isinstance(item, uses().value)) return {};
    ++count;
    if (item.attr("value").is_none()) ++nones;
  }
  py::object name = v1.attr("column_name");
  // An empty list holds for no row, so its negation holds for every row and forces nothing.
  if (count == 0) return inverse ? Forced{} : only(name, true);
  if (nones == count) return only(name, !inverse);
  if (nones == 0) return inverse ? Forced{} : only(name, false);
  return {};
}

Forced iterable_forced(py::handle items, bool negated) {
  if (!negated) {
    Forced out;
    for (py::handle item : items) extend(out, analyse(item, false));
    return out;
  }
  std::vector<Forced> parts;
  for (py::handle item : items) parts.push_back(analyse(item, true));
  return intersect(parts);
}

// The negation of `arg`: a double negation is not looked through.
Forced not_forced(py::handle arg) {
  const Uses& d = uses();
  if (py::isinstance(arg, d.negation)) return {};
  if (py::isinstance(arg, d.is_null) || py::isinstance(arg, d.junction) ||
      py::isinstance(arg, d.equals) || py::isinstance(arg, d.is_in)) {
    return analyse(arg, true);
  }
  return {};
}

Forced analyse(py::handle rule, bool negated) {
  const Uses& d = uses();
  if (PyList_Check(rule.ptr()) || PyTuple_Check(rule.ptr())) return iterable_forced(rule, negated);
  if (py::isinstance(rule, d.is_null)) {
    py::object arg = rule.attr("argument");
    if (!py::isinstance(arg, d.column)) return {};
    return only(arg.attr("column_name"), !negated);
  }
  if (py::isinstance(rule, d.negation)) return negated ? Forced{} : not_forced(rule.attr("argument"));
  if (py::isinstance(rule, d.equals)) return equals_forced(rule, negated);
  if (py::isinstance(rule, d.is_in)) return isin_forced(rule, negated);
  if (py::isinstance(rule, d.junction)) {
    // A disjunction forces what all its members force: a conjunction of negations by De Morgan.
    bool disjunction = py::isinstance(rule, d.disjunction);
    std::vector<Forced> parts;
    for (py::handle m : rule.attr("arguments")) parts.push_back(analyse(m, negated));
    if (disjunction != negated) return intersect(parts);
    Forced out;
    for (const Forced& f : parts) extend(out, f);
    return out;
  }
  return {};
}

// --- interval texts ------------------------------------------------------------------------------

// An interval text: "[" or "(", two ends separated by a comma, "]" or ")", blanks allowed.
struct Interval {
  bool low_inclusive = true;
  bool high_inclusive = true;
  py::str inside;
};

[[noreturn]] void raise_interval(py::handle col, py::handle text, py::handle why) {
  core::raise(PyExc_ValueError, py::str("Interval {!r} for column {!r} {}").format(text, col, why));
}

constexpr const char* kMalformed =
    "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'";

void check_text(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) core::raise_arg_type(name, "str", value);
}

Interval brackets(py::handle col, py::handle text) {
  py::str t = py::reinterpret_borrow<py::str>(text).attr("strip")();
  Py_ssize_t n = py::len(t);
  auto at = [&](Py_ssize_t i) { return py::str(t[py::int_(i)]).cast<std::string>(); };
  if (n < 2) raise_interval(col, text, py::str(kMalformed));
  std::string open = at(0), close = at(n - 1);
  if ((open != "[" && open != "(") || (close != "]" && close != ")")) {
    raise_interval(col, text, py::str(kMalformed));
  }
  Interval out;
  out.low_inclusive = open == "[";
  out.high_inclusive = close == "]";
  out.inside = py::str(t[py::slice(1, n - 1, 1)]);
  return out;
}

// The two ends compared: a range that holds no value (equal ends not both included) or whose ends
// are the wrong way round is refused, so a marginal never stands for a rule no row can meet.
void check_order(py::handle col, py::handle text, const Interval& iv, py::handle low, py::handle high) {
  if (core::truth(core::steal(PyObject_RichCompare(low.ptr(), high.ptr(), Py_GT)))) {
    raise_interval(col, text, py::str("is reversed: its low end is above its high end"));
  }
  bool equal = core::truth(core::steal(PyObject_RichCompare(low.ptr(), high.ptr(), Py_EQ)));
  if (equal && !(iv.low_inclusive && iv.high_inclusive)) raise_interval(col, text, py::str("is empty"));
}

py::object range_rule(py::handle col, const Interval& iv, py::handle low, py::handle high) {
  const Uses& u = uses();
  py::list edges;
  edges.append(u.value(low));
  edges.append(u.value(high));
  return u.value_range(u.column(col), edges, py::arg("low_inclusive") = py::bool_(iv.low_inclusive),
                       py::arg("high_inclusive") = py::bool_(iv.high_inclusive));
}

// A number end: a decimal or -inf/inf as Python's float() reads it; NaN compares with nothing.
py::object number_end(py::handle col, py::handle text, py::handle end) {
  py::str stripped = py::reinterpret_borrow<py::str>(end).attr("strip")();
  py::object value;
  try {
    value = py::module_::import("builtins").attr("float")(stripped);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  if (!value || std::isnan(value.cast<double>())) {
    raise_interval(col, text, py::str("has an end that is not a number, -inf or inf: {!r}").format(stripped));
  }
  return value;
}

py::object parse_float_interval(py::object col, py::object text) {
  core::check_arg(col, "col", core::PyType::Str);
  check_text(text, "text");
  Interval iv = brackets(col, text);
  py::list ends = iv.inside.attr("split")(",");
  if (py::len(ends) != 2) raise_interval(col, text, py::str(kMalformed));
  py::object low = number_end(col, text, ends[0]);
  py::object high = number_end(col, text, ends[1]);
  check_order(col, text, iv, low, high);
  return range_rule(col, iv, low, high);
}

// A date end read with the column's format; nothing when it does not match.
std::optional<py::object> date_end(py::handle end, py::handle date_format) {
  py::str stripped = py::reinterpret_borrow<py::str>(end).attr("strip")();
  if (py::len(stripped) == 0) return std::nullopt;
  py::kwargs kw;
  kw["format"] = date_format;
  try {
    py::object stamp = pd::to_datetime(stripped, kw);
    if (core::truth(pd::pandas().attr("isna")(stamp))) return std::nullopt;
    return stamp;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  return std::nullopt;
}

// A date format may hold commas itself ("%b %d, %Y"): the ends are split at the one comma that
// leaves a date on both sides.
py::object parse_date_interval(py::object col, py::object text, py::object date_format) {
  core::check_arg(col, "col", core::PyType::Str);
  check_text(text, "text");
  check_text(date_format, "date_format");
  Interval iv = brackets(col, text);
  std::vector<std::pair<py::object, py::object>> splits;
  const Py_ssize_t n = py::len(iv.inside);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (py::str(iv.inside[py::int_(i)]).cast<std::string>() != ",") continue;
    auto low = date_end(iv.inside[py::slice(0, i, 1)], date_format);
    auto high = low ? date_end(iv.inside[py::slice(i + 1, n, 1)], date_format) : std::nullopt;
    if (low && high) splits.emplace_back(*low, *high);
  }
  if (splits.empty()) {
    raise_interval(col, text, py::str("has ends that cannot be read with the date format {!r}, "
                                      "or is malformed: expected '[' or '(', two dates separated "
                                      "by a comma, then ']' or ')'").format(date_format));
  }
  if (splits.size() > 1) raise_interval(col, text, py::str("can be split at more than one comma"));
  check_order(col, text, iv, splits[0].first, splits[0].second);
  return range_rule(col, iv, splits[0].first, splits[0].second);
}

}  // namespace

PYBIND11_MODULE(helpers, m) {
  uses();
  text_uses();

  // Bound with Python's own texts for a wrong call.
  core::Signature float_sig("parse_float_interval", {Param("col"), Param("text")}, false);
  m.attr("parse_float_interval") = py::cpp_function(
      [float_sig](py::args args, py::kwargs kwargs) {
        Bound a = float_sig.bind(args, kwargs);
        return parse_float_interval(a["col"], a["text"]);
      },
      py::name("parse_float_interval"));
  core::Signature date_sig("parse_date_interval", {Param("col"), Param("text"), Param("date_format")}, false);
  m.attr("parse_date_interval") = py::cpp_function(
      [date_sig](py::args args, py::kwargs kwargs) {
        Bound a = date_sig.bind(args, kwargs);
        return parse_date_interval(a["col"], a["text"], a["date_format"]);
      },
      py::name("parse_date_interval"));

  m.def("get_null_cols", [](py::object rule) { return as_tuple(analyse(rule, false)); },
        py::arg("rule"));
  m.def("is_consistent_rule",
        [](py::object rule) {
          Forced f = analyse(rule, false);
          for (py::handle n : f.null_cols) {
            if (holds(f.not_null_cols, n)) return false;
          }
          return true;
        },
        py::arg("rule"));
  m.def("get_all_cols",
        [](py::object rule) {
          py::set names;
          for (py::handle leaf : rule.attr("get_children")()) {
            if (py::isinstance(leaf, uses().column)) names.add(leaf.attr("column_name"));
          }
          return py::list(names);
        },
        py::arg("rule"));
  m.def("_get_null_cols_iterable", [](py::object items) { return as_tuple(iterable_forced(items, false)); },
        py::arg("iterable"));
  m.def("_get_null_cols_not", [](py::object rule) { return as_tuple(not_forced(rule.attr("argument"))); },
        py::arg("rule"));
  m.def("_get_null_cols_equals",
        [](py::object rule, py::object inverse) {
          return as_tuple(equals_forced(rule, core::truth(inverse)));
        },
        py::arg("rule"), py::arg("inverse") = false);
  m.def("_get_null_cols_isin",
        [](py::object rule, py::object inverse) {
          return as_tuple(isin_forced(rule, core::truth(inverse)));
        },
        py::arg("rule"), py::arg("inverse") = false);
  core::describe_functions(m);
}

}  // namespace orvane::metadata::rules::helpers
