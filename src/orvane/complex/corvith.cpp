// The state-space synthesizer, `StateSpaceSynthesizer`: the common base of the sequence
// synthesizers.  It keeps the column roles, brings the frame into windows through its subclass,
// builds the metadata, models, four learned parts with their transformers and the deep
// state-space engine, trains it, and holds the steps both subclasses' synthesis share.  A
// Python-level class on the synthesizer base; training, the stored form and the kernels are in
// corvith/.
#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/complex/corvith/parts.h"
#include "orvane/complex/stored_dtypes.h"

namespace orvane::complex::corvith {
namespace {

constexpr const char* kVersionDoc = "Raised when a sequence synthesizer of an incompatible version is imported.";
constexpr const char* kConstRows = "df_const holds {} rows: it gives the entity's constants in one row.";

const core::Params& init_params() {
  static const core::Params p{Param("df"),
                              Param("id_idx"),
                              Param("time_idx"),
                              Param("event_cols", py::none()),
                              Param("const_cols", py::none()),
                              Param("exog_cols", py::none()),
                              Param("sample_cols", py::none()),
                              Param("config", py::none()),
                              Param("continuous_only_time_idx", py::bool_(true)),
                              Param("associations", py::none())};
  return p;
}

constexpr const char* kDuplicateColumns =
    "Input DataFrame contains duplicate columns. Ensure each column has a unique name.";
constexpr const char* kTwoRoles =
    "The column {!r} is named in both {} and {}: a column is either one value per entity (id_idx, const_cols) "
    "or one value per step (time_idx, event_cols, exog_cols). Give it one role.";
constexpr const char* kNoRole =
    "The training columns {} are in no role, so synthesis does not generate them: give them in df_exogenous "
    "(or name them in event_cols, const_cols or exog_cols when building the synthesizer).";

constexpr const char* kNoRoleAtInit =
    "The training columns {} are in no role: synthesis generates nothing for them, so synthesize refuses to run "
    "unless df_exogenous gives them. Name them in event_cols, const_cols or exog_cols, or leave them out of the "
    "frame.";

void check_columns(py::handle self, py::handle df);
py::list unnamed_columns(py::handle self, py::handle exog);

// The names a role gives: the column of id_idx or time_idx, the list of the others.
py::list role_names(py::handle value) {
  if (value.is_none()) return py::list();
  if (py::isinstance<py::str>(value)) return py::list(py::make_tuple(value));
  return py::list(py::reinterpret_borrow<py::object>(value));
}

// A column that is one value per entity in one role and one value per step in another cannot be
// learned: the engine's per-entity and per-step inputs would both hold it.
void check_roles(const Bound& a) {
  const char* entity[] = {"id_idx", "const_cols"};
  const char* step[] = {"time_idx", "event_cols", "exog_cols"};
  for (const char* e : entity) {
    for (py::handle name : role_names(a[e])) {
      for (const char* s : step) {
        if (!role_names(a[s]).attr("__contains__")(name).cast<bool>()) continue;
        core::raise(PyExc_ValueError, py::str(kTwoRoles).format(name, e, s));
      }
    }
  }
}

// A role list as kept: the caller's own non-empty list, or a new empty one.
py::object role(py::handle value) {
  if (value.is_none() || py::len(value) == 0) return py::list();
  return py::reinterpret_borrow<py::object>(value);
}

void synthesizer_init(py::object self, const Bound& a) {
  core::check_arg(a["id_idx"], "id_idx", PyType::Str);
  core::check_arg(a["time_idx"], "time_idx", PyType::Str);
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "sample_cols", "associations"}) {
    check_list(a[name], name);
  }
  if (!core::truth(a["df"].attr("columns").attr("is_unique"))) core::raise_value_error(kDuplicateColumns);
  check_roles(a);
  uses().synthesizer.attr("__init__")(self, py::arg("name") = kName);
  py::object config = a["config"].is_none() ? config_class()() : a["config"];
  self.attr("columns") = a["df"].attr("columns");
  self.attr("id_idx") = a["id_idx"];
  self.attr("time_idx") = a["time_idx"];
  for (const char* name : {"const_cols", "event_cols", "exog_cols", "sample_cols", "associations"}) {
    self.attr(name) = role(a[name]);
  }
  self.attr("config") = config;
  self.attr("bs") = config.attr("batch_size");
  self.attr("max_time_steps") = config.attr("max_time_steps");
  self.attr("constant_fill") = config.attr("constant_fill");
  self.attr("clusters") = py::dict();
  self.attr("_number_maps") = py::dict();
  check_columns(self, a["df"]);
  py::list unnamed = unnamed_columns(self, py::none());
  if (py::len(unnamed)) core::warn(py::str(kNoRoleAtInit).format(py::repr(unnamed)).cast<std::string>());
  stored_dtypes::refuse_unstorable(a["df"], a["df"].attr("columns"));
  self.attr("column_dtypes") = column_dtypes(a["df"]);
  self.attr("df_processed") = self.attr("preprocess_df")(a["df"], py::arg("pad") = true);
  self.attr("continuous_only_time_idx") = a["continuous_only_time_idx"];
  self.attr("_init_engine")();
}

// Every column a role names is a column of the frame (the event synthesizer's start-time and
// gap columns, which preprocessing makes, excepted), checked before anything is built.
void check_columns(py::handle self, py::handle df) {
  py::object time = self.attr("time_idx");
  py::str label = py::isinstance<py::str>(time) ? py::reinterpret_borrow<py::str>(time) : py::str(time);
  py::set derived;
  derived.add(label + py::str("_0"));
  derived.add(label + py::str("_diff"));
  py::object columns = df.attr("columns");
  for (const char* role : {"id_idx", "time_idx", "event_cols", "const_cols", "exog_cols", "sample_cols"}) {
    py::object named = self.attr(role);
    py::list names = py::isinstance<py::str>(named) ? py::list(py::make_tuple(named)) : py::list(named);
    for (py::handle name : names) {
      if (columns.attr("__contains__")(name).cast<bool>() || derived.contains(name)) continue;
      core::raise(PyExc_KeyError, py::str("The frame has no column {!r}, named in {}.").format(name, role));
    }
  }
}

// A copy of a nested record with one flag set: the caller's record is never written, so two
// synthesizers made from one record build their parts alike.
py::object with_flag(py::handle record, const char* field) {
  py::dict changes;
  changes[field] = py::bool_(true);
  return uses().dataclasses.attr("replace")(record, **changes);
}

void init_engine(py::object self, const Bound&) {
  const Uses& u = uses();
  py::object config = self.attr("config");
  py::object df = self.attr("df_processed");
  self.attr("df_meta") = u.meta_extractor().attr("extract")(df, py::arg("associations") = self.attr("associations"));
  py::object meta = self.attr("df_meta");
  if (!core::truth(self.attr("continuous_only_time_idx"))) {
    py::int_ rows(pd::length(df));
    py::object categories = meta[self.attr("id_idx")].attr("categories");
    meta[self.attr("time_idx")].attr("num_rows") = core::steal(PyNumber_FloorDivide(rows.ptr(), py::int_(py::len(categories)).ptr()));
  }
  self.attr("df_model") = u.model_factory(py::arg("config") = config.attr("model_builder_config"))(meta);
  set_part_models(self);
  py::object values = config.attr("value_factory_config");
  py::object series_values = with_flag(values, "dates_as_continuous");
  auto value = [&](const char* part, py::handle record) {
    return u.value_extractor.attr("extract")(py::arg("df_model") = self.attr(part), py::arg("config") = record);
  };
  py::object v_id = value("df_model_id", values), v_const = value("df_model_const", values);
  py::object v_series = value("df_model_kelm_ric", series_values), v_exog = value("df_model_exog", series_values);
  py::object transforms = config.attr("meta_transformer_config");
  py::object series_transforms = with_flag(transforms, "continuous_only_dates");
  auto transformer = [&](const char* part, py::handle record) {
    return u.frame_transformer.attr("from_meta")(self.attr(part), py::arg("config") = record);
  };
  self.attr("df_transformer_id") = transformer("df_model_id", transforms);
  self.attr("df_transformer_const") = transformer("df_model_const", transforms);
  self.attr("df_transformer_kelm_ric") = transformer("df_model_kelm_ric", series_transforms);
  self.attr("df_transformer_exog") = transformer("df_model_exog", series_transforms);
  self.attr("df_transformer") = ((self.attr("df_transformer_id") + self.attr("df_transformer_const")) +
                                 self.attr("df_transformer_kelm_ric")) +
                                self.attr("df_transformer_exog");
  self.attr("_engine") = engine_class()(py::arg("df_value_id") = v_id, py::arg("df_value_const") = v_const,
                                        py::arg("df_value_kelm_ric") = v_series, py::arg("df_value_exog") = v_exog,
                                        py::arg("engine_config") = config);
}

void check_synthesis_args(const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  check_list(a["expression_rules"], "expression_rules");
}

// ---- Steps both subclasses' synthesis share ------------------------------------------------------

// The columns of a transformed frame as the learned values read them.
py::dict as_inputs(py::handle df) {
  py::dict inputs;
  for (py::handle name : pd::column_names(df)) inputs[name] = pd::column(df, name);
  return inputs;
}

// _check_const(id, df_const, names): with an identifier, df_const gives the entity's constants in
// one row; it may leave out any of them (`names`, the caller's constant columns), which are then
// drawn with the identifier's own draws.  Checked before anything is generated.
void check_const(py::object self, const Bound& a) {
  if (a["id"].is_none() || a["df_const"].is_none()) return;
  const int64_t rows = pd::length(a["df_const"]);
  if (rows != 1) core::raise(PyExc_ValueError, py::str(kConstRows).format(rows));
}

// The generated constants (`data`'s constant outputs, one value each, their numbers at the training
// shape) as the one-row frame of the constant part's inverse; none when it gives no column.  The
// inverse runs without any constant output too: it writes back the constants of one value it
// dropped.
py::object constant_row(py::object self, const py::dict& data) {
  py::dict constants;
  for (py::handle name : self.attr("_engine").attr("df_value_const").attr("_values")) {
    constants[name] = mapped_numbers(
        self, name, data[name].attr("detach")().attr("cpu")().attr("numpy")().attr("reshape")(-1)[py::slice(0, 1, 1)]);
  }
  py::object frame = py::len(constants) == 0 ? pd::empty_frame(pd::pandas().attr("RangeIndex")(1))
                                              : pd::frame(constants, /*copy=*/false);
  py::object row = self.attr("df_transformer_const")
                       .attr("inverse_transform")(frame, py::arg("max_workers") = max_workers(self),
                                                  py::arg("inplace") = true);
  return py::len(pd::column_names(row)) == 0 ? py::object(py::none()) : row;
}

// libtorch's global generator seeded, and put back as it was when the scope ends.
class KeptGenerators {
 public:
  explicit KeptGenerators(py::handle seed) {
    torch_state_ = uses().torch.attr("get_rng_state")();
    uses().torch.attr("manual_seed")(seed);
  }
  ~KeptGenerators() {
    try {
      uses().torch.attr("set_rng_state")(torch_state_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring the random generator after an identifier's draws");
    }
  }
  KeptGenerators(const KeptGenerators&) = delete;
  KeptGenerators& operator=(const KeptGenerators&) = delete;

 private:
  py::object torch_state_;
};

// The engine's inputs of one identifier value: its column transformed as at training and unified.
py::object id_inputs(py::object self, py::object engine, py::handle value) {
  py::dict column;
  column[self.attr("id_idx")] = py::list(py::make_tuple(value));
  py::object id_frame = self.attr("df_transformer_id").attr("transform")(pd::pandas().attr("DataFrame")(column));
  return engine.attr("df_value_id").attr("unify_inputs")(as_inputs(id_frame));
}

// _identified(id, value, const_values, x_exog): the identifier latent and the constants of the
// entity of identifier `id` (encoded as `value`), drawn from a generator seeded by a key of `id`
// that is the same in every process, so one identifier gives one latent and one set of constants;
// libtorch's global generator is left as it was.  The encoder reads the constant part's columns
// from `const_values` (a one-row frame of the caller's constants as the part's transformer reads
// them, or none) and draws the others (the event start time) from an entity of the prior.  Gives
// (z_id, constants), the constants as the engine's outputs.
py::object identified(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object engine = self.attr("_engine");
  py::object rules = self.attr("df_meta").attr("associations");
  py::object seed = core::use("orvane.common.generative.velmor", "_seed_key")(a["id"]);
  KeptGenerators kept(seed);
  auto draw = [&](py::handle z) {
    return py::dict(engine.attr("synthesize")(py::arg("n") = 1, py::arg("z_id") = z, py::arg("x_exog") = a["x_exog"],
                                              py::arg("x_kelm_ric") = py::none(), py::arg("x_overwrite") = py::none(),
                                              py::arg("mask") = py::none(), py::arg("impute") = false,
                                              py::arg("association_rules") = rules));
  };
  py::object x = id_inputs(self, engine, a["value"]);
  py::object const_value = engine.attr("df_value_const");
  if (!const_value.attr("learned_input_size")().equal(py::int_(0))) {
    py::object given = a["const_values"];
    py::object prior = py::none();
    py::dict row;
    for (py::handle name : self.attr("df_transformer_const").attr("in_columns")) {
      py::object from = given;
      if (given.is_none() || !pd::has_column(given, name)) {
        if (prior.is_none()) prior = constant_row(self, draw(engine.attr("sample_id")(py::arg("bs") = 1)));
        from = prior;
      }
      row[name] = pd::column(from, name).attr("iloc")[py::slice(0, 1, 1)].attr("reset_index")(py::arg("drop") = true);
    }
    py::object transformed = self.attr("df_transformer_const")
                                 .attr("transform")(pd::pandas().attr("DataFrame")(row),
                                                    py::arg("max_workers") = max_workers(self));
    py::object x_const = const_value.attr("unify_inputs")(as_inputs(transformed));
    x = u.torch.attr("cat")(py::make_tuple(x, x_const), py::arg("dim") = -1);
  }
  py::tuple encoded = engine.attr("id_encoder")(x.attr("unsqueeze")(1));
  py::object mu = encoded[0], sigma = encoded[1];
  py::object noise = u.torch.attr("randn")(mu.attr("shape"), py::arg("dtype") = u.torch.attr("float32"));
  py::object z_id = mu + sigma * noise;
  py::dict drawn = draw(z_id);
  py::dict constants;
  for (py::handle name : const_value.attr("_values")) constants[name] = drawn[name];
  return py::make_tuple(z_id, constants);
}

// _keep_given(df, df_const, names): the caller's constants (`names` that df_const holds) in every
// row of the result, in place of the generated ones.
void keep_given(py::object self, const Bound& a) {
  py::object df = a["df"], df_const = a["df_const"];
  if (df_const.is_none()) return;
  const int64_t rows = pd::length(df);
  for (py::handle name : a["names"]) {
    if (!pd::has_column(df_const, name)) continue;
    // The first row's value in every row, in the given column's type.
    py::object spread = pd::column(df_const, name).attr("take")(uses().numpy.attr("zeros")(rows, py::arg("dtype") = "int64"));
    pd::set_column(df, name, spread.attr("set_axis")(df.attr("index")));
  }
}

// _entity_latent(value, df_const): a fresh identifier latent for none, else the encoder's draw
// around the latent of `value` and the constants (one noise value per latent dimension, as the
// engine's training draws it).
py::object entity_latent(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object engine = self.attr("_engine");
  if (a["value"].is_none()) return engine.attr("sample_id")(py::arg("bs") = 1);
  py::object x = id_inputs(self, engine, a["value"]);
  py::object const_value = engine.attr("df_value_const");
  if (!const_value.attr("learned_input_size")().equal(py::int_(0))) {
    py::object df_const = self.attr("df_transformer_const")
                              .attr("transform")(a["df_const"], py::arg("max_workers") = max_workers(self));
    py::object x_const = const_value.attr("unify_inputs")(as_inputs(df_const));
    x = u.torch.attr("cat")(py::make_tuple(x, x_const), py::arg("dim") = -1);
  }
  py::tuple encoded = engine.attr("id_encoder")(x.attr("unsqueeze")(1));
  py::object mu = encoded[0], sigma = encoded[1];
  py::object noise = u.torch.attr("randn")(mu.attr("shape"), py::arg("dtype") = u.torch.attr("float32"));
  return mu + sigma * noise;
}

// _part_inputs(part, df): the learned inputs of a frame through a part's transformer, every row
// in frame order; none for none.
py::object part_inputs(py::object self, const Bound& a) {
  if (a["df"].is_none()) return py::none();
  std::string part = py::str(a["part"]);
  py::object transformed = self.attr(("df_transformer_" + part).c_str())
                               .attr("transform")(a["df"], py::arg("max_workers") = max_workers(self));
  return self.attr("_engine").attr(("df_value_" + part).c_str()).attr("unify_inputs")(as_inputs(transformed));
}

// _generated(data, produce_nans): the generated series columns (n rows labelled 0 to n - 1, their
// numbers at the training shape) with the entity's constants in every row.
py::object generated(py::object self, const Bound& a) {
  py::dict data = a["data"];
  py::object engine = self.attr("_engine");
  py::dict series;
  for (py::handle name : self.attr("df_transformer_kelm_ric").attr("out_columns")) {
    series[name] = mapped_numbers(self, name, data[name].attr("detach")().attr("cpu")().attr("numpy")().attr("reshape")(-1));
  }
  // The frames are this call's own, a block per column (no copy of the arrays into one block):
  // the inverses replace their columns in them whole, so they need no copy of their own.
  py::object df = pd::frame(series, /*copy=*/false);
  if (py::len(series) == 0) {
    df = pd::pandas().attr("DataFrame")(py::arg("index") = pd::pandas().attr("RangeIndex")(a["n"]));
  }
  df = self.attr("df_transformer_kelm_ric")
           .attr("inverse_transform")(df, py::arg("produce_nans") = a["produce_nans"],
                                      py::arg("max_workers") = max_workers(self), py::arg("inplace") = true);
  py::object row = constant_row(self, data);
  if (row.is_none()) return df;
  // Every row of the entity carries its constants, as it was trained with.
  for (py::handle name : pd::column_names(row)) {
    py::object value = pd::column(row, name).attr("iloc")[py::int_(0)];
    pd::set_column(df, name, pd::column(row, name).attr("reindex")(df.attr("index"), py::arg("fill_value") = value));
  }
  return df;
}

// The generated columns (series, constant and sample columns; never the identifier, nor what the
// caller gave in df_exogenous) in their training types, as far as the values allow.  A synthesizer
// imported from a file written without the types gives them as generated.
void as_trained(py::handle self, py::handle df) {
  py::object dtypes = py::getattr(self, "column_dtypes", py::none());
  if (dtypes.is_none()) return;
  py::dict known = py::reinterpret_borrow<py::dict>(dtypes);
  py::object id_idx = self.attr("id_idx");
  for (const char* role : {"event_cols", "const_cols", "sample_cols"}) {
    for (py::handle name : self.attr(role)) {
      if (name.equal(id_idx) || !known.contains(name) || !pd::has_column(df, name)) continue;
      pd::set_column(df, name, in_training_dtype(pd::column(df, name), known[name]));
    }
  }
}

// _finish(df, id, expression_rules): the identifier set, the training frame's columns selected in
// their order (without the identifier when none was given), the rules applied in order.
py::object finish(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object id_idx = self.attr("id_idx");
  py::list selected;
  for (py::handle name : self.attr("columns")) {
    if (a["id"].is_none() && name.equal(id_idx)) continue;
    selected.append(name);
  }
  if (!a["id"].is_none()) pd::set_column(df, id_idx, identifier_column(self, a["id"], df.attr("index")));
  df = pd::loc_columns(df, selected);
  as_trained(self, df);
  if (!a["expression_rules"].is_none()) {
    for (py::handle rule : a["expression_rules"]) df = rule.attr("apply")(df);
  }
  return df;
}

// _check_unnamed(df_exogenous): the training columns that no role names are not generated; the
// result holds them only when df_exogenous gives them, so say so before anything is generated.
void check_unnamed(py::object self, const Bound& a) {
  py::list missing = unnamed_columns(self, a["df_exogenous"]);
  if (py::len(missing)) core::raise(PyExc_ValueError, py::str(kNoRole).format(py::repr(missing)));
}

// The training columns no role names and `exog` (none: no frame) does not give.
py::list unnamed_columns(py::handle self, py::handle exog) {
  py::set named;
  for (const char* role : {"id_idx", "time_idx", "event_cols", "const_cols", "exog_cols", "sample_cols"}) {
    for (py::handle name : role_names(self.attr(role))) named.add(name);
  }
  py::list missing;
  for (py::handle name : self.attr("columns")) {
    if (named.contains(name) || (!exog.is_none() && pd::has_column(exog, name))) continue;
    missing.append(name);
  }
  return missing;
}

// The refusal a synthesis needs no generation for: the metadata's column list must be set.
void check_meta(py::object self, const Bound&) {
  if (self.attr("df_meta").attr("columns").is_none()) core::raise_assertion_error();
}

// None puts the default engine back, looked up again at first use.
py::object register_engine(py::object engine) {
  py::object previous = own().engine ? own().engine : py::none();
  own().engine = engine.is_none() ? py::object() : engine;
  return previous;
}

}  // namespace

const Uses& uses() { return core::loaded<Uses>(); }
Own& own() { return core::held<Own>(); }

py::object engine_class() {
  if (!own().engine) own().engine = core::use("orvane.common.generative.velmor", "DeepStateSpaceModel");
  return own().engine;
}

py::object config_class() {
  if (!own().config) own().config = core::use("orvane.config", "DeepStateConfig");
  return own().config;
}

// The four part models split from the frame model by the subclass' hook.
void set_part_models(py::handle self) {
  py::tuple parts = py::tuple(self.attr("_split_df_model")(self.attr("df_model")));
  if (py::len(parts) != 4) {
    core::raise(PyExc_ValueError, py::str("_split_df_model gave {} part models, expected 4").format(py::len(parts)));
  }
  const char* names[] = {"df_model_id", "df_model_const", "df_model_kelm_ric", "df_model_exog"};
  for (int i = 0; i < 4; ++i) self.attr(names[i]) = parts[i];
}

void check_list(py::handle value, const char* name) { core::check_arg(value, name, PyType::List, /*none_ok=*/true); }

py::object max_workers(py::handle self) {
  return core::truth(self.attr("config").attr("low_memory")) ? py::object(py::int_(1)) : py::object(py::none());
}

PYBIND11_MODULE(corvith, m) {
  const Uses& u = uses();

  own().incompatible = core::define_exception(m, "IncompatibleSynthesizerVersion", PyExc_ValueError, kVersionDoc);

  core::ClassBuilder b(m, "StateSpaceSynthesizer", {u.synthesizer},
                       "The common base of the sequence synthesizers: windows of entities learned by a deep "
                       "state-space engine.");
  b.def("__init__", init_params(), synthesizer_init)
      .def("_init_engine", {}, init_engine)
      .def("preprocess_df", {Param("df"), Param("pad", py::bool_(true))},
           [](py::object, const Bound&) -> py::object { core::raise_not_implemented(); },
           "The frame transformed into the padded sequences of each entity.")
      .def("_split_df_model", {Param("df_model")},
           [](py::object, const Bound&) -> py::object { core::raise_not_implemented(); })
      .def("learn", {Param("epochs", py::int_(10)), Param("steps_per_epoch", py::int_(1000))}, learn,
           "Learns the sequences for the given epochs and steps per epoch.")
      .def("synthesize",
           {Param("n"), Param("produce_nans", py::bool_(true)), Param("id", py::none()), Param("df_const", py::none()),
            Param("df_kelm_ric", py::none()), Param("df_exogenous", py::none()),
            Param("expression_rules", py::none()), Param("df_overwrite", py::none())},
           [](py::object, const Bound& a) -> py::object {
             check_synthesis_args(a);
             core::raise_not_implemented();
           })
      .def("_set_variables", {Param("variables")}, set_variables)
      .def("_get_variables", {}, get_variables)
      .def("_check_const", {Param("id"), Param("df_const"), Param("names")}, check_const)
      .def("_check_meta", {}, check_meta)
      .def("_check_unnamed", {Param("df_exogenous")}, check_unnamed)
      .def("_entity_latent", {Param("value"), Param("df_const", py::none())}, entity_latent)
      .def("_identified",
           {Param("id"), Param("value"), Param("const_values"), Param("x_exog", py::none())}, identified)
      .def("_keep_given", {Param("df"), Param("df_const"), Param("names")}, keep_given)
      .def("_part_inputs", {Param("part"), Param("df")}, part_inputs)
      .def("_generated", {Param("data"), Param("n"), Param("produce_nans")}, generated)
      .def("_finish", {Param("df"), Param("id"), Param("expression_rules")}, finish)
      .def_classmethod("_check_model_dict", {Param("d")},
                       [](py::object cls, const Bound& a) { check_import(cls, a["d"]); })
      .def_staticmethod("_restore", {Param("cls"), Param("variables")}, restore)
      .def("_export_file", {Param("fp"), Param("title"), Param("description"), Param("author")}, export_file)
      .def_classmethod("_import_file", {Param("fp")}, import_file);
  b.attr("_MIN_COMPATIBLE_VERSION", u.version(kMinVersion));
  own().synthesizer = b.finish();

  core::def_function(m, "_window_frame",
                     {Param("df"), Param("id_idx"), Param("max_time_steps"), Param("pad"), Param("random_windows"),
                      Param("constant_fill"), Param("const_cols"), Param("time_idx", py::none()),
                      Param("with_cut", py::bool_(false))},
                     "The windows of a sequence frame, indexed by identifier and _step.", window_frame);
  core::def_function(m, "_training_arrays",
                     {Param("df"), Param("series_columns"), Param("other_columns"), Param("length")},
                     "The W x T and W x 1 training arrays of a transformed window frame.", [](const Bound& a) {
                       core::check_arg(a["length"], "length", PyType::Int);
                       return training_arrays(a["df"], py::list(a["series_columns"]), py::list(a["other_columns"]),
                                              a["length"].cast<int64_t>());
                     });
  m.def("register_engine", &register_engine, py::arg("engine"),
        "Makes `engine` the engine class of the sequence synthesizers built (and imported) from now on, and "
        "returns the class it replaces (None: the default, DeepStateSpaceModel, not looked up yet).  None restores the "
        "default.");
  core::describe_functions(m);
}

}  // namespace orvane::complex::corvith
