// User-given marginal distributions turned into rules: `Marginals`, a read-only mapping from
// column to its (rule, probability) pairs, with the joint list of conjunctions weighted by the
// products of their probabilities; and `TrueRule`, the rule every row meets.  Python-level classes;
// the rules package never loads the model package, so the model bases are reached when marginals
// are first built.
#include <cmath>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pyclass.h"
#include "orvane/metadata/rules/texts.h"
#include "orvane/metadata/rules/unpack.h"

namespace orvane::metadata::rules::marginals {
namespace {


// The module body calls uses() first, so each name listed here is looked up while this module
// loads. A class from the model package belongs in ModelBases instead, or loading the rules would
// pull the models in.
struct Uses {
  py::object generic_rule = core::use("orvane.metadata.rules.base", "GenericRule");
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object value = core::use("orvane.metadata.rules.node", "Value");
  py::object equals = core::use("orvane.metadata.rules.comparator", "Equals");
  py::object conjunction = core::use("orvane.metadata.rules.logic", "And");
  py::object parse_float_interval = core::use("orvane.metadata.rules.helpers", "parse_float_interval");
  py::object parse_date_interval = core::use("orvane.metadata.rules.helpers", "parse_date_interval");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
  py::object invalid = core::use("orvane.metadata.rules.exceptions", "InvalidMarginal");
  py::object prod = core::use("numpy", "prod");
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Reached when the first marginals are built, not when this module loads.
struct ModelBases {
  py::object discrete = core::use("orvane.model.base", "DiscreteModel");
  py::object continuous = core::use("orvane.model.base", "ContinuousModel");
};
const ModelBases& model_bases() { return core::loaded<ModelBases>(); }

// Keeps the finished TrueRule class for get_joined_probs, which is a free function and has no
// other handle on it. The field is empty until the module body has stored the class.
struct Own {
  py::object true_rule;
};
Own& own() { return core::held<Own>(); }

// Holds for each row: if all its cells are truthy the sum is True + False, if one is zero it is
// False + True, and pandas adds truth values as a logical or. The result is a column as long as
// the frame, where `_evaluate` gives a single True.
constexpr const char* kTrueText = "df.all(axis=1) + (~df.all(axis=1))";

// "<class 'tuple'>": a type as Python prints it.
py::str type_text(py::handle v) { return py::str(v.get_type()); }

// The message has to end with an opening quote, because only the closing one is added here: an int
// key ends the text with '<class 'int'>'.
[[noreturn]] void raise_typed(const char* message, py::handle v) {
  core::raise(PyExc_TypeError, join({py::str(message), type_text(v), py::str("'")}));
}

[[noreturn]] void raise_invalid(py::handle message) { core::raise(uses().invalid, message); }

// Python's bool is a subclass of int, so True and False count as numbers here too.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// None or a float NaN in place of a category: the share of the column's missing values.
bool is_missing_category(py::handle v) {
  return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr())));
}

// --- validation ----------------------------------------------------------------------------------

void validate_marginal_types(py::handle explicit_marginals) {
  // Has to come first: the borrow in the loop header below takes the object as a dict without
  // checking it.
  core::check_arg(explicit_marginals, "explicit_marginals", PyType::Dict);
  for (auto item : py::reinterpret_borrow<py::dict>(explicit_marginals)) {
    if (!PyUnicode_Check(item.first.ptr())) {
      raise_typed("column name in explicit marginals must be type str, got type '", item.first);
    }
    // A tuple or other sequence of pairs is refused; only a list or a subclass of it passes.
    if (!PyList_Check(item.second.ptr())) {
      raise_typed("marginals for each column must be contained in a list, got type '", item.second);
    }
    for (py::handle element : item.second) {
      auto [rule, probability] = unpack_two(element);
      // Numbers and None pass besides texts: a discrete column may have numeric categories, and
      // None stands for missing values. Whether the category suits its column is decided later,
      // when the column's model is known.
      if (!PyUnicode_Check(rule.ptr()) && !is_number(rule) && !rule.is_none()) {
        raise_typed("rule in marginal must be type str, got type '", rule);
      }
      // Only the type is tested here, so -3 or NaN gets through and is left to
      // validate_marginal_values.
      if (!is_number(probability)) raise_typed("marginal probabilities must be numeric, got type '", probability);
    }
  }
}

// The probabilities must add up to 1 (NumPy's isclose with its default tolerances) and each lie
// in [0, 1] (above 1 by no more than that tolerance): a negative one would give a negative row
// count, which a positional cut reads as "all but the last rows".
constexpr double kTolerance = 1e-08 + 1e-05;

// Checks one column: first the sum, then each probability, then that the model knows the column.
// The elements are indexed without a type check, so validate_marginal_types should have run. An
// empty list adds up to 0 and is refused, so a column accepted here has at least one pair.
void validate_marginal_values(py::handle col, py::handle cond, py::handle df_model) {
  core::check_arg(col, "col", PyType::Str);
  core::check_arg(cond, "cond", PyType::List);
  py::object total = py::int_(0);
  // Python's own addition keeps sums of integers exact, however large. Rounding is left to the
  // tolerance: 0.7 + 0.2 + 0.1 gives 0.9999999999999999 and passes.
  for (py::handle element : cond) total = core::steal(PyNumber_Add(total.ptr(), py::object(element[py::int_(1)]).ptr()));
  double t = PyFloat_AsDouble(total.ptr());
  // -1.0 is both a possible sum and the C API's error mark, so the pending error tells them apart.
  // A sum too large for a float becomes NaN, which fails the test below and so is reported as an
  // invalid marginal rather than an overflow.
  if (t == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    t = std::nan("");
  }
  // Written as a negated <= so that NaN, for which each comparison is false, is refused. A sum of
  // 1.00001 passes, 1.0001 does not.
  if (!(std::fabs(t - 1.0) <= kTolerance)) {
    raise_invalid(py::str("Marginal probabilities do not add up to 1 for '{}'").format(col));
  }
  // The sum alone is not enough: 1.5 and -0.5 add up to 1, yet 1.5 is refused here.
  for (py::handle element : cond) {
    py::object p = element[py::int_(1)];
    double x = PyFloat_AsDouble(p.ptr());
    // An integer too large for a float lies far outside [0, 1] (and may have more digits than
    // Python writes out).
    bool huge = false;
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      huge = true;
    }
    if (huge || !(x >= 0.0 && x <= 1.0 + kTolerance)) {
      // The sign of a huge integer is read by comparing Python integers, which needs no conversion
      // to float.
      std::string given = !huge                       ? core::repr_cut(p)
                          : p < py::int_(0) ? "a negative integer beyond a float's range"
                                                         : "an integer beyond a float's range";
      raise_invalid(py::str("Marginal probabilities must lie between 0 and 1 for '{}', given {}").format(col, given));
    }
  }
  // A negative result means the lookup itself raised; that error is passed on, not taken for a
  // found column.
  int held = PySequence_Contains(df_model.ptr(), col.ptr());
  if (held < 0) throw py::error_already_set();
  if (held == 0) {
    raise_invalid(py::str("Column '{}' not found in learned values for the given synthesizer.").format(col));
  }
}

// Turns one category into a rule on its column. A missing category becomes a null test, a discrete
// column an equality, and a continuous column an interval parsed from text, as dates or as numbers
// depending on the column's metadata.
py::object parse_rule_from_explicit_marginal(py::handle col, py::handle category, py::handle df_model) {
  core::check_arg(col, "col", PyType::Str);
  const Uses& u = uses();
  const ModelBases& bases = model_bases();
  py::object model = df_model[col];
  // Discrete is tested first, so a model that is an instance of both bases is treated as discrete.
  const bool discrete = py::isinstance(model, bases.discrete);
  if (!discrete && !py::isinstance(model, bases.continuous)) {
    core::raise(PyExc_TypeError,
                py::str("Column '{}' has a model of class {} that is neither discrete nor continuous, so no "
                        "marginal can be given for it")
                    .format(col, model.get_type().attr("__name__")));
  }
  // The missing category is handled before the split by kind: in the continuous branch None would
  // be refused for not being an interval string.
  py::object rule;
  if (is_missing_category(category)) {
    // Equality with the missing constant is the rule language's null test: NaN equals nothing.
    rule = u.equals(u.column(col), u.value(py::none()));
  } else if (discrete) {
    // Value accepts only None, numbers, texts and timestamps, so a category of another type raises
    // there.
    rule = u.equals(u.column(col), u.value(category));
  } else {
    py::object meta = model.attr("meta");
    // A number passed the type validation, since the kind of column was not known then; for a
    // continuous column it is stopped here.
    if (!PyUnicode_Check(category.ptr())) {
      core::raise(PyExc_TypeError, join({py::str("Rule string for column "), py::str(col),
                                         py::str(" should be an interval string, as column is continuous, got type "),
                                         type_text(category)}));
    }
    if (py::isinstance(meta, u.date_time)) {
      py::object date_format = meta.attr("date_format");
      // Without a format the interval's bounds could not be read as dates, so this raises before
      // the parser is called.
      if (date_format.is_none()) {
        core::raise(PyExc_ValueError, join({py::str("column "), py::str(col),
                                            py::str(" has not been extracted and doesn't contain a date format")}));
      }
      rule = u.parse_date_interval(col, category, date_format);
    } else {
      rule = u.parse_float_interval(col, category);
    }
  }
  // The Column built above starts without metadata and refuses to be evaluated or written as
  // pandas text until it has some, so this must run before the rule is handed out.
  rule.attr("set_meta")(df_model.attr("meta"));
  return rule;
}

// --- Marginals -----------------------------------------------------------------------------------

void marginals_init(py::object self, const Bound& a) {
  py::object explicit_marginals = a["explicit_marginals"];
  py::object df_model = a["df_model"];
  // The whole mapping is checked before the first column is parsed, so the loops below can rely on
  // a dict of lists.
  validate_marginal_types(explicit_marginals);
  py::dict marginals;
  for (auto item : py::reinterpret_borrow<py::dict>(explicit_marginals)) {
    // Comes before the parsing, so that a column unknown to the model raises InvalidMarginal and
    // not whatever the lookup in df_model would raise.
    validate_marginal_values(item.first, item.second, df_model);
    py::list pairs;
    // The dict and `pairs` share one list, so the appends below fill the stored entry. Columns
    // keep the order in which the user gave them.
    marginals[item.first] = pairs;
    for (py::handle element : item.second) {
      auto [category, probability] = unpack_two(element);
      pairs.append(py::make_tuple(parse_rule_from_explicit_marginal(item.first, category, df_model), probability));
    }
  }
  // Set last: if a check or a parse raises, no half-filled mapping is left on the object.
  self.attr("marginals") = marginals;
}

// Every combination of one pair per column, the first column varying slowest; the conjunction
// shares the columns' rule objects.
py::list get_joined_probs(py::object self, const Bound&) {
  py::dict marginals = self.attr("marginals");
  py::list joined;
  // No columns means one empty combination, whose product is 1: the rule that every row meets,
  // with all the weight.
  if (marginals.size() == 0) {
    joined.append(py::make_tuple(own().true_rule(), py::float_(1.0)));
    return joined;
  }
  std::vector<py::list> columns;
  for (auto item : marginals) columns.emplace_back(py::list(py::reinterpret_borrow<py::object>(item.second)));
  // A column without pairs allows no combination, and index 0 below would lie outside its list.
  for (const py::list& c : columns) {
    if (c.size() == 0) return joined;
  }
  // One position per column, counted up like the digits of an odometer. Sizes 2 and 3 give (0,0),
  // (0,1), (0,2), (1,0), (1,1), (1,2): the length of the result is the product of the sizes.
  std::vector<size_t> at(columns.size(), 0);
  while (true) {
    py::list rules;
    py::list probabilities;
    for (size_t k = 0; k < columns.size(); ++k) {
      auto [rule, probability] = unpack_two(columns[k][at[k]]);
      rules.append(rule);
      probabilities.append(probability);
    }
    // Probabilities 0.5 and 0.2 give the weight 0.1. With a single column the rule is still
    // wrapped in a conjunction, of one member.
    joined.append(py::make_tuple(uses().conjunction(rules), uses().prod(py::tuple(probabilities))));
    // Advances the last column and carries to the left on a wrap. With sizes 2 and 3 at (0,2), the
    // last position reaches 3 and returns to 0, then the first becomes 1 and the carry stops with
    // k = 1. When the first column wraps as well, k reaches 0 and all combinations are done.
    size_t k = columns.size();
    while (k > 0 && ++at[k - 1] == columns[k - 1].size()) at[--k] = 0;
    if (k == 0) break;
  }
  return joined;
}

}  // namespace

PYBIND11_MODULE(marginals, m) {
  const Uses& u = uses();
  text_uses();
  py::object typing = u.typing;
  py::object str_type = u.builtins.attr("str");
  py::object float_type = u.builtins.attr("float");

  m.attr("RuleInputType") = typing.attr("Union")[py::make_tuple(str_type, u.builtins.attr("int"), float_type)];

  core::ClassBuilder t(m, "TrueRule", {u.generic_rule}, "Generic Rule that always returns true");
  // No children at all, unlike the leaves built on RuleNode, which list themselves: this rule
  // refers to no column or constant.
  t.def("get_children", {}, [](py::object, const Bound&) { return py::list(); })
      .def("to_pd_str", {Param("df_name")},
           [](py::object, const Bound& a) {
             core::check_arg(a["df_name"], "df_name", PyType::Str);
             return py::str(kTrueText);
           })
      .def("to_sql_str", {}, [](py::object, const Bound&) -> py::object { core::raise_not_implemented(); })
      // One truth value keeps every row, without a pass over the frame.
      .def("_evaluate", {Param("df")}, [](py::object, const Bound&) { return py::bool_(true); });
  // get_joined_probs creates its TrueRule through this handle, so it must be filled before a
  // Marginals object can be used.
  own().true_rule = t.finish();

  py::object pair = typing.attr("Tuple")[py::make_tuple(u.generic_rule, float_type)];
  py::object mapping = typing.attr("Mapping")[py::make_tuple(str_type, typing.attr("List")[pair])];
  // With Mapping as base, keys, items, get and `in` are derived from the three methods
  // `__getitem__`, `__iter__` and `__len__` below.
  core::ClassBuilder b(m, "Marginals", {mapping},
                       "Marginal distributions given by the user, as (rule, probability) pairs per column.");
  b.def("__init__", {Param("explicit_marginals"), Param("df_model")}, marginals_init)
      .def_raw("__getitem__",
               [](py::object self, py::object k) -> py::object {
                 // A text that is not a column raises the dict's KeyError, which Mapping's get and
                 // `in` depend on.
                 core::check_arg(k, "k", PyType::Str);
                 return self.attr("marginals")[k];
               })
      .def_raw("__iter__", [](py::object self) { return py::iter(self.attr("marginals")); })
      .def_raw("__len__", [](py::object self) { return py::len(self.attr("marginals")); })
      .def("get_joined_probs", {}, get_joined_probs);
  b.finish();

  // The validation steps are also offered as module functions. Each lambda holds its signature by
  // value, because the function object outlives this module body.
  core::Signature types_sig("_validate_marginal_types", {Param("explicit_marginals")}, false);
  m.attr("_validate_marginal_types") = py::cpp_function(
      [types_sig](py::args args, py::kwargs kwargs) {
        Bound a = types_sig.bind(args, kwargs);
        validate_marginal_types(a["explicit_marginals"]);
      },
      py::name("_validate_marginal_types"));
  core::Signature values_sig("_validate_marginal_values", {Param("col"), Param("cond"), Param("df_model")}, false);
  // Called on its own, this does not run the type validation first, so the caller has to pass a
  // list of pairs.
  m.attr("_validate_marginal_values") = py::cpp_function(
      [values_sig](py::args args, py::kwargs kwargs) {
        Bound a = values_sig.bind(args, kwargs);
        validate_marginal_values(a["col"], a["cond"], a["df_model"]);
      },
      py::name("_validate_marginal_values"));
  core::Signature parse_sig("_parse_rule_from_explicit_marginal", {Param("col"), Param("category"), Param("df_model")},
                            false);
  // Called on its own, this checks no probabilities and does not test whether the model has the
  // column; an unknown one raises from the lookup in df_model.
  m.attr("_parse_rule_from_explicit_marginal") = py::cpp_function(
      [parse_sig](py::args args, py::kwargs kwargs) {
        Bound a = parse_sig.bind(args, kwargs);
        return parse_rule_from_explicit_marginal(a["col"], a["category"], a["df_model"]);
      },
      py::name("_parse_rule_from_explicit_marginal"));
}

}  // namespace orvane::metadata::rules::marginals
