#include "core/nn/fit_hooks.h"

#include <algorithm>

#include "core/errors.h"
#include "core/output.h"

namespace orvane::core::nn {

namespace {

constexpr const char* kOutOfData =
    "Your input ran out of data; interrupting training. Make sure that your dataset or generator "
    "can generate at least `steps_per_epoch * epochs` batches.";

void print_epoch(int64_t epoch, int64_t epochs, const Logs& logs) {
  std::string text = core::format("Epoch %lld/%lld", static_cast<long long>(epoch + 1),
                                  static_cast<long long>(epochs));
  for (const auto& [name, value] : logs) text += core::format(" - %s: %.4f", name.c_str(), value);
  core::print(text);
}

bool has_key(py::handle mapping, const char* name) {
  int r = PyMapping_HasKeyString(mapping.ptr(), name);
  return r == 1;
}

// Whether the object itself (not its class) holds `name`.
bool own_attribute(py::handle cb, const char* name) {
  py::object fields = py::getattr(cb, "__dict__", py::none());
  return PyDict_Check(fields.ptr()) && has_key(fields, name);
}

// The dictionary of the first class of `cb`'s type (in its method resolution order) whose own
// dictionary holds `name`; none when no class does.
py::object owner_dict(py::handle cb, const char* name) {
  py::object mro = py::getattr(cb.get_type(), "__mro__", py::tuple());
  for (py::handle cls : mro) {
    py::object fields = py::getattr(cls, "__dict__", py::none());
    if (!fields.is_none() && has_key(fields, name)) return fields;
  }
  return py::none();
}

// Whether calling `hook` of `cb` may do anything: it exists and its class does not say that it
// does nothing.
bool defines(py::handle cb, const char* hook) {
  if (own_attribute(cb, hook)) return true;
  py::object owner = owner_dict(cb, hook);
  if (owner.is_none()) return py::hasattr(cb, hook);  // a __getattr__ may give it
  py::object nothing = owner.attr("get")("_hooks_doing_nothing");
  if (nothing.is_none()) return true;
  int r = PySequence_Contains(nothing.ptr(), py::str(hook).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 0;
}

// Whether `cb` is told of its batch ends in bulk: the class that defines its batch end defines
// the bulk form beside it.
bool takes_bulk(py::handle cb) {
  if (own_attribute(cb, "on_train_batch_end")) return false;
  py::object owner = owner_dict(cb, "on_train_batch_end");
  return !owner.is_none() && has_key(owner, "_on_train_batches_end") && has_key(owner, "_batch_ends_before_stop");
}

// Whether this thread runs Python's signal handlers.
bool signal_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

py::dict logs_dict(const Logs& logs) {
  py::dict d;
  for (const auto& [name, value] : logs) d[py::str(name)] = value;
  return d;
}

PythonHooks::PythonHooks(py::object model, py::handle callbacks, const FitArgs& f)
    : model_(std::move(model)), args_(f), signals_(signal_thread()) {
  if (callbacks.is_none()) return;
  for (py::handle h : callbacks) {
    Callback cb;
    cb.object = py::reinterpret_borrow<py::object>(h);
    cb.batch_begin = defines(h, "on_train_batch_begin");
    cb.epoch_begin = defines(h, "on_epoch_begin");
    if (defines(h, "on_train_batch_end")) {
      cb.bulk = takes_bulk(h);
      cb.batch_end = !cb.bulk;
    }
    any_batch_begin_ = any_batch_begin_ || cb.batch_begin;
    any_every_step_ = any_every_step_ || cb.batch_end;
    any_bulk_ = any_bulk_ || cb.bulk;
    any_epoch_begin_ = any_epoch_begin_ || cb.epoch_begin;
    callbacks_.push_back(std::move(cb));
  }
}

void PythonHooks::visited(Clock::duration wait) {
  period_ = std::clamp<Clock::duration>(wait * kWaitShare, kPeriod, kLongestPeriod);
  check_signals();
  next_visit_ = Clock::now() + period_;
}

void PythonHooks::read_before_stop() {
  before_stop_.reset();
  for (const Callback& cb : callbacks_) {
    if (!cb.bulk) continue;
    py::object n = cb.object.attr("_batch_ends_before_stop")();
    if (n.is_none()) continue;
    const int64_t left = std::max<int64_t>(1, n.cast<int64_t>());
    before_stop_ = before_stop_ ? std::min(*before_stop_, left) : left;
  }
}

void PythonHooks::deliver() {
  if (held_ == 0) return;
  py::dict logs = logs_dict(held_logs_);
  const int64_t count = held_;
  held_ = 0;
  for (const Callback& cb : callbacks_) {
    if (cb.bulk) call(cb.object, "_on_train_batches_end", held_step_, count, logs);
  }
  read_before_stop();
}

void PythonHooks::check_signals() {
  if (signals_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void PythonHooks::on_train_begin() {
  held_ = 0;
  train_end_due_ = false;
  if (!callbacks_.empty()) {
    const Clock::time_point asked = Clock::now();
    py::gil_scoped_acquire gil;
    // The first period follows this wait: a busy thread makes the first visit wait as long.
    period_ = std::clamp<Clock::duration>((Clock::now() - asked) * kWaitShare, kPeriod, kLongestPeriod);
    py::dict params;
    params["verbose"] = args_.verbose;
    params["epochs"] = args_.epochs;
    params["steps"] = args_.steps ? py::object(py::int_(*args_.steps)) : py::object(py::none());
    call_all("set_model", model_);
    call_all("set_params", params);
    call_all("on_train_begin", py::dict());
    read_before_stop();
  }
  next_visit_ = Clock::now() + period_;
}

void PythonHooks::on_epoch_begin(int64_t epoch) {
  if (!any_epoch_begin_) return;
  const Clock::time_point asked = Clock::now();
  py::gil_scoped_acquire gil;
  const Clock::duration wait = Clock::now() - asked;
  for (const Callback& cb : callbacks_) {
    if (cb.epoch_begin) call(cb.object, "on_epoch_begin", epoch, py::dict());
  }
  visited(wait);
}

void PythonHooks::on_train_batch_begin(int64_t step) {
  if (!any_batch_begin_) return;
  const Clock::time_point asked = Clock::now();
  py::gil_scoped_acquire gil;
  const Clock::duration wait = Clock::now() - asked;
  ++step_locks_;
  py::dict logs;
  for (const Callback& cb : callbacks_) {
    if (cb.batch_begin) call(cb.object, "on_train_batch_begin", step, logs);
  }
  visited(wait);
}

void PythonHooks::on_train_batch_end(int64_t step, const Logs& logs) {
  bool bulk_now = false;
  if (any_bulk_) {
    ++held_;
    held_step_ = step;
    held_logs_ = logs;
    bulk_now = before_stop_ && held_ >= *before_stop_;
  }
  if (!bulk_now && !any_every_step_) return;
  const Clock::time_point asked = Clock::now();
  py::gil_scoped_acquire gil;
  const Clock::duration wait = Clock::now() - asked;
  ++step_locks_;
  py::dict d = logs_dict(logs);
  const int64_t count = held_;
  if (bulk_now) held_ = 0;
  for (const Callback& cb : callbacks_) {
    if (cb.batch_end) call(cb.object, "on_train_batch_end", step, d);
    if (cb.bulk && bulk_now) call(cb.object, "_on_train_batches_end", step, count, d);
  }
  if (bulk_now) read_before_stop();
  visited(wait);
}

void PythonHooks::on_epoch_end(int64_t epoch, const Logs& step_mean) {
  Logs logs = step_mean;
  if (epoch_sums) {
    const Logs sums = epoch_sums();
    for (auto& [name, value] : logs) {
      for (const auto& [sum, v] : sums) {
        if (sum == name) value = v;
      }
    }
  }
  epochs_.push_back(logs);
  if (callbacks_.empty() && args_.verbose <= 0) return;
  const Clock::time_point asked = Clock::now();
  py::gil_scoped_acquire gil;
  const Clock::duration wait = Clock::now() - asked;
  deliver();
  py::dict epoch_logs = logs_dict(logs);
  call_all("on_epoch_end", epoch, epoch_logs);
  if (args_.verbose > 0) print_epoch(epoch, args_.epochs, logs);
  last_logs_ = epoch_logs;
  visited(wait);
}

void PythonHooks::on_train_end(const std::optional<Logs>&) {
  if (callbacks_.empty()) return;
  // Without the lock the call waits for finish(), which the binding makes once it holds the lock
  // again: taking it here and once more on the way out would wait twice beside a busy thread.
  if (PyGILState_Check() == 0) {
    train_end_due_ = true;
    return;
  }
  train_end();
}

void PythonHooks::finish() {
  if (!train_end_due_) return;
  train_end_due_ = false;
  train_end();
}

void PythonHooks::train_end() {
  deliver();
  // The very dictionary the last epoch end was given.
  call_all("on_train_end", last_logs_ ? last_logs_ : py::object(py::none()));
}

void PythonHooks::on_out_of_data() {
  py::gil_scoped_acquire gil;
  core::warn(kOutOfData);
}

void PythonHooks::after_step() {
  if (!signals_ && held_ == 0) return;
  const Clock::time_point asked = Clock::now();
  if (asked < next_visit_) return;
  py::gil_scoped_acquire gil;
  const Clock::duration wait = Clock::now() - asked;
  ++step_locks_;
  // The batch ends first: an interrupt leaves the managers' counts as the steps taken.
  deliver();
  visited(wait);
}

}  // namespace orvane::core::nn
