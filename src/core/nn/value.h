// The native side of the learned values: the state every value keeps (its column name, the
// name it carries as a layer, its input element type, its variables and the variables it
// registers for regularisation) and the running mean of its loss.  The value modules bind these
// types; the modules of other values derive from them in C++.
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orvane::core::nn {

namespace py = pybind11;

// A running mean of the loss values of one column, updated by the engines as they train.
class Mean {
 public:
  explicit Mean(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Adds every entry of `values` to the mean.
  void update_state(const torch::Tensor& values);
  // The mean so far; 0 before the first update.
  double result() const { return count_ == 0 ? 0.0 : total_ / static_cast<double>(count_); }
  void reset_state() {
    total_ = 0.0;
    count_ = 0;
  }

 private:
  std::string name_;
  double total_ = 0.0;
  int64_t count_ = 0;
};

class Value {
 public:
  // `layer_name` names the value among the layers of a network (see value_layer_name); `name`
  // is the raw column name, dots included.
  Value(std::string layer_name, std::string name);
  virtual ~Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  const std::string& name() const { return name_; }
  const std::string& layer_name() const { return layer_name_; }

  // The variables of the value, registered in construction order; subclasses register their
  // parameters and their sub-layers' modules here.  get_weights and set_weights follow
  // nn::weights of this module.
  torch::nn::Module& module() { return *module_; }
  std::shared_ptr<torch::nn::Module> module_ptr() const { return module_; }

  void add_regularization_weight(const torch::Tensor& variable) {
    regularization_.push_back(variable);
  }
  const std::vector<torch::Tensor>& regularization_losses() const { return regularization_; }

  torch::ScalarType dtype = torch::kFloat32;
  bool built = false;

 private:
  std::string layer_name_;
  std::string name_;
  std::shared_ptr<torch::nn::Module> module_;
  std::vector<torch::Tensor> regularization_;
};

// The layer name of a value of class `class_name` for column `name`: the class name, "_", and
// the column name made fit for a name scope with every dot turned into "_" (libtorch refuses a
// dot in the name of a sub-module).
std::string value_layer_name(const std::string& class_name, const std::string& name);

// torch.dtype objects to and from libtorch's scalar types; `dtype_arg` raises TypeError naming
// the argument for anything that is not a torch.dtype.
py::object dtype_to_python(torch::ScalarType t);
torch::ScalarType dtype_arg(py::handle value, const char* name);

}  // namespace orvane::core::nn
