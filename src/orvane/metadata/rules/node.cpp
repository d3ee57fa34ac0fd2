// The leaves of rule trees: a frame column (`Column`), a column of a named table (`TableColumn`),
// a constant (`Value`), the placeholder constant N/A (`UnhappyFlowNode`) and all columns of a
// table (`AllColumns`).  Python-level classes on `GenericRule`.  Every field inserted into a
// pandas or SQL text is quoted: names and texts cannot change what the text does.
#include <cmath>

#include "core/args.h"
#include "core/compare.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::node {
namespace {

// What this module uses from other modules: the rule base, the date-time metadata; their modules
// are imported when it loads.
struct Uses {
  py::object generic_rule = core::use("orvane.metadata.rules.base", "GenericRule");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
};
const Uses& uses() { return core::loaded<Uses>(); }

// --- Column ---------------------------------------------------------------------------------------

void column_init(py::object self, const Bound& a) {
  // `meta` may stay None at this point. SQL text can be written without it, but pandas text and
  // evaluation need it, because it decides whether the values are read as dates.
  core::check_arg(a["column_name"], "column_name", PyType::Str);
  self.attr("column_name") = a["column_name"];
  self.attr("meta") = a["meta"];
  a.super().attr("__init__")();
}

// TableColumn inherits this method, and its `column_name` is the joined name: for column a of
// table t the metadata is looked up under 't.a'.
void column_set_meta(py::object self, const Bound& a) {
  py::object meta = a["df_meta"][self.attr("column_name")];
  self.attr("meta") = meta;
}

// Raises instead of assuming a plain column: without metadata a date-time column would be compared
// as raw, unparsed values.
py::object checked_meta(py::handle self) {
  py::object meta = self.attr("meta");
  if (meta.is_none()) core::raise_value_error("Meta is not set");
  return meta;
}

// df['A'], or for a date-time column pd.to_datetime(df['A'], format='%Y-%m-%d'); a date-time
// column whose format is unknown leaves the format to pandas' inference.
py::object column_to_pd_str(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object meta = checked_meta(self);
  // Quoting keeps a name with a quote in it readable: it's gives df['it\'s'].
  py::str item = join({a["df_name"], py::str("["), pd_quote(self.attr("column_name")), py::str("]")});
  if (!py::isinstance(meta, uses().date_time)) return item;
  py::object fmt = meta.attr("date_format");
  if (fmt.is_none()) return join({py::str("pd.to_datetime("), item, py::str(")")});
  // The format is converted to a Python string first, since pd_quote takes its argument as one
  // without checking.
  return join({py::str("pd.to_datetime("), item, py::str(", format="), pd_quote(py::str(fmt)),
               py::str(")")});
}

// Does directly what the text of column_to_pd_str says, case by case: plain column, date with a
// format, date without one. A change to either has to be made in both, or a rule would evaluate
// differently from its text.
py::object column_evaluate(py::object self, const Bound& a) {
  py::object meta = checked_meta(self);
  py::object values = a["df"][self.attr("column_name")];
  if (!py::isinstance(meta, uses().date_time)) return values;
  py::object fmt = meta.attr("date_format");
  if (fmt.is_none()) return pd::to_datetime(values);
  py::kwargs kw;
  kw["format"] = fmt;
  return pd::to_datetime(values, kw);
}

// --- TableColumn ----------------------------------------------------------------------------------

// Sets no `meta` and runs no base constructor: a table column has metadata only once set_meta ran.
void table_column_init(py::object self, const Bound& a) {
  core::check_arg(a["column_name"], "column_name", PyType::Str);
  core::check_arg(a["table_name"], "table_name", PyType::Str, /*none_ok=*/true);
  // Kept under another name than in Column, because in this class `column_name` is a property
  // computed from the two fields.
  self.attr("_column_name") = a["column_name"];
  self.attr("table_name") = a["table_name"];
}

// Gives t.a for column a of table t, and the bare column name when the table is None or empty. The
// inherited set_meta uses this as its key.
py::object table_column_name(py::object self) {
  py::object table = self.attr("table_name");
  if (core::truth(table)) return join({table, py::str("."), self.attr("_column_name")});
  return self.attr("_column_name");
}

// Reads no metadata, unlike Column's version, so it works before set_meta and writes no date
// conversion.
py::object table_column_to_pd_str(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object df = a["df_name"];
  py::object table = self.attr("table_name");
  if (core::truth(table)) {
    // The frame is expected to name its columns with the table in front: table t and column a give
    // df['t.a'].
    py::str name = join({table, py::str("."), self.attr("_column_name")});
    return join({df, py::str("["), pd_quote(name), py::str("]")});
  }
  // Without a table the text searches the frame: for id it takes the first column, in frame order,
  // whose name ends with id, so t.id wins over a later u.id. If none matches, the [0] raises
  // IndexError when the text is run.
  return join({df, py::str("[[c for c in "), df, py::str(".columns if c.endswith("),
               pd_quote(self.attr("_column_name")), py::str(")][0]]")});
}

py::object table_column_to_sql_str(py::object self, const Bound&) {
  py::object table = self.attr("table_name");
  // A dot in the column's own name must not split it, so a.b is written as one double-quoted
  // identifier.
  py::str column = sql_ident(self.attr("_column_name"), /*dotted=*/false);
  if (!core::truth(table)) return column;
  // The table may itself be dotted: table s.t with column a gives s.t.a.
  return join({sql_ident(table), py::str("."), column});
}

py::object table_column_repr(py::object self) {
  py::object table = self.attr("table_name");
  py::object column = self.attr("_column_name");
  // Tests for None and not for truth, so an empty table name is still shown.
  if (table.is_none()) return join({py::str("TableColumn(column_name='"), column, py::str("')")});
  return join({py::str("TableColumn(table_name='"), table, py::str("', column_name='"), column,
               py::str("')")});
}

// Follows table_column_to_pd_str: the joined name when there is a table, otherwise the first
// column in frame order with a matching ending.
py::object table_column_evaluate(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object table = self.attr("table_name");
  py::object column = self.attr("_column_name");
  if (core::truth(table)) return df[join({table, py::str("."), column})];
  for (py::handle c : df.attr("columns")) {
    if (core::truth(c.attr("endswith")(column))) return df[c];
  }
  // The same error and message that Python gives for [0] on an empty list, so evaluation fails
  // just as the pandas text does.
  core::raise(PyExc_IndexError, "list index out of range");
}

// --- Value ----------------------------------------------------------------------------------------

void value_init(py::object self, const Bound& a) {
  py::object v = a["value"];
  // The later methods branch on exactly these types, so a new one needs a branch in the pandas and
  // SQL forms as well. Truth values pass as integers, and NaN and infinities as floats.
  if (!(v.is_none() || is_number(v) || is_text(v) || is_timestamp(v))) {
    core::raise_type_error("Wrong value type, given " + py::str(v).cast<std::string>() + " type " +
                           py::str(v.get_type()).cast<std::string>());
  }
  self.attr("value") = v;
  a.super().attr("__init__")();
}

// The constant as it stands in a pandas text (texts quoted and escaped, non-finite floats as
// float('...')).
py::object value_to_str(py::object self, const Bound&) {
  py::object v = self.attr("value");
  if (is_text(v)) return pd_quote(v);
  // Finite floats come out in the shortest form that reads back equal. None, integers and truth
  // values fall through to their plain Python text.
  if (is_float(v)) return pd_number(v);
  return py::str(v);
}

py::object value_to_pd_str(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object v = self.attr("value");
  // Timestamps have to be caught before `_to_str`, which would write them bare, as in 2020-01-01
  // 00:00:00, and that is not a Python expression.
  if (is_timestamp(v)) return join({py::str("pd.to_datetime("), pd_quote(py::str(v)), py::str(")")});
  // Called through the object, so a subclass that defines its own `_to_str` is respected.
  return self.attr("_to_str")();
}

// NaN stands for a missing value, so it is NULL in SQL; an infinite constant has no SQL form.
py::object value_to_sql_str(py::object self, const Bound&) {
  py::object v = self.attr("value");
  if (v.is_none()) return py::str("NULL");
  // Refused outright, since the last line would otherwise write the timestamp without quotes.
  if (is_timestamp(v)) core::raise_not_implemented("Timestamp rule values not yet implemented for SQL");
  if (is_text(v)) return sql_quote(v);
  // NaN and infinity are sorted out before the number is written: their Python texts, nan and inf,
  // are no SQL numbers.
  if (is_float(v)) {
    double x = PyFloat_AsDouble(v.ptr());
    if (std::isnan(x)) return py::str("NULL");
    if (std::isinf(x)) {
      core::raise_value_error("An infinite rule value has no SQL form, given " +
                              py::repr(py::float_(x)).cast<std::string>());
    }
    return float_text(x);
  }
  return py::str(v);
}

py::object value_repr(py::object self) {
  py::object v = self.attr("value");
  // The text is shown as it is, without escaping, so this form is for reading and not for running.
  if (is_text(v)) return join({py::str("Value(value='"), v, py::str("')")});
  return join({py::str("Value(value="), py::str(v), py::str(")")});
}

// Two constants are equal when their values are of one type and equal: Value(1) is not
// Value(True) nor Value(1.0), so a conjunction keeps both.
py::object value_eq(py::object self, py::object other) {
  // NotImplemented lets Python ask the other operand and then fall back to identity. So
  // Value('N/A') and an UnhappyFlowNode are unequal, although they hold the same text.
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  py::object x = self.attr("value");
  py::object y = other.attr("value");
  return py::bool_(Py_TYPE(x.ptr()) == Py_TYPE(y.ptr()) && core::values_equal(x, y));
}

// --- AllColumns -----------------------------------------------------------------------------------

void all_columns_init(py::object self, const Bound& a) {
  core::check_arg(a["table_name"], "table_name", PyType::Str, /*none_ok=*/true);
  self.attr("table_name") = a["table_name"];
  a.super().attr("__init__")();
}

// Always hands back a text when the table is None, because both startswith and pd_quote need one.
// The pandas text and the evaluation share it, so they select by the same prefix.
py::object all_columns_prefix(py::handle self) {
  py::object table = self.attr("table_name");
  return table.is_none() ? py::object(py::str("")) : table;
}

}  // namespace

// Classes are finished in order of inheritance: each finished class is the base passed to the next
// builder, so RuleNode comes before Column and Value, and those before TableColumn and
// UnhappyFlowNode.
PYBIND11_MODULE(node, m) {
  py::object generic_rule = uses().generic_rule;
  text_uses();
  m.attr("GenericRule") = generic_rule;

  core::ClassBuilder node(m, "RuleNode", {generic_rule}, "A leaf of a rule tree.");
  // A leaf lists itself, so code that collects children gets the leaf too. A walk that goes down
  // through children must stop at a leaf, or it would never end.
  node.def("get_children", {}, [](py::object self, const Bound&) {
        py::list children;
        children.append(self);
        return children;
      })
      .def("set_meta", {Param("df_meta")}, [](py::object, const Bound&) {});
  py::object rule_node = node.finish();

  core::ClassBuilder column(m, "Column", {rule_node}, "A column of the frame.");
  column.def("__init__", {Param("column_name"), Param("meta", py::none())}, column_init)
      .def("set_meta", {Param("df_meta")}, column_set_meta)
      .def_raw("__repr__", [](py::object self) {
        return join({py::str("Column(column_name='"), self.attr("column_name"), py::str("')")});
      })
      .def("to_pd_str", {Param("df_name")}, column_to_pd_str)
      .def("to_sql_str", {}, [](py::object self, const Bound&) {
        // A dot belongs to the name of a frame column: bare, a.b would name column b of table a.
        return sql_ident(self.attr("column_name"), /*dotted=*/false);
      })
      .def("_evaluate", {Param("df")}, column_evaluate);
  py::object column_cls = column.finish();

  // set_meta is not redefined and comes from Column; the constructor, the texts and the evaluation
  // are replaced.
  core::ClassBuilder table_column(m, "TableColumn", {column_cls}, "A column of a named table.");
  table_column.def("__init__", {Param("column_name"), Param("table_name", py::none())},
                   table_column_init)
      .def_property("column_name", table_column_name)
      .def_raw("__repr__", table_column_repr)
      .def("to_pd_str", {Param("df_name")}, table_column_to_pd_str)
      .def("to_sql_str", {}, table_column_to_sql_str)
      .def("_evaluate", {Param("df")}, table_column_evaluate);
  table_column.finish();

  core::ClassBuilder value(m, "Value", {rule_node}, "A constant.");
  // `_evaluate` gives the bare constant and not a column; pandas spreads it over the rows when it
  // is compared with one.
  value.def("__init__", {Param("value")}, value_init)
      .def("_to_str", {}, value_to_str)
      .def_raw("__repr__", value_repr)
      .def("to_pd_str", {Param("df_name")}, value_to_pd_str)
      .def("to_sql_str", {}, value_to_sql_str)
      .def_raw("__eq__", value_eq)
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound&) -> py::object { return self.attr("value"); });
  py::object value_cls = value.finish();

  // Built on Value, so the SQL text, the comparison and the evaluation are inherited and work on
  // the stored text: in SQL it becomes 'N/A' in quotes.
  core::ClassBuilder unhappy(m, "UnhappyFlowNode", {value_cls}, "The placeholder constant N/A.");
  unhappy.def("__init__", {}, [](py::object, const Bound& a) { a.super().attr("__init__")(py::arg("value") = "N/A"); })
      .def_raw("__repr__", [](py::object) { return py::str("UnhappyFlowNode()"); })
      .def("to_pd_str", {Param("df_name")}, [](py::object, const Bound& a) {
        // The name does not appear in the result, but a bad one is still refused, as with the
        // other nodes.
        check_df_name(a["df_name"]);
        return py::str("'N/A'");
      });
  unhappy.finish();

  core::ClassBuilder all(m, "AllColumns", {rule_node}, "All columns of a table.");
  all.def("__init__", {Param("table_name", py::none())}, all_columns_init)
      .def_raw("__repr__", [](py::object self) {
        py::object table = self.attr("table_name");
        if (!core::truth(table)) return py::str("AllColumns()");
        return join({py::str("AllColumns(table_name='"), table, py::str("')")});
      })
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) {
        check_df_name(a["df_name"]);
        py::object df = a["df_name"];
        // The inner list makes pandas return a frame even for a single match, where TableColumn
        // takes one name out of the list and gets a column.
        return join({df, py::str("[[c for c in "), df, py::str(".columns if c.startswith("),
                     pd_quote(all_columns_prefix(self)), py::str(")]]")});
      })
      .def("to_sql_str", {}, [](py::object self, const Bound&) {
        py::object table = self.attr("table_name");
        if (!core::truth(table)) return py::str("*");
        // A dotted table name stays bare when each of its parts is a plain name: s.t gives s.t.*.
        return join({sql_ident(table), py::str(".*")});
      })
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound& a) -> py::object {
        py::object df = a["df"];
        py::object prefix = all_columns_prefix(self);
        py::list keep;
        // Column labels must be strings here, since each is asked for its own startswith.
        for (py::handle c : df.attr("columns")) {
          if (core::truth(c.attr("startswith")(prefix))) keep.append(c);
        }
        // Indexing with a list keeps the frame's column order, and gives a frame without columns
        // when nothing matched.
        return df[keep];
      });
  all.finish();
}

}  // namespace orvane::metadata::rules::node
