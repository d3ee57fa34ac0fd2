// What the stream check keeps of each object a stream would make, and what it reads of the
// constants a call and a state are written in (unpickle_objects.cpp).  For the stream check only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/unpickle_forms.h"

namespace orvane::core::unpickling {

namespace py = pybind11;

enum class Kind : uint8_t {
  Value,   // a constant, or a container the stream built
  Global,  // a class or function the allow-list answered
  Shared,  // what a call that may answer an existing object gave
  Made,    // what a call of a global made
};

// What a Value is, as far as the instructions that change containers and the calls need to know.
enum class Form : uint8_t { Other, Text, List, Tuple, Dict, Set, FrozenSet };

struct Obj {
  Kind kind = Kind::Value;
  Form form = Form::Other;
  bool gives_shared = false;   // a global whose calls may answer existing objects
  bool holds_giver = false;    // a container holding such a global, at any depth
  bool is_bytes = false;       // bytes, held in `text` (a view of the stream's)
  bool argument_only = false;  // a class stored values pass to its reconstructor only
  StateCheck state = StateCheck::Any;  // what a BUILD may give what a call of this global made
  uint8_t n_items = 0;         // a tuple's items when it has at most kTupleItems (items_known)
  bool items_known = false;
  bool nested = false;         // put into a container, a call or a BUILD's state
  uint16_t depth = 0;          // how deep it nests: one more than the deepest object it holds
  uint32_t name = 0;           // a global's dotted name (or its caller's), for messages
  uint32_t first_item = 0;     // where a tuple's items start in items_
  uint32_t args = 0;           // the argument tuple of a call that takes one (0: not known)
  uint64_t count = 0;          // the items a list or dict holds
  std::string_view text;       // a text's bytes, for STACK_GLOBAL
};

static_assert(sizeof(Obj) <= 48, "the stream check charges 48 bytes an object");

// Small non-negative integers are pushed as their value with this bit set, so that an array's
// shape can be read; they are no object of objs_.
constexpr uint32_t kInt = 0x80000000u;
// A memo index the stream has not set.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
// The items kept of a tuple: enough for an array's state (five) and a dtype's (nine).
constexpr uint8_t kTupleItems = 9;
// -1, None, True and False, told apart from other constants (0) like the small integers, without
// an object of objs_; the small integers end below them.
constexpr uint32_t kMinusOne = 0xFFFFFFFBu, kNone = 0xFFFFFFFCu, kTrue = 0xFFFFFFFDu, kFalse = 0xFFFFFFFEu;
// The longest bytes read as a value: the name of a date's unit in a dtype's state ("generic").
// A stored model's scalars hold thousands of other bytes, none of which a check reads but for
// their length (an array's data).
constexpr size_t kValueBytes = 7;

// The value of the constant `id` (none, truth values, small integers and -1, texts, a few bytes, an
// empty dictionary, tuples of them); null for anything else.
py::object constant_value(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t id);

// The dtype calls and states of one stream found to be NumPy's own.  A stored model holds
// thousands of dtypes of a few kinds: a call and state checked once is known by its constants'
// bytes after that.
class DtypeStates {
 public:
  // Refuses the state `state` given to numpy.dtype(*args) unless it is the one NumPy writes.
  void check(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t args, uint32_t state);

 private:
  std::vector<std::string> known_;
};

}  // namespace orvane::core::unpickling
