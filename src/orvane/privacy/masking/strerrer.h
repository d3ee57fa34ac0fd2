// StrErrer: one text and the typing errors that can be made in it, shared by the typo and
// whitespace masks.  Each operation changes the current text at most once and returns whether it
// changed it; the random choices come from the errer's own stream, derived from a seed and the
// text (equal seeds and texts make equal errors) or from secure bytes.  Texts are worked on as
// code points.  No Python here: these run with the GIL released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::privacy::masking::strerrer {

// --- UTF-8 ----------------------------------------------------------------------------------

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c >> 5) == 0x6) cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 0xE) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

inline std::string encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// --- the stream -------------------------------------------------------------------------------

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The key of a seeded stream: the seed mixed with every byte of the text.
inline uint64_t stream_key(uint64_t seed, std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ULL ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
  uint64_t x = h ^ (seed * 0x9E3779B97F4A7C15ULL);
  return splitmix64(x);
}

// xoshiro256**.
class Stream {
 public:
  explicit Stream(uint64_t key) {
    for (uint64_t& v : s_) v = splitmix64(key);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, bound), bound > 0, by rejection.
  uint64_t below(uint64_t bound) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t v;
    do v = next(); while (v >= limit);
    return v % bound;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// --- tables -----------------------------------------------------------------------------------

// QWERTY neighbours of the lower-case letters and digits.
inline std::u32string_view neighbours(char32_t c) {
  switch (c) {
    case U'q': return U"wa12"; case U'w': return U"qesa23"; case U'e': return U"wrds34";
    case U'r': return U"etfd45"; case U't': return U"rygf56"; case U'y': return U"tuhg67";
    case U'u': return U"yijh78"; case U'i': return U"uokj89"; case U'o': return U"iplk90";
    case U'p': return U"ol0"; case U'a': return U"qwsz"; case U's': return U"awedxz";
    case U'd': return U"serfcx"; case U'f': return U"drtgvc"; case U'g': return U"ftyhbv";
    case U'h': return U"gyujnb"; case U'j': return U"huikmn"; case U'k': return U"jiolm";
    case U'l': return U"kop"; case U'z': return U"asx"; case U'x': return U"zsdc";
    case U'c': return U"xdfv"; case U'v': return U"cfgb"; case U'b': return U"vghn";
    case U'n': return U"bhjm"; case U'm': return U"njk";
    case U'1': return U"2q"; case U'2': return U"13qw"; case U'3': return U"24we"; case U'4': return U"35er";
    case U'5': return U"46rt"; case U'6': return U"57ty"; case U'7': return U"68yu"; case U'8': return U"79ui";
    case U'9': return U"80io"; case U'0': return U"9op";
    default: return U"";
  }
}

// Characters easily read as another.
inline std::u32string_view similar(char32_t c) {
  switch (c) {
    case U'o': return U"0"; case U'0': return U"oO"; case U'O': return U"0Q"; case U'l': return U"1I";
    case U'1': return U"lI"; case U'I': return U"l1"; case U's': return U"5"; case U'5': return U"sS";
    case U'S': return U"5"; case U'z': return U"2"; case U'2': return U"zZ"; case U'Z': return U"2";
    case U'b': return U"6"; case U'6': return U"bG"; case U'G': return U"6"; case U'g': return U"9q";
    case U'9': return U"gq"; case U'q': return U"9g"; case U'B': return U"8"; case U'8': return U"B";
    case U'e': return U"c"; case U'c': return U"e"; case U'u': return U"v"; case U'v': return U"u";
    case U'm': return U"n"; case U'n': return U"m"; case U'a': return U"@"; case U't': return U"+";
    default: return U"";
  }
}

// Look-alikes with a diacritic.
inline std::u32string_view with_diacritic(char32_t c) {
  switch (c) {
    case U'a': return U"áàâäãå"; case U'e': return U"éèêë"; case U'i': return U"íìîï";
    case U'o': return U"óòôöõ"; case U'u': return U"úùûü"; case U'c': return U"ç"; case U'n': return U"ñ";
    case U'y': return U"ýÿ"; case U'A': return U"ÁÀÂÄÃÅ"; case U'E': return U"ÉÈÊË"; case U'I': return U"ÍÌÎÏ";
    case U'O': return U"ÓÒÔÖÕ"; case U'U': return U"ÚÙÛÜ"; case U'C': return U"Ç"; case U'N': return U"Ñ";
    case U'Y': return U"Ý"; case U's': return U"š"; case U'z': return U"ž"; case U'S': return U"Š"; case U'Z': return U"Ž";
    default: return U"";
  }
}

inline char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
inline bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
inline char32_t as_case_of(char32_t c, char32_t model) { return is_upper(model) && c >= U'a' && c <= U'z' ? c - 32 : c; }
inline bool is_space(char32_t c) { return c == U' '; }

// --- the errer ----------------------------------------------------------------------------------

// The operations, in the order in which a draw picks them.
enum class Op { MissingChar, CharSwap, NearbyChar, ExtraChar, SimilarChar, RepeatedChar, Unichar, RandomSpace };
constexpr int kOps = 8;

class StrErrer {
 public:
  StrErrer(std::u32string text, uint64_t key) : text_(std::move(text)), stream_(key) {}

  const std::u32string& result() const { return text_; }
  std::string result_utf8() const { return encode(text_); }

  bool apply(Op op) {
    switch (op) {
      case Op::MissingChar: return missing_char();
      case Op::CharSwap: return char_swap();
      case Op::NearbyChar: return nearby_char();
      case Op::ExtraChar: return extra_char();
      case Op::SimilarChar: return similar_char();
      case Op::RepeatedChar: return repeated_char();
      case Op::Unichar: return unichar();
      case Op::RandomSpace: return random_space();
    }
    return false;
  }

  // One character dropped.
  bool missing_char() {
    int64_t i = pick([&](size_t) { return true; });
    if (i < 0) return false;
    text_.erase(static_cast<size_t>(i), 1);
    return true;
  }
  // Two neighbouring characters that differ swapped.
  bool char_swap() {
    int64_t i = pick([&](size_t k) { return k + 1 < text_.size() && text_[k] != text_[k + 1]; });
    if (i < 0) return false;
    std::swap(text_[i], text_[i + 1]);
    return true;
  }
  // A letter or digit replaced by one of its keyboard neighbours.
  bool nearby_char() {
    int64_t i = pick([&](size_t k) { return !neighbours(lower(text_[k])).empty(); });
    if (i < 0) return false;
    std::u32string_view n = neighbours(lower(text_[i]));
    text_[i] = as_case_of(n[stream_.below(n.size())], text_[i]);
    return true;
  }
  // A character inserted: a keyboard neighbour of the one before it, or a letter.  Changes any
  // text, the empty one included.
  bool extra_char() {
    const size_t at = stream_.below(text_.size() + 1);
    std::u32string_view n = at > 0 ? neighbours(lower(text_[at - 1])) : std::u32string_view();
    char32_t c = n.empty() ? U'a' + static_cast<char32_t>(stream_.below(26)) : n[stream_.below(n.size())];
    if (at > 0) c = as_case_of(c, text_[at - 1]);
    text_.insert(at, 1, c);
    return true;
  }
  // A character replaced by one that looks like it.
  bool similar_char() {
    int64_t i = pick([&](size_t k) { return !similar(text_[k]).empty(); });
    if (i < 0) return false;
    std::u32string_view n = similar(text_[i]);
    text_[i] = n[stream_.below(n.size())];
    return true;
  }
  // A character of the text typed twice.
  bool repeated_char() {
    int64_t i = pick([&](size_t) { return true; });
    if (i < 0) return false;
    text_.insert(static_cast<size_t>(i), 1, text_[i]);
    return true;
  }
  // A letter replaced by a look-alike with a diacritic.
  bool unichar() {
    int64_t i = pick([&](size_t k) { return !with_diacritic(text_[k]).empty(); });
    if (i < 0) return false;
    std::u32string_view n = with_diacritic(text_[i]);
    text_[i] = n[stream_.below(n.size())];
    return true;
  }
  // A space inserted, inside the text and not beside another space where there is such a place,
  // else anywhere: it changes any text.
  bool random_space() {
    std::vector<size_t> at;
    for (size_t k = 1; k < text_.size(); ++k) {
      if (!is_space(text_[k - 1]) && !is_space(text_[k])) at.push_back(k);
    }
    const size_t where = at.empty() ? stream_.below(text_.size() + 1) : at[stream_.below(at.size())];
    text_.insert(where, 1, U' ');
    return true;
  }
  // A space dropped.
  bool skip_space() {
    std::vector<size_t> at;
    for (size_t k = 0; k < text_.size(); ++k) {
      if (is_space(text_[k])) at.push_back(k);
    }
    if (at.empty()) return false;
    text_.erase(at[stream_.below(at.size())], 1);
    return true;
  }

 private:
  // A uniform position among those that `ok` accepts, or -1.
  template <class F>
  int64_t pick(F ok) {
    std::vector<size_t> at;
    for (size_t k = 0; k < text_.size(); ++k) {
      if (ok(k)) at.push_back(k);
    }
    if (at.empty()) return -1;
    return static_cast<int64_t>(at[stream_.below(at.size())]);
  }

  std::u32string text_;
  Stream stream_;
};

// Draws per value before the errer falls back on `extra_char`, which changes any text.
constexpr int kAttempts = 16;

// One typo in `text`: the operations drawn (kAttempts of them, each 0..7) tried in turn until one
// changes the text; if none does, an extra character.
inline std::string one_typo(std::string_view text, uint64_t key, const int64_t* ops) {
  StrErrer e(decode(text), key);
  for (int k = 0; k < kAttempts; ++k) {
    if (e.apply(static_cast<Op>(ops[k]))) return e.result_utf8();
  }
  e.extra_char();
  return e.result_utf8();
}

}  // namespace orvane::privacy::masking::strerrer

namespace orvane::privacy::masking::strerrer {

// One change of spacing in `text`: with a space in it, the drawn operation (0: drop a space,
// 1: add one), else a space added; kAttempts tries, then an extra character.
inline std::string one_spacing(std::string_view text, uint64_t key, const int64_t* ops) {
  StrErrer e(decode(text), key);
  for (int k = 0; k < kAttempts; ++k) {
    const bool has_space = e.result().find(U' ') != std::u32string::npos;
    const bool changed = has_space && ops[k] == 0 ? e.skip_space() : e.random_space();
    if (changed) return e.result_utf8();
  }
  e.extra_char();
  return e.result_utf8();
}

}  // namespace orvane::privacy::masking::strerrer
