// The tabular synthesizer, `TarskSynthesizer`: it splits the column models of a frame into shallow
// ones, sampled on their own, and deep ones, learned jointly by the variational engine after the
// frame transformer has turned them into numbers; it learns, synthesizes in batches, encodes rows
// into the latent space, and is stored as a model dictionary.  A Python-level class on the
// synthesizer base; its parts by concern are in tarsk/.
#include "core/errors.h"
#include "core/pyclass.h"
#include "orvane/complex/tarsk/parts.h"

namespace orvane::complex::tarsk {
namespace {

// Goes to Python with the exception class defined at the end of the module's set-up, so it is text
// users can see, not a note for maintainers.
constexpr const char* kVersionDoc = "Raised when an incompaitble TarskSynthesizer is imported from disk";

}  // namespace

// What the tarsk/ parts call from other modules, such as the model classes `place` tests against.
// The reference is const: whatever has to change while the module runs belongs in `own()`.
const Uses& uses() { return core::loaded<Uses>(); }
// The module's mutable state, shared by all its synthesizers: the engine class, the finished
// synthesizer class and the version exception. `register_engine` swaps the engine here and
// `init_engine` reads it at each construction.
Own& own() { return core::held<Own>(); }

const core::Logger& logger() {
  // Built on the first call and never deleted, so no destructor runs at process exit, when the
  // interpreter may already be gone.
  static const core::Logger* log = new core::Logger(kModule);
  return *log;
}

PYBIND11_MODULE(tarsk, m) {
  const Uses& u = uses();
  m.attr("logger") = logger().logger();
  // The default has to be in place before a synthesizer is built, since `init_engine` calls
  // whatever `own().engine` holds. It is also what the first `register_engine` call returns.
  own().engine = u.tarsk_engine;

  core::ClassBuilder b(m, "TarskSynthesizer", {u.synthesizer},
                       "Learns a table with a variational engine and synthesizes new rows of it.");
  b.attr("_MIN_COMPATIBLE_VERSION", u.version(kMinVersion));
  // The names given to Param are the keys the bodies look up, as in a["df_meta"], so the two
  // change together. The underscored steps are Python methods because the code calls them through
  // `self`: `__init__` runs `_init_engine`, which runs `_split_df_model`, and a subclass's
  // override takes effect. That split compares a discrete model's category count with the square
  // root of the row count: with 100 rows, 10 categories go to the deep part and 11 to the shallow
  // one.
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
           learn,
           "Learns the frame: num_iterations steps (rounded up to a multiple of 50), or until the loss stops "
           "improving.")
      .def("preprocess_df", {Param("df_train")}, preprocess_df,
           "Fits the column models and the frame transformer to the frame and gives back its transformed frame.")
      .def("create_tf_dataset",
           {Param("df_train_pre"), Param("shuffle_buffer", py::none()), Param("prefetch_buffer_size", py::int_(2))},
           create_dataset,
           "The batched, shuffled stream of training rows the engine learns a transformed frame from.")
      .def("fit_engine",
           {Param("data"), Param("epochs", py::none()), Param("steps_per_epoch", py::int_(kStepsPerEpoch)),
            Param("callbacks", py::none()), Param("verbose", py::int_(1))},
           fit_engine, "Trains the engine on a stream of rows for the given epochs and steps per epoch.")
      .def("_shallow_fit", {Param("df_train")}, shallow_fit)
      .def("_fit_transform_df", {Param("df_train")}, fit_transform_df)
      .def("_build_engine", {Param("df_train_pre")}, build_engine)
      .def("create_callbacks", {Param("num_iterations"), Param("verbose", py::int_(1))}, create_callbacks,
           "The learning manager and progress callbacks of a run of num_iterations steps (or open-ended).")
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none())},
           synthesize, "Synthesizes num_rows new rows with the learned frame's columns.")
      .def("_encode", {Param("df_encode")}, encode)
      .def("_encode_deterministic", {Param("df_encode"), Param("produce_nans", py::bool_(false))},
           encode_deterministic)
      .def("_get_variables", {}, get_variables)
      .def("_set_variables", {Param("variables")}, set_variables)
      .def("diagnostics", {}, diagnostics, "What the synthesizer learned, as a dictionary for inspection.")
      .def("export_model",
           {Param("fp"), Param("title", py::str("TarskSynthesizer")), Param("description", py::none()),
            Param("author", py::none())},
           export_model,
           "Writes what the synthesizer learned to a model file (a path, an os.PathLike or an open binary file).")
      .def_classmethod("import_model", {Param("fp")}, import_model,
                       "Reads a synthesizer back from a model file (a path, an os.PathLike or an open binary file).")
      .def_classmethod("check_model_dict_compatibility", {Param("d")}, check_compatibility,
                       "Raises if a stored model was written by a version this one cannot read.")
      .def_staticmethod("_from_dict", {Param("variables")}, from_dict)
      .def_classmethod("from_df",
                       {Param("df"), Param("config", py::none()), Param("annotations", py::none()),
                        Param("model_overrides", py::none())},
                       from_df, "A synthesizer for a frame, its metadata extracted from the frame first.")
      .def_staticmethod("_calculate_epochs_from_iterations",
                        {Param("num_iterations"), Param("steps_per_epoch", py::int_(kStepsPerEpoch))},
                        calculate_epochs)
      .def_property("n_training_epochs", n_training_epochs);
  own().synthesizer = b.finish();
  // Read from the class's own dictionary, which gives the stored objects as they are, without
  // attribute lookup binding them or searching the base.
  py::object members = own().synthesizer.attr("__dict__");
  // `fit` and `sample` are second names for the same objects, not calls by name: a subclass that
  // overrides `learn` or `synthesize` must rebind its alias too, or the alias still runs the
  // method of this class.
  own().synthesizer.attr("fit") = members["learn"];
  own().synthesizer.attr("sample") = members["synthesize"];

  // Derives from ValueError, so callers that catch ValueError catch it as well; kept in `own()` so
  // that the module's other parts can reach the class.
  own().incompatible = core::define_exception(m, "IncompatibleSynthesizerVersion", PyExc_ValueError, kVersionDoc);

  // The swap holds for the whole process until the next call, and synthesizers already built keep
  // their engine. A replacement must accept the keywords `init_engine` passes: name, df_value,
  // encoder and decoder.
  m.def("register_engine", &register_engine, py::arg("engine"),
        "Makes `engine` the engine class of the synthesizers built (and imported) from now on, and returns the "
        "class it replaces.  TarskEngine unless registered otherwise; tests register a stand-in this way.");
  // Comes after the definition above, so that `register_engine` is already on the module when it
  // is handed over.
  core::describe_functions(m);
}

}  // namespace orvane::complex::tarsk
