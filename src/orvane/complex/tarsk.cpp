// The tabular synthesizer, `TarskSynthesizer`: it splits the column models of a frame into shallow
// ones, sampled on their own, and deep ones, learned jointly by the variational engine after the
// frame transformer has turned them into numbers; it learns, synthesizes in batches, encodes rows
// into the latent space, and is stored as a model dictionary.  A Python-level class on the
// synthesizer base; the training stream it hands the engine is a native class.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/indicator.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/scope.h"
#include "core/stored.h"
#include "core/tensor.h"
#include "orvane/common/synthesizer.h"
#include "orvane/complex/dataset.h"

namespace orvane::complex::tarsk {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kModule = "orvane.complex.tarsk";
constexpr const char* kName = "synthesizer";
constexpr const char* kMinVersion = "2.8";
constexpr int64_t kStepsPerEpoch = 50;
constexpr int64_t kOpenEndedEpochs = 400;
constexpr double kMinDelta = 1e-4;
constexpr int64_t kPatience = 10;
constexpr int64_t kPlateauPatience = 5;
constexpr double kPlateauFactor = 0.5;

constexpr const char* kNotFinished =
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to improve modelling "
    "performance.";
constexpr const char* kRulesIgnored =
    "Association rules are requested for the following columns that are not learned by the deep engine: {}, "
    "associations are currently only supported for columns modelled by the deep engine. These will be ignored.";
constexpr const char* kNumRows = "Given 'num_rows' must be greater than zero, given '{}'.";
constexpr const char* kOldVersion = "Attemped to load model with version: {}. Required: >= {}";
constexpr const char* kVersionDoc = "Raised when an incompaitble TarskSynthesizer is imported from disk";
constexpr const char* kNotExtracted =
    "The metadata of the data-frame model was never extracted: extract it from a frame (MetaExtractor.extract "
    "or DataFrameMeta.extract) before the synthesizer splits its column models.";
constexpr const char* kNoRows =
    "The metadata of the data-frame model was extracted from a frame without rows: there is nothing to learn.";
constexpr const char* kEmptyFrame = "The training frame holds no rows: there is nothing to learn from.";

// The classes and functions of other modules the synthesizer uses, looked up when it loads.  The
// engine is read from its package at every use (TarskEngine of orvane.common.generative).
struct Uses {
  py::object torch = py::module_::import("torch");
  py::object numpy = py::module_::import("numpy");
  py::object pandas = py::module_::import("pandas");
  py::object builtins = py::module_::import("builtins");
  py::object dataclasses = py::module_::import("dataclasses");
  py::object version = py::module_::import("packaging.version").attr("Version");
  py::object synthesizer = core::lookup_class("orvane.common.synthesizer", "Synthesizer");
  py::object set_step = core::lookup_class("orvane.common.summary", "set_step");
  py::object model_binary = core::lookup_class("orvane.common.yarrel", "ModelBinary");
  py::object frame_meta = core::lookup_class("orvane.metadata.norrit", "DataFrameMeta");
  py::object meta_extractor = core::lookup_class("orvane.metadata.factory", "MetaExtractor");
  py::object not_extracted = core::lookup_class("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object association = core::lookup_class("orvane.metadata.rules.association", "Association");
  py::object config = core::lookup_class("orvane.config", "TarskConfig");
  py::object model_factory = core::lookup_class("orvane.model.factory", "ModelFactory");
  py::object warn_not_learned = core::lookup_class("orvane.model.factory", "_warn_columns_not_learned");
  py::object frame_model = core::lookup_class("orvane.model.throssel", "DataFrameModel");
  py::object continuous_model = core::lookup_class("orvane.model.base", "ContinuousModel");
  py::object discrete_model = core::lookup_class("orvane.model.base", "DiscreteModel");
  py::object enumeration = core::lookup_class("orvane.model.models.enumeration", "Enumeration");
  py::object formatted = core::lookup_class("orvane.model.models.string", "FormattedStringModel");
  py::object bank = core::lookup_class("orvane.model.models.bank", "BankModel");
  py::object address = core::lookup_class("orvane.model.models.address", "AddressModel");
  py::object person = core::lookup_class("orvane.model.models.person", "PersonModel");
  py::object gender = core::lookup_class("orvane.model.models.person", "GenderModel");
  py::object country = core::lookup_class("orvane.model.models.person", "CountryModel");
  py::object value_extractor = core::lookup_class("orvane.complex.value_extractor", "ValueExtractor");
  py::object categorical_value = core::lookup_class("orvane.common.values.categorical", "CategoricalValue");
  py::object frame_transformer = core::lookup_class("orvane.transformer.lomber", "DataFrameTransformer");
  py::object module_registry = core::lookup_class("orvane.common.module", "module_registry");
  py::object optimizers = core::lookup_class("orvane.common.optimizers.optimizers", "Optimizers");
  py::object simple_manager = core::lookup_class("orvane.common.quillan.quillan", "SimpleManager");
  py::object learning_manager = core::lookup_class("orvane.common.quillan.quillan", "LearningManager");
  py::object plateau = core::lookup_class("orvane.common.quillan.quillan", "ReduceLROnPlateau");
  py::object privacy_callback = core::lookup_class("orvane.common.yevran", "DifferentialPrivacyCallback");
};
const Uses& uses() {
  static const Uses* loaded = new Uses();
  return *loaded;
}

// The module's own classes, filled when they are finished.
struct Own {
  py::object synthesizer;
  py::object incompatible;
  py::object stream;
};
Own& own = *new Own;

py::object engine_class() { return py::module_::import("orvane.common.generative").attr("TarskEngine"); }

py::object logger() { return py::module_::import("logging").attr("getLogger")(kModule); }

bool truth(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

py::object floordiv(py::handle a, py::handle b) {
  PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// "Nothing to learn": the deep value takes no input and the deep model holds no column model.
bool nothing_to_learn(py::handle self) {
  py::object width = self.attr("_engine").attr("df_value").attr("learned_input_size")();
  return width.equal(py::int_(0)) && py::len(self.attr("_df_model_deep")) == 0;
}

// --- construction --------------------------------------------------------------------------------

void check_list(py::handle value, const char* name) { core::check_arg(value, name, PyType::List, /*none_ok=*/true); }

// The optimiser the engine is compiled with: the private one under differential privacy (it
// clips per microbatch, so the gradient clip of the configuration does not apply), else the
// ordinary one with the configuration's clip.
py::object make_optimizer(py::handle self) {
  const Uses& u = uses();
  py::object config = self.attr("config");
  if (truth(self.attr("_yevran"))) {
    py::object cls = u.optimizers.attr("optimizer_privacy")(config.attr("optimizer"));
    return cls(py::arg("name") = "optimizer", py::arg("learning_rate") = config.attr("learning_rate"),
               py::arg("noise_multiplier") = config.attr("noise_multiplier"),
               py::arg("num_microbatches") = config.attr("num_microbatches"),
               py::arg("l2_norm_clip") = config.attr("l2_norm_clip"));
  }
  py::object cls = u.optimizers.attr("optimizer")(config.attr("optimizer"));
  return cls(py::arg("name") = "optimizer", py::arg("learning_rate") = config.attr("learning_rate"),
             py::arg("clipnorm") = config.attr("clip_gradients"));
}

// The keywords of both networks; the decoder's differ in name and input width only.
py::dict network_kwargs(py::handle config) {
  py::dict kw;
  kw["name"] = "encoder";
  kw["input_size"] = config.attr("capacity");
  kw["depths"] = config.attr("residual_depths");
  const bool layers = truth(config.attr("num_layers"));
  if (layers) {
    py::list sizes;
    int64_t n = py::int_(config.attr("num_layers")).cast<int64_t>();
    for (int64_t i = 0; i < n; ++i) sizes.append(config.attr("capacity"));
    kw["layer_sizes"] = sizes;
  } else {
    kw["layer_sizes"] = py::none();
  }
  kw["output_size"] = layers ? py::object(py::none()) : py::object(config.attr("capacity"));
  kw["activation"] = config.attr("activation");
  kw["zolder"] = config.attr("zolder");
  py::dict kept;
  for (auto [key, value] : kw) {
    if (!value.is_none()) kept[key] = value;
  }
  return kept;
}

void init_engine(py::object self, const Bound& a) {
  const Uses& u = uses();
  check_list(a["type_overrides"], "type_overrides");
  py::object config = self.attr("config");
  // Encodings bind the summary step when they are built: the engine built here takes this
  // synthesizer's counter, whichever synthesizer was constructed last.
  u.set_step(self.attr("_global_step"));
  py::object factory = u.model_factory(py::arg("config") = config.attr("model_builder_config"));
  self.attr("df_meta") = a["df_meta"];
  self.attr("_df_model") = factory(a["df_meta"], py::arg("type_overrides") = a["type_overrides"]);
  py::tuple parts = self.attr("_split_df_model")(self.attr("_df_model"));
  self.attr("_df_model_shallow") = parts[0];
  self.attr("_df_model_deep") = parts[1];
  py::object df_value = u.value_extractor.attr("extract")(py::arg("df_model") = parts[1],
                                                           py::arg("config") = config.attr("value_factory_config"));
  self.attr("_df_transformer") =
      u.frame_transformer.attr("from_meta")(parts[1], py::arg("config") = config.attr("meta_transformer_config"));
  py::dict kw = network_kwargs(config);
  py::object network = u.module_registry[config.attr("network")];
  py::object encoder = network(**kw);
  kw["name"] = "decoder";
  kw["input_size"] = config.attr("latent_size");
  py::object decoder = network(**kw);
  self.attr("optimizer") = make_optimizer(self);
  self.attr("_engine") = engine_class()(py::arg("name") = "vae", py::arg("df_value") = df_value,
                                        py::arg("encoder") = encoder, py::arg("decoder") = decoder);
}

void synthesizer_init(py::object self, const Bound& a) {
  check_list(a["type_overrides"], "type_overrides");
  a.super().attr("__init__")(py::arg("name") = kName);
  py::object config = truth(a["config"]) ? a["config"] : uses().config();
  self.attr("config") = config;
  self.attr("type_overrides") = a["type_overrides"];
  // The caller's record is never written to: under differential privacy the private optimiser
  // takes no gradient clip, so the clip is simply not read.
  const bool private_training = truth(config.attr("yevran"));
  self.attr("_yevran") = py::bool_(private_training);
  self.attr("_privacy_config") = private_training ? py::object(config.attr("privacy_config")) : py::none();
  self.attr("_train_rows") = py::none();
  self.attr("_init_engine")(a["df_meta"], a["type_overrides"]);
  self.attr("_losses") = py::dict();
  self.attr("_steps_per_epoch") = py::none();
}

py::object synthesizer_repr(py::object self) {
  return py::str("TarskSynthesizer(df_meta={}, type_overrides={})")
      .format(py::repr(self.attr("df_meta")), py::str(self.attr("type_overrides")));
}

py::object from_df(py::object cls, const Bound& a) {
  check_list(a["annotations"], "annotations");
  check_list(a["model_overrides"], "model_overrides");
  py::object meta = uses().meta_extractor.attr("extract")(a["df"], py::arg("annotations") = a["annotations"]);
  return cls(py::arg("df_meta") = meta, py::arg("config") = a["config"],
             py::arg("type_overrides") = a["model_overrides"]);
}

// --- the split of the column models ---------------------------------------------------------------

// A model the rules place in no part would be silently left out until synthesis failed on its
// column: it is refused when the synthesizer is built.
[[noreturn]] void refuse_unplaced(py::handle model) {
  core::raise(PyExc_TypeError,
              py::str("The column model {} of {!r} is neither a continuous nor a discrete model: the "
                      "synthesizer can neither learn nor sample it.")
                  .format(py::type::handle_of(model).attr("__name__"), model.attr("name")));
}

void place_address(py::handle model, py::list& shallow, py::list& deep) {
  shallow.append(model);
  try {
    py::object postcode = model.attr("postcode_model");
    if (truth(postcode) && py::len(postcode.attr("categories")) > 0) deep.append(postcode);
  } catch (py::error_already_set& e) {
    if (!e.matches(uses().not_extracted)) throw;
  }
}

void place(py::handle model, double root, py::list& shallow, py::list& deep) {
  const Uses& u = uses();
  if (py::isinstance(model, u.enumeration)) {
    shallow.append(model);
  } else if (py::isinstance(model, u.continuous_model)) {
    deep.append(model);
  } else if (py::isinstance(model, u.bank) || py::isinstance(model, u.formatted)) {
    shallow.append(model);
  } else if (py::isinstance(model, u.person)) {
    py::object gender = model.attr("hidden_model_gender");
    if (py::isinstance(gender, u.gender)) deep.append(gender);
    py::object country = model.attr("hidden_model_country");
    if (py::isinstance(country, u.country)) deep.append(country);
    shallow.append(model);
  } else if (py::isinstance(model, u.address)) {
    place_address(model, shallow, deep);
  } else if (py::isinstance(model, u.discrete_model)) {
    const double categories = static_cast<double>(py::len(model.attr("categories")));
    (categories > root ? shallow : deep).append(model);
  } else {
    refuse_unplaced(model);
  }
}

py::object fill_part(const char* name, const py::list& models, py::handle annotations) {
  const Uses& u = uses();
  py::object part = u.frame_model(py::arg("meta") = u.frame_meta(py::arg("name") = name));
  py::dict by_name;
  py::list names;
  for (py::handle model : models) {
    py::object key = model.attr("name");
    by_name[key] = model;
    if (annotations.contains(key)) names.append(key);
  }
  part.attr("update")(by_name);
  part.attr("meta").attr("annotations") = names;
  return part;
}

py::tuple split_df_model(const Bound& a) {
  py::object df_model = a["df_model"];
  py::object rows = df_model.attr("num_rows");
  // Checked whatever the interpreter's assertion mode: an unextracted metadata would otherwise
  // fail later with an error that says nothing of the cause.
  if (rows.is_none()) core::raise(uses().not_extracted, kNotExtracted);
  if (!truth(rows)) core::raise_value_error(kNoRows);
  const double root = std::sqrt(py::float_(rows).cast<double>());
  py::list shallow, deep;
  for (py::handle model : df_model.attr("values")()) place(model, root, shallow, deep);
  py::object annotations = py::list(df_model.attr("meta").attr("annotations"));
  return py::make_tuple(fill_part("shallow_models", shallow, annotations), fill_part("deep_models", deep, annotations));
}

// --- feeds and losses -----------------------------------------------------------------------------

py::object column_tensor(py::handle df, py::handle name, py::handle dtype) {
  const Uses& u = uses();
  py::object values = u.numpy.attr("asarray")(df.attr("__getitem__")(name).attr("to_numpy")());
  return u.torch.attr("tensor")(values, py::arg("dtype") = dtype).attr("unsqueeze")(1);
}

py::dict data_feed_dict(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::dict feed;
  for (py::handle value : self.attr("_engine").attr("df_value").attr("values")()) {
    feed[value.attr("name")] = column_tensor(df, value.attr("name"), value.attr("_dtype"));
    py::object children = py::getattr(value, "child_values", py::none());
    if (children.is_none()) continue;
    for (py::handle child : children) feed[child.attr("name")] = column_tensor(df, child.attr("name"), child.attr("_dtype"));
  }
  return feed;
}

py::object get_losses(py::object self, const Bound& a) {
  core::check_arg(a["data"], "data", PyType::Dict, /*none_ok=*/true);
  py::object result = a["data"].is_none() ? self.attr("_losses")
                                          : self.attr("_engine").attr("ml_full").attr("compute_loss")(a["data"]);
  core::check_result(result, PyType::Dict, /*none_ok=*/true);
  return result;
}

py::object epsilon(py::object self) {
  if (!truth(self.attr("_yevran"))) return py::none();
  py::object value = py::getattr(self.attr("_engine"), "epsilon", py::none());
  core::check_result(value, PyType::Float, /*none_ok=*/true);
  return value;
}

// --- training ---------------------------------------------------------------------------------------

py::object calculate_epochs(const Bound& a) {
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int);
  core::check_arg(a["steps_per_epoch"], "steps_per_epoch", PyType::Int);
  py::object steps = a["steps_per_epoch"];
  py::object result = floordiv(a["num_iterations"] + steps - py::int_(1), steps);
  core::check_result(result, PyType::Int);
  return result;
}

py::object n_training_epochs(py::object self) {
  py::object steps = self.attr("_steps_per_epoch");
  if (steps.is_none()) return py::none();
  const double done = py::float_(py::int_(self.attr("_engine").attr("optimizer").attr("iterations"))).cast<double>();
  py::object result = py::int_(static_cast<int64_t>(std::trunc(done / py::float_(steps).cast<double>())));
  core::check_result(result, PyType::Int, /*none_ok=*/true);
  return result;
}

void learn(py::object self, const Bound& a) {
  common::synthesizer::check_num_iterations(a["num_iterations"]);
  check_list(a["callbacks"], "callbacks");
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  py::object df_train = a["df_train"];
  if (pd::length(df_train) == 0) core::raise_value_error(kEmptyFrame);
  py::object df_train_pre = self.attr("preprocess_df")(df_train);
  uses().warn_not_learned(self.attr("_df_model"), self.attr("_df_model_shallow"), df_train);
  py::object data = self.attr("create_tf_dataset")(df_train_pre);
  if (data.is_none()) return;
  self.attr("_steps_per_epoch") = py::int_(kStepsPerEpoch);
  py::object epochs = py::none();
  if (!a["num_iterations"].is_none()) {
    epochs = self.attr("_calculate_epochs_from_iterations")(py::arg("num_iterations") = a["num_iterations"],
                                                            py::arg("steps_per_epoch") = kStepsPerEpoch);
  }
  // The privacy spend of this run is counted over the rows it trains on.
  self.attr("_train_rows") = py::int_(pd::length(df_train_pre));
  self.attr("fit_engine")(data, py::arg("epochs") = epochs, py::arg("steps_per_epoch") = kStepsPerEpoch,
                          py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
}

py::object preprocess_df(py::object self, const Bound& a) {
  self.attr("_shallow_fit")(a["df_train"]);
  py::object df_train_pre = self.attr("_fit_transform_df")(a["df_train"]);
  self.attr("_build_engine")(df_train_pre);
  return df_train_pre;
}

void shallow_fit(py::object self, const Bound& a) {
  py::object meta = self.attr("df_meta");
  if (meta.attr("num_rows").is_none()) meta.attr("extract")(a["df_train"]);
  self.attr("_df_model_shallow").attr("fit")(py::arg("df") = a["df_train"]);
}

py::object fit_transform_df(py::object self, const Bound& a) {
  py::object transformer = self.attr("_df_transformer");
  transformer.attr("fit")(a["df_train"]);
  py::object df = transformer.attr("transform")(a["df_train"]);
  return df.attr("loc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                           py::list(transformer.attr("out_columns"))));
}

// Each categorical value's frequencies are the shares of its codes among the column's present
// cells.  A code beyond the value's categories (a training frame with categories the metadata
// did not see) has no entry: it is reported rather than dropped without a word.
void set_frequencies(py::handle value, py::handle df) {
  py::object name = value.attr("name");
  py::object shares = df.attr("__getitem__")(name).attr("value_counts")(py::arg("normalize") = true);
  const int64_t n = py::int_(value.attr("num_categories_with_nan")).cast<int64_t>();
  py::list frequencies;
  for (int64_t code = 0; code < n; ++code) {
    py::object share = shares.attr("get")(py::int_(code), 0.0);
    frequencies.append(py::float_(share));
  }
  py::object codes = shares.attr("index");
  py::object outside = codes.attr("__getitem__")(codes.attr("__lt__")(0).attr("__or__")(codes.attr("__ge__")(n)));
  if (py::len(outside) > 0) {
    core::warn(py::str("Column {!r} of the training frame holds codes outside the {} codes of its learned value "
                       "(0 to {}): {!r}; their rows are left out of the category frequencies.")
                   .format(name, n, n - 1, py::list(outside.attr("tolist")()))
                   .cast<std::string>());
  }
  value.attr("frequencies") = frequencies;
}

void build_engine(py::object self, const Bound& a) {
  if (nothing_to_learn(self)) return;
  py::object engine = self.attr("_engine");
  engine.attr("compile")(py::arg("optimizer") = self.attr("optimizer"),
                         py::arg("jit_compile") = self.attr("config").attr("jit_compile"));
  core::NameScope scope("categorical_frequencies");
  for (py::handle value : engine.attr("df_value").attr("values")()) {
    if (py::isinstance(value, uses().categorical_value)) set_frequencies(value, a["df_train_pre"]);
  }
}

py::object create_dataset(py::object self, const Bound& a) {
  core::check_arg(a["shuffle_buffer"], "shuffle_buffer", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["prefetch_buffer_size"], "prefetch_buffer_size", PyType::Int);
  if (nothing_to_learn(self)) return py::none();
  py::object df = a["df_train_pre"];
  py::object config = self.attr("config");
  py::int_ rows(pd::length(df));
  py::object buffer = config.attr("buffer_size").is_none() ? py::object(rows) : py::object(config.attr("buffer_size"));
  buffer = uses().builtins.attr("min")(buffer, rows);
  py::object shuffle = a["shuffle_buffer"];
  if (shuffle.is_none()) {
    core::check_result(buffer, PyType::Int);
    shuffle = buffer;
  }
  core::check_arg(config.attr("batch_size"), "batch_size", PyType::Int);
  core::NameScope scope("dataset");
  py::dict columns;
  for (py::handle name : df.attr("columns")) {
    columns[name] = uses().torch.attr("as_tensor")(uses().numpy.attr("ascontiguousarray")(
        df.attr("__getitem__")(name).attr("to_numpy")()));
  }
  return own.stream(columns, shuffle, config.attr("batch_size"), a["prefetch_buffer_size"]);
}

py::list create_callbacks(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  py::object config = self.attr("config");
  py::list callbacks;
  if (truth(self.attr("_yevran"))) {
    py::object privacy = self.attr("_privacy_config");
    py::object rows = self.attr("_train_rows");
    if (rows.is_none()) rows = self.attr("df_meta").attr("num_rows");
    callbacks.append(u.privacy_callback(
        py::arg("epsilon") = privacy.attr("epsilon"), py::arg("noise_multiplier") = privacy.attr("noise_multiplier"),
        py::arg("delta") = privacy.attr("delta"), py::arg("batch_size") = config.attr("batch_size"),
        py::arg("data_size") = rows, py::arg("verbose") = a["verbose"]));
  }
  if (!a["num_iterations"].is_none()) {
    callbacks.append(u.simple_manager("total_loss", py::arg("steps") = a["num_iterations"], py::arg("verbose") = a["verbose"]));
  } else {
    callbacks.append(u.learning_manager("total_loss", kMinDelta, py::arg("patience") = kPatience,
                                        py::arg("verbose") = a["verbose"]));
    callbacks.append(u.plateau("total_loss", py::arg("factor") = kPlateauFactor, py::arg("patience") = kPlateauPatience));
  }
  return callbacks;
}

int64_t optimizer_steps(py::handle self) { return py::int_(self.attr("optimizer").attr("iterations")).cast<int64_t>(); }

void fit_engine(py::object self, const Bound& a) {
  core::check_arg(a["epochs"], "epochs", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["steps_per_epoch"], "steps_per_epoch", PyType::Int);
  check_list(a["callbacks"], "callbacks");
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  if (nothing_to_learn(self)) return;
  py::object verbose = a["verbose"];
  py::object fit_verbose = py::int_(0);
  if (verbose < py::int_(0)) {
    fit_verbose = -verbose;
    verbose = py::int_(0);
  }
  py::object steps = a["steps_per_epoch"];
  py::object epochs = a["epochs"];
  py::object num_iterations = epochs.is_none() ? py::object(py::none()) : py::object(epochs * steps);
  // The caller's list stays as it was: the run gets a list of its own.
  py::list callbacks = a["callbacks"].is_none() ? py::list() : py::list(uses().builtins.attr("list")(a["callbacks"]));
  for (py::handle callback : py::list(self.attr("create_callbacks")(py::arg("num_iterations") = num_iterations,
                                                                    py::arg("verbose") = verbose))) {
    callbacks.append(callback);
  }
  if (epochs.is_none()) epochs = py::int_(kOpenEndedEpochs);
  const int64_t before = optimizer_steps(self);
  self.attr("_engine").attr("fit")(a["data"], py::arg("steps_per_epoch") = steps, py::arg("epochs") = epochs,
                                   py::arg("callbacks") = callbacks, py::arg("verbose") = fit_verbose);
  // The run used every step it was given: the count of this run, not of the optimiser's life.
  if (num_iterations.is_none() && py::int_(optimizer_steps(self) - before).equal(epochs * steps)) {
    core::warn(kNotFinished);
  }
}

// --- synthesis ------------------------------------------------------------------------------------

void report(py::handle callback, py::object percent) {
  if (!callback.is_none()) callback(percent);
}

bool learned(py::handle df_value, py::handle name) { return df_value.attr("__contains__")(name).cast<bool>(); }

// A rule's mask has one axis position per category of the column's metadata, while a column with
// missing values learns them as one category more, the last one (its transformer declares that
// code as the column's missing values).  For such a column the engine is given a copy of the
// rule whose axis holds a last slot for missing values, allowing a missing value with every
// combination of the other columns that the mask allows with some category of this one: the
// mask forbids nothing more among present values, and the missing values keep their share.
py::object with_missing_slots(py::handle rule, py::handle df_value, const py::dict& declared) {
  const Uses& u = uses();
  py::object mask = rule.attr("binding_mask");
  py::object names = rule.attr("associations");
  if (mask.is_none() || names.is_none()) return py::reinterpret_borrow<py::object>(rule);
  py::object np = pd::numpy();
  mask = np.attr("asarray")(mask);
  bool extended = false;
  int64_t axis = 0;
  for (py::handle name : names) {
    if (axis >= py::len(mask.attr("shape"))) break;  // a mask of another shape: the engine says so
    py::object value = df_value.attr("__getitem__")(name);
    const int64_t positions = mask.attr("shape")[py::int_(axis)].cast<int64_t>();
    py::object output = declared.attr("get")(name);
    const bool missing_code = !output.is_none() && py::object(output.attr("missing_of")).equal(name);
    if (missing_code && py::isinstance(value, u.categorical_value) &&
        py::int_(value.attr("num_categories")).cast<int64_t>() == positions + 1) {
      py::object slot = mask.attr("any")(py::arg("axis") = axis, py::arg("keepdims") = true).attr("astype")(mask.attr("dtype"));
      mask = np.attr("concatenate")(py::make_tuple(mask, slot), py::arg("axis") = axis);
      extended = true;
    }
    ++axis;
  }
  if (!extended) return py::reinterpret_borrow<py::object>(rule);
  return u.association(py::arg("associations") = names, py::arg("nan_associations") = rule.attr("nan_associations"),
                       py::arg("binding_mask") = mask);
}

// A rule reaches the engine only when every column it binds, and every missing-value indicator
// it binds, is learned there: a rule over a column the engine does not produce cannot be drawn
// jointly.  The others are named in one warning.
py::list engine_rules(py::handle df_value, py::handle rules, py::handle outputs) {
  py::dict declared;
  for (py::handle output : py::iter(outputs)) declared[output.attr("name")] = output;
  py::list kept, left_out;
  for (py::handle rule : rules) {
    bool all = true;
    py::object names = rule.attr("associations");
    if (!names.is_none()) {
      for (py::handle name : names) all = all && learned(df_value, name);
    }
    py::object nans = rule.attr("nan_associations");
    if (!nans.is_none()) {
      for (py::handle name : nans) all = all && learned(df_value, core::nan_indicator(name));
    }
    if (all) {
      kept.append(with_missing_slots(rule, df_value, declared));
    } else if (!names.is_none()) {
      for (py::handle name : names) left_out.append(name);
    }
  }
  if (py::len(kept) != py::len(rules)) {
    logger().attr("warning")(py::str(kRulesIgnored).format(py::repr(left_out)));
  }
  return kept;
}

py::object engine_call(py::handle engine, int64_t n, py::handle rules) {
  const Uses& u = uses();
  py::object count = u.torch.attr("tensor")(n, py::arg("dtype") = u.torch.attr("int64"));
  return engine.attr("synthesize")(count, py::arg("association_rules") = rules);
}

// A column of the engine as a one-dimensional NumPy array (a tensor's own buffer, no copy).
py::object flat_array(py::handle values) {
  const Uses& u = uses();
  py::object array = py::isinstance(values, u.torch.attr("Tensor"))
                         ? py::object(values.attr("detach")().attr("cpu")().attr("numpy")())
                         : py::object(u.numpy.attr("asarray")(values));
  return array.attr("reshape")(-1);
}

// The deep columns of `num_rows` rows, in one engine call or in batches of `batch` rows (the
// remainder first), joined per column.
py::dict engine_output(py::handle self, int64_t num_rows, py::handle rules, py::handle callback) {
  const Uses& u = uses();
  py::object engine = self.attr("_engine");
  py::object batch = self.attr("config").attr("synthesis_batch_size");
  if (batch.is_none() || batch.cast<int64_t>() > num_rows) {
    py::dict out = engine_call(engine, num_rows, rules);
    report(callback, py::int_(98));
    return out;
  }
  const int64_t b = batch.cast<int64_t>();
  py::dict pieces;
  auto collect = [&](py::handle result) {
    if (result.is_none()) core::raise_assertion_error();
    for (auto [name, tensor] : py::dict(py::reinterpret_borrow<py::object>(result))) {
      if (!pieces.contains(name)) pieces[name] = py::list();
      pieces[name].attr("append")(tensor);
    }
  };
  if (num_rows % b > 0) collect(engine_call(engine, num_rows % b, rules));
  const int64_t n_batches = num_rows / b;
  for (int64_t k = 0; k < n_batches; ++k) {
    collect(engine_call(engine, b, rules));
    report(callback, u.builtins.attr("round")(py::float_(static_cast<double>(k + 1) * 98.0 / static_cast<double>(n_batches))));
  }
  // Joined by NumPy, one copy on the calling thread: a libtorch join of a large column opens a
  // parallel region per column, which a busy machine makes slower than the copy itself.
  py::dict out;
  for (auto [name, list] : pieces) {
    py::list arrays;
    for (py::handle values : list) arrays.append(flat_array(values));
    out[name] = u.numpy.attr("concatenate")(arrays);
  }
  return out;
}

// The engine's columns as a frame over their own buffers, one block per column: the frame
// transformer replaces every column, and a column of a shared block would be deleted from it by
// copying the block's other columns.
py::object to_frame(py::dict columns) {
  py::dict data;
  for (auto [name, values] : columns) data[name] = flat_array(values);
  return pd::frame(data, /*copy=*/false);
}

// The columns of the synthetic frame in the metadata's order, each from the shallow sample when
// it holds it, else from the deep part.  Every column is a new array of this call, so the frame
// takes them as they are, one block each; a frame of more columns than pandas lets pass before
// it warns that a frame is fragmented (on the caller's next insert) is copied into one block per
// dtype instead.  None when a name is repeated or found in neither part, or a part holds it
// twice: the caller then joins the parts as pandas does and reports what pandas reports.
py::object ordered_columns(py::handle deep, py::handle sampled, py::handle columns) {
  constexpr size_t kFragmentedBlocks = 100;
  py::dict data;
  for (py::handle name : columns) {
    if (data.contains(name)) return py::none();
    py::handle part = pd::has_column(sampled, name) ? sampled : deep;
    if (!pd::has_column(part, name)) return py::none();
    py::object column = pd::column(part, name);
    if (!pd::is_series(column)) return py::none();
    data[name] = column;
  }
  return pd::frame(data, /*copy=*/data.size() > kFragmentedBlocks);
}

void check_synthesis_batch(py::handle config) {
  py::object batch = config.attr("synthesis_batch_size");
  core::check_arg(batch, "synthesis_batch_size", PyType::Int, /*none_ok=*/true);
  if (!batch.is_none() && batch <= py::int_(0)) {
    core::raise(PyExc_ValueError,
                py::str("synthesis_batch_size must be a positive number of rows or None, not {!r}.").format(batch));
  }
}

py::object synthesize(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object num_rows = a["num_rows"];
  core::check_arg(num_rows, "num_rows", PyType::Int);
  py::object callback = a["progress_callback"];
  report(callback, py::int_(0));
  if (num_rows <= py::int_(0)) core::raise(PyExc_ValueError, py::str(kNumRows).format(num_rows));
  check_synthesis_batch(self.attr("config"));
  const int64_t n = num_rows.cast<int64_t>();
  py::object meta = self.attr("df_meta");
  py::list rules(meta.attr("associations"));
  if (py::len(rules) > 0) u.association.attr("_validate_association_rules")(rules);
  py::object columns = meta.attr("columns");
  if (columns.is_none()) core::raise_assertion_error();
  py::object range = u.builtins.attr("range")(num_rows);
  if (py::len(columns) == 0) return u.pandas.attr("DataFrame")(py::arg("index") = range);
  py::object df_value = self.attr("_engine").attr("df_value");
  py::object deep;
  if (df_value.attr("learned_output_size")() > py::int_(0)) {
    py::list kept_rules = engine_rules(df_value, rules, self.attr("_df_transformer").attr("outputs"));
    py::dict out = engine_output(self, n, kept_rules, callback);
    deep = self.attr("_df_transformer").attr("inverse_transform")(to_frame(out), py::arg("produce_nans") = a["produce_nans"],
                                                                   py::arg("inplace") = true);
  } else {
    deep = u.pandas.attr("DataFrame")(py::arg("index") = range);
  }
  py::object sampled = self.attr("_df_model_shallow").attr("sample")(
      py::arg("n") = num_rows, py::arg("produce_nans") = a["produce_nans"], py::arg("conditions") = deep);
  py::object result = ordered_columns(deep, sampled, columns);
  if (result.is_none()) {
    py::list overlap;
    for (py::handle name : deep.attr("columns")) {
      if (pd::has_column(sampled, name)) overlap.append(name);
    }
    if (py::len(overlap) > 0) deep = deep.attr("drop")(py::arg("columns") = overlap);
    py::object joined = u.pandas.attr("concat")(py::make_tuple(deep, sampled), py::arg("axis") = 1);
    result = joined.attr("__getitem__")(py::list(columns));
  }
  report(callback, py::int_(100));
  return result;
}

// --- latent encodings -------------------------------------------------------------------------------

// Python's unpacking of a result into two names, with its texts.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  py::list items(py::reinterpret_borrow<py::object>(result));
  const size_t n = items.size();
  if (n > 2) core::raise_value_error("too many values to unpack (expected 2)");
  if (n < 2) core::raise_value_error(core::format("not enough values to unpack (expected 2, got %zu)", n));
  return {items[0], items[1]};
}

py::object encode(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object copy = a["df_encode"].attr("copy")();
  py::object df = self.attr("_df_transformer").attr("transform")(py::arg("df") = copy, py::arg("inplace") = true);
  py::dict data = self.attr("_get_data_feed_dict")(df);
  auto [mean, stddev] = unpack_pair(self.attr("_engine").attr("encode")(py::arg("xs") = data));
  mean = u.torch.attr("as_tensor")(mean);
  stddev = u.torch.attr("as_tensor")(stddev);
  const int64_t rows = mean.attr("shape")[py::int_(0)].cast<int64_t>();
  const int64_t k = mean.attr("shape")[py::int_(-1)].cast<int64_t>();
  py::object latent = u.torch.attr("cat")(py::make_tuple(mean, stddev), py::arg("dim") = -1).attr("reshape")(rows, 2 * k);
  py::list names;
  for (const char* prefix : {"m_", "s_"}) {
    for (int64_t i = 0; i < k; ++i) names.append(py::str(prefix + std::to_string(i)));
  }
  return u.pandas.attr("DataFrame")(latent.attr("detach")().attr("numpy")(), py::arg("columns") = names);
}

py::object encode_deterministic(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object df_orig = a["df_encode"];
  py::object positional = df_orig.attr("reset_index")(py::arg("drop") = true);
  py::object transformed = self.attr("_df_transformer").attr("transform")(py::arg("df") = positional);
  py::dict data = self.attr("_get_data_feed_dict")(transformed);
  py::dict decoded = self.attr("_engine")(data, py::arg("deterministic") = true);
  py::object reconstructed = self.attr("_df_transformer").attr("inverse_transform")(
      to_frame(decoded), py::arg("produce_nans") = a["produce_nans"], py::arg("inplace") = true);
  py::list others;
  for (py::handle name : df_orig.attr("columns")) {
    if (!pd::has_column(reconstructed, name)) others.append(name);
  }
  py::object independent = positional.attr("__getitem__")(others);
  if (!truth(a["produce_nans"])) {
    py::object sampled = self.attr("_df_model_shallow").attr("sample")(
        py::arg("n") = pd::length(reconstructed), py::arg("produce_nans") = false, py::arg("conditions") = reconstructed);
    independent = independent.attr("fillna")(sampled.attr("__getitem__")(others));
  }
  py::object joined = u.pandas.attr("concat")(py::make_tuple(reconstructed, independent), py::arg("axis") = 1);
  py::object result = joined.attr("__getitem__")(py::list(self.attr("df_meta").attr("columns")));
  result.attr("index") = df_orig.attr("index").attr("copy")();
  return result;
}

// --- the model dictionary, export and import ----------------------------------------------------

py::dict get_variables(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::dict d = a.super().attr("_get_variables")();
  d["config"] = u.dataclasses.attr("asdict")(self.attr("config"));
  d["type_overrides"] = self.attr("type_overrides");
  d["yevran"] = self.attr("_yevran");
  d["privacy_config"] = self.attr("_privacy_config");
  d["epsilon"] = self.attr("epsilon");
  // The runs a private engine was trained with, so that a restored synthesizer counts its
  // later spend on top of them.
  d["privacy_ledger"] = py::getattr(self.attr("_engine"), "privacy_ledger", py::none());
  d["df_meta"] = self.attr("df_meta").attr("to_dict")();
  d["df_model"] = self.attr("_df_model").attr("to_dict")();
  d["df_model_shallow"] = self.attr("_df_model_shallow").attr("to_dict")();
  d["df_model_deep"] = self.attr("_df_model_deep").attr("to_dict")();
  d["df_transformer"] = self.attr("_df_transformer").attr("to_dict")();
  d["engine"] = self.attr("_engine").attr("to_dict")();
  core::check_result(d, PyType::Dict, /*none_ok=*/true);
  return d;
}

void set_variables(py::object self, const Bound& a) {
  core::check_arg(a["variables"], "variables", PyType::Dict);
  a.super().attr("_set_variables")(a["variables"]);
}

void export_model(py::object self, const Bound& a) {
  core::check_arg(a["title"], "title", PyType::Str);
  core::check_arg(a["description"], "description", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["author"], "author", PyType::Str, /*none_ok=*/true);
  a.super().attr("export_model")(a["fp"], py::arg("title") = a["title"], py::arg("description") = a["description"],
                                 py::arg("author") = a["author"]);
}

void check_compatibility(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  py::object stored = d.contains("version") ? py::object(d["version"]) : py::none();
  py::object minimum = cls.attr("_MIN_COMPATIBLE_VERSION");
  if (!stored.is_none() && !(uses().version(stored) < minimum)) return;
  core::raise(own.incompatible, py::str(kOldVersion).format(py::str(stored), py::str(minimum)));
}

py::object optional(const py::dict& d, const char* key, py::object fallback) {
  return d.contains(key) ? py::object(d[key]) : fallback;
}

py::object restored_config(const py::dict& variables) {
  py::object stored = optional(variables, "config", py::dict());
  if (stored.is_none()) core::raise_type_error("argument after ** must be a mapping, not NoneType");
  py::dict fields = uses().builtins.attr("dict")(stored);
  return uses().config(**fields);
}

py::object from_dict(const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["variables"], "variables", PyType::Dict);
  py::dict v = a["variables"];
  py::object self = own.synthesizer.attr("__new__")(own.synthesizer);
  u.synthesizer.attr("__init__")(self, py::arg("name") = kName);
  self.attr("config") = restored_config(v);
  self.attr("df_meta") = u.frame_meta.attr("from_dict")(core::required_key(v, "df_meta"));
  self.attr("type_overrides") = optional(v, "type_overrides", py::none());
  self.attr("_yevran") = optional(v, "yevran", py::bool_(false));
  self.attr("_privacy_config") = optional(v, "privacy_config", py::none());
  self.attr("_train_rows") = py::none();
  for (const char* key : {"df_model", "df_model_shallow", "df_model_deep"}) {
    self.attr((std::string("_") + key).c_str()) = u.frame_model.attr("from_dict")(core::required_key(v, key));
  }
  self.attr("_df_transformer") = u.frame_transformer.attr("from_dict")(core::required_key(v, "df_transformer"));
  py::object engine = engine_class().attr("from_dict")(core::required_key(v, "engine"));
  engine.attr("epsilon") = optional(v, "epsilon", py::none());
  py::object ledger = optional(v, "privacy_ledger", py::none());
  if (!ledger.is_none()) engine.attr("privacy_ledger") = ledger;
  self.attr("_engine") = engine;
  self.attr("_set_variables")(v);
  self.attr("optimizer") = make_optimizer(self);
  self.attr("_losses") = py::dict();
  self.attr("_steps_per_epoch") = py::none();
  return self;
}

py::object import_model(py::object, const Bound& a) {
  py::object binary = uses().model_binary.attr("from_file_or_path")(a["fp"]);
  py::object d = binary.attr("get_model_dict")();
  own.synthesizer.attr("check_model_dict_compatibility")(d);
  return own.synthesizer.attr("_from_dict")(d);
}

py::dict diagnostics(py::object self, const Bound&) {
  py::dict result;
  for (auto [part, deep] : {std::pair<const char*, bool>{"_df_model_shallow", false}, {"_df_model_deep", true}}) {
    py::dict entries = self.attr(part).attr("diagnostics")();
    for (auto [name, entry] : entries) {
      entry[py::str("is_deep")] = py::bool_(deep);
      result[name] = entry;
    }
  }
  return result;
}

// --- the training stream --------------------------------------------------------------------------

std::unique_ptr<TrainingStream> make_stream(py::dict columns, py::object shuffle_buffer, py::object batch_size) {
  core::check_arg(shuffle_buffer, "shuffle_buffer", PyType::Int);
  core::check_arg(batch_size, "batch_size", PyType::Int);
  std::vector<std::string> names;
  std::vector<torch::Tensor> tensors;
  for (auto [name, column] : columns) {
    core::check_arg(name, "columns", PyType::Str);
    names.push_back(name.cast<std::string>());
    tensors.push_back(core::tensor_arg(column, "columns"));
  }
  return std::make_unique<TrainingStream>(std::move(names), std::move(tensors), shuffle_buffer.cast<int64_t>(),
                                          batch_size.cast<int64_t>());
}

py::dict next_batch(TrainingStream& stream) {
  std::vector<torch::Tensor> batch;
  {
    py::gil_scoped_release release;
    batch = stream.next_batch();
  }
  py::dict out;
  for (size_t i = 0; i < batch.size(); ++i) out[py::str(stream.names()[i])] = core::to_python(batch[i]);
  return out;
}

void define_stream(py::module_& m) {
  py::class_<TrainingStream> cls(m, "TrainingDataset", py::dynamic_attr(),
                                 "The endless, shuffled, batched rows of a transformed training frame.");
  cls.def(py::init([](py::dict columns, py::object shuffle_buffer, py::object batch_size, py::object prefetch) {
            core::check_arg(prefetch, "prefetch_buffer_size", PyType::Int);
            return make_stream(std::move(columns), std::move(shuffle_buffer), std::move(batch_size));
          }),
          py::arg("columns"), py::arg("shuffle_buffer"), py::arg("batch_size"), py::arg("prefetch_buffer_size") = 2)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", next_batch)
      .def_property_readonly("columns",
                             [](const TrainingStream& s) {
                               py::dict out;
                               for (size_t i = 0; i < s.names().size(); ++i) {
                                 out[py::str(s.names()[i])] = core::to_python(s.columns()[i]);
                               }
                               return out;
                             })
      .def_property_readonly("num_rows", &TrainingStream::rows)
      .def_property_readonly("shuffle_buffer", &TrainingStream::shuffle_buffer)
      .def_property_readonly("batch_size", &TrainingStream::batch_size);
  own.stream = cls;
}

}  // namespace

PYBIND11_MODULE(tarsk, m) {
  const Uses& u = uses();
  m.attr("logger") = logger();
  define_stream(m);

  core::ClassBuilder b(m, "TarskSynthesizer", {u.synthesizer},
                       "Learns a table with a variational engine and synthesizes new rows of it.");
  b.attr("_MIN_COMPATIBLE_VERSION", u.version(kMinVersion));
  b.def("__init__", {Param("df_meta"), Param("config", py::none()), Param("type_overrides", py::none())},
        synthesizer_init)
      .def_raw("__repr__", synthesizer_repr)
      .def_property("epsilon", epsilon)
      .def("_init_engine", {Param("df_meta"), Param("type_overrides", py::none())}, init_engine)
      .def("_get_data_feed_dict", {Param("df")}, data_feed_dict)
      .def("_get_losses", {Param("data", py::none())}, get_losses)
      .def_staticmethod("_split_df_model", {Param("df_model")}, split_df_model)
      .def("learn",
           {Param("df_train"), Param("num_iterations", py::none()), Param("callbacks", py::none()),
            Param("verbose", py::int_(1))},
           learn)
      .def("preprocess_df", {Param("df_train")}, preprocess_df)
      .def("create_tf_dataset",
           {Param("df_train_pre"), Param("shuffle_buffer", py::none()), Param("prefetch_buffer_size", py::int_(2))},
           create_dataset)
      .def("fit_engine",
           {Param("data"), Param("epochs", py::none()), Param("steps_per_epoch", py::int_(kStepsPerEpoch)),
            Param("callbacks", py::none()), Param("verbose", py::int_(1))},
           fit_engine)
      .def("_shallow_fit", {Param("df_train")}, shallow_fit)
      .def("_fit_transform_df", {Param("df_train")}, fit_transform_df)
      .def("_build_engine", {Param("df_train_pre")}, build_engine)
      .def("create_callbacks", {Param("num_iterations"), Param("verbose", py::int_(1))}, create_callbacks)
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none())},
           synthesize)
      .def("_encode", {Param("df_encode")}, encode)
      .def("_encode_deterministic", {Param("df_encode"), Param("produce_nans", py::bool_(false))},
           encode_deterministic)
      .def("_get_variables", {}, get_variables)
      .def("_set_variables", {Param("variables")}, set_variables)
      .def("diagnostics", {}, diagnostics)
      .def("export_model",
           {Param("fp"), Param("title", py::str("TarskSynthesizer")), Param("description", py::none()),
            Param("author", py::none())},
           export_model)
      .def_classmethod("import_model", {Param("fp")}, import_model)
      .def_classmethod("check_model_dict_compatibility", {Param("d")}, check_compatibility)
      .def_staticmethod("_from_dict", {Param("variables")}, from_dict)
      .def_classmethod("from_df",
                       {Param("df"), Param("config", py::none()), Param("annotations", py::none()),
                        Param("model_overrides", py::none())},
                       from_df)
      .def_staticmethod("_calculate_epochs_from_iterations",
                        {Param("num_iterations"), Param("steps_per_epoch", py::int_(kStepsPerEpoch))},
                        calculate_epochs)
      .def_property("n_training_epochs", n_training_epochs);
  own.synthesizer = b.finish();
  py::object members = own.synthesizer.attr("__dict__");
  own.synthesizer.attr("fit") = members["learn"];
  own.synthesizer.attr("sample") = members["synthesize"];

  own.incompatible = core::define_exception(m, "IncompatibleSynthesizerVersion", PyExc_ValueError, kVersionDoc);
}

}  // namespace orvane::complex::tarsk
