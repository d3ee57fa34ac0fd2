// The synthesizer's construction: its column models from the model factory split into the shallow
// part, sampled on its own, and the deep part the engine learns; the frame value, transformer,
// networks, optimiser and engine built on the deep part.
#include <cmath>

#include "core/errors.h"
#include "orvane/complex/tarsk/parts.h"

namespace orvane::complex::tarsk {
namespace {

constexpr const char* kNotExtracted =
    "The metadata of the data-frame model was never extracted: extract it from a frame (MetaExtractor.extract "
    "or DataFrameMeta.extract) before the synthesizer splits its column models.";
constexpr const char* kNoRows =
    "The metadata of the data-frame model was extracted from a frame without rows: there is nothing to learn.";

// The keywords of both networks; the decoder's differ in name and input width only.
py::dict network_kwargs(py::handle config) {
  py::dict kw;
  kw["name"] = "encoder";
  kw["input_size"] = config.attr("capacity");
  kw["depths"] = config.attr("residual_depths");
  const bool layers = core::truth(config.attr("num_layers"));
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
    if (core::truth(postcode) && py::len(postcode.attr("categories")) > 0) deep.append(postcode);
  } catch (py::error_already_set& e) {
    if (!e.matches(uses().not_extracted)) throw;
  }
}

// A company model that names each row after its country reads that country from the engine's
// frame: the country column is learned with the others, as a histogram of its own metadata.
void place_company(py::handle model, py::list& shallow, py::list& deep) {
  shallow.append(model);
  if (!core::truth(model.attr("_conditional_generation"))) return;
  py::dict params = model.attr("_meta").attr("params");
  if (!params.contains("country")) return;
  deep.append(uses().histogram(py::arg("meta") = model.attr("_meta")[params["country"]]));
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
  } else if (py::isinstance(model, u.company)) {
    place_company(model, shallow, deep);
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

}  // namespace

int64_t int64_value(py::handle value, const char* name) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) {
    core::raise_value_error(core::format("%s must be a number an int64 holds (from %lld to %lld), got %s", name,
                                         static_cast<long long>(INT64_MIN), static_cast<long long>(INT64_MAX),
                                         core::repr_cut(value).c_str()));
  }
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(n);
}

int64_t int64_arg(py::handle value, const char* name) {
  core::check_arg(value, name, PyType::Int);
  return int64_value(value, name);
}

void check_list(py::handle value, const char* name) { core::check_arg(value, name, PyType::List, /*none_ok=*/true); }

// The optimiser the engine is compiled with: the private one under differential privacy (it
// clips per microbatch, so the gradient clip of the configuration does not apply), else the
// ordinary one with the configuration's clip.
py::object make_optimizer(py::handle self) {
  const Uses& u = uses();
  py::object config = self.attr("config");
  if (core::truth(self.attr("_yevran"))) {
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
  self.attr("_engine") = own().engine(py::arg("name") = "vae", py::arg("df_value") = df_value,
                                        py::arg("encoder") = encoder, py::arg("decoder") = decoder);
}

void synthesizer_init(py::object self, const Bound& a) {
  check_list(a["type_overrides"], "type_overrides");
  a.super().attr("__init__")(py::arg("name") = kName);
  py::object config = core::truth(a["config"]) ? a["config"] : uses().config();
  self.attr("config") = config;
  self.attr("type_overrides") = a["type_overrides"];
  // The caller's record is never written to: under differential privacy the private optimiser
  // takes no gradient clip, so the clip is simply not read.
  const bool private_training = core::truth(config.attr("yevran"));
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

// The engine class of every synthesizer built from now on; the class it replaces is returned, so
// that a test can put it back.
py::object register_engine(py::object engine) {
  py::object previous = own().engine;
  own().engine = std::move(engine);
  return previous;
}

// ---- The split of the column models ------------------------------------------------------------

py::tuple split_df_model(const Bound& a) {
  py::object df_model = a["df_model"];
  py::object rows = df_model.attr("num_rows");
  // Checked whatever the interpreter's assertion mode: an unextracted metadata would otherwise
  // fail later with an error that says nothing of the cause.
  if (rows.is_none()) core::raise(uses().not_extracted, kNotExtracted);
  if (!core::truth(rows)) core::raise_value_error(kNoRows);
  const double root = std::sqrt(py::float_(rows).cast<double>());
  py::list shallow, deep;
  for (py::handle model : df_model.attr("values")()) place(model, root, shallow, deep);
  py::object annotations = py::list(df_model.attr("meta").attr("annotations"));
  return py::make_tuple(fill_part("shallow_models", shallow, annotations), fill_part("deep_models", deep, annotations));
}

}  // namespace orvane::complex::tarsk
