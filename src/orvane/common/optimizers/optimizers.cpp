// The optimiser table: optimiser classes by name, one table for ordinary training and one for
// differentially private training.  A Python-level class holding the two tables; it hands out
// the classes themselves, which callers construct with their own arguments.
#include "core/errors.h"
#include "core/module.h"
#include "orvane/common/optimizers/privacy.h"

namespace orvane::common::optimizers::optimizers {
namespace {


// The entry of `table` under `name`, or ValueError listing the table's keys in table order.
py::object look_up(py::handle table, py::handle name, const char* what) {
  core::check_arg(name, "name", core::PyType::Str);
  py::dict entries = py::reinterpret_borrow<py::dict>(table);
  if (entries.contains(name)) return entries[name];
  py::str keys = py::str(", ").attr("join")(entries);
  py::object text = py::str("'{}' must be one of: {}. Not '{}'").format(what, keys, name);
  core::raise(PyExc_ValueError, text);
}

struct Uses {
  py::object adam = core::use("orvane.common.optimizers.standard", "Adam");
  py::object adadelta = core::use("orvane.common.optimizers.standard", "Adadelta");
};
const Uses& uses() { return core::loaded<Uses>(); }

}  // namespace

PYBIND11_MODULE(optimizers, m) {
  uses();
  py::object tfpr = privacy::load_privacy();
  m.attr("tfpr") = tfpr;

  py::dict std_table;
  std_table["adam"] = uses().adam;
  std_table["adadelta"] = uses().adadelta;
  py::dict privacy_table;
  if (!tfpr.is_none()) {
    privacy_table["adam"] = tfpr.attr("DPKerasAdamOptimizer");
    privacy_table["adagrad"] = tfpr.attr("DPKerasAdagradOptimizer");
    privacy_table["sgd"] = tfpr.attr("DPKerasSGDOptimizer");
  }

  core::ClassBuilder b(m, "Optimizers", {}, "Optimiser classes by name, ordinary and private.");
  b.attr("optimizers_std", std_table).attr("optimizers_privacy", privacy_table);
  // The tables are read through the class at every call, so the test, the result and the
  // message always agree with their current content.
  b.def_staticmethod("optimizer", {Param("name")}, [own = b.ref()](const Bound& a) {
    return look_up(own.get().attr("optimizers_std"), a["name"], "optimizer");
  });
  b.def_staticmethod("optimizer_privacy", {Param("name")}, [own = b.ref(), m](const Bound& a) {
    if (m.attr("tfpr").is_none()) core::raise_value_error(privacy::kNotInstalled);
    return look_up(own.get().attr("optimizers_privacy"), a["name"], "optimizer_privacy");
  });
  b.finish();
}

}  // namespace orvane::common::optimizers::optimizers
