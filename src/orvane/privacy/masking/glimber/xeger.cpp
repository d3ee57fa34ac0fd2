// The pattern tree from Python's regex parser to native nodes, and the native draw of a text.
#include "orvane/privacy/masking/glimber/xeger.h"

#include <algorithm>

#include "core/errors.h"
#include "orvane/privacy/masking/strerrer.h"

namespace orvane::privacy::masking::glimber {
namespace {

// The order of characters here and in the sets below is part of the result: `draw` picks a
// character by its index, so reordering or extending an alphabet gives other pseudonyms for the
// same seed, text and pattern.
const std::u32string kDigits = U"0123456789";
const std::u32string kLetters = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::u32string kPunctuation = U"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
const std::u32string kWhitespace = U" \t\n\r\x0b\x0c";
const std::u32string kPrintable = kDigits + kLetters + kPunctuation + kWhitespace;

// Walks `kPrintable`, so the result keeps that order and has no duplicates, and characters of
// `out` beyond the 100 printable ones change nothing. Leaving out the newline for "." gives 99
// characters.
std::u32string printable_without(const std::u32string& out) {
  std::u32string s;
  for (char32_t c : kPrintable) {
    if (out.find(c) == std::u32string::npos) s.push_back(c);
  }
  return s;
}

std::u32string category(const std::string& name) {
  if (name == "CATEGORY_DIGIT") return kDigits;
  if (name == "CATEGORY_NOT_DIGIT") return kLetters + kPunctuation;
  if (name == "CATEGORY_SPACE") return kWhitespace;
  if (name == "CATEGORY_NOT_SPACE") return kDigits + kLetters + kPunctuation;
  if (name == "CATEGORY_WORD") return kLetters + kDigits + U"_";
  if (name == "CATEGORY_NOT_WORD") return printable_without(kLetters + kDigits + U"_");
  core::raise_value_error("The pattern uses a character class that cannot be drawn: " + name);
}

std::string op_name(py::handle op) { return py::str(op.attr("name")).cast<std::string>(); }

// What the conversion gathers beside the nodes: the highest group number, and whether the
// pattern holds a construct the draw does not honour (a lookahead, a group reference, an anchor
// or boundary inside the text), whose drawn texts must be checked against the pattern.
struct Found {
  int64_t groups = 0;
  bool may_mismatch = false;
};

Sequence convert(py::handle sub, int64_t max_repeat, Found& found, bool top = false);

// The loop only notes a negation, and the complement is taken once the whole set is gathered. A
// set that is not negated may hold characters outside `kPrintable`, since literals and ranges
// enter by code point.
Node set_node(py::handle items) {
  Node n;
  n.kind = Node::Kind::Set;
  bool negate = false;
  std::u32string set;
  for (py::handle item : items) {
    const std::string op = op_name(item[py::int_(0)]);
    py::object av = item[py::int_(1)];
    if (op == "LITERAL") {
      set.push_back(static_cast<char32_t>(av.cast<int64_t>()));
    } else if (op == "RANGE") {
      const int64_t lo = av[py::int_(0)].cast<int64_t>(), hi = av[py::int_(1)].cast<int64_t>();
      // Both ends are included and the range is written out in full, so a wide one costs memory
      // per character. Overlaps stay: [a-ca] becomes "abca", and "a" is drawn two times in four.
      for (int64_t c = lo; c <= hi; ++c) set.push_back(static_cast<char32_t>(c));
    } else if (op == "CATEGORY") {
      set += category(op_name(av));
    } else if (op == "NEGATE") {
      negate = true;
    } else {
      core::raise_value_error("The pattern uses a set item that cannot be drawn: " + op);
    }
  }
  n.set = negate ? printable_without(set) : set;
  // Raised here because `draw` asks for a choice below the set's size, and a bound of zero has no
  // answer. [^\s\S] ends up here.
  if (n.set.empty()) core::raise_value_error("The pattern holds a character set that no printable character matches");
  return n;
}

Node convert_one(const std::string& op, py::handle av, int64_t max_repeat, Found& found, bool& skip) {
  Node n;
  // Set for items that add no text. The node returned with it is unfilled and must not reach the
  // sequence, where `draw` would act on it.
  skip = false;
  if (op == "LITERAL") {
    n.literal = static_cast<char32_t>(av.cast<int64_t>());
  } else if (op == "NOT_LITERAL") {
    n.kind = Node::Kind::Set;
    n.set = printable_without(std::u32string(1, static_cast<char32_t>(av.cast<int64_t>())));
  } else if (op == "ANY") {
    n.kind = Node::Kind::Set;
    n.set = printable_without(U"\n");
  } else if (op == "IN") {
    n = set_node(av);
  } else if (op == "BRANCH") {
    n.kind = Node::Kind::Branch;
    // Alternatives are converted without `top`, so the anchors in ^a|b$ leave the pattern marked
    // for checking.
    for (py::handle alt : py::object(av[py::int_(1)])) n.alts.push_back(convert(alt, max_repeat, found));
  } else if (op == "SUBPATTERN") {
    n.kind = Node::Kind::Group;
    py::object g = av[py::int_(0)];
    // A group without a number, such as (?i:ab), gets 0, which `draw` takes as a text not to be
    // remembered.
    n.group = g.is_none() ? 0 : g.cast<int64_t>();
    n.alts.push_back(convert(av[py::int_(3)], max_repeat, found));
  } else if (op == "ATOMIC_GROUP") {
    n.kind = Node::Kind::Group;
    n.alts.push_back(convert(av, max_repeat, found));
  } else if (op == "MAX_REPEAT" || op == "MIN_REPEAT" || op == "POSSESSIVE_REPEAT") {
    n.kind = Node::Kind::Repeat;
    n.min = av[py::int_(0)].cast<int64_t>();
    const int64_t max = av[py::int_(1)].cast<int64_t>();
    // Unbounded repeats go up to 100 times (or their minimum, when that is more).
    n.max = max == max_repeat ? std::max<int64_t>(n.min, 100) : max;
    n.alts.push_back(convert(av[py::int_(2)], max_repeat, found));
  } else if (op == "GROUPREF") {
    // A reference to a group that took no part in the draw matches nothing.
    n.kind = Node::Kind::GroupRef;
    n.group = av.cast<int64_t>();
    // For (x)?\1 the draw may skip the group and give an empty text, which the regex refuses, so
    // the caller has to match the drawn text.
    found.may_mismatch = true;
  } else if (op == "ASSERT" || op == "ASSERT_NOT") {
    if (av[py::int_(0)].cast<int64_t>() < 0) core::raise_value_error("The pattern holds a lookbehind, which cannot be drawn");
    // A lookahead consumes nothing, so it adds nothing to the text; what it asks is checked.
    skip = true;
    // The lookahead's body is not converted: (?=a)[a-c] may well draw "b", which only the later
    // check turns down.
    found.may_mismatch = true;
  } else if (op == "AT") {
    skip = true;
    found.may_mismatch = true;  // cleared by `convert` for the anchors at the pattern's two ends
  } else if (op == "GROUPREF_EXISTS") {
    core::raise_value_error("The pattern holds a conditional group, which cannot be drawn");
  } else {
    core::raise_value_error("The pattern holds a construct that cannot be drawn: " + op);
  }
  return n;
}

// An anchor that any drawn text meets: the start at the pattern's start, the end at its end.
bool anchor_at_an_end(const std::string& op, py::handle av, bool first, bool last) {
  if (op != "AT") return false;
  const std::string at = op_name(av);
  // Word boundaries are not accepted even at the ends: \b[!a] may draw "!", where no boundary
  // exists.
  return (first && (at == "AT_BEGINNING" || at == "AT_BEGINNING_STRING")) ||
         (last && (at == "AT_END" || at == "AT_END_STRING"));
}

Sequence convert(py::handle sub, int64_t max_repeat, Found& found, bool top) {
  Sequence seq;
  const size_t count = py::len(sub);
  size_t at = 0;
  for (py::handle item : sub) {
    const std::string op = op_name(item[py::int_(0)]);
    py::object av = item[py::int_(1)];
    // Read before the item is converted, so that an anchor at an end takes back only its own mark.
    // In \bab$ the boundary has already set the flag, and the final anchor leaves it set.
    const bool mismatch_before = found.may_mismatch;
    bool skip = false;
    Node n = convert_one(op, av, max_repeat, found, skip);
    if (top && anchor_at_an_end(op, av, at == 0, at + 1 == count)) found.may_mismatch = mismatch_before;
    // References count too: in (?=(a))\1 the group sits in a lookahead that is never converted,
    // and without this `draw` would index past the end of its cache.
    if (n.kind == Node::Kind::Group || n.kind == Node::Kind::GroupRef) found.groups = std::max(found.groups, n.group);
    if (!skip) seq.push_back(std::move(n));
    ++at;
  }
  return seq;
}

// Appends to `out` depth first, taking choices from one stream in pattern order. The order and
// number of those choices fix the pseudonym, so an added or moved call to `below` changes later
// picks.
void draw(const Sequence& seq, std::vector<std::u32string>& cache, Choices& c, std::u32string& out) {
  for (const Node& n : seq) {
    switch (n.kind) {
      case Node::Kind::Literal: out.push_back(n.literal); break;
      case Node::Kind::Set: out.push_back(n.set[c.below(n.set.size())]); break;
      // Alternatives weigh the same however many texts each allows: ab|[0-9]{3} gives "ab" about
      // half the time.
      case Node::Kind::Branch: draw(n.alts[c.below(n.alts.size())], cache, c, out); break;
      case Node::Kind::Group: {
        const size_t start = out.size();
        draw(n.alts[0], cache, c, out);
        // Keeps only what this group appended. A repeated group overwrites its slot, so a later
        // reference sees the last pass, as in a regex: ([ab]){3} drawing "abb" makes \1 add "b".
        if (n.group > 0) cache[static_cast<size_t>(n.group)] = out.substr(start);
        break;
      }
      case Node::Kind::Repeat: {
        // Both limits are included: a* has limits 0 and 100, hence 101 possible counts, while
        // a{150,} has 150 for both and is drawn exactly 150 times.
        const int64_t times = n.min + static_cast<int64_t>(c.below(static_cast<uint64_t>(n.max - n.min + 1)));
        for (int64_t k = 0; k < times; ++k) draw(n.alts[0], cache, c, out);
        break;
      }
      case Node::Kind::GroupRef: out += cache[static_cast<size_t>(n.group)]; break;
    }
  }
}

}  // namespace

// Works on Python objects, so the caller must hold the GIL; a pattern that Python cannot parse
// raises from here. The returned nodes hold only native values and can then be drawn from without
// it.
Sequence parse_pattern(const std::string& pattern, int64_t& groups, bool& may_mismatch) {
  py::module_ parser = py::module_::import("re._parser");
  // The parser gives this value as the maximum of an open-ended repeat, and `convert_one` compares
  // against it to apply its own limit.
  const int64_t max_repeat = py::module_::import("re._constants").attr("MAXREPEAT").cast<int64_t>();
  py::object parsed = parser.attr("parse")(py::str(pattern));
  Found found;
  Sequence seq = convert(parsed, max_repeat, found, /*top=*/true);
  groups = found.groups;
  may_mismatch = found.may_mismatch;
  return seq;
}

std::string generate(const Sequence& seq, int64_t groups, Choices& choices) {
  // Groups are numbered from 1, so slot 0 stays unused and two groups need three slots. The cache
  // is local to the call: no group text carries over from an earlier draw, and threads can share
  // `seq`.
  std::vector<std::u32string> cache(static_cast<size_t>(groups + 1));
  std::u32string out;
  draw(seq, cache, choices, out);
  return strerrer::encode(out);
}

}  // namespace orvane::privacy::masking::glimber
