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

// The callbacks' hooks for the native loop.  A hook takes the interpreter lock only when some
// callback defines it (or an epoch line is to be printed), so the steps of a run whose callbacks
// define no batch hook run without it.  A callback without the hook is skipped, as a duck-typed
// callback may define only some of them; so is a hook its class names among
// `_hooks_doing_nothing` (the callback base's hooks, which do nothing, say so).
//
// Batch ends in bulk: a callback whose class defines `on_train_batch_end` beside
// `_on_train_batches_end(batch, count, logs)` and `_batch_ends_before_stop()` (the learning
// managers: they count steps and draw a bar) is told of its batch ends a number at a time, the
// last batch and its logs with their count: whenever the loop takes the lock anyway, before any
// epoch end or training end, and at once when the count reaches what `_batch_ends_before_stop`
// allows (the step that must stop the run).  A
// subclass that defines its own `on_train_batch_end` gets every call.
//
// Between steps, at most every kPeriod (longer while taking the lock waits long: a busy Python
// thread holds it for the interpreter's switch interval), the loop takes the lock once to hand
// on the batch ends in bulk and ask the interpreter for pending signals (Ctrl-C): a signal's
// handler then raises in the loop (KeyboardInterrupt), after a whole step.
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

  // The training end, when the loop reached it without the lock: to be called once the loop has
  // returned and the lock is held again (nothing when the run ended by an exception).
  void finish();

  // The logs of every epoch, in order (the history a fit returns).
  const std::vector<Logs>& epochs() const { return epochs_; }

  // How many times the steps took the interpreter lock (the batch hooks and the checks between
  // steps; epoch ends left out).
  int64_t step_locks() const { return step_locks_; }

  // What replaces the entries of the steps' mean in an epoch's logs, by name (none: the mean is
  // kept).  Called without the interpreter lock.
  std::function<Logs()> epoch_sums;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{100};
  static constexpr std::chrono::milliseconds kLongestPeriod{1000};
  // The period is at least this many times the last wait for the lock.
  static constexpr int kWaitShare = 40;

  struct Callback {
    py::object object;
    bool batch_begin = false;
    bool batch_end = false;  // called at every step
    bool bulk = false;       // told of its batch ends in bulk
    bool epoch_begin = false;
  };

  template <class... A>
  static void call(const py::object& cb, const char* hook, A&&... args) {
    py::object f = py::getattr(cb, hook, py::none());
    if (!f.is_none()) f(std::forward<A>(args)...);
  }
  template <class... A>
  void call_all(const char* hook, A&&... args) const {
    for (const Callback& cb : callbacks_) call(cb.object, hook, std::forward<A>(args)...);
  }

  // Ends a visit under the lock, which took `wait` to take: the period follows the wait, pending
  // signals are raised, and the next visit between steps is a period away.
  void visited(Clock::duration wait);
  // `_batch_ends_before_stop` of the callbacks told in bulk, read again (the lock held).
  void read_before_stop();
  // The batch ends held back, handed on (the lock held).
  void deliver();
  // Pending signals raised (the lock held).
  void check_signals();
  // The batch ends held back, then the callbacks' on_train_end (the lock held).
  void train_end();

  py::object model_;
  FitArgs args_;
  std::vector<Callback> callbacks_;
  bool any_batch_begin_ = false, any_epoch_begin_ = false;
  bool any_every_step_ = false;  // some callback gets every batch end
  bool any_bulk_ = false;        // some callback is told of its batch ends in bulk
  py::object last_logs_;
  std::vector<Logs> epochs_;
  bool signals_ = false;  // this thread is the one Python's signal handlers run on

  // Batch ends not yet told to the callbacks in bulk: how many, the last one's step and logs.
  int64_t held_ = 0;
  int64_t held_step_ = 0;
  Logs held_logs_;
  bool train_end_due_ = false;
  std::optional<int64_t> before_stop_;  // the fewest `_batch_ends_before_stop` gave

  int64_t step_locks_ = 0;
  Clock::duration period_ = kPeriod;
  Clock::time_point next_visit_ = Clock::now() + kPeriod;
};

}  // namespace orvane::core::nn
