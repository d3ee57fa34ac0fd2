/*
 * Holds an optional flag per thread, which scopes set and put back, and which overrides a module's
 * own mode while present.
 */
#include "core/nn/training.h"

namespace orvane::core::nn {

namespace {
std::optional<bool>& flag() {
  thread_local std::optional<bool> value;
  return value;
}
}  // namespace

TrainingScope::TrainingScope(std::optional<bool> f) : saved_(flag()), active_(f.has_value()) {
  if (active_) flag() = f;
}

TrainingScope::~TrainingScope() {
  // Scopes must end in reverse order of opening, or an outer flag is lost.
  if (active_) flag() = saved_;
}

std::optional<bool> TrainingScope::current() { return flag(); }

bool training(const torch::nn::Module& module) {
  return flag().value_or(module.is_training());
}

}  // namespace orvane::core::nn
