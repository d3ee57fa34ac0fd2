// What the formatted-string model's text generator (rstr's `xeger`, driven by the model: see
// `Drawer` in models/string.cpp) makes of a pattern, read from the parsed pattern before any row is
// drawn: whether it can expand every part (it knows fewer constructs than the regular-expression
// parser, and fails at the first row on the others), and bounds of the text one row gives and of
// the generator's work for it.  The generator walks the parsed pattern in Python once per row, so
// the text and most of the work are per row; the pattern is parsed, and each set laid out, once.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/module.h"

namespace orvane::model::patterns {

namespace py = pybind11;

// The generator draws `*`, `+` and open `{m,}` repeats at most this many times, and a repeat whose
// least count is above it has no count to draw.
constexpr int64_t kRepeatLimit = 100;
// The generator's cost of a step, of a character it lists as a candidate, of drawing one character
// of a set (whose candidates it lists once, not for each draw), of drawing any character (through
// rstr's own `printable`), and of a character of the pattern's text and of an alternative of a
// choice (both parsed and compiled once), in microseconds of this machine's interpreter: `a{100}`
// takes 110 us a row, `[\x00-\uffff]` 3.5 us, `.{100}` 1.4 ms, a 10,000-character literal 7.8 ms;
// a comment of 100,000 characters 44 ms once, a choice of 20,000 short alternatives 434 ms once.
constexpr double kStepCost = 2.0;
constexpr double kCandidateCost = 0.15;
constexpr double kSetDrawCost = 2.0;
constexpr double kAnyCost = 12.0;
constexpr double kTextCost = 1.0;
constexpr double kAlternativeCost = 25.0;
// The generator expands a pattern by recursion in the interpreter, up to five of its frames a
// level (a group: the state, its case, the group and the join; measured: 198 nested groups expand
// at the top of a script under the default limit of 1,000 frames, 199 raise RecursionError).  A
// construct nested deeper than this is refused, which leaves the caller half of that limit.
constexpr int kMaxDepth = 100;

// The bounds of one row: the longest text it gives and the work it takes (in the costs above),
// and the work done once for all rows (the parse, the sets laid out).
struct Bounds {
  double length = 0.0;
  double work = 0.0;
  double once = 0.0;
};

// A pattern the generator cannot expand; `what` ends a sentence "..., a pattern that <what>.".
struct Unexpandable {
  std::string what;
};

// rstr reads regular expressions with the interpreter's deprecated sre_parse; the warning it
// gives on import says nothing to the library's users.
inline py::object quietly_imported_rstr() {
  py::module_ warnings = py::module_::import("warnings");
  py::object guard = warnings.attr("catch_warnings")();
  guard.attr("__enter__")();
  py::object rstr;
  try {
    warnings.attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    rstr = py::module_::import("rstr");
  } catch (...) {
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
  return rstr;
}

namespace detail {

struct Uses {
  py::object parse = py::module_::import("re._parser").attr("parse");
  py::object compile = py::module_::import("re").attr("compile");
  py::object re_error = py::module_::import("re").attr("error");
  // The alphabets of the generator that the module-level `xeger` is a method of.
  py::dict alphabets = quietly_imported_rstr().attr("xeger").attr("__self__").attr("_alphabets");
  std::u32string printable;
  Uses() {
    for (py::handle c : py::module_::import("string").attr("printable")) printable += code_of(c);
  }
  static char32_t code_of(py::handle one) {
    return static_cast<char32_t>(PyUnicode_READ_CHAR(one.ptr(), 0));
  }
};

inline const Uses& uses() { return core::loaded<Uses>(); }

// The generator's alphabet of a character category (`\d`, `\W`, ...), by the category's name.
inline std::u32string alphabet(const std::string& category) {
  static const std::map<std::string, const char*> names = {
      {"CATEGORY_DIGIT", "digits"},       {"CATEGORY_NOT_DIGIT", "nondigits"},
      {"CATEGORY_SPACE", "whitespace"},   {"CATEGORY_NOT_SPACE", "nonwhitespace"},
      {"CATEGORY_WORD", "word"},          {"CATEGORY_NOT_WORD", "nonword"}};
  auto found = names.find(category);
  if (found == names.end()) throw Unexpandable{"uses the character category " + category + ", which the generator does not know"};
  std::u32string out;
  py::object text = uses().alphabets.attr("get")(found->second, py::str(""));
  for (py::handle c : text) out += Uses::code_of(c);
  return out;
}

inline std::string name_of(py::handle op) { return py::str(op.attr("name")); }

inline double times(double a, double b) { return a == 0.0 || b == 0.0 ? 0.0 : a * b; }

class Walk {
 public:
  Bounds sequence(py::handle items, std::set<int64_t>& defined, int depth) {
    if (depth > kMaxDepth) throw Unexpandable{"nests its groups too deeply"};
    Bounds total;
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      Bounds b = one(name_of(pair[0]), pair[1], defined, depth);
      total.length += b.length;
      total.work += b.work;
    }
    return total;
  }

  // The work done once for all rows.
  double once() const { return once_; }

 private:
  Bounds one(const std::string& op, py::handle av, std::set<int64_t>& defined, int depth) {
    if (op == "LITERAL" || op == "AT" || op == "ASSERT_NOT") return {op == "LITERAL" ? 1.0 : 0.0, kStepCost};
    if (op == "NOT_LITERAL") return {1.0, kStepCost + kCandidateCost * static_cast<double>(uses().printable.size())};
    if (op == "ANY") return {1.0, kStepCost + kAnyCost};
    if (op == "IN") {
      once_ += in(av);
      return {1.0, kStepCost + kSetDrawCost};
    }
    if (op == "CATEGORY") {
      const double size = static_cast<double>(alphabet(name_of(av)).size());
      return {size, kStepCost + kCandidateCost * size};
    }
    if (op == "BRANCH") {
      py::tuple branch = py::reinterpret_borrow<py::tuple>(av);
      // A group is drawn after the branch where every alternative draws it.
      Bounds widest;
      std::set<int64_t> everywhere;
      bool first = true;
      for (py::handle alternative : branch[1]) {
        std::set<int64_t> mine = defined;
        Bounds b = sequence(alternative, mine, depth + 1);
        widest.length = std::max(widest.length, b.length);
        widest.work = std::max(widest.work, b.work);
        std::set<int64_t> both;
        for (int64_t g : everywhere) if (mine.count(g)) both.insert(g);
        everywhere = first ? mine : both;
        first = false;
      }
      defined = everywhere;
      widest.work += kStepCost;
      once_ += kAlternativeCost * static_cast<double>(py::len(branch[1]));
      return widest;
    }
    if (op == "SUBPATTERN") {
      py::tuple group = py::reinterpret_borrow<py::tuple>(av);
      Bounds b = sequence(group[3], defined, depth + 1);
      if (!group[0].is_none()) {
        const int64_t number = group[0].cast<int64_t>();
        lengths_[number] = std::max(lengths_[number], b.length);
        defined.insert(number);
      }
      b.work += kStepCost;
      return b;
    }
    if (op == "ASSERT") {  // a look-ahead or look-behind is generated as text of its own
      Bounds b = sequence(py::reinterpret_borrow<py::tuple>(av)[1], defined, depth + 1);
      b.work += kStepCost;
      return b;
    }
    if (op == "GROUPREF") {
      const int64_t number = av.cast<int64_t>();
      if (!defined.count(number)) {
        throw Unexpandable{"refers to group " + std::to_string(number) + " where that group may not have been drawn yet"};
      }
      return {lengths_[number], kStepCost + lengths_[number] * kCandidateCost};
    }
    if (op == "MAX_REPEAT" || op == "MIN_REPEAT") {
      py::tuple repeat = py::reinterpret_borrow<py::tuple>(av);
      const double least = repeat[0].cast<double>(), most = repeat[1].cast<double>();
      if (least > static_cast<double>(kRepeatLimit)) {
        throw Unexpandable{"repeats a part at least " + std::to_string(repeat[0].cast<int64_t>()) +
                           " times, and the generator draws a part at most " + std::to_string(kRepeatLimit) + " times"};
      }
      std::set<int64_t> inside = defined;
      Bounds b = sequence(repeat[2], inside, depth + 1);
      if (least >= 1) defined = inside;
      const double count = std::min(most, static_cast<double>(kRepeatLimit));
      return {times(count, b.length), kStepCost + times(count, b.work + kStepCost)};
    }
    if (op == "GROUPREF_EXISTS") throw Unexpandable{"holds a conditional group, which the generator cannot expand"};
    if (op == "ATOMIC_GROUP") throw Unexpandable{"holds an atomic group, which the generator cannot expand"};
    if (op == "POSSESSIVE_REPEAT") throw Unexpandable{"holds a possessive repeat, which the generator cannot expand"};
    throw Unexpandable{"holds the construct " + op + ", which the generator cannot expand"};
  }

  // A set of characters, laid out once: the generator sizes each part (a negated set lists every
  // candidate, a range by each of its characters, and then draws from the printable characters
  // the set leaves out).
  double in(py::handle items) {
    double candidates = 0.0;
    bool negated = false;
    std::u32string singles;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      const std::string op = name_of(pair[0]);
      if (op == "NEGATE") {
        negated = true;
      } else if (op == "LITERAL") {
        singles += static_cast<char32_t>(pair[1].cast<int64_t>());
        candidates += 1.0;
      } else if (op == "RANGE") {
        py::tuple range = py::reinterpret_borrow<py::tuple>(pair[1]);
        const int64_t lo = range[0].cast<int64_t>(), hi = range[1].cast<int64_t>();
        ranges.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
        candidates += static_cast<double>(hi - lo + 1);
      } else if (op == "CATEGORY") {
        std::u32string letters = alphabet(name_of(pair[1]));
        singles += letters;
        candidates += static_cast<double>(letters.size());
      } else {
        throw Unexpandable{"holds the construct " + op + " in a character set, which the generator cannot expand"};
      }
    }
    if (negated) {
      bool any = false;
      for (char32_t c : uses().printable) {
        bool covered = singles.find(c) != std::u32string::npos;
        for (const auto& [lo, hi] : ranges) covered = covered || (c >= lo && c <= hi);
        any = any || !covered;
      }
      if (!any) throw Unexpandable{"holds a negated character set that leaves no printable character to draw"};
      candidates += static_cast<double>(uses().printable.size());
    }
    return negated ? kCandidateCost * candidates : kCandidateCost * static_cast<double>(py::len(items));
  }

  std::map<int64_t, double> lengths_;
  double once_ = 0.0;
};

}  // namespace detail

// The bounds of one row of `pattern` (a text), or Unexpandable where the regular-expression
// compiler refuses it or the generator cannot expand it.
inline Bounds bounds(py::handle pattern) {
  const detail::Uses& u = detail::uses();
  py::object parsed;
  try {
    u.compile(pattern);
    parsed = u.parse(pattern);
  } catch (py::error_already_set& e) {
    if (e.matches(u.re_error)) throw Unexpandable{"is no regular expression: " + std::string(py::str(e.value()))};
    if (e.matches(PyExc_RecursionError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_MemoryError)) {
      throw Unexpandable{"nests its groups too deeply"};
    }
    throw;
  }
  std::set<int64_t> defined;
  detail::Walk walk;
  Bounds b = walk.sequence(parsed, defined, 0);
  b.once = walk.once() + kTextCost * static_cast<double>(py::len(pattern));
  return b;
}

}  // namespace orvane::model::patterns
