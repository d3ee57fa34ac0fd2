// The LSTM layer LstmTransformation: one recurrent layer with Keras' variables and initial
// values (kernel, recurrent kernel, one bias with the forget gate at 1; gates i, f, c, o), which
// can start from a packed (hidden, cell) state, hand its final state back in the same form and
// take all steps but the first from a ground truth.  Native class.
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/nn/value.h"

namespace orvane::common::transformations::lstm {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;

struct LstmTransformationOptions {
  LstmTransformationOptions(std::string name, int64_t input_size, int64_t output_size)
      : name_(std::move(name)), input_size_(input_size), output_size_(output_size) {}
  TORCH_ARG(std::string, name);
  // Features of one time step.
  TORCH_ARG(int64_t, input_size);
  // Width of the outputs, or of the packed state when return_state is set.
  TORCH_ARG(int64_t, output_size);
  // Return the packed final state instead of the outputs.
  TORCH_ARG(bool, return_state) = false;
  // Outputs for every step rather than the last one only.
  TORCH_ARG(bool, return_sequences) = true;
  // Return the pair (packed final state, outputs).
  TORCH_ARG(bool, return_state_and_x) = false;
};

// The recurrent layer's variables, in Keras' order and layout: "kernel" (input_size, 4 units),
// "recurrent_kernel" (units, 4 units), "bias" (4 units); the gate blocks of the last axis are
// input, forget, cell, output.
struct LstmCellImpl : torch::nn::Cloneable<LstmCellImpl> {
  LstmCellImpl(int64_t input_size, int64_t units) : input_size(input_size), units(units) { reset(); }

  void reset() override {
    kernel = register_parameter("kernel", nn::Initializer::named("glorot-uniform")({input_size, 4 * units}));
    torch::Tensor recurrent = torch::empty({units, 4 * units});
    torch::nn::init::orthogonal_(recurrent);
    recurrent_kernel = register_parameter("recurrent_kernel", recurrent);
    torch::Tensor b = torch::zeros({4 * units});
    b.narrow(0, units, units).fill_(1.0);  // Keras' unit forget bias
    bias = register_parameter("bias", b);
  }

  int64_t input_size;
  int64_t units;
  torch::Tensor kernel, recurrent_kernel, bias;
};
TORCH_MODULE(LstmCell);

struct LstmResult {
  torch::Tensor state;    // packed (h, c), or undefined
  torch::Tensor outputs;  // or undefined
};

class LstmTransformationImpl : public nn::TransformationImpl,
                               public torch::nn::Cloneable<LstmTransformationImpl> {
 public:
  explicit LstmTransformationImpl(LstmTransformationOptions options_)
      : TransformationImpl({options_.name(), options_.input_size(), options_.output_size()}),
        options(std::move(options_)) {
    reset();
  }

  void reset() override {
    clear_registrations();
    units = options.return_state() ? options.output_size() / 2 : options.output_size();
    lstm = register_module("lstm", LstmCell(options.input_size(), units));
  }

  // For native callers: the result of the first two modes, the outputs in the third.
  torch::Tensor forward(const torch::Tensor& inputs) override {
    LstmResult r = run(inputs, {}, {});
    return r.state.defined() && !r.outputs.defined() ? r.state : r.outputs;
  }

  LstmResult run(torch::Tensor x, const torch::Tensor& ground_truth,
                 const torch::Tensor& state) {
    // Runs without the GIL, so it raises no Python error: the binding checks the ground truth.
    // A single sequence is run as a batch of one and answered without the batch axis.
    bool single = x.dim() == 2;
    if (single) x = x.unsqueeze(0);
    if (ground_truth.defined()) {
      // Step 0 comes from the inputs and every later step from the ground truth, along the time
      // axis (axis 1 of the batch).
      torch::Tensor truth = (single ? ground_truth.unsqueeze(0) : ground_truth).to(x.scalar_type());
      x = torch::cat({x.narrow(1, 0, 1), truth.narrow(1, 1, x.size(1) - 1)}, 1);
    }
    std::vector<torch::Tensor> hx;
    if (state.defined()) {
      std::vector<torch::Tensor> halves = state.to(torch::kFloat32).split_with_sizes({units, units}, -1);
      for (torch::Tensor& half : halves) {
        if (single) half = half.unsqueeze(0);
        hx.push_back(half.unsqueeze(0));  // (layers, batch, units)
      }
    } else {
      torch::Tensor zeros = torch::zeros({1, x.size(0), units}, x.options());
      hx = {zeros, zeros};
    }
    // libtorch's fused kernel over Keras' layout: its input and recurrent weights are the
    // transposed kernels, its second bias is zero.
    auto [out, h, c] = torch::lstm(
        x, hx, {lstm->kernel.t(), lstm->recurrent_kernel.t(), lstm->bias, torch::zeros_like(lstm->bias)},
        /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false,
        /*bidirectional=*/false, /*batch_first=*/true);
    torch::Tensor outputs = options.return_sequences() ? out : out.select(1, out.size(1) - 1);
    torch::Tensor packed = torch::cat({h.squeeze(0), c.squeeze(0)}, 1);
    if (single) {
      outputs = outputs.squeeze(0);
      packed = packed.squeeze(0);
    }
    if (options.return_state()) return {packed, {}};
    if (options.return_state_and_x()) return {packed, outputs};
    return {{}, outputs};
  }

  LstmTransformationOptions options;
  int64_t units = 0;
  LstmCell lstm{nullptr};
};
TORCH_MODULE(LstmTransformation);

LstmTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("output_size"),
                   Param("return_state", py::bool_(false)), Param("return_sequences", py::bool_(true)),
                   Param("return_state_and_x", py::bool_(false))});
  Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  int64_t output_size = nn::int_arg(b.at(2), "output_size");
  bool return_state = nn::flag_arg(b.at(3));
  if (return_state && output_size % 2 != 0) core::raise_assertion_error();
  return LstmTransformationOptions(name, input_size, output_size)
      .return_state(return_state)
      .return_sequences(nn::flag_arg(b.at(4)))
      .return_state_and_x(nn::flag_arg(b.at(5)));
}

torch::Tensor optional_tensor(py::handle value, const char* name) {
  return value.is_none() ? torch::Tensor() : core::tensor_arg(value, name);
}

// The training flag and any other named argument are accepted and change nothing.
py::object call(LstmTransformationImpl& self, py::args args, py::kwargs kwargs) {
  static const core::Signature sig(
      "call", {Param("inputs"), Param("ground_truth", py::none()), Param("state", py::none())},
      /*is_method=*/true, /*var_args=*/false, /*var_kwargs=*/true);
  Bound b = sig.bind(args, kwargs);
  torch::Tensor x = nn::layer_input(b.at(0));
  torch::Tensor truth = optional_tensor(b.at(1), "ground_truth");
  torch::Tensor state = optional_tensor(b.at(2), "state");
  if (truth.defined() && truth.sizes() != x.sizes()) {
    core::raise_value_error(core::format("ground_truth must have the shape of inputs, %s, got %s",
                                         nn::shape_text(x.sizes()).c_str(),
                                         nn::shape_text(truth.sizes()).c_str()));
  }
  LstmResult r;
  {
    py::gil_scoped_release release;
    r = self.run(x, truth, state);
  }
  if (r.state.defined() && r.outputs.defined()) {
    return py::make_tuple(core::to_python(r.state), core::to_python(r.outputs));
  }
  return core::to_python(r.state.defined() ? r.state : r.outputs);
}

py::dict get_config(LstmTransformationImpl& self) {
  py::dict config = nn::base_config(self);
  config["return_state"] = self.options.return_state();
  config["return_sequences"] = self.options.return_sequences();
  config["return_state_and_x"] = self.options.return_state_and_x();
  PyDict_DelItemString(config.ptr(), "dtype");
  return config;
}

}  // namespace

PYBIND11_MODULE(lstm, m) {
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.transformation");

  auto cls = nn::layer_class<LstmTransformationImpl>(
      m, "LstmTransformation", "One LSTM layer over (batch, steps, features) or (steps, features).");
  cls.def(nn::layer_init<LstmTransformationImpl>(&options))
      .def("get_config", &get_config)
      .def_property_readonly("units", [](LstmTransformationImpl& s) { return s.units; })
      .def_property_readonly("return_state",
                             [](LstmTransformationImpl& s) { return s.options.return_state(); })
      .def_property_readonly("return_sequences",
                             [](LstmTransformationImpl& s) { return s.options.return_sequences(); })
      .def_property_readonly("return_state_and_x",
                             [](LstmTransformationImpl& s) { return s.options.return_state_and_x(); });
  nn::def_scoped(cls, module, "call", &call);
}

}  // namespace orvane::common::transformations::lstm
