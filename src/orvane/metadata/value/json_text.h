// Native reading and writing of JSON texts for the JSON column metadata: a reader with the
// semantics of Python's json.loads at its defaults (member order kept, the last of repeated keys
// wins at the place of the first, NaN/Infinity/-Infinity read as floats, integers of any size),
// the flattening of a column of object texts into leaf columns by key path, and a writer with
// json.dumps' text formats (", " and ": " by default, or the compact "," and ":"; ASCII escapes).
// Values nest at most kMaxDepth objects and arrays deep, so that every walk over them (reading,
// flattening, converting, writing), all recursive, stays within the thread's stack.  Pure C++:
// reading and flattening run without the GIL.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pymath.h"

namespace orvane::metadata::value::json_text {

// One parsed value.  Strings and keys are UTF-8, with lone surrogates (which JSON's \u escapes can
// write) as their three-byte forms, to be decoded with "surrogatepass".
struct Node {
  enum Kind : uint8_t { Null, False, True, Int, BigInt, Float, String, Array, Object };
  Kind kind = Null;
  int64_t i = 0;
  double d = 0.0;
  std::string s;  // the text of a string, or the digits of an integer beyond int64
  std::vector<const Node*> items;
  std::vector<std::pair<std::string, const Node*>> members;
};

// A text that is not valid JSON: the reason and the byte offset, as json.JSONDecodeError states.
struct DecodeError : std::runtime_error {
  DecodeError(const std::string& msg, size_t at) : std::runtime_error(msg), pos(at) {}
  size_t pos;
};

// The deepest nesting of objects and arrays read or written; Python's own reader gives up near
// the same depth (its recursion limit).  A key path of a packed column counts the same way.
constexpr size_t kMaxDepth = 1000;

// A text that nests objects and arrays deeper than kMaxDepth, at the byte offset where it does.
struct TooDeep : std::runtime_error {
  explicit TooDeep(size_t at) : std::runtime_error("too deep"), pos(at) {}
  size_t pos;
};

class Reader {
 public:
  explicit Reader(std::deque<Node>& arena) : arena_(arena) {}

  const Node* parse(std::string_view text) {
    s_ = text;
    i_ = 0;
    depth_ = 0;
    ws();
    const Node* v = value();
    ws();
    if (i_ != s_.size()) throw DecodeError("Extra data", i_);
    return v;
  }

 private:
  Node* make(Node::Kind k) {
    arena_.emplace_back();
    arena_.back().kind = k;
    return &arena_.back();
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }

  const Node* value() {
    if (i_ >= s_.size()) throw DecodeError("Expecting value", i_);
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      Node* n = make(Node::String);
      n->s = string();
      return n;
    }
    if (literal("null")) return make(Node::Null);
    if (literal("true")) return make(Node::True);
    if (literal("false")) return make(Node::False);
    if (literal("NaN")) return floating(std::nan(""));
    if (literal("Infinity")) return floating(HUGE_VAL);
    if (literal("-Infinity")) return floating(-HUGE_VAL);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    throw DecodeError("Expecting value", i_);
  }

  const Node* floating(double x) {
    Node* n = make(Node::Float);
    n->d = x;
    return n;
  }

  const Node* number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      throw DecodeError("Expecting value", start);
    }
    bool is_float = false;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      digits();
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) {
        i_ = save;  // "1e" is the number 1 followed by extra data, as Python reads it
      } else {
        is_float = true;
      }
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (is_float) {
      Node* n = make(Node::Float);
      auto r = std::from_chars(text.data(), text.data() + text.size(), n->d);
      if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity, or zero for a tiny number, as Python's float() gives.
        bool negative = text[0] == '-';
        n->d = overflows(text) ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
      }
      return n;
    }
    Node* n = make(Node::Int);
    auto r = std::from_chars(text.data(), text.data() + text.size(), n->i);
    if (r.ec == std::errc::result_out_of_range) {
      n->kind = Node::BigInt;
      n->s = std::string(text);
    }
    return n;
  }

  // Whether a valid JSON number that no double holds lies above the range rather than below it:
  // the decimal exponent of its first significant digit is positive.  (A number out of range is
  // never zero, so it has such a digit.)
  static bool overflows(std::string_view text) {
    size_t epos = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, epos);
    int64_t exponent = 0;
    if (epos != std::string_view::npos) {
      size_t k = epos + 1;
      bool minus = text[k] == '-';
      if (text[k] == '-' || text[k] == '+') ++k;
      for (; k < text.size(); ++k) {
        exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), int64_t{1} << 40);
      }
      if (minus) exponent = -exponent;
    }
    size_t point = mantissa.find('.');
    size_t digits_end = point == std::string_view::npos ? mantissa.size() : point;
    size_t first = mantissa.find_first_of("123456789");
    int64_t magnitude = first < digits_end ? static_cast<int64_t>(digits_end - first - 1)
                                           : -static_cast<int64_t>(first - point);
    return magnitude + exponent > 0;
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  uint32_t hex4(size_t at) {
    if (at + 4 > s_.size()) throw DecodeError("Invalid \\uXXXX escape", at - 1);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else throw DecodeError("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string string() {
    size_t start = i_++;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) throw DecodeError("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) throw DecodeError("Invalid control character at", i_);
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) throw DecodeError("Unterminated string starting at", start);
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4(i_);
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            uint32_t low = hex4(i_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          put_utf8(out, cp);
          break;
        }
        default:
          throw DecodeError("Invalid \\escape", i_ - 2);
      }
    }
  }

  // One level deeper for the life of an object or array being read.
  struct Level {
    explicit Level(Reader& r) : r_(r) {
      if (++r_.depth_ > kMaxDepth) throw TooDeep(r_.i_);
    }
    ~Level() { --r_.depth_; }
    Reader& r_;
  };

  const Node* array() {
    Level level(*this);
    Node* n = make(Node::Array);
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return n;
    }
    for (;;) {
      ws();
      n->items.push_back(value());
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return n;
      }
      throw DecodeError("Expecting ',' delimiter", i_);
    }
  }

  const Node* object() {
    Level level(*this);
    Node* n = make(Node::Object);
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return n;
    }
    std::unordered_map<std::string, size_t> seen;
    for (;;) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') {
        throw DecodeError("Expecting property name enclosed in double quotes", i_);
      }
      std::string key = string();
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') throw DecodeError("Expecting ':' delimiter", i_);
      ++i_;
      ws();
      const Node* v = value();
      // Small objects are searched directly; a hash of the keys only pays off for wide ones.
      size_t at = n->members.size();
      if (n->members.size() < 16) {
        for (size_t k = 0; k < n->members.size(); ++k) {
          if (n->members[k].first == key) at = k;
        }
      } else {
        if (seen.empty()) {
          for (size_t k = 0; k < n->members.size(); ++k) seen.emplace(n->members[k].first, k);
        }
        auto [it, fresh] = seen.emplace(key, n->members.size());
        at = it->second;
      }
      if (at == n->members.size()) {
        n->members.emplace_back(std::move(key), v);
      } else {
        n->members[at].second = v;
      }
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return n;
      }
      throw DecodeError("Expecting ',' delimiter", i_);
    }
  }

  std::deque<Node>& arena_;
  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;
};

// One flattened column: its key path and one value per row (nullptr where the row's object
// lacks the path or holds null there).
struct Leaf {
  std::vector<std::string> path;
  std::vector<const Node*> values;
};

// A key whose first non-missing value is an object, holding a value of another kind later.
struct MixedKey : std::runtime_error {
  MixedKey(std::vector<std::string> p) : std::runtime_error("mixed"), path(std::move(p)) {}
  std::vector<std::string> path;
};

// Expands the objects of one level: keys in order of first appearance over the rows, each
// expanded depth first when its first non-missing value is an object, else a leaf.
inline void flatten(const std::vector<const Node*>& rows, std::vector<std::string>& path,
                    std::vector<Leaf>& out) {
  const size_t n = rows.size();
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, size_t> slot;
  std::vector<std::vector<const Node*>> columns;
  for (size_t r = 0; r < n; ++r) {
    const Node* row = rows[r];
    if (row == nullptr) continue;
    for (const auto& [key, value] : row->members) {
      auto [it, fresh] = slot.emplace(key, keys.size());
      if (fresh) {
        keys.push_back(key);
        columns.emplace_back(n, nullptr);
      }
      columns[it->second][r] = value->kind == Node::Null ? nullptr : value;
    }
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    path.emplace_back(keys[k]);
    const auto& col = columns[k];
    const Node* first = nullptr;
    for (const Node* v : col) {
      if (v != nullptr) {
        first = v;
        break;
      }
    }
    if (first != nullptr && first->kind == Node::Object) {
      for (const Node* v : col) {
        if (v != nullptr && v->kind != Node::Object) throw MixedKey(path);
      }
      flatten(col, path, out);
    } else {
      out.push_back(Leaf{path, col});
    }
    path.pop_back();
  }
}

// --- writing ------------------------------------------------------------------------------------

inline void put_hex4(std::string& out, uint32_t v) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// One code point of a string, as json.dumps writes it by default.
inline void put_escaped(std::string& out, uint32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    put_hex4(out, cp);
  } else {
    cp -= 0x10000;
    put_hex4(out, 0xD800 + (cp >> 10));
    put_hex4(out, 0xDC00 + (cp & 0x3FF));
  }
}

// A UTF-8 (or surrogate-carrying) text as a JSON string.
inline void put_string_utf8(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    put_escaped(out, cp);
    i += len;
  }
  out += '"';
}

// Whether an array holds an object or another array, rather than only values.
inline bool nested_array(const Node* n) {
  if (n->kind != Node::Array) return false;
  for (const Node* item : n->items) {
    if (item->kind == Node::Array || item->kind == Node::Object) return true;
  }
  return false;
}

// A parsed value as json.dumps writes it: with `compact` the separators "," and ":", else ", " and
// ": ".  Non-finite numbers are written as NaN/Infinity/-Infinity, or with `finite` as null.
inline void write(std::string& out, const Node* n, bool compact, bool finite) {
  switch (n->kind) {
    case Node::Null: out += "null"; return;
    case Node::True: out += "true"; return;
    case Node::False: out += "false"; return;
    case Node::Int: out += std::to_string(n->i); return;
    case Node::BigInt: out += n->s; return;
    case Node::Float:
      if (std::isfinite(n->d)) out += core::float_repr(n->d);
      else if (finite) out += "null";
      else out += std::isnan(n->d) ? "NaN" : n->d > 0 ? "Infinity" : "-Infinity";
      return;
    case Node::String: put_string_utf8(out, n->s); return;
    case Node::Array:
      out += '[';
      for (size_t k = 0; k < n->items.size(); ++k) {
        if (k > 0) out += compact ? "," : ", ";
        write(out, n->items[k], compact, finite);
      }
      out += ']';
      return;
    case Node::Object:
      out += '{';
      for (size_t k = 0; k < n->members.size(); ++k) {
        if (k > 0) out += compact ? "," : ", ";
        put_string_utf8(out, n->members[k].first);
        out += compact ? ":" : ": ";
        write(out, n->members[k].second, compact, finite);
      }
      out += '}';
      return;
  }
}

}  // namespace orvane::metadata::value::json_text
