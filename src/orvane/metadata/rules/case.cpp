// The case-when rule `CaseWhen`: an SQL CASE expression of branches (predicate, value) and an
// optional else value, normalised when built (case-when values flattened into branches, branches
// that can never hold dropped, a case-when else value merged), rendered as SQL text, iterated
// lazily and combined by arithmetic.  A Python-level class on `GenericRule`; its sequence of
// pairs is a small native iterator.
#include <algorithm>
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pyclass.h"
#include "orvane/metadata/rules/texts.h"
#include "orvane/metadata/rules/unpack.h"

// `case` is a C++ keyword, so the namespace of orvane.metadata.rules.case carries a trailing
// underscore.
namespace orvane::metadata::rules::case_ {
namespace {


// The module initialiser calls uses() before it builds the class, because generic_rule is the base
// that CaseWhen is built on.
struct Uses {
  py::object generic_rule = core::use("orvane.metadata.rules.base", "GenericRule");
  py::object conjunction = core::use("orvane.metadata.rules.logic", "And");
  py::object negation = core::use("orvane.metadata.rules.logic", "Not");
  py::object operation = core::use("orvane.metadata.rules.function", "Operation");
  py::object is_consistent_rule = core::use("orvane.metadata.rules.helpers", "is_consistent_rule");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kWhenRules = "Argument when must be a list of GenericRules";
constexpr const char* kThenRules = "Argument then must be a list of GenericRules";
constexpr const char* kElseRule = "Argument else_value must be None or GenericRules, given ";
constexpr const char* kLengths = "Lengths of when and then must be equal";
// Raised in two places: when no branch is given, and when none is left after normalisation.
constexpr const char* kEmpty = "Can't create an empty CASE statement";
constexpr const char* kNoConsistent = "Given when predicate only contains non-consistent rules.";

// An isinstance test, so instances of subclasses pass. CaseWhen is built on GenericRule, which is
// how a case-when rule can itself be a branch value or an else value.
bool is_rule(py::handle v) { return py::isinstance(v, uses().generic_rule); }
bool consistent(py::handle rule) { return core::truth(uses().is_consistent_rule(rule)); }

// Packs two operands into the list form that the conjunction and `from_func_name` are called with
// here.
py::list list_of(py::handle a, py::handle b) {
  py::list out;
  out.append(a);
  out.append(b);
  return out;
}

// --- the sequence of pairs ----------------------------------------------------------------------

// The branch pairs one at a time, then the else pair when asked for and present.  The else
// predicate is read only when a pair after the last branch is asked for, so a rule whose else
// predicate cannot be derived still yields its branches.
struct Pairs {
  // The rule itself, not a copy of its lists: each step reads `when` and `then` again, so a change
  // made to them during iteration is seen by the next step.
  py::object rule;
  bool include_else = false;
  size_t next = 0;
  // Set once the branches are used up. It keeps the else pair from being given twice and makes
  // further calls stop at once.
  bool done = false;
};

// For a rule with two branches and an else value, and `include_else` set, the calls give (when[0],
// then[0]), (when[1], then[1]), (else_pred, else_value) and then stop. Without `include_else` the
// third call stops.
py::object pairs_next(Pairs& p) {
  if (p.done) throw py::stop_iteration();
  py::object when = p.rule.attr("when");
  py::object then = p.rule.attr("then");
  const size_t n = std::min(py::len(when), py::len(then));
  if (p.next < n) {
    py::int_ i(p.next++);
    return py::make_tuple(when[i], then[i]);
  }
  // Set before the else predicate is read: if deriving it raises, the error reaches the caller
  // once and the next call ends the iteration instead of trying again.
  p.done = true;
  if (p.include_else) {
    py::object else_value = p.rule.attr("else_value");
    if (!else_value.is_none()) return py::make_tuple(p.rule.attr("else_pred"), else_value);
  }
  throw py::stop_iteration();
}

// --- construction ---------------------------------------------------------------------------------

void case_init(py::object self, const Bound& a) {
  // Checks the arguments, then leaves all normalising and the setting of the attributes to
  // `_format_case_item_list`. The checks come first because the later steps take their input as
  // lists of rules that match by position.
  py::object when = a["when"];
  py::object then = a["then"];
  py::object else_value = a["else_value"];
  core::check_arg(when, "when", PyType::List);
  core::check_arg(then, "then", PyType::List);
  for (py::handle p : when) {
    if (!is_rule(p)) core::raise_value_error(kWhenRules);
  }
  for (py::handle v : then) {
    if (!is_rule(v)) core::raise_value_error(kThenRules);
  }
  if (!else_value.is_none() && !is_rule(else_value)) {
    core::raise(PyExc_ValueError, join({py::str(kElseRule), py::str(else_value.get_type())}));
  }
  // The helpers pair the lists up to the shorter length, so without this check surplus predicates
  // or values would vanish silently.
  if (py::len(when) != py::len(then)) core::raise_value_error(kLengths);
  if (py::len(when) == 0) core::raise_value_error(kEmpty);
  self.attr("_format_case_item_list")(when, then, else_value);
  a.super().attr("__init__")();
}

// A rule whose branches were all dropped is refused: it would render as a CASE without a WHEN,
// which no SQL dialect reads, and it would test false where every rule is present.
void format_case_item_list(py::object self, const Bound& a, const core::ClassRef& own) {
  core::check_arg(a["when"], "when", PyType::List);
  core::check_arg(a["then"], "then", PyType::List);
  // Expansion comes before filtering, so that the conjunctions made by flattening are tested for
  // consistency too and not only the predicates as given.
  py::tuple expanded = self.attr("_expand_case_item_list")(a["when"], a["then"]);
  // None unless a value was flattened. In that case it stays None, and the `else_pred` property
  // derives it on first use.
  py::object else_pred = expanded[2];
  // The filter builds new lists, so the appends below leave the lists passed by the caller
  // unchanged.
  py::tuple kept = self.attr("_filter_non_consitent")(expanded[0], expanded[1]);
  py::list when(kept[0]);
  py::list then(kept[1]);
  py::object else_value = a["else_value"];
  // The branches of an else value apply only after all of ours have failed, so they go at the end.
  // With when [A], then [1] and an else value of CASE WHEN B THEN 2 ELSE 3, the result is when [A,
  // B], then [1, 2] and else value 3. One level is enough, since the inner rule merged its own
  // else value when it was built.
  if (py::isinstance(else_value, own.get())) {
    for (py::handle p : else_value.attr("when")) when.append(p);
    for (py::handle v : else_value.attr("then")) then.append(v);
    // Derived again from the joined list, since the else value must now also wait for the inner
    // predicates to fail. This replaces whatever the expansion returned.
    else_pred = self.attr("_compute_else_from_when")(when);
    else_value = else_value.attr("else_value");
  }
  // Tested after the merge, so a rule that lost all its own branches is still accepted if its else
  // value brought some.
  if (py::len(when) == 0) core::raise_value_error(kEmpty);
  // The attributes are set only here, after every step that can refuse the input, so a failure
  // sets none of them.
  self.attr("else_value") = else_value;
  self.attr("when") = when;
  self.attr("then") = then;
  self.attr("_else_pred") = else_pred;
}

// Values that are case-when rules become one branch per inner pair, the outer predicate joined
// to the inner one; the else predicate then stands for none of the given predicates holding.
py::tuple expand_case_item_list(const Bound& a, const core::ClassRef& own) {
  core::check_arg(a["when"], "when", PyType::List);
  core::check_arg(a["then"], "then", PyType::List);
  py::list when = a["when"];
  py::list then = a["then"];
  py::handle case_when = own.get();
  bool any = false;
  for (py::handle v : then) any = any || py::isinstance(v, case_when);
  // Nothing to flatten: the given lists themselves are returned, not copies, and None tells the
  // caller that no else predicate was derived.
  if (!any) return py::make_tuple(when, then, py::none());

  // Uses the outer predicates, before they are split. For when [A, B] and then [CASE WHEN Q THEN x
  // ELSE y, z], the branches become (A and Q, x), (A and not Q, y), (B, z), and the else predicate
  // is not A and not B.
  py::object else_pred = case_when.attr("_compute_else_from_when")(when);
  py::list new_when, new_then;
  const size_t n = std::min(when.size(), then.size());
  for (size_t i = 0; i < n; ++i) {
    py::object p = when[i];
    py::object v = then[i];
    if (!py::isinstance(v, case_when)) {
      new_when.append(p);
      new_then.append(v);
      continue;
    }
    rule_assert(is_rule(p), join({py::str("type(when_i) = "), py::str(p.get_type())}));
    // Iterating a case-when rule includes its else pair, so an inner else value becomes a branch
    // of its own under the inner else predicate. The inner values need no further flattening, as
    // that was done when the inner rule was built.
    for (py::handle pair : v) {
      auto [q, w] = unpack_two(pair);
      rule_assert(!q.is_none());
      new_when.append(uses().conjunction(list_of(p, q)));
      new_then.append(w);
    }
  }
  return py::make_tuple(new_when, new_then, else_pred);
}

// Drops a predicate together with its value, so the two lists stay parallel, and keeps the order
// of the rest, which decides which branch wins.
py::tuple filter_non_consistent(const Bound& a) {
  core::check_arg(a["when"], "when", PyType::List);
  core::check_arg(a["then"], "then", PyType::List);
  py::list when = a["when"];
  py::list then = a["then"];
  py::list kept_when, kept_then;
  const size_t n = std::min(when.size(), then.size());
  for (size_t i = 0; i < n; ++i) {
    if (!consistent(when[i])) continue;
    kept_when.append(when[i]);
    kept_then.append(then[i]);
  }
  return py::make_tuple(kept_when, kept_then);
}

// Negates each consistent predicate and joins the results: [A, B] gives the conjunction of not A
// and not B, while [A] gives not A alone, without a conjunction around it. A non-consistent
// predicate is skipped, as its branch is dropped as well.
py::object compute_else_from_when(const Bound& a) {
  py::list negations;
  py::object negate = uses().negation.attr("init_check_double_neg");
  // Takes whatever can be iterated, unlike the neighbouring helpers, which insist on a list.
  for (py::handle p : py::iter(a["when"])) {
    if (consistent(p)) negations.append(negate(p));
  }
  // With no consistent predicate there is nothing to negate, so this raises a ValueError rather
  // than return an empty conjunction.
  if (negations.size() == 0) core::raise_value_error(kNoConsistent);
  if (negations.size() == 1) return negations[0];
  return uses().conjunction(negations);
}

// Derived on first use and then kept in `_else_pred`. A value set by flattening or merging is
// returned as it is, and a later change to `when` does not renew a stored one. If the derivation
// raises, nothing is stored.
py::object else_pred(py::object self) {
  if (self.attr("_else_pred").is_none()) {
    self.attr("_else_pred") = self.attr("_compute_else_from_when")(self.attr("when"));
  }
  return self.attr("_else_pred");
}

// Only splits the pairs into two lists; the constructor does the checking and normalising. Calling
// `cls` lets a subclass build its own kind.
py::object from_tuple(py::object cls, const Bound& a) {
  core::check_arg(a["case_item_list"], "case_item_list", PyType::List);
  py::list when, then;
  for (py::handle item : a["case_item_list"]) {
    auto [p, v] = unpack_two(item);
    when.append(p);
    then.append(v);
  }
  return cls(when, then, py::arg("else_value") = a["else_value"]);
}

// --- reading -----------------------------------------------------------------------------------------

py::object case_repr(py::object self) {
  // Shows the normalised branches, which can differ from the arguments the rule was built with.
  auto reprs = [](py::handle rules) {
    py::list parts;
    for (py::handle r : rules) parts.append(py::repr(r));
    return join_with(", ", parts);
  };
  py::object else_value = self.attr("else_value");
  return join({py::str("CaseWhen(when=["), reprs(self.attr("when")), py::str("], then=["),
               reprs(self.attr("then")), py::str("], else_value="),
               else_value.is_none() ? py::str("None") : py::repr(else_value), py::str(")")});
}

// One branch with an else value gives the lines CASE, a tabbed WHEN p THEN v, a tabbed ELSE e, and
// END with no newline after it.
py::object to_sql_str(py::object self, const Bound&) {
  py::list parts;
  parts.append(py::str("CASE\n"));
  py::object when = self.attr("when");
  py::object then = self.attr("then");
  const size_t n = std::min(py::len(when), py::len(then));
  for (size_t i = 0; i < n; ++i) {
    py::int_ k(i);
    parts.append(join({py::str("\tWHEN "), sql_of(when[k]), py::str(" THEN "), sql_of(then[k]), py::str("\n")}));
  }
  py::object else_value = self.attr("else_value");
  // The else predicate is not written out, since SQL itself reaches ELSE only when no WHEN holds.
  // Without an ELSE, SQL yields NULL there.
  if (!else_value.is_none()) parts.append(join({py::str("\tELSE "), sql_of(else_value), py::str("\n")}));
  parts.append(py::str("END"));
  return join_with("", parts);
}

// Leaves come in the order predicates, values, else value, and one used in several places is
// listed each time. The else predicate is left out, as it is built from the predicates already
// walked. The inherited `set_meta` hands the metadata to the leaves in this list.
py::list get_children(py::object self, const Bound&) {
  py::list out;
  auto add = [&](py::handle rule) {
    for (py::handle leaf : rule.attr("get_children")()) out.append(leaf);
  };
  for (py::handle p : self.attr("when")) add(p);
  for (py::handle v : self.attr("then")) add(v);
  py::object else_value = self.attr("else_value");
  if (!else_value.is_none()) add(else_value);
  return out;
}

// Compares predicates, values and else value, in order. `_else_pred` takes no part, so two equal
// rules stay equal whether or not one of them has already derived it.
py::object case_eq(py::object self, py::object other, const core::ClassRef& own) {
  if (!py::isinstance(other, own.get())) return py::bool_(false);
  for (const char* field : {"when", "then"}) {
    if (!core::truth(core::steal(PyObject_RichCompare(self.attr(field).ptr(), other.attr(field).ptr(), Py_EQ)))) {
      return py::bool_(false);
    }
  }
  py::object mine = self.attr("else_value");
  py::object theirs = other.attr("else_value");
  // Settled here so that a rule is not compared with None below: two absent else values are equal,
  // one absent is not.
  if (mine.is_none() || theirs.is_none()) return py::bool_(mine.is_none() && theirs.is_none());
  return py::bool_(core::truth(core::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ))));
}

// --- arithmetic ----------------------------------------------------------------------------------------

// The branches of a rule with its else branch as one more, read in the order when, else_value,
// else_pred, then.
struct Extended {
  // Parallel lists: the else predicate and the else value are both appended last, so an index
  // means the same branch in each.
  py::list preds, values;
};

Extended extended(py::handle rule) {
  Extended e;
  for (py::handle p : rule.attr("when")) e.preds.append(p);
  py::object else_value = rule.attr("else_value");
  // Read only if there is an else value, so a rule without one is not made to derive a predicate
  // it has no use for.
  if (!else_value.is_none()) e.preds.append(rule.attr("else_pred"));
  for (py::handle v : rule.attr("then")) e.values.append(v);
  if (!else_value.is_none()) e.values.append(else_value);
  return e;
}

py::object arithmetic(py::handle name, py::list operands) {
  return uses().operation.attr("from_func_name")(name, operands);
}

// Crosses every branch of one rule with every branch of the other, else branches included. A rule
// with two branches and an else value combined with one of a single branch and an else value gives
// 3 × 2 = 6 branches, each under the conjunction of both predicates.
py::object operation_case_when(py::object self, const Bound& a, const core::ClassRef& own) {
  core::check_arg(a["operator"], "operator", PyType::Str);
  py::object other = a["other"];
  Extended left = extended(self);
  Extended right = extended(other);
  // The length counts the else branch, so it matches the lists in Extended.
  const size_t n = py::len(self);
  const size_t m = py::len(other);
  py::list when, then;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) {
      py::int_ li(i), rj(j);
      when.append(uses().conjunction(list_of(left.preds[li], right.preds[rj])));
      then.append(arithmetic(a["operator"], list_of(left.values[li], right.values[rj])));
    }
  }
  // No else value is passed, because the else branches already take part as ordinary ones. The
  // constructor then drops combinations that are not consistent and raises if none remain.
  return own.get()(py::arg("when") = when, py::arg("then") = then);
}

// Applies the operation to each value and leaves the predicates alone. With others [x], a value v
// becomes op(v, x), or op(x, v) when transposed, which matters for operations such as subtraction.
py::object operation_other_rule(py::object self, const Bound& a, const core::ClassRef& own, bool transposed) {
  core::check_arg(a["others"], "others", PyType::List);
  core::check_arg(a["operation_name"], "operation_name", PyType::Str);
  py::list others = a["others"];
  // Another case-when rule needs its branches crossed with ours, which `operation_case_when` does.
  for (py::handle o : others) rule_assert(!py::isinstance(o, own.get()));
  auto combined = [&](py::handle value) {
    py::list operands;
    if (!transposed) operands.append(value);
    for (py::handle o : others) operands.append(o);
    if (transposed) operands.append(value);
    return arithmetic(a["operation_name"], operands);
  };
  py::list then;
  for (py::handle v : self.attr("then")) then.append(combined(v));
  py::object else_value = self.attr("else_value");
  // An absent else value stays absent rather than being passed as an operand.
  py::object new_else = else_value.is_none() ? py::object(py::none()) : combined(else_value);
  return own.get()(py::arg("when") = self.attr("when"), py::arg("then") = then, py::arg("else_value") = new_else);
}

}  // namespace

PYBIND11_MODULE(case, m) {
  const Uses& u = uses();
  text_uses();

  // Must be registered before `to_list` runs, as that casts a Pairs to Python. No constructor is
  // exposed, so Python code obtains one through `to_list` or by iterating a rule.
  py::class_<Pairs>(m, "_CaseWhenPairs", "The branch pairs of a case-when rule, given one at a time.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", pairs_next);

  core::ClassBuilder b(m, "CaseWhen", {u.generic_rule},
                       "A rule that stands for an SQL CASE expression: the value of the first branch "
                       "whose predicate holds, else the else value.");
  // Captured by the lambdas below that need the class itself, to recognise case-when rules or to
  // build new ones.
  const core::ClassRef own = b.ref();
  b.def("__init__", {Param("when"), Param("then"), Param("else_value", py::none())}, case_init)
      .def_classmethod("from_tuple", {Param("case_item_list"), Param("else_value", py::none())}, from_tuple)
      .def_raw("__repr__", case_repr)
      .def("operation_case_when", {Param("other"), Param("operator")},
           [own](py::object self, const Bound& a) { return operation_case_when(self, a, own); })
      .def("operation_other_rule", {Param("others"), Param("operation_name")},
           [own](py::object self, const Bound& a) { return operation_other_rule(self, a, own, false); })
      .def("operation_other_rule_transposed", {Param("others"), Param("operation_name")},
           [own](py::object self, const Bound& a) { return operation_other_rule(self, a, own, true); })
      .def_raw("__add__", [](py::object self, py::object other) {
        // Goes through the attribute, so a subclass that overrides `operation_case_when` changes
        // `+` as well. The right operand must offer what a case-when rule does, as its branches
        // are read directly.
        return self.attr("operation_case_when")(py::arg("other") = other, py::arg("operator") = "SUM");
      })
      .def_raw("__len__", [](py::object self) {
        // Counts the else value as one pair, in step with `__iter__`, which yields it too.
        return py::len(self.attr("when")) + (self.attr("else_value").is_none() ? 0 : 1);
      })
      // Always present, as every rule: a rule without branches is never built.
      .def_raw("__bool__", [](py::object) { return true; })
      .def_raw("__eq__", [own](py::object self, py::object other) { return case_eq(self, other, own); })
      .def("to_pd_str", {Param("df_name")}, [](py::object, const Bound& a) -> py::object {
        check_df_name(a["df_name"]);
        core::raise_not_implemented();
      })
      .def("to_sql_str", {}, to_sql_str)
      .def("get_children", {}, get_children)
      .def("to_list", {Param("include_else", py::bool_(false))},
           [](py::object self, const Bound& a) {
             // Despite the method's name this is a one-pass iterator, not a list: it has no length
             // or indexing, and each call starts again from the first branch.
             return py::cast(Pairs{self, core::truth(a["include_else"])});
           })
      .def_raw("__iter__", [](py::object self) { return self.attr("to_list")(py::arg("include_else") = true); })
      .def("_format_case_item_list", {Param("when"), Param("then"), Param("else_value")},
           [own](py::object self, const Bound& a) { format_case_item_list(self, a, own); })
      .def_staticmethod("_expand_case_item_list", {Param("when"), Param("then")},
                        [own](const Bound& a) { return expand_case_item_list(a, own); })
      .def_staticmethod("_filter_non_consitent", {Param("when"), Param("then")}, filter_non_consistent)
      .def_staticmethod("_compute_else_from_when", {Param("when")}, compute_else_from_when)
      .def_property("else_pred", else_pred);
  b.finish();
}

}  // namespace orvane::metadata::rules::case_
