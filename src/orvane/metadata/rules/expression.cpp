// `Expression`: a derived column defined by an arithmetic expression over other columns (A = 2 *
// B + C), applied to frames with pandas' frame evaluator.  A Python-level class of no base.
//
// The expression text comes from outside, so `apply` first checks it against a small grammar:
// column names (also backtick-quoted), numbers, string literals, arithmetic, comparison and
// boolean operators, parentheses and the evaluator's math functions.  Local variables (`@`),
// dunder names, lambdas, subscripts and attribute access are refused, and the evaluator gets
// empty local and global dictionaries, so nothing of the caller's scope is reachable.
#include <cstring>
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::expression {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

[[noreturn]] void refuse(const std::string& text, size_t at, const char* why) {
  core::raise_value_error(core::format("Expression text %.200s is not allowed: %s at position %zu",
                                       py::repr(py::str(text)).cast<std::string>().c_str(), why, at));
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool one_of(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

// The math functions pandas' evaluator offers.
bool math_function(const std::string& name) {
  return one_of(name, {"sin", "cos", "exp", "log", "expm1", "log1p", "sqrt", "sinh", "cosh",
                       "tanh", "arcsin", "arccos", "arctan", "arccosh", "arcsinh", "arctanh",
                       "abs", "log10", "floor", "ceil", "arctan2"});
}

size_t skip_blanks(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

void check_grammar(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (ident_start(c)) {
      size_t start = i;
      while (i < n && ident_char(s[i])) ++i;
      std::string word = s.substr(start, i - start);
      if (word.find("__") != std::string::npos) refuse(s, start, "a name with a double underscore");
      bool keyword = text_uses().iskeyword(word).cast<bool>();
      if (keyword && !one_of(word, {"and", "or", "not", "True", "False"})) {
        refuse(s, start, "a keyword");
      }
      if (i < n && (s[i] == '\'' || s[i] == '"')) refuse(s, i, "a prefixed string");
      size_t next = skip_blanks(s, i);
      if (next < n && s[next] == '.') refuse(s, next, "an attribute");
      if (next < n && s[next] == '(' && !math_function(word)) refuse(s, start, "a call");
    } else if (digit(c) || (c == '.' && i + 1 < n && digit(s[i + 1]))) {
      while (i < n && digit(s[i])) ++i;
      if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i])) ++i;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        size_t e = i + 1;
        if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < n && digit(s[e])) {
          i = e;
          while (i < n && digit(s[i])) ++i;
        }
      }
      if (i < n && (ident_char(s[i]) || s[i] == '.')) refuse(s, i, "a malformed number");
    } else if (c == '\'' || c == '"') {
      size_t start = i++;
      while (i < n && s[i] != c) {
        if (s[i] == '\n' || s[i] == '\r') refuse(s, i, "a line break");
        i += (s[i] == '\\') ? 2 : 1;
      }
      if (i >= n) refuse(s, start, "an unterminated string");
      ++i;
      // Adjacent literals: also the start of a triple-quoted string, which would be read
      // differently from the way this check reads it.
      size_t next = skip_blanks(s, i);
      if (next < n && (s[next] == '\'' || s[next] == '"')) refuse(s, next, "adjacent strings");
    } else if (c == '`') {
      size_t start = i++;
      while (i < n && s[i] != '`') {
        if (s[i] == '\n' || s[i] == '\r') refuse(s, i, "a line break");
        ++i;
      }
      if (i >= n) refuse(s, start, "an unterminated name");
      ++i;
    } else if (std::strchr("+-*/%<>=!&|~^(),", c) != nullptr) {
      // Single '=' would be an assignment, '!' alone is no operator.
      if (c == '=' && !(i + 1 < n && s[i + 1] == '=') && !(i > 0 && std::strchr("<>=!", s[i - 1]))) {
        refuse(s, i, "an assignment");
      }
      if (c == '!' && !(i + 1 < n && s[i + 1] == '=')) refuse(s, i, "'!'");
      ++i;
    } else {
      refuse(s, i, "an unexpected character");
    }
  }
}

void init(py::object self, const Bound& a) {
  core::check_arg(a["expr"], "expr", PyType::Str);
  self.attr("column") = a["column"];
  self.attr("expr") = a["expr"];
}

// The target's name.  Any object is taken as the target when the expression is built; one that
// names no column (a bare text among them) is refused where the name is needed.
py::object target_name(py::handle self) {
  py::object column = self.attr("column");
  if (!py::hasattr(column, "column_name")) {
    core::raise_type_error(core::format("The column of an Expression is a column rule such as Column(%s) "
                                        "(orvane.metadata.rules.node), not %s %s.",
                                        core::repr_cut(PyUnicode_Check(column.ptr()) ? column : py::str("name")).c_str(),
                                        core::type_name(column).c_str(), core::repr_cut(column).c_str()));
  }
  return column.attr("column_name");
}

// The evaluated right-hand side is set on a copy of the frame: the target name is never part of
// the evaluated text, so any column name can be a target.
py::object apply(py::object self, const Bound& a) {
  py::object expr = self.attr("expr");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(expr.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();
  check_grammar(std::string(text, static_cast<size_t>(size)));
  py::object df = a["df"];
  py::object name = target_name(self);
  py::object values = df.attr("eval")(expr, py::arg("local_dict") = py::dict(),
                                      py::arg("global_dict") = py::dict());
  py::object out = df.attr("copy")();
  out[name] = values;
  return out;
}

// The pandas text deriving the column.  A target that is a plain ASCII name stands on the left
// of the evaluated assignment (df.eval('A = 2 * B + C')); any other name cannot: the evaluator
// reads "my col" or "it's" as broken syntax, normalises unicode names (a ligature becomes
// "fi") and gives a backtick-quoted target a mangled name.  Such a target is a quoted key of
// `assign` over the evaluated right-hand side, the frame `apply` returns.
py::object to_pd_str(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object df = a["df_name"], name = target_name(self), expr = self.attr("expr");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
  if (text == nullptr) PyErr_Clear();
  bool plain = text != nullptr && size > 0 && ident_start(text[0]) &&
               !text_uses().iskeyword(name).cast<bool>();
  for (Py_ssize_t i = 1; plain && i < size; ++i) plain = ident_char(text[i]);
  if (plain) return join({df, py::str(".eval("), pd_quote(join({name, py::str(" = "), expr})), py::str(")")});
  return join({df, py::str(".assign(**{"), pd_quote(py::str(name)), py::str(": "), df, py::str(".eval("),
               pd_quote(expr), py::str(")})")});
}

}  // namespace

PYBIND11_MODULE(expression, m) {
  text_uses();
  core::ClassBuilder b(m, "Expression", {}, "A derived column defined by an expression text.");
  b.def("__init__", {Param("column"), Param("expr")}, init)
      .def_raw("__repr__", [](py::object self) {
        return join({py::str("Expression(column="), py::str(self.attr("column")), py::str(", expr="),
                     self.attr("expr"), py::str(")")});
      })
      .def("get_children", {}, [](py::object self, const Bound&) {
        py::list out;
        out.append(self.attr("column"));
        return out;
      })
      .def("to_pd_str", {Param("df_name")}, to_pd_str)
      .def("to_sql_str", {}, [](py::object, const Bound&) -> py::object { core::raise_not_implemented(); })
      .def("apply", {Param("df")}, apply);
  b.finish();
}

}  // namespace orvane::metadata::rules::expression
