// User-visible text goes through Python so that callers can capture it: sys.stdout (or a stream
// the caller names), the logging module under a module's logger name, and warnings.warn.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core {

namespace py = pybind11;

// print(text, end=end) to sys.stdout as looked up at the time of the call.
void print(const std::string& text, const std::string& end = "\n");
// print(text, end=end, file=stream).
void print_to(py::handle stream, const std::string& text, const std::string& end = "\n");

// A handle on logging.getLogger(name).  Messages are passed as they are (no %-formatting).
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(const std::string& message) const { log("debug", message); }
  void info(const std::string& message) const { log("info", message); }
  void warning(const std::string& message) const { log("warning", message); }
  void error(const std::string& message) const { log("error", message); }
  py::object logger() const;
  const std::string& name() const { return name_; }

 private:
  void log(const char* level, const std::string& message) const;
  std::string name_;
};

// warnings.warn(message, category, stacklevel); category defaults to UserWarning.  When a
// warnings filter turns the warning into an error, that error propagates.
void warn(const std::string& message, py::handle category = py::handle(), int stacklevel = 1);

}  // namespace orvane::core
