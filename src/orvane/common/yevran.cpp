// The privacy budget of differentially private training: the epsilon spent after a number of
// steps of the sampled Gaussian mechanism (Renyi accountant of the privacy module), and the
// training callback that writes it onto the model and ends training before a step would spend
// more than the budget.  Python-level function and class.
//
// The spend is kept on the model, not in the callback: `privacy_ledger` lists every training
// run as {"sampling_probability", "noise_multiplier", "steps"}, so a model trained by several
// runs (a callback each) is charged for all of them, each at its own sampling probability.
#include "core/errors.h"
#include "core/module.h"
#include "orvane/common/optimizers/privacy.h"

namespace orvane::common::yevran {
namespace {


constexpr const char* kModule = "orvane.common.yevran";
constexpr const char* kExceeded = "Exceeded differential privacy budget, finishing training. ";

struct Uses {
  py::object numpy = py::module_::import("numpy");
  py::object callback = core::use("orvane.common.callbacks", "Callback");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The module's `tfpr`, read at every use: the module state a caller may set to None.
py::object tfpr() { return core::use(kModule, "tfpr"); }

// 1.1, 1.2, ..., 10.9, then 12, 13, ..., 511.
py::list rdp_orders() {
  py::list orders;
  for (int k = 1; k < 100; ++k) orders.append(py::float_(1.0 + k / 10.0));
  for (int a = 12; a < 512; ++a) orders.append(py::int_(a));
  return orders;
}


struct Budget {
  py::object accountant;
  py::float_ noise_multiplier;
  py::object q;
  py::object delta;
};

// The checked inputs of the accountant: the noise multiplier as a float, the sampling
// probability min(batch_size / data_size, 1) and delta, 1 / (10 data_size) when none or zero.
Budget budget_inputs(py::handle noise_multiplier, py::handle steps, py::handle batch_size,
                     py::handle data_size, py::handle delta) {
  py::object accountant = tfpr();
  if (accountant.is_none()) core::raise_value_error(optimizers::privacy::kNotInstalled);
  core::check_arg(steps, "steps", PyType::Int);
  core::check_arg(batch_size, "batch_size", PyType::Int);
  core::check_arg(data_size, "data_size", PyType::Int);
  core::check_arg(delta, "delta", PyType::Float, /*none_ok=*/true);
  py::float_ sigma(py::reinterpret_borrow<py::object>(noise_multiplier));
  py::object target = delta.is_none() || delta.cast<double>() == 0.0
                          ? core::true_divide(py::int_(1), py::int_(10) * py::reinterpret_borrow<py::object>(data_size))
                          : py::reinterpret_borrow<py::object>(delta);
  py::object q = core::true_divide(batch_size, data_size);
  if (q.cast<double>() > 1.0) q = py::float_(1.0);
  return {accountant, sigma, q, target};
}

double spent(const Budget& b, py::handle orders, py::handle rdp) {
  return b.accountant.attr("get_privacy_spent")(orders, rdp, py::arg("target_delta") = b.delta)
      [py::int_(0)].cast<double>();
}

py::object get_privacy_budget(const Bound& a) {
  Budget b = budget_inputs(a["noise_multiplier"], a["steps"], a["batch_size"], a["data_size"],
                           a["delta"]);
  py::list orders = rdp_orders();
  py::object rdp = b.accountant.attr("compute_rdp")(
      py::arg("q") = b.q, py::arg("noise_multiplier") = b.noise_multiplier,
      py::arg("steps") = a["steps"], py::arg("orders") = orders);
  return b.accountant.attr("get_privacy_spent")(orders, rdp, py::arg("target_delta") = b.delta)
      [py::int_(0)];
}

// ---- The callback --------------------------------------------------------------------------

// The accountant of this run, made at its first hook: the divergence of the model's earlier
// runs, that of one step of this run, and this run's entry in the model's ledger.
struct Run {
  Budget budget;
  py::list orders;
  py::object prior_rdp;
  py::object step_rdp;
  py::dict entry;
};

// A private optimiser of the model must add the noise the budget is counted with.
void check_noise(py::handle model, double sigma) {
  py::object optimizer = py::getattr(model, "optimizer", py::none());
  py::object actual = py::getattr(optimizer, "noise_multiplier", py::none());
  if (actual.is_none() || py::float_(actual).cast<double>() == sigma) return;
  core::raise(PyExc_ValueError,
              py::str("the privacy budget is counted for noise multiplier {!r}, but the model's "
                      "optimizer adds noise of multiplier {!r}")
                  .format(sigma, actual));
}

bool over_budget(py::handle self, double epsilon, bool reached_counts) {
  py::float_ eps(epsilon);
  py::object budget = self.attr("max_desired_epsilon");
  int op = reached_counts ? Py_GE : Py_GT;
  int r = PyObject_RichCompareBool(eps.ptr(), budget.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A budget that one step of this run alone would exceed can never pay for a step: the run is
// refused before it starts rather than ending at once with an untrained model.
void refuse_unpayable(py::handle self, const Run& run) {
  const double one_step = spent(run.budget, run.orders, run.step_rdp);
  if (!over_budget(self, one_step, false)) return;
  core::raise(PyExc_ValueError,
              py::str("The privacy budget of epsilon {!r} cannot pay for a single training step, which spends "
                      "epsilon {:.6g} (batch size {} of {} rows, noise multiplier {}, delta {:.6g}): raise the "
                      "budget or the noise multiplier, or train on more rows or smaller batches.")
                  .format(self.attr("max_desired_epsilon"), one_step, self.attr("batch_size"),
                          self.attr("data_size"), run.budget.noise_multiplier, run.budget.delta));
}

// The run of this callback, made at its first hook.  Made by on_train_begin, it first refuses a
// budget that cannot pay for one step, before the model's ledger holds the run.
Run& run_of(py::object self, bool refuse_unpayable_budget = false) {
  py::object held = py::getattr(self, "_run", py::none());
  if (!held.is_none()) return *held.cast<std::shared_ptr<Run>>();
  Budget b = budget_inputs(self.attr("noise_multiplier"), self.attr("steps"),
                           self.attr("batch_size"), self.attr("data_size"), self.attr("delta"));
  py::object model = self.attr("model");
  check_noise(model, b.noise_multiplier.cast<double>());
  py::object ledger = py::getattr(model, "privacy_ledger", py::none());
  auto run = std::make_shared<Run>(Run{b, rdp_orders(), py::none(), py::none(), py::dict()});
  py::object compute = b.accountant.attr("compute_rdp");
  run->prior_rdp = uses().numpy.attr("zeros")(py::len(run->orders));
  for (py::handle e : ledger.is_none() ? py::list() : py::list(ledger)) {
    run->prior_rdp = run->prior_rdp + compute(py::arg("q") = e["sampling_probability"],
                                              py::arg("noise_multiplier") = e["noise_multiplier"],
                                              py::arg("steps") = e["steps"],
                                              py::arg("orders") = run->orders);
  }
  // Divergences of independent steps add: n steps of this run spend n times one step's.
  run->step_rdp = compute(py::arg("q") = b.q, py::arg("noise_multiplier") = b.noise_multiplier,
                          py::arg("steps") = 1, py::arg("orders") = run->orders);
  if (refuse_unpayable_budget) refuse_unpayable(self, *run);
  if (ledger.is_none()) {
    ledger = py::list();
    model.attr("privacy_ledger") = ledger;
  }
  run->entry["sampling_probability"] = b.q;
  run->entry["noise_multiplier"] = b.noise_multiplier;
  run->entry["steps"] = self.attr("steps");
  ledger.attr("append")(run->entry);
  self.attr("_run") = py::cast(run);
  return *run;
}

// The epsilon after `steps` steps of this run, on top of the model's earlier runs.
double epsilon_after(const Run& run, py::handle steps) {
  py::object rdp = run.prior_rdp + run.step_rdp * py::reinterpret_borrow<py::object>(steps);
  return spent(run.budget, run.orders, rdp);
}

void finish(py::object self) {
  self.attr("model").attr("stop_training") = true;
  if (core::truth(self.attr("_verbose"))) core::print(kExceeded, "");
}

py::object next_steps(py::handle self) { return py::object(self.attr("steps")) + py::int_(1); }

// Training ends before a step that would spend more than the budget.
void on_train_begin(py::object self, const Bound&) {
  Run& run = run_of(self, /*refuse_unpayable_budget=*/true);
  if (over_budget(self, epsilon_after(run, next_steps(self)), false)) finish(self);
}

void on_train_batch_begin(py::object self, const Bound&) {
  Run& run = run_of(self);
  if (over_budget(self, epsilon_after(run, next_steps(self)), false)) finish(self);
}

void on_train_batch_end(py::object self, const Bound&) {
  self.attr("steps") = next_steps(self);
  Run& run = run_of(self);
  run.entry["steps"] = self.attr("steps");
  double current = epsilon_after(run, self.attr("steps"));
  self.attr("model").attr("epsilon") = current;
  if (over_budget(self, current, true) ||
      over_budget(self, epsilon_after(run, next_steps(self)), false)) {
    finish(self);
  } else if (core::truth(self.attr("_verbose"))) {
    core::print(py::str("epsilon: {:.3f} < {:.3f} ")
                    .format(current, self.attr("max_desired_epsilon"))
                    .cast<std::string>(),
                "");
  }
}

}  // namespace

PYBIND11_MODULE(yevran, m) {
  uses();
  m.attr("tfpr") = optimizers::privacy::load_privacy();

  py::class_<Run, std::shared_ptr<Run>>(m, "_PrivacyRun", "The accountant of one training run.");

  core::ClassBuilder b(m, "DifferentialPrivacyCallback", {uses().callback},
                       "Writes the privacy budget spent onto the model and ends training before "
                       "a step would exceed the desired epsilon.");
  b.def("__init__",
        {Param("epsilon"), Param("noise_multiplier"), Param("delta"), Param("batch_size"),
         Param("data_size"), Param("verbose", py::bool_(true))},
        [](py::object self, const Bound& a) {
          a.super().attr("__init__")();
          self.attr("max_desired_epsilon") = a["epsilon"];
          self.attr("noise_multiplier") = a["noise_multiplier"];
          self.attr("delta") = a["delta"];
          self.attr("batch_size") = a["batch_size"];
          self.attr("data_size") = a["data_size"];
          self.attr("steps") = py::int_(0);
          self.attr("_verbose") = py::bool_(core::truth(a["verbose"]));
          self.attr("_run") = py::none();
        });
  b.def("on_train_begin", {Param("logs", py::none())}, on_train_begin);
  b.def("on_train_batch_begin", {Param("batch"), Param("logs", py::none())}, on_train_batch_begin);
  b.def("on_train_batch_end", {Param("batch"), Param("logs", py::none())}, on_train_batch_end);
  b.finish();

  core::def_function(m, "get_privacy_budget",
                     {Param("noise_multiplier"), Param("steps"), Param("batch_size"), Param("data_size"),
                      Param("delta", py::none())},
                     nullptr, get_privacy_budget);
}

}  // namespace orvane::common::yevran
