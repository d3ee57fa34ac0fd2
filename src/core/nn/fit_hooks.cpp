#include "core/nn/fit_hooks.h"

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

}  // namespace

py::dict logs_dict(const Logs& logs) {
  py::dict d;
  for (const auto& [name, value] : logs) d[py::str(name)] = value;
  return d;
}

PythonHooks::PythonHooks(py::object model, py::handle callbacks, const FitArgs& f)
    : model_(std::move(model)), args_(f) {
  if (!callbacks.is_none()) {
    for (py::handle cb : callbacks) callbacks_.push_back(py::reinterpret_borrow<py::object>(cb));
  }
}

void PythonHooks::on_train_begin() {
  if (callbacks_.empty()) return;
  py::gil_scoped_acquire gil;
  py::dict params;
  params["verbose"] = args_.verbose;
  params["epochs"] = args_.epochs;
  params["steps"] = args_.steps ? py::object(py::int_(*args_.steps)) : py::object(py::none());
  call("set_model", model_);
  call("set_params", params);
  call("on_train_begin", py::dict());
}

void PythonHooks::on_epoch_begin(int64_t epoch) {
  if (callbacks_.empty()) return;
  py::gil_scoped_acquire gil;
  call("on_epoch_begin", epoch, py::dict());
}

void PythonHooks::on_train_batch_begin(int64_t step) {
  if (callbacks_.empty()) return;
  py::gil_scoped_acquire gil;
  call("on_train_batch_begin", step, py::dict());
}

void PythonHooks::on_train_batch_end(int64_t step, const Logs& logs) {
  if (callbacks_.empty()) return;
  py::gil_scoped_acquire gil;
  call("on_train_batch_end", step, logs_dict(logs));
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
  py::gil_scoped_acquire gil;
  py::dict epoch_logs = logs_dict(logs);
  call("on_epoch_end", epoch, epoch_logs);
  if (args_.verbose > 0) print_epoch(epoch, args_.epochs, logs);
  last_logs_ = epoch_logs;
}

void PythonHooks::on_train_end(const std::optional<Logs>&) {
  if (callbacks_.empty()) return;
  py::gil_scoped_acquire gil;
  // The very dictionary the last epoch end was given.
  call("on_train_end", last_logs_ ? last_logs_ : py::object(py::none()));
}

void PythonHooks::on_out_of_data() {
  py::gil_scoped_acquire gil;
  core::warn(kOutOfData);
}

void PythonHooks::after_step() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_signal_check_) return;
  next_signal_check_ = now + kSignalCheck;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace orvane::core::nn
