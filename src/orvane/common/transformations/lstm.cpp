// The LSTM layer LstmTransformation over core/nn/lstm.h.  Native class.
#include "core/nn/binding.h"
#include "core/nn/lstm.h"

namespace orvane::core::nn {

// The result of a call: the packed state, the outputs, or the pair (state, outputs).
py::object to_python(const LstmResult& r) {
  // An undefined tensor stands for a part that was not asked for, so the Python type of the result
  // depends on which parts are defined: a tuple for both, otherwise a single value.
  if (r.state.defined() && r.outputs.defined()) {
    // The `core::` qualifier matters: inside `core::nn` a plain `to_python` would find this
    // namespace's own overloads and hide the tensor conversion one level up.
    return py::make_tuple(core::to_python(r.state), core::to_python(r.outputs));
  }
  return core::to_python(r.state.defined() ? r.state : r.outputs);
}

}  // namespace orvane::core::nn

namespace orvane::common::transformations::lstm {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::LstmCellImpl;
using nn::LstmTransformationImpl;

// The name and sizes go into locals first because the order in which constructor arguments are
// evaluated is unspecified in C++. This way a wrong name is reported before a wrong size, and both
// before the parity check.
nn::LstmTransformationOptions options(const Bound& a) {
  std::string name = nn::text_arg(a["name"], "name");
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  int64_t output_size = nn::int_arg(a["output_size"], "output_size");
  bool return_state = nn::flag_arg(a["return_state"]);
  // Size 8 passes and 7 raises an AssertionError when `return_state` is set; without it 7 passes
  // here, even with `return_state_and_x`. Comparing with 0 also catches negative odd sizes, whose
  // remainder is -1.
  if (return_state && output_size % 2 != 0) core::raise_assertion_error();
  return nn::LstmTransformationOptions(name, input_size, output_size)
      .return_state(return_state)
      .return_sequences(nn::flag_arg(a["return_sequences"]))
      .return_state_and_x(nn::flag_arg(a["return_state_and_x"]));
}

// None becomes an undefined tensor, the mark for "not given" that travels on to `run`.
torch::Tensor optional_tensor(py::handle value, const char* name) {
  return value.is_none() ? torch::Tensor() : core::tensor_arg(value, name);
}

// The order of the members is part of the contract: `read` fills them by position, and as all
// three are tensors, a swap would still compile.
struct Inputs {
  torch::Tensor x, ground_truth, state;
};

// The shapes are checked by the kernel (LstmTransformationImpl::run).
Inputs read(const Bound& a) {
  // Braces evaluate from left to right, so `inputs` is converted, and refused if wrong, before the
  // two optional tensors.
  return {nn::layer_input(a["inputs"]), optional_tensor(a["ground_truth"], "ground_truth"),
          optional_tensor(a["state"], "state")};
}

// The three modes are reported separately as they were given, under the constructor's parameter
// names.
void config(const LstmTransformationImpl& self, py::dict& config) {
  config["return_state"] = self.options.return_state();
  config["return_sequences"] = self.options.return_sequences();
  config["return_state_and_x"] = self.options.return_state_and_x();
}

}  // namespace

PYBIND11_MODULE(lstm, m) {
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.transformation");

  // Registered before the layer whose `lstm` property returns it. The shared_ptr holder lets
  // Python share ownership with the layer, and without a `py::init` Python code cannot construct
  // one itself.
  py::class_<LstmCellImpl, std::shared_ptr<LstmCellImpl>>(
      m, "LSTM", "The recurrent layer of an LstmTransformation: its settings and variables.")
      .def_property_readonly("units", [](LstmCellImpl& s) { return s.units; })
      .def_property_readonly("return_sequences", [](LstmCellImpl& s) { return s.return_sequences; })
      // The outputs come with the final hidden and cell states in every mode of the layer.
      .def_property_readonly("return_state", [](LstmCellImpl&) { return true; })
      .def_property_readonly("kernel", [](LstmCellImpl& s) { return py::cast(s.kernel); })
      .def_property_readonly("recurrent_kernel",
                             [](LstmCellImpl& s) { return py::cast(s.recurrent_kernel); })
      .def_property_readonly("bias", [](LstmCellImpl& s) { return py::cast(s.bias); });

  // With the defaults only `return_sequences` is on.
  const core::Params params{Param("name"), Param("input_size"), Param("output_size"),
                            Param("return_state", py::bool_(false)),
                            Param("return_sequences", py::bool_(true)),
                            Param("return_state_and_x", py::bool_(false))};
  // The call holds no normalisation: the training flag and any other named argument change
  // nothing.
  nn::LayerBinding<LstmTransformationImpl>(
      m, "LstmTransformation", "One LSTM layer over (batch, steps, features) or (steps, features).")
      .init(params, options)
      .name_scoped(module)
      .call({Param("inputs"), Param("ground_truth", py::none()), Param("state", py::none())}, read,
            [](LstmTransformationImpl& self, const Inputs& in) {
              // An omitted ground truth or state arrives here as an undefined tensor, not as None.
              return self.run(in.x, in.ground_truth, in.state);
            })
      .config(nn::kLayerConfig, config)
      .cls()
      .def_property_readonly("units", [](LstmTransformationImpl& s) { return s.units; })
      .def_property_readonly("lstm", [](LstmTransformationImpl& s) { return py::cast(s.lstm.ptr()); })
      .def_property_readonly("return_state",
                             [](LstmTransformationImpl& s) { return s.options.return_state(); })
      .def_property_readonly("return_sequences",
                             [](LstmTransformationImpl& s) { return s.options.return_sequences(); })
      .def_property_readonly("return_state_and_x",
                             [](LstmTransformationImpl& s) { return s.options.return_state_and_x(); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::lstm
