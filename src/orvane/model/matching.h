// What matching a stored regular expression against texts costs.  The interpreter's matcher
// backtracks: a pattern that can match one text in many ways takes time exponential (a repeat
// of a part that itself repeats, alternatives under a repeat that can begin alike) or polynomial
// (repeats one after another over the same characters) in the text's length, and `^(a+)+$`
// against 32 a's and a '!' ran for minutes.  A choice whose alternatives can both match where it
// starts is tried both ways as well, so a run of such choices over the same characters
// (`(a|aa)(a|aa)...`) costs as much as a repeat of one.  `backtracking(pattern)` walks the parsed pattern and
// names such a part, so that a stored pattern that is matched against data (the person model's
// gender and title patterns, the postcode pattern) is refused before it runs.  What is read is
// the parsed form, in which each such part is one node: characters are compared as sets (ASCII
// exactly, with both cases; the characters past ASCII by kind: letters, digits, white space,
// others), so a part the walk passes matches any text in time linear in it for each start.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/module.h"

namespace orvane::model::matching {

namespace py = pybind11;

namespace detail {

struct Uses {
  py::object parse = py::module_::import("re._parser").attr("parse");
};
inline const Uses& uses() { return core::loaded<Uses>(); }

// A set of characters: the ASCII ones exactly, those past ASCII by kind.
struct Chars {
  enum : uint8_t { kLetter = 1, kDigit = 2, kSpace = 4, kOther = 8, kAllWide = 15 };
  std::bitset<128> ascii;
  uint8_t wide = 0;

  static Chars all() {
    Chars c;
    c.ascii.set();
    c.wide = kAllWide;
    return c;
  }
  bool overlaps(const Chars& o) const { return (ascii & o.ascii).any() || (wide & o.wide) != 0; }
  void add(const Chars& o) {
    ascii |= o.ascii;
    wide |= o.wide;
  }
  // One character, in both cases: the matchers are called without regard to case, and i, k and s
  // then match characters past ASCII too (the dotted and dotless i, the Kelvin sign, the long s).
  void add_char(int64_t c) {
    if (c < 0 || c >= 128) {
      wide = kAllWide;
      return;
    }
    ascii.set(static_cast<size_t>(c));
    if (c >= 'a' && c <= 'z') ascii.set(static_cast<size_t>(c - 32));
    if (c >= 'A' && c <= 'Z') ascii.set(static_cast<size_t>(c + 32));
    const int64_t lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
    if (lower == 'i' || lower == 'k' || lower == 's') wide |= kLetter;
  }
  void add_range(int64_t lo, int64_t hi) {
    if (hi >= 128) wide = kAllWide;
    for (int64_t c = lo; c <= hi && c < 128; ++c) add_char(c);
  }
};

// A category (`\d`, `\w`, `\s` and their negations, as the parser names them).
inline Chars category(const std::string& name) {
  Chars c;
  if (name == "CATEGORY_DIGIT") {
    c.add_range('0', '9');
    c.wide = Chars::kDigit;
  } else if (name == "CATEGORY_SPACE") {
    for (int64_t ch : {9, 10, 11, 12, 13, 28, 29, 30, 31, 32}) c.add_char(ch);
    c.wide = Chars::kSpace;
  } else if (name == "CATEGORY_WORD") {
    c.add_range('0', '9');
    c.add_range('a', 'z');
    c.add_char('_');
    c.wide = Chars::kLetter | Chars::kDigit | Chars::kOther;
  } else {
    c = Chars::all();
  }
  return c;
}

inline std::string name_of(py::handle op) { return py::str(op.attr("name")); }

// A node's characters: those its first character may be, all it may consume, and whether it
// may match the empty text.
struct Info {
  Chars first;
  Chars all;
  bool nullable = true;
  bool variable = false;  // it holds a repeat of more than one count
  // The text it matches where it is literal characters alone, in lower case (ASCII); else unset.
  std::optional<std::string> literal = std::string();
};

// A part that backtracks without bound; `what` ends "..., a pattern that <what>.".
struct Unbounded {
  std::string what;
};

class Walk {
 public:
  // The items of a sequence, in order; `open` holds the characters of the repeats before it that
  // may still take more characters, and is left with those after it.
  Info sequence(py::handle items, Chars& open, int depth) {
    if (depth > 500) throw Unbounded{"nests its groups too deeply"};
    Info total;
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      Info b = one(name_of(pair[0]), pair[1], open, depth);
      if (total.nullable) total.first.add(b.first);
      total.all.add(b.all);
      total.nullable = total.nullable && b.nullable;
      total.variable = total.variable || b.variable;
      if (total.literal && b.literal) {
        *total.literal += *b.literal;
      } else {
        total.literal.reset();
      }
    }
    return total;
  }

 private:
  static Info atom(const Chars& c, Chars& open) {
    // A character the repeats before cannot take ends them.
    if (!open.overlaps(c)) open = Chars();
    return {c, c, false, false, std::nullopt};
  }

  Info one(const std::string& op, py::handle av, Chars& open, int depth) {
    if (op == "LITERAL") {
      const int64_t code = av.cast<int64_t>();
      Chars c;
      c.add_char(code);
      Info b = atom(c, open);
      if (code < 128) b.literal = std::string(1, static_cast<char>(code >= 'A' && code <= 'Z' ? code + 32 : code));
      return b;
    }
    if (op == "NOT_LITERAL" || op == "ANY") return atom(Chars::all(), open);
    if (op == "CATEGORY") return atom(category(name_of(av)), open);
    if (op == "IN") return atom(in(av), open);
    if (op == "AT") return {};
    if (op == "ASSERT" || op == "ASSERT_NOT") {
      Chars inner;
      sequence(py::reinterpret_borrow<py::tuple>(av)[1], inner, depth + 1);
      return {};
    }
    if (op == "GROUPREF") return {Chars::all(), Chars::all(), true, false, std::nullopt};  // any text a group took
    if (op == "SUBPATTERN") return sequence(py::reinterpret_borrow<py::tuple>(av)[3], open, depth + 1);
    if (op == "ATOMIC_GROUP") return sequence(av, open, depth + 1);
    if (op == "BRANCH") return branch(py::reinterpret_borrow<py::tuple>(av)[1], open, depth, false);
    if (op == "GROUPREF_EXISTS") {
      py::tuple t = py::reinterpret_borrow<py::tuple>(av);
      py::list alternatives;
      alternatives.append(t[1]);
      alternatives.append(t[2].is_none() ? py::list() : py::object(t[2]));
      return branch(alternatives, open, depth, false);
    }
    if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
      py::tuple repeat = py::reinterpret_borrow<py::tuple>(av);
      return this->repeat(repeat[0].cast<int64_t>(), repeat[1].cast<int64_t>(), repeat[2], open, depth);
    }
    // Nothing else is parsed from a text pattern; read it as anything, maybe nothing.
    return {Chars::all(), Chars::all(), true, true, std::nullopt};
  }

  // The alternatives in turn, each from what is open before the branch; after it, what any leaves
  // open.  Under a repeat (`repeated`), alternatives that may begin alike are refused.  Elsewhere
  // such a choice is tried both ways, as a repeat is: its characters stay open after it, and a
  // part after it that takes them again is refused (`ambiguous`).
  Info branch(py::handle alternatives, Chars& open, int depth, bool repeated) {
    Info total;
    total.nullable = false;
    total.literal.reset();
    Chars after;
    const Chars before = open;
    bool first = true, alike = false;
    std::vector<std::optional<std::string>> literals;
    for (py::handle alternative : alternatives) {
      Chars mine = before;
      Info b = sequence(alternative, mine, depth + 1);
      const bool overlapping = !first && (b.first.overlaps(total.first) || b.nullable || total.nullable);
      if (repeated && overlapping) {
        throw Unbounded{"repeats a choice between alternatives that can begin with the same character, "
                        "which the matcher backtracks through without bound"};
      }
      alike = alike || overlapping;
      literals.push_back(b.literal);
      after.add(mine);
      total.first.add(b.first);
      total.all.add(b.all);
      total.nullable = total.nullable || b.nullable;
      total.variable = total.variable || b.variable;
      first = false;
    }
    open = after;
    if (alike && both_may_match(literals)) {
      if (before.overlaps(total.all)) throw Unbounded{kChoices};
      open.add(total.all);
    }
    return total;
  }

  static constexpr const char* kChoices =
      "makes choices one after another between alternatives that can match the same characters, which "
      "the matcher backtracks through without bound";

  // Whether two of the alternatives may both match where the choice starts.  Of literal texts
  // alone that is one being the start of another (in sorted order, of the one after it); of
  // anything else, beginning alike is taken as enough.
  static bool both_may_match(const std::vector<std::optional<std::string>>& literals) {
    std::vector<std::string> texts;
    for (const auto& l : literals) {
      if (!l) return true;
      texts.push_back(*l);
    }
    std::sort(texts.begin(), texts.end());
    for (size_t i = 1; i < texts.size(); ++i) {
      if (texts[i].compare(0, texts[i - 1].size(), texts[i - 1]) == 0) return true;
    }
    return false;
  }

  Info repeat(int64_t least, int64_t most, py::handle body, Chars& open, int depth) {
    if (least == most) {
      // A fixed count is its part written that many times: twice shows how one copy meets the next.
      Info b = sequence(body, open, depth + 1);
      if (most > 1) {
        under_repeat(body, depth);
        sequence(body, open, depth + 1);
      }
      if (most == 0) b = Info{};
      return b;
    }
    Chars inside;
    Info b = sequence(body, inside, depth + 1);
    if (most > 1) {
      if (b.variable || b.nullable) {
        throw Unbounded{"repeats a part that itself repeats or may match nothing, which the matcher "
                        "backtracks through without bound"};
      }
      under_repeat(body, depth);
    }
    if (open.overlaps(b.all)) {
      throw Unbounded{"repeats parts one after another that can take the same characters, which the "
                      "matcher backtracks through without bound"};
    }
    open.add(b.all);
    Info out = b;
    out.nullable = least == 0 || b.nullable;
    out.variable = true;
    return out;
  }

  // Every branch of a part that repeats more than once: its alternatives may not begin alike.
  void under_repeat(py::handle items, int depth) {
    if (depth > 500) throw Unbounded{"nests its groups too deeply"};
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      const std::string op = name_of(pair[0]);
      py::handle av = pair[1];
      if (op == "BRANCH") {
        Chars open;
        branch(py::reinterpret_borrow<py::tuple>(av)[1], open, depth + 1, true);
        for (py::handle alternative : py::reinterpret_borrow<py::tuple>(av)[1]) under_repeat(alternative, depth + 1);
      } else if (op == "SUBPATTERN") {
        under_repeat(py::reinterpret_borrow<py::tuple>(av)[3], depth + 1);
      } else if (op == "ATOMIC_GROUP") {
        under_repeat(av, depth + 1);
      } else if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
        under_repeat(py::reinterpret_borrow<py::tuple>(av)[2], depth + 1);
      }
    }
  }

  static Chars in(py::handle items) {
    Chars c;
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      const std::string op = name_of(pair[0]);
      if (op == "LITERAL") {
        c.add_char(pair[1].cast<int64_t>());
      } else if (op == "RANGE") {
        py::tuple range = py::reinterpret_borrow<py::tuple>(pair[1]);
        c.add_range(range[0].cast<int64_t>(), range[1].cast<int64_t>());
      } else if (op == "CATEGORY") {
        c.add(category(name_of(pair[1])));
      } else {  // a negated set, or what else a set holds: anything
        return Chars::all();
      }
    }
    return c;
  }
};

}  // namespace detail

// The part of `pattern` (a text that compiles) through which the matcher backtracks without
// bound, as a phrase "..., a pattern that <phrase>", or nothing where there is none.
inline std::optional<std::string> backtracking(py::handle pattern) {
  py::object parsed = detail::uses().parse(pattern);
  try {
    detail::Chars open;
    detail::Walk().sequence(parsed, open, 0);
  } catch (const detail::Unbounded& u) {
    return u.what;
  }
  return std::nullopt;
}

}  // namespace orvane::model::matching
