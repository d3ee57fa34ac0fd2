// The batch normalisation layer BatchNorm over its op BatchNormalization.  Native classes.
#include "core/nn/binding.h"
#include "core/nn/zolder.h"

namespace orvane::common::transformations::zolder {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::BatchNormImpl;
using nn::BatchNormalizationImpl;

// Only the width and the name come from Python. Momentum and epsilon stay at the values the
// options give them and can be read, not set, through the op.
nn::BatchNormOptions options(const Bound& a) {
  return nn::BatchNormOptions(nn::int_arg(a["input_size"], "input_size"))
      .name(nn::text_arg(a["name"], "name"));
}

// The initialiser `name` as the Python object of orvane.common.util.
py::object initializer(const char* name) { return py::cast(nn::Initializer::named(name)); }

}  // namespace

// Both imports must stay ahead of the bindings that rely on their types. Without the Initializer
// type the module could still load, and the cast in `initializer` would fail only when an
// attribute such as gamma_initializer is read.
PYBIND11_MODULE(zolder, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.util");  // the Initializer type of the initialiser attributes

  // No constructor is bound, so Python cannot create this op and meets it through the `bn`
  // property of a layer. The shared_ptr holder lets the Python object keep the op alive after the
  // layer is gone. The tensor properties hand out the variables themselves, not copies, so an
  // in-place change from Python changes the layer. Axis, center and scale are constants here, and
  // each read of an initialiser property makes a new Initializer.
  py::class_<BatchNormalizationImpl, std::shared_ptr<BatchNormalizationImpl>>(
      m, "BatchNormalization", "Normalises each feature of the last axis (Keras' rule).")
      .def_property_readonly("gamma", [](BatchNormalizationImpl& s) { return py::cast(s.gamma); })
      .def_property_readonly("beta", [](BatchNormalizationImpl& s) { return py::cast(s.beta); })
      .def_property_readonly("moving_mean",
                             [](BatchNormalizationImpl& s) { return py::cast(s.moving_mean); })
      .def_property_readonly("moving_variance",
                             [](BatchNormalizationImpl& s) { return py::cast(s.moving_variance); })
      .def_property_readonly("momentum",
                             [](BatchNormalizationImpl& s) { return s.options.momentum(); })
      .def_property_readonly("epsilon",
                             [](BatchNormalizationImpl& s) { return s.options.epsilon(); })
      .def_property_readonly("axis", [](BatchNormalizationImpl&) { return -1; })
      .def_property_readonly("center", [](BatchNormalizationImpl&) { return true; })
      .def_property_readonly("scale", [](BatchNormalizationImpl&) { return true; })
      .def_property_readonly("gamma_initializer",
                             [](BatchNormalizationImpl& s) { return initializer(s.kGammaInitializer); })
      .def_property_readonly("beta_initializer",
                             [](BatchNormalizationImpl& s) { return initializer(s.kBetaInitializer); })
      .def_property_readonly(
          "moving_mean_initializer",
          [](BatchNormalizationImpl& s) { return initializer(s.kMovingMeanInitializer); })
      .def_property_readonly(
          "moving_variance_initializer",
          [](BatchNormalizationImpl& s) { return initializer(s.kMovingVarianceInitializer); });

  // The configuration needs no extra function, since these three entries cover what the
  // constructor takes, plus the trainable flag. `bn` shares ownership of the op with the layer.
  nn::LayerBinding<BatchNormImpl>(m, "BatchNorm", "Batch normalisation as a network layer.")
      .init({Param("input_size"), Param("name", py::str("zolder"))}, options)
      .call()
      .config({"name", "trainable", "input_size"})
      .cls()
      .def_property_readonly("bn", [](BatchNormImpl& self) { return py::cast(self.bn.ptr()); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::zolder
