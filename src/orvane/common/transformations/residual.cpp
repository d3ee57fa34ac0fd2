// The residual block ResidualTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/residual.h"

namespace orvane::common::transformations::residual {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::ResidualTransformationImpl;

// Binds the residual block to Python, from constructor arguments to readable sub-layers. `options`
// converts the arguments, with `depth`, `zolder` and `activation` set on top of the name and the
// two sizes. Once built, the block answers `config` and its plain settings from the stored
// options, while `layers`, `identity_transformation` and `bn` read the sub-layers it holds.
nn::ResidualTransformationOptions options(const Bound& a) {
  return nn::ResidualTransformationOptions(nn::text_arg(a["name"], "name"),
                                           nn::int_arg(a["input_size"], "input_size"),
                                           nn::int_arg(a["output_size"], "output_size"))
      .depth(nn::int_arg(a["depth"], "depth"))
      .zolder(nn::flag_arg(a["zolder"]))
      .activation(nn::text_arg(a["activation"], "activation"));
}

// All three entries come from the options, so they repeat what the constructor was given and do
// not depend on which sub-layers exist.
void config(const ResidualTransformationImpl& self, py::dict& config) {
  config["depth"] = self.options.depth();
  config["activation"] = self.options.activation();
  config["zolder"] = self.options.zolder();
}

}  // namespace

// The imports come before the binding so that each sub-layer type is registered by the time a
// property returns one; otherwise pybind11 would raise a TypeError on the read.
PYBIND11_MODULE(residual, m) {
  py::module_::import("orvane.common.transformations.transformation");
  // The types of the sub-layers.
  py::module_::import("orvane.common.transformations.dense");
  py::module_::import("orvane.common.transformations.linear");
  py::module_::import("orvane.common.transformations.zolder");

  // `options` finds the arguments by these names.
  const core::Params params{Param("name"), Param("input_size"), Param("output_size"),
                            Param("depth", py::int_(2)), Param("zolder", py::bool_(true)),
                            Param("activation", py::str("relu"))};
  // Here the property `zolder` is a flag, unlike in DenseTransformation, where it is the sub-layer
  // or None.
  nn::LayerBinding<ResidualTransformationImpl>(
      m, "ResidualTransformation", "Dense layers plus a shortcut, batch-normalised and activated.")
      .init(params, options)
      .call()
      .config(nn::kLayerConfig, config)
      .cls()
      .def_property_readonly("depth", [](ResidualTransformationImpl& s) { return s.options.depth(); })
      .def_property_readonly("zolder", [](ResidualTransformationImpl& s) { return s.options.zolder(); })
      .def_property_readonly("activation",
                             [](ResidualTransformationImpl& s) { return s.options.activation(); })
      .def_property_readonly("layers",
                             [](ResidualTransformationImpl& s) { return nn::layer_list(s.layers); })
      .def_property_readonly("identity_transformation",
                             [](ResidualTransformationImpl& s) {
                               // The block may hold no such layer, and Python then sees None.
                               return nn::layer_or_none(s.identity_transformation);
                             })
      .def_property_readonly("bn", [](ResidualTransformationImpl& s) { return nn::layer_or_none(s.bn); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::residual
