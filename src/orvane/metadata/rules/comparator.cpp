// The comparisons of the rule language: `Equals`, `GreaterThan`, `LowerThan`, `ValueRange` and
// `IsIn` on the bases `ComparatorOneToOne` and `ComparatorOneToMany`, with their texts, evaluation
// on a frame and value generators, and the random helpers `add_random` and `random_between`.
// Python-level classes on `GenericRule`.
//
// The value makers keep what they promise: a maker for a rule that must hold gives values under
// which it holds (strict bounds are never met, inclusive range edges are honoured), an inverse
// maker gives values under which it fails, of the type of the value it is compared with.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::comparator {
namespace {

constexpr const char* kExceptions = "orvane.metadata.rules.exceptions";

// What this module uses from other modules: the function base, the conjunction, the leaves; their
// modules are imported when it loads.
struct Uses {
  py::object function = core::use("orvane.metadata.rules.function", "Function");
  py::object conjunction = core::use("orvane.metadata.rules.logic", "And");
  py::object generic_rule = core::use("orvane.metadata.rules.node", "GenericRule");
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object value = core::use("orvane.metadata.rules.node", "Value");
  py::object generation_error = core::use(kExceptions, "GenerationError");
  py::object timedelta = core::use("pandas", "Timedelta");
  py::object datetime = core::use("datetime", "datetime");
};
const Uses& uses() { return core::loaded<Uses>(); }
bool is_rule(py::handle r) { return py::isinstance(r, uses().generic_rule); }
bool is_column(py::handle r) { return py::isinstance(r, uses().column); }
bool is_value(py::handle r) { return py::isinstance(r, uses().value); }
bool is_function(py::handle r) { return py::isinstance(r, uses().function); }

// The zone of a series of zone-aware date-times; nothing for any other value.
py::object zone_of(py::handle v) {
  if (!pd::is_series(v) || pd::dtype_kind(v) != 'M') return py::object();
  py::object tz = py::getattr(v.attr("dtype"), "tz", py::none());
  return tz.is_none() ? py::object() : tz;
}

bool naive_date_time(py::handle v) { return py::isinstance(v, uses().datetime) && v.attr("tzinfo").is_none(); }

// A naive date-time compared with zone-aware ones, which pandas refuses, is read as a wall time
// of their zone, as the metadata reads a zoned column: a time the zone skips is the first time
// after the gap, a time it shows twice its first showing.
py::object in_zone_of(py::handle stamp, py::handle zone) {
  py::list one;
  one.append(stamp);
  return pd::localized(pd::series(pd::pandas().attr("to_datetime")(one)), zone).attr("iloc")[py::int_(0)];
}

py::object compare(py::handle a, py::handle b, int op) {
  if (py::object zone = zone_of(a); zone && naive_date_time(b)) {
    return core::steal(PyObject_RichCompare(a.ptr(), in_zone_of(b, zone).ptr(), op));
  }
  if (py::object zone = zone_of(b); zone && naive_date_time(a)) {
    return core::steal(PyObject_RichCompare(in_zone_of(a, zone).ptr(), b.ptr(), op));
  }
  return core::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

[[noreturn]] void raise_generation(py::handle rule, const char* why) {
  core::raise(uses().generation_error,
              join({py::repr(rule), py::str(why)}));
}

// A constant that is a number in the comparators' sense (a truth value counts as an integer).
bool number_constant(py::handle rule) { return is_value(rule) && is_number(rule.attr("value")); }
bool none_constant(py::handle rule) { return is_value(rule) && rule.attr("value").is_none(); }

// --- random helpers ---------------------------------------------------------------------------

// x % 1 == 0, with Python's (or the value's own) remainder and equality.
bool integral(py::handle x) {
  py::object r = core::steal(PyNumber_Remainder(x.ptr(), py::int_(1).ptr()));
  return core::truth(compare(r, py::int_(0), Py_EQ));
}

double uniform01() { return numpy_random().attr("rand")().cast<double>(); }

py::object add_random(py::handle x) {
  bool whole = integral(x);
  py::object a = core::steal(PyNumber_Absolute(x.ptr()));
  py::object p = core::steal(PyNumber_Multiply(a.ptr(), py::float_(uniform01()).ptr()));
  if (whole) return core::steal(PyNumber_Long(p.ptr()));
  return p;
}

py::object random_between(py::handle start, py::handle end) {
  if (integral(start) && integral(end)) {
    py::object lo = core::steal(PyNumber_Long(start.ptr()));
    py::object hi = core::steal(PyNumber_Long(end.ptr()));
    return py::int_(numpy_random().attr("randint")(lo, hi));
  }
  return py::float_(numpy_random().attr("uniform")(start, end));
}

// --- values beyond a bound ----------------------------------------------------------------------

bool int_like(py::handle v) { return PyLong_Check(v.ptr()) || PyIndex_Check(v.ptr()); }

// A number above (`greater`) or below `b`, strictly or not; nothing when none exists (NaN, or
// beyond an infinite bound).  Whole bounds move by whole amounts, as add_random draws them.
std::optional<py::object> number_beyond(py::handle b, bool greater, bool strict) {
  if (int_like(b) && !is_float(b)) {
    py::object i = core::steal(PyNumber_Index(b.ptr()));
    py::object delta = core::steal(PyNumber_Add(add_random(i).ptr(), py::int_(strict ? 1 : 0).ptr()));
    return core::steal(greater ? PyNumber_Add(i.ptr(), delta.ptr()) : PyNumber_Subtract(i.ptr(), delta.ptr()));
  }
  double x = PyFloat_AsDouble(b.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(x)) return std::nullopt;
  if (std::isinf(x)) {
    if (greater == (x > 0)) return strict ? std::nullopt : std::optional<py::object>(py::float_(x));
    return py::float_(0.0);
  }
  double a = std::fabs(x);
  double step = std::floor(a) == a ? std::floor(a * uniform01()) + (strict ? 1.0 : 0.0) : a * uniform01();
  double r = greater ? x + step : x - step;
  double toward = greater ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  if (strict && r == x) r = std::nextafter(x, toward);
  bool ok = greater ? (strict ? r > x : r >= x) : (strict ? r < x : r <= x);
  if (!ok) return std::nullopt;
  return py::float_(r);
}

// The same for any constant a function may be asked for: texts (a longer text is greater, a
// proper prefix smaller) and time stamps move too; other values are handed on as they are.
std::optional<py::object> constant_beyond(py::handle c, bool greater, bool strict) {
  if (is_number(c) || (int_like(c) && !is_text(c))) return number_beyond(c, greater, strict);
  if (is_text(c)) {
    if (!strict) return py::reinterpret_borrow<py::object>(c);
    if (greater) return join({c, py::str("0")});
    Py_ssize_t n = py::len(c);
    if (n == 0) return std::nullopt;
    return py::object(c[py::slice(0, n - 1, 1)]);
  }
  if (is_timestamp(c)) {
    if (!strict) return py::reinterpret_borrow<py::object>(c);
    py::object days = uses().timedelta(
        py::arg("days") = 1 + numpy_random().attr("randint")(0, 30).cast<int64_t>());
    return core::steal(greater ? PyNumber_Add(c.ptr(), days.ptr()) : PyNumber_Subtract(c.ptr(), days.ptr()));
  }
  return py::reinterpret_borrow<py::object>(c);
}

// A non-missing value of the column's kind, for a column that must not equal the null constant.
py::object present_value(py::handle column) {
  py::object meta = py::getattr(column, "meta", py::none());
  if (!meta.is_none() && py::hasattr(meta, "dtype")) {
    try {
      char kind = pd::numpy().attr("dtype")(meta.attr("dtype")).attr("kind").cast<std::string>()[0];
      if (kind == 'i' || kind == 'u') return py::int_(0);
      if (kind == 'f') return py::float_(0.0);
      if (kind == 'b') return py::bool_(false);
      if (kind == 'M') return timestamp_type()(0);
    } catch (py::error_already_set&) {
      // A dtype text NumPy does not know: fall back to a text.
    }
  }
  return py::str("NA");
}

// A value unequal to `v` and of its type: the inverse of an equality.
py::object different_from(py::handle v, py::handle column) {
  if (v.is_none()) return present_value(column);
  if (PyBool_Check(v.ptr())) return py::bool_(!core::truth(v));
  if (is_float(v)) {
    double x = PyFloat_AsDouble(v.ptr());
    if (std::isnan(x)) return py::float_(0.0);  // NaN equals nothing
    return *number_beyond(v, !(std::isinf(x) && x > 0), true);
  }
  if (int_like(v) && !is_text(v)) return *number_beyond(v, true, true);
  if (is_text(v)) {
    py::str na("NA");
    if (!na.equal(v)) return na;
    return join({na, py::str("_")});
  }
  if (is_timestamp(v)) return *constant_beyond(v, true, true);
  return py::str("NA");
}

// --- bases ------------------------------------------------------------------------------------

// The operands of both bases (v2 a rule, or a list of rules), which the concrete comparators
// extend.
const core::Params& operand_params() {
  static const core::Params p{Param("v1"), Param("v2")};
  return p;
}

[[noreturn]] void raise_not_rule(const char* which, py::handle v) {
  core::raise(PyExc_ValueError,
              join({py::str(core::format("Given values must be GenericRules, given %s=", which)),
                    py::str(v), py::str(" has type "), v.get_type().attr("__name__"), py::str(".")}));
}

void one_to_one_init(py::object self, const Bound& a) {
  if (!is_rule(a["v1"])) raise_not_rule("v1", a["v1"]);
  if (!is_rule(a["v2"])) raise_not_rule("v2", a["v2"]);
  self.attr("v1") = a["v1"];
  self.attr("v2") = a["v2"];
  a.super().attr("__init__")();
}

void one_to_many_init(py::object self, const Bound& a) {
  core::check_arg(a["v2"], "v2", PyType::List);
  if (!is_rule(a["v1"])) raise_not_rule("v1", a["v1"]);
  bool all_rules = true;
  for (py::handle item : a["v2"]) all_rules = is_rule(item) && all_rules;
  if (!all_rules) {
    core::raise(PyExc_ValueError,
                join({py::str("Given values of v2 must be List[GenericRule], given v2="), py::str(a["v2"])}));
  }
  self.attr("v1") = a["v1"];
  self.attr("v2") = a["v2"];
  a.super().attr("__init__")();
}

py::object comparator_repr(py::object self) {
  return join({self.attr("__class__").attr("__name__"), py::str("("), py::str(self.attr("v1")),
               py::str(", "), py::str(self.attr("v2")), py::str(")")});
}

py::object one_to_one_children(py::object self, const Bound&) {
  py::object out = self.attr("v1").attr("get_children")();
  out.attr("extend")(self.attr("v2").attr("get_children")());
  return out;
}

py::object one_to_many_children(py::object self, const Bound&) {
  py::object out = self.attr("v1").attr("get_children")();
  py::list rest;
  for (py::handle item : self.attr("v2")) {
    for (py::handle leaf : item.attr("get_children")()) rest.append(leaf);
  }
  out.attr("extend")(rest);
  return out;
}

py::dict one(py::handle key, py::object maker_fn) {
  py::dict out;
  out[key] = maker_fn;
  return out;
}

// --- Equals -----------------------------------------------------------------------------------

// The operand compared with a null constant, if one side is that constant: equality with a
// missing value is a null test.
py::object null_tested(py::handle self) {
  if (none_constant(self.attr("v2"))) return self.attr("v1");
  if (none_constant(self.attr("v1"))) return self.attr("v2");
  return py::object();
}

py::object equals_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object tested = null_tested(self);
  if (tested) return join({py::str("("), pd_of(tested, a["df_name"]), py::str(".isna())")});
  py::str t1 = pd_of(self.attr("v1"), a["df_name"]);
  return join({py::str("("), t1, py::str(" == "), pd_of(self.attr("v2"), a["df_name"]), py::str(")")});
}

py::object equals_sql(py::object self, const Bound&) {
  py::object tested = null_tested(self);
  if (tested) return join({py::str("("), sql_of(tested), py::str(" IS NULL)")});
  py::str s1 = sql_of(self.attr("v1"));
  return join({py::str("("), s1, py::str(" = "), sql_of(self.attr("v2")), py::str(")")});
}

py::object is_missing(py::object v) {
  if (pd::is_series(v)) return v.attr("isna")();
  return py::bool_(core::truth(pd::pandas().attr("isna")(v)));
}

py::object equals_evaluate(py::object self, const Bound& a) {
  py::object tested = null_tested(self);
  if (tested) return is_missing(tested.attr("_evaluate")(a["df"]));
  py::object x = self.attr("v1").attr("_evaluate")(a["df"]);
  return compare(x, self.attr("v2").attr("_evaluate")(a["df"]), Py_EQ);
}

// A maker of the constant, or under `inverse` of values unequal to it.
py::object constant_maker(py::handle rule, py::handle column, py::object value, bool inverse) {
  if (!inverse) {
    if (is_float(value) && std::isnan(PyFloat_AsDouble(value.ptr()))) {
      raise_generation(rule, " can never hold: NaN equals nothing");
    }
    return maker([value](py::object) { return value; });
  }
  py::object col = py::reinterpret_borrow<py::object>(column);
  return maker([value, col](py::object) { return different_from(value, col); });
}

py::object equals_augment(py::object self, const Bound& a) {
  bool inverse = core::truth(a["inverse"]);
  py::object v1 = self.attr("v1");
  py::object v2 = self.attr("v2");
  if (is_column(v1) && is_value(v2)) {
    return one(v1.attr("column_name"), constant_maker(self, v1, v2.attr("value"), inverse));
  }
  if (is_value(v1) && is_column(v2)) {
    return one(v2.attr("column_name"), constant_maker(self, v2, v1.attr("value"), inverse));
  }
  if (is_column(v1) && is_column(v2)) {
    py::object source = v2.attr("column_name");
    py::object target = v1;
    return one(v1.attr("column_name"), maker(
                                           [source, target, inverse](py::object row) -> py::object {
                                             py::object w = row[source];
                                             return inverse ? different_from(w, target) : w;
                                           },
                                           "row"));
  }
  if (is_function(v1) && is_value(v2)) {
    return checked_mapping(v1.attr("get_augment_func")(py::arg("inverse") = a["inverse"],
                                                       py::arg("value") = v2.attr("value")));
  }
  return py::dict();
}

// --- GreaterThan, LowerThan -------------------------------------------------------------------

void order_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(operand_params()));
  self.attr("inclusive") = a["inclusive"];
}

// v1 > v2 (or >=); under `inverse` its failure, v1 <= v2 (or <).  The first operand is moved
// above the second, or the second below the first, never onto a strict bound.
py::object greater_augment(py::object self, const Bound& a) {
  bool inverse = core::truth(a["inverse"]);
  bool inclusive = core::truth(self.attr("inclusive"));
  bool strict = inverse ? inclusive : !inclusive;
  py::object v1 = self.attr("v1");
  py::object v2 = self.attr("v2");
  py::object rule = self;
  auto fixed = [&rule, strict](py::object b, bool greater) {
    auto x = number_beyond(b, greater, strict);
    if (!x) raise_generation(rule, " can never give the required result");
    py::object value = *x;
    // Redrawn at every call; the first draw has shown that one exists.
    return maker([b, greater, strict, value](py::object) -> py::object {
      auto y = number_beyond(b, greater, strict);
      return y ? *y : value;
    });
  };
  if (is_column(v1) && number_constant(v2)) return one(v1.attr("column_name"), fixed(v2.attr("value"), !inverse));
  if (number_constant(v1) && is_column(v2)) return one(v2.attr("column_name"), fixed(v1.attr("value"), inverse));
  if (is_column(v1) && is_column(v2)) {
    py::object source = v2.attr("column_name");
    return one(v1.attr("column_name"), maker(
                                           [source, inverse, strict](py::object row) -> py::object {
                                             py::object w = row[source];
                                             auto x = number_beyond(w, !inverse, strict);
                                             return x ? *x : py::object(py::float_(std::nan("")));
                                           },
                                           "row"));
  }
  if (is_function(v1) && is_value(v2)) {
    auto wanted = constant_beyond(v2.attr("value"), !inverse, strict);
    if (!wanted) raise_generation(self, " can never give the required result");
    // The function generators read a false value as none given: a target of 0 is drawn again
    // while another target is possible.
    for (int attempt = 0; attempt < 32 && is_number(*wanted) && !core::truth(*wanted); ++attempt) {
      wanted = constant_beyond(v2.attr("value"), !inverse, strict);
    }
    return checked_mapping(
        v1.attr("get_augment_func")(py::arg("inverse") = false, py::arg("value") = *wanted));
  }
  return py::dict();
}

// --- ValueRange -------------------------------------------------------------------------------

void range_init(py::object self, const Bound& a, const core::ClassRef& lower_than) {
  core::check_arg(a["v2"], "v2", PyType::List);
  a.super().attr("__init__")(**a.kwargs(operand_params()));
  size_t n = py::len(a["v2"]);
  if (n != 2) {
    core::raise_value_error("ValueRange must be initialized with two values for v2, given " +
                            std::to_string(n));
  }
  self.attr("low_inclusive") = a["low_inclusive"];
  self.attr("high_inclusive") = a["high_inclusive"];
  py::list edges = a["v2"];
  py::list members;
  members.append(lower_than.get()(edges[0], a["v1"], py::arg("inclusive") = a["low_inclusive"]));
  members.append(lower_than.get()(a["v1"], edges[1], py::arg("inclusive") = a["high_inclusive"]));
  self.attr("_rule") = uses().conjunction(members);
}

py::object range_sql(py::object self, const Bound&) {
  if (core::truth(self.attr("low_inclusive")) && core::truth(self.attr("high_inclusive"))) {
    py::list edges = self.attr("v2");
    py::str s = sql_of(self.attr("v1"));
    py::str lo = sql_of(edges[0]);
    return join({s, py::str(" BETWEEN "), lo, py::str(" AND "), sql_of(edges[1])});
  }
  return self.attr("_rule").attr("to_sql_str")();
}

// Values inside the range honour both flags: integer edges give integers from the first value
// inside to the last, equal included edges give the edge itself; under `inverse`, a value below
// the low edge (below or onto it when that edge is excluded).
py::object range_augment(py::object self, const Bound& a) {
  py::object v1 = self.attr("v1");
  py::list edges = self.attr("v2");
  if (!is_column(v1) || !number_constant(edges[0]) || !number_constant(edges[1])) return py::dict();
  py::object low = edges[0].attr("value");
  py::object high = edges[1].attr("value");
  bool low_in = core::truth(self.attr("low_inclusive"));
  bool high_in = core::truth(self.attr("high_inclusive"));
  py::object key = v1.attr("column_name");
  if (core::truth(a["inverse"])) {
    if (!number_beyond(low, false, low_in)) raise_generation(self, " can never be broken below its low edge");
    return one(key, maker([low, low_in](py::object) { return *number_beyond(low, false, low_in); }));
  }
  if (!is_float(low) && !is_float(high)) {
    py::object lo = core::steal(PyNumber_Add(core::steal(PyNumber_Index(low.ptr())).ptr(), py::int_(low_in ? 0 : 1).ptr()));
    py::object hi = core::steal(PyNumber_Add(core::steal(PyNumber_Index(high.ptr())).ptr(), py::int_(high_in ? 1 : 0).ptr()));
    if (!core::truth(compare(lo, hi, Py_LT))) raise_generation(self, " can never hold: the range is empty");
    return one(key, maker([lo, hi](py::object) { return py::int_(numpy_random().attr("randint")(lo, hi)); }));
  }
  // The first and last floats inside the range: an excluded edge moves to its neighbour, so a
  // draw needs no retry and edges without a float strictly between them are seen here.
  double lo = PyFloat_AsDouble(low.ptr());
  double hi = PyFloat_AsDouble(high.ptr());
  if (!low_in) lo = std::nextafter(lo, std::numeric_limits<double>::infinity());
  if (!high_in) hi = std::nextafter(hi, -std::numeric_limits<double>::infinity());
  if (std::isnan(lo) || std::isnan(hi) || lo > hi) raise_generation(self, " can never hold: the range is empty");
  return one(key, maker([lo, hi](py::object) {
               if (lo == hi) return py::float_(lo);
               double x = numpy_random().attr("uniform")(lo, hi).cast<double>();
               return py::float_(std::min(std::max(x, lo), hi));
             }));
}

// --- IsIn -------------------------------------------------------------------------------------

struct Members {
  py::list texts;   // item texts other than the null constant
  bool has_null = false;
};

template <class Text>
Members member_texts(py::handle self, Text text) {
  Members out;
  for (py::handle item : self.attr("v2")) {
    py::str t = text(item);
    if (none_constant(item)) {
      out.has_null = true;
    } else {
      out.texts.append(t);
    }
  }
  return out;
}

// A null constant among the items matches missing values: the list keeps the other items and
// the membership is joined with a null test.
py::object is_in_pd(py::object self, const Bound& a) {
  check_df_name(a["df_name"]);
  py::object df_name = a["df_name"];
  Members items = member_texts(self, [&](py::handle r) { return pd_of(r, df_name); });
  py::str t = pd_of(self.attr("v1"), df_name);
  py::str isna = join({t, py::str(".isna()")});
  if (items.has_null && py::len(items.texts) == 0) return join({py::str("("), isna, py::str(")")});
  py::str in = join({t, py::str(".apply(lambda x: x in ["), join_with(", ", items.texts), py::str("])")});
  if (items.has_null) return join({py::str("("), in, py::str(" | "), isna, py::str(")")});
  return join({py::str("("), in, py::str(")")});
}

py::object is_in_sql(py::object self, const Bound&) {
  Members items = member_texts(self, [](py::handle r) { return sql_of(r); });
  py::str s = sql_of(self.attr("v1"));
  py::str null_test = join({s, py::str(" IS NULL")});
  if (py::len(items.texts) == 0) {
    return items.has_null ? join({py::str("("), null_test, py::str(")")}) : py::str("(1 = 0)");
  }
  py::str in = join({s, py::str(" IN ("), join_with(", ", items.texts), py::str(")")});
  if (items.has_null) return join({py::str("("), in, py::str(" OR "), null_test, py::str(")")});
  return join({py::str("("), in, py::str(")")});
}

py::object is_in_evaluate(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object x = self.attr("v1").attr("_evaluate")(df);
  py::object zone = zone_of(x);
  py::list constants;
  py::list others;
  bool has_null = false;
  for (py::handle item : self.attr("v2")) {
    if (none_constant(item)) {
      has_null = true;
    } else if (is_value(item)) {
      // A NaN constant equals nothing (Series.isin would match it with missing values).
      py::object v = item.attr("value");
      if (zone && naive_date_time(v)) v = in_zone_of(v, zone);
      if (!(is_float(v) && std::isnan(PyFloat_AsDouble(v.ptr())))) constants.append(v);
    } else {
      others.append(item);
    }
  }
  bool series = pd::is_series(x);
  py::object mask = series ? py::object(x.attr("isin")(constants))
                           : py::object(py::bool_(PySequence_Contains(constants.ptr(), x.ptr()) == 1));
  if (has_null) mask = core::steal(PyNumber_Or(mask.ptr(), is_missing(x).ptr()));
  for (py::handle item : others) {
    py::object eq = compare(x, item.attr("_evaluate")(df), Py_EQ);
    mask = core::steal(PyNumber_Or(mask.ptr(), eq.ptr()));
  }
  return mask;
}

// Whether a made value is one of the listed constants (a missing value matches a null item).
bool listed(py::handle v, const py::list& values, bool has_null) {
  if (core::truth(pd::pandas().attr("isna")(v))) return has_null;
  int r = PySequence_Contains(values.ptr(), v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object is_in_augment(py::object self, const Bound& a) {
  py::object v1 = self.attr("v1");
  py::list values;
  py::list present;
  bool has_null = false;
  for (py::handle item : self.attr("v2")) {
    if (!is_value(item)) continue;
    values.append(item.attr("value"));
    if (item.attr("value").is_none()) {
      has_null = true;
    } else {
      present.append(item.attr("value"));
    }
  }
  if (!is_column(v1) || py::len(values) == 0) return py::dict();
  py::object key = v1.attr("column_name");
  if (!core::truth(a["inverse"])) {
    // The stored constant itself, drawn by position.
    int64_t n = static_cast<int64_t>(py::len(values));
    return one(key, maker([values, n](py::object) -> py::object {
                 return values[numpy_random().attr("randint")(0, n).cast<int64_t>()];
               }));
  }
  int64_t n = static_cast<int64_t>(py::len(values));
  py::object rule = self;
  return one(key, maker([values, present, has_null, n, v1, rule](py::object) -> py::object {
               for (int attempt = 0; attempt < 1000; ++attempt) {
                 py::object seed = values[numpy_random().attr("randint")(0, n).cast<int64_t>()];
                 py::object candidate = different_from(seed, v1);
                 if (!listed(candidate, present, has_null)) return candidate;
               }
               raise_generation(rule, " found no value outside its list");
             }));
}

}  // namespace

PYBIND11_MODULE(comparator, m) {
  uses();
  text_uses();

  core::ClassBuilder comparator(m, "Comparator", {uses().generic_rule}, "A comparison rule.");
  py::object comparator_cls = comparator.finish();

  core::ClassBuilder one_to_one(m, "ComparatorOneToOne", {comparator_cls});
  one_to_one.def("__init__", operand_params(), one_to_one_init)
      .def_raw("__repr__", comparator_repr)
      .def("get_children", {}, one_to_one_children);
  py::object one_to_one_cls = one_to_one.finish();

  core::ClassBuilder one_to_many(m, "ComparatorOneToMany", {comparator_cls});
  one_to_many.def("__init__", operand_params(), one_to_many_init)
      .def_raw("__repr__", comparator_repr)
      .def("get_children", {}, one_to_many_children);
  py::object one_to_many_cls = one_to_many.finish();

  core::ClassBuilder equals(m, "Equals", {one_to_one_cls},
                            "Asserts that two columns or values must be equal in generation.");
  equals.def("to_pd_str", {Param("df_name")}, equals_pd)
      .def("to_sql_str", {}, equals_sql)
      .def("_evaluate", {Param("df")}, equals_evaluate);
  def_with_options(equals, "get_augment_func", {Param("inverse")}, equals_augment);
  equals.finish();

  core::ClassRef greater_ref;
  core::ClassRef lower_ref;
  struct Order {
    const char* name;
    const char* doc;
    bool greater;
  };
  for (const Order& o : {Order{"GreaterThan", "Asserts that one column or value is greater than another", true},
                         Order{"LowerThan", "Asserts that one column or value is less than another", false}}) {
    core::ClassBuilder b(m, o.name, {one_to_one_cls}, o.doc);
    bool greater = o.greater;
    auto op = [greater](bool inclusive) {
      return greater ? (inclusive ? Py_GE : Py_GT) : (inclusive ? Py_LE : Py_LT);
    };
    auto sym = [greater](py::handle self) {
      bool inclusive = core::truth(self.attr("inclusive"));
      return py::str(greater ? (inclusive ? " >= " : " > ") : (inclusive ? " <= " : " < "));
    };
    b.def("__init__", operand_params().plus({Param("inclusive", py::bool_(false))}), order_init)
        .def("to_pd_str", {Param("df_name")},
             [sym](py::object self, const Bound& a) {
               check_df_name(a["df_name"]);
               py::str op_text = sym(self);
               py::str t1 = pd_of(self.attr("v1"), a["df_name"]);
               return join({py::str("("), t1, op_text, pd_of(self.attr("v2"), a["df_name"]), py::str(")")});
             })
        .def("to_sql_str", {},
             [sym](py::object self, const Bound&) {
               py::str op_text = sym(self);
               py::str s1 = sql_of(self.attr("v1"));
               return join({s1, op_text, sql_of(self.attr("v2"))});
             })
        .def("_evaluate", {Param("df")}, [op](py::object self, const Bound& a) {
          py::object x = self.attr("v1").attr("_evaluate")(a["df"]);
          py::object y = self.attr("v2").attr("_evaluate")(a["df"]);
          return compare(x, y, op(core::truth(self.attr("inclusive"))));
        });
    if (greater) {
      def_with_options(b, "get_augment_func", {Param("inverse")}, greater_augment);
      greater_ref.set(b.finish());
    } else {
      // a < b is b > a: the work goes to a GreaterThan over the swapped operands, same flag.
      def_with_options(b, "get_augment_func", {Param("inverse")},
                       [greater_ref](py::object self, const Bound& a) -> py::object {
                         py::object swapped = greater_ref.get()(self.attr("v2"), self.attr("v1"),
                                                                py::arg("inclusive") = self.attr("inclusive"));
                         py::dict kw = a.extra_kwargs();
                         kw["inverse"] = a["inverse"];
                         return swapped.attr("get_augment_func")(**kw);
                       });
      lower_ref.set(b.finish());
    }
  }

  core::ClassBuilder range(m, "ValueRange", {one_to_many_cls},
                           "Asserts that one column lies within some range of values");
  range.def("__init__",
            operand_params().plus({Param("low_inclusive", py::bool_(true)),
                                       Param("high_inclusive", py::bool_(true))}),
            [lower_ref](py::object self, const Bound& a) { range_init(self, a, lower_ref); })
      .def("to_pd_str", {Param("df_name")}, [](py::object self, const Bound& a) -> py::object {
        check_df_name(a["df_name"]);
        return self.attr("_rule").attr("to_pd_str")(py::arg("df_name") = a["df_name"]);
      })
      .def("to_sql_str", {}, range_sql)
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound& a) -> py::object {
        return self.attr("_rule").attr("_evaluate")(a["df"]);
      });
  def_with_options(range, "get_augment_func", {Param("inverse")}, range_augment);
  range.finish();

  core::ClassBuilder is_in(m, "IsIn", {one_to_many_cls},
                           "Asserts that one column must be equal to some selection of values");
  is_in.def("to_pd_str", {Param("df_name")}, is_in_pd)
      .def("to_sql_str", {}, is_in_sql)
      .def("_evaluate", {Param("df")}, is_in_evaluate);
  def_with_options(is_in, "get_augment_func", {Param("inverse")}, is_in_augment);
  is_in.finish();

  m.def("add_random", [](py::object x) { return add_random(x); }, py::arg("x"));
  m.def("random_between", [](py::object start, py::object end) { return random_between(start, end); },
        py::arg("start"), py::arg("end"));
  core::describe_functions(m);
}

}  // namespace orvane::metadata::rules::comparator
