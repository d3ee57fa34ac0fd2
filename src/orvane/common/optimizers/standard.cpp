// The optimisers of the training library: Adam, Adadelta, Adagrad and SGD with Keras' update
// rules and defaults, a readable step counter, a settable learning rate and per-variable
// clipnorm.  Native classes over core/nn/optimizers.h.
#include "orvane/common/optimizers/standard.h"

#include "core/errors.h"
#include "core/module.h"
#include "core/tensor.h"

namespace orvane::common::optimizers::standard {
namespace {

using core::nn::Optimizer;

// (gradient, variable) pairs; a None gradient leaves its variable as it is.
void apply_gradients(Optimizer& self, py::iterable grads_and_vars) {
  // The two lists run in parallel: grads[i] belongs to vars[i], so each pair must add exactly one
  // element to both.
  std::vector<torch::Tensor> grads, vars;
  for (py::handle pair : grads_and_vars) {
    // The loop handle is borrowed, so it takes its own reference first; the tuple conversion then
    // also accepts a list such as [g, v], not just a tuple.
    py::tuple gv = py::tuple(py::reinterpret_borrow<py::object>(pair));
    // A pair of the wrong length raises while the lists are still being gathered, before the
    // optimiser is called, so no variable has been updated by then.
    if (gv.size() != 2) {
      core::raise_value_error("grads_and_vars must hold (gradient, variable) pairs, got " +
                              core::repr_cut(pair));
    }
    // An undefined tensor holds the place of a None gradient and keeps the lists aligned: [(None,
    // a), (g, b)] becomes grads {undefined, g} and vars {a, b}.
    grads.push_back(gv[0].is_none() ? torch::Tensor() : core::tensor_arg(gv[0], "gradient"));
    vars.push_back(core::tensor_arg(gv[1], "variable"));
  }
  // Every Python object has been turned into a tensor by now; nothing after this line may touch
  // Python, because the GIL is no longer held.
  py::gil_scoped_release release;
  self.apply_gradients(grads, vars);
}

void minimize(Optimizer& self, py::object loss, py::object var_list) {
  // Both arguments are converted while the GIL is still held, since reading them needs the
  // interpreter.
  torch::Tensor l = core::tensor_arg(loss, "loss");
  std::vector<torch::Tensor> vars = var_list_arg(var_list);
  py::gil_scoped_release release;
  self.minimize(l, vars);
}

// __init__(*args, **kwargs) bound to `params`, building the optimiser with `make`.
template <class T, class Make>
auto factory(const core::Params& params, Make make) {
  core::Signature sig("__init__", params);
  // The signature is copied into the closure but `params` is held by reference and read at every
  // construction, so the list passed to `factory` must outlive the bound class.
  return py::init([sig, &params, make](py::args args, py::kwargs kwargs) {
    Bound a = sig.bind(args, kwargs);
    // `make` returns a newly allocated object, whose ownership passes to the shared_ptr here, the
    // holder type the classes are bound with.
    return std::shared_ptr<T>(make(optimizer_options(a, params), a));
  });
}

// Tensors cross the boundary: the casters need torch's Python types.
struct Uses {
  py::object torch = py::module_::import("torch");
};
const Uses& uses() { return core::loaded<Uses>(); }

}  // namespace

PYBIND11_MODULE(standard, m) {
  // Runs before any class is bound, so a failed import of torch ends the load at once.
  uses();

  // The base must be registered before the classes below that name it, and they must share its
  // shared_ptr holder. Of all the properties bound in this module, learning_rate alone has a
  // setter; assigning to another raises AttributeError, even though dynamic_attr lets instances
  // take new attributes.
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", py::dynamic_attr(),
                                                    "The base of the optimisers.")
      .def_property_readonly("name", &Optimizer::name)
      .def_property(
          "learning_rate", &Optimizer::learning_rate,
          [](Optimizer& self, py::object lr) { self.set_learning_rate(real_arg(lr, "learning_rate")); })
      .def_property_readonly("iterations", &Optimizer::iterations)
      .def_property_readonly("clipnorm",
                             [](const Optimizer& self) -> py::object {
                               // Tests whether a value is present, not its size: a clipnorm of 0.0
                               // would be returned as 0.0, not as None.
                               if (!self.clipnorm()) return py::none();
                               return py::float_(*self.clipnorm());
                             })
      .def("apply_gradients", apply_gradients, py::arg("grads_and_vars"))
      .def("minimize", minimize, py::arg("loss"), py::arg("var_list"));

  // The privacy module derives its private classes from Adam, Adagrad and SGD, and imports this
  // module first so that these registrations exist.
  py::class_<core::nn::Adam, Optimizer, std::shared_ptr<core::nn::Adam>>(
      m, "Adam", py::dynamic_attr(), "Adam with Keras' update rule and defaults.")
      .def(factory<core::nn::Adam>(adam_params(),
                                   [](core::nn::OptimizerOptions o, const Bound& a) {
                                     // The moved options and the bound arguments are separate
                                     // objects, so the order in which the two constructor
                                     // arguments are evaluated does not matter.
                                     return new core::nn::Adam(std::move(o), adam_options(a));
                                   }))
      .def_property_readonly("beta_1", [](const core::nn::Adam& s) { return s.options().beta_1; })
      .def_property_readonly("beta_2", [](const core::nn::Adam& s) { return s.options().beta_2; })
      .def_property_readonly("epsilon", [](const core::nn::Adam& s) { return s.options().epsilon; });

  py::class_<core::nn::Adadelta, Optimizer, std::shared_ptr<core::nn::Adadelta>>(
      m, "Adadelta", py::dynamic_attr(), "Adadelta with Keras' update rule and defaults.")
      .def(factory<core::nn::Adadelta>(adadelta_params(),
                                       [](core::nn::OptimizerOptions o, const Bound& a) {
                                         return new core::nn::Adadelta(std::move(o),
                                                                       adadelta_options(a));
                                       }))
      .def_property_readonly("rho", [](const core::nn::Adadelta& s) { return s.options().rho; })
      .def_property_readonly("epsilon",
                             [](const core::nn::Adadelta& s) { return s.options().epsilon; });

  py::class_<core::nn::Adagrad, Optimizer, std::shared_ptr<core::nn::Adagrad>>(
      m, "Adagrad", py::dynamic_attr(), "Adagrad with Keras' update rule and defaults.")
      .def(factory<core::nn::Adagrad>(adagrad_params(),
                                      [](core::nn::OptimizerOptions o, const Bound& a) {
                                        return new core::nn::Adagrad(std::move(o),
                                                                     adagrad_options(a));
                                      }))
      .def_property_readonly("initial_accumulator_value",
                             [](const core::nn::Adagrad& s) {
                               // Read from the options, so it gives the configured starting value
                               // and not the accumulators' present state.
                               return s.options().initial_accumulator_value;
                             })
      .def_property_readonly("epsilon",
                             [](const core::nn::Adagrad& s) { return s.options().epsilon; });

  py::class_<core::nn::SGD, Optimizer, std::shared_ptr<core::nn::SGD>>(
      m, "SGD", py::dynamic_attr(), "Gradient descent with Keras' momentum rule and defaults.")
      .def(factory<core::nn::SGD>(sgd_params(),
                                  [](core::nn::OptimizerOptions o, const Bound& a) {
                                    return new core::nn::SGD(std::move(o), sgd_options(a));
                                  }))
      .def_property_readonly("momentum", [](const core::nn::SGD& s) { return s.options().momentum; })
      .def_property_readonly("nesterov", [](const core::nn::SGD& s) { return s.options().nesterov; });
  core::describe_functions(m);
}

}  // namespace orvane::common::optimizers::standard
