// The linear projection layer LinearTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/linear.h"

namespace orvane::common::transformations::linear {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::LinearTransformationImpl;

// Turns a name and two sizes into the options of a projection and binds the layer to Python. With
// no flags or activation to carry, the binding chain has no `config` step of its own, and `weight`
// is cast directly, without a None case.
nn::LinearTransformationOptions options(const Bound& a) {
  return nn::LinearTransformationOptions(nn::text_arg(a["name"], "name"),
                                         nn::int_arg(a["input_size"], "input_size"),
                                         nn::int_arg(a["output_size"], "output_size"));
}

}  // namespace

// The three constructor parameters have no defaults, and their names must stay the ones `options`
// looks up.
PYBIND11_MODULE(linear, m) {
  py::module_::import("orvane.common.transformations.transformation");

  // The configuration is the base class's (Keras' base entries, "dtype" included).
  nn::LayerBinding<LinearTransformationImpl>(m, "LinearTransformation",
                                             "Projects the last axis linearly, without bias.")
      .init({Param("name"), Param("input_size"), Param("output_size")}, options)
      .call()
      .cls()
      .def_property_readonly("weight",
                             [](LinearTransformationImpl& self) { return py::cast(self.weight); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::linear
