// The modulation layer.
#include "core/nn/modulation.h"

namespace orvane::core::nn {

// reset reads the options held by the base, since the parameter has already been moved from.
ModulationTransformationImpl::ModulationTransformationImpl(ModulationTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void ModulationTransformationImpl::reset() {
  // register_module refuses a name that is already taken, so a repeated reset has to clear the old
  // heads first.
  clear_registrations();
  auto head = [&](const char* name) {
    return DenseTransformation(
        DenseTransformationOptions(name, options.condition_size(), options.input_size())
            .bias(false)
            .zolder(false)
            .activation("none"));
  };
  offset = register_module("offset", head("offset"));
  scale = register_module("scale", head("scale"));
}

// An input entry of 2 with a factor of 3 and a shift of 1 gives 7. Neither head has a bias, so a
// condition of zeros turns finite inputs into zeros.
torch::Tensor ModulationTransformationImpl::modulate(const torch::Tensor& inputs,
                                                     const torch::Tensor& condition) {
  // The heads' results broadcast with the inputs; only the widths are fixed.
  check_last_axis(*this, inputs, input_size());
  check_last_axis(*this, condition, options.condition_size(), "a condition");
  torch::Tensor shift = offset->forward(condition);
  torch::Tensor factor = scale->forward(condition);
  return inputs * factor + shift;
}

}  // namespace orvane::core::nn
