// The tabular engine `TarskEngine`, a variational autoencoder over the learned value of a frame
// (derived from the native Generative), and `Dataset`, the training stream of column tensors
// (shuffle buffer, repeat, batch).  Native classes.  Training runs in C++ without the interpreter
// lock, which it takes only to call the Python callbacks and to read a Python data source.
#include "orvane/common/generative/tarsk.h"

#include <cmath>
#include <optional>

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/binding.h"
#include "core/nn/dataset.h"
#include "core/nn/scoped.h"
#include "core/nn/summary.h"
#include "core/nn/training.h"
#include "core/output.h"
#include "core/stored.h"
#include "core/tensor.h"
#include "orvane/common/values/frindle.h"

namespace orvane::common::generative::tarsk {
namespace {

namespace py = pybind11;
namespace nn = core::nn;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kNotCompiled =
    "You must compile your model before training/testing. Use `model.compile(optimizer, loss)`.";
constexpr const char* kOutOfData =
    "Your input ran out of data; interrupting training. Make sure that your dataset or generator "
    "can generate at least `steps_per_epoch * epochs` batches.";

// The classes of other modules this module uses, set when it loads.
struct Uses {
  py::object torch;
  py::object numpy;
  py::object generative;   // orvane.common.generative.generative.Generative
  py::object frame_value;  // orvane.common.values.frindle.DataFrameValue
  py::object continuous;   // orvane.common.values.continuous.ContinuousValue
  py::object categorical;  // orvane.common.values.categorical.CategoricalValue
  py::object sampled;      // orvane.common.values.categorical.SampledCategoricalValue
  py::object registry;     // orvane.common.module.module_registry
};
Uses& uses = *new Uses;

struct Own {
  py::object engine;  // TarskEngine
};
Own& own = *new Own;

TarskEngineImpl& native(py::handle self) { return self.cast<TarskEngineImpl&>(); }

// ---- Inputs ------------------------------------------------------------------------------------

// A column as a tensor: a tensor as it is, anything else through NumPy.
torch::Tensor column_tensor(py::handle column, const char* name) {
  if (py::isinstance(column, uses.torch.attr("Tensor"))) return core::tensor_arg(column, name);
  return core::tensor_arg(uses.torch.attr("as_tensor")(uses.numpy.attr("asarray")(column)), name);
}

// One entry per row: a feed's trailing axis of 1 is dropped, floats become float32.
torch::Tensor feed_column(torch::Tensor t) {
  if (t.dim() == 2 && t.size(1) == 1) t = t.squeeze(1);
  if (t.is_floating_point() && t.scalar_type() != torch::kFloat32) t = t.to(torch::kFloat32);
  return t;
}

int64_t rows_of(const nn::Inputs& xs, const std::vector<std::string>& order) {
  for (const std::string& column : order) {
    auto found = xs.find(column);
    if (found != xs.end()) return found->second.dim() == 0 ? 1 : found->second.size(0);
  }
  for (const auto& [name, t] : xs) return t.dim() == 0 ? 1 : t.size(0);
  return 0;
}

struct Feed {
  nn::Inputs inputs;
  int64_t rows = 0;
};

// A feed dictionary (name -> tensor of rows x 1, or of rows) as native inputs.
Feed feed_arg(py::handle xs, const char* name, const std::vector<std::string>& order) {
  core::check_arg(xs, name, PyType::Dict);
  Feed feed;
  for (auto [key, column] : py::reinterpret_borrow<py::dict>(xs)) {
    core::check_arg(key, name, PyType::Str);
    feed.inputs.emplace(key.cast<std::string>(), feed_column(column_tensor(column, name)));
  }
  feed.rows = rows_of(feed.inputs, order);
  return feed;
}

py::dict to_dict(const nn::NamedTensors& named) {
  py::dict out;
  for (const auto& [name, t] : named) out[py::str(name)] = core::to_python(t);
  return out;
}

// ---- The frame value ---------------------------------------------------------------------------

// The operations the frame calls; an instance attribute of one of these names replaces it.
constexpr const char* kHooks[] = {"unify_inputs", "output_tensors", "loss", "pass_x_to_y",
                                  "learned_input_size", "learned_output_size"};

bool replaced(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  py::dict mine = py::reinterpret_steal<py::dict>(dict);
  for (const char* hook : kHooks) {
    if (mine.contains(hook)) return true;
  }
  return false;
}

// The kernel of a library value nobody changed, or none.
std::shared_ptr<nn::ValueKernel> kernel_of(py::handle value) {
  py::handle type = py::type::handle_of(value);
  bool categorical = type.is(uses.categorical) || type.is(uses.sampled);
  if ((!categorical && !type.is(uses.continuous)) || replaced(value)) return nullptr;
  if (categorical) {
    return std::make_shared<nn::CategoricalKernel>(value.cast<std::shared_ptr<nn::CategoricalValue>>());
  }
  using values::continuous::ContinuousValue;
  return std::make_shared<values::frindle::ContinuousKernel>(value.cast<std::shared_ptr<ContinuousValue>>());
}

std::vector<torch::Tensor> regularized_of(py::handle value) {
  if (py::isinstance<nn::Value>(value)) return value.cast<nn::Value&>().regularization_losses();
  std::vector<torch::Tensor> out;
  for (py::handle v : py::getattr(value, "regularization_losses", py::list())) {
    out.push_back(core::tensor_arg(v, "regularization_losses"));
  }
  return out;
}

// Every value of a library frame value run by its kernel, or none.
std::shared_ptr<nn::FrameOps> native_frame(py::handle df_value) {
  if (!py::type::handle_of(df_value).is(uses.frame_value) || replaced(df_value)) return nullptr;
  nn::FrameKernel kernel;
  std::vector<torch::Tensor> regularized;
  for (auto [column, value] : py::dict(df_value.attr("_values"))) {
    std::shared_ptr<nn::ValueKernel> k = kernel_of(value);
    if (k == nullptr) return nullptr;
    kernel.add(py::str(column).cast<std::string>(), std::move(k));
    nn::append(regularized, regularized_of(value));
  }
  return std::make_shared<nn::NativeFrame>(std::move(kernel), std::move(regularized));
}

// Any other frame value, called through Python: each call takes the interpreter lock.
class PythonFrame : public nn::FrameOps {
 public:
  explicit PythonFrame(py::object df_value) : df_value_(std::move(df_value)) {
    input_size_ = df_value_.attr("learned_input_size")().cast<int64_t>();
    output_size_ = df_value_.attr("learned_output_size")().cast<int64_t>();
    for (py::handle value : df_value_.attr("values")()) nn::append(regularized_, regularized_of(value));
  }
  ~PythonFrame() override {
    py::gil_scoped_acquire gil;
    df_value_ = py::object();
    rules_ = py::object();
  }

  int64_t learned_input_size() const override { return input_size_; }
  int64_t learned_output_size() const override { return output_size_; }

  torch::Tensor unify_inputs(const nn::Inputs& xs, int64_t rows) const override {
    py::gil_scoped_acquire gil;
    if (input_size_ == 0) return torch::zeros({rows, 0}, torch::kFloat32);
    return core::tensor_arg(df_value_.attr("unify_inputs")(inputs(xs)), "unify_inputs");
  }
  nn::NamedTensors loss(const torch::Tensor& y, const nn::Inputs& xs) const override {
    py::gil_scoped_acquire gil;
    nn::NamedTensors out;
    py::dict losses = df_value_.attr("loss")(core::to_python(y), inputs(xs));
    for (auto [name, t] : losses) out.emplace_back(py::str(name).cast<std::string>(), core::tensor_arg(t, "loss"));
    return out;
  }
  nn::NamedTensors output_tensors(const torch::Tensor& y, bool sample,
                                  const std::vector<nn::AssociationRule>&) const override {
    py::gil_scoped_acquire gil;
    py::object rules = rules_ ? rules_ : py::none();
    py::dict result = df_value_.attr("output_tensors")(core::to_python(y), py::arg("sample") = sample,
                                                       py::arg("association_rules") = rules);
    nn::NamedTensors out;
    for (auto [name, t] : result) {
      out.emplace_back(py::str(name).cast<std::string>(), core::tensor_arg(t, "output_tensors"));
    }
    return out;
  }
  std::vector<torch::Tensor> regularization_losses() const override { return regularized_; }

  // The rule objects of the next sampling (held with the interpreter lock).
  void set_rules(py::object rules) { rules_ = std::move(rules); }

 private:
  py::dict inputs(const nn::Inputs& xs) const {
    py::dict out;
    for (const auto& [name, t] : xs) out[py::str(name)] = core::to_python(t);
    return out;
  }
  py::object df_value_;
  py::object rules_;
  int64_t input_size_ = 0, output_size_ = 0;
  std::vector<torch::Tensor> regularized_;
};

std::vector<std::string> column_order(py::handle df_value) {
  std::vector<std::string> out;
  for (py::handle column : df_value) out.push_back(py::str(column).cast<std::string>());
  return out;
}

std::shared_ptr<nn::TransformationImpl> network_arg(py::handle network, const char* name) {
  if (!py::isinstance<nn::TransformationImpl>(network)) core::raise_arg_type(name, "Transformation", network);
  return network.cast<std::shared_ptr<nn::TransformationImpl>>();
}

// ---- Construction ------------------------------------------------------------------------------

const core::Params& engine_params() {
  static const core::Params p{Param("name"), Param("df_value"), Param("encoder"), Param("decoder")};
  return p;
}

void engine_init(py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
  static const core::Signature sig("__init__", engine_params());
  Bound a = sig.bind(args, kwargs);
  core::check_arg(a["name"], "name", PyType::Str);
  py::object df_value = a["df_value"];
  auto encoder = network_arg(a["encoder"], "encoder");
  auto decoder = network_arg(a["decoder"], "decoder");
  auto engine = std::make_shared<TarskEngineImpl>(a["name"].cast<std::string>());
  if (py::isinstance<nn::Value>(df_value)) engine->hold_df_value(df_value.cast<nn::Value&>().module_ptr());
  std::shared_ptr<nn::FrameOps> frame = native_frame(df_value);
  if (frame == nullptr) frame = std::make_shared<PythonFrame>(df_value);
  engine->build(std::make_shared<nn::VaeImpl>(frame, encoder, decoder));
  v_h.value_ptr() = engine.get();
  v_h.type->init_instance(v_h.inst, &engine);
  py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
  self.attr("df_value") = df_value;
  self.attr("encoder") = a["encoder"];
  self.attr("decoder") = a["decoder"];
  self.attr("optimizer") = py::none();
  self.attr("_trainable_variables") = py::none();
  self.attr("_columns") = py::cast(column_order(df_value));
}

std::vector<std::string> columns(py::handle self) {
  return self.attr("_columns").cast<std::vector<std::string>>();
}

void compile(py::object self, py::object optimizer, py::object jit_compile) {
  if (!py::isinstance<nn::Optimizer>(optimizer)) core::raise_arg_type("optimizer", "Optimizer", optimizer);
  native(self).optimizer = optimizer.cast<std::shared_ptr<nn::Optimizer>>();
  self.attr("optimizer") = optimizer;
  self.attr("_jit_compile") = jit_compile;
}

// ---- Generation, encoding, losses ------------------------------------------------------------

int64_t count_arg(py::handle n) {
  int64_t count;
  if (py::isinstance(n, uses.torch.attr("Tensor"))) {
    torch::Tensor t = core::tensor_arg(n, "n");
    if (t.dim() != 0 || t.is_floating_point() || t.scalar_type() == torch::kBool) core::raise_arg_type("n", "int", n);
    count = t.item<int64_t>();
  } else {
    count = nn::int_arg(n, "n");
  }
  if (count < 0) core::raise_value_error(core::format("the number of rows must not be negative, got %lld", static_cast<long long>(count)));
  return count;
}

py::dict synthesize(py::object self, py::object n, py::object association_rules) {
  int64_t count = count_arg(n);
  core::check_arg(association_rules, "association_rules", PyType::List, /*none_ok=*/true);
  std::vector<nn::AssociationRule> rules;
  if (!association_rules.is_none()) {
    for (py::handle rule : association_rules) rules.push_back(nn::association_rule_arg(rule));
  }
  TarskEngineImpl& engine = native(self);
  // A Python frame value takes the rule objects themselves, for this call only.
  struct Rules {
    PythonFrame* frame;
    Rules(PythonFrame* f, py::object rules) : frame(f) {
      if (frame != nullptr) frame->set_rules(std::move(rules));
    }
    ~Rules() {
      if (frame != nullptr) frame->set_rules(py::object());
    }
  } held(dynamic_cast<PythonFrame*>(const_cast<nn::FrameOps*>(&engine.vae->frame())), association_rules);
  nn::NamedTensors out;
  {
    py::gil_scoped_release release;
    out = engine.vae->sample(count, rules);
  }
  return to_dict(out);
}

py::tuple encode(py::object self, py::object xs) {
  Feed feed = feed_arg(xs, "xs", columns(self));
  std::pair<torch::Tensor, torch::Tensor> out;
  {
    py::gil_scoped_release release;
    torch::NoGradGuard no_grad;
    nn::TrainingScope inference(false);
    out = native(self).vae->encode(feed.inputs, feed.rows);
  }
  return py::make_tuple(core::to_python(out.first), core::to_python(out.second));
}

py::dict call(py::object self, py::object inputs, py::object deterministic) {
  Feed feed = feed_arg(inputs, "inputs", columns(self));
  bool exact = nn::flag_arg(deterministic);
  nn::NamedTensors out;
  {
    py::gil_scoped_release release;
    out = native(self).vae->reconstruct(feed.inputs, feed.rows, exact);
  }
  return to_dict(out);
}

struct StepLogs {
  double total = 0, reconstruction = 0, kl = 0, regularization = 0;
  StepLogs& operator+=(const StepLogs& o) {
    total += o.total;
    reconstruction += o.reconstruction;
    kl += o.kl;
    regularization += o.regularization;
    return *this;
  }
};

StepLogs read_logs(const nn::VaeLosses& l) {
  return {l.total.item<double>(), l.reconstruction.item<double>(), l.kl.item<double>(),
          l.regularization.item<double>()};
}

py::dict logs_dict(const StepLogs& l, double scale = 1.0) {
  py::dict d;
  d["total_loss"] = l.total * scale;
  d["reconstruction_loss"] = l.reconstruction * scale;
  d["kl_loss"] = l.kl * scale;
  d["regularization_loss"] = l.regularization * scale;
  return d;
}

// The losses of the rows in inference mode, as plain numbers: the four sums of the training logs,
// then each column's mean loss.
py::dict compute_loss(py::object self, py::object xs) {
  Feed feed = feed_arg(xs, "xs", columns(self));
  nn::VaeLosses l;
  {
    py::gil_scoped_release release;
    torch::NoGradGuard no_grad;
    nn::TrainingScope inference(false);
    l = native(self).vae->losses(feed.inputs, feed.rows);
  }
  py::dict out = logs_dict(read_logs(l));
  for (const auto& [name, value] : l.columns) out[py::str(name)] = value.item<double>();
  return out;
}

// ---- Training ----------------------------------------------------------------------------------

// Where the batches come from.  next() is called without the interpreter lock.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::optional<Feed> next() = 0;
};

class NativeSource : public BatchSource {
 public:
  explicit NativeSource(const nn::Dataset& data, std::vector<std::string> order)
      : data_(data), it_(data_.iterate()), order_(std::move(order)) {}
  std::optional<Feed> next() override {
    std::optional<nn::DatasetElement> element = it_->next();
    if (!element) return std::nullopt;
    Feed feed;
    for (auto& [name, t] : data_.gather(*element)) feed.inputs.emplace(name, feed_column(t));
    feed.rows = rows_of(feed.inputs, order_);
    return feed;
  }

 private:
  nn::Dataset data_;
  std::unique_ptr<nn::DatasetIterator> it_;
  std::vector<std::string> order_;
};

// Any Python iterable of feed dictionaries.
class PythonSource : public BatchSource {
 public:
  PythonSource(py::handle data, std::vector<std::string> order)
      : it_(py::iter(data)), order_(std::move(order)) {}
  ~PythonSource() override {
    py::gil_scoped_acquire gil;
    it_ = py::object();
  }
  std::optional<Feed> next() override {
    py::gil_scoped_acquire gil;
    PyObject* item = PyIter_Next(it_.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    py::object batch = py::reinterpret_steal<py::object>(item);
    return feed_arg(batch, "x", order_);
  }

 private:
  py::object it_;
  std::vector<std::string> order_;
};

std::unique_ptr<BatchSource> source_of(py::handle x, const std::vector<std::string>& order) {
  if (py::isinstance<nn::Dataset>(x)) return std::make_unique<NativeSource>(x.cast<nn::Dataset&>(), order);
  return std::make_unique<PythonSource>(x, order);
}

// The callbacks' hooks; every call holds the interpreter lock.  A callback without a hook is
// skipped, as a duck-typed callback may define only some of them.
class Hooks {
 public:
  explicit Hooks(py::handle callbacks) {
    if (!callbacks.is_none()) {
      for (py::handle cb : callbacks) callbacks_.push_back(py::reinterpret_borrow<py::object>(cb));
    }
  }
  bool empty() const { return callbacks_.empty(); }
  template <class... A>
  void operator()(const char* hook, A&&... args) const {
    for (const py::object& cb : callbacks_) {
      py::object f = py::getattr(cb, hook, py::none());
      if (!f.is_none()) f(std::forward<A>(args)...);
    }
  }

 private:
  std::vector<py::object> callbacks_;
};

void print_epoch(int64_t epoch, int64_t epochs, const py::dict& logs) {
  std::string text = core::format("Epoch %lld/%lld", static_cast<long long>(epoch + 1),
                                  static_cast<long long>(epochs));
  for (auto [name, value] : logs) {
    text += core::format(" - %s: %.4f", py::str(name).cast<std::string>().c_str(), value.cast<double>());
  }
  core::print(text);
}

struct FitArgs {
  int64_t epochs;
  std::optional<int64_t> steps;
  int64_t verbose;
};

// Keras' loop: set_model and set_params, on_train_begin, then per epoch on_epoch_begin, per step
// on_train_batch_begin, the step, on_train_batch_end, then on_epoch_end with the mean of the
// epoch's steps, and on_train_end with the last epoch's logs.  `stop_training` is cleared at the
// start and read after on_train_begin and after every batch hook; a stop before a step takes no
// step.  The step runs without the interpreter lock; with callbacks the lock is taken once
// between two steps (batch end, epoch end and begin, next batch begin).
void fit_loop(py::object self, py::handle x, const FitArgs& f, const Hooks& hooks) {
  TarskEngineImpl& engine = native(self);
  nn::Optimizer& optimizer = *engine.optimizer;
  std::vector<std::string> order = columns(self);
  std::vector<torch::Tensor> vars = engine.trainable_variables();
  engine.stop_training.store(false);
  py::dict params;
  params["verbose"] = f.verbose;
  params["epochs"] = f.epochs;
  params["steps"] = f.steps ? py::object(py::int_(*f.steps)) : py::object(py::none());
  hooks("set_model", self);
  hooks("set_params", params);
  hooks("on_train_begin", py::dict());
  const bool calls = !hooks.empty();
  const bool prints = f.verbose > 0;
  py::object train_logs = py::none();
  std::unique_ptr<BatchSource> source;
  if (f.steps) source = source_of(x, order);
  bool stopped = engine.stop_training.load();
  {
    py::gil_scoped_release release;
    for (int64_t epoch = 0; epoch < f.epochs && !stopped; ++epoch) {
      StepLogs sums;
      int64_t taken = 0;
      bool exhausted = false;
      if (!f.steps || calls) {
        py::gil_scoped_acquire gil;
        if (!f.steps) source = source_of(x, order);
        hooks("on_epoch_begin", epoch, py::dict());
        hooks("on_train_batch_begin", 0, py::dict());
        stopped = engine.stop_training.load();
      }
      for (int64_t step = 0; !stopped && (!f.steps || step < *f.steps); ++step) {
        std::optional<Feed> batch = source->next();
        if (!batch) {
          exhausted = true;
          break;
        }
        StepLogs logs = read_logs(engine.vae->train_step(batch->inputs, batch->rows, optimizer, vars));
        sums += logs;
        ++taken;
        if (calls) {
          py::gil_scoped_acquire gil;
          hooks("on_train_batch_end", step, logs_dict(logs));
          stopped = engine.stop_training.load();
          if (!stopped && (!f.steps || step + 1 < *f.steps)) {
            hooks("on_train_batch_begin", step + 1, py::dict());
            stopped = engine.stop_training.load();
          }
        } else {
          stopped = engine.stop_training.load();
        }
      }
      if ((exhausted && f.steps) || taken > 0 || calls || prints) {
        py::gil_scoped_acquire gil;
        if (exhausted && f.steps) {
          core::warn(kOutOfData);
          stopped = true;
        }
        if (taken > 0) {
          py::dict epoch_logs = logs_dict(sums, 1.0 / static_cast<double>(taken));
          hooks("on_epoch_end", epoch, epoch_logs);
          if (prints) print_epoch(epoch, f.epochs, epoch_logs);
          train_logs = epoch_logs;
        }
        stopped = stopped || engine.stop_training.load();
      }
    }
  }
  hooks("on_train_end", train_logs);
}

int64_t count(py::handle value, const char* name) {
  int64_t n = nn::int_arg(value, name);
  if (n < 0) core::raise_value_error(core::format("%s must not be negative, got %lld", name, static_cast<long long>(n)));
  return n;
}

py::object fit(py::object self, py::object x, py::object epochs, py::object verbose,
               py::object callbacks, py::object steps_per_epoch) {
  FitArgs f;
  f.epochs = count(epochs, "epochs");
  f.verbose = nn::int_arg(verbose, "verbose");
  core::check_arg(callbacks, "callbacks", PyType::List, /*none_ok=*/true);
  if (!steps_per_epoch.is_none()) f.steps = count(steps_per_epoch, "steps_per_epoch");
  if (x.is_none()) core::raise_value_error("fit needs the training data x");
  if (!native(self).optimizer) core::raise(PyExc_RuntimeError, kNotCompiled);
  fit_loop(self, x, f, Hooks(callbacks));
  return py::none();
}

// One training step on a feed: the learn of the engine base, giving the step's losses.
py::tuple learn(py::object self, py::object xs) {
  Feed feed = feed_arg(xs, "xs", columns(self));
  TarskEngineImpl& engine = native(self);
  if (!engine.optimizer) core::raise(PyExc_RuntimeError, kNotCompiled);
  std::vector<torch::Tensor> vars = engine.trainable_variables();
  StepLogs logs;
  {
    py::gil_scoped_release release;
    logs = read_logs(engine.vae->train_step(feed.inputs, feed.rows, *engine.optimizer, vars));
  }
  return py::make_tuple(logs_dict(logs), py::none());
}

// ---- Stored form -------------------------------------------------------------------------------

constexpr const char* kPrivacyKeys[] = {"privacy_ledger", "epsilon"};

py::dict network_config(py::handle network) {
  py::dict d;
  d["class_name"] = py::type::handle_of(network).attr("__name__");
  d["config"] = network.attr("get_config")();
  return d;
}

py::dict get_config(py::object self) {
  py::dict d = uses.generative.attr("get_config")(self);
  d["encoder"] = network_config(self.attr("encoder"));
  d["decoder"] = network_config(self.attr("decoder"));
  return d;
}

// {"config", "weights"} as the engine base writes them, then what the privacy callback left.
py::dict engine_to_dict(py::object self) {
  py::dict d = uses.generative.attr("to_dict")(self);
  for (const char* key : kPrivacyKeys) {
    if (py::hasattr(self, key)) d[key] = self.attr(key);
  }
  return d;
}

// A network of the module registry rebuilt from its configuration: only registered classes are
// made, with the configuration's entries but the layer base's own (trainable, dtype).
py::object network_from(py::handle stored, const char* which) {
  py::dict entry = core::dict_arg(stored, which);
  py::object class_name = core::required_key(entry, "class_name");
  py::dict config = core::dict_arg(core::required_key(entry, "config"), which);
  py::object cls = py::none();
  for (auto [name, registered] : py::dict(uses.registry)) {
    py::object registered_name = py::getattr(registered, "__name__", py::none());
    if (registered_name.equal(class_name)) {
      cls = py::reinterpret_borrow<py::object>(registered);
      break;
    }
  }
  if (cls.is_none()) {
    core::raise_value_error(core::format("the stored %s is a %.200s, which is no class of the module registry",
                                         which, core::repr_cut(class_name).c_str()));
  }
  py::dict kwargs;
  for (auto [key, value] : config) {
    std::string k = py::str(key).cast<std::string>();
    if (k != "trainable" && k != "dtype") kwargs[key] = value;
  }
  return cls(**kwargs);
}

py::object engine_from_dict(py::object d_in) {
  py::dict d = core::dict_arg(d_in, "d");
  py::dict config = core::dict_arg(core::required_key(d, "config"), "config");
  // What the configuration would allocate is checked against the stored weights before it is made.
  core::StoredWeights stored(core::required_key(d, "weights"));
  stored.take_values(core::required_key(config, "df_value"));
  py::object df_value = uses.frame_value.attr("from_config")(core::required_key(config, "df_value"));
  stored.take_networks(config, df_value);
  py::object engine = own.engine(py::arg("name") = core::required_key(config, "name"),
                                 py::arg("df_value") = df_value,
                                 py::arg("encoder") = network_from(core::required_key(config, "encoder"), "encoder"),
                                 py::arg("decoder") = network_from(core::required_key(config, "decoder"), "decoder"));
  engine.attr("set_weights")(core::required_key(d, "weights"));
  for (const char* key : kPrivacyKeys) {
    if (d.contains(key)) engine.attr(key) = d[key];
  }
  return engine;
}

// ---- Dataset -----------------------------------------------------------------------------------

nn::Dataset from_tensor_slices(py::object tensors) {
  if (!py::hasattr(tensors, "items")) core::raise_arg_type("tensors", "dict", tensors);
  nn::NamedTensors columns;
  for (py::handle item : tensors.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    core::check_arg(kv[0], "tensors", PyType::Str);
    columns.emplace_back(kv[0].cast<std::string>(), column_tensor(kv[1], "tensors"));
  }
  return nn::Dataset(std::move(columns));
}

class PyDatasetIterator {
 public:
  explicit PyDatasetIterator(const nn::Dataset& data) : data_(data), it_(data_.iterate()) {}
  py::dict next() {
    std::optional<nn::DatasetElement> element;
    nn::NamedTensors columns;
    {
      py::gil_scoped_release release;
      element = it_->next();
      if (element) columns = data_.gather(*element);
    }
    if (!element) throw py::stop_iteration();
    return to_dict(columns);
  }

 private:
  nn::Dataset data_;
  std::unique_ptr<nn::DatasetIterator> it_;
};

}  // namespace

PYBIND11_MODULE(tarsk, m) {
  uses.torch = py::module_::import("torch");
  uses.numpy = py::module_::import("numpy");
  py::module_ module = py::module_::import("orvane.common.module");
  uses.registry = module.attr("module_registry");
  // The package registers the networks of the registry; its layers' types are bound there.
  py::module_::import("orvane.common.transformations");
  py::module_::import("orvane.common.optimizers.standard");
  py::module_::import("orvane.common.encodings.variational");
  uses.generative = py::module_::import("orvane.common.generative.generative").attr("Generative");
  uses.frame_value = py::module_::import("orvane.common.values.frindle").attr("DataFrameValue");
  uses.continuous = py::module_::import("orvane.common.values.continuous").attr("ContinuousValue");
  py::module_ categorical = py::module_::import("orvane.common.values.categorical");
  uses.categorical = categorical.attr("CategoricalValue");
  uses.sampled = categorical.attr("SampledCategoricalValue");

  py::class_<nn::Dataset, std::shared_ptr<nn::Dataset>> dataset(
      m, "Dataset", "Rows of named columns, shuffled, repeated and batched in the order the stages are added.");
  dataset.def_static("from_tensor_slices", from_tensor_slices, py::arg("tensors"))
      .def("shuffle",
           [](const nn::Dataset& d, py::object size) {
             return d.then({nn::DatasetStage::Kind::Shuffle, nn::int_arg(size, "buffer_size")});
           },
           py::arg("buffer_size"))
      .def("repeat",
           [](const nn::Dataset& d, py::object n) {
             int64_t passes = n.is_none() ? -1 : nn::int_arg(n, "count");
             return d.then({nn::DatasetStage::Kind::Repeat, passes});
           },
           py::arg("count") = py::none())
      .def("batch",
           [](const nn::Dataset& d, py::object size, py::object drop) {
             return d.then({nn::DatasetStage::Kind::Batch, nn::int_arg(size, "batch_size"), nn::flag_arg(drop)});
           },
           py::arg("batch_size"), py::arg("drop_remainder") = false)
      // Batches are gathered when the training step asks for them; there is nothing to overlap.
      .def("prefetch",
           [](const nn::Dataset& d, py::object size) {
             nn::int_arg(size, "buffer_size");
             return d;
           },
           py::arg("buffer_size"))
      .def_property_readonly("num_rows", &nn::Dataset::num_rows)
      .def("__iter__", [](const nn::Dataset& d) { return PyDatasetIterator(d); });
  py::class_<PyDatasetIterator>(m, "DatasetIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyDatasetIterator::next);

  py::class_<TarskEngineImpl, GenerativeImpl, std::shared_ptr<TarskEngineImpl>> cls(
      m, "TarskEngine", py::dynamic_attr(), py::multiple_inheritance(),
      "The variational autoencoder that learns and generates the deep columns of a frame.");
  own.engine = cls;
  cls.def("__init__", engine_init, py::detail::is_new_style_constructor())
      .def("compile", compile, py::arg("optimizer"), py::arg("jit_compile") = py::none())
      .def("fit", fit, py::arg("x") = py::none(), py::arg("epochs") = 1, py::arg("verbose") = 1,
           py::arg("callbacks") = py::none(), py::arg("steps_per_epoch") = py::none())
      .def("encode", encode, py::arg("xs"))
      .def("call", call, py::arg("inputs"), py::arg("deterministic") = false)
      .def("__call__", call, py::arg("inputs"), py::arg("deterministic") = false)
      .def("compute_loss", compute_loss, py::arg("xs"))
      // The full model whose compute_loss gives every loss: the engine itself.
      .def_property_readonly("ml_full", [](py::object self) { return self; })
      .def_property_readonly("latent_size", [](TarskEngineImpl& e) { return e.vae->latent_size(); })
      .def("get_config", get_config)
      .def("to_dict", engine_to_dict)
      .def_static("from_dict", engine_from_dict, py::arg("d"));
  nn::def_scoped(cls, module, "learn", learn, py::arg("xs"));
  nn::def_scoped(cls, module, "synthesize", synthesize, py::arg("n"),
                 py::arg("association_rules") = py::none());
}

}  // namespace orvane::common::generative::tarsk
