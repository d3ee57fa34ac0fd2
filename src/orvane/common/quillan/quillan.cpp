// The learning managers: `SimpleManager` (a fixed number of training steps) and `LearningManager`
// (open-ended learning: early stopping on a logged quantity, with a bar of the longest wait), the
// training callbacks they stand on (`EarlyStopping` and `ReduceLROnPlateau` with Keras' rules) and
// the colour constants of their terminal output.  Python-level classes; a training loop calls
// their hooks and reads `model.stop_training`.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/args.h"
#include "core/colours.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pyclass.h"
#include "core/pyobject.h"

namespace orvane::common::quillan::quillan {
namespace {

constexpr const char* kModule = "orvane.common.quillan.quillan";

using namespace core::colours;  // kC1 to kC5, kRE

constexpr const char* kLeft = "\u2560";
constexpr const char* kRight = "\u2563";
constexpr const char* kFull = "\u2588";
constexpr const char* kPartial[] = {" ", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
constexpr const char* kSpinner[] = {"\u28f7", "\u28ef", "\u28df", "\u287f", "\u28bf", "\u28fb", "\u28fd", "\u28fe"};

// What this module uses from other modules.
struct Uses {
  py::object callback = core::use("orvane.common.callbacks", "Callback");
  py::object greater = core::use("numpy", "greater");
  py::object less = core::use("numpy", "less");
  py::object sys = core::use("sys");  // its stdout is read at each write
};
const Uses& uses() { return core::loaded<Uses>(); }

const core::Logger& logger() {
  static const core::Logger* l = new core::Logger(kModule);
  return *l;
}

// Progress goes to sys.stdout as it is at the call, shown at once.
void write(const std::string& text) {
  py::object out = uses().sys.attr("stdout");
  out.attr("write")(py::str(text));
  out.attr("flush")();
}

// The bar is built at every step, but a terminal is redrawn at most ten times a second: a fast
// run is not slowed by drawing its own progress.  A stream that is no terminal (a log file, a
// pipe, a captured stream) gets the bar as one line per epoch and at the end, so a log holds
// lines instead of thousands of carriage returns.
constexpr double kRedrawSeconds = 0.1;

double seconds_now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Whether progress goes to a terminal, decided at the first bar of a run.
bool to_terminal(py::handle self) {
  py::object known = py::getattr(self, "_to_terminal", py::none());
  if (!known.is_none()) return known.cast<bool>();
  py::object out = py::module_::import("sys").attr("stdout");
  bool tty = false;
  if (py::hasattr(out, "isatty")) {
    try {
      tty = core::truth(out.attr("isatty")());
    } catch (py::error_already_set&) {  // a closed or detached stream is no terminal
      tty = false;
    }
  }
  self.attr("_to_terminal") = tty;
  self.attr("_shown_at") = -std::numeric_limits<double>::infinity();
  self.attr("_pending") = py::none();
  return tty;
}

// Shows a bar line (without its leading carriage return): on a terminal now, unless it was
// redrawn less than kRedrawSeconds ago and this is not the run's last bar; elsewhere at the end
// of the epoch.
void show_bar(py::handle self, const std::string& line, bool last) {
  if (!to_terminal(self)) {
    self.attr("_pending") = py::str(line);
    return;
  }
  double now = seconds_now();
  if (!last && now - self.attr("_shown_at").cast<double>() < kRedrawSeconds) return;
  self.attr("_shown_at") = now;
  write("\r" + line);
}

// At the end of an epoch, a stream that is no terminal gets the epoch's last bar as a line.
void show_pending_line(py::handle self) {
  py::object pending = py::getattr(self, "_pending", py::none());
  if (pending.is_none()) return;
  self.attr("_pending") = py::none();
  write(pending.cast<std::string>() + "\n");
}

// The next run decides afresh where its progress goes.
void forget_stream(py::handle self) {
  if (py::hasattr(self, "_to_terminal")) self.attr("_to_terminal") = py::none();
}

int64_t int_arg(py::handle value, const char* name) {
  core::check_arg(value, name, PyType::Int);
  long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// A number that converts to a float; a truth value is no fraction.
double fraction_arg(py::handle value, const char* name) {
  if (PyBool_Check(value.ptr())) core::raise_arg_type(name, "float", value);
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    core::raise_arg_type(name, "float", value);
  }
  return v;
}

std::string repeat(const char* s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string blanks(int64_t n) { return n < 1 ? std::string() : std::string(static_cast<size_t>(n), ' '); }

// n full cells and the eighths of the next one, as truncations of x * length.
std::string simple_bar(const Bound& a) {
  double x = fraction_arg(a["x"], "x");
  int64_t length = int_arg(a["length"], "length");
  double scaled = x * static_cast<double>(length);
  auto n = static_cast<int64_t>(scaled);
  auto m = static_cast<int64_t>((scaled - static_cast<double>(n)) * 8);
  std::string partial = n == length ? std::string() : kPartial[((m % 8) + 8) % 8];
  return kLeft + repeat(kFull, n) + partial + blanks(length - n - 1) + kRight;
}

std::string learning_bar(const Bound& a) {
  double x = fraction_arg(a["x"], "x");
  int64_t length = int_arg(a["length"], "length");
  int64_t num = int_arg(a["num"], "num");
  auto n = static_cast<int64_t>(x * static_cast<double>(length));
  return kLeft + repeat(kFull, n) + kSpinner[((num % 8) + 8) % 8] + blanks(length - n - 1) + kRight;
}

std::string full_bar(const Bound& a) {
  double x = fraction_arg(a["x"], "x");
  int64_t length = int_arg(a["length"], "length");
  auto n = static_cast<int64_t>(x * static_cast<double>(length));
  return kLeft + repeat(kFull, n) + blanks(length - n - 1) + kRight;
}


std::string value_entry(py::handle name, py::handle logs) {
  return py::str("{}-{:.2f}").format(name, logs[name]).cast<std::string>();
}

py::object at(py::handle self, const char* name) { return self.attr(name); }

bool verbose_above(py::handle self, int level) {
  return at(self, "_verbose") > py::int_(level);
}

// ---- EarlyStopping -----------------------------------------------------------------------

bool greater_is_better(py::handle monitor, const std::string& mode) {
  if (mode == "max") return true;
  if (mode == "min") return false;
  py::str m = py::reinterpret_borrow<py::str>(monitor);
  for (const char* end : {"acc", "accuracy", "auc"}) {
    if (m.attr("endswith")(end).cast<bool>()) return true;
  }
  return false;
}

std::string checked_mode(py::handle mode, const char* who) {
  std::string m = py::str(mode);
  if (m != "auto" && m != "min" && m != "max") {
    logger().warning(core::format("%s mode %s is unknown, fallback to auto mode.", who, m.c_str()));
    return "auto";
  }
  return m;
}

void early_stopping_init(py::object self, const Bound& a) {
  a.super().attr("__init__")();
  self.attr("monitor") = a["monitor"];
  self.attr("patience") = a["patience"];
  self.attr("verbose") = a["verbose"];
  self.attr("baseline") = a["baseline"];
  py::object min_delta = a["min_delta"].attr("__abs__")();
  self.attr("wait") = 0;
  self.attr("stopped_epoch") = 0;
  self.attr("restore_best_weights") = a["restore_best_weights"];
  self.attr("best_weights") = py::none();
  std::string mode = checked_mode(a["mode"], "EarlyStopping");
  bool greater = greater_is_better(a["monitor"], mode);
  self.attr("monitor_op") = greater ? uses().greater : uses().less;
  self.attr("min_delta") = greater ? min_delta : -min_delta;
}

void early_stopping_on_train_begin(py::object self, const Bound&) {
  self.attr("wait") = 0;
  self.attr("stopped_epoch") = 0;
  bool less = at(self, "monitor_op").is(uses().less);
  double inf = std::numeric_limits<double>::infinity();
  self.attr("best") = py::float_(less ? inf : -inf);
  self.attr("best_weights") = py::none();
  self.attr("best_epoch") = 0;
}

py::object get_monitor_value(py::object self, const Bound& a) {
  py::object logs = py::bool_(a["logs"]) ? a["logs"] : py::dict();
  py::object value = logs.attr("get")(at(self, "monitor"));
  if (value.is_none()) {
    py::str keys = py::str(",").attr("join")(py::list(logs.attr("keys")()));
    logger().warning(py::str("Early stopping conditioned on metric `{}` which is not available. "
                             "Available metrics are: {}")
                         .format(at(self, "monitor"), keys)
                         .cast<std::string>());
  }
  return value;
}

bool is_improvement(py::handle self, py::handle value, py::handle reference) {
  py::object shifted = value - at(self, "min_delta");
  return py::bool_(at(self, "monitor_op")(shifted, reference));
}

// Keras' rule: the wait grows every epoch and goes back to 0 on an improvement (beating the
// baseline too, when there is one); from the second epoch on, a wait of `patience` stops training
// and, when asked, restores the weights of the best epoch.
void early_stopping_on_epoch_end(py::object self, const Bound& a) {
  py::object current = at(self, "get_monitor_value")(a["logs"]);
  if (current.is_none()) return;
  bool restore = py::bool_(at(self, "restore_best_weights"));
  py::object model = at(self, "model");
  if (restore && at(self, "best_weights").is_none()) self.attr("best_weights") = model.attr("get_weights")();
  self.attr("wait") = at(self, "wait") + py::int_(1);
  if (is_improvement(self, current, at(self, "best"))) {
    self.attr("best") = current;
    self.attr("best_epoch") = a["epoch"];
    if (restore) self.attr("best_weights") = model.attr("get_weights")();
    py::object baseline = at(self, "baseline");
    if (baseline.is_none() || is_improvement(self, current, baseline)) self.attr("wait") = 0;
  }
  if (at(self, "wait") >= at(self, "patience") && a["epoch"] > py::int_(0)) {
    self.attr("stopped_epoch") = a["epoch"];
    model.attr("stop_training") = true;
    if (restore && !at(self, "best_weights").is_none()) {
      if (at(self, "verbose") > py::int_(0)) {
        core::print(py::str("Restoring model weights from the end of the best epoch: {}.")
                        .format(at(self, "best_epoch") + py::int_(1))
                        .cast<std::string>());
      }
      model.attr("set_weights")(at(self, "best_weights"));
    }
  }
}

void early_stopping_on_train_end(py::object self, const Bound&) {
  if (at(self, "stopped_epoch") > py::int_(0) && at(self, "verbose") > py::int_(0)) {
    core::print(py::str("Epoch {}: early stopping").format(at(self, "stopped_epoch") + py::int_(1)).cast<std::string>());
  }
}

// ---- ReduceLROnPlateau -------------------------------------------------------------------

void plateau_reset(py::object self, const Bound&) {
  std::string mode = checked_mode(at(self, "mode"), "Learning rate reduction");
  self.attr("mode") = mode;
  bool lower = mode == "min" || (mode == "auto" && !py::str(at(self, "monitor")).contains("acc"));
  double inf = std::numeric_limits<double>::infinity();
  self.attr("_lower_is_better") = lower;
  self.attr("best") = py::float_(lower ? inf : -inf);
  self.attr("cooldown_counter") = 0;
  self.attr("wait") = 0;
}

void plateau_init(py::object self, const Bound& a) {
  a.super().attr("__init__")();
  self.attr("monitor") = a["monitor"];
  if (a["factor"] >= py::float_(1.0)) {
    core::raise(PyExc_ValueError,
                py::str("ReduceLROnPlateau does not support a factor >= 1.0. Got {}").format(a["factor"]));
  }
  for (const char* name : {"factor", "min_lr", "min_delta", "patience", "verbose", "cooldown"}) {
    self.attr(name) = a[name];
  }
  self.attr("cooldown_counter") = 0;
  self.attr("wait") = 0;
  self.attr("best") = 0;
  self.attr("mode") = a["mode"];
  at(self, "_reset")();
}

bool plateau_improved(py::handle self, double current) {
  double best = at(self, "best").cast<double>();
  double delta = at(self, "min_delta").cast<double>();
  return py::bool_(at(self, "_lower_is_better")) ? current < best - delta : current > best + delta;
}

// Keras' rule: the learning rate (the optimizer's settable `learning_rate`) is multiplied by
// `factor`, not below `min_lr`, after `patience` epochs without improvement outside a cooldown.
void plateau_on_epoch_end(py::object self, const Bound& a) {
  py::object logs = py::bool_(a["logs"]) ? a["logs"] : py::dict();
  py::object optimizer = at(self, "model").attr("optimizer");
  logs[py::str("lr")] = py::float_(optimizer.attr("learning_rate"));
  py::object current = logs.attr("get")(at(self, "monitor"));
  if (current.is_none()) {
    logger().warning(py::str("Learning rate reduction is conditioned on metric `{}` which is not "
                             "available. Available metrics are: {}")
                         .format(at(self, "monitor"), py::str(",").attr("join")(py::list(logs.attr("keys")())))
                         .cast<std::string>());
    return;
  }
  auto in_cooldown = [&] { return at(self, "cooldown_counter") > py::int_(0); };
  if (in_cooldown()) {
    self.attr("cooldown_counter") = at(self, "cooldown_counter") - py::int_(1);
    self.attr("wait") = 0;
  }
  if (plateau_improved(self, py::float_(current).cast<double>())) {
    self.attr("best") = current;
    self.attr("wait") = 0;
    return;
  }
  if (in_cooldown()) return;
  self.attr("wait") = at(self, "wait") + py::int_(1);
  if (at(self, "wait") < at(self, "patience")) return;
  double old_lr = py::float_(optimizer.attr("learning_rate")).cast<double>();
  double min_lr = py::float_(at(self, "min_lr")).cast<double>();
  if (old_lr > static_cast<double>(static_cast<float>(min_lr))) {
    double new_lr = std::max(old_lr * py::float_(at(self, "factor")).cast<double>(), min_lr);
    optimizer.attr("learning_rate") = new_lr;
    if (at(self, "verbose") > py::int_(0)) {
      core::print(py::str("\nEpoch {}: ReduceLROnPlateau reducing learning rate to {}.")
                      .format(a["epoch"] + py::int_(1), py::float_(new_lr))
                      .cast<std::string>());
    }
    self.attr("cooldown_counter") = at(self, "cooldown");
    self.attr("wait") = 0;
  }
}

// ---- SimpleManager -----------------------------------------------------------------------

void simple_init(py::object self, const Bound& a) {
  int_arg(a["steps"], "steps");
  int_arg(a["verbose"], "verbose");
  a.super().attr("__init__")();
  py::object monitor = a["monitor"];
  if (PyUnicode_Check(monitor.ptr())) {
    py::list one;
    one.append(monitor);
    monitor = one;
  }
  self.attr("monitor") = monitor;
  self.attr("_length") = a["length"];
  self.attr("steps") = a["steps"];
  self.attr("completed_steps") = 0;
  self.attr("_verbose") = a["verbose"];
}

// `count` batch ends at once, the last one's batch and logs given (a training loop may tell the
// managers of their steps in bulk; each step alone is a count of one).
void simple_batches_end(py::object self, py::handle count, py::handle logs) {
  py::object done = at(self, "completed_steps") + count;
  self.attr("completed_steps") = done;
  py::object steps = at(self, "steps");
  std::string bar = kC4 + at(self, "bar")(core::true_divide(done, steps), at(self, "_length")).cast<std::string>() + kRE;
  if (done >= steps) at(self, "model").attr("stop_training") = true;
  if (!verbose_above(self, 0)) return;
  std::string values;
  if (verbose_above(self, 1)) {
    for (py::handle name : at(self, "monitor")) values += " " + value_entry(name, logs);
  }
  show_bar(self, py::str("Training Step {} of {} ").format(done, steps).cast<std::string>() + bar + values + " ",
           done >= steps);
}

void simple_on_train_batch_end(py::object self, const Bound& a) { simple_batches_end(self, py::int_(1), a["logs"]); }

// How many more batch ends may be told in bulk before the one that reaches the target.
py::object simple_before_stop(py::object self, const Bound&) {
  return at(self, "steps") - at(self, "completed_steps");
}

void simple_on_epoch_end(py::object self, const Bound&) {
  if (verbose_above(self, 0)) show_pending_line(self);
}

void simple_on_train_end(py::object self, const Bound&) {
  if (verbose_above(self, 0)) {
    bool tty = to_terminal(self);
    show_pending_line(self);
    if (py::bool_(at(self, "model").attr("stop_training"))) write(tty ? "\nDone.\n" : "Done.\n");
  }
  forget_stream(self);
}

// ---- LearningManager ---------------------------------------------------------------------

void learning_init(py::object self, const Bound& a) {
  core::check_arg(a["monitor"], "monitor", PyType::Str);
  int_arg(a["length"], "length");
  int_arg(a["verbose"], "verbose");
  a.super().attr("__init__")(py::arg("monitor") = a["monitor"], py::arg("min_delta") = a["min_delta"],
                             py::arg("patience") = a["patience"], py::arg("verbose") = 0,
                             py::arg("mode") = "min", py::arg("restore_best_weights") = true);
  self.attr("_length") = a["length"];
  self.attr("_longest_wait") = 0;
  self.attr("_verbose") = a["verbose"];
  self.attr("_monitor") = a["monitor"];
}

py::object longest_wait(py::object self) {
  if (at(self, "wait") > at(self, "_longest_wait")) self.attr("_longest_wait") = at(self, "wait");
  return at(self, "_longest_wait");
}

std::string monitored_text(py::handle self, py::handle logs) {
  if (!verbose_above(self, 1)) return std::string();
  return " " + value_entry(at(self, "_monitor"), logs);
}

// The spinner turns with the batch; the bar changes only at epoch ends, so batch ends told in bulk
// draw the last one.
void learning_on_train_batch_end(py::object self, const Bound& a) {
  py::object fraction = core::true_divide(at(self, "longest_wait"), at(self, "patience"));
  std::string bar = kC1 + at(self, "bar")(fraction, at(self, "_length"), a["batch"]).cast<std::string>() + kRE;
  if (!verbose_above(self, 0)) return;
  show_bar(self, "Training " + bar + monitored_text(self, a["logs"]) + " ", false);
}

void learning_on_epoch_end(py::object self, const Bound& a) {
  a.super().attr("on_epoch_end")(a["epoch"], a["logs"]);
  if (verbose_above(self, 0)) show_pending_line(self);
}

void learning_on_train_end(py::object self, const Bound& a) {
  a.super().attr("on_train_end")(a["logs"]);
  std::string bar = kC1 + at(self, "full_bar")(1.0, at(self, "_length")).cast<std::string>() + kRE;
  if (verbose_above(self, 0)) {
    std::string line = "Training " + bar + monitored_text(self, a["logs"]) + " Done.\n";
    write(to_terminal(self) ? "\r" + line : line);
  }
  forget_stream(self);
}

}  // namespace

PYBIND11_MODULE(quillan, m) {
  uses();

  core::colours::set_on(m);

  const Param logs("logs", py::none());

  core::ClassBuilder es(m, "EarlyStopping", {uses().callback},
                        "Stops training when a monitored quantity has stopped improving.");
  es.def("__init__",
         {Param("monitor", py::str("val_loss")), Param("min_delta", py::int_(0)), Param("patience", py::int_(0)),
          Param("verbose", py::int_(0)), Param("mode", py::str("auto")), Param("baseline", py::none()),
          Param("restore_best_weights", py::bool_(false))},
         early_stopping_init)
      .def("on_train_begin", {logs}, early_stopping_on_train_begin)
      .def("on_epoch_end", {Param("epoch"), logs}, early_stopping_on_epoch_end)
      .def("on_train_end", {logs}, early_stopping_on_train_end)
      .def("get_monitor_value", {Param("logs")}, get_monitor_value);
  py::object early_stopping = es.finish();

  core::ClassBuilder rl(m, "ReduceLROnPlateau", {uses().callback},
                        "Reduces the learning rate when a monitored quantity has stopped improving.");
  rl.def("__init__",
         {Param("monitor", py::str("val_loss")), Param("factor", py::float_(0.1)), Param("patience", py::int_(10)),
          Param("verbose", py::int_(0)), Param("mode", py::str("auto")), Param("min_delta", py::float_(1e-4)),
          Param("cooldown", py::int_(0)), Param("min_lr", py::int_(0))},
         plateau_init)
      .def("_reset", {}, plateau_reset)
      .def("on_train_begin", {logs}, [](py::object self, const Bound&) { at(self, "_reset")(); })
      .def("on_epoch_end", {Param("epoch"), logs}, plateau_on_epoch_end)
      .def("in_cooldown", {}, [](py::object self, const Bound&) {
        return py::bool_(at(self, "cooldown_counter") > py::int_(0));
      });
  rl.finish();

  core::ClassBuilder sm(m, "SimpleManager", {uses().callback},
                        "Trains for a fixed number of steps, with a progress bar.");
  sm.def("__init__",
         {Param("monitor"), Param("steps"), Param("length", py::int_(20)), Param("verbose", py::int_(1))},
         simple_init)
      .def("on_epoch_end", {Param("epoch"), logs}, simple_on_epoch_end)
      .def("on_train_end", {logs}, simple_on_train_end)
      .def("on_train_batch_end", {Param("batch"), logs}, simple_on_train_batch_end)
      .def("_on_train_batches_end", {Param("batch"), Param("count"), logs},
           [](py::object self, const Bound& a) { simple_batches_end(self, a["count"], a["logs"]); })
      .def("_batch_ends_before_stop", {}, simple_before_stop)
      .def_staticmethod("bar", {Param("x"), Param("length")}, simple_bar);
  sm.finish();

  core::ClassBuilder lm(m, "LearningManager", {early_stopping},
                        "Open-ended learning: early stopping with a bar of the longest wait.");
  lm.def("__init__",
         {Param("monitor"), Param("min_delta"), Param("patience"), Param("length", py::int_(20)),
          Param("verbose", py::int_(1))},
         learning_init)
      .def_property("longest_wait", longest_wait)
      .def("on_epoch_end", {Param("epoch"), logs}, learning_on_epoch_end)
      .def("on_train_end", {logs}, learning_on_train_end)
      .def("on_train_batch_end", {Param("batch"), logs}, learning_on_train_batch_end)
      .def("_on_train_batches_end", {Param("batch"), Param("count"), logs},
           learning_on_train_batch_end)
      .def("_batch_ends_before_stop", {}, [](py::object, const Bound&) { return py::none(); })
      .def_staticmethod("bar", {Param("x"), Param("length"), Param("num")}, learning_bar)
      .def_staticmethod("full_bar", {Param("x"), Param("length")}, full_bar);
  lm.finish();
}

}  // namespace orvane::common::quillan::quillan
