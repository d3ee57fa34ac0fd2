/*
 * Keeps one stack of scope names per thread: a NameScope pushes its name when constructed and pops
 * the top when destroyed, so with "a" and "b" open, qualify("w") gives "a/b/w".
 */
#include "core/scope.h"

#include <vector>

namespace orvane::core {

namespace {
std::vector<std::string>& stack() {
  thread_local std::vector<std::string> scopes;
  return scopes;
}
}  // namespace

NameScope::NameScope(std::string name) { stack().push_back(std::move(name)); }
NameScope::~NameScope() { stack().pop_back(); }

std::string NameScope::current() {
  std::string out;
  for (const std::string& s : stack()) {
    if (!out.empty()) out += "/";
    out += s;
  }
  return out;
}

std::string NameScope::qualify(const std::string& name) {
  std::string scope = current();
  return scope.empty() ? name : scope + "/" + name;
}

}  // namespace orvane::core
