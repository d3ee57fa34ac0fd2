// The time-series synthesizer, `KelmricSynthesizer`: regular series of entities cut or padded to
// windows (optionally several random windows per entity), the time column learned as an
// exogenous input the caller gives back at synthesis, one entity generated per call, optionally
// continuing given steps; export and import of its model file.  A Python-level class on the
// state-space synthesizer.
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::complex::gorvath {
namespace {

// A Python class is assembled here on top of an existing synthesizer base: construction checks the
// arguments and passes them up with a few settings fixed, and training data is windowed and its
// column models divided into four parts. Synthesis runs in a set order: it checks the request,
// prepares the latent and the exogenous inputs, calls the engine, then lays the entity's constants
// and the caller's exogenous rows over the generated frame. Methods share state through attributes
// on the Python object, such as random_windows and _cut, and not through C++ members.
constexpr const char* kNoExogenous =
    "Regular KelmricSynthesis requires the column specified by `time_idx` to be passed in as an exogneous "
    "variable. Please provide this column and the exogenous variables used to train the model in `df_exogenous`.";
constexpr const char* kShortExogenous =
    "df_exogenous holds {} rows, but a prefix of {} rows and {} generated steps need {}: the prefix takes rows 0 "
    "to {} and the generated steps the rows after them.";
constexpr const char* kMissingExogenous = "df_exogenous lacks the exogenous columns {} the model was trained with.";

// The Python objects this module borrows from its neighbours. The module initialiser calls uses()
// before building the class, because base has to exist to be subclassed.
struct Uses {
  py::object base = core::use("orvane.complex.corvith", "StateSpaceSynthesizer");
  py::object window_frame = core::use("orvane.complex.corvith", "_window_frame");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Holds the finished class object, which _from_dict needs: as a static method it receives no class
// argument, so it passes this one to _restore.
struct Own {
  py::object synthesizer;
};
Own& own() { return core::held<Own>(); }

// None passes as well as a list, so optional column lists and rules can be left out by the caller.
void check_list(py::handle value, const char* name) { core::check_arg(value, name, PyType::List, /*none_ok=*/true); }

void synthesizer_init(py::object self, const Bound& a) {
  core::check_arg(a["id_idx"], "id_idx", PyType::Str);
  core::check_arg(a["time_idx"], "time_idx", PyType::Str);
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "associations"}) check_list(a[name], name);
  core::check_arg(a["random_windows"], "random_windows", PyType::Int);
  // This and columns are set before the base constructor runs, so they are already present should
  // it call back into this object.
  self.attr("random_windows") = a["random_windows"];
  self.attr("columns") = a["df"].attr("columns");
  // sample_cols and continuous_only_time_idx are not parameters of this class; their values are
  // fixed here, so a caller cannot change them.
  a.super().attr("__init__")(py::arg("df") = a["df"], py::arg("id_idx") = a["id_idx"],
                             py::arg("time_idx") = a["time_idx"], py::arg("event_cols") = a["event_cols"],
                             py::arg("const_cols") = a["const_cols"], py::arg("exog_cols") = a["exog_cols"],
                             py::arg("sample_cols") = py::none(), py::arg("config") = a["config"],
                             py::arg("associations") = a["associations"],
                             py::arg("continuous_only_time_idx") = false);
}

py::object preprocess_df(py::object self, const Bound& a) {
  // The identifier, window length, fill and constant columns are read from the object, so they
  // must be set before this is called. With with_cut the result is indexed as a pair: the windowed
  // frame first, then the record of what was cut.
  py::tuple windows = uses().window_frame(a["df"], self.attr("id_idx"), self.attr("max_time_steps"), a["pad"],
                                          self.attr("random_windows"), self.attr("constant_fill"),
                                          self.attr("const_cols"), py::arg("with_cut") = true);
  // What the windows leave out of the longer entities, for learn to tell.
  self.attr("_cut") = windows[1];
  return windows[0];
}

// A part over a fresh metadata of its name, holding the whole model's column models themselves.
py::object part(const char* name) { return uses().frame_model(uses().frame_meta(name)); }

// Looks up every model before touching the part, so a name that fails to resolve leaves the part
// unchanged. Going through a dict also collapses repeats: names a, b, a lead to two assignments.
void add_all(py::handle part, py::handle df_model, py::handle names) {
  py::dict models;
  for (py::handle name : names) models[name] = df_model[name];
  for (auto [name, model] : models) part[name] = model;
}

// Sorts the column models into identifier, constant, series and exogenous parts and returns them
// in that order, which differs from the order they are filled in.
py::tuple split_df_model(py::object self, const Bound& a) {
  py::object df_model = a["df_model"];
  py::object id = part("id"), constant = part("const"), series = part("kelm_ric"), exog = part("exogenous");
  py::object id_model = df_model[self.attr("id_idx")];
  id[self.attr("id_idx")] = id_model;
  add_all(exog, df_model, self.attr("exog_cols"));
  py::object time_model = df_model[self.attr("time_idx")];
  // The time column joins the exogenous part and not the series, which is why synthesize must be
  // given it and never generates it.
  exog[self.attr("time_idx")] = time_model;
  add_all(constant, df_model, self.attr("const_cols"));
  add_all(series, df_model, self.attr("event_cols"));
  return py::make_tuple(id, constant, series, exog);
}

// The checks that need no generation, before anything is drawn.
void check_entry(py::object self, const Bound& a, int64_t prefix) {
  self.attr("_check_meta")();
  self.attr("_check_const")(a["id"], a["df_const"], self.attr("const_cols"));
  py::object exog = a["df_exogenous"];
  // df_exogenous defaults to None in the Python signature but is required in practice, so leaving
  // it out ends here with a ValueError.
  if (exog.is_none()) core::raise_value_error(kNoExogenous);
  py::list missing;
  // A list of its own: the role list is the caller's object.
  py::list wanted = py::module_::import("builtins").attr("list")(self.attr("exog_cols"));
  wanted.append(self.attr("time_idx"));
  // Collects all absent names before raising, so one error lists them together. With exog_cols
  // holding promo and a time column day, a frame that has only promo reports day.
  for (py::handle name : wanted) {
    if (!pd::has_column(exog, name)) missing.append(name);
  }
  if (py::len(missing)) core::raise(PyExc_ValueError, py::str(kMissingExogenous).format(py::repr(missing)));
  self.attr("_check_unnamed")(exog);
  const int64_t n = a["n"].cast<int64_t>();
  const int64_t rows = pd::length(exog);
  // The frame must cover the prefix as well as the new steps: a prefix of 5 rows and n of 4 need 9
  // rows, so 8 raise an error. Longer frames are accepted.
  if (rows < prefix + n) {
    core::raise(PyExc_ValueError, py::str(kShortExogenous).format(rows, prefix, n, prefix + n, prefix - 1));
  }
}

py::object synthesize(py::object self, const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  check_list(a["expression_rules"], "expression_rules");
  py::object prefix = a["df_kelm_ric"].is_none() ? py::object(py::none()) : pd::reset_index(a["df_kelm_ric"]);
  // Without given steps the prefix length is 0, so the generated steps start at the first
  // exogenous row.
  const int64_t p = prefix.is_none() ? 0 : pd::length(prefix);
  check_entry(self, a, p);
  // Given frames are read by position, for the engine and the result alike.
  py::object exog = pd::reset_index(a["df_exogenous"]);
  const int64_t n = a["n"].cast<int64_t>();
  // An identifier draws its latent and constants from a generator of its own, the same in every
  // process; the constants the caller gives are the entity's.  (Without one the latent is drawn
  // before the exogenous inputs, whose transform may draw too.)
  py::object z_id, x_exog, fixed = py::none(), df_const = py::none();
  // On this path fixed and the local df_const stay None, so no constants are merged into the
  // generated data and _keep_given receives None.
  if (a["id"].is_none()) {
    z_id = self.attr("_entity_latent")(a["id"], a["df_const"]);
    x_exog = self.attr("_part_inputs")("exog", exog);
  } else {
    x_exog = self.attr("_part_inputs")("exog", exog);
    df_const = a["df_const"];
    // Slicing with 0 to 1 keeps a one-row frame where a plain index would give a Series, and it
    // does not fail on an empty frame. Further rows play no part in the draw.
    py::object given = df_const.is_none() ? py::object(py::none()) : pd::reset_index(df_const).attr("iloc")[py::slice(0, 1, 1)];
    py::tuple drawn = self.attr("_identified")(a["id"], a["id"], given, x_exog);
    z_id = drawn[0];
    fixed = drawn[1];
  }
  py::object engine = self.attr("_engine");
  // n counts only the new steps, while x_exog is built from the whole exogenous frame, prefix rows
  // included.
  py::object data = engine.attr("synthesize")(
      py::arg("n") = a["n"], py::arg("z_id") = z_id, py::arg("x_exog") = x_exog,
      py::arg("x_kelm_ric") = self.attr("_part_inputs")("kelm_ric", prefix), py::arg("x_overwrite") = py::none(),
      py::arg("mask") = py::none(), py::arg("impute") = false,
      py::arg("association_rules") = self.attr("df_meta").attr("associations"));
  // Runs after the engine so that the constants drawn for the identifier replace any generated
  // values under the same names.
  if (!fixed.is_none()) data.attr("update")(fixed);
  py::object df = self.attr("_generated")(data, a["n"], a["produce_nans"]);
  self.attr("_keep_given")(df, df_const, self.attr("const_cols"));
  // Skips the rows that belong to the prefix: with p of 5 and n of 4 it takes rows 5 to 8, then
  // renumbers them 0 to 3.
  py::object steps = pd::reset_index(exog.attr("iloc")[py::slice(p, p + n, 1)]);
  // Copies every column of the caller's frame, including ones the model was not trained on, so the
  // time column comes back with the values given.
  for (py::handle name : pd::column_names(steps)) pd::set_column(df, name, pd::column(steps, name));
  // Comes last so that the expression rules are handed over with a frame that already holds the
  // constants and exogenous columns.
  return self.attr("_finish")(df, a["id"], a["expression_rules"]);
}

void export_model(py::object self, const Bound& a) {
  self.attr("_export_file")(a["fp"], a["title"], a["description"], a["author"]);
}

// Works on the class it was called on, so a subclass passes itself to _import_file, whereas
// _from_dict names the class stored in own().
py::object import_model(py::object cls, const Bound& a) { return cls.attr("_import_file")(a["fp"]); }

}  // namespace

PYBIND11_MODULE(gorvath, m) {
  const Uses& u = uses();
  core::ClassBuilder b(m, "KelmricSynthesizer", {u.base},
                       "Learns regular time series of entities and generates new entities step by step.");
  b.def("__init__",
        {Param("df"), Param("id_idx"), Param("time_idx"), Param("event_cols", py::none()),
         Param("const_cols", py::none()), Param("exog_cols", py::none()), Param("config", py::none()),
         Param("random_windows", py::int_(0)), Param("associations", py::none())},
        synthesizer_init)
      .def("preprocess_df", {Param("df"), Param("pad", py::bool_(true))}, preprocess_df,
           "The frame transformed into the padded time series of each entity.")
      .def("_split_df_model", {Param("df_model")}, split_df_model)
      .def("synthesize",
           {Param("n"), Param("produce_nans", py::bool_(true)), Param("id", py::none()), Param("df_const", py::none()),
            Param("df_kelm_ric", py::none()), Param("df_exogenous", py::none()),
            Param("expression_rules", py::none()), Param("df_overwrite", py::none())},
           synthesize,
           "Generates the time series of an entity for n time steps.\n\n"
           "df_exogenous gives the time column and the exogenous columns, one row per step (after one per row of "
           "df_kelm_ric, the observed steps to continue from). With id, df_const gives the entity's constant "
           "columns. df_overwrite is accepted and never read: the time-series synthesizer imposes no given "
           "values (the event synthesizer's df_overwrite does).")
      .def_staticmethod("_from_dict", {Param("variables")},
                        [](const Bound& a) { return uses().base.attr("_restore")(own().synthesizer, a["variables"]); })
      .def("export_model",
           {Param("fp"), Param("title", py::str("KelmricSynthesizer")), Param("description", py::none()),
            Param("author", py::none())},
           export_model,
           "Writes what the synthesizer learned to a model file (a path, an os.PathLike or an open binary file).")
      .def_classmethod("import_model", {Param("fp")}, import_model,
                       "Reads a synthesizer back from a model file (a path, an os.PathLike or an open binary file).");
  // Stored only once the class is complete; _from_dict reads it when called, not when it is
  // defined, so registering it earlier is fine.
  own().synthesizer = b.finish();
}

}  // namespace orvane::complex::gorvath
