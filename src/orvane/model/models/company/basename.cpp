// The legal-form stripping of company texts over the table of terms by locale.  Terms are kept
// folded (lower case, without dots) and bucketed by their last character, so a text is compared
// only with the terms that can end it, walking back from its end over its UTF-8 characters.
#include "orvane/model/models/company/basename.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/util/locale/legal_forms.h"

namespace orvane::model::models::company {
namespace {

// The lower case of the letters the terms and the names around them are written in: Latin,
// Greek, Cyrillic.  Other characters have no case to fold.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Letters and digits of any script; punctuation and blanks are not.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F)) return false;
  if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) return false;
  return true;
}

// The character that starts at byte `i`; a broken sequence reads as its first byte.
char32_t decode(std::string_view s, size_t i, size_t* next = nullptr) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : (len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  if (next != nullptr) *next = i + len;
  return c;
}

// The byte where the character before byte `end` starts.
size_t previous(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

struct Term {
  std::u32string folded;  // lower case, without dots
  bool bounded;           // needs a character that is no letter or digit before it
};

class Terms {
 public:
  Terms() {
    for (const util::locale::LegalFormRow& row : util::locale::kLegalForms) add(row);
    for (auto& bucket : by_last_) {
      std::stable_sort(bucket.second.begin(), bucket.second.end(),
                       [](const Term& a, const Term& b) { return a.folded.size() > b.folded.size(); });
    }
  }
  const std::vector<Term>* ending_in(char32_t c) const {
    auto found = by_last_.find(c);
    return found == by_last_.end() ? nullptr : &found->second;
  }

 private:
  void add(const util::locale::LegalFormRow& row) {
    std::string_view text(row.term);
    Term term{{}, true};
    for (size_t i = 0; i < text.size();) {
      char32_t c = decode(text, i, &i);
      if (c != '.') term.folded.push_back(fold(c));
    }
    if (term.folded.empty()) return;
    std::string_view language(row.locale, std::strcspn(row.locale, "_"));
    for (const char* unspaced : util::locale::kUnspacedLanguages) {
      if (language == unspaced) term.bounded = false;
    }
    if (!is_word(term.folded.front())) term.bounded = false;
    std::vector<Term>& bucket = by_last_[term.folded.back()];
    for (Term& held : bucket) {
      if (held.folded == term.folded) {
        held.bounded = held.bounded && term.bounded;
        return;
      }
    }
    bucket.push_back(std::move(term));
  }

  std::unordered_map<char32_t, std::vector<Term>> by_last_;
};

const Terms& terms() {
  static const Terms* table = new Terms();
  return *table;
}

bool trimmed(char b) { return b == ' ' || b == ',' || b == '\t' || b == '\n' || b == '\r'; }

size_t trim(std::string_view s, size_t end) {
  while (end > 0 && trimmed(s[end - 1])) --end;
  return end;
}

// Where `term` starts when it ends `s` at `end` (dots of `s` skipped), or npos.
size_t match(const Term& term, std::string_view s, size_t end) {
  size_t p = end;
  for (size_t k = term.folded.size(); k > 0;) {
    if (p == 0) return std::string_view::npos;
    size_t q = previous(s, p);
    char32_t c = decode(s, q);
    p = q;
    if (c == '.') continue;
    if (fold(c) != term.folded[--k]) return std::string_view::npos;
  }
  return p;
}

// The last character before `end` that is not a dot, folded; 0 when there is none.
char32_t last_folded(std::string_view s, size_t end) {
  while (end > 0) {
    size_t q = previous(s, end);
    char32_t c = decode(s, q);
    if (c != '.') return fold(c);
    end = q;
  }
  return 0;
}

}  // namespace

std::string_view basename(std::string_view text) {
  const Terms& table = terms();
  size_t end = trim(text, text.size());
  while (end > 0) {
    const std::vector<Term>* bucket = table.ending_in(last_folded(text, end));
    if (bucket == nullptr) break;
    size_t next = std::string_view::npos;
    for (const Term& term : *bucket) {
      size_t start = match(term, text, end);
      if (start == std::string_view::npos) continue;
      if (term.bounded && start > 0 && is_word(decode(text, previous(text, start)))) continue;
      next = trim(text, start);
      break;
    }
    // A text that is a legal form and nothing else keeps it.
    if (next == std::string_view::npos || next == 0) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace orvane::model::models::company
