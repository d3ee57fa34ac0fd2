#include "core/nn/names.h"

namespace orvane::core::nn {

namespace {
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string make_tf_compatible(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    // One '_' per character, not per byte of its UTF-8 form.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    out += (is_alnum(c) || c == '_' || c == '.' || c == '-') ? c : '_';
  }
  if (out.empty() || !(is_alnum(out[0]) || out[0] == '.')) out.insert(out.begin(), '.');
  return out;
}

}  // namespace orvane::core::nn
