// `ConditionalSampler`: a trained tabular synthesizer wrapped to give rows that follow marginal
// distributions, derived-column expressions and rule filters.  It asks the synthesizer for more
// rows than it needs and keeps those that match, in bounded trials sized from the last trial's
// acceptance rate; or it reshapes a real frame towards the marginals, real rows first.  A
// Python-level class on the synthesizer base.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include "core/args.h"
#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pymath.h"
#include "orvane/complex/conditional/rows.h"

namespace orvane::complex::conditional {
namespace {


struct Uses {
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  py::object set_step = core::use("orvane.common.summary", "set_step");
  py::object imputer = core::use("orvane.complex.ostrel", "DataImputer");
  py::object expression = core::use("orvane.metadata.rules.expression", "Expression");  // what expression_rules hold
  py::object marginals = core::use("orvane.metadata.rules.marginals", "Marginals");
  py::object true_rule = core::use("orvane.metadata.rules.marginals", "TrueRule");
  py::object conjunction = core::use("orvane.metadata.rules.logic", "And");
  py::object data_frame = core::use("pandas", "DataFrame");
  py::object concat = core::use("pandas", "concat");
  py::object real = core::use("numbers", "Real");
  py::object choice = core::use("numpy.random", "choice");
  // The library's own evaluation of joint rules, against which a rule is checked before its
  // members are evaluated once for all rules that share them.
  py::object and_evaluate = core::use("orvane.metadata.rules.logic", "And").attr("_evaluate");
  py::object true_evaluate = core::use("orvane.metadata.rules.marginals", "TrueRule").attr("_evaluate");
  py::object base_filter = core::use("orvane.metadata.rules.base", "GenericRule").attr("filter");
  py::object equals = core::use("orvane.metadata.rules.comparator", "Equals");
  py::object equals_evaluate = core::use("orvane.metadata.rules.comparator", "Equals").attr("_evaluate");
  py::object column = core::use("orvane.metadata.rules.node", "Column");
  py::object column_evaluate = core::use("orvane.metadata.rules.node", "Column").attr("_evaluate");
  py::object value = core::use("orvane.metadata.rules.node", "Value");
  py::object value_evaluate = core::use("orvane.metadata.rules.node", "Value").attr("_evaluate");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
  py::object checknull = core::use("pandas._libs.missing", "checknull");
  py::object categorical_dtype = core::use("pandas", "CategoricalDtype");
  py::object fraction = core::use("fractions", "Fraction");
  py::object builtins = py::module_::import("builtins");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object trial;  // the class's own _synthesize_and_filter, which the loop runs natively
};
Own& own() { return core::held<Own>(); }

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger("orvane.complex.conditional");
  return *l;
}

constexpr const char* kOldForm =
    "Type of explicit_marginal argument has changed in v1.5 from Dict[str, Dict[str, float]] to "
    "Dict[str, List[Tuple[Union[str, int, float], float]]], see docs for more info.";
constexpr int64_t kMaxPrefetch = 1000000;
constexpr double kFirstRatio = 1.01;

void report(py::handle callback, int64_t percent) {
  if (!callback.is_none()) callback(py::int_(percent));
}

// A count of rows: an integer an int64 holds, or a ValueError naming it.
int64_t as_int(py::handle v) {
  py::object n = core::steal(PyNumber_Index(v.ptr()));
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0) {
    core::raise(PyExc_ValueError,
                py::str("Given count of rows '{}' is more than an int64 holds (at most {}).").format(n, INT64_MAX));
  }
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(x);
}

int64_t rounded(double x) { return static_cast<int64_t>(core::round_half_even(x)); }

// A negative request would give counts the loop cannot meet and the synthesizer refuses; one
// past what an int64 holds could never be counted.
void check_num_rows(py::handle num_rows) {
  if (num_rows < py::int_(0)) {
    core::raise(PyExc_ValueError, py::str("Given 'num_rows' must not be negative, given '{}'.").format(num_rows));
  }
  if (num_rows > py::int_(INT64_MAX)) {
    core::raise(PyExc_ValueError,
                py::str("Given 'num_rows' must be at most {} (what an int64 holds), given '{}'.").format(INT64_MAX, num_rows));
  }
}

// The counts' sum, refused when it is more than an int64 holds.
int64_t sum_of(py::handle counts) {
  int64_t s = 0;
  for (py::handle c : counts) {
    if (__builtin_add_overflow(s, as_int(c), &s)) {
      py::object total = py::int_(0);
      for (py::handle d : counts) total = total + core::steal(PyNumber_Index(d.ptr()));
      core::raise(PyExc_ValueError,
                  py::str("Given counts of rows add up to {}, more than an int64 holds (at most {}).").format(total, INT64_MAX));
    }
  }
  return s;
}

// The rows of a share of `num_rows`, rounded half to even, as an exact integer.  The product of
// two floats is exact below 2^53; above, the share's exact value times the count is rounded.
py::object share_of(py::handle probability, py::handle num_rows) {
  py::object product = core::steal(PyNumber_Multiply(probability.ptr(), num_rows.ptr()));
  if (PyIndex_Check(product.ptr())) return core::steal(PyNumber_Index(product.ptr()));
  const double x = py::float_(product).cast<double>();
  if (std::fabs(x) < 9007199254740992.0) return py::int_(rounded(x));
  py::object exact = uses().fraction(py::float_(py::reinterpret_borrow<py::object>(probability)));
  return uses().builtins.attr("round")(exact * py::reinterpret_borrow<py::object>(num_rows));
}

// --- joint counts ---------------------------------------------------------------------------------

// (rule, count) per joint rule of the marginals: the probability times the rows asked for,
// rounded half to even, not adjusted to add up.
// The share the marginals of a column give its missing values (None or NaN in place of a
// category), summed; 0 when they give none.  Read after `Marginals` checked the input.
double missing_share(py::handle pairs) {
  double share = 0.0;
  for (py::handle pair : pairs) {
    py::object category = pair[py::int_(0)];
    const bool missing = category.is_none() || (PyFloat_Check(category.ptr()) && std::isnan(PyFloat_AsDouble(category.ptr())));
    if (missing) share += py::float_(pair[py::int_(1)]).cast<double>();
  }
  return share;
}

// A share of missing values that synthesis cannot give is refused before anything is generated:
// with `produce_nans` false no synthesized row holds one (and reused real rows are imputed); a
// column the synthesizer learned without missing values is never synthesized with one, which
// `synthesize` (`learned` true) refuses too.
void check_missing_shares(py::handle self, const py::dict& given, py::handle produce_nans, bool learned) {
  for (auto item : given) {
    const double share = missing_share(item.second);
    if (!(share > 0.0)) continue;
    if (!core::truth(produce_nans)) {
      core::raise_value_error(py::str("The explicit marginals of column {!r} give missing values a share of {}, but "
                                      "with produce_nans=False no row holds a missing value: synthesize with "
                                      "produce_nans=True, or give the share to the column's values.")
                                  .format(item.first, py::float_(share))
                                  .cast<std::string>());
    }
    if (!learned) continue;
    py::object nan_freq = py::getattr(self.attr("synthesizer").attr("df_meta")[item.first], "nan_freq", py::none());
    if (PyFloat_Check(nan_freq.ptr()) && PyFloat_AsDouble(nan_freq.ptr()) == 0.0) {
      core::raise_value_error(py::str("The explicit marginals of column {!r} give missing values a share of {}, but "
                                      "the synthesizer learned the column without missing values and never "
                                      "synthesizes one.")
                                  .format(item.first, py::float_(share))
                                  .cast<std::string>());
    }
  }
}

py::list joint_counts(py::object self, py::object explicit_marginals, py::object num_rows, py::handle produce_nans,
                      bool learned) {
  py::dict given = explicit_marginals.is_none() || py::len(explicit_marginals) == 0
                       ? py::dict()
                       : py::reinterpret_borrow<py::dict>(explicit_marginals);
  for (auto item : given) {
    if (PyDict_Check(item.second.ptr())) core::raise_type_error(kOldForm);
  }
  py::object marginals = uses().marginals(given, self.attr("synthesizer").attr("_df_model"));
  check_missing_shares(self, given, produce_nans, learned);
  py::list counts;
  for (py::handle pair : marginals.attr("get_joined_probs")()) {
    py::object rule = pair[py::int_(0)];
    counts.append(py::make_tuple(rule, share_of(pair[py::int_(1)], num_rows)));
  }
  return counts;
}

// --- rows of the joint rules ------------------------------------------------------------------

// A joint rule's members as masks over the frame's rows: a rule whose evaluation is the
// library's conjunction (or the true rule) over library rules is the conjunction of its members'
// masks, so a member that several joint rules share is evaluated once.
struct MemberMasks {
  std::vector<py::array> arrays;                    // keeps the buffers alive
  std::unordered_map<PyObject*, int64_t> by_member;  // member -> index into masks, -1 all rows, -2 none
  std::vector<const uint8_t*> masks;
  std::vector<std::vector<int64_t>> rules;  // per joint rule, its members' indices (-2 when it holds nowhere)
};

bool library_rule(py::handle rule) {
  py::object module = py::getattr(rule.get_type(), "__module__", py::none());
  if (!PyUnicode_Check(module.ptr()) || !core::truth(module.attr("startswith")("orvane."))) return false;
  py::object fields = py::getattr(rule, "__dict__", py::none());
  return !PyDict_Check(fields.ptr()) || !PyDict_Contains(fields.ptr(), py::str("_evaluate").ptr());
}

bool method_is(py::handle self, const char* name, py::handle fn) {
  py::object found = py::getattr(self.get_type(), name, py::none());
  if (found.ptr() != fn.ptr()) return false;
  py::object fields = py::getattr(self, "__dict__", py::none());
  return !PyDict_Check(fields.ptr()) || PyDict_Contains(fields.ptr(), py::str(name).ptr()) == 0;
}

// The members whose masks make up the rule, or false when the rule must be filtered as it is.
bool joint_members(py::handle rule, py::list& members) {
  const Uses& u = uses();
  if (!method_is(rule, "filter", u.base_filter)) return false;
  if (rule.get_type().is(u.true_rule)) return method_is(rule, "_evaluate", u.true_evaluate);
  if (!rule.get_type().is(u.conjunction) || !method_is(rule, "_evaluate", u.and_evaluate)) return false;
  for (py::handle m : rule.attr("arguments")) {
    if (!core::truth(m)) continue;  // the conjunction leaves out members that test false
    if (!library_rule(m)) return false;
    members.append(m);
  }
  return true;
}

// The library's equality of a column of objects with a constant, as pandas compares an object
// column with a scalar (a missing cell, or a missing constant, is unequal; a TypeError of the
// comparison is unequal), each distinct object compared once: the synthesizer's text columns
// hold one str object per category.  Nothing when the member is another rule or the column is
// not one of objects.
bool equals_mask(py::handle member, py::handle frame, MemberMasks& out) {
  const Uses& u = uses();
  if (!member.get_type().is(u.equals) || !method_is(member, "_evaluate", u.equals_evaluate)) return false;
  py::object v1 = member.attr("v1");
  py::object v2 = member.attr("v2");
  if (!v1.get_type().is(u.column) || !method_is(v1, "_evaluate", u.column_evaluate)) return false;
  if (!v2.get_type().is(u.value) || !method_is(v2, "_evaluate", u.value_evaluate)) return false;
  py::object meta = v1.attr("meta");
  py::object constant = v2.attr("value");
  if (meta.is_none() || py::isinstance(meta, u.date_time) || constant.is_none()) return false;
  py::object name = v1.attr("column_name");
  if (!pd::has_column(frame, name)) return false;
  py::object values = frame.attr("__getitem__")(name);
  if (!pd::is_series(values) || pd::dtype_kind(values) != 'O') return false;
  // A category column is compared by pandas, through its categories (where True is not 1, and a
  // text may equal a date); its values need be no objects.
  if (py::isinstance(values.attr("dtype"), u.categorical_dtype)) return false;
  const core::ObjectCells cells = core::object_cells(values, core::column_label(name), core::OtherCells::Convert);
  const int64_t n = cells.size;
  py::array_t<bool> mask(n);
  bool* hit = mask.mutable_data();
  PyObject* const* objects = cells.data;
  const bool never = core::truth(u.checknull(constant));
  const core::MissingMarkers missing;
  // pandas' checknull, natively for texts and the usual markers.
  auto is_null = [&](PyObject* x) {
    if (PyUnicode_Check(x)) return false;
    if (missing(x)) return true;
    return core::truth(u.checknull(py::handle(x)));
  };
  std::unordered_map<PyObject*, bool> seen;
  PyObject* last = nullptr;
  bool last_equal = false;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* x = objects[i];
    if (x != last) {
      auto found = seen.find(x);
      if (found == seen.end()) {
        bool equal = false;
        if (!never && !is_null(x)) {
          int r = PyObject_RichCompareBool(x, constant.ptr(), Py_EQ);
          if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            r = 0;
          }
          equal = r == 1;
        }
        found = seen.emplace(x, equal).first;
      }
      last = x;
      last_equal = found->second;
    }
    hit[i] = last_equal;
  }
  out.by_member[member.ptr()] = static_cast<int64_t>(out.masks.size());
  out.masks.push_back(reinterpret_cast<const uint8_t*>(mask.data()));
  out.arrays.push_back(mask);
  return true;
}

// The mask of one member over `frame`, as the conjunction reads it (a missing condition is
// false); nothing when its evaluation is no condition on these rows.
bool member_mask(py::handle member, py::handle frame, MemberMasks& out) {
  if (equals_mask(member, frame, out)) return true;
  py::object v = member.attr("_evaluate")(frame);
  if (pd::is_series(v)) {
    if (pd::length(v) != pd::length(frame) || !core::truth(v.attr("index").attr("equals")(frame.attr("index")))) {
      return false;
    }
    if (pd::dtype_kind(v) != 'b' || pd::dtype_name(v) != "bool") v = v.attr("fillna")(false).attr("astype")("bool");
    py::array a = pd::numpy().attr("ascontiguousarray")(v.attr("to_numpy")(), py::arg("dtype") = "bool");
    out.by_member[member.ptr()] = static_cast<int64_t>(out.masks.size());
    out.masks.push_back(static_cast<const uint8_t*>(a.data()));
    out.arrays.push_back(a);
    return true;
  }
  if (pd::is_frame(v)) return false;
  out.by_member[member.ptr()] = core::truth(v) ? -1 : -2;
  return true;
}

// The masks of the rules at `active`, each joined by the masks of `also` (generic rules that
// every taken row must meet), or false when some rule must be filtered as it is.
bool joint_masks(py::handle frame, const py::list& rules, const std::vector<size_t>& active, const py::list& also,
                 MemberMasks& out) {
  std::vector<py::list> members(active.size());
  for (size_t k = 0; k < active.size(); ++k) {
    if (!joint_members(rules[active[k]], members[k])) return false;
    for (py::handle g : also) members[k].append(g);
  }
  out.rules.resize(active.size());
  for (size_t k = 0; k < active.size(); ++k) {
    for (py::handle m : members[k]) {
      auto found = out.by_member.find(m.ptr());
      if (found == out.by_member.end()) {
        if (!member_mask(m, frame, out)) return false;
        found = out.by_member.find(m.ptr());
      }
      if (found->second == -2) {
        out.rules[k] = {-2};
        break;
      }
      if (found->second >= 0) out.rules[k].push_back(found->second);
    }
  }
  return true;
}

// Whether the generic rules can be read as masks over the unfiltered frame: each of a library
// class whose filter is the base's, which keeps the rows where its evaluation holds.
bool generic_masks(py::handle generic_rules) {
  if (generic_rules.is_none()) return true;
  for (py::handle r : generic_rules) {
    if (!method_is(r, "filter", uses().base_filter) || !library_rule(r)) return false;
  }
  return true;
}

// Per rule, the first `wanted` rows (all when wanted < 0) where every member holds.
std::vector<std::vector<int64_t>> rows_where(const MemberMasks& mm, int64_t n, const std::vector<int64_t>& wanted) {
  std::vector<std::vector<int64_t>> out(mm.rules.size());
  py::gil_scoped_release release;
  for (size_t k = 0; k < mm.rules.size(); ++k) {
    const std::vector<int64_t>& idx = mm.rules[k];
    if (!idx.empty() && idx[0] == -2) continue;
    std::vector<const uint8_t*> masks;
    for (int64_t i : idx) masks.push_back(mm.masks[static_cast<size_t>(i)]);
    const int64_t limit = wanted[k] < 0 ? n : std::min(wanted[k], n);
    std::vector<int64_t>& rows = out[k];
    for (int64_t r = 0; r < n && static_cast<int64_t>(rows.size()) < limit; ++r) {
      bool all = true;
      for (const uint8_t* m : masks) all = all && m[r] != 0;
      if (all) rows.push_back(r);
    }
  }
  return out;
}

// The rows of one trial taken for the joint rules still missing rows: each rule takes its first
// matching rows, up to its missing count, from the same frame, so a row may serve two rules.
// `generic` are generic rules not yet applied: the rows taken must meet them too.  The counts
// are lowered in place.  The rows taken, grouped by rule, stay positions of the frame until the
// result is joined, unless they are fewer than half its rows (then the frame would be held for
// little).
std::pair<Part, int64_t> take_joint_rows(py::object frame, const py::list& rules, py::list counter,
                                         const py::list& generic) {
  std::vector<size_t> active;
  std::vector<int64_t> wanted;
  for (size_t i = 0; i < counter.size(); ++i) {
    int64_t c = as_int(counter[i]);
    if (c > 0) {
      active.push_back(i);
      wanted.push_back(c);
    }
  }
  const int64_t n = pd::length(frame);
  int64_t added = 0;
  MemberMasks mm;
  if (joint_masks(frame, rules, active, generic, mm)) {
    std::vector<std::vector<int64_t>> rows = rows_where(mm, n, wanted);
    Part part{frame, {}, false};
    for (size_t k = 0; k < active.size(); ++k) {
      part.positions.insert(part.positions.end(), rows[k].begin(), rows[k].end());
      int64_t got = static_cast<int64_t>(rows[k].size());
      counter[active[k]] = py::int_(wanted[k] - got);
      added += got;
    }
    if (active.size() == 1 && static_cast<int64_t>(part.positions.size()) == n) return {Part{frame, {}, true}, added};
    if (static_cast<int64_t>(part.positions.size()) * 2 < n) part = Part{part.materialized(), {}, true};
    return {part, added};
  }
  for (py::handle r : generic) frame = r.attr("filter")(frame);
  py::list pieces;
  for (size_t k = 0; k < active.size(); ++k) {
    py::object matching = rules[active[k]].attr("filter")(frame);
    int64_t got = std::min(pd::length(matching), wanted[k]);
    pieces.append(matching.attr("iloc")[py::slice(0, got, 1)]);
    counter[active[k]] = py::int_(wanted[k] - got);
    added += got;
  }
  if (pieces.size() == 0) return {Part{frame.attr("iloc")[py::slice(0, 0, 1)], {}, true}, 0};
  return {Part{uses().concat(pieces), {}, true}, added};
}

struct Trial {
  Part part;
  double ratio;
};

// One trial: a request sized from the last acceptance ratio, the expressions and generic rules
// applied, then the rows of the joint rules taken.
Trial run_trial(py::object self, py::list counter, py::list rules, double ratio, py::handle max_n_prefetch,
                py::handle produce_nans, py::handle expression_rules, py::handle generic_rules) {
  core::check_arg(expression_rules, "expression_rules", PyType::List, /*none_ok=*/true);
  core::check_arg(generic_rules, "generic_rules", PyType::List, /*none_ok=*/true);
  const int64_t missing = sum_of(counter);
  if (ratio == 0.0) core::raise(PyExc_ZeroDivisionError, "float division by zero");
  double request = core::round_half_even(static_cast<double>(missing) / ratio);
  py::object batch = self.attr("_synthesis_batch_size");
  if (!batch.is_none() && as_int(batch) != 0) request = std::min(request, static_cast<double>(as_int(batch)));
  request = std::min(request, static_cast<double>(as_int(max_n_prefetch)));
  // Overlapping rules can take more rows than they miss, which sizes the next request below one.
  const int64_t n_prefetch = static_cast<int64_t>(std::max(request, 1.0));

  py::object frame = self.attr("synthesizer").attr("synthesize")(py::arg("num_rows") = n_prefetch,
                                                                 py::arg("produce_nans") = produce_nans);
  if (!expression_rules.is_none()) {
    for (py::handle e : expression_rules) frame = e.attr("apply")(frame);
  }
  // Generic rules of the library are read as masks with the joint rules' members, so the frame
  // is not copied once per generic rule; the rows taken are the same.
  py::list generic;
  if (!generic_rules.is_none()) {
    if (generic_masks(generic_rules)) {
      generic = py::list(py::reinterpret_borrow<py::object>(generic_rules));
    } else {
      for (py::handle r : generic_rules) frame = r.attr("filter")(frame);
    }
  }
  auto [part, added] = take_joint_rows(frame, rules, counter, generic);
  double next_ratio = added == 0 ? 1.0 / static_cast<double>(n_prefetch)
                                 : static_cast<double>(added) / static_cast<double>(n_prefetch);
  return Trial{std::move(part), next_ratio};
}

py::tuple synthesize_and_filter(py::object self, const Bound& a) {
  py::list counter = a["joint_counter"];
  py::list rules = a["joint_rules"];
  Trial t = run_trial(self, counter, rules, py::float_(a["sampled_ratio"]).cast<double>(), a["max_n_prefetch"],
                      a["produce_nans"], a["expression_rules"], a["generic_rules"]);
  return py::make_tuple(t.part.materialized(), counter, rules, py::float_(t.ratio));
}

py::object synthesize_from_joint_counts(py::object self, const Bound& a) {
  core::check_arg(a["joint_counts"], "joint_counts", PyType::List);
  core::check_arg(a["expression_rules"], "expression_rules", PyType::List, /*none_ok=*/true);
  core::check_arg(a["generic_rules"], "generic_rules", PyType::List, /*none_ok=*/true);
  core::check_arg(a["max_trials"], "max_trials", PyType::Int, /*none_ok=*/true);
  const Uses& u = uses();
  py::object callback = a["progress_callback"];
  py::object max_trials = a["max_trials"];
  py::object columns = self.attr("synthesizer").attr("df_meta").attr("columns");
  py::list rules, counter;
  for (py::handle pair : a["joint_counts"]) {
    rules.append(pair[py::int_(0)]);
    counter.append(pair[py::int_(1)]);
  }
  const int64_t num_rows = sum_of(counter);
  if (!max_trials.is_none() && py::int_(num_rows) > py::int_(kMaxPrefetch) * max_trials) {
    logger().warning(py::str("Given total number of rows to generate is limited to {}, will generate less samples "
                             "than asked for.").format(py::int_(kMaxPrefetch) * max_trials).cast<std::string>());
  }
  const double min_ratio = py::float_(self.attr("_min_sampled_ratio")).cast<double>();
  int64_t n_missing = num_rows, n_trials = 0, n_trials_non_added = 0, found = 0;
  double ratio = kFirstRatio;
  std::vector<Part> parts;  // joined once, at the end
  // A trial the class does not replace runs natively and keeps its rows as positions.
  const bool native = method_is(self, "_synthesize_and_filter", own().trial);
  while (n_missing > 0 && ratio >= min_ratio) {
    if (native) {
      Trial t = run_trial(self, counter, rules, ratio, py::int_(kMaxPrefetch), a["produce_nans"],
                          a["expression_rules"], a["generic_rules"]);
      parts.push_back(std::move(t.part));
      ratio = t.ratio;
    } else {
      py::tuple trial = self.attr("_synthesize_and_filter")(counter, rules, py::float_(ratio), py::int_(kMaxPrefetch),
                                                            a["produce_nans"], a["expression_rules"], a["generic_rules"]);
      parts.push_back(Part{trial[0], {}, true});
      counter = trial[1];
      rules = trial[2];
      ratio = py::float_(trial[3]).cast<double>();
    }
    found += parts.back().rows();
    const int64_t prev_n_missing = n_missing;
    n_missing = sum_of(counter);
    const int64_t n_added = prev_n_missing - n_missing;
    ++n_trials;
    if (!max_trials.is_none() && py::int_(n_trials) >= max_trials) {
      logger().warning("Synthesis stopped after " + std::to_string(n_trials) + " trials being able to generate " +
                       std::to_string(found) + " samples.");
      break;
    }
    n_trials_non_added = n_missing != prev_n_missing ? 0 : n_trials_non_added + 1;
    if (n_trials_non_added > 3) {
      logger().warning("Synthesis after 3 trials wasn't able to generate any samples.");
      break;
    }
    logger().debug("Loop finished, n_added=" + std::to_string(n_added) + ", n_missing=" + std::to_string(n_missing));
    report(callback, rounded(static_cast<double>(found) * 100.0 / static_cast<double>(num_rows)));
  }
  report(callback, 100);
  // However the loop ended, a result short of the counts says so.
  if (found < num_rows) {
    logger().warning("Synthesis generated " + std::to_string(found) + " of the " + std::to_string(num_rows) +
                     " rows asked for.");
  }
  // The empty start frame is left out of the join: its object columns would turn the rows'
  // numbers and truth values into objects.
  if (parts.empty()) parts.push_back(Part{u.data_frame(py::arg("columns") = columns), {}, true});
  return shuffled_join(parts);
}

// --- the sampler ------------------------------------------------------------------------------------

void sampler_init(py::object self, const Bound& a) {
  py::object ratio = a["min_sampled_ratio"];
  if (!py::isinstance(ratio, uses().real)) core::raise_arg_type("min_sampled_ratio", "float", ratio);
  core::check_arg(a["synthesis_batch_size"], "synthesis_batch_size", PyType::Int, /*none_ok=*/true);
  const double r = py::float_(ratio).cast<double>();
  if (!std::isfinite(r) || r < 0) {
    core::raise(PyExc_ValueError,
                py::str("min_sampled_ratio must be a finite number of 0 or more, given {!r}.").format(ratio));
  }
  py::object batch = a["synthesis_batch_size"];
  if (!batch.is_none() && batch < py::int_(0)) {
    core::raise(PyExc_ValueError,
                py::str("synthesis_batch_size must be a number of rows of 0 or more (0 or None for no limit), "
                        "given {}.").format(batch));
  }
  a.super().attr("__init__")(py::arg("name") = "conditional");
  self.attr("synthesizer") = a["synthesizer"];
  // The counter the base made (and made the summary step) gives way to the synthesizer's own.
  self.attr("_global_step") = a["synthesizer"].attr("_global_step");
  uses().set_step(self.attr("_global_step"));
  self.attr("_min_sampled_ratio") = py::float_(r);
  self.attr("_synthesis_batch_size") = batch;
}

// A column leaf reads its values through its column metadata, which `set_meta` binds: a generic
// rule with an unbound column would fail at its first evaluation, after a batch was generated.
void check_rules_bound(py::handle generic_rules) {
  if (generic_rules.is_none()) return;
  for (py::handle rule : generic_rules) {
    if (!py::hasattr(rule, "get_children")) continue;
    for (py::handle leaf : rule.attr("get_children")()) {
      if (!py::isinstance(leaf, uses().column) || !py::getattr(leaf, "meta", py::none()).is_none()) continue;
      core::raise_value_error(py::str("The generic rule {} reads the column {} without its metadata: bind the rule "
                                      "to the synthesizer's metadata first, rule.set_meta(sampler.synthesizer.df_meta).")
                                  .format(core::repr_cut(rule), core::repr_cut(leaf.attr("column_name")))
                                  .cast<std::string>());
    }
  }
}

void check_rule_lists(const Bound& a) {
  core::check_arg(a["explicit_marginals"], "explicit_marginals", PyType::Dict, /*none_ok=*/true);
  core::check_arg(a["expression_rules"], "expression_rules", PyType::List, /*none_ok=*/true);
  core::check_arg(a["generic_rules"], "generic_rules", PyType::List, /*none_ok=*/true);
  core::check_arg(a["max_trials"], "max_trials", PyType::Int, /*none_ok=*/true);
  check_rules_bound(a["generic_rules"]);
}

py::object synthesize(py::object self, const Bound& a) {
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  check_rule_lists(a);
  check_num_rows(a["num_rows"]);
  report(a["progress_callback"], 0);
  py::list counts = joint_counts(self, a["explicit_marginals"], a["num_rows"], a["produce_nans"], /*learned=*/true);
  return self.attr("_synthesize_from_joint_counts")(
      counts, py::arg("produce_nans") = a["produce_nans"], py::arg("expression_rules") = a["expression_rules"],
      py::arg("generic_rules") = a["generic_rules"], py::arg("progress_callback") = a["progress_callback"],
      py::arg("max_trials") = a["max_trials"]);
}

// The real rows of `df` taken for the joint rules, at random among those that match (as
// `sample(frac=1)` of the matching rows draws them), the counts lowered in place.
std::vector<Part> real_rows(py::object df, const py::list& rules, py::list counter) {
  const Uses& u = uses();
  std::vector<size_t> active;
  std::vector<int64_t> wanted;
  for (size_t i = 0; i < counter.size(); ++i) {
    int64_t c = as_int(counter[i]);
    if (c > 0) {
      active.push_back(i);
      wanted.push_back(c);
    }
  }
  std::vector<Part> parts;
  MemberMasks mm;
  if (joint_masks(df, rules, active, py::list(), mm)) {
    std::vector<std::vector<int64_t>> rows = rows_where(mm, pd::length(df), std::vector<int64_t>(active.size(), -1));
    Part taken{df, {}, false};
    for (size_t k = 0; k < active.size(); ++k) {
      const int64_t m = static_cast<int64_t>(rows[k].size());
      const int64_t got = std::min(m, wanted[k]);
      if (m > 0) {
        py::array_t<int64_t> order = u.choice(m, py::arg("size") = m, py::arg("replace") = false).attr("astype")("int64");
        auto o = order.unchecked<1>();
        for (int64_t i = 0; i < got; ++i) taken.positions.push_back(rows[k][static_cast<size_t>(o(i))]);
      }
      counter[active[k]] = py::int_(wanted[k] - got);
    }
    if (!taken.positions.empty()) parts.push_back(std::move(taken));
    return parts;
  }
  for (size_t k = 0; k < active.size(); ++k) {
    py::object matching = rules[active[k]].attr("filter")(df);
    const int64_t got = std::min(pd::length(matching), wanted[k]);
    matching = matching.attr("sample")(py::arg("frac") = 1);
    if (got > 0) parts.push_back(Part{matching.attr("iloc")[py::slice(0, got, 1)], {}, true});
    counter[active[k]] = py::int_(wanted[k] - got);
  }
  return parts;
}

py::object alter_distributions(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  check_rule_lists(a);
  check_num_rows(a["num_rows"]);
  py::object callback = a["progress_callback"];
  report(callback, 0);
  py::object df = a["df"];
  // The real rows may hold the missing values a column was learned without.
  py::list counts = joint_counts(self, a["explicit_marginals"], a["num_rows"], a["produce_nans"], /*learned=*/false);
  py::list rules, counter;
  for (py::handle pair : counts) {
    rules.append(pair[py::int_(0)]);
    counter.append(pair[py::int_(1)]);
  }
  std::vector<Part> parts{Part{df.attr("head")(0), {}, true}};
  std::vector<Part> real = real_rows(df, rules, counter);
  if (!core::truth(a["produce_nans"]) && !real.empty()) {
    // Only the rows kept are imputed, all in one call: their reconstruction does not depend on
    // the other rows.
    py::list frames;
    for (const Part& p : real) frames.append(p.materialized());
    py::object reused = frames.size() == 1 && !real[0].all ? py::object(frames[0]) : u.concat(frames);
    if (core::truth(reused.attr("isna")().attr("to_numpy")().attr("any")())) {
      u.imputer(self.attr("synthesizer")).attr("impute_nans")(reused, py::arg("inplace") = true);
    }
    real = {Part{reused, {}, true}};
  }
  for (Part& p : real) parts.push_back(std::move(p));
  if (sum_of(counter) > 0) {
    py::list remaining;
    for (size_t i = 0; i < rules.size(); ++i) remaining.append(py::make_tuple(rules[i], counter[i]));
    parts.push_back(Part{self.attr("_synthesize_from_joint_counts")(
                             remaining, py::arg("produce_nans") = a["produce_nans"],
                             py::arg("expression_rules") = a["expression_rules"],
                             py::arg("generic_rules") = a["generic_rules"], py::arg("progress_callback") = callback,
                             py::arg("max_trials") = a["max_trials"]),
                         {}, true});
  }
  return shuffled_join(parts);
}

void learn(py::object self, const Bound& a) {
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["callbacks"], "callbacks", PyType::List, /*none_ok=*/true);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  self.attr("synthesizer").attr("learn")(py::arg("num_iterations") = a["num_iterations"], py::arg("df_train") = a["df_train"],
                                         py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
}

// The refusal naming the wrapped synthesizer's class.
std::string wrapped_text(const char* text, py::handle self) {
  py::object wrapped = py::getattr(self, "synthesizer", py::none());
  return py::str(text).format(py::type::handle_of(wrapped).attr("__name__")).cast<std::string>();
}

}  // namespace

// What is stored of a conditional sampler is the synthesizer it wraps.
constexpr const char* kNotExported =
    "A ConditionalSampler is not stored in model files: the synthesizer it wraps is. Export its {} with "
    "sampler.synthesizer.export_model, and wrap the imported one in a new ConditionalSampler.";
constexpr const char* kNotImported =
    "A ConditionalSampler is not stored in model files, so none can be imported: the synthesizer it wraps is. "
    "Import it with TarskSynthesizer.import_model and wrap it in a new ConditionalSampler.";

constexpr const char* kAlterDoc =
    "Reshapes a real frame towards the given marginal distributions.\n\n"
    "Each joint rule's count is filled first with rows of `df` that meet it, drawn at random and\n"
    "copied verbatim (imputed where `produce_nans` is false), and only the rest is synthesized.\n"
    "The result therefore mixes real rows of `df` with synthetic rows, in random order and\n"
    "indexed from 0: do not hand it on where synthetic data alone may go.";

PYBIND11_MODULE(conditional, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "ConditionalSampler", {u.synthesizer},
                       "Generates rows of a trained synthesizer that follow given marginal distributions, "
                       "derived columns and rule filters, by keeping the generated rows that match.");
  b.def("__init__",
        {Param("synthesizer"), Param("min_sampled_ratio", py::float_(0.001)),
         Param("synthesis_batch_size", py::int_(65536))},
        sampler_init)
      .def_raw("__repr__", [](py::object self) {
        return py::str("ConditionalSampler(synthesizer={})").format(py::str(self.attr("synthesizer")));
      })
      .def("learn",
           {Param("df_train"), Param("num_iterations"), Param("callbacks", py::none()), Param("verbose", py::int_(1))},
           learn, "Learns the frame with the wrapped synthesizer.")
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none()),
            Param("explicit_marginals", py::none()), Param("expression_rules", py::none()),
            Param("generic_rules", py::none()), Param("max_trials", py::int_(20))},
           synthesize,
           "Synthesizes num_rows rows whose categories come in the given shares and that keep the given rules.")
      .def("_synthesize_from_joint_counts",
           {Param("joint_counts"), Param("produce_nans"), Param("expression_rules", py::none()),
            Param("generic_rules", py::none()), Param("progress_callback", py::none()), Param("max_trials", py::int_(20))},
           synthesize_from_joint_counts)
      .def("_synthesize_and_filter",
           {Param("joint_counter"), Param("joint_rules"), Param("sampled_ratio"), Param("max_n_prefetch"),
            Param("produce_nans"), Param("expression_rules", py::none()), Param("generic_rules", py::none())},
           synthesize_and_filter);
  b.def("alter_distributions",
        {Param("df"), Param("num_rows"), Param("produce_nans", py::bool_(true)),
         Param("explicit_marginals", py::none()), Param("expression_rules", py::none()),
         Param("generic_rules", py::none()), Param("progress_callback", py::none()),
         Param("max_trials", py::int_(20))},
        alter_distributions, kAlterDoc);
  b.def("export_model",
        {Param("fp"), Param("title", py::none()), Param("description", py::none()), Param("author", py::none())},
        [](py::object self, const Bound&) { core::raise_not_implemented(wrapped_text(kNotExported, self)); })
      .def_classmethod("import_model", {Param("fp")},
                       [](py::object, const Bound&) { core::raise_not_implemented(kNotImported); });
  b.def("_get_values", {}, [](py::object self, const Bound&) { return self.attr("synthesizer").attr("_get_values")(); })
      .def("_get_losses", {Param("data", py::none())}, [](py::object self, const Bound& a) {
        core::check_arg(a["data"], "data", PyType::Dict, /*none_ok=*/true);
        return self.attr("synthesizer").attr("_get_losses")();
      });
  py::object cls = b.finish();
  own().trial = cls.attr("_synthesize_and_filter");
  py::object members = cls.attr("__dict__");
  cls.attr("fit") = members["learn"];
  cls.attr("sample") = members["synthesize"];
}

}  // namespace orvane::complex::conditional
