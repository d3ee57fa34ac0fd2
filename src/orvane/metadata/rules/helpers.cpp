// The analysis of which columns a rule forces to be missing or present, without looking at a
// frame, and of which columns it names.  Module functions over the rule classes.
//
// A conjunction forces what any member forces; a disjunction only what every member forces; a
// negated conjunction or disjunction is analysed by De Morgan's laws.  The analysis may miss a
// forced column, never claim one that is not forced.
#include <utility>

#include "core/errors.h"
#include "core/module.h"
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

}  // namespace

PYBIND11_MODULE(helpers, m) {
  uses();
  text_uses();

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
}

}  // namespace orvane::metadata::rules::helpers
