// Texts that match a regular expression: the pattern is parsed once by Python's own parser (so
// its dialect is Python's), the tree is turned into native nodes, and texts are drawn from it
// with no Python and no GIL.  The choices follow the usual generator's: an unbounded repeat goes
// up to 100 times, `.` is any printable ASCII character but the newline, a negated set or a
// negated literal any other printable character; lookaheads, group references and anchors are
// not honoured by the draw, so the parse tells when a drawn text must be checked against the
// pattern.  Lookbehinds and conditionals cannot be drawn.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::privacy::masking::glimber {

namespace py = pybind11;

// Where the generator takes its choices from.
class Choices {
 public:
  virtual ~Choices() = default;
  virtual uint64_t below(uint64_t bound) = 0;  // uniform in [0, bound), bound > 0
};

struct Node {
  enum class Kind { Literal, Set, Branch, Group, Repeat, GroupRef };
  Kind kind = Kind::Literal;
  char32_t literal = 0;
  std::u32string set;                   // Set: the candidates, in a fixed order
  std::vector<std::vector<Node>> alts;  // Branch: the alternatives; Group, Repeat: alts[0]
  int64_t group = 0;                    // Group (0: not capturing), GroupRef
  int64_t min = 0, max = 0;             // Repeat
};

using Sequence = std::vector<Node>;

// The nodes of `pattern`; a construct that cannot be drawn is a ValueError naming it.
// `may_mismatch` tells whether a drawn text can fail to match (lookaheads, group references,
// anchors or boundaries other than a leading start and a trailing end).
Sequence parse_pattern(const std::string& pattern, int64_t& groups, bool& may_mismatch);

// One text that matches the parsed pattern.
std::string generate(const Sequence& seq, int64_t groups, Choices& choices);

}  // namespace orvane::privacy::masking::glimber
