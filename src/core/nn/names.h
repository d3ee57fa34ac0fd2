// Names of the network side: the text a name scope accepts, made from a layer or value name.
#pragma once

#include <string>

namespace orvane::core::nn {

// A scope name is letters, digits, '_', '.' and '-', and starts with a letter, a digit or '.':
// every other character becomes '_', and a text that would start otherwise gets a leading '.'.
std::string make_tf_compatible(const std::string& name);

}  // namespace orvane::core::nn
