// Guard of the native class pattern, used by the tests only: a C++ type owning a libtorch
// module, bound with py::class_, subclassable from Python with an overridable epoch hook, whose
// training loop runs with the GIL released and re-acquires it once per epoch for the hook.
#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/tensor.h"
#include "core/unpickle.h"

namespace orvane::_selftest::native_layer {

namespace py = pybind11;
using core::PyType;

struct TinyNetImpl : torch::nn::Module {
  TinyNetImpl(int64_t in, int64_t out) : fc(register_module("fc", torch::nn::Linear(in, out))) {}
  torch::Tensor forward(const torch::Tensor& x) { return fc->forward(x); }
  torch::nn::Linear fc;
};
TORCH_MODULE(TinyNet);

class TinyModel {
 public:
  TinyModel(int64_t in, int64_t out) : in_(in), out_(out), net_(in, out) {}
  virtual ~TinyModel() = default;

  // Called after every epoch with the epoch's mean loss; Python subclasses override it.
  virtual void on_epoch_end(int64_t epoch, double loss) {}

  torch::Tensor call(const torch::Tensor& x) { return net_->forward(core::as_values(x)); }

  // A few epochs of full-batch SGD on mean squared error.  Returns the final loss and whether the
  // GIL was held anywhere inside the batch work (it must not be).
  py::dict fit(const torch::Tensor& x_in, const torch::Tensor& y_in, int64_t epochs,
               int64_t steps) {
    torch::Tensor x = core::as_values(x_in);
    torch::Tensor y = core::as_values(y_in);
    torch::optim::SGD opt(net_->parameters(), torch::optim::SGDOptions(0.1));
    bool gil_seen = false;
    double loss_value = 0.0;
    for (int64_t epoch = 0; epoch < epochs; ++epoch) {
      {
        py::gil_scoped_release release;
        for (int64_t s = 0; s < steps; ++s) {
          gil_seen = gil_seen || PyGILState_Check() != 0;
          opt.zero_grad();
          torch::Tensor loss = torch::mse_loss(net_->forward(x), y);
          loss.backward();
          opt.step();
          loss_value = loss.item<double>();
        }
      }
      on_epoch_end(epoch, loss_value);
    }
    py::dict out;
    out["loss"] = loss_value;
    out["gil_held_in_loop"] = gil_seen;
    return out;
  }

  py::list get_weights() const {
    py::list out;
    for (const auto& p : net_->parameters()) {
      torch::Tensor t = p.detach().contiguous().to(torch::kFloat64);
      std::vector<py::ssize_t> shape(t.sizes().begin(), t.sizes().end());
      py::array_t<double> a(shape);
      std::memcpy(a.mutable_data(), t.data_ptr<double>(), sizeof(double) * t.numel());
      out.append(a.attr("astype")("float32"));
    }
    return out;
  }

  void set_weights(py::list weights) {
    auto params = net_->parameters();
    if (py::len(weights) != params.size()) {
      core::raise_value_error(core::format("expected %zu weights, got %zu", params.size(),
                                           static_cast<size_t>(py::len(weights))));
    }
    torch::NoGradGuard no_grad;
    for (size_t i = 0; i < params.size(); ++i) {
      py::array a = pd::numpy().attr("ascontiguousarray")(
          weights[i], py::arg("dtype") = "float32");
      std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
      if (shape != params[i].sizes().vec()) {
        core::raise_value_error(core::format("weight %zu has the wrong shape", i));
      }
      params[i].copy_(torch::from_blob(const_cast<void*>(a.data()), params[i].sizes(),
                                       torch::kFloat32));
    }
  }

  int64_t in_size() const { return in_; }
  int64_t out_size() const { return out_; }

 private:
  int64_t in_;
  int64_t out_;
  TinyNet net_;
};

// Lets a Python subclass override the hook; the override is called with the GIL held.
class PyTinyModel : public TinyModel {
 public:
  using TinyModel::TinyModel;
  void on_epoch_end(int64_t epoch, double loss) override {
    PYBIND11_OVERRIDE(void, TinyModel, on_epoch_end, epoch, loss);
  }
};

PYBIND11_MODULE(native_layer, m) {
  py::module_::import("torch");  // the tensor casters need torch's Python types

  py::class_<TinyModel, PyTinyModel>(m, "TinyModel", py::dynamic_attr())
      .def(py::init([](py::object in_size, py::object out_size) {
             core::check_arg(in_size, "in_size", PyType::Int);
             core::check_arg(out_size, "out_size", PyType::Int);
             return std::make_unique<PyTinyModel>(in_size.cast<int64_t>(), out_size.cast<int64_t>());
           }),
           py::arg("in_size"), py::arg("out_size"))
      .def("call",
           [](TinyModel& self, py::object x) {
             return core::to_python(self.call(core::tensor_arg(x, "x")));
           })
      .def("fit",
           [](TinyModel& self, py::object x, py::object y, py::object epochs, py::object steps) {
             core::check_arg(epochs, "epochs", PyType::Int);
             core::check_arg(steps, "steps", PyType::Int);
             return self.fit(core::tensor_arg(x, "x"), core::tensor_arg(y, "y"),
                             epochs.cast<int64_t>(), steps.cast<int64_t>());
           },
           py::arg("x"), py::arg("y"), py::arg("epochs"), py::arg("steps"))
      .def("on_epoch_end", &TinyModel::on_epoch_end, py::arg("epoch"), py::arg("loss"))
      .def("get_weights", &TinyModel::get_weights)
      .def("set_weights", &TinyModel::set_weights, py::arg("weights"))
      .def_property_readonly("in_size", &TinyModel::in_size)
      .def_property_readonly("out_size", &TinyModel::out_size)
      .def(py::pickle(
          [](py::object self) {
            TinyModel& model = self.cast<TinyModel&>();
            return py::make_tuple(model.in_size(), model.out_size(), model.get_weights(),
                                  self.attr("__dict__"));
          },
          [](py::tuple state) {
            const int64_t in = state[0].cast<int64_t>();
            const int64_t out = state[1].cast<int64_t>();
            // The declared sizes must be those of the stored weights before any is set aside.
            py::list weights = state[2];
            const std::vector<std::vector<int64_t>> shapes = {{out, in}, {out}};
            if (py::len(weights) != shapes.size()) {
              core::raise_value_error(core::format("expected %zu weights, got %zu", shapes.size(),
                                                   static_cast<size_t>(py::len(weights))));
            }
            for (size_t i = 0; i < shapes.size(); ++i) {
              if (pd::numpy().attr("shape")(weights[i]).cast<std::vector<int64_t>>() != shapes[i]) {
                core::raise_value_error(core::format("weight %zu has the wrong shape", i));
              }
            }
            auto model = std::make_unique<PyTinyModel>(in, out);
            model->set_weights(weights);
            return std::make_pair(std::move(model), py::dict(state[3]));
          }));
  core::allow_unpickle("orvane._selftest.native_layer", "TinyModel");

  m.def("make_tensor", [] {
    return core::to_python(torch::arange(6, torch::kFloat32).reshape({2, 3}));
  });
  // Arguments are Python objects checked by the core, as in the library's modules: pybind11
  // would turn an int, a bool or a NumPy scalar into a double without a word.
  m.def("scale", [](py::object t, py::object factor) {
    torch::Tensor values = core::as_values(core::tensor_arg(t, "t"));
    core::check_arg(factor, "factor", PyType::Float);
    return core::to_python(values * factor.cast<double>());
  }, py::arg("t"), py::arg("factor"));
}

}  // namespace orvane::_selftest::native_layer
