// The check of a stream before the restricted unpickler loads it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/unpickle_check.h"
#include "core/unpickle_forms.h"
#include "core/unpickle_objects.h"
#include "core/unpickle_reading.h"

namespace orvane::core::unpickling {

namespace {

// The stream is run once without making anything: a stack and a memo of what each instruction
// would push, kept as far as the check needs (the unpickler's own rules for marks and underflow,
// so both read the same instructions the same way).  Every instruction that changes an object
// (BUILD, APPEND(S), SETITEM(S), ADDITEMS) must find one that a call of this load made, or a
// container the stream built; a global itself (a class, a function) or what a call that may answer
// an existing object gave is refused.  A call whose arguments hold such a global counts as one of
// those (_new_Index(EnumClass, {...}) answers a member).  An instruction that the unpickler would
// fail on with an error of its own, where the check can see it, is refused here: items added to a
// container of another kind (APPEND to a dict, SETITEM(S) to a list), BUILD on what no call made,
// a call whose arguments are no tuple, a length past the end, and a stream that ends before its
// STOP.
//
// The check bounds how deep the objects nest (containers, calls, the arrays BUILD fills), since
// the interpreter hashes a nested tuple and NumPy frees an object array holding the next by
// recursing in C, one level at a time: a megabyte of stream crashes the process.  Each
// object carries its depth, one more than the deepest object it holds.  An object that grows
// deeper after it was put into another (a memo entry filled later) leaves its holders' depths
// behind, so every such growth counts too: no chain of holders is deeper than the deepest object
// plus all those growths, and that sum must stay within kMaxNesting.
//
// A BUILD on what numpy.dtype made must give the state NumPy writes for that dtype: the check
// keeps the values of the constants such a call and state are written in.
//
// The check also adds up what the load would build: each object at about what the interpreter
// gives it, the largest stack and memo the unpickler would hold, and the array a BUILD fills from
// a list.  It stops at the instruction that goes past the load's limit.  What the check itself
// holds (an entry for each object and stack item, a memo) is kept within the same limit: it is
// refused before one of its tables grows past it.

// How deep objects may nest.  The library's own model files nest at most 17 levels as counted here
// (a call one level above its arguments' tuple, an array's BUILD one above its state); NumPy's
// object arrays crash the process when freed between 3,000 and 10,000 levels deep (on an 8 MB
// stack).
constexpr uint64_t kMaxNesting = 500;
// The highest protocol the unpickler reads.
constexpr unsigned kHighestProtocol = 5;
// How many dtypes' item sizes a check remembers.
constexpr size_t kItemSizes = 64;
static_assert(kMaxNesting < 65536, "an object's depth is held in 16 bits");

// An instruction that changes the object below its items: what the messages call the change, and
// the one container built by the stream that it may change (a BUILD changes none: only what a
// call made takes a state).
struct Change {
  const char* name;
  const char* verb;
  Form takes;
};
constexpr Change kAppend{"APPEND", "adds items to", Form::List};
constexpr Change kAppends{"APPENDS", "adds items to", Form::List};
constexpr Change kSetItem{"SETITEM", "sets items of", Form::Dict};
constexpr Change kSetItems{"SETITEMS", "sets items of", Form::Dict};
constexpr Change kAddItems{"ADDITEMS", "adds items to", Form::Set};
constexpr Change kBuild{"BUILD", "sets attributes of", Form::Other};

const char* form_name(Form form) {
  switch (form) {
    case Form::Text: return "a text";
    case Form::List: return "a list";
    case Form::Tuple: return "a tuple";
    case Form::Dict: return "a dict";
    case Form::Set: return "a set";
    case Form::FrozenSet: return "a frozenset";
    case Form::Other: break;
  }
  return "a constant";
}

class StreamCheck {
 public:
  StreamCheck(std::string_view data, uint64_t limit) : s_(data), limit_(limit) {
    objs_.emplace_back();  // 0: any plain constant
    Obj empty;
    empty.form = Form::Tuple;
    empty.items_known = true;
    empty.depth = 1;
    objs_.push_back(empty);  // 1: the empty tuple
    names_.emplace_back("an object");
    classes_.push_back(false);
    held_ = objs_.capacity() * sizeof(Obj) + names_.capacity() * sizeof(std::string);
  }

  void run() {
    while (at_ < s_.size()) {
      op_at_ = at_;
      const unsigned char op = static_cast<unsigned char>(s_[at_++]);
      if (op == '.') {
        // The unpickler answers the object on top of its stack, above the last mark, and leaves
        // the rest; pickletools refuses a stream that leaves anything ("stack not empty after
        // STOP"), and no pickler writes one: it held None above an open mark, or a list below.
        if (stack_.size() <= fence()) malformed(marks_.empty() ? "stack underflow" : "unexpected MARK found");
        if (!marks_.empty()) malformed("a STOP with a MARK still open");
        if (stack_.size() > 1) {
          malformed(format("a STOP that leaves %zu more object%s on the stack", stack_.size() - 1,
                           stack_.size() == 2 ? "" : "s"));
        }
        return;
      }
      if (!step(op)) {
        refuse(format("refused to load: the data is no valid pickle (it ends at byte %zu, inside the instruction "
                      "at byte %zu)", s_.size(), op_at_));
      }
      if (built() > limit_) too_much(0);
    }
    refuse(format("refused to load: the data is no valid pickle (it ends at byte %zu, before its STOP instruction)",
                  s_.size()));
  }

  // Where the stream's STOP ends it (the unpickler reads its frames ahead, so its own position
  // says less).
  size_t end() const { return at_; }

  // What the load builds, by the stream's own instructions: the objects, the largest stack, mark
  // list and memo, and the largest list of items an instruction takes off the stack before it adds
  // them to their container (the unpickler copies them out first).
  uint64_t built() const {
    return saturating_add(saturating_add(made_, 8 * (peak_stack_ + peak_marks_ + peak_taken_)),
                          saturating_mul(16, memo_top_));
  }

 private:
  // One instruction; false when the stream ends inside its argument.
  bool step(unsigned char op) {
    std::string_view v;
    switch (op) {
      case '(':
        room(marks_);
        marks_.push_back(stack_.size());
        if (marks_.size() > peak_marks_) peak_marks_ = marks_.size();
        return true;
      case '0':
        if (!marks_.empty() && marks_.back() == stack_.size()) {
          marks_.pop_back();
        } else {
          pop();
        }
        return true;
      case '1': truncate(marker()); return true;
      case '2': push(top()); return true;
      case 'F':
        if (!line(v)) return false;
        read_as_text(op, v);
        made(24);
        push(0);
        return true;
      case 'I':
        if (!line(v)) return false;
        if (v == "00" || v == "01") {
          push(v == "01" ? kTrue : kFalse);
        } else {
          made(32 + v.size());
          const uint32_t n = decimal(v);
          if (n == 0) read_as_text(op, v);
          push(n);
        }
        return true;
      case 'L':
        if (!line(v)) return false;
        read_as_text(op, v);
        made(32 + v.size());
        push(0);
        return true;
      case 'S':
        if (!line(v)) return false;
        read_as_text(op, v);
        made(40 + v.size());
        push(0);
        return true;
      case 'V':
        if (!line(v)) return false;
        made(text_bytes(v));
        // raw-unicode-escape: the bytes are the text only when they hold no escape and no byte
        // that it would read as Latin-1.
        push(plain_ascii(v) ? text(v) : 0);
        return true;
      case 'J': {
        if (!take(4, v)) return false;
        int64_t n = static_cast<int32_t>(static_cast<uint32_t>(little_endian(v)));
        if (n < -5 || n > 256) made(32);
        push(integer(n));
        return true;
      }
      case 'K':
        if (!take(1, v)) return false;
        push(small_int(static_cast<int64_t>(little_endian(v))));
        return true;
      case 'M': {
        if (!take(2, v)) return false;
        int64_t n = static_cast<int64_t>(little_endian(v));
        if (n > 256) made(32);
        push(small_int(n));
        return true;
      }
      case 'G': made(24); return constant(8);
      case 'N': push(kNone); return true;
      case 0x88: push(kTrue); return true;
      case 0x89: push(kFalse); return true;
      case ')': push(1); return true;
      case 0x8a: {
        std::string_view b;
        if (!take(1, b)) return false;
        uint64_t n = little_endian(b);
        if (!take_counted(n, "LONG1", b)) return false;
        made(32 + n);
        push(n >= 1 && n <= 8 ? integer(signed_little_endian(b)) : 0);
        return true;
      }
      case 0x8b: return counted(4, true, false, "LONG4", 32);
      case 'T': return counted(4, true, false, "BINSTRING", 40);
      case 'U': return counted(1, false, false, "SHORT_BINSTRING", 40);
      case 'B': return counted(4, false, false, "BINBYTES", 40, true);
      case 'C': return counted(1, false, false, "SHORT_BINBYTES", 40, true);
      case 0x8e: return counted(8, false, false, "BINBYTES8", 40, true);
      case 0x96: return counted(8, false, false, "BYTEARRAY8", 64);
      case 'X': return counted(4, false, true, "BINUNICODE", 0);
      case 0x8c: return counted(1, false, true, "SHORT_BINUNICODE", 0);
      case 0x8d: return counted(8, false, true, "BINUNICODE8", 0);
      case ']': made(56); push(container(Form::List)); return true;
      case '}': made(64); push(container(Form::Dict)); return true;
      case 0x8f: made(216); push(container(Form::Set)); return true;
      case 'l': case 't': case 0x91: {
        size_t m = marker();
        const uint64_t k = stack_.size() - m;
        made(op == 'l' ? 56 + 9 * k : op == 't' ? 40 + 8 * k : 216 + 64 * k);
        if (op == 0x91) taken(k);
        push(collect(m, op == 'l' ? Form::List : op == 't' ? Form::Tuple : Form::FrozenSet));
        return true;
      }
      case 'd': {
        size_t m = marker();
        if ((stack_.size() - m) % 2 != 0) malformed("odd number of items for DICT");
        made(64 + 72 * ((stack_.size() - m) / 2));
        push(collect(m, Form::Dict));
        return true;
      }
      case 0x85: case 0x86: case 0x87: {
        size_t n = op - 0x84;
        if (stack_.size() < fence() + n) malformed("stack underflow");
        made(40 + 8 * n);
        push(collect(stack_.size() - n, Form::Tuple));
        return true;
      }
      case 'a': {
        if (stack_.size() < fence() + 2) malformed("stack underflow");
        made(9);
        change(stack_.size() - 1, kAppend, 1);
        return true;
      }
      case 's': {
        if (stack_.size() < fence() + 3) malformed("stack underflow");
        made(72);
        change(stack_.size() - 2, kSetItem, 1);
        return true;
      }
      case 'e': case 'u': case 0x90: {
        size_t x = marker();
        if (x > stack_.size() || x <= fence()) malformed("stack underflow");
        if (x == stack_.size()) return true;  // nothing to add: the target is not touched
        if (op == 'u' && (stack_.size() - x) % 2 != 0) malformed("odd number of items for SETITEMS");
        const uint64_t k = stack_.size() - x;
        made(op == 'e' ? 9 * k : op == 'u' ? 36 * k : 64 * k);
        if (op != 'u') taken(k);
        change(x, op == 'e' ? kAppends : op == 'u' ? kSetItems : kAddItems, op == 'u' ? k / 2 : k);
        return true;
      }
      case 'b': {
        uint32_t state = pop();
        uint32_t target = top();
        refuse_change(target, kBuild);
        made(72 * at(state).count);
        check_array_state(target, state);
        check_dtype_build(target, state);
        absorb(target, state);
        deepen(target, 1 + nest(&state, &state + 1));
        return true;
      }
      case 'c': {
        std::string_view module, name;
        if (!line(module) || !line(name)) return false;
        push(global(std::string(module), std::string(name)));
        return true;
      }
      case 0x93: {
        uint32_t name = pop();
        uint32_t module = pop();
        if (at(name).form != Form::Text || at(module).form != Form::Text) malformed("STACK_GLOBAL requires str");
        push(global(std::string(at(module).text), std::string(at(name).text)));
        return true;
      }
      case 'i': {
        std::string_view module, name;
        if (!line(module) || !line(name)) return false;
        size_t m = marker();
        uint32_t cls = global(std::string(module), std::string(name));
        uint32_t made_obj = call(cls, m, stack_.size());
        truncate(m);
        push(made_obj);
        return true;
      }
      case 'o': {
        size_t m = marker();
        if (stack_.size() < m + 1) malformed("stack underflow");
        uint32_t made_obj = call(stack_[m], m + 1, stack_.size());
        truncate(m);
        push(made_obj);
        return true;
      }
      case 'R': case 0x81: {
        if (stack_.size() < fence() + 2) malformed("stack underflow");
        size_t from = stack_.size() - 1;
        arguments(op == 'R' ? "REDUCE" : "NEWOBJ", stack_[from], Form::Tuple);
        if (op == 0x81) new_object("NEWOBJ", stack_[from - 1]);
        uint32_t made_obj = call(stack_[from - 1], from, stack_.size());
        truncate(from - 1);
        push(made_obj);
        return true;
      }
      case 0x92: {
        if (stack_.size() < fence() + 3) malformed("stack underflow");
        size_t from = stack_.size() - 2;
        arguments("NEWOBJ_EX", stack_[from], Form::Tuple);
        arguments("NEWOBJ_EX", stack_[from + 1], Form::Dict);
        new_object("NEWOBJ_EX", stack_[from - 1]);
        uint32_t made_obj = call(stack_[from - 1], from, stack_.size());
        truncate(from - 1);
        push(made_obj);
        return true;
      }
      case 'g': case 'h': case 'j': {
        uint64_t index = 0;
        if (!memo_index(op, index)) return false;
        if (index >= memo_.size() || memo_[index] == kUnset) malformed("memo key not found");
        push(memo_[index]);
        return true;
      }
      case 'p': case 'q': case 'r': {
        uint64_t index = 0;
        if (!memo_index(op, index)) return false;
        memo_put(index, top());
        return true;
      }
      case 0x94: memo_put(memo_len_, top()); return true;
      case 0x80: {
        if (!take(1, v)) return false;
        const auto protocol = static_cast<unsigned char>(v[0]);
        if (protocol > kHighestProtocol) malformed(format("unsupported protocol %u", protocol));
        return true;
      }
      case 0x95: {
        // The unpickler reads a frame whole before the instructions in it.
        if (!take(8, v)) return false;
        const uint64_t n = little_endian(v);
        if (n > s_.size() - at_) {
          malformed(format("FRAME of %llu bytes past the end of the data", static_cast<unsigned long long>(n)));
        }
        return true;
      }
      case 'P': case 'Q': malformed("persistent ids are not stored by this library");
      case 0x82: case 0x83: case 0x84: malformed("extension codes are not stored by this library");
      case 0x97: case 0x98: malformed("out-of-band buffers are not stored by this library");
      default:
        malformed(format("unknown instruction 0x%02x", op));
    }
  }

  // ---- reading

  bool take(size_t n, std::string_view& out) {
    if (s_.size() - at_ < n) return false;
    out = s_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool skip(size_t n) {
    std::string_view unused;
    return take(n, unused);
  }
  bool line(std::string_view& out) {
    size_t end = s_.find('\n', at_);
    if (end == std::string_view::npos) return false;
    out = s_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // kInt | n; the largest values would read as -1, None, True, False or kUnset.
  static uint32_t small_int(int64_t n) { return n >= 0 && n < int64_t{kInt} - 5 ? kInt | static_cast<uint32_t>(n) : 0; }
  static uint32_t integer(int64_t n) { return n == -1 ? kMinusOne : small_int(n); }
  static bool is_small_int(uint32_t id) { return (id & kInt) != 0 && id < kMinusOne; }
  static uint32_t decimal(std::string_view v) {
    if (v.empty() || v.size() > 10) return 0;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return small_int(n);
  }


  // An instruction of the text protocol the unpickler would fail on is refused here.
  void read_as_text(unsigned char op, std::string_view v) const {
    if (std::optional<std::string> wrong = text_protocol_fault(op, v)) malformed(*wrong);
  }

  bool constant(size_t n) {
    if (!skip(n)) return false;
    push(0);
    return true;
  }
  // `n` bytes of a counted argument; a length past the end of the data is refused here, before
  // the unpickler sets memory aside for it.
  bool take_counted(uint64_t n, const char* what, std::string_view& out) {
    if (n > s_.size() - at_) {
      malformed(format("%s of %llu bytes past the end of the data", what, static_cast<unsigned long long>(n)));
    }
    return take(static_cast<size_t>(n), out);
  }
  // A length of `width` bytes, then that many bytes: a text when `is_text`, bytes when `is_bytes`
  // (their length kept, and their value when short).
  bool counted(size_t width, bool is_signed, bool is_text, const char* what, uint64_t overhead,
               bool is_bytes = false) {
    std::string_view b;
    if (!take(width, b)) return false;
    uint64_t n = little_endian(b);
    if (is_signed && (n >> (8 * width - 1)) != 0) malformed(format("%s of a negative length", what));
    if (!take_counted(n, what, b)) return false;
    made(is_text ? text_bytes(b) : overhead + n);
    push(is_text ? text(b) : is_bytes ? bytes(b) : 0);
    return true;
  }
  bool memo_index(unsigned char op, uint64_t& index) {
    std::string_view b;
    if (op == 'h' || op == 'q') {
      if (!take(1, b)) return false;
    } else if (op == 'j' || op == 'r') {
      if (!take(4, b)) return false;
    } else {
      if (!line(b)) return false;
      if (b.empty() || b.size() > 18) malformed("memo index is no small number");
      index = 0;
      for (char c : b) {
        if (c < '0' || c > '9') malformed("memo index is no small number");
        index = index * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    }
    index = little_endian(b);
    return true;
  }

  // ---- the stack

  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(uint32_t obj) {
    room(stack_);
    stack_.push_back(obj);
    if (stack_.size() > peak_stack_) peak_stack_ = stack_.size();
  }
  uint32_t pop() {
    if (stack_.size() <= fence()) malformed("stack underflow");
    uint32_t obj = stack_.back();
    stack_.pop_back();
    return obj;
  }
  uint32_t top() const {
    if (stack_.size() <= fence()) malformed("stack underflow");
    return stack_.back();
  }
  size_t marker() {
    if (marks_.empty()) malformed("could not find MARK");
    size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }
  void truncate(size_t to) {
    if (to < fence() || to > stack_.size()) malformed("stack underflow");
    stack_.resize(to);
  }

  // ---- the objects

  const Obj& at(uint32_t id) const { return (id & kInt) != 0 ? objs_[0] : objs_[id]; }
  void made(uint64_t bytes) { made_ = saturating_add(made_, bytes); }
  void taken(uint64_t items) { peak_taken_ = std::max(peak_taken_, items); }

  // Room for `more` items in one of the check's own tables.  A table that grows holds its old and
  // its new storage for a moment; both count, with every other table, against the load's limit.
  template <class T>
  void room(std::vector<T>& table, size_t more = 1) {
    if (table.capacity() - table.size() >= more) return;
    const size_t grown = std::max({table.size() + more, 2 * table.capacity(), size_t{16}});
    const uint64_t old_bytes = table.capacity() * sizeof(T);
    const uint64_t new_bytes = saturating_mul(grown, sizeof(T));
    if (saturating_add(held_, new_bytes) > limit_) too_much(saturating_add(held_, new_bytes));
    table.reserve(grown);
    held_ = held_ - old_bytes + new_bytes;
  }

  // The memo as the unpickler keeps it: a table as long as the highest index set, MEMOIZE setting
  // the index after the entries set so far.
  void memo_put(uint64_t index, uint32_t obj) {
    if (index >= memo_top_) memo_top_ = index + 1;
    if (built() > limit_) too_much(0);
    if (index >= memo_.size()) {
      room(memo_, static_cast<size_t>(index + 1 - memo_.size()));
      memo_.resize(static_cast<size_t>(index + 1), kUnset);
    }
    if (memo_[index] == kUnset) ++memo_len_;
    memo_[index] = obj;
  }

  uint32_t fresh(Obj obj) {
    room(objs_);
    objs_.push_back(obj);
    return static_cast<uint32_t>(objs_.size() - 1);
  }
  uint32_t text(std::string_view bytes) {
    Obj obj;
    obj.form = Form::Text;
    obj.text = bytes;
    return fresh(obj);
  }
  uint32_t bytes(std::string_view value) {
    Obj obj;
    obj.is_bytes = true;
    obj.text = value;
    return fresh(obj);
  }
  uint32_t container(Form form) {
    Obj obj;
    obj.form = form;
    obj.depth = 1;
    return fresh(obj);
  }
  bool carries_giver(uint32_t obj) const { return at(obj).gives_shared || at(obj).holds_giver; }
  // The constants, ints and the empty tuple share their entries, which nothing changes.
  static bool own_entry(uint32_t id) { return id > 1 && (id & kInt) == 0; }

  // ---- how deep objects nest

  // The items [first, last) are put into an object: how deep the deepest of them nests.
  uint64_t nest(const uint32_t* first, const uint32_t* last) {
    uint64_t deepest = 0;
    for (const uint32_t* id = first; id != last; ++id) {
      if (own_entry(*id)) objs_[*id].nested = true;
      deepest = std::max<uint64_t>(deepest, at(*id).depth);
    }
    return deepest;
  }
  uint64_t nest_stack(size_t from, size_t to) { return nest(stack_.data() + from, stack_.data() + to); }

  // `depth` for a new object.
  uint16_t nesting(uint64_t depth) {
    deepest_ = std::max(deepest_, depth);
    check_nesting();  // within kMaxNesting from here on
    return static_cast<uint16_t>(depth);
  }
  // `target` holds an object `depth` deep now.
  void deepen(uint32_t target, uint64_t depth) {
    if (!own_entry(target) || depth <= objs_[target].depth) return;
    Obj& t = objs_[target];
    if (t.nested) later_growth_ = saturating_add(later_growth_, depth - t.depth);
    t.depth = nesting(depth);
  }
  void check_nesting() const {
    if (saturating_add(deepest_, later_growth_) > kMaxNesting) {
      refuse(format("refused to load: the data nests objects more than %llu levels deep (at byte %zu)",
                    static_cast<unsigned long long>(kMaxNesting), op_at_));
    }
  }

  // The container of the items from stack position `from` on (removed).  A tuple keeps its first
  // few items, for the shape of an array's state.
  uint32_t collect(size_t from, Form form) {
    bool giver = false;
    for (size_t i = from; i < stack_.size(); ++i) giver = giver || carries_giver(stack_[i]);
    Obj obj;
    obj.holds_giver = giver;
    obj.form = form;
    obj.count = stack_.size() - from;
    obj.depth = nesting(1 + nest_stack(from, stack_.size()));
    if (form == Form::Tuple) {
      if (obj.count <= kTupleItems) {
        obj.items_known = true;
        obj.n_items = static_cast<uint8_t>(obj.count);
        obj.first_item = static_cast<uint32_t>(items_.size());
        room(items_, obj.count);
        items_.insert(items_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
      }
    }
    truncate(from);
    return fresh(obj);
  }

  uint32_t global(const std::string& module, const std::string& name) {
    // The unpickler decodes the two names as UTF-8 before it looks them up.
    for (const std::string* text : {&module, &name}) {
      PyObject* decoded = PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict");
      if (decoded == nullptr) {
        PyErr_Clear();
        malformed("a global whose name is no UTF-8 text");
      }
      Py_DECREF(decoded);
    }
    Resolved r = resolve(module, name);
    room(names_);
    room(classes_);
    names_.push_back(module + "." + name);
    classes_.push_back(PyType_Check(r.obj.ptr()) != 0);
    made(64);
    Obj obj;
    obj.kind = Kind::Global;
    obj.gives_shared = r.gives == Gives::Shared;
    obj.argument_only = r.row != nullptr && r.row->role == Role::ArgumentOnly;
    obj.state = r.row != nullptr ? r.row->state : StateCheck::Any;
    obj.name = static_cast<uint32_t>(names_.size() - 1);
    return fresh(obj);
  }

  // What calling `callee` with the stack items [from, to) gives: made by this load only when the
  // callee is a global that makes new objects and no argument holds one that may not.
  uint32_t call(uint32_t callee, size_t from, size_t to) {
    const Obj& c = at(callee);
    if (c.kind == Kind::Global && c.argument_only) {
      refuse(format("refused to load: the data calls '%.200s' itself, which stored values only pass to its reconstructor",
                    names_[c.name].c_str()));
    }
    bool shared = c.kind != Kind::Global || c.gives_shared;
    for (size_t i = from; i < to; ++i) shared = shared || carries_giver(stack_[i]);
    made(128);
    Obj obj;
    obj.kind = shared ? Kind::Shared : Kind::Made;
    obj.name = c.kind == Kind::Global ? c.name : 0;
    if (!shared) obj.state = c.state;
    obj.depth = nesting(1 + std::max(nest(&callee, &callee + 1), nest_stack(from, to)));
    if (to - from == 1) obj.args = stack_[from];
    return fresh(obj);
  }

  // NEWOBJ and NEWOBJ_EX make an object of a class: the unpickler refuses anything else.
  void new_object(const char* instruction, uint32_t cls) const {
    const Obj& c = at(cls);
    if (c.kind == Kind::Value || (c.kind == Kind::Global && !classes_[c.name])) {
      malformed(format("%s of %s, which is no class", instruction, described(cls).c_str()));
    }
  }

  // What an object is, for messages.
  std::string described(uint32_t id) const {
    const Obj& o = at(id);
    if (o.kind == Kind::Global) return format("'%.200s'", names_[o.name].c_str());
    if (o.kind != Kind::Value) {
      return o.name == 0 ? std::string("what a call gave") : format("what '%.200s' gave", names_[o.name].c_str());
    }
    return form_name(o.form);
  }

  // The unpickler calls with a tuple of arguments (and NEWOBJ_EX with a dict of keywords) and
  // fails on anything else.
  void arguments(const char* instruction, uint32_t given, Form form) const {
    const Obj& o = at(given);
    if (o.kind == Kind::Value && o.form == form) return;
    malformed(format("%s whose %s %s instead of %s", instruction,
                     form == Form::Tuple ? "arguments are" : "keywords are", described(given).c_str(),
                     form_name(form)));
  }

  // An array's state ([version,] shape, dtype, is_fortran, data), which NumPy applies by its own
  // rules and refuses with a ValueError of its own when they do not hold.  Its version is the one
  // NumPy writes (1, or 0 of old).  Data given as a list fills the shape's elements one item each
  // without NumPy looking at the list's length (a shorter list leaves elements unset): the shape
  // must be given as numbers and hold as many elements as the list holds items.  Data given as
  // bytes holds the shape's elements, each of the dtype's item size; NumPy writes no text there.
  void check_array_state(uint32_t target, uint32_t state) {
    const Obj& t = at(target);
    if (t.kind != Kind::Made || t.state != StateCheck::ArrayFill) return;
    const Obj& st = at(state);
    if (!st.items_known || st.n_items < 4 || st.n_items > 5) return;  // NumPy refuses it with a TypeError
    if (st.n_items == 5) {
      const uint32_t version = items_[st.first_item];
      if (version != (kInt | 0) && version != (kInt | 1) && version != kTrue && version != kFalse) {
        refuse(format("refused to load: an array's state is of a version NumPy does not write (BUILD at byte %zu)",
                      op_at_));
      }
    }
    const uint32_t data = items_[st.first_item + st.n_items - 1];
    const Obj& d = at(data);
    if (d.form == Form::Text) {
      refuse(format("refused to load: an array's data is a text, which NumPy does not write (BUILD at byte %zu)",
                    op_at_));
    }
    const bool list = d.form == Form::List;
    if (!list && !d.is_bytes) return;  // NumPy refuses it with a TypeError
    const Obj& shape = at(items_[st.first_item + st.n_items - 4]);
    if (shape.form == Form::Tuple && !shape.items_known && !list) return;  // more dimensions than kept
    const char* filled = list ? "from a list" : "from bytes";
    if (shape.form != Form::Tuple || !shape.items_known) {
      refuse(format("refused to load: an array filled %s has a shape that is no tuple of numbers (BUILD at byte %zu)",
                    filled, op_at_));
    }
    uint64_t size = 1;
    for (uint8_t i = 0; i < shape.n_items; ++i) {
      const uint32_t dim = items_[shape.first_item + i];
      if (!is_small_int(dim)) {
        refuse(format("refused to load: an array filled %s has a shape that is no tuple of numbers (BUILD at byte "
                      "%zu)", filled, op_at_));
      }
      size = saturating_mul(size, dim & ~kInt);
    }
    if (list) {
      if (size != d.count) {
        refuse(format("refused to load: an array of %llu elements is filled from a list of %llu items (BUILD at "
                      "byte %zu)", static_cast<unsigned long long>(size), static_cast<unsigned long long>(d.count),
                      op_at_));
      }
      made(saturating_mul(8, size));
      return;
    }
    const std::optional<uint64_t> item = item_size(items_[st.first_item + st.n_items - 3]);
    if (item && saturating_mul(size, *item) != d.text.size()) {
      refuse(format("refused to load: an array of %llu elements of %llu bytes is filled from %llu bytes (BUILD at "
                    "byte %zu)", static_cast<unsigned long long>(size), static_cast<unsigned long long>(*item),
                    static_cast<unsigned long long>(d.text.size()), op_at_));
    }
  }

  // The item size of the dtype `id` that numpy.dtype made, whose state is NumPy's own for its
  // arguments (check_dtype_build); none when the stream check cannot read those.  Worked out once
  // for each dtype of a stream: a model's arrays share a few.
  std::optional<uint64_t> item_size(uint32_t id) {
    const Obj& o = at(id);
    if (o.kind != Kind::Made || o.state != StateCheck::Dtype || o.args == 0) return std::nullopt;
    for (const auto& [known, size] : item_sizes_) {
      if (known == id) return size;
    }
    std::optional<uint64_t> size;
    py::object args = constant_value(objs_, items_, o.args);
    if (args && PyTuple_Check(args.ptr())) {
      try {
        size = py::module_::import("numpy").attr("dtype")(*args).attr("itemsize").cast<uint64_t>();
      } catch (py::error_already_set&) {
        // the call is refused when the load makes it
      } catch (py::cast_error&) {
      }
    }
    if (item_sizes_.size() < kItemSizes) item_sizes_.emplace_back(id, size);
    return size;
  }

  // NumPy applies the state a BUILD gives a dtype as it is: fields, flags and item size become
  // what the state says.  What numpy.dtype made takes only the state NumPy writes for it.
  void check_dtype_build(uint32_t target, uint32_t state) {
    const Obj& t = at(target);
    if (t.kind != Kind::Made || t.state != StateCheck::Dtype) return;
    dtype_states_.check(objs_, items_, t.args, state);
  }

  void refuse_change(uint32_t target, const Change& change) const {
    const Obj& t = at(target);
    if (t.kind == Kind::Global) {
      refuse(format("refused to load: the data %s '%.200s', which this load did not make", change.verb,
                    names_[t.name].c_str()));
    }
    if (t.kind == Kind::Shared) {
      refuse(format("refused to load: the data %s an object that '%.200s' gave, which this load did not make",
                    change.verb, names_[t.name].c_str()));
    }
    // What a call made may be of any kind; a container the stream built is what its form says.
    if (t.kind == Kind::Value && (change.takes == Form::Other || t.form != change.takes)) {
      malformed(change.takes == Form::Other
                    ? format("%s on %s instead of what a call made", change.name, form_name(t.form))
                    : format("%s to %s instead of %s", change.name, form_name(t.form), form_name(change.takes)));
    }
  }
  void absorb(uint32_t target, uint32_t item) {
    if (target > 1 && (target & kInt) == 0 && carries_giver(item)) objs_[target].holds_giver = true;
  }
  // The object below stack position `from` takes the items from `from` on (`added` of them for
  // its count).
  void change(size_t from, const Change& change, uint64_t added) {
    uint32_t target = stack_[from - 1];
    refuse_change(target, change);
    for (size_t i = from; i < stack_.size(); ++i) absorb(target, stack_[i]);
    if (own_entry(target)) objs_[target].count += added;
    deepen(target, 1 + nest_stack(from, stack_.size()));
    truncate(from);
  }

  [[noreturn]] void malformed(const std::string& what) const {
    refuse(format("refused to load: the data is no valid pickle (%s at byte %zu)", what.c_str(), op_at_));
  }
  // `bytes` is what the check itself would hold, when that is what goes past the limit.
  [[noreturn]] void too_much(uint64_t bytes) const {
    refuse_size(format("the data up to byte %zu (%zu objects on the unpickler's stack, a memo of %llu entries)",
                       at_, peak_stack_, static_cast<unsigned long long>(memo_top_)),
                std::max(bytes, built()), limit_);
  }

  std::string_view s_;
  uint64_t limit_;
  size_t at_ = 0;
  size_t op_at_ = 0;
  uint64_t made_ = 0;
  size_t peak_stack_ = 0;
  size_t peak_marks_ = 0;
  uint64_t peak_taken_ = 0;
  uint64_t memo_top_ = 0;
  uint64_t memo_len_ = 0;  // the memo entries set
  uint64_t deepest_ = 0;        // the deepest object's depth
  uint64_t later_growth_ = 0;   // how much deeper objects grew after they were put into others
  uint64_t held_ = 0;      // the bytes the tables below hold
  std::vector<Obj> objs_;
  std::vector<uint32_t> items_;
  std::vector<uint32_t> stack_;
  std::vector<size_t> marks_;
  std::vector<uint32_t> memo_;  // kUnset where no entry is set
  std::vector<std::string> names_;
  std::vector<char> classes_;  // by names_: whether that global is a class
  DtypeStates dtype_states_;
  std::vector<std::pair<uint32_t, std::optional<uint64_t>>> item_sizes_;  // of the dtypes seen, by their object
};

}  // namespace

Checked check_stream(std::string_view data, uint64_t limit) {
  StreamCheck check(data, limit);
  check.run();
  return {check.built(), check.end()};
}

}  // namespace orvane::core::unpickling
