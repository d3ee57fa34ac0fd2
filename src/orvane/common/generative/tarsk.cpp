// The tabular engine `TarskEngine`, a variational autoencoder over the learned value of a frame
// (derived from the native Generative), and `Dataset`, the training stream of column tensors
// (shuffle buffer, repeat, batch).  Native classes.  Training runs in C++ without the interpreter
// lock, which it takes only to call the Python callbacks and to read a Python data source.
#include "orvane/common/generative/tarsk.h"

#include <ATen/CPUGeneratorImpl.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <cmath>
#include <optional>

#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/dataset.h"
#include "core/nn/fit.h"
#include "core/nn/fit_hooks.h"
#include "core/nn/scoped.h"
#include "core/nn/summary.h"
#include "core/nn/threads.h"
#include "core/nn/training.h"
#include "core/stored.h"
#include "core/tensor.h"
#include "orvane/common/generative/stored_engine.h"
#include "orvane/common/values/frindle.h"

namespace orvane::common::generative::tarsk {
namespace {

namespace nn = core::nn;

constexpr const char* kNotCompiled =
    "You must compile your model before training/testing. Use `model.compile(optimizer, loss)`.";

struct Uses {
  py::object torch = py::module_::import("torch");
  py::object tensor = core::use("torch", "Tensor");
  py::object numpy = py::module_::import("numpy");
  py::object generative = core::use("orvane.common.generative.generative", "Generative");
  py::object frame_value = core::use("orvane.common.values.frindle", "DataFrameValue");
  py::object continuous = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::object categorical = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object sampled = core::use("orvane.common.values.categorical", "SampledCategoricalValue");
  py::object registry = core::use("orvane.common.module", "module_registry");
  // Bound here: the layers' types of the networks of the registry, the optimisers' and the
  // encodings'.
  py::object transformations = py::module_::import("orvane.common.transformations");
  py::object standard = py::module_::import("orvane.common.optimizers.standard");
  py::object variational = py::module_::import("orvane.common.encodings.variational");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object engine;  // TarskEngine
};
Own& own() { return core::held<Own>(); }

const core::Logger& logger() {
  static const core::Logger* log = new core::Logger(kModule);
  return *log;
}

TarskEngineImpl& native(py::handle self) { return self.cast<TarskEngineImpl&>(); }

// ---- Inputs ------------------------------------------------------------------------------------

// A column as a tensor: a tensor as it is, anything else through NumPy.
torch::Tensor column_tensor(py::handle column, const char* name) {
  if (py::isinstance(column, uses().tensor)) return core::tensor_arg(column, name);
  return core::tensor_arg(uses().torch.attr("as_tensor")(uses().numpy.attr("asarray")(column)), name);
}

// A feed dictionary (name -> tensor of rows x 1, or of rows) as native inputs.
nn::Batch feed_arg(py::handle xs, const char* name, const std::vector<std::string>& order) {
  core::check_arg(xs, name, PyType::Dict);
  nn::Batch feed;
  for (auto [key, column] : py::reinterpret_borrow<py::dict>(xs)) {
    core::check_arg(key, name, PyType::Str);
    feed.inputs.emplace(key.cast<std::string>(), nn::feed_column(column_tensor(column, name)));
  }
  feed.rows = nn::rows_of(feed.inputs, order);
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
  bool categorical = type.is(uses().categorical) || type.is(uses().sampled);
  if ((!categorical && !type.is(uses().continuous)) || replaced(value)) return nullptr;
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
  if (!py::type::handle_of(df_value).is(uses().frame_value) || replaced(df_value)) return nullptr;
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

nn::MadeValue<TarskEngineImpl> make_engine(const std::string&, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  py::object df_value = a["df_value"];
  auto encoder = network_arg(a["encoder"], "encoder");
  auto decoder = network_arg(a["decoder"], "decoder");
  auto engine = std::make_shared<TarskEngineImpl>(a["name"].cast<std::string>());
  if (py::isinstance<nn::Value>(df_value)) engine->hold_df_value(df_value.cast<nn::Value&>().module_ptr());
  std::shared_ptr<nn::FrameOps> frame = native_frame(df_value);
  if (frame == nullptr) frame = std::make_shared<PythonFrame>(df_value);
  engine->build(std::make_shared<nn::VaeImpl>(frame, encoder, decoder));
  return {engine,
          {{"df_value", df_value},
           {"encoder", a["encoder"]},
           {"decoder", a["decoder"]},
           {"optimizer", py::none()},
           {"_trainable_variables", py::none()},
           {"_columns", py::cast(column_order(df_value))}}};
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
  if (py::isinstance(n, uses().tensor)) {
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
  // The draw offsets are kept while every variable and buffer of the engine is the same tensor at
  // the same version (an in-place change, set_weights or new frequencies, moves its version).
  std::vector<int64_t> key;
  for (const std::vector<torch::Tensor>& tensors : {engine.parameters(), engine.buffers()}) {
    for (const torch::Tensor& t : tensors) {
      key.push_back(reinterpret_cast<int64_t>(t.unsafeGetTensorImpl()));
      key.push_back(static_cast<int64_t>(t._version()));
    }
  }
  engine.vae->set_draw_key(std::move(key));
  nn::NamedTensors out;
  {
    py::gil_scoped_release release;
    out = engine.vae->sample(count, rules);
  }
  return to_dict(out);
}

py::tuple encode(py::object self, py::object xs) {
  nn::Batch feed = feed_arg(xs, "xs", columns(self));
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
  nn::Batch feed = feed_arg(inputs, "inputs", columns(self));
  bool exact = nn::flag_arg(deterministic);
  nn::NamedTensors out;
  {
    py::gil_scoped_release release;
    out = native(self).vae->reconstruct(feed.inputs, feed.rows, exact);
  }
  return to_dict(out);
}

// A step's logs, in the order the callbacks see them.
nn::Logs step_logs(const nn::VaeLosses& l) {
  return {{"total_loss", l.total.item<double>()},
          {"reconstruction_loss", l.reconstruction.item<double>()},
          {"kl_loss", l.kl.item<double>()},
          {"regularization_loss", l.regularization.item<double>()}};
}

// The losses of the rows in inference mode, as plain numbers: the four sums of the training logs,
// then each column's mean loss.
py::dict compute_loss(py::object self, py::object xs) {
  nn::Batch feed = feed_arg(xs, "xs", columns(self));
  nn::VaeLosses l;
  {
    py::gil_scoped_release release;
    torch::NoGradGuard no_grad;
    nn::TrainingScope inference(false);
    l = native(self).vae->losses(feed.inputs, feed.rows);
  }
  py::dict out = nn::logs_dict(step_logs(l));
  for (const auto& [name, value] : l.columns) out[py::str(name)] = value.item<double>();
  return out;
}

// ---- Training ----------------------------------------------------------------------------------

// Any Python iterable of feed dictionaries: every batch takes the interpreter lock.
class PythonSource : public nn::BatchSource {
 public:
  PythonSource(py::handle data, std::vector<std::string> order, int64_t& reads)
      : it_(py::iter(data)), order_(std::move(order)), reads_(reads) {}
  ~PythonSource() override {
    py::gil_scoped_acquire gil;
    it_ = py::object();
  }
  std::optional<nn::Batch> next() override {
    py::gil_scoped_acquire gil;
    PyObject* item = PyIter_Next(it_.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    ++reads_;
    py::object batch = py::reinterpret_steal<py::object>(item);
    nn::Batch feed = feed_arg(batch, "x", order_);
    return nn::Batch{std::move(feed.inputs), feed.rows};
  }

 private:
  py::object it_;
  std::vector<std::string> order_;
  int64_t& reads_;
};

// The share of the optimiser's learning rate a step takes once `rows` rows were trained on in
// this run: a half cosine from 1 down to 0 over `decay_rows`, then 0, so that the weights settle
// and the stopping rule, which reads a total that moves only with them, ends the run.  (A floor
// of 0.1 % of the rate still moved the total by more than the rule's minimum improvement now and
// then, and each such "best" bought another 500 steps.)  The optimiser's own rate stays what
// callers set (the plateau callback halves it), so both act: the step's rate is their product.
// Every run starts at the optimiser's rate again.
double decay_share(int64_t rows, int64_t decay_rows) {
  if (decay_rows <= 0) return 1.0;
  const double done = std::min(1.0, static_cast<double>(rows) / static_cast<double>(decay_rows));
  return 0.5 * (1.0 + std::cos(M_PI * done));
}

// Rows of the training stream whose losses stand for an epoch's in its logs.
constexpr int64_t kMonitorRows = 2048;
constexpr uint64_t kMonitorSeed = 50;

// The fixed sample of a stream's rows the epochs are judged on: up to kMonitorRows spread evenly
// over its rows, as a feed.
nn::Batch monitor_sample(const nn::Dataset& data) {
  const int64_t rows = data.num_rows(), n = std::min(rows, kMonitorRows);
  torch::Tensor index = torch::floor(torch::arange(n, torch::kFloat64) * (static_cast<double>(rows) / n)).to(torch::kInt64);
  nn::Batch feed;
  for (const auto& [name, column] : data.columns()) feed.inputs.emplace(name, nn::feed_column(column.index_select(0, index)));
  feed.rows = n;
  return feed;
}

// The four sums of the losses of `feed` as a training step computes them, the code's noise drawn
// from a generator of a fixed seed; the default generator and the moving statistics are left as
// they were: the same weights give the same numbers.  Judged so, an epoch's total moves only as
// the weights do; the mean of its 50 steps' totals (each over another batch and another draw of
// the noise) wanders by more than the stopping rule's minimum improvement, so a "new best" came by
// chance and open-ended runs went on thousands of steps after the model had stopped improving.
// (Inference mode would read the moving statistics, which every step moves whatever its rate.)
nn::Logs monitored_sums(nn::VaeImpl& vae, const nn::Batch& feed) {
  torch::NoGradGuard no_grad;
  nn::TrainingScope training(true);
  std::vector<torch::Tensor> buffers = vae.buffers(), kept;
  kept.reserve(buffers.size());
  for (const torch::Tensor& b : buffers) kept.push_back(b.clone());
  at::Generator generator = at::detail::getDefaultCPUGenerator();
  torch::Tensor state;
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    state = generator.get_state();
    generator.set_current_seed(kMonitorSeed);
  }
  nn::VaeLosses l = vae.losses(feed.inputs, feed.rows, /*penalty_graph=*/false);
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    generator.set_state(state);
  }
  for (size_t i = 0; i < buffers.size(); ++i) buffers[i].copy_(kept[i]);
  return step_logs(l);
}

// Keras' loop (core/nn/fit.h) over the engine's training step.  A Dataset is read natively, any
// other iterable through Python; how many batches came through Python is logged at debug level.
void fit_loop(py::object self, py::handle x, const nn::FitArgs& f, py::handle callbacks) {
  TarskEngineImpl& engine = native(self);
  nn::Optimizer& optimizer = *engine.optimizer;
  std::vector<std::string> order = columns(self);
  std::vector<torch::Tensor> vars = engine.trainable_variables();
  nn::PythonHooks hooks(self, callbacks, f);
  std::shared_ptr<nn::Dataset> dataset;
  if (py::isinstance<nn::Dataset>(x)) dataset = x.cast<std::shared_ptr<nn::Dataset>>();
  nn::Batch monitored;
  if (dataset && dataset->num_rows() > 0) {
    monitored = monitor_sample(*dataset);
    hooks.epoch_sums = [&]() { return monitored_sums(*engine.vae, monitored); };
  }
  int64_t python_reads = 0;
  nn::SourceFactory source = [&]() -> std::unique_ptr<nn::BatchSource> {
    if (dataset) return std::make_unique<nn::DatasetSource>(*dataset, order);
    py::gil_scoped_acquire gil;
    return std::make_unique<PythonSource>(x, order, python_reads);
  };
  nn::TrainingThreads threads;
  int64_t rows_trained = 0;
  nn::TrainStep step = [&](const nn::Batch& batch) {
    threads.step(batch.rows);
    const double rate = optimizer.learning_rate();
    optimizer.set_learning_rate(rate * decay_share(rows_trained, engine.decay_rows));
    rows_trained += batch.rows;
    nn::VaeLosses losses;
    try {
      losses = engine.vae->train_step(batch.inputs, batch.rows, optimizer, vars);
    } catch (...) {
      optimizer.set_learning_rate(rate);
      engine.vae->forget_draw_offsets();
      throw;
    }
    optimizer.set_learning_rate(rate);
    // The optimiser writes the variables' buffers directly, which their versions do not see.
    engine.vae->forget_draw_offsets();
    return step_logs(losses);
  };
  nn::FitOptions options;
  options.epochs = f.epochs;
  options.steps_per_epoch = f.steps;
  nn::FitResult result;
  {
    py::gil_scoped_release release;
    result = nn::fit(step, source, options, hooks, engine.stop_training);
  }
  hooks.finish();
  // Generation maps the number columns onto their training shape: that of the fixed sample.  Not
  // after private training: its guarantee covers what the noisy gradients learned, and training
  // values read back at generation would be outside it.
  if (dataset && dataset->num_rows() > 0) {
    std::map<std::string, torch::Tensor> targets;
    if (!optimizer.is_private()) {
      for (const auto& [column, output] : engine.vae->frame().number_outputs()) {
        auto found = monitored.inputs.find(column);
        if (found != monitored.inputs.end() && found->second.is_floating_point()) targets.emplace(column, found->second);
      }
    }
    engine.vae->set_number_targets(std::move(targets));
  }
  logger().debug(core::format("fit: %lld steps, %lld batches read through Python",
                              static_cast<long long>(result.steps), static_cast<long long>(python_reads)));
  logger().debug(core::format("training threads: %d of %d", threads.threads(), threads.available()));
  logger().debug(core::format("training took the interpreter lock %lld times between its steps",
                              static_cast<long long>(hooks.step_locks())));
}

int64_t count(py::handle value, const char* name) {
  int64_t n = nn::int_arg(value, name);
  if (n < 0) core::raise_value_error(core::format("%s must not be negative, got %lld", name, static_cast<long long>(n)));
  return n;
}

py::object fit(py::object self, py::object x, py::object epochs, py::object verbose,
               py::object callbacks, py::object steps_per_epoch) {
  nn::FitArgs f;
  f.epochs = count(epochs, "epochs");
  f.verbose = nn::int_arg(verbose, "verbose");
  core::check_arg(callbacks, "callbacks", PyType::List, /*none_ok=*/true);
  if (!steps_per_epoch.is_none()) f.steps = count(steps_per_epoch, "steps_per_epoch");
  if (x.is_none()) core::raise_value_error("fit needs the training data x");
  if (!native(self).optimizer) core::raise(PyExc_RuntimeError, kNotCompiled);
  fit_loop(self, x, f, callbacks);
  return py::none();
}

// One training step on a feed: the learn of the engine base, giving the step's losses.
py::tuple learn(py::object self, py::object xs) {
  nn::Batch feed = feed_arg(xs, "xs", columns(self));
  TarskEngineImpl& engine = native(self);
  if (!engine.optimizer) core::raise(PyExc_RuntimeError, kNotCompiled);
  std::vector<torch::Tensor> vars = engine.trainable_variables();
  nn::Logs logs;
  {
    py::gil_scoped_release release;
    logs = step_logs(engine.vae->train_step(feed.inputs, feed.rows, *engine.optimizer, vars));
    engine.vae->forget_draw_offsets();
  }
  return py::make_tuple(nn::logs_dict(logs), py::none());
}

// ---- Stored form -------------------------------------------------------------------------------

constexpr const char* kPrivacyKeys[] = {"privacy_ledger", "epsilon"};
// The sorted training values of each number column that generation maps decoded numbers onto.
constexpr const char* kNumberTargets = "number_targets";

py::dict network_config(py::handle network) {
  py::dict d;
  d["class_name"] = py::type::handle_of(network).attr("__name__");
  d["config"] = network.attr("get_config")();
  return d;
}

py::dict get_config(py::object self) {
  py::dict d = uses().generative.attr("get_config")(self);
  d["encoder"] = network_config(self.attr("encoder"));
  d["decoder"] = network_config(self.attr("decoder"));
  return d;
}

// {"config", "weights"} as the engine base writes them, then what the privacy callback left.
py::dict engine_to_dict(py::object self) {
  py::dict d = uses().generative.attr("to_dict")(self);
  std::map<std::string, torch::Tensor> targets = native(self).vae->number_targets();
  if (!targets.empty()) {
    py::dict stored;
    for (const auto& [column, values] : targets) {
      py::list numbers;
      const float* v = values.data_ptr<float>();
      for (int64_t i = 0; i < values.numel(); ++i) numbers.append(py::float_(v[i]));
      stored[py::str(column)] = numbers;
    }
    d[kNumberTargets] = stored;
  }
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
  for (auto [name, registered] : py::dict(uses().registry)) {
    py::object registered_name = py::getattr(registered, "__name__", py::none());
    if (registered_name.equal(class_name)) {
      cls = py::reinterpret_borrow<py::object>(registered);
      break;
    }
  }
  if (cls.is_none()) {
    core::raise_value_error(core::format("The model file's entry 'engine' holds the %s %.200s, which is no class "
                                         "of the module registry.", which, core::repr_cut(class_name).c_str()));
  }
  py::dict kwargs;
  for (auto [key, value] : config) {
    std::string k = py::str(key).cast<std::string>();
    if (k != "trainable" && k != "dtype") kwargs[key] = value;
  }
  return cls(**kwargs);
}

py::object engine_from_dict(py::object d_in) {
  stored::check_tabular_engine(stored::restored_entry(d_in, "engine"));
  py::dict d = core::dict_arg(d_in, "d");
  py::dict config = core::dict_arg(core::required_key(d, "config"), "config");
  // What the configuration would allocate is checked against the stored weights before it is made.
  core::StoredWeights stored(core::required_key(d, "weights"));
  stored.take_values(core::required_key(config, "df_value"));
  py::object df_value = uses().frame_value.attr("from_config")(core::required_key(config, "df_value"));
  stored.take_networks(config, df_value);
  py::object engine = own().engine(py::arg("name") = core::required_key(config, "name"),
                                 py::arg("df_value") = df_value,
                                 py::arg("encoder") = network_from(core::required_key(config, "encoder"), "encoder"),
                                 py::arg("decoder") = network_from(core::required_key(config, "decoder"), "decoder"));
  core::set_stored_weights(engine, core::required_key(d, "weights"));
  // Stored before generation mapped the numbers: drawn as decoded.
  if (d.contains(kNumberTargets)) {
    std::map<std::string, torch::Tensor> targets;
    for (auto [column, values] : core::dict_arg(d[kNumberTargets], kNumberTargets)) {
      targets.emplace(py::str(column).cast<std::string>(),
                      torch::tensor(values.cast<std::vector<double>>(), torch::kFloat32));
    }
    native(engine).vae->set_number_targets(std::move(targets));
  }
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

// The stages in order, each (kind, count): ("shuffle", buffer size), ("repeat", passes or None
// for endless), ("batch", batch size).
py::list stages(const nn::Dataset& d) {
  py::list out;
  for (const nn::DatasetStage& stage : d.stages()) {
    switch (stage.kind) {
      case nn::DatasetStage::Kind::Shuffle:
        out.append(py::make_tuple("shuffle", stage.count));
        break;
      case nn::DatasetStage::Kind::Repeat:
        out.append(py::make_tuple("repeat", stage.count < 0 ? py::object(py::none()) : py::object(py::int_(stage.count))));
        break;
      case nn::DatasetStage::Kind::Batch:
        out.append(py::make_tuple("batch", stage.count));
        break;
    }
  }
  return out;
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
  uses();
  py::module_ module = py::module_::import("orvane.common.module");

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
      .def_property_readonly("stages", stages)
      .def("__iter__", [](const nn::Dataset& d) { return PyDatasetIterator(d); });
  py::class_<PyDatasetIterator>(m, "DatasetIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyDatasetIterator::next);

  py::class_<TarskEngineImpl, GenerativeImpl, std::shared_ptr<TarskEngineImpl>> cls(
      m, "TarskEngine", py::dynamic_attr(), py::multiple_inheritance(),
      "The variational autoencoder that learns and generates the deep columns of a frame.");
  own().engine = cls;
  nn::def_native_init<TarskEngineImpl>(cls, engine_params(), make_engine);
  cls.def("compile", compile, py::arg("optimizer"), py::arg("jit_compile") = py::none())
      .def("fit", fit, py::arg("x") = py::none(), py::arg("epochs") = 1, py::arg("verbose") = 1,
           py::arg("callbacks") = py::none(), py::arg("steps_per_epoch") = py::none())
      .def("encode", encode, py::arg("xs"))
      .def("call", call, py::arg("inputs"), py::arg("deterministic") = false)
      .def("__call__", call, py::arg("inputs"), py::arg("deterministic") = false)
      .def("compute_loss", compute_loss, py::arg("xs"))
      // The full model whose compute_loss gives every loss: the engine itself.
      .def_property_readonly("ml_full", [](py::object self) { return self; })
      .def_property(
          "learning_rate_decay_rows", [](TarskEngineImpl& e) { return e.decay_rows; },
          [](TarskEngineImpl& e, py::object rows) { e.decay_rows = count(rows, "learning_rate_decay_rows"); })
      .def_property_readonly("latent_size", [](TarskEngineImpl& e) { return e.vae->latent_size(); })
      .def("get_config", get_config)
      .def("to_dict", engine_to_dict)
      .def_static("from_dict", engine_from_dict, py::arg("d"));
  nn::def_scoped(cls, module, "learn", learn, py::arg("xs"));
  nn::def_scoped(cls, module, "synthesize", synthesize, py::arg("n"),
                 py::arg("association_rules") = py::none());
  core::describe_functions(m);
}

}  // namespace orvane::common::generative::tarsk
