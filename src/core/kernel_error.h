// Errors of native kernels: code that runs without the GIL (tensor work, training, sampling,
// column loops) never touches a Python object, so it throws these C++ types instead.  One
// translator, registered when the core loads, turns each into its Python exception with the same
// text at the binding boundary: ValueError, TypeError, IndexError, KeyError (the text as the
// key), NotImplementedError, AssertionError, a library exception class named by module and
// class name, or the class a module of the library registered for a kind of its own (a model that
// cannot generate: `GenerationError`).  No Python header is needed to throw them.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane::core {

class KernelError : public std::runtime_error {
 public:
  enum class Kind { Value, Type, Index, Key, NotImplemented, Assertion, Library, Generation };

  KernelError(Kind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}
  // A library exception: the class `name` of module `module` (e.g. "orvane.model.exceptions",
  // "ModelNotFittedError").
  KernelError(std::string module, std::string name, std::string message)
      : std::runtime_error(std::move(message)), kind_(Kind::Library),
        module_(std::move(module)), name_(std::move(name)) {}

  Kind kind() const { return kind_; }
  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }

 private:
  Kind kind_;
  std::string module_;
  std::string name_;
};

struct ValueError : KernelError {
  explicit ValueError(std::string message) : KernelError(Kind::Value, std::move(message)) {}
};
struct TypeError : KernelError {
  explicit TypeError(std::string message) : KernelError(Kind::Type, std::move(message)) {}
};
struct IndexError : KernelError {
  explicit IndexError(std::string message) : KernelError(Kind::Index, std::move(message)) {}
};
struct KeyError : KernelError {
  explicit KeyError(std::string key) : KernelError(Kind::Key, std::move(key)) {}
};
struct NotImplementedError : KernelError {
  explicit NotImplementedError(std::string message = "")
      : KernelError(Kind::NotImplemented, std::move(message)) {}
};
// A model whose learned values give nothing to draw from.  Raised as the class the rule layer
// registers when it loads (`register_generation_error`), which the core does not name; as a
// ValueError where that module was never loaded (and so nothing can catch its class).
struct GenerationError : KernelError {
  explicit GenerationError(std::string message) : KernelError(Kind::Generation, std::move(message)) {}
};
struct AssertionError : KernelError {
  explicit AssertionError(std::string message = "")
      : KernelError(Kind::Assertion, std::move(message)) {}
};

}  // namespace orvane::core
