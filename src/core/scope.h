// The name scope stack of the network layers: a scope is pushed for the life of a NameScope and
// names created inside it are prefixed with the scopes' names joined by "/".
#pragma once

#include <string>

namespace orvane::core {

class NameScope {
 public:
  explicit NameScope(std::string name);
  ~NameScope();
  NameScope(const NameScope&) = delete;
  NameScope& operator=(const NameScope&) = delete;

  // The scopes of this thread joined by "/" ("" outside any scope).
  static std::string current();
  // `name` prefixed with the current scope.
  static std::string qualify(const std::string& name);
};

}  // namespace orvane::core
