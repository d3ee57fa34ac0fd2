// The size of a configuration once its YAML aliases are expanded, bounded before any later walk
// expands them.
#include "orvane/api/size.h"

#include <algorithm>
#include <unordered_set>

#include "core/errors.h"

namespace orvane::api {
namespace {

constexpr const char* kModule = "orvane.api";

// YAML aliases repeat a node without writing it again, so a short text can stand for an
// exponentially large configuration, which every later walk (the parameter echo, a message's
// repr) expands.  Expanded, a configuration may hold at most kExpansion times the values it is
// written with, or kLeastBound, whichever is more.  A text counts its length.
constexpr size_t kExpansion = 10;
constexpr size_t kLeastBound = 1000000;

size_t weight_of(PyObject* v) {
  if (PyUnicode_Check(v)) return std::max<size_t>(1, static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
  return 1;
}

}  // namespace

void push_children(PyObject* v, std::vector<PyObject*>& stack) {
  if (PyDict_Check(v)) {
    PyObject *k, *x;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &k, &x)) {
      stack.push_back(k);
      stack.push_back(x);
    }
  } else if (PyList_Check(v) || PyTuple_Check(v)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < n; ++i) stack.push_back(items[i]);
  }
}

namespace {

// The values as written: every object once, a repeat of it (an alias) as one.
size_t written_size(py::handle config) {
  std::unordered_set<PyObject*> seen;
  std::vector<PyObject*> stack{config.ptr()};
  size_t n = 0;
  while (!stack.empty()) {
    PyObject* v = stack.back();
    stack.pop_back();
    if (!seen.insert(v).second) {
      ++n;
      continue;
    }
    n += weight_of(v);
    push_children(v, stack);
  }
  return n;
}

// Whether the configuration, every alias expanded, holds more than `bound` values; stops as soon
// as it does (a recursive alias expands without end).
bool expands_beyond(py::handle config, size_t bound) {
  std::vector<PyObject*> stack{config.ptr()};
  size_t n = 0;
  while (!stack.empty()) {
    PyObject* v = stack.back();
    stack.pop_back();
    n += weight_of(v);
    if (n > bound) return true;
    push_children(v, stack);
  }
  return false;
}

}  // namespace

void check_size(py::handle config) {
  const size_t written = written_size(config);
  const size_t bound = std::max(kLeastBound, kExpansion * written);
  if (expands_beyond(config, bound)) {
    core::raise_library(kModule, "ConfigurationError",
                        core::format("configuration: expected at most %zu values once its aliases are expanded "
                                     "(%zu times the %zu it is written with, or %zu), got more",
                                     bound, kExpansion, written, kLeastBound));
  }
}

}  // namespace orvane::api
