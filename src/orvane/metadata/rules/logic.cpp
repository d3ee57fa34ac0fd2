// The logic operators of the rule language: the unary `Not`, `IsNull` and `Negate` on
// `LogicOperator`, and the conjunction `And` and disjunction `Or` on `LogicComparator`, with their
// texts, value generators and evaluation on a frame.  Python-level classes on `GenericRule`.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::logic {
namespace {

// What this module uses from the leaf module, imported when it loads.
struct Uses {
  py::object generic_rule = core::use("orvane.metadata.rules.node", "GenericRule");
  py::object rule_node = core::use("orvane.metadata.rules.node", "RuleNode");
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object unhappy = core::use("orvane.metadata.rules.node", "UnhappyFlowNode");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The module's logger is named after its package.
const core::Logger& logger() {
  static const core::Logger* l = new core::Logger("orvane.metadata.rules");
  return *l;
}

// A condition as a boolean series (missing values of a non-boolean series count as false), or a
// Python truth value.
py::object as_condition(py::object v) {
  if (pd::is_series(v)) {
    if (pd::dtype_kind(v) != 'b') v = v.attr("fillna")(false).attr("astype")("bool");
    return v;
  }
  return py::bool_(core::truth(v));
}

// --- unary operators ----------------------------------------------------------------------------

void operator_init(py::object self, const Bound& a) {
  self.attr("argument") = a["argument"];
  a.super().attr("__init__")();
}

py::object operator_repr(py::object self) {
  return join({self.attr("__class__").attr("__name__"), py::str("("), py::str(self.attr("argument")),
               py::str(")")});
}

py::object not_evaluate(py::object self, const Bound& a) {
  py::object v = as_condition(self.attr("argument").attr("_evaluate")(a["df"]));
  if (pd::is_series(v)) return core::steal(PyNumber_Invert(v.ptr()));
  return py::bool_(!core::truth(v));
}

py::object not_augment(py::object self, const Bound& a) {
  py::dict kw = a.extra_kwargs();
  kw["inverse"] = py::bool_(!core::truth(a["inverse"]));
  return checked_mapping(self.attr("argument").attr("get_augment_func")(**kw));
}

// SQL compares a NULL as unknown and NOT keeps it unknown, so a negated comparison would drop
// the rows with a missing operand, which the pandas text and the evaluation (where a missing
// value compares false) keep.  The operand's unknown is read as false before it is negated;
// a null test and a negation are never unknown and stay as they are (NOT age IS NULL).
py::object not_to_sql_str(py::object self, const core::ClassRef& not_ref, const core::ClassRef& is_null_ref) {
  py::object arg = self.attr("argument");
  py::str s = sql_of(arg);
  if (py::isinstance(arg, not_ref.get()) || py::isinstance(arg, is_null_ref.get())) {
    return join({py::str("NOT "), s});
  }
  return join({py::str("NOT COALESCE("), s, py::str(", FALSE)")});
}

// In SQL the operand of IS NULL is parenthesised unless it is a leaf: -a IS NULL or a + b IS
// NULL would bind the test to part of the operand in some dialects.
py::object is_null_to_sql_str(py::object self, const Bound&) {
  py::object arg = self.attr("argument");
  py::str s = sql_of(arg);
  if (py::isinstance(arg, uses().rule_node)) return join({s, py::str(" IS NULL")});
  return join({py::str("("), s, py::str(") IS NULL")});
}

py::object is_null_evaluate(py::object self, const Bound& a) {
  py::object v = self.attr("argument").attr("_evaluate")(a["df"]);
  if (pd::is_series(v) || pd::is_frame(v)) return v.attr("isna")();
  return py::bool_(core::truth(pd::pandas().attr("isna")(v)));
}

py::object is_null_augment(py::object self, const Bound& a) {
  bool inverse = core::truth(a["inverse"]);
  for (py::handle leaf : self.attr("argument").attr("get_children")()) {
    if (!py::isinstance(leaf, uses().column)) {
      logger().warning("Unable to generate null for " + py::str(leaf).cast<std::string>());
      continue;
    }
    py::dict out;
    if (inverse) {
      out[leaf.attr("column_name")] = maker([](py::object) {
        return py::int_(numpy_random().attr("randint")(100));
      });
    } else {
      out[leaf.attr("column_name")] = maker([](py::object) { return py::float_(std::nan("")); });
    }
    return out;
  }
  return py::dict();
}

// "-" followed by an operand that starts with "-" would open an SQL comment ("--").
py::object negate_to_sql_str(py::object self, const Bound&) {
  py::str s = sql_of(self.attr("argument"));
  if (core::truth(s.attr("startswith")("-"))) return join({py::str("-("), s, py::str(")")});
  return join({py::str("-"), s});
}

// --- conjunction and disjunction ----------------------------------------------------------------

void comparator_init(py::object self, const Bound& a) {
  core::check_arg(a["arguments"], "arguments", PyType::List);
  if (py::len(a["arguments"]) == 0) core::raise_value_error("Given empty list of arguments");
  self.attr("arguments") = a["arguments"];
  self.attr("_clean_args")();
  a.super().attr("__init__")();
}

void clean_duplicates(py::object self, const Bound&) {
  py::list kept;
  for (py::handle member : self.attr("arguments")) {
    int held = PySequence_Contains(kept.ptr(), member.ptr());
    if (held < 0) throw py::error_already_set();
    if (!held) kept.append(member);
  }
  self.attr("arguments") = kept;
}

py::object clean_args(const Bound& a) {
  py::list out;
  py::object unhappy = uses().unhappy;
  for (py::handle member : a["arguments"]) {
    if (member.is_none() || py::isinstance(member, unhappy)) continue;
    out.append(member);
  }
  return out;
}

// One level of members of the same kind taken in place of the member; the given list itself
// when there is nothing to flatten.
py::object flatten_kind(const core::ClassRef& own, py::object arguments) {
  py::handle kind = own.get();
  bool any = false;
  for (py::handle m : arguments) any = any || py::isinstance(m, kind);
  if (!any) return arguments;
  py::list out;
  for (py::handle m : arguments) {
    if (py::isinstance(m, kind)) {
      for (py::handle inner : m.attr("arguments")) out.append(inner);
    } else {
      out.append(m);
    }
  }
  return out;
}

py::object comparator_repr(py::object self) {
  py::list parts;
  for (py::handle m : self.attr("arguments")) parts.append(py::repr(m));
  return join({self.attr("__class__").attr("__name__"), py::str("(["), join_with(", ", parts),
               py::str("])")});
}

py::object comparator_children(py::object self, const Bound&) {
  py::list out;
  for (py::handle m : self.attr("arguments")) {
    for (py::handle leaf : m.attr("get_children")()) out.append(leaf);
  }
  return out;
}

// A member that tests false (a case-when rule without branches) takes no part in the texts.
py::list rendered_members(py::handle self) {
  py::list out;
  for (py::handle m : self.attr("arguments")) {
    if (core::truth(m)) out.append(m);
  }
  return out;
}

// The texts of a conjunction (`is_and`) or disjunction; without members to render, the neutral
// truth value of the operator, so the text is still a condition.
py::object junction_pd(py::object self, const Bound& a, bool is_and) {
  check_df_name(a["df_name"]);
  py::list texts;
  for (py::handle m : rendered_members(self)) texts.append(pd_of(m, a["df_name"]));
  if (py::len(texts) == 0) return py::str(is_and ? "True" : "False");
  return join({py::str("("), join_with(is_and ? " & " : " | ", texts), py::str(")")});
}

py::object junction_sql(py::object self, bool is_and) {
  py::list texts;
  for (py::handle m : rendered_members(self)) texts.append(sql_of(m));
  if (py::len(texts) == 0) return py::str(is_and ? "(1 = 1)" : "(1 = 0)");
  return join({py::str("("), join_with(is_and ? " AND " : " OR ", texts), py::str(")")});
}

py::object junction_evaluate(py::object self, const Bound& a, bool is_and) {
  py::object acc;
  for (py::handle m : rendered_members(self)) {
    py::object v = as_condition(m.attr("_evaluate")(a["df"]));
    if (!acc) {
      acc = v;
    } else {
      acc = core::steal(is_and ? PyNumber_And(acc.ptr(), v.ptr()) : PyNumber_Or(acc.ptr(), v.ptr()));
    }
  }
  if (!acc) return py::bool_(is_and);
  return acc;
}

// The members' mappings merged; where members name the same column, the members are asked
// again, negated null tests first, then other negations, then the rest, so that a member that
// is not a negation decides the column.
py::object comparator_augment(py::object self, const Bound& a, const core::ClassRef& not_ref,
                              const core::ClassRef& is_null_ref) {
  py::object inverse = a["inverse"];
  py::list members = self.attr("arguments");
  py::dict merged;
  bool repeated = false;
  py::set seen;
  for (py::handle m : members) {
    py::object mapping = m.attr("get_augment_func")(py::arg("inverse") = inverse);
    for (py::handle key : mapping) {
      if (seen.contains(key)) repeated = true;
      seen.add(key);
      merged[key] = mapping[key];
    }
  }
  if (!repeated) return merged;
  py::handle not_cls = not_ref.get();
  py::handle is_null_cls = is_null_ref.get();
  auto pass_of = [&](py::handle m) {
    if (!py::isinstance(m, not_cls)) return 3;
    return py::isinstance(m.attr("argument"), is_null_cls) ? 1 : 2;
  };
  for (int pass = 1; pass <= 3; ++pass) {
    for (py::handle m : members) {
      if (pass_of(m) != pass) continue;
      py::object mapping = m.attr("get_augment_func")(py::arg("inverse") = inverse);
      for (py::handle key : mapping) merged[key] = mapping[key];
    }
  }
  return merged;
}

}  // namespace

PYBIND11_MODULE(logic, m) {
  py::object generic_rule = uses().generic_rule;
  text_uses();

  core::ClassBuilder op(m, "LogicOperator", {generic_rule}, "A logic operator of one operand.");
  op.def("__init__", {Param("argument")}, operator_init)
      .def_raw("__repr__", operator_repr)
      .def("get_children", {}, [](py::object self, const Bound&) -> py::object {
        return self.attr("argument").attr("get_children")();
      });
  py::object op_cls = op.finish();

  core::ClassBuilder negation(m, "Not", {op_cls}, "The negation of a condition.");
  core::ClassBuilder is_null(m, "IsNull", {op_cls}, "The test that a value is missing.");
  const core::ClassRef not_ref = negation.ref();
  const core::ClassRef is_null_ref = is_null.ref();
  negation
      .def_staticmethod("init_check_double_neg", {Param("argument")},
                        [not_ref](const Bound& a) -> py::object {
                          py::object arg = a["argument"];
                          if (py::isinstance(arg, not_ref.get())) return arg.attr("argument");
                          return not_ref.get()(arg);
                        })
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) {
        check_df_name(a["df_name"]);
        return join({py::str("(~"), pd_of(self.attr("argument"), a["df_name"]), py::str(")")});
      })
      .def("to_sql_str", {}, [not_ref, is_null_ref](py::object self, const Bound&) {
        return not_to_sql_str(self, not_ref, is_null_ref);
      })
      .def("_evaluate", {Param("df")}, not_evaluate);
  def_with_options(negation, "get_augment_func", {Param("inverse")}, not_augment);
  negation.finish();

  is_null
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) {
        check_df_name(a["df_name"]);
        return join({py::str("("), pd_of(self.attr("argument"), a["df_name"]), py::str(".isna())")});
      })
      .def("to_sql_str", {}, is_null_to_sql_str)
      .def("_evaluate", {Param("df")}, is_null_evaluate);
  def_with_options(is_null, "get_augment_func", {Param("inverse")}, is_null_augment);
  is_null.finish();

  core::ClassBuilder negate(m, "Negate", {op_cls}, "The arithmetic negation of a value.");
  negate
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) {
        check_df_name(a["df_name"]);
        return join({py::str("(-"), pd_of(self.attr("argument"), a["df_name"]), py::str(")")});
      })
      .def("to_sql_str", {}, negate_to_sql_str)
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound& a) {
        py::object v = self.attr("argument").attr("_evaluate")(a["df"]);
        return core::steal(PyNumber_Negative(v.ptr()));
      });
  negate.finish();

  core::ClassBuilder junction(m, "LogicComparator", {generic_rule},
                              "The common base of conjunctions and disjunctions.");
  junction.def("__init__", {Param("arguments")}, comparator_init)
      .def_raw("__iter__", [](py::object self) { return py::iter(self.attr("arguments")); })
      .def("_clean_args", {}, clean_duplicates)
      .def_staticmethod("clean_args", {Param("arguments")}, clean_args)
      .def_raw("__repr__", comparator_repr)
      .def("to_pd_str", {Param("df_name")}, [](py::object, const Bound& a) -> py::object {
        check_df_name(a["df_name"]);
        core::raise_not_implemented();
      })
      .def("get_children", {}, comparator_children);
  def_with_options(junction, "get_augment_func", {Param("inverse")},
                   [not_ref, is_null_ref](py::object self, const Bound& a) {
                     return comparator_augment(self, a, not_ref, is_null_ref);
                   });
  py::object junction_cls = junction.finish();

  for (bool is_and : {true, false}) {
    core::ClassBuilder b(m, is_and ? "And" : "Or", {junction_cls},
                         is_and ? "The conjunction of rules." : "The disjunction of rules.");
    const core::ClassRef own = b.ref();
    b.def("__init__", {Param("arguments")},
          [](py::object self, const Bound& a) {
            py::object cleaned = self.attr("clean_args")(a["arguments"]);
            cleaned = self.attr("clean_and_args")(cleaned);
            a.super().attr("__init__")(py::arg("arguments") = cleaned);
          })
        .def("clean_and_args", {Param("arguments")},
             [own](py::object, const Bound& a) { return flatten_kind(own, a["arguments"]); })
        .def("to_pd_str", {Param("df_name")},
             [is_and](py::object self, const Bound& a) { return junction_pd(self, a, is_and); })
        .def("to_sql_str", {},
             [is_and](py::object self, const Bound&) { return junction_sql(self, is_and); })
        .def("_evaluate", {Param("df")}, [is_and](py::object self, const Bound& a) {
          return junction_evaluate(self, a, is_and);
        });
    b.finish();
  }
}

}  // namespace orvane::metadata::rules::logic
