// The callbacks' side of the training loop (fit.h) for the engines' bindings: duck-typed Python
// callback objects called with Keras' arguments, each log entry a float, the epoch line printed
// at verbosity above 0, the out-of-data warning, and pending signals checked between steps.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/nn/fit.h"

namespace orvane::core::nn {

namespace py = pybind11;

struct FitArgs {
  int64_t epochs;
  std::optional<int64_t> steps;
  int64_t verbose;
};

// The logs as a dictionary of floats, in their order.
py::dict logs_dict(const Logs& logs);

// The callbacks' hooks for the native loop.  A hook takes the interpreter lock only when there is
// a callback to call or an epoch line to print, so a run without callbacks steps without it; a
// callback without the hook is skipped, as a duck-typed callback may define only some of them.
// Between steps it asks the interpreter for pending signals (Ctrl-C) at most every kSignalCheck:
// a signal's handler then raises in the loop (KeyboardInterrupt), after a whole step.
// Constructed and destroyed with the interpreter lock held.
class PythonHooks : public FitHooks {
 public:
  PythonHooks(py::object model, py::handle callbacks, const FitArgs& f);
  void on_train_begin() override;
  void on_epoch_begin(int64_t epoch) override;
  void on_train_batch_begin(int64_t step) override;
  void on_train_batch_end(int64_t step, const Logs& logs) override;
  void on_epoch_end(int64_t epoch, const Logs& logs) override;
  void on_train_end(const std::optional<Logs>& logs) override;
  void on_out_of_data() override;
  void after_step() override;

  // The logs of every epoch, in order (the history a fit returns).
  const std::vector<Logs>& epochs() const { return epochs_; }

  // What replaces the entries of the steps' mean in an epoch's logs, by name (none: the mean is
  // kept).  Called without the interpreter lock.
  std::function<Logs()> epoch_sums;

 private:
  static constexpr std::chrono::milliseconds kSignalCheck{50};

  template <class... A>
  void call(const char* hook, A&&... args) const {
    for (const py::object& cb : callbacks_) {
      py::object f = py::getattr(cb, hook, py::none());
      if (!f.is_none()) f(std::forward<A>(args)...);
    }
  }

  py::object model_;
  FitArgs args_;
  std::vector<py::object> callbacks_;
  py::object last_logs_;
  std::vector<Logs> epochs_;
  std::chrono::steady_clock::time_point next_signal_check_ = std::chrono::steady_clock::now() + kSignalCheck;
};

}  // namespace orvane::core::nn
