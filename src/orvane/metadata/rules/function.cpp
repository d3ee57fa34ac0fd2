// The functions of the rule language: `Function` with its lookup by SQL name, the text functions
// (length, case, right, left, substring, concatenation) with their value generators, the date
// functions and the arithmetic operations on `Operation`.  Python-level classes on `GenericRule`.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyobject.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::function {
namespace {


constexpr const char* kExceptions = "orvane.metadata.rules.exceptions";

// What this module uses from other modules: the leaves, the subclass walk; their modules are
// imported when it loads.
struct Uses {
  py::object generic_rule = core::use("orvane.metadata.rules.node", "GenericRule");
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object value = core::use("orvane.metadata.rules.node", "Value");
  py::object get_all_subclasses = core::use("orvane.util.subclasses", "get_all_subclasses");
  py::object generation_error = core::use(kExceptions, "GenerationError");
  py::object str = core::use("builtins", "str");
  py::object object = core::use("builtins", "object");
  py::object get_logger = core::use("logging", "getLogger");
};
const Uses& uses() { return core::loaded<Uses>(); }
bool is_column(py::handle r) { return py::isinstance(r, uses().column); }
bool is_value(py::handle r) { return py::isinstance(r, uses().value); }

// Reads `arguments` afresh on each call and checks the bound itself, so a list shortened after
// construction gives Python's IndexError rather than a read past its end.
py::object arg(py::handle self, size_t i) {
  py::list args = self.attr("arguments");
  if (i >= py::len(args)) core::raise(PyExc_IndexError, "list index out of range");
  return args[i];
}

[[noreturn]] void raise_generation(py::handle message) {
  core::raise(uses().generation_error, message);
}

py::object py_int(py::handle v) { return core::steal(PyNumber_Long(v.ptr())); }
// A count the generators work with: an OverflowError, as Python gives, beyond 64 bits.
int64_t as_int64(py::handle v) {
  py::object i = py_int(v);
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // The overflow flag is tested first because Python sets no exception for it. The -1 that comes
  // back otherwise is either a real value or an error, and only the pending exception tells them
  // apart.
  if (overflow != 0) core::raise(PyExc_OverflowError, "Python int too large to convert to C int64_t");
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(x);
}

// The count, start or end of a text function: the pandas text of the argument read as a number
// and truncated toward zero (a float constant is taken as it is, so infinity overflows).
py::object count_of(py::handle rule, py::handle df_name) {
  // A float constant skips its text form: 2.9 gives 2 and -2.9 gives -2. Anything else must render
  // as text that Python reads as a number, so "3" becomes 3.0 and then 3, while a text that is not
  // a number ends in a ValueError.
  if (is_value(rule) && is_float(rule.attr("value"))) return py_int(rule.attr("value"));
  py::object number = core::steal(PyFloat_FromString(pd_of(rule, df_name).ptr()));
  return py_int(number);
}

// --- random texts ---------------------------------------------------------------------------------

py::str random_str(int64_t length) {
  static const char* const kAlphabet[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a",
                                          "b", "c", "d", "e", "f", "A", "B", "C", "D", "E", "F"};
  // Callers may compute a length of zero or less, as the inverse generators do with negative
  // bounds, and get the empty text for it.
  if (length <= 0) return py::str("");
  py::list alphabet;
  for (const char* c : kAlphabet) alphabet.append(py::str(c));
  py::object choice = numpy_random().attr("choice");
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) out += py::str(choice(alphabet)).cast<std::string>();
  return py::str(out);
}

// The upper bound is excluded, as in numpy: randint(1, 5) gives 1 to 4. `low` must be below
// `high`, otherwise numpy raises a ValueError.
int64_t randint(int64_t low, int64_t high) {
  return numpy_random().attr("randint")(low, high).cast<int64_t>();
}

// --- Function -------------------------------------------------------------------------------------

void function_init(py::object self, const Bound& a) {
  core::check_arg(a["arguments"], "arguments", PyType::List);
  // Called through the instance so that the subclass's own test runs. It comes before the
  // assignment, so a refused list is never stored on the object.
  self.attr("validate_args")(a["arguments"]);
  self.attr("arguments") = a["arguments"];
  a.super().attr("__init__")();
}

void validate_list(py::handle arguments) {
  if (!PyList_Check(arguments.ptr())) {
    core::raise_value_error("Given arguments must be a list, given " +
                            py::str(arguments.get_type()).cast<std::string>());
  }
}

// validate_args: the list check, then `count` arguments (asserted), then the class's own test.
template <class Extra>
auto validate_count(size_t count, Extra extra) {
  // The returned function outlives this call, so it captures both values by copy. `extra` runs
  // after the count has been checked and may therefore index the list up to `count` without a test
  // of its own.
  return [count, extra](py::object, const Bound& a) {
    validate_list(a["arguments"]);
    rule_assert(py::len(a["arguments"]) == count);
    extra(py::reinterpret_borrow<py::list>(a["arguments"]));
  };
}
auto validate_count(size_t count) {
  return validate_count(count, [](const py::list&) {});
}

py::object from_func_name(py::object cls, const Bound& a) {
  core::check_arg(a["func_name"], "func_name", PyType::Str);
  core::check_arg(a["arguments"], "arguments", PyType::List);
  py::object wanted = a["func_name"].attr("upper")();
  // The first class whose func_name equals the upper-cased name is built with the arguments: "len"
  // is looked up as "LEN" and gives Length. Class names must therefore be stored in upper case to
  // be found.
  for (py::handle candidate : uses().get_all_subclasses(cls)) {
    py::object name = candidate.attr("func_name");
    // An abstract class still carries a property where a concrete one has its text, and the
    // is_text test passes over it.
    if (is_text(name) && name.equal(wanted)) return candidate(a["arguments"]);
  }
  core::raise_not_implemented("Given function '" + py::str(a["func_name"]).cast<std::string>() +
                              "' not implemented");
}

py::object function_repr(py::object self) {
  py::list parts;
  for (py::handle r : self.attr("arguments")) parts.append(py::repr(r));
  return join({self.attr("__class__").attr("__name__"), py::str("(["), join_with(", ", parts),
               py::str("])")});
}

py::object function_children(py::object self, const Bound&) {
  py::list out;
  // A nested function adds its own flattened list, so the result has one level, in argument order,
  // with repeated leaves kept.
  for (py::handle r : self.attr("arguments")) {
    for (py::handle leaf : r.attr("get_children")()) out.append(leaf);
  }
  return out;
}

py::object function_sql(py::object self, const Bound&) {
  py::list parts;
  for (py::handle r : self.attr("arguments")) parts.append(sql_of(r));
  py::object name = self.attr("func_name");
  return join({name, py::str("("), join_with(", ", parts), py::str(")")});
}

// --- text functions: pandas texts and evaluation ------------------------------------------------

py::object str_type() { return uses().str; }

// An argument of a text function on the frame: a constant (a Value evaluates to itself) is that
// constant on every row, as objects, so that its text is Python's text of it.
py::object text_argument(py::handle rule, py::handle df) {
  py::object v = rule.attr("_evaluate")(df);
  if (pd::is_series(v) || pd::is_frame(v)) return v;
  // From a list: pandas would read a None given alone as NaN.
  py::list one;
  one.append(v);
  // One cell per row of the frame; a frame without rows gives an empty column.
  py::object cells = core::steal(PySequence_Repeat(one.ptr(), static_cast<Py_ssize_t>(pd::length(df))));
  // The frame's own index makes later additions with its columns line up row by row, since pandas
  // aligns on labels. The object type keeps each cell the Python object it was, so an integer 5 is
  // not turned into 5.0 before it is written as text.
  return pd::pandas().attr("Series")(cells, py::arg("index") = df.attr("index"), py::arg("dtype") = uses().object);
}

// T.astype(str).str.slice(start=..., stop=...) of the right, left or substring selection.
struct Slice {
  // A stop of None means up to the end of the text. slice_text writes it out as the word None,
  // which is valid in the generated Python.
  py::object start, stop;  // Python ints or None
};

py::object slice_text(const Slice& s) {
  return join({py::str(".astype(str).str.slice(start="), py::str(s.start), py::str(", stop="),
               py::str(s.stop), py::str(")")});
}

// Must select exactly what the text from slice_text selects, as one serves evaluation and the
// other the generated code. Both cast to text first, so numeric columns can be sliced too.
py::object slice_eval(py::handle values, const Slice& s) {
  return values.attr("astype")(str_type()).attr("str").attr("slice")(py::arg("start") = s.start,
                                                                     py::arg("stop") = s.stop);
}

// A count of 0 or less selects nothing, from either end.
Slice right_slice(py::handle self, py::handle df_name) {
  py::object n = count_of(arg(self, 1), df_name);
  // Zero needs its own case: negated it is still 0, and a slice from 0 without a stop would select
  // the whole text. A count of 3 gives start -3 and stop None, the last three characters.
  if (n.cast<py::int_>() <= py::int_(0)) return {py::int_(0), py::int_(0)};
  return {core::steal(PyNumber_Negative(n.ptr())), py::none()};
}
Slice left_slice(py::handle self, py::handle df_name) {
  py::object n = count_of(arg(self, 1), df_name);
  // A negative stop would count from the end, so 0:-2 would drop two characters instead of
  // selecting none. Zero needs no special case, because 0:0 is already empty.
  if (n.cast<py::int_>() < py::int_(0)) return {py::int_(0), py::int_(0)};
  return {py::int_(0), n};
}

// Right and Left read their count before they render the text argument.
template <Slice (*S)(py::handle, py::handle)>
py::object sliced_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  Slice s = S(self, a["df_name"]);
  return join({pd_of(arg(self, 0), a["df_name"]), slice_text(s)});
}
template <Slice (*S)(py::handle, py::handle)>
py::object sliced_eval(py::object self, const Bound& a) {
  // The count is read from its rendered text and not evaluated on the frame, so one count holds
  // for all rows. The name "df" serves only that rendering.
  Slice s = S(self, py::str("df"));
  return slice_eval(text_argument(arg(self, 0), a["df"]), s);
}

py::object substring_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::str t = pd_of(arg(self, 0), a["df_name"]);
  // Both bounds go into the slice as they are, with a 0-based start, an exclusive end and negative
  // values counted from the end. On "abcdef", 1 and 3 select "bc".
  Slice s{count_of(arg(self, 1), a["df_name"]), count_of(arg(self, 2), a["df_name"])};
  return join({t, slice_text(s)});
}

// A non-negative whole constant of a substring bound (a Python int, of any size), or nothing.
std::optional<py::object> constant_bound(py::handle rule) {
  if (!is_value(rule)) return std::nullopt;
  py::object v = rule.attr("value");
  // In Python a bool is also an int, so True would otherwise pass as the bound 1.
  if (PyBool_Check(v.ptr()) || !is_number(v)) return std::nullopt;
  // Infinity and NaN have no integer form and converting them would raise, so they are sorted out
  // first and the caller falls back to the plain SQL call.
  if (is_float(v) && !std::isfinite(PyFloat_AsDouble(v.ptr()))) return std::nullopt;
  py::object x = py_int(v);
  // A negative bound counts from the end in Python, which the position arithmetic of substring_sql
  // cannot express. The test follows the truncation, so -0.5 counts as 0.
  if (x.cast<py::int_>() < py::int_(0)) return std::nullopt;
  return x;
}

// SQL's SUBSTRING counts from 1 and takes a length: with constant bounds it selects the same
// characters as the pandas text's 0-based start and exclusive end.
py::object substring_sql(py::object self, const Bound& a) {
  auto s = constant_bound(arg(self, 1));
  auto e = constant_bound(arg(self, 2));
  // Without two usable constants the arguments are written as they stand, in the general call
  // form.
  if (!s || !e) return function_sql(self, a);
  py::str text = sql_of(arg(self, 0));
  py::object start = core::steal(PyNumber_Add(s->ptr(), py::int_(1).ptr()));
  // Start 1 and end 3 become position 2 and length 2: on "abcdef" both forms select "bc".
  py::object length = core::steal(PyNumber_Subtract(e->ptr(), s->ptr()));
  // An end before the start selects nothing in Python. Start 4 and end 2 would give length -2,
  // which is written as 0.
  if (length.cast<py::int_>() < py::int_(0)) length = py::int_(0);
  return join({self.attr("func_name"), py::str("("), text, py::str(", "), py::str(start),
               py::str(", "), py::str(length), py::str(")")});
}

py::object substring_eval(py::object self, const Bound& a) {
  Slice s{count_of(arg(self, 1), py::str("df")), count_of(arg(self, 2), py::str("df"))};
  return slice_eval(text_argument(arg(self, 0), a["df"]), s);
}

// --- text functions: value generators ------------------------------------------------------------

py::object func_message(py::handle self, std::initializer_list<py::handle> rest) {
  // The pieces are joined without a separator, so callers put the spaces and brackets into their
  // own texts.
  py::list parts;
  parts.append(self.attr("func_name"));
  for (py::handle p : rest) parts.append(p);
  return join_with("", parts);
}

// Generated values are stored under a column's name, so a nested function or a constant as first
// argument fails the assertion here.
py::object column_name_of_first(py::handle self) {
  py::object first = arg(self, 0);
  rule_assert(is_column(first));
  return first.attr("column_name");
}

// A missing `value` option and one given as None look the same to the callers.
py::object option_value(const Bound& a) {
  py::dict kw = a.extra_kwargs();
  return kw.contains("value") ? py::object(kw["value"]) : py::object(py::none());
}

void assert_value(py::handle self, bool ok) {
  rule_assert(ok, func_message(self, {py::str(" needs a value to generate data")}));
}

// The form in which the generators answer: a column name mapped to the function that makes its
// values. An empty dict, returned by Right and Left in some cases, means that no column gets a
// generator.
py::dict one(py::handle key, py::object maker_fn) {
  py::dict out;
  out[key] = maker_fn;
  return out;
}

py::object length_augment(py::object self, const Bound& a) {
  py::object r = option_value(a);
  assert_value(self, core::truth(r));
  py::object c = column_name_of_first(self);
  int64_t length = as_int64(r);
  if (!core::truth(a["inverse"])) {
    // Refused while the generator is being built, so the caller learns of an impossible value
    // before any row is made.
    if (length < 0) {
      raise_generation(func_message(self, {py::str("("), c, py::str(") will never be "),
                                           py::str(py::int_(length)),
                                           py::str(" as a length is never negative")}));
    }
    return one(c, maker([length](py::object) { return random_str(length); }));
  }
  // One text, drawn now, whose length differs from the required one.
  int64_t extra = randint(1, std::max<int64_t>(length, 2));
  // The drawn extra makes the text longer than required: for length 5 it is 1 to 4, giving 6 to 9
  // characters. The floor of 2 in the draw keeps its range non-empty for length 1, where the extra
  // is 1. A negative length counts as 0 here, so the text still has one character.
  py::str text = random_str(std::max<int64_t>(length, 0) + extra);
  // The captured text is returned on each call, so all rows made by this generator share it.
  return one(c, maker([text](py::object) { return text; }));
}

// Upper and Lower: the required text must already be in the function's case.
template <bool kUpper>
py::object case_augment(py::object self, const Bound& a) {
  py::str r = py::str(option_value(a));
  assert_value(self, py::len(r) > 0);
  py::object c = column_name_of_first(self);
  if (core::truth(a["inverse"])) {
    // One character more than the required text is enough to differ. The random alphabet is ASCII
    // letters and digits, whose length does not change with case, so the converted result can
    // never equal the value.
    int64_t n = static_cast<int64_t>(py::len(r)) + 1;
    return one(c, maker([n](py::object) { return random_str(n); }));
  }
  // A text that changes under the conversion cannot be its result: Upper never yields "Ab". One
  // that passes can serve as the source value itself, because converting it again leaves it the
  // same.
  py::object cased = r.attr(kUpper ? "upper" : "lower")();
  if (!cased.equal(r)) {
    raise_generation(func_message(
        self, {py::str("("), c, py::str(") will never be '"), r,
               py::str(kUpper ? "' as it's not uppercase" : "' as it's not lowercase")}));
  }
  if (kUpper) return one(c, maker([r](py::object) { return r; }));
  return one(c, maker([r](py::object) { return r.attr("lower")(); }));
}

// Builds texts such as: RIGHT(name, 3) will never be 'ab' as lengths don't match. Bounds are given
// in argument order after the column name.
py::object lengths_message(py::handle self, py::handle c, std::initializer_list<py::handle> bounds,
                           py::handle r) {
  py::list parts;
  parts.append(self.attr("func_name"));
  parts.append(py::str("("));
  parts.append(c);
  for (py::handle b : bounds) {
    parts.append(py::str(", "));
    parts.append(py::str(b));
  }
  parts.append(py::str(") will never be '"));
  parts.append(py::str(r));
  parts.append(py::str("' as lengths don't match."));
  return join_with("", parts);
}

// An inverse maker: texts of `length(k)` random characters, drawn again while the function's
// selection of them still gives the required value.
template <class Length, class Select>
py::object breaking_maker(py::object r, Length length, Select select) {
  // `length` and `select` are copied because the maker runs long after this call has returned.
  // `length` receives a number from 1 to 4.
  return maker([r, length, select](py::object) {
    for (;;) {
      py::str text = random_str(length(randint(1, 5)));
      // The loop ends only when a draw selects something else, so `select` must be able to differ
      // from `r`. The callers ensure this by refusing an empty value: a selection that comes out
      // empty then differs at once.
      if (!select(text).equal(r)) return text;
    }
  });
}

// `own` is the class Right itself and `sum_ref` the class Sum, which is created after Right. Both
// are passed as references and read only when a generator is requested, when module setup is
// complete.
py::object right_augment(py::object self, const Bound& a, const core::ClassRef& own,
                         const core::ClassRef& sum_ref) {
  py::str r = py::str(option_value(a));
  assert_value(self, py::len(r) > 0);
  py::object first = arg(self, 0);
  if (is_column(first)) {
    py::object c = first.attr("column_name");
    py::object count = arg(self, 1);
    // The generator needs one fixed count for all rows, so a count that is not a constant, or is
    // None, fails here.
    rule_assert(is_value(count) && !count.attr("value").is_none());
    int64_t n = as_int64(count.attr("value"));
    if (!core::truth(a["inverse"])) {
      // The selection has to be exactly n characters long. With count 3 the value "abc" passes and
      // "ab" is refused.
      if (static_cast<int64_t>(py::len(r)) != n) {
        raise_generation(lengths_message(self, c, {py::int_(n)}, r));
      }
      // One to four random characters go in front, drawn anew on each call, so the value stays at
      // the right end where the function reads it.
      return one(c, maker([r](py::object) { return join({random_str(randint(1, 5)), r}); }));
    }
    return one(c, breaking_maker(
                      r, [n](int64_t k) { return n + k; },
                      [n](const py::str& t) -> py::object {
                        // The same rule as in right_slice: for a count of 0 the slice below would
                        // start at 0 and return the whole text.
                        if (n <= 0) return py::str("");
                        return t[py::slice(-n, static_cast<Py_ssize_t>(py::len(t)), 1)];
                      }));
  }
  // A constant in front of the other operand does not reach the selection when that operand is
  // long enough. Right of Value("000") + A with count 3 is thus handled as Right of A with count
  // 3, whose generated texts have at least four characters.
  if (py::isinstance(first, sum_ref.get())) {
    py::list members = first.attr("arguments");
    if (py::len(members) == 2 && is_value(members[0])) {
      py::list inner;
      inner.append(members[1]);
      inner.append(arg(self, 1));
      py::dict kw = a.extra_kwargs();
      // `inverse` is a declared parameter and not among the extra options, so it has to be added
      // for the inner call to follow the same mode.
      kw["inverse"] = a["inverse"];
      return own.get()(inner).attr("get_augment_func")(**kw);
    }
  }
  // Other first arguments, including sums of more than two members, get no generator.
  return py::dict();
}

py::object left_augment(py::object self, const Bound& a) {
  py::object r = option_value(a);
  assert_value(self, core::truth(r));
  py::object first = arg(self, 0);
  py::object count = arg(self, 1);
  // A computed first argument with a constant count has no generator and is no error. With any
  // other count the assertion below fails.
  if (!is_column(first) && is_value(count)) return py::dict();
  rule_assert(is_column(first));
  rule_assert(is_value(count) && !count.attr("value").is_none());
  py::object c = first.attr("column_name");
  int64_t n = as_int64(count.attr("value"));
  if (!core::truth(a["inverse"])) {
    if (static_cast<int64_t>(py::len(r)) != n) raise_generation(lengths_message(self, c, {py::int_(n)}, r));
    // The mirror image of Right: the value comes first and one to four random characters follow,
    // drawn anew on each call.
    return one(c, maker([r](py::object) {
                 int64_t k = randint(1, 5);
                 return join({r, random_str(k)});
               }));
  }
  return one(c, breaking_maker(
                    r, [n](int64_t k) { return n + k; },
                    [n](const py::str& t) -> py::object {
                      // Agrees with left_slice. A slice ending at a negative n would cut
                      // characters off the end instead of selecting none.
                      if (n < 0) return py::str("");
                      return t[py::slice(0, n, 1)];
                    }));
}

// Where a text of `length` characters puts the characters that text[s:e] selects: the first
// position, when they are exactly `wanted` many.
std::optional<int64_t> slice_start(int64_t s, int64_t e, int64_t length, int64_t wanted) {
  // Resolves the bounds as Python does for a text of this length: negative ones count from the end
  // and stop at 0, others stop at the length. For s = -3, e = -1 and length 4, start is 1 and stop
  // is 3, two characters beginning at position 1.
  int64_t start = s < 0 ? std::max<int64_t>(length + s, 0) : std::min(s, length);
  int64_t stop = e < 0 ? std::max<int64_t>(length + e, 0) : std::min(e, length);
  if (std::max<int64_t>(stop - start, 0) != wanted) return std::nullopt;
  return start;
}

py::object substring_augment(py::object self, const Bound& a) {
  py::object r = option_value(a);
  rule_assert(core::truth(r));
  py::object c = column_name_of_first(self);
  py::object start = arg(self, 1);
  py::object end = arg(self, 2);
  rule_assert(is_value(start) && !start.attr("value").is_none());
  rule_assert(is_value(end) && !end.attr("value").is_none());
  int64_t s = as_int64(start.attr("value"));
  int64_t e = as_int64(end.attr("value"));
  if (core::truth(a["inverse"])) {
    // For non-negative bounds the length s + e + k reaches past both. With negative bounds it may
    // be zero or less, which gives the empty text; its selection is empty and so differs from the
    // required value.
    return one(c, breaking_maker(
                      r, [s, e](int64_t k) { return s + e + k; },
                      [s, e](const py::str& t) -> py::object { return t[py::slice(s, e, 1)]; }));
  }
  int64_t wanted = static_cast<int64_t>(py::len(r));
  if (s >= 0 && e >= 0) {
    // With two non-negative bounds the width is fixed: 1 and 3 select two characters, so "abc" is
    // refused.
    if (wanted != e - s) raise_generation(lengths_message(self, c, {py::int_(s), py::int_(e)}, r));
    return one(c, maker([s, r](py::object) {
                 // Exactly s characters in front put the value at position s. What follows lies
                 // beyond the exclusive end and may have any length.
                 py::str prefix = random_str(s);
                 int64_t k = randint(1, 5);
                 return join({prefix, r, random_str(k)});
               }));
  }
  // Positions counted from the end: the shortest text whose selection holds exactly the value.
  int64_t bound = std::abs(s) + std::abs(e) + wanted;
  // For s = -3, e = -1 and "ab", length 2 selects one character and length 3 selects two, so the
  // text is the value plus one more. A start from the front with an end from the back needs the
  // most room: s = 1, e = -1 and two characters fit first at length 4, which is exactly the bound.
  for (int64_t length = wanted; length <= bound; ++length) {
    auto p = slice_start(s, e, length, wanted);
    if (!p) continue;
    int64_t before = *p;
    int64_t after = length - *p - wanted;
    // Only the characters are drawn anew. Both lengths stay fixed, because a longer or shorter
    // text would move the positions counted from its end.
    return one(c, maker([before, after, r](py::object) {
                 return join({random_str(before), r, random_str(after)});
               }));
  }
  // Reached when no length fits: -2 and -1 select at most one character, so a value of two is
  // impossible.
  raise_generation(lengths_message(self, c, {py::int_(s), py::int_(e)}, r));
}

// --- date functions -------------------------------------------------------------------------------

py::object sql_interval_to_pd(const Bound& a) {
  core::check_arg(a["sql_interval"], "sql_interval", PyType::Str);
  // Keys are in lower case to match the lowered input. Case matters in the results: "m" gives "M"
  // for months, while "mi" and "n" give "m" for minutes. "y" stands for days, not years.
  static const std::pair<const char*, const char*> kParts[] = {
      {"year", "Y"},   {"yyyy", "Y"},   {"yy", "Y"},     {"month", "M"}, {"mm", "M"},
      {"m", "M"},      {"day", "D"},    {"dy", "D"},     {"y", "D"},     {"week", "W"},
      {"ww", "W"},     {"wk", "W"},     {"hour", "h"},   {"hh", "h"},    {"minute", "m"},
      {"mi", "m"},     {"n", "m"},      {"second", "s"}, {"ss", "s"},    {"s", "s"},
      {"millisecond", "ms"}, {"ms", "ms"}};
  py::str lowered = a["sql_interval"].attr("lower")();
  for (const auto& part : kParts) {
    if (lowered.equal(py::str(part.first))) return py::str(part.second);
  }
  core::raise(PyExc_ValueError,
              join({py::str("Given sql_interval="), lowered, py::str(" not recognized")}));
}

// Reads the constant text that validate_args requires as first argument. Callers resolve the unit
// first, so an unknown interval fails before either date is rendered or evaluated.
py::object date_unit(py::handle self) {
  return self.attr("_sql_interval_to_pd")(arg(self, 0).attr("value"));
}

py::object date_difference_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object unit = date_unit(self);
  py::str start = pd_of(arg(self, 1), a["df_name"]);
  py::str end = pd_of(arg(self, 2), a["df_name"]);
  // The arguments come as unit, start, end, and the difference is end minus start, so it is
  // positive when the third argument is the later date.
  return join({py::str("(pd.to_datetime("), end, py::str(") - pd.to_datetime("), start,
               py::str(")).astype('timedelta64["), unit, py::str("]')")});
}

py::object date_difference_eval(py::object self, const Bound& a) {
  py::object unit = date_unit(self);
  py::object start = pd::to_datetime(arg(self, 1).attr("_evaluate")(a["df"]));
  py::object end = pd::to_datetime(arg(self, 2).attr("_evaluate")(a["df"]));
  py::object diff = core::steal(PyNumber_Subtract(end.ptr(), start.ptr()));
  return diff.attr("astype")(join({py::str("timedelta64["), unit, py::str("]")}));
}

py::object is_date_eval(py::object self, const Bound& a) {
  py::kwargs kw;
  // Unreadable dates become missing values instead of raising. Cells that were already missing
  // look the same afterwards and so count as no date.
  kw["errors"] = "coerce";
  py::object parsed = pd::to_datetime(arg(self, 0).attr("_evaluate")(a["df"]), kw);
  py::object missing = parsed.attr("isna")();
  return core::steal(PyNumber_Invert(missing.ptr()));
}

// --- concatenation and arithmetic -----------------------------------------------------------------

py::object concatenate_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::list parts;
  for (py::handle r : self.attr("arguments")) {
    parts.append(join({pd_of(r, a["df_name"]), py::str(".astype(str)")}));
  }
  return join({py::str("("), join_with(" + ", parts), py::str(")")});
}

// Values combined left to right with `op`; no operand evaluates as the text "()" does.
py::object fold(py::handle self, py::handle df, PyObject* (*op)(PyObject*, PyObject*),
                bool as_text_columns = false, bool all_as_text = false) {
  // Stays a null handle until the first operand, which is taken over unchanged. No neutral start
  // value is needed, and a single operand comes back without `op` being called.
  py::object acc;
  for (py::handle r : self.attr("arguments")) {
    py::object v = all_as_text ? text_argument(r, df) : py::object(r.attr("_evaluate")(df));
    // With `as_text_columns` only direct columns are cast and constants keep their type, so a
    // numeric column can be joined to a text constant. operation_pd casts the same operands.
    if (all_as_text || (as_text_columns && is_column(r))) v = v.attr("astype")(str_type());
    acc = acc ? core::steal(op(acc.ptr(), v.ptr())) : v;
  }
  if (!acc) return py::tuple();
  return acc;
}

// One text constant among the direct arguments makes the whole sum a joining of texts. Constants
// inside nested rules are not looked at. Rendering and evaluation both ask this function, so they
// agree on the mode.
bool sum_text_mode(py::handle self) {
  for (py::handle r : self.attr("arguments")) {
    if (is_value(r) && is_text(r.attr("value"))) return true;
  }
  return false;
}

py::object operation_pd(py::object self, const Bound& a, const char* sep, bool text_mode) {
  check_df_name(a["df_name"]);
  py::list parts;
  for (py::handle r : self.attr("arguments")) {
    py::str t = pd_of(r, a["df_name"]);
    if (text_mode && is_column(r)) t = join({t, py::str(".astype(str)")});
    parts.append(t);
  }
  // The brackets keep the grouping of nested operations: a product of (A + B) and C stays ((A + B)
  // * C).
  return join({py::str("("), join_with(sep, parts), py::str(")")});
}

// Writes the infix form, such as (A + B), in place of the call form inherited from Function. The
// symbol is read from the instance, so a subclass has to supply `operator`.
py::object operation_sql(py::object self, const Bound&) {
  py::list parts;
  for (py::handle r : self.attr("arguments")) parts.append(sql_of(r));
  py::str sep = join({py::str(" "), self.attr("operator"), py::str(" ")});
  return join({py::str("("), sep.attr("join")(parts), py::str(")")});
}

py::object operator_table(py::object cls, bool by_name) {
  py::dict out;
  for (py::handle c : uses().get_all_subclasses(cls)) {
    py::object name = c.attr("func_name");
    py::object op = c.attr("operator");
    if (by_name) {
      out[name] = op;
    } else {
      // The symbol is the key here, so if two classes shared one, the later class would replace
      // the earlier.
      out[op] = name;
    }
  }
  return out;
}

// The getter behind properties that concrete classes replace with a plain text attribute. Reading
// one on an instance of a class that has not done so raises NotImplementedError.
py::object raise_abstract(py::object) { core::raise_not_implemented(); }

}  // namespace

PYBIND11_MODULE(function, m) {
  // Comes first because the class built next already needs the imported GenericRule as its base.
  uses();
  text_uses();
  m.attr("logger") = uses().get_logger("orvane.metadata.rules.function");

  core::ClassBuilder fn(m, "Function", {uses().generic_rule}, "A function applied to rules.");
  fn.def_property("func_name", raise_abstract)
      .def("__init__", {Param("arguments")}, function_init)
      .def_classmethod("from_name", {Param("func_name"), Param("arguments")},
                       [](py::object cls, const Bound& a) -> py::object {
                         core::check_arg(a["func_name"], "func_name", PyType::Str);
                         core::check_arg(a["arguments"], "arguments", PyType::List);
                         // Goes through `cls`, so a subclass that overrides from_func_name changes
                         // this entry point too.
                         return cls.attr("from_func_name")(a["func_name"], a["arguments"]);
                       })
      .def_classmethod("from_func_name", {Param("func_name"), Param("arguments")}, from_func_name)
      .def_raw("__repr__", function_repr)
      .def("validate_args", {Param("arguments")},
           [](py::object, const Bound& a) { validate_list(a["arguments"]); })
      .def("get_children", {}, function_children)
      .def("to_sql_str", {}, function_sql);
  // The finished class is the base of those below, so it has to exist before any of them is built.
  py::object function_cls = fn.finish();

  // Length, Upper, Lower: one argument, a suffix of the text accessor.
  struct Unary {
    // `sql` names the function both in lookups and in SQL. `suffix` and `method` express the same
    // operation for the generated text and for evaluation, and must be changed together.
    const char* name;
    const char* sql;
    const char* suffix;
    const char* method;
  };
  for (const Unary& u : {Unary{"Length", "LEN", ".astype(str).str.len()", "len"},
                         Unary{"Upper", "UPPER", ".astype(str).str.upper()", "upper"},
                         Unary{"Lower", "LOWER", ".astype(str).str.lower()", "lower"}}) {
    core::ClassBuilder b(m, u.name, {function_cls});
    std::string suffix = u.suffix;
    std::string method = u.method;
    b.attr("func_name", py::str(u.sql))
        .def("to_pd_str", {Param("df_name")},
             [suffix](py::object self, const Bound& a) {
               check_df_name(a["df_name"]);
               return join({pd_of(arg(self, 0), a["df_name"]), py::str(suffix)});
             })
        .def("validate_args", {Param("arguments")}, validate_count(1))
        .def("_evaluate", {Param("df")}, [method](py::object self, const Bound& a) -> py::object {
          py::object v = text_argument(arg(self, 0), a["df"]);
          return v.attr("astype")(str_type()).attr("str").attr(method.c_str())();
        });
    if (std::string(u.name) == "Length") {
      def_with_options(b, "get_augment_func", {Param("inverse")}, length_augment);
    } else if (std::string(u.name) == "Upper") {
      def_with_options(b, "get_augment_func", {Param("inverse")}, case_augment<true>);
    } else {
      def_with_options(b, "get_augment_func", {Param("inverse")}, case_augment<false>);
    }
    b.finish();
  }

  // Right's generator captures a copy of this reference while it is still empty, and it is filled
  // once Sum exists. This relies on copies sharing one target.
  core::ClassRef sum_ref;
  core::ClassBuilder right(m, "Right", {function_cls});
  const core::ClassRef right_ref = right.ref();
  right.attr("func_name", py::str("RIGHT"))
      .def("to_pd_str", {Param("df_name")}, sliced_pd<right_slice>)
      .def("validate_args", {Param("arguments")}, validate_count(2, [](const py::list& args) {
             // The count test has run before, so index 1 exists. Left makes no such demand when it
             // is built; its generator checks for a constant count instead.
             rule_assert(is_value(args[1]));
           }))
      .def("_evaluate", {Param("df")}, sliced_eval<right_slice>);
  def_with_options(right, "get_augment_func", {Param("inverse")},
                   [right_ref, sum_ref](py::object self, const Bound& a) {
                     return right_augment(self, a, right_ref, sum_ref);
                   });
  right.finish();

  core::ClassBuilder left(m, "Left", {function_cls});
  left.attr("func_name", py::str("LEFT"))
      .def("to_pd_str", {Param("df_name")}, sliced_pd<left_slice>)
      .def("validate_args", {Param("arguments")}, validate_count(2))
      .def("_evaluate", {Param("df")}, sliced_eval<left_slice>);
  def_with_options(left, "get_augment_func", {Param("inverse")}, left_augment);
  left.finish();

  core::ClassBuilder substring(m, "Substring", {function_cls});
  substring.attr("func_name", py::str("SUBSTRING"))
      .def("to_pd_str", {Param("df_name")}, substring_pd)
      .def("validate_args", {Param("arguments")}, validate_count(3))
      .def("to_sql_str", {}, substring_sql)
      .def("_evaluate", {Param("df")}, substring_eval);
  def_with_options(substring, "get_augment_func", {Param("inverse")}, substring_augment);
  substring.finish();

  core::ClassBuilder date_difference(m, "DateDifference", {function_cls});
  date_difference.attr("func_name", py::str("DATEDIFF"))
      .def("to_pd_str", {Param("df_name")}, date_difference_pd)
      .def("validate_args", {Param("arguments")}, validate_count(3, [](const py::list& args) {
             // date_unit reads the value of this argument as text, so anything but a text constant
             // is refused when the rule is built.
             rule_assert(is_value(args[0]) && is_text(args[0].attr("value")));
           }))
      .def_staticmethod("_sql_interval_to_pd", {Param("sql_interval")}, sql_interval_to_pd)
      .def("_evaluate", {Param("df")}, date_difference_eval);
  date_difference.finish();

  core::ClassBuilder is_date(m, "IsDate", {function_cls});
  is_date.attr("func_name", py::str("IS_DATE"))
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) {
        check_df_name(a["df_name"]);
        // Mirrors is_date_eval: coerce unreadable dates to missing, then invert the missing mask.
        return join({py::str("(~pd.to_datetime("), pd_of(arg(self, 0), a["df_name"]),
                     py::str(", errors='coerce').isna())")});
      })
      .def("validate_args", {Param("arguments")}, validate_count(1))
      .def("_evaluate", {Param("df")}, is_date_eval);
  is_date.finish();

  core::ClassBuilder concatenate(m, "Concatenate", {function_cls});
  concatenate.attr("func_name", py::str("CONCAT"))
      .def("to_pd_str", {Param("df_name")}, concatenate_pd)
      .def("validate_args", {Param("arguments")},
           [](py::object, const Bound& a) { validate_list(a["arguments"]); })
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound& a) {
        // Every operand is cast to text and constants are first spread over the rows, so numbers
        // are joined and not added.
        return fold(self, a["df"], PyNumber_Add, false, /*all_as_text=*/true);
      });
  concatenate.finish();

  core::ClassBuilder operation(m, "Operation", {function_cls}, "An arithmetic operation.");
  operation.def_property("operator", raise_abstract)
      .def_classmethod("name_to_operator", {},
                       [](py::object cls, const Bound&) { return operator_table(cls, true); })
      .def_classmethod("operator_to_name", {},
                       [](py::object cls, const Bound&) { return operator_table(cls, false); })
      .def("to_sql_str", {}, operation_sql);
  py::object operation_cls = operation.finish();

  struct Op {
    const char* name;
    const char* sql;
    const char* symbol;
    PyObject* (*apply)(PyObject*, PyObject*);
    // True for operations that take exactly two operands. The others accept a list of any length,
    // folded from left to right.
    bool two;
  };
  for (const Op& o : {Op{"Sum", "SUM", "+", PyNumber_Add, false},
                      Op{"Prod", "PROD", "*", PyNumber_Multiply, false},
                      Op{"Minus", "MINUS", "-", PyNumber_Subtract, true},
                      Op{"Div", "DIV", "/", PyNumber_TrueDivide, true}}) {
    core::ClassBuilder b(m, o.name, {operation_cls});
    bool is_sum = std::string(o.name) == "Sum";
    std::string sep = std::string(" ") + o.symbol + " ";
    auto apply = o.apply;
    b.attr("func_name", py::str(o.sql)).attr("operator", py::str(o.symbol));
    // Without this override the list check inherited from Function applies, which sets no count.
    if (o.two) b.def("validate_args", {Param("arguments")}, validate_count(2));
    b.def("to_pd_str", {Param("df_name")},
          [sep, is_sum](py::object self, const Bound& a) {
            // The mode is worked out on each call from the current arguments. It is limited to
            // Sum, as adding is the operation that joins texts.
            return operation_pd(self, a, sep.c_str(), is_sum && sum_text_mode(self));
          })
        .def("_evaluate", {Param("df")}, [apply, is_sum](py::object self, const Bound& a) {
          return fold(self, a["df"], apply, is_sum && sum_text_mode(self));
        });
    py::object cls = b.finish();
    // Completes the reference Right holds, after which its generator can recognise a sum as first
    // argument.
    if (is_sum) sum_ref.set(cls);
  }

  // Exposes the text generator at module level. A length beyond 64 bits raises OverflowError, and
  // zero or less gives the empty text.
  m.def("_generate_random_str", [](py::object length) {
    core::check_arg(length, "length", PyType::Int);
    return random_str(as_int64(length));
  }, py::arg("length"));
}

}  // namespace orvane::metadata::rules::function
