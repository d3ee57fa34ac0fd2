// The modulation layer ModulationTransformation over core/nn/modulation.h.  Native class.
#include "core/nn/binding.h"
#include "core/nn/modulation.h"

namespace orvane::common::transformations::modulation {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::ModulationTransformationImpl;

// Binds a layer that takes two tensors, the one to modulate and its condition. `options` gives
// each its own size for construction; on a call `read` converts both and the call lambda passes
// them to `modulate`.
nn::ModulationTransformationOptions options(const Bound& a) {
  return nn::ModulationTransformationOptions(nn::text_arg(a["name"], "name"),
                                             nn::int_arg(a["input_size"], "input_size"),
                                             nn::int_arg(a["condition_size"], "condition_size"));
}

// The pair is positional: `first` is the input and `second` the condition. Both have the same
// type, so swapping them here or in the call would still compile. The braces convert the input
// first.
std::pair<torch::Tensor, torch::Tensor> read(const Bound& a) {
  return {nn::layer_input(a["inputs"]), nn::layer_input(a["condition"], "condition")};
}

}  // namespace

PYBIND11_MODULE(modulation, m) {
  py::module_ module = py::module_::import("orvane.common.module");
  // Needed before `offset` or `scale` is read, because pybind11 can return a C++ object only once
  // its type is registered.
  py::module_::import("orvane.common.transformations.dense");  // the type of the heads

  // The heads hold no normalisation: the training flag and any other named argument change
  // nothing.
  nn::LayerBinding<ModulationTransformationImpl>(
      m, "ModulationTransformation", "Scales and shifts a tensor by linear maps of a condition.")
      .init({Param("name"), Param("input_size"), Param("condition_size")}, options)
      .name_scoped(module)
      .call({Param("inputs"), Param("condition")}, read,
            [](ModulationTransformationImpl& self, const std::pair<torch::Tensor, torch::Tensor>& in) {
              return self.modulate(in.first, in.second);
            })
      .config({"name", "trainable", "input_size"},
              [](const ModulationTransformationImpl& self, py::dict& config) {
                // Adds the one constructor argument that the listed entries lack.
                config["condition_size"] = self.options.condition_size();
              })
      .cls()
      .def_property_readonly("condition_size",
                             [](ModulationTransformationImpl& s) { return s.options.condition_size(); })
      .def_property_readonly("offset", [](ModulationTransformationImpl& s) { return py::cast(s.offset.ptr()); })
      .def_property_readonly("scale", [](ModulationTransformationImpl& s) { return py::cast(s.scale.ptr()); });
  // Both heads were exposed through `ptr()`, a shared pointer, so a head held in Python outlives
  // its layer.
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::modulation
