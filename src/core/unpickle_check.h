// The parts of the restricted unpickler that its stream check shares with the loader: what a
// global of a stream resolves to, the refusals, and the check itself (unpickle_check.cpp).  For
// unpickle.cpp and unpickle_check.cpp only; the library calls what unpickle.h declares.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unpickle.h"
#include "core/unpickle_forms.h"

namespace orvane::core::unpickling {

namespace py = pybind11;

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// pickle.UnpicklingError with `text`; refuse_size says what would take more than `limit` bytes.
[[noreturn]] void refuse(const std::string& text);
[[noreturn]] void refuse_size(const std::string& what, uint64_t bytes, uint64_t limit);

struct Resolved {
  py::object obj;
  Gives gives;
  const Callable* row;  // the table's row of an outside callable; null for the library's classes
};

// What find_class answers for (module, qualname), refused when the allow-list does not name it.
Resolved resolve(const std::string& mod, const std::string& qual);

// What the check of a stream found: the bytes its load would build, and the position after its
// STOP.
struct Checked {
  uint64_t built = 0;
  size_t end = 0;
};

// Reads `data` once without making anything and refuses (pickle.UnpicklingError) a stream that
// changes an object the load did not make, names a global outside the allow-list, or would build
// more than `limit` bytes.
Checked check_stream(std::string_view data, uint64_t limit);

}  // namespace orvane::core::unpickling
