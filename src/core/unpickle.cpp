#include "core/unpickle.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace orvane::core {

namespace {

using Key = std::pair<std::string, std::string>;

std::map<Key, Gives>& allow_list() {
  // Plain data only: safe as a static.  The reconstructors of the standard library, NumPy and
  // pandas that stored values are known to need, allowed from the start so that no load depends
  // on which module happened to be imported first.  Those that may answer an existing object
  // (a singleton such as NaT or NumPy's booleans, a cached pattern) are marked Shared.
  static std::map<Key, Gives> keys = {
      {{"copyreg", "_reconstructor"}, Gives::New},
      {{"builtins", "object"}, Gives::New},
      {{"builtins", "set"}, Gives::New},
      {{"builtins", "frozenset"}, Gives::Shared},
      {{"builtins", "complex"}, Gives::New},
      {{"collections", "OrderedDict"}, Gives::New},
      {{"datetime", "datetime"}, Gives::New},
      {{"datetime", "date"}, Gives::New},
      {{"datetime", "time"}, Gives::New},
      {{"datetime", "timedelta"}, Gives::New},
      {{"datetime", "timezone"}, Gives::Shared},
      // np.dtype(..., copy=False) answers a builtin descriptor, which ignores a stored state.
      {{"numpy", "dtype"}, Gives::New},
      {{"numpy", "ndarray"}, Gives::New},
      {{"numpy.core.multiarray", "_reconstruct"}, Gives::New},
      {{"numpy.core.multiarray", "scalar"}, Gives::Shared},
      {{"pandas.core.indexes.base", "_new_Index"}, Gives::New},
      {{"pandas.core.indexes.base", "Index"}, Gives::New},
      {{"pandas.core.indexes.range", "RangeIndex"}, Gives::New},
      {{"pandas.core.indexes.numeric", "Int64Index"}, Gives::New},
      {{"pandas.core.indexes.interval", "_new_IntervalIndex"}, Gives::New},
      {{"pandas.core.indexes.interval", "IntervalIndex"}, Gives::New},
      {{"pandas.core.indexes.datetimes", "_new_DatetimeIndex"}, Gives::New},
      {{"pandas.core.indexes.datetimes", "DatetimeIndex"}, Gives::New},
      {{"pandas.core.arrays.datetimes", "DatetimeArray"}, Gives::New},
      {{"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"}, Gives::New},
      {{"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"}, Gives::Shared},
      {{"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"}, Gives::Shared},
      {{"pandas._libs.tslibs.nattype", "__nat_unpickle"}, Gives::Shared},
      {{"re", "_compile"}, Gives::Shared},
  };
  return keys;
}

std::mutex& allow_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Gives> listed(const std::string& module, const std::string& qualname) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  auto it = allow_list().find({module, qualname});
  if (it == allow_list().end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void refuse(const std::string& text) {
  raise(py::module_::import("pickle").attr("UnpicklingError"), text);
}

// A module of this library, named in plain dotted identifiers.
bool library_module(const std::string& module) {
  if (module.rfind("orvane.", 0) != 0) return false;
  for (char c : module) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// A pair of the allow-list.  The library's classes are allowed when their module defines them, so
// a pair of a library module that is not loaded yet is looked up again after importing it.
std::optional<Gives> allowed(const std::string& module, const std::string& qualname) {
  if (auto gives = listed(module, qualname)) return gives;
  if (!library_module(module)) return std::nullopt;
  try {
    py::module_::import(module.c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    return std::nullopt;
  }
  return listed(module, qualname);
}

// Enum members pickle as getattr(EnumClass, "NAME").  The real getattr would open every
// attribute of every reachable object to a payload; this one gives enum members only.
py::object enum_member(py::object cls, py::object name) {
  py::object enum_type = py::module_::import("enum").attr("Enum");
  if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), enum_type.ptr()) ||
      !PyUnicode_Check(name.ptr()) || !cls.attr("__members__").contains(name)) {
    refuse(format("refused to load: getattr(%.200s, %.200s) is not an enum member",
                  repr_cut(cls).c_str(), repr_cut(name).c_str()));
  }
  return cls.attr("__members__")[name];
}

py::handle enum_member_function() {
  static PyObject* fn = py::cpp_function(enum_member, py::name("getattr")).release().ptr();
  return fn;
}

struct Resolved {
  py::object obj;
  Gives gives;
};

// What find_class answers for (module, qualname), and whether calling it may give an existing
// object (an enum class answers its members).
Resolved resolve(const std::string& mod, const std::string& qual) {
  if (mod == "builtins" && qual == "getattr") {
    return {py::reinterpret_borrow<py::object>(enum_member_function()), Gives::Shared};
  }
  std::optional<Gives> gives = allowed(mod, qual);
  if (!gives) {
    refuse(format("refused to load '%.200s.%.200s': not a class this library stores", mod.c_str(), qual.c_str()));
  }
  py::object obj = py::module_::import(mod.c_str());
  size_t start = 0;
  while (start <= qual.size()) {
    size_t dot = qual.find('.', start);
    std::string part = qual.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    obj = obj.attr(part.c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  py::object enum_type = py::module_::import("enum").attr("Enum");
  if (PyType_Check(obj.ptr()) && PyObject_IsSubclass(obj.ptr(), enum_type.ptr()) == 1) *gives = Gives::Shared;
  return {obj, *gives};
}

py::object find_class(py::object, py::object module, py::object name) {
  return resolve(py::str(module), py::str(name)).obj;
}

// A pickle.Unpickler subclass whose find_class is the allow-list check, made once and kept for
// the life of the process.
py::handle unpickler_class() {
  static PyObject* cls = [] {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::dict ns;
    ns["__module__"] = "orvane";
    ns["__qualname__"] = "RestrictedUnpickler";
    PyObject* fn = PyInstanceMethod_New(py::cpp_function(find_class, py::name("find_class")).ptr());
    if (fn == nullptr) throw py::error_already_set();
    ns["find_class"] = py::reinterpret_steal<py::object>(fn);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("RestrictedUnpickler", py::make_tuple(base), ns).release().ptr();
  }();
  return cls;
}

// ---- The check of a stream before it is loaded ----------------------------------------------------
//
// The stream is run once without making anything: a stack and a memo of what each instruction
// would push, kept as far as the check needs (the unpickler's own rules for marks and underflow,
// so both read the same instructions the same way).  Every instruction that changes an object
// (BUILD, APPEND(S), SETITEM(S), ADDITEMS) must find one that a call of this load made, or a
// container the stream built; a global itself (a class, a function) or what a call that may answer
// an existing object gave is refused.  A call whose arguments hold such a global counts as one of
// those (_new_Index(EnumClass, {...}) answers a member).  A stream that ends early is left to the
// unpickler, which fails at the same place.

enum class Kind : uint8_t {
  Value,   // a constant, or a container the stream built
  Global,  // a class or function the allow-list answered
  Shared,  // what a call that may answer an existing object gave
  Made,    // what a call of a global made
};

struct Obj {
  Kind kind = Kind::Value;
  bool gives_shared = false;  // a global whose calls may answer existing objects
  bool holds_giver = false;   // a container holding such a global, at any depth
  bool is_text = false;
  uint32_t name = 0;          // a global's dotted name (or its caller's), for messages
  std::string_view text;      // a text's bytes, for STACK_GLOBAL
};

class StreamCheck {
 public:
  explicit StreamCheck(std::string_view data) : s_(data) {
    objs_.emplace_back();  // 0: any plain constant
    names_.emplace_back("an object");
  }

  void run() {
    while (at_ < s_.size()) {
      op_at_ = at_;
      const unsigned char op = static_cast<unsigned char>(s_[at_++]);
      if (op == '.') return;
      if (!step(op)) return;
    }
  }

 private:
  // One instruction; false when the stream ends inside its argument.
  bool step(unsigned char op) {
    std::string_view v;
    switch (op) {
      case '(': marks_.push_back(stack_.size()); return true;
      case '0':
        if (!marks_.empty() && marks_.back() == stack_.size()) {
          marks_.pop_back();
        } else {
          pop();
        }
        return true;
      case '1': truncate(marker()); return true;
      case '2': push(top()); return true;
      case 'F': case 'I': case 'L': case 'S':
        if (!line(v)) return false;
        push(0);
        return true;
      case 'V':
        if (!line(v)) return false;
        // raw-unicode-escape: the bytes are the text only when they hold no escape and no byte
        // that it would read as Latin-1.
        push(plain_ascii(v) ? text(v) : 0);
        return true;
      case 'J': return constant(4);
      case 'K': return constant(1);
      case 'M': return constant(2);
      case 'G': return constant(8);
      case 'N': case 0x88: case 0x89: case ')': push(0); return true;
      case 0x8a: return counted(1, false, false);
      case 0x8b: return counted(4, true, false);
      case 'T': return counted(4, true, false);
      case 'U': return counted(1, false, false);
      case 'B': return counted(4, false, false);
      case 'C': return counted(1, false, false);
      case 0x8e: case 0x96: return counted(8, false, false);
      case 'X': return counted(4, false, true);
      case 0x8c: return counted(1, false, true);
      case 0x8d: return counted(8, false, true);
      case ']': case '}': case 0x8f: push(container(false)); return true;
      case 'l': case 't': case 0x91: {
        size_t m = marker();
        push(collect(m, /*mutable_container=*/op == 'l'));
        return true;
      }
      case 'd': {
        size_t m = marker();
        if ((stack_.size() - m) % 2 != 0) malformed("odd number of items for DICT");
        push(collect(m, true));
        return true;
      }
      case 0x85: case 0x86: case 0x87: {
        size_t n = op - 0x84;
        if (stack_.size() < fence() + n) malformed("stack underflow");
        push(collect(stack_.size() - n, false));
        return true;
      }
      case 'a': {
        if (stack_.size() < fence() + 2) malformed("stack underflow");
        change(stack_.size() - 1, "adds items to");
        return true;
      }
      case 's': {
        if (stack_.size() < fence() + 3) malformed("stack underflow");
        change(stack_.size() - 2, "sets items of");
        return true;
      }
      case 'e': case 'u': case 0x90: {
        size_t x = marker();
        if (x > stack_.size() || x <= fence()) malformed("stack underflow");
        if (x == stack_.size()) return true;  // nothing to add: the target is not touched
        if (op == 'u' && (stack_.size() - x) % 2 != 0) malformed("odd number of items for SETITEMS");
        change(x, op == 'u' ? "sets items of" : "adds items to");
        return true;
      }
      case 'b': {
        uint32_t state = pop();
        uint32_t target = top();
        refuse_change(target, "sets attributes of");
        absorb(target, state);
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
        if (!objs_[name].is_text || !objs_[module].is_text) malformed("STACK_GLOBAL requires str");
        push(global(std::string(objs_[module].text), std::string(objs_[name].text)));
        return true;
      }
      case 'i': {
        std::string_view module, name;
        if (!line(module) || !line(name)) return false;
        size_t m = marker();
        uint32_t cls = global(std::string(module), std::string(name));
        uint32_t made = call(cls, m, stack_.size());
        truncate(m);
        push(made);
        return true;
      }
      case 'o': {
        size_t m = marker();
        if (stack_.size() < m + 1) malformed("stack underflow");
        uint32_t made = call(stack_[m], m + 1, stack_.size());
        truncate(m);
        push(made);
        return true;
      }
      case 'R': case 0x81: {
        if (stack_.size() < fence() + 2) malformed("stack underflow");
        size_t from = stack_.size() - 1;
        uint32_t made = call(stack_[from - 1], from, stack_.size());
        truncate(from - 1);
        push(made);
        return true;
      }
      case 0x92: {
        if (stack_.size() < fence() + 3) malformed("stack underflow");
        size_t from = stack_.size() - 2;
        uint32_t made = call(stack_[from - 1], from, stack_.size());
        truncate(from - 1);
        push(made);
        return true;
      }
      case 'g': case 'h': case 'j': {
        uint64_t index = 0;
        if (!memo_index(op, index)) return false;
        auto it = memo_.find(index);
        if (it == memo_.end()) malformed("memo key not found");
        push(it->second);
        return true;
      }
      case 'p': case 'q': case 'r': {
        uint64_t index = 0;
        if (!memo_index(op, index)) return false;
        memo_[index] = top();
        return true;
      }
      case 0x94: {
        uint32_t obj = top();
        memo_[memo_.size()] = obj;
        return true;
      }
      case 0x80: return skip(1);
      case 0x95: return skip(8);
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
  static uint64_t little_endian(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  static bool plain_ascii(std::string_view v) {
    for (char c : v) {
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  bool constant(size_t n) {
    if (!skip(n)) return false;
    push(0);
    return true;
  }
  // A length of `width` bytes, then that many bytes: a text when `is_text`.  A negative signed
  // length is left to the unpickler, which refuses it there.
  bool counted(size_t width, bool is_signed, bool is_text) {
    std::string_view b;
    if (!take(width, b)) return false;
    uint64_t n = little_endian(b);
    if (is_signed && (n >> (8 * width - 1)) != 0) return false;
    if (!take(n, b)) return false;
    push(is_text ? text(b) : 0);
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
  void push(uint32_t obj) { stack_.push_back(obj); }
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

  uint32_t fresh(Obj obj) {
    objs_.push_back(obj);
    return static_cast<uint32_t>(objs_.size() - 1);
  }
  uint32_t text(std::string_view bytes) {
    Obj obj;
    obj.is_text = true;
    obj.text = bytes;
    return fresh(obj);
  }
  uint32_t container(bool holds_giver) {
    Obj obj;
    obj.holds_giver = holds_giver;
    return fresh(obj);
  }
  bool carries_giver(uint32_t obj) const { return objs_[obj].gives_shared || objs_[obj].holds_giver; }

  // The container of the items from stack position `from` on (removed): a list or dict can still
  // change, so it is an object of its own; a tuple of plain items is any constant.
  uint32_t collect(size_t from, bool mutable_container) {
    bool giver = false;
    for (size_t i = from; i < stack_.size(); ++i) giver = giver || carries_giver(stack_[i]);
    truncate(from);
    return mutable_container || giver ? container(giver) : 0;
  }

  uint32_t global(const std::string& module, const std::string& name) {
    Resolved r = resolve(module, name);
    names_.push_back(module + "." + name);
    Obj obj;
    obj.kind = Kind::Global;
    obj.gives_shared = r.gives == Gives::Shared;
    obj.name = static_cast<uint32_t>(names_.size() - 1);
    return fresh(obj);
  }

  // What calling `callee` with the stack items [from, to) gives: made by this load only when the
  // callee is a global that makes new objects and no argument holds one that may not.
  uint32_t call(uint32_t callee, size_t from, size_t to) {
    const Obj& c = objs_[callee];
    bool shared = c.kind != Kind::Global || c.gives_shared;
    for (size_t i = from; i < to; ++i) shared = shared || carries_giver(stack_[i]);
    Obj obj;
    obj.kind = shared ? Kind::Shared : Kind::Made;
    obj.name = c.kind == Kind::Global ? c.name : 0;
    return fresh(obj);
  }

  void refuse_change(uint32_t target, const char* what) const {
    const Obj& t = objs_[target];
    if (t.kind == Kind::Global) {
      refuse(format("refused to load: the data %s '%.200s', which this load did not make", what,
                    names_[t.name].c_str()));
    }
    if (t.kind == Kind::Shared) {
      refuse(format("refused to load: the data %s an object that '%.200s' gave, which this load did not make",
                    what, names_[t.name].c_str()));
    }
  }
  void absorb(uint32_t target, uint32_t item) {
    if (target != 0 && carries_giver(item)) objs_[target].holds_giver = true;
  }
  // The object below stack position `from` takes the items from `from` on.
  void change(size_t from, const char* what) {
    uint32_t target = stack_[from - 1];
    refuse_change(target, what);
    for (size_t i = from; i < stack_.size(); ++i) absorb(target, stack_[i]);
    truncate(from);
  }

  [[noreturn]] void malformed(const std::string& what) const {
    refuse(format("refused to load: the data is no valid pickle (%s at byte %zu)", what.c_str(), op_at_));
  }

  std::string_view s_;
  size_t at_ = 0;
  size_t op_at_ = 0;
  std::vector<Obj> objs_;
  std::vector<uint32_t> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, uint32_t> memo_;
  std::vector<std::string> names_;
};

// The bytes behind a bytes-like object, held for the check.
class Bytes {
 public:
  explicit Bytes(py::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  std::string_view view() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace

void allow_unpickle(const std::string& module, const std::string& qualname, Gives gives) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  auto [it, fresh] = allow_list().emplace(Key{module, qualname}, gives);
  if (gives == Gives::Shared) it->second = Gives::Shared;
}

bool unpickle_allowed(const std::string& module, const std::string& qualname) {
  return allowed(module, qualname).has_value();
}

py::object restricted_loads(py::handle data) {
  {
    Bytes bytes(data);
    StreamCheck(bytes.view()).run();
  }
  py::object stream = py::module_::import("io").attr("BytesIO")(data);
  return unpickler_class()(stream).attr("load")();
}

py::bytes dumps(py::handle obj) {
  return py::module_::import("pickle").attr("dumps")(obj, py::arg("protocol") = 4);
}

}  // namespace orvane::core
