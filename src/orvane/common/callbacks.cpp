// The base of training callbacks: the hooks a training loop calls, each doing nothing (and named
// so in `_hooks_doing_nothing`), and the model and parameters the loop attaches.  A Python-level class; callbacks derive from it and
// override the hooks they need.
#include "core/args.h"
#include "core/pyclass.h"

namespace orvane::common::callbacks {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

}  // namespace

PYBIND11_MODULE(callbacks, m) {
  core::ClassBuilder b(m, "Callback", {}, "The base of training callbacks; every hook does nothing.");
  b.def("__init__", {}, [](py::object self, const Bound&) {
    self.attr("validation_data") = py::none();
    self.attr("model") = py::none();
    self.attr("params") = py::dict();
  });
  b.def("set_params", {Param("params")},
        [](py::object self, const Bound& a) { self.attr("params") = a["params"]; });
  b.def("set_model", {Param("model")},
        [](py::object self, const Bound& a) { self.attr("model") = a["model"]; });
  auto nothing = [](py::object, const Bound&) {};
  py::list doing_nothing;
  for (const char* hook : {"on_batch_begin", "on_batch_end", "on_train_batch_begin",
                           "on_train_batch_end", "on_test_batch_begin", "on_test_batch_end",
                           "on_predict_batch_begin", "on_predict_batch_end"}) {
    b.def(hook, {Param("batch"), Param("logs", py::none())}, nothing);
    doing_nothing.append(hook);
  }
  for (const char* hook : {"on_epoch_begin", "on_epoch_end"}) {
    b.def(hook, {Param("epoch"), Param("logs", py::none())}, nothing);
    doing_nothing.append(hook);
  }
  for (const char* hook : {"on_train_begin", "on_train_end", "on_test_begin", "on_test_end",
                           "on_predict_begin", "on_predict_end"}) {
    b.def(hook, {Param("logs", py::none())}, nothing);
    doing_nothing.append(hook);
  }
  // The hooks of this class that do nothing: a training loop need not call them (nor take the
  // interpreter lock for them) where a subclass does not define its own.
  b.attr("_hooks_doing_nothing", py::frozenset(doing_nothing));
  b.finish();
}

}  // namespace orvane::common::callbacks
