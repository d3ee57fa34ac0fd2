// The dense layer DenseTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/dense.h"

namespace orvane::common::transformations::dense {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::DenseTransformationImpl;

// Makes the dense layer constructible and readable from Python. The constructor's bound arguments
// become an options object here, each converted as it is read; `config` reports settings back from
// the built layer, and the module body ties both to the class and adds read-only properties.
// Arguments are looked up by the names listed in `params`, so a renamed parameter must change in
// both places.
nn::DenseTransformationOptions options(const Bound& a) {
  return nn::DenseTransformationOptions(nn::text_arg(a["name"], "name"),
                                        nn::int_arg(a["input_size"], "input_size"),
                                        nn::int_arg(a["output_size"], "output_size"))
      .bias(nn::flag_arg(a["bias"]))
      .zolder(nn::flag_arg(a["zolder"]))
      .activation(nn::text_arg(a["activation"], "activation"));
}

// Derives `zolder` from whether the built layer holds that sub-layer, and `bias` from the flag
// `use_bias`, since `self.bias` is the tensor. The entry `bias` is therefore a flag, while the
// Python property `bias` gives the tensor or None.
void config(const DenseTransformationImpl& self, py::dict& config) {
  config["bias"] = self.use_bias;
  config["activation"] = self.options.activation();
  config["zolder"] = static_cast<bool>(self.zolder);
}

}  // namespace

PYBIND11_MODULE(dense, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.transformations.zolder");  // the type of `zolder`

  const core::Params params{Param("name"), Param("input_size"), Param("output_size"),
                            Param("bias", py::bool_(true)), Param("zolder", py::bool_(true)),
                            Param("activation", py::str("relu"))};
  // The layer-specific steps come first; after `cls()` the chain goes on with plain read-only
  // properties.
  nn::LayerBinding<DenseTransformationImpl>(
      m, "DenseTransformation",
      "Affine map over the last axis, optional batch normalisation, then an activation.")
      .init(params, options)
      .call()
      .config(nn::kLayerConfig, config)
      .cls()
      .def_property_readonly("use_bias", [](DenseTransformationImpl& s) { return s.use_bias; })
      .def_property_readonly("activation",
                             [](DenseTransformationImpl& s) { return s.options.activation(); })
      .def_property_readonly("zolder",
                             [](DenseTransformationImpl& s) { return nn::layer_or_none(s.zolder); })
      .def_property_readonly("weight", [](DenseTransformationImpl& s) { return py::cast(s.weight); })
      .def_property_readonly("bias",
                             [](DenseTransformationImpl& s) { return nn::tensor_or_none(s.bias); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::dense
