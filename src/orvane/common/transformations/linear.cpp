// The linear projection layer LinearTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/linear.h"

namespace orvane::common::transformations::linear {
namespace {

namespace py = pybind11;
using core::Param;
namespace nn = core::nn;
using nn::LinearTransformationImpl;

nn::LinearTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig("__init__",
                                   {Param("name"), Param("input_size"), Param("output_size")});
  core::Bound b = sig.bind(args, kwargs);
  return nn::LinearTransformationOptions(nn::text_arg(b.at(0), "name"), nn::int_arg(b.at(1), "input_size"),
                                         nn::int_arg(b.at(2), "output_size"));
}

}  // namespace

PYBIND11_MODULE(linear, m) {
  py::module_::import("orvane.common.transformations.transformation");

  nn::layer_class<LinearTransformationImpl>(m, "LinearTransformation",
                                            "Projects the last axis linearly, without bias.")
      .def(nn::layer_init<LinearTransformationImpl>(&options))
      .def("call",
           [](LinearTransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.LinearTransformationImpl::forward(x);
             });
           })
      .def_property_readonly("weight",
                             [](LinearTransformationImpl& self) { return py::cast(self.weight); });
}

}  // namespace orvane::common::transformations::linear
