// Kernels of the person model: secret passwords from the operating system's secure source, and
// the digits of phone numbers from given random bytes.  No Python here: these run with the GIL
// released and throw the core's kernel errors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel_error.h"
#include "core/secure_random.h"

namespace orvane::model::models::person_kernels {

// The password alphabet: ASCII letters, lower then upper case, then the digits.
constexpr char kPasswordAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kAlphabetSize = sizeof(kPasswordAlphabet) - 1;

// The core's secure source: bytes of getrandom in blocks, integers by rejection.
using core::SecureBytes;

// n passwords, each of a length uniform in [min_length, max_length] (the caller has checked
// 0 < min_length <= max_length), its characters uniform over the alphabet.
inline std::vector<std::optional<std::string>> secure_passwords(int64_t n, int64_t min_length,
                                                                int64_t max_length) {
  SecureBytes source;
  const uint32_t span = static_cast<uint32_t>(max_length - min_length + 1);
  std::vector<std::optional<std::string>> out(static_cast<size_t>(n));
  for (auto& password : out) {
    size_t length = static_cast<size_t>(min_length) + source.below(span);
    std::string text(length, '\0');
    // A byte below 248 (4 x 62) maps onto the alphabet without bias.
    for (char& c : text) {
      uint8_t b;
      do b = source.next(); while (b >= 4 * kAlphabetSize);
      c = kPasswordAlphabet[b % kAlphabetSize];
    }
    password = std::move(text);
  }
  return out;
}

// A uniform value in [0, bound) from four random bytes (the bias is below bound / 2^32).
inline uint32_t scaled(const uint8_t* bytes, uint32_t bound) {
  uint32_t v = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  return static_cast<uint32_t>((uint64_t(v) * bound) >> 32);
}

inline int64_t count_digit_marks(const std::string& format) {
  int64_t n = 0;
  for (char c : format) n += c == 'x';
  return n;
}

// The format with every "x" replaced by one digit, for each row not marked missing; four random
// bytes per digit, taken in row order.
inline std::vector<std::optional<std::string>> fill_digits(const std::string& format,
                                                           const std::vector<uint8_t>& missing,
                                                           const uint8_t* bytes) {
  std::vector<std::optional<std::string>> out(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    if (missing[i]) continue;
    std::string text = format;
    for (char& c : text) {
      if (c != 'x') continue;
      c = static_cast<char>('0' + scaled(bytes, 10));
      bytes += 4;
    }
    out[i] = std::move(text);
  }
  return out;
}

}  // namespace orvane::model::models::person_kernels
