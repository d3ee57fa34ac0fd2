// The batch normalisation layer BatchNorm over its op BatchNormalization.  Native classes.
#include "core/nn/binding.h"
#include "core/nn/zolder.h"

namespace orvane::common::transformations::zolder {
namespace {

namespace py = pybind11;
using core::Param;
namespace nn = core::nn;
using nn::BatchNormImpl;
using nn::BatchNormalizationImpl;

nn::BatchNormOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig("__init__",
                                   {Param("input_size"), Param("name", py::str("zolder"))});
  core::Bound b = sig.bind(args, kwargs);
  int64_t input_size = nn::int_arg(b.at(0), "input_size");
  return nn::BatchNormOptions(input_size).name(nn::text_arg(b.at(1), "name"));
}

}  // namespace

PYBIND11_MODULE(zolder, m) {
  py::module_::import("orvane.common.transformations.transformation");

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
      .def_property_readonly("axis", [](BatchNormalizationImpl&) { return -1; });

  nn::layer_class<BatchNormImpl>(m, "BatchNorm", "Batch normalisation as a network layer.")
      .def(nn::layer_init<BatchNormImpl>(&options))
      .def("call",
           [](BatchNormImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.BatchNormImpl::forward(x);
             });
           })
      .def("get_config",
           [](BatchNormImpl& self) {
             py::dict config = nn::base_config(self);
             PyDict_DelItemString(config.ptr(), "output_size");
             PyDict_DelItemString(config.ptr(), "dtype");
             return config;
           })
      .def_property_readonly("bn", [](BatchNormImpl& self) { return py::cast(self.bn.ptr()); });
}

}  // namespace orvane::common::transformations::zolder
