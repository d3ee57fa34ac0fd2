// What the rule modules share: the quoting of fields in pandas and SQL texts, the text forms of
// constants, the check of a frame name, assertions that honour `python -O`, and methods that take
// open keyword options.  Inline, since plug-in modules do not link each other.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pyclass.h"

namespace orvane::metadata::rules {

// What the shared helpers below use from other modules.  Each rule module calls text_uses() when
// it loads, so that these are imported then.
struct TextUses {
  py::object timestamp = core::use("pandas", "Timestamp");
  py::object iskeyword = core::use("keyword", "iskeyword");
  py::object sys_flags = core::use("sys", "flags");
  py::object mapping = core::use("collections.abc", "Mapping");
  py::object numpy_random = core::use("numpy.random");
};
inline const TextUses& text_uses() { return core::loaded<TextUses>(); }

// --- building texts ------------------------------------------------------------------------------

// The pieces joined into one Python string.  Names stay Python strings throughout (a column read
// with errors="surrogateescape" has lone surrogates, which UTF-8 cannot carry).
inline py::str join(std::initializer_list<py::handle> pieces) {
  py::list parts;
  for (py::handle p : pieces) parts.append(p);
  return py::str("").attr("join")(parts);
}

inline py::str join_with(const char* sep, const py::list& parts) {
  return py::str(sep).attr("join")(parts);
}

// A field put between single quotes in a pandas text: backslash and quote escaped, and the
// control characters that would end or break the literal written as escapes, so the text reads
// back as the same string.  Lone surrogates (names read with errors="surrogateescape") are
// written as \\u escapes too: a source text cannot hold them.
inline py::str pd_escape(py::handle text) {
  static PyObject* table = [] {
    py::dict t;
    t[py::int_('\\')] = py::str("\\\\");
    t[py::int_('\'')] = py::str("\\'");
    t[py::int_('\n')] = py::str("\\n");
    t[py::int_('\r')] = py::str("\\r");
    t[py::int_('\t')] = py::str("\\t");
    for (int c = 0; c < 0x20; ++c) {
      if (c == '\n' || c == '\r' || c == '\t') continue;
      t[py::int_(c)] = py::str(core::format("\\x%02x", c));
    }
    t[py::int_(0x7f)] = py::str("\\x7f");
    for (int c = 0xD800; c <= 0xDFFF; ++c) t[py::int_(c)] = py::str(core::format("\\u%04x", c));
    return t.release().ptr();
  }();
  return py::str(py::reinterpret_borrow<py::str>(text).attr("translate")(py::handle(table)));
}

inline py::str pd_quote(py::handle text) {
  return join({py::str("'"), pd_escape(text), py::str("'")});
}

// A text constant of an SQL text: quotes doubled.
inline py::str sql_quote(py::handle text) {
  py::object doubled = py::reinterpret_borrow<py::str>(text).attr("replace")("'", "''");
  return join({py::str("'"), doubled, py::str("'")});
}

namespace detail {
inline bool plain_sql_part(const char* s, Py_ssize_t n) {
  // Words that SQL reads as keywords or literals: a column of that name would change the
  // statement (a column named NULL compared with 5 is a null test), so they are quoted.
  static const char* const kReserved[] = {
      "ALL", "ALTER", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC", "AUTHORIZATION",
      "BETWEEN", "BINARY", "BOTH", "BY", "CALL", "CASE", "CAST", "CHECK", "COLLATE", "COLUMN",
      "CONSTRAINT", "CREATE", "CROSS", "CURRENT", "CURRENT_CATALOG", "CURRENT_DATE",
      "CURRENT_ROLE", "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
      "DEFAULT", "DELETE", "DESC", "DISTINCT", "DIV", "DO", "DROP", "ELSE", "END", "ESCAPE",
      "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "FALSE", "FETCH", "FOR", "FOREIGN", "FROM", "FULL",
      "GRANT", "GROUP", "HAVING", "ILIKE", "IN", "INNER", "INSERT", "INTERSECT", "INTERVAL",
      "INTO", "IS", "ISNULL", "JOIN", "LATERAL", "LEADING", "LEFT", "LIKE", "LIMIT", "LOCALTIME",
      "LOCALTIMESTAMP", "MERGE", "MOD", "NATURAL", "NOT", "NOTNULL", "NULL", "OFFSET", "ON",
      "ONLY", "OR", "ORDER", "OUTER", "OVER", "OVERLAPS", "PARTITION", "PRIMARY", "RANGE",
      "REFERENCES", "REGEXP", "RETURNING", "RIGHT", "RLIKE", "ROW", "ROWS", "SELECT",
      "SESSION_USER", "SET", "SIMILAR", "SOME", "SYMMETRIC", "SYSTEM_USER", "TABLE",
      "TABLESAMPLE", "THEN", "TO", "TRAILING", "TRUE", "TRUNCATE", "UNION", "UNIQUE", "UNKNOWN",
      "UPDATE", "USER", "USING", "VALUES", "VARIADIC", "WHEN", "WHERE", "WINDOW", "WITH", "XOR"};
  if (n == 0) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (Py_ssize_t i = 1; i < n; ++i) {
    if (!alpha(s[i]) && !(s[i] >= '0' && s[i] <= '9')) return false;
  }
  std::string upper(s, static_cast<size_t>(n));
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (const char* word : kReserved) {
    if (upper == word) return false;
  }
  return true;
}
}  // namespace detail

// An identifier of an SQL text: bare when it is a plain name (with `dotted`, each part between
// dots, as in a table's schema.name), otherwise double-quoted with embedded quotes doubled, so no name can change the
// statement around it.
inline py::str sql_ident(py::handle name, bool dotted = true) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
  bool plain = s != nullptr;
  if (s == nullptr) PyErr_Clear();  // lone surrogates: not a plain name
  if (plain) {
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= n && plain; ++i) {
      if (i == n || (dotted && s[i] == '.')) {
        plain = detail::plain_sql_part(s + start, i - start);
        start = i + 1;
      }
    }
  }
  if (plain) return py::reinterpret_borrow<py::str>(name);
  py::object doubled = py::reinterpret_borrow<py::str>(name).attr("replace")("\"", "\"\"");
  return join({py::str("\""), doubled, py::str("\"")});
}

// --- constants -----------------------------------------------------------------------------------

inline bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool is_float(py::handle v) { return PyFloat_Check(v.ptr()); }
// An integer in the rule sense: a truth value counts as one.
inline bool is_int(py::handle v) { return PyLong_Check(v.ptr()); }
inline bool is_number(py::handle v) { return is_int(v) || is_float(v); }

inline py::object timestamp_type() { return text_uses().timestamp; }
inline bool is_timestamp(py::handle v) { return py::isinstance(v, timestamp_type()); }

// The text form of a float: the shortest decimal that reads back as the same number.
inline py::str float_text(double x) { return py::repr(py::float_(x)); }

// The text form of a number in a pandas text: non-finite values as float('...'), which reads
// back where the bare `nan` and `inf` would be unknown names.
inline py::str pd_number(py::handle v) {
  if (is_float(v)) {
    double x = PyFloat_AsDouble(v.ptr());
    if (std::isnan(x)) return py::str("float('nan')");
    if (std::isinf(x)) return py::str(x > 0 ? "float('inf')" : "float('-inf')");
    return float_text(x);
  }
  return py::str(v);
}

// --- frame names, assertions, options ------------------------------------------------------------

// A frame name is inserted into pandas texts as it is: only a Python identifier can stand there
// without changing what the text does.
inline void check_df_name(py::handle df_name) {
  core::check_arg(df_name, "df_name", core::PyType::Str);
  bool ok = df_name.attr("isidentifier")().cast<bool>() &&
            !text_uses().iskeyword(df_name).cast<bool>();
  if (!ok) {
    core::raise_value_error("df_name must be a Python identifier, given " +
                            core::repr_cut(df_name));
  }
}

// Assertions of the rule functions are skipped under `python -O`, as Python's own are.
inline bool assertions_enabled() {
  return text_uses().sys_flags.attr("optimize").cast<int>() == 0;
}
inline void rule_assert(bool ok) {
  if (!ok && assertions_enabled()) core::raise_assertion_error();
}
inline void rule_assert(bool ok, py::handle message) {
  if (!ok && assertions_enabled()) core::raise(PyExc_AssertionError, message);
}

// A rule's own texts of a member, converted to text when a member gives something else.
inline py::str pd_of(py::handle rule, py::handle df_name) {
  return py::str(rule.attr("to_pd_str")(py::arg("df_name") = df_name));
}
inline py::str sql_of(py::handle rule) { return py::str(rule.attr("to_sql_str")()); }

// A mapping handed through unchanged: a mapping or None, else "Expected dict, got <type>".
inline py::object checked_mapping(py::object result) {
  if (!result.is_none() && !py::isinstance(result, text_uses().mapping)) {
    core::raise_type_error(core::format("Expected %s, got %.200s", "dict",
                                        core::type_name(result).c_str()));
  }
  return result;
}

// A method with a parameter list and open keyword options (**kwargs), read from
// Bound::extra_kwargs.
template <class F>
void def_with_options(core::ClassBuilder& b, const char* name, const core::Params& params, F f) {
  core::def_kw(b, name, params, std::move(f));
}

// A value maker: a callable of one argument.
template <class F>
py::object maker(F f, const char* arg = "_") {
  return py::cpp_function(std::move(f), py::arg(arg));
}

inline py::object numpy_random() { return text_uses().numpy_random; }

}  // namespace orvane::metadata::rules
