// The LSTM layer LstmTransformation over core/nn/lstm.h.  Native class.
#include "core/nn/binding.h"
#include "core/nn/lstm.h"

namespace orvane::core::nn {

// The result of a call: the packed state, the outputs, or the pair (state, outputs).
py::object to_python(const LstmResult& r) {
  if (r.state.defined() && r.outputs.defined()) {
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
using nn::LstmTransformationImpl;

nn::LstmTransformationOptions options(const Bound& a) {
  std::string name = nn::text_arg(a["name"], "name");
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  int64_t output_size = nn::int_arg(a["output_size"], "output_size");
  bool return_state = nn::flag_arg(a["return_state"]);
  if (return_state && output_size % 2 != 0) core::raise_assertion_error();
  return nn::LstmTransformationOptions(name, input_size, output_size)
      .return_state(return_state)
      .return_sequences(nn::flag_arg(a["return_sequences"]))
      .return_state_and_x(nn::flag_arg(a["return_state_and_x"]));
}

torch::Tensor optional_tensor(py::handle value, const char* name) {
  return value.is_none() ? torch::Tensor() : core::tensor_arg(value, name);
}

struct Inputs {
  torch::Tensor x, ground_truth, state;
};

// The ground truth is checked here, with the GIL: the kernel raises no Python error.
Inputs read(const Bound& a) {
  Inputs in{nn::layer_input(a["inputs"]), optional_tensor(a["ground_truth"], "ground_truth"),
            optional_tensor(a["state"], "state")};
  if (in.ground_truth.defined() && in.ground_truth.sizes() != in.x.sizes()) {
    core::raise_value_error(core::format("ground_truth must have the shape of inputs, %s, got %s",
                                         core::shape_text(in.x.sizes()).c_str(),
                                         core::shape_text(in.ground_truth.sizes()).c_str()));
  }
  return in;
}

void config(const LstmTransformationImpl& self, py::dict& config) {
  config["return_state"] = self.options.return_state();
  config["return_sequences"] = self.options.return_sequences();
  config["return_state_and_x"] = self.options.return_state_and_x();
}

}  // namespace

PYBIND11_MODULE(lstm, m) {
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.transformation");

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
              return self.run(in.x, in.ground_truth, in.state);
            })
      .config(nn::kLayerConfig, config)
      .cls()
      .def_property_readonly("units", [](LstmTransformationImpl& s) { return s.units; })
      .def_property_readonly("return_state",
                             [](LstmTransformationImpl& s) { return s.options.return_state(); })
      .def_property_readonly("return_sequences",
                             [](LstmTransformationImpl& s) { return s.options.return_sequences(); })
      .def_property_readonly("return_state_and_x",
                             [](LstmTransformationImpl& s) { return s.options.return_state_and_x(); });
}

}  // namespace orvane::common::transformations::lstm
