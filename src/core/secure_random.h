// Random bytes of the operating system's secure source (getrandom), drawn in blocks, and uniform
// integers from them by rejection (no modulo bias).  No Python here: it runs with the GIL
// released and throws the core's kernel errors.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel_error.h"

namespace orvane::core {

class SecureBytes {
 public:
  uint8_t next() {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }
  uint64_t next64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | next();
    return v;
  }
  // Uniform in [0, bound), bound > 0.
  uint64_t below(uint64_t bound) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t v;
    do v = next64(); while (v >= limit);
    return v % bound;
  }
  // Uniform in [lo, hi], lo <= hi.
  int64_t between(int64_t lo, int64_t hi) {
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span == UINT64_MAX) return static_cast<int64_t>(next64());
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + below(span + 1));
  }
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = next();
  }

 private:
  void refill() {
    buf_.resize(kBlock);
    size_t filled = 0;
    while (filled < buf_.size()) {
      ssize_t got = getrandom(buf_.data() + filled, buf_.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw KernelError(KernelError::Kind::Value,
                          std::string("the secure random source failed: ") + std::strerror(errno));
      }
      filled += static_cast<size_t>(got);
    }
    pos_ = 0;
  }
  static constexpr size_t kBlock = 1 << 12;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace orvane::core
