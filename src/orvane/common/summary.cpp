// Summaries of training: the default step that summaries and the latent encodings follow, and a
// writer that records what is summarised while it is the default (a `with` block).  Native
// functions and a native class over core/nn/summary.h.
#include "core/nn/summary.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "core/tensor.h"

namespace orvane::common::summary {
namespace {

namespace py = pybind11;
namespace summary = core::nn::summary;

// A step: None, a plain integer (a fixed step) or a 0-dim integer tensor (a counter whose
// advances are seen, since the tensor itself is held).
void set_step(py::object step) {
  if (step.is_none()) return summary::set_step({});
  if (PyLong_Check(step.ptr()) && !PyBool_Check(step.ptr())) {
    return summary::set_step(torch::tensor(step.cast<int64_t>(), torch::kInt64));
  }
  torch::Tensor counter = core::tensor_arg(step, "step");
  if (counter.dim() != 0 || counter.is_floating_point() || counter.scalar_type() == torch::kBool) {
    core::raise_value_error("the step must be an integer or a 0-dim integer tensor, got a tensor of shape " +
                            core::shape_text(counter.sizes()));
  }
  summary::set_step(counter);
}

// The writer made the default inside a `with` block; the one it replaced comes back after it.
struct ScopedWriter {
  std::shared_ptr<summary::Writer> writer = std::make_shared<summary::Writer>();
  std::vector<std::shared_ptr<summary::Writer>> replaced;
};

}  // namespace

PYBIND11_MODULE(summary, m) {
  py::module_::import("torch");

  m.def("set_step", set_step, py::arg("step"));
  m.def("get_step", []() -> py::object {
    torch::Tensor step = summary::get_step();
    return step.defined() ? core::to_python(step) : py::none();
  });

  py::class_<ScopedWriter, std::shared_ptr<ScopedWriter>>(
      m, "SummaryWriter", "Records summaries while it is the default writer.")
      .def(py::init<>())
      .def("as_default", [](py::object self) { return self; })
      .def("__enter__",
           [](py::object self) {
             auto& w = self.cast<ScopedWriter&>();
             w.replaced.push_back(summary::writer());
             summary::set_writer(w.writer);
             return self;
           })
      .def("__exit__",
           [](ScopedWriter& w, py::args) {
             summary::set_writer(w.replaced.empty() ? nullptr : w.replaced.back());
             if (!w.replaced.empty()) w.replaced.pop_back();
             return false;
           })
      // (kind, name, step, value) in recording order; step -1 when no step was set.
      .def_property_readonly("records", [](const ScopedWriter& w) {
        py::list out;
        for (const auto& r : w.writer->records) {
          out.append(py::make_tuple(r.kind, r.name, r.step, core::to_python(r.value)));
        }
        return out;
      });
  core::describe_functions(m);
}

}  // namespace orvane::common::summary
