// The deep state-space engine `DeepStateSpaceModel` of the sequence synthesizers, a native class
// derived from the native Generative: construction, the training loss and step, compile and fit,
// generation of one entity or of many, the stored form.  The tensor work is velmor/engine.* and
// velmor/generate.cpp; this file reads the arguments and holds the Python attributes.  The
// identifier clustering `Cluster` lives beside it (velmor/cluster.cpp).
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/dataset.h"
#include "core/nn/fit.h"
#include "core/nn/fit_hooks.h"
#include "core/nn/threads.h"
#include "core/stored.h"
#include "core/tensor.h"
#include "orvane/common/generative/stored_engine.h"
#include "orvane/common/generative/velmor/cluster.h"
#include "orvane/common/generative/velmor/engine.h"
#include "orvane/common/values/frindle.h"
#include "orvane/common/generative/stored_engine.h"
#include "orvane/common/generative/velmor/cluster.h"

namespace orvane::common::generative::velmor {
namespace {

// Python modules and types the engine works with, looked up by imports that run Python code, so
// making it needs the interpreter lock. The type tests below compare with these objects by
// identity or isinstance.
struct Uses {
  py::object torch = py::module_::import("torch");
  py::object tensor = core::use("torch", "Tensor");
  py::object numpy = py::module_::import("numpy");
  py::object generative = core::use("orvane.common.generative.generative", "Generative");
  py::object frame_value = core::use("orvane.common.values.frindle", "DataFrameValue");
  py::object continuous = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::object categorical = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object sampled = core::use("orvane.common.values.categorical", "SampledCategoricalValue");
  py::object config = core::use("orvane.config", "DeepStateConfig");
  py::object optimizers = core::use("orvane.common.optimizers.optimizers", "Optimizers");
  py::object namespace_ = core::use("types", "SimpleNamespace");
  // Bound here: the layers' types the networks are handed to Python as, the optimisers' and the
  // training stream's.
  py::object dense = py::module_::import("orvane.common.transformations.dense");
  py::object resnet = py::module_::import("orvane.common.transformations.resnet");
  py::object rillow = py::module_::import("orvane.common.transformations.rillow");
  py::object standard = py::module_::import("orvane.common.optimizers.standard");
  py::object dataset = py::module_::import("orvane.common.generative.tarsk");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The class object, set during module initialisation. from_config and from_dict make the engine by
// calling it, whatever class they are called on.
struct Own {
  py::object engine;  // DeepStateSpaceModel
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "A Recurrent Deep State Space Model for Time Series Synthesis\n\n"
    "This model can be used for synthesizing two different forms of time series:\n"
    "- regular time series (e.g. stock prices)\n"
    "- event-based time series (e.g. user journeys)";

// The reference points into the object Python owns, so it holds only while `self` is alive; each
// binding keeps `self` as an argument for the length of its call. The cast throws if `self` is not
// this engine.
DeepStateImpl& native(py::handle self) { return self.cast<DeepStateImpl&>(); }

// ---- Inputs ------------------------------------------------------------------------------------

torch::Tensor tensor_of(py::handle value, const char* name) {
  // Tensors go straight to the conversion; lists, scalars and arrays pass through NumPy first. A
  // list of Python floats therefore arrives as float64, which is why the callers below cast
  // floating input to float32.
  if (py::isinstance(value, uses().tensor)) return core::tensor_arg(value, name);
  return core::tensor_arg(uses().torch.attr("as_tensor")(uses().numpy.attr("asarray")(value)), name);
}

// A column of a batch as the frames take it: (sequences, steps) or (sequences, 1), floats as
// float32.  A column of one axis (a stream drops a trailing axis of 1) gets it back.
torch::Tensor batch_column(torch::Tensor t) {
  // A scalar becomes (1, 1) here, so the next test no longer applies to it. A column of shape
  // (32,) becomes (32, 1), and one of (32, 24) keeps its shape. Integer columns keep their type,
  // since only floating ones are cast.
  if (t.dim() == 0) t = t.reshape({1, 1});
  if (t.dim() == 1) t = t.unsqueeze(1);
  if (t.is_floating_point() && t.scalar_type() != torch::kFloat32) t = t.to(torch::kFloat32);
  return t;
}

// Touches Python objects throughout, so it must run with the interpreter lock held; the methods
// below call it before they release the lock.
nn::Inputs inputs_arg(py::handle xs, const char* name) {
  core::check_arg(xs, name, PyType::Dict);
  nn::Inputs out;
  for (auto [key, column] : py::reinterpret_borrow<py::dict>(xs)) {
    // Checked before the cast so that a key that is not a string is reported under the argument's
    // name.
    core::check_arg(key, name, PyType::Str);
    out.emplace(key.cast<std::string>(), batch_column(tensor_of(column, name)));
  }
  return out;
}

// Batches of a native dataset do not pass through inputs_arg, so their columns are shaped here.
// For batches of a Python iterable it is a second pass that changes nothing: a (32, 1) float32
// column comes back as it went in.
nn::Inputs batch_inputs(const nn::Inputs& xs) {
  nn::Inputs out;
  for (const auto& [name, t] : xs) out.emplace(name, batch_column(t));
  return out;
}

// A table of the one-entity calls, (rows, width), or undefined for None; given the entity axis.
torch::Tensor table_arg(py::handle value, const char* name, bool batched) {
  // An undefined tensor is how a table that was not given reaches the generation code.
  if (value.is_none()) return {};
  torch::Tensor t = tensor_of(value, name);
  // The count of axes must match exactly: (rows, width) for one entity, (entities, rows, width)
  // for a batch. A missing axis is refused rather than guessed.
  if (t.dim() != (batched ? 3 : 2)) {
    core::raise_value_error(core::format("%s must have %s axes, got shape %s", name, batched ? "three" : "two",
                                         core::shape_text(t.sizes()).c_str()));
  }
  if (t.is_floating_point() && t.scalar_type() != torch::kFloat32) t = t.to(torch::kFloat32);
  // A single entity's (24, 5) table becomes (1, 24, 5), so one generation routine serves both
  // kinds of call.
  return batched ? t : t.unsqueeze(0);
}

// Makes Python objects, so the lock must be held again by the time it is called. Entries keep the
// order of `named`; if a name came twice, the later tensor would stay.
py::dict to_dict(const nn::NamedTensors& named) {
  py::dict out;
  for (const auto& [name, t] : named) out[py::str(name)] = core::to_python(t);
  return out;
}

// ---- The frames --------------------------------------------------------------------------------

std::shared_ptr<nn::ValueKernel> kernel_of(py::handle value) {
  // The exact type is compared, not isinstance: a subclass of a listed type gets no kernel,
  // because its own behaviour would be lost in the native one. The kernel is given a shared
  // pointer to the native value behind the Python object. Null means unsupported, which frame_of
  // turns into a TypeError.
  py::handle type = py::type::handle_of(value);
  if (type.is(uses().categorical) || type.is(uses().sampled)) {
    return std::make_shared<nn::CategoricalKernel>(value.cast<std::shared_ptr<nn::CategoricalValue>>());
  }
  if (type.is(uses().continuous)) {
    using values::continuous::ContinuousValue;
    return std::make_shared<values::frindle::ContinuousKernel>(value.cast<std::shared_ptr<ContinuousValue>>());
  }
  return nullptr;
}

// Reads a Python frame value into the native form, column by column in the order of `_values`.
// `kernel`, `columns` and, when it is filled, `feed` run in that same order, so position k means
// the same column in each.
Frame frame_of(py::handle df_value, const char* name) {
  if (!py::isinstance(df_value, uses().frame_value)) core::raise_arg_type(name, "DataFrameValue", df_value);
  Frame frame;
  bool feeds = true;
  for (auto [column, value] : py::dict(df_value.attr("_values"))) {
    std::string col = py::str(column).cast<std::string>();
    std::shared_ptr<nn::ValueKernel> kernel = kernel_of(value);
    // Refused before anything of this column is added, with the argument, the column and its type
    // in the message, as a frame can have many columns.
    if (kernel == nullptr) {
      core::raise(PyExc_TypeError,
                  core::format("%s: column '%s' holds a %.200s; the engine runs the library's continuous and "
                               "categorical learned values",
                               name, col.c_str(), py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>().c_str()));
    }
    frame.kernel.add(col, std::move(kernel));
    frame.columns.push_back(col);
    nn::append(frame.regularized, value.cast<nn::Value&>().regularization_losses());
    py::handle type = py::type::handle_of(value);
    // One sampled column is enough to set this for the whole frame.
    if (type.is(uses().sampled)) frame.unify_draws = true;
    // `feed` is all or nothing. A continuous column followed by a categorical one gives [null,
    // value]; add a sampled column and `feeds` turns false, so the list is emptied after the loop
    // instead of being left with a null that would look like a continuous column.
    feeds = feeds && (type.is(uses().categorical) || type.is(uses().continuous));
    frame.feed.push_back(type.is(uses().categorical) ? value.cast<std::shared_ptr<nn::CategoricalValue>>() : nullptr);
  }
  if (!feeds) frame.feed.clear();
  return frame;
}

// ---- Construction ------------------------------------------------------------------------------

const core::Params& engine_params() {
  // These names are also the keys get_config writes and engine_arguments passes back as keywords,
  // so renaming one here alone would break reading a stored configuration.
  static const core::Params p{Param("df_value_id"), Param("df_value_const"), Param("df_value_kelm_ric"),
                              Param("df_value_exog"), Param("engine_config")};
  return p;
}

// Shared by the constructor and take_engine, so the weights are checked against the same numbers
// the engine is made with. Ranges are not checked here.
EngineSizes sizes_of(py::handle config) {
  EngineSizes s;
  s.capacity = nn::int_arg(config.attr("capacity"), "capacity");
  s.dropout_rate = py::float_(config.attr("dropout_rate"));
  s.latent_size = nn::int_arg(config.attr("latent_size"), "latent_size");
  s.regularization_weight = py::float_(config.attr("regularization_weight"));
  s.id_capacity = nn::int_arg(config.attr("id_capacity"), "id_capacity");
  s.num_id_layers = nn::int_arg(config.attr("num_id_layers"), "num_id_layers");
  s.num_time_layers = nn::int_arg(config.attr("num_time_layers"), "num_time_layers");
  return s;
}

// Builds the native engine and the attributes Python sees on it. The frames are read first, so a
// wrong frame value or column type is reported before any network is made.
nn::MadeValue<DeepStateImpl> make_engine(const std::string&, const Bound& a) {
  py::object id = a["df_value_id"], constant = a["df_value_const"], series = a["df_value_kelm_ric"],
             exog = a["df_value_exog"], config = a["engine_config"];
  Frame f_id = frame_of(id, "df_value_id"), f_const = frame_of(constant, "df_value_const"),
        f_series = frame_of(series, "df_value_kelm_ric"), f_exog = frame_of(exog, "df_value_exog");
  EngineSizes sizes = sizes_of(config);
  // Starts from an empty frame value and adds the four parts in the order kFrameKeys lists them.
  // The sum is a single value covering all columns; the engine receives its module, and Python
  // sees it as `df_value`.
  py::object sum = uses().frame_value("frindle", py::dict());
  for (const py::object& part : {id, constant, series, exog}) sum = sum.attr("__add__")(part);
  // The frames are moved into the engine and must not be read after this call; `sizes` is still
  // needed for the attributes below.
  auto engine = std::make_shared<DeepStateImpl>(std::move(f_id), std::move(f_const), std::move(f_series),
                                                std::move(f_exog), sizes, sum.cast<nn::Value&>().module_ptr());
  // The default optimiser, used until compile sets another. The native engine and the Python
  // attribute `optimizer` refer to the same object, and compile keeps that so.
  py::object optimizer = uses().optimizers.attr("optimizer")("adam")(
      py::arg("learning_rate") = config.attr("learning_rate"), py::arg("clipnorm") = config.attr("clipnorm"));
  engine->optimizer = optimizer.cast<std::shared_ptr<nn::Optimizer>>();
  // The networks are handed out as pointers to the engine's own modules, not as copies, so a
  // weight changed through Python changes the engine. The two recurrent layers are absent because
  // they do not exist until build; properties read them instead.
  return {engine,
          {{"df_value", sum},
           {"_trainable_variables", py::none()},
           {"config", config},
           {"capacity", py::int_(sizes.capacity)},
           {"dropout_rate", py::float_(sizes.dropout_rate)},
           {"latent_size", py::int_(sizes.latent_size)},
           {"l2", py::float_(sizes.regularization_weight)},
           {"initial_network", py::cast(engine->initial_network.ptr())},
           {"df_value_id", id},
           {"df_value_const", constant},
           {"df_value_kelm_ric", series},
           {"df_value_exog", exog},
           {"initial_network2", py::cast(engine->initial_network2.ptr())},
           {"id_encoder", py::cast(engine->id_encoder.ptr())},
           {"id_emission", py::cast(engine->id_emission.ptr())},
           {"id_linear", py::cast(engine->id_linear.ptr())},
           {"emission_network", py::cast(engine->emission_network.ptr())},
           {"transition_network", py::cast(engine->transition_network.ptr())},
           {"inference_network", py::cast(engine->inference_network.ptr())},
           {"optimizer", optimizer}}};
}

void build(py::object self, py::object input_shape) {
  // Only the first entry of the shape is used. `bs` is set after the native build, so a build that
  // throws leaves the attribute as it was.
  int64_t batch = nn::int_arg(input_shape[py::int_(0)], "input_shape");
  native(self).build(batch);
  self.attr("bs") = py::int_(batch);
}

// The variables of a recurrent layer once built, None before.
py::object recurrent_variables(const torch::nn::Module* layer) {
  // Null stands for a layer that build has not made yet; the properties below pass it when the
  // holder is empty.
  if (layer == nullptr) return py::none();
  py::list out;
  for (const auto& [name, v] : nn::weights(*layer)) out.append(core::to_python(v));
  return out;
}

// ---- Losses and training -----------------------------------------------------------------------

py::list get_initial_state(py::object self, py::object input_dict) {
  // The dictionary is read while the lock is held; the block below then works on tensors alone and
  // can release it.
  nn::Inputs xs = inputs_arg(input_dict, "input_dict");
  DeepStateImpl& e = native(self);
  std::pair<torch::Tensor, torch::Tensor> state;
  {
    py::gil_scoped_release release;
    // The identifiers come first because they settle the number of rows. The constants are then
    // brought to {rows, 1}, which lets the two be joined along the last axis. A frame without
    // constant inputs has nothing to join and is skipped.
    torch::Tensor x = e.id().unify(xs, {1, 1});
    const int64_t rows = x.size(0);
    if (e.constant().input_size() > 0) x = torch::cat({x, e.constant().unify(xs, {rows, 1})}, -1);
    // The encoder's mean is the identifier latent the initial networks are sized for.
    state = e.initial_state(e.id_encoder->gaussian_of(x).first);
  }
  py::list out;
  out.append(core::to_python(state.first));
  out.append(core::to_python(state.second));
  return out;
}

py::object sample_id(py::object self, py::object bs) {
  int64_t n = nn::int_arg(bs, "bs");
  if (n < 0) core::raise_value_error(core::format("bs must not be negative, got %lld", static_cast<long long>(n)));
  // Standard normal draws of shape (bs, 1, latent_size): with bs 2 and a latent size of 8, (2, 1,
  // 8). With bs 1 this is the shape transition_loop and synthesize ask of `z_id`. A bs of 0 gives
  // an empty tensor.
  return core::to_python(torch::randn({n, 1, native(self).sizes().latent_size}));
}

py::dict loss_func(py::object self, py::object input_dict) {
  nn::Inputs xs = inputs_arg(input_dict, "input_dict");
  LossTerms terms;
  {
    py::gil_scoped_release release;
    // The loss is computed as in training, but no optimiser is involved, so this call updates no
    // weights. The scope ends with the block, before the lock is taken back for the result.
    nn::TrainingScope training(true);
    terms = native(self).loss_func(xs);
  }
  return to_dict(terms);
}

// Turns a null pointer into a Python error, so it has to be called while the lock is still held,
// as train_step and fit do. The reference is to the object the engine holds.
nn::Optimizer& optimizer_of(DeepStateImpl& e) {
  if (!e.optimizer) core::raise(PyExc_RuntimeError, "the engine has no optimizer");
  return *e.optimizer;
}

py::dict train_step(py::object self, py::object data) {
  nn::Inputs xs = inputs_arg(data, "data");
  DeepStateImpl& e = native(self);
  nn::Optimizer& optimizer = optimizer_of(e);
  LossTerms terms;
  {
    py::gil_scoped_release release;
    // One update on one batch. The terms come back as tensors, as the engine gives them; fit is
    // the one that reduces them to means.
    terms = e.train_step(xs, optimizer);
  }
  return to_dict(terms);
}

// Reduces each term to one number for the callbacks: a term of [1.0, 3.0] is logged as 2.0. No
// Python object is touched, which matters because fit calls this with the lock released.
nn::Logs means(const LossTerms& terms) {
  nn::Logs logs;
  for (const auto& [name, t] : terms) logs.emplace_back(name, t.mean().item<double>());
  return logs;
}

void compile(py::object self, py::object optimizer, py::object jit_compile) {
  // None keeps the optimiser the engine already has, at first the one the constructor made.
  if (optimizer.is_none()) optimizer = self.attr("optimizer");
  if (!py::isinstance<nn::Optimizer>(optimizer)) core::raise_arg_type("optimizer", "Optimizer", optimizer);
  // Set in both places: training reads the native member, while Python code and a later compile
  // without arguments read the attribute.
  native(self).optimizer = optimizer.cast<std::shared_ptr<nn::Optimizer>>();
  self.attr("optimizer") = optimizer;
  // Kept as an attribute only; training here does not read it.
  self.attr("_jit_compile") = jit_compile;
}

// Any Python iterable of batch dictionaries: every batch takes the interpreter lock.
class PythonSource : public nn::BatchSource {
 public:
  // Raises a TypeError for an object that cannot be iterated.
  explicit PythonSource(py::handle data) : it_(py::iter(data)) {}
  ~PythonSource() override {
    // The source can be destroyed inside nn::fit, which runs with the lock released, yet dropping
    // the iterator changes a Python reference count. It is cleared here, under the lock, so the
    // member's own destructor, which runs after `gil` is gone, has nothing left to release.
    py::gil_scoped_acquire gil;
    it_ = py::object();
  }
  std::optional<nn::Batch> next() override {
    py::gil_scoped_acquire gil;
    PyObject* item = PyIter_Next(it_.ptr());
    // PyIter_Next gives null both at the end and on failure, so the error indicator decides: an
    // exception raised by the user's iterator is passed on instead of being taken for the end of
    // the data.
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    // PyIter_Next returns a new reference; stealing it avoids a leak of one batch per step.
    py::object batch = py::reinterpret_steal<py::object>(item);
    nn::Batch out;
    out.inputs = inputs_arg(batch, "x");
    return out;
  }

 private:
  py::object it_;
};

// Reads a count that may be zero but not negative.
int64_t count(py::handle value, const char* name) {
  int64_t n = nn::int_arg(value, name);
  if (n < 0) core::raise_value_error(core::format("%s must not be negative, got %lld", name, static_cast<long long>(n)));
  return n;
}

// Keras' loop (core/nn/fit.h) over the engine's training step; the callbacks get each term's mean.
// Gives the history: `history`, each log name to its epoch means.
py::object fit(py::object self, py::object x, py::object epochs, py::object verbose, py::object callbacks,
               py::object steps_per_epoch) {
  // Every argument is checked before the hooks are made or a batch is drawn. `steps` stays unset
  // when `steps_per_epoch` is None, which is different from 0.
  nn::FitArgs f;
  f.epochs = count(epochs, "epochs");
  f.verbose = nn::int_arg(verbose, "verbose");
  core::check_arg(callbacks, "callbacks", PyType::List, /*none_ok=*/true);
  if (!steps_per_epoch.is_none()) f.steps = count(steps_per_epoch, "steps_per_epoch");
  if (x.is_none()) core::raise_value_error("fit needs the training data x");
  DeepStateImpl& e = native(self);
  // Until build has run the recurrent layers have no variables, so there would be no complete
  // engine to train.
  if (!e.built()) core::raise_value_error("the engine must be built before it is trained");
  nn::Optimizer& optimizer = optimizer_of(e);
  nn::PythonHooks hooks(self, callbacks, f);
  std::shared_ptr<nn::Dataset> dataset;
  // A native dataset is recognised once here and read without Python; `dataset` stays null for any
  // other iterable.
  if (py::isinstance<nn::Dataset>(x)) dataset = x.cast<std::shared_ptr<nn::Dataset>>();
  // Each call gives a fresh source. For a list, a new iterator starts again from the first batch;
  // a generator returns itself, so a second source goes on where the first stopped. The captures
  // are references to locals of this function, which outlive the nn::fit call.
  nn::SourceFactory source = [&]() -> std::unique_ptr<nn::BatchSource> {
    if (dataset) return std::make_unique<nn::DatasetSource>(*dataset, std::vector<std::string>{});
    py::gil_scoped_acquire gil;
    return std::make_unique<PythonSource>(x);
  };
  // Threads as the tabular engine takes them, counting the rows of the products over a window: a
  // row per sequence and step.
  nn::TrainingThreads threads;
  // The columns are shaped first, because the row count is taken from them. A batch of 32
  // sequences over 24 steps counts 32 * 24 = 768 rows, and the thread choice is made before the
  // training step that it is meant for.
  nn::TrainStep step = [&](const nn::Batch& batch) {
    nn::Inputs xs = batch_inputs(batch.inputs);
    threads.step(e.window_rows(xs));
    return means(e.train_step(xs, optimizer));
  };
  nn::FitOptions options;
  options.epochs = f.epochs;
  options.steps_per_epoch = f.steps;
  {
    // The lock is released for the whole loop so other Python threads can run; a PythonSource
    // takes it back for each batch it fetches. The engine's `stop_training` flag is handed to the
    // loop.
    py::gil_scoped_release release;
    nn::fit(step, source, options, hooks, e.stop_training);
  }
  // Runs after the block above, when the lock is held again.
  hooks.finish();
  py::dict history;
  // Turns the logs per epoch into lists per name: epochs {loss: 2.0} and {loss: 1.5} give {"loss":
  // [2.0, 1.5]}. A name missing from some epochs gets a shorter list, so positions match epochs
  // only for names logged in each of them.
  for (const nn::Logs& logs : hooks.epochs()) {
    for (const auto& [name, value] : logs) {
      py::str key(name);
      if (!history.contains(key)) history[key] = py::list();
      // The cast gives another handle to the list stored in the dictionary, so appending to it
      // changes the history itself.
      history[key].cast<py::list>().append(value);
    }
  }
  // A plain namespace, so callers can write `result.history["loss"]` as they would with Keras.
  return uses().namespace_(py::arg("history") = history, py::arg("model") = self);
}

// ---- Generation --------------------------------------------------------------------------------

std::vector<nn::AssociationRule> rules_arg(py::handle rules) {
  core::check_arg(rules, "association_rules", PyType::List, /*none_ok=*/true);
  std::vector<nn::AssociationRule> out;
  if (!rules.is_none()) {
    for (py::handle rule : rules) out.push_back(nn::association_rule_arg(rule));
  }
  return out;
}

// Gathers the arguments of the three generation calls into one native record. Those calls list the
// rules and the overwrite table in different orders, so each must name its values in this
// function's order; many share a type, and the compiler would not notice a swap.
GenerationInputs generation_args(py::handle n, py::handle z_id, py::handle x_exog, py::handle x_kelm_ric,
                                 py::handle x_overwrite, py::handle mask, py::handle impute, py::handle rules,
                                 bool batched) {
  GenerationInputs in;
  in.n = nn::int_arg(n, "n");
  in.rules = rules_arg(rules);
  in.z_id = tensor_of(z_id, "z_id").to(torch::kFloat32);
  in.x_exog = table_arg(x_exog, "x_exog", batched);
  in.x_kelm_ric = table_arg(x_kelm_ric, "x_kelm_ric", batched);
  in.x_overwrite = table_arg(x_overwrite, "x_overwrite", batched);
  // Any numeric mask is accepted and becomes boolean, nonzero meaning true. Without a mask the
  // tensor stays undefined.
  if (!mask.is_none()) in.mask = tensor_of(mask, "mask").to(torch::kBool);
  // Takes the truth value of the object, so 0, 1 and NumPy booleans work as well as True and
  // False.
  in.impute = py::bool_(py::reinterpret_borrow<py::object>(impute));
  return in;
}

GenerationResult run_generation(DeepStateImpl& e, const GenerationInputs& in) {
  // Arguments are converted before this call and results after it, which confines the released
  // section to the tensor work.
  py::gil_scoped_release release;
  return e.generate(in);
}

py::tuple transition_loop(py::object self, py::object n, py::object z_id, py::object x_exog, py::object x_kelm_ric,
                          py::object association_rules, py::object x_overwrite, py::object mask, py::object impute) {
  GenerationInputs in =
      generation_args(n, z_id, x_exog, x_kelm_ric, x_overwrite, mask, impute, association_rules, false);
  // This call is for a single entity, so the first axis has to be 1; synthesize_batch is the one
  // that takes more.
  if (in.z_id.dim() != 3 || in.z_id.size(0) != 1) {
    core::raise_value_error(core::format("z_id must have the shape (1, 1, %lld), got %s",
                                         static_cast<long long>(native(self).sizes().latent_size),
                                         core::shape_text(in.z_id.sizes()).c_str()));
  }
  // Asks the generation to keep `z` and `y`, the two tensors returned here; synthesize leaves it
  // unset and returns columns only.
  in.keep_path = true;
  GenerationResult r = run_generation(native(self), in);
  return py::make_tuple(core::to_python(r.z), core::to_python(r.y));
}

py::dict synthesize(py::object self, py::object n, py::object z_id, py::object x_exog, py::object x_kelm_ric,
                    py::object x_overwrite, py::object mask, py::object impute, py::object association_rules) {
  GenerationInputs in =
      generation_args(n, z_id, x_exog, x_kelm_ric, x_overwrite, mask, impute, association_rules, false);
  if (in.z_id.dim() != 3 || in.z_id.size(0) != 1) {
    core::raise_value_error(core::format("z_id must have the shape (1, 1, %lld), got %s",
                                         static_cast<long long>(native(self).sizes().latent_size),
                                         core::shape_text(in.z_id.sizes()).c_str()));
  }
  GenerationResult r = run_generation(native(self), in);
  nn::NamedTensors flat;
  // The entity axis of 1 is dropped by flattening: a column of shape (1, 24) comes back as 24
  // values.
  for (auto& [name, t] : r.columns) flat.emplace_back(name, t.reshape({-1}));
  return to_dict(flat);
}

py::dict synthesize_batch(py::object self, py::object n, py::object z_id, py::object x_exog, py::object x_kelm_ric,
                          py::object x_overwrite, py::object mask, py::object impute, py::object association_rules) {
  // With `batched` true the tables need three axes, entities first, and the columns are returned
  // unflattened so each entity's values stay apart.
  GenerationInputs in =
      generation_args(n, z_id, x_exog, x_kelm_ric, x_overwrite, mask, impute, association_rules, true);
  return to_dict(run_generation(native(self), in).columns);
}

py::object kl_divergence(py::object mu_1, py::object stddev_1, py::object mu_2, py::object stddev_2) {
  auto arg = [](py::handle v, const char* name) {
    torch::Tensor t = tensor_of(v, name);
    // Integer arguments become float32, since the divergence needs fractions and logarithms;
    // floating ones keep their precision, so float64 input is not rounded.
    return t.is_floating_point() ? t : t.to(torch::kFloat32);
  };
  return core::to_python(DeepStateImpl::diagonal_normal_kl_divergence(arg(mu_1, "mu_1"), arg(stddev_1, "stddev_1"),
                                                                      arg(mu_2, "mu_2"), arg(stddev_2, "stddev_2")));
}

// ---- Stored form -------------------------------------------------------------------------------

py::dict get_config(py::object self) {
  // The four frame values are written as their own configurations, while `engine_config` is the
  // record object itself, not a dictionary made from it.
  py::dict d;
  for (const char* key : {"df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog"}) {
    d[key] = self.attr(key).attr("get_config")();
  }
  d["engine_config"] = self.attr("config");
  return d;
}

constexpr const char* kFrameKeys[] = {"df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog"};

// The constructor's arguments of a stored configuration: the record and the four frame values.
py::dict engine_arguments(const py::dict& d) {
  // A missing record falls back to the default configuration, but each of the four frame values is
  // required. from_dict insists on the record as well, before it gets here.
  py::object record = d.contains("engine_config") ? py::object(d["engine_config"]) : uses().config();
  py::dict kwargs;
  kwargs["engine_config"] = record;
  for (const char* key : kFrameKeys) {
    kwargs[key] = uses().frame_value.attr("from_config")(core::required_key(d, key));
  }
  return kwargs;
}

py::object from_config(py::object cls, py::object d_in) {
  return own().engine(**engine_arguments(core::dict_arg(d_in, "d")));
}

// Every variable the engine of `kwargs` makes, as its constructor and build make them, taken from
// the stored weights before anything is made: a stored configuration that asks for more (a
// capacity its weights do not have) is refused before it allocates.  Sizes the constructor
// refuses are left to it.
void take_engine(core::StoredWeights& stored, const py::dict& kwargs) {
  const Frame id = frame_of(kwargs["df_value_id"], "df_value_id");
  const Frame constant = frame_of(kwargs["df_value_const"], "df_value_const");
  const Frame series = frame_of(kwargs["df_value_kelm_ric"], "df_value_kelm_ric");
  const Frame exog = frame_of(kwargs["df_value_exog"], "df_value_exog");
  const EngineSizes s = sizes_of(kwargs["engine_config"]);
  const int64_t L = s.latent_size, H = s.capacity;
  // A size below 1 ends the check without an error, leaving the message to the constructor. With
  // the upper bound of 2^40, the largest factor used below, 4 * units, stays at 2^42, far inside
  // int64.
  for (int64_t size : {L, H, s.id_capacity, s.num_id_layers, s.num_time_layers}) {
    if (size < 1) return;
    // No stored weight has a side this long (and the products below must not overflow).
    if (size > (int64_t{1} << 40)) {
      core::raise_value_error(core::format("The model file's entry 'engine' does not fit its weights: its "
                                           "configuration asks for a size of %lld.", static_cast<long long>(size)));
    }
  }
  // The inference recurrence is two layers of H / 2 units. A capacity of 65 would give 32 + 32 =
  // 64, not 65, so an odd one has no matching shapes to look for and is left to the constructor.
  if (H % 2 != 0) return;
  // Takes the weights of a stack of dense layers with two output heads. With in 10, capacity 64,
  // out 8 and two layers it takes 10x64 and 64x64, then 64x8 twice. The heads start from
  // `capacity`, which is right because the loop above has ensured at least one layer.
  auto gaussian = [&](int64_t in, int64_t out, int64_t capacity, int64_t layers, const std::string& part) {
    int64_t previous = in;
    for (int64_t k = 0; k < layers; ++k, previous = capacity) stored.take_dense(previous, capacity, false, part);
    stored.take_dense(capacity, out, false, part);  // the mean
    stored.take_dense(capacity, out, false, part);  // the deviation
  };
  // The Keras layout of an LSTM: input kernel, recurrent kernel and bias, each with the four gates
  // side by side. With 32 units the shapes are {in, 128}, {32, 128} and {128}.
  auto lstm = [&](int64_t in, int64_t units, const std::string& part) {
    stored.take({in, 4 * units}, part);
    stored.take({units, 4 * units}, part);
    stored.take({4 * units}, part);
  };
  // Two separate networks of the same shape, `initial_network` and `initial_network2`.
  stored.take_dense(L, H, false, "initial network");
  stored.take_dense(L, H, false, "initial network");
  gaussian(id.input_size() + constant.input_size(), L, s.id_capacity, s.num_id_layers, "identifier encoder");
  // The identifier emission: residual blocks L -> H and H -> H of two dense layers each.
  stored.take_dense(L, L, false, "identifier emission");
  stored.take_dense(L, H, false, "identifier emission");
  // A residual block adds its input to its output, which needs a projection only when the widths
  // differ. With L 8 and H 64 the first block has an extra 8x64 matrix without bias; the second
  // goes from 64 to 64 and needs none.
  if (L != H) stored.take({L, H}, "identifier emission");
  stored.take_dense(H, H, false, "identifier emission");
  stored.take_dense(H, H, false, "identifier emission");
  stored.take_dense(H, constant.output_size(), false, "identifier projection");
  gaussian(L, series.output_size(), H, 1, "emission network");
  gaussian(H, L, H, s.num_time_layers, "transition network");
  gaussian(H, L, H, s.num_time_layers, "inference network");
  // Input width of one step of the transition recurrence; the inference layers take H values more.
  // With 5 series inputs, L 8, 3 exogenous inputs and H 64, the transition layer takes 16 inputs,
  // and each inference layer takes 80 inputs and has 32 units.
  const int64_t width = series.input_size() + L + exog.input_size();
  lstm(width, H, "transition recurrence");
  lstm(width + H, H / 2, "inference recurrence");
  lstm(width + H, H / 2, "inference recurrence");
}

// Rebuilds a stored engine in a fixed order: match the configuration against the weights,
// construct, build, then load the weights.
py::object from_dict(py::object cls, py::object d_in) {
  stored::check_sequence_engine(stored::restored_entry(d_in, "engine"));
  py::dict d = core::dict_arg(d_in, "d");
  py::object config = core::required_key(d, "config");
  py::dict stored_config = core::dict_arg(config, "d");
  py::object weights = core::required_key(d, "weights");
  core::StoredWeights stored(weights);
  // The frame values' weights are taken from the raw configuration first, because engine_arguments
  // below already constructs those values and so allocates for them.
  for (const char* key : kFrameKeys) stored.take_values(core::required_key(stored_config, key));
  py::object record = core::required_key(stored_config, "engine_config");  // from_config has a default
  py::dict kwargs = engine_arguments(stored_config);
  take_engine(stored, kwargs);
  py::object engine = own().engine(**kwargs);
  py::list shape;
  shape.append(record.attr("batch_size"));
  shape.append(record.attr("max_time_steps"));
  shape.append(py::none());
  // The recurrent layers get their variables only here, so the weights cannot be set before. The
  // shape comes from the stored record, of which build reads just the batch size.
  engine.attr("build")(shape);
  core::set_stored_weights(engine, weights);
  return engine;
}

}  // namespace

PYBIND11_MODULE(velmor, m) {
  // Must come first: pybind11 needs the base class registered before the class below can derive
  // from it, and a failed import then shows when this module is imported, not in a later call.
  uses();

  // The dynamic attributes give each instance a dictionary, where the entries from make_engine,
  // `bs` and `_jit_compile` are kept.
  py::class_<DeepStateImpl, GenerativeImpl, std::shared_ptr<DeepStateImpl>> cls(
      m, "DeepStateSpaceModel", py::dynamic_attr(), py::multiple_inheritance(), kDoc);
  own().engine = cls;
  nn::def_native_init<DeepStateImpl>(cls, engine_params(), make_engine);
  cls.def("build", build, py::arg("input_shape"))
      .def("get_initial_state", get_initial_state, py::arg("input_dict"))
      .def("sample_id", sample_id, py::arg("bs") = 1,
           "Samples an ID from the normal gaussian approximation of the encoded IDs.")
      .def("loss_func", loss_func, py::arg("input_dict"))
      .def("transition_loop", transition_loop, py::arg("n"), py::arg("z_id"), py::arg("x_exog") = py::none(),
           py::arg("x_kelm_ric") = py::none(), py::arg("association_rules") = py::none(),
           py::arg("x_overwrite") = py::none(), py::arg("mask") = py::none(), py::arg("impute") = false)
      .def("train_step", train_step, py::arg("data"))
      .def("synthesize_batch", synthesize_batch, py::arg("n"), py::arg("z_id"), py::arg("x_exog") = py::none(),
           py::arg("x_kelm_ric") = py::none(), py::arg("x_overwrite") = py::none(), py::arg("mask") = py::none(),
           py::arg("impute") = false, py::arg("association_rules") = py::none())
      .def_static("diagonal_normal_kl_divergence", kl_divergence, py::arg("mu_1"), py::arg("stddev_1"),
                  py::arg("mu_2"), py::arg("stddev_2"))
      .def("get_trainable_variables",
           [](py::object self) {
             // Read anew on every call, so the stored attribute follows the engine's variables as
             // they are now rather than as they were at construction.
             self.attr("_trainable_variables") = self.attr("trainable_variables");
             return self.attr("_trainable_variables");
           })
      .def_property_readonly("regularization_losses",
                             [](DeepStateImpl& e) { return nn::tensor_list(e.regularization_losses()); })
      .def_property_readonly("built", &DeepStateImpl::built)
      .def_property_readonly("transition_rnn",
                             [](DeepStateImpl& e) { return recurrent_variables(e.transition_rnn.is_empty() ? nullptr : e.transition_rnn.get()); })
      .def_property_readonly("inference_rnn",
                             [](DeepStateImpl& e) { return recurrent_variables(e.inference_rnn.is_empty() ? nullptr : e.inference_rnn.get()); })
      .def("compile", compile, py::arg("optimizer") = py::none(), py::arg("jit_compile") = py::none())
      .def("fit", fit, py::arg("x") = py::none(), py::arg("epochs") = 1, py::arg("verbose") = 1,
           py::arg("callbacks") = py::none(), py::arg("steps_per_epoch") = py::none())
      .def("get_config", get_config);
  // The base's synthesize (another parameter list, inside a name scope) is replaced, not overloaded.
  cls.attr("synthesize") = py::cpp_function(synthesize, py::name("synthesize"), py::is_method(cls), py::arg("n"),
                                            py::arg("z_id"), py::arg("x_exog"), py::arg("x_kelm_ric"),
                                            py::arg("x_overwrite"), py::arg("mask"), py::arg("impute"),
                                            py::arg("association_rules"));
  nn::def_classmethod(cls, "from_config", from_config, py::arg("d"));
  nn::def_classmethod(cls, "from_dict", from_dict, py::arg("d"));

  // ---- Identifier clustering ----
  def_cluster(m);
  // Placed last so that the class and what def_cluster adds are already in the module.
  core::describe_functions(m);
}

}  // namespace orvane::common::generative::velmor
