// The base of every synthesizer, `Synthesizer`: its name, its frame metadata, its global step
// counter (an int64 scalar tensor that is also the default summary step), the start of the model
// dictionary, and the export as a model file.  A Python-level class; its abstract operations
// raise NotImplementedError after their argument checks.
#include "orvane/common/synthesizer.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pyclass.h"
#include "core/stored.h"

namespace orvane::common::synthesizer {
namespace {

constexpr const char* kNoMeta = "df_meta is not set";
constexpr const char* kNoBinaryFile =
    "export_model writes to a path or an open binary file, such as open('x.model', 'wb'), given ";

// What the base uses of other modules.
struct Uses {
  py::object torch = core::use("torch");  // the step counter is a tensor
  py::object set_step = core::use("orvane.common.summary", "set_step");
  py::object model_binary = core::use("orvane.common.yarrel", "ModelBinary");
  py::object version = core::use("orvane", "__version__");
  py::object int64 = core::use("numpy", "int64");
  py::object sys_flags = core::use("sys", "flags");
  py::object index = core::use("operator", "index");
  py::object text_stream = core::use("io", "TextIOBase");
  py::object bytes_io = core::use("io", "BytesIO");
  py::object path_like = core::use("os", "PathLike");
  py::object fspath = core::use("os", "fspath");
  py::object open = core::use("builtins", "open");
};
const Uses& uses() { return core::loaded<Uses>(); }

std::string version() { return py::str(uses().version).cast<std::string>(); }

void synthesizer_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  self.attr("_name") = a["name"];
  self.attr("_df_meta") = py::none();
  py::object torch = uses().torch;
  py::object step = torch.attr("zeros")(py::tuple(), py::arg("dtype") = torch.attr("int64"));
  self.attr("_global_step") = step;
  uses().set_step(step);
}

py::object get_df_meta(py::object self) {
  py::object meta = self.attr("_df_meta");
  if (meta.is_none()) core::raise(PyExc_AttributeError, kNoMeta);
  return meta;
}

py::object get_all_values(py::object self, const Bound&) {
  py::object values = self.attr("_get_values")();
  core::check_result(values, PyType::List, /*none_ok=*/true);
  return values;
}

bool logging(const Bound& a) {
  core::print(py::str("\niteration: {}").format(a["iteration"]));
  py::list parts;
  for (py::handle key : a["fetched"]) {
    parts.append(py::str("{}={:1.2e}").format(key, a["fetched"][key]));
  }
  core::print(py::str(", ").attr("join")(parts).cast<std::string>());
  return false;
}

py::dict get_variables(py::object self, const Bound&) {
  py::dict d;
  d["name"] = self.attr("_name");
  d["global_step"] = uses().int64(self.attr("_global_step").attr("item")());
  return d;
}

// The counter keeps its identity (an encoding or the summary step holding it sees the new value);
// only integers are taken, as an int64 variable takes them.
void set_variables(py::object self, const Bound& a) {
  py::dict variables = core::dict_arg(a["variables"], "variables");
  py::object name = core::required_key(variables, "name");
  bool asserts = uses().sys_flags.attr("optimize").cast<int>() == 0;
  // Compared only as a text: a stored range would be compared element by element.
  const bool same = PyUnicode_Check(name.ptr()) && py::object(self.attr("_name")).equal(name);
  if (asserts && !same) core::raise_assertion_error();
  py::object value = core::required_key(variables, "global_step");
  py::int_ step = uses().index(value);
  py::object counter = self.attr("_global_step");
  long long v = PyLong_AsLongLong(step.ptr());  // OverflowError beyond int64
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  counter.attr("fill_")(py::int_(v));
  uses().set_step(counter);
}

void export_model(py::object self, const Bound& a) {
  core::check_arg(a["title"], "title", PyType::Str);
  core::check_arg(a["description"], "description", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["author"], "author", PyType::Str, /*none_ok=*/true);
  py::object author = a["author"].is_none() ? py::str("SDK-v" + version()) : a["author"];
  py::object variables = self.attr("_get_variables")();
  variables[py::str("version")] = py::str(version());
  // The model file is written as bytes through fp.write, or to the file a path names (a text or
  // an os.PathLike, as import_model reads them); a file opened for text is refused before its
  // write fails on str against bytes.
  py::object fp = a["fp"];
  const bool path = core::is_exact(fp, PyType::Str) || py::isinstance(fp, uses().path_like);
  if (!path && (!py::hasattr(fp, "write") || py::isinstance(fp, uses().text_stream))) {
    core::raise_type_error(kNoBinaryFile + core::repr_cut(fp) + ".");
  }
  py::object binary = uses().model_binary.attr("from_model_dict")(
      variables, py::arg("title") = a["title"], py::arg("author") = author,
      py::arg("description") = a["description"]);
  if (!path) {
    binary.attr("serialize")(fp);
    return;
  }
  // The whole file is made first, so that a failing serialisation leaves no file behind.
  py::object buffer = uses().bytes_io();
  binary.attr("serialize")(buffer);
  py::object file = uses().open(uses().fspath(fp), "wb");
  try {
    file.attr("write")(buffer.attr("getbuffer")());
  } catch (py::error_already_set&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

}  // namespace

PYBIND11_MODULE(synthesizer, m) {
  uses();
  py::module_::import("orvane.common.values");
  py::module_::import("orvane.common.values.value");

  auto abstract = [](py::object, const Bound&) { core::raise_not_implemented(); };
  core::ClassBuilder b(m, "Synthesizer", {}, "The base of every synthesizer.");
  b.def("__init__", {Param("name")}, synthesizer_init)
      .def_property("df_meta", get_df_meta,
                    [](py::object self, py::object value) { self.attr("_df_meta") = value; })
      .def("_get_values", {}, abstract)
      .def("_get_all_values", {}, get_all_values)
      .def("_get_data_feed_dict", {Param("df")}, abstract)
      .def("_get_losses", {Param("data", py::none())},
           [](py::object, const Bound& a) {
             core::check_arg(a["data"], "data", PyType::Dict, /*none_ok=*/true);
             core::raise_not_implemented();
           })
      .def_staticmethod("_logging", {Param("synthesizer"), Param("iteration"), Param("fetched")}, logging)
      .def("learn", {Param("df_train"), Param("num_iterations")},
           [](py::object, const Bound& a) {
             check_num_iterations(a["num_iterations"]);
             core::raise_not_implemented();
           })
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none())},
           [](py::object, const Bound& a) {
             core::check_arg(a["num_rows"], "num_rows", PyType::Int);
             core::raise_not_implemented();
           })
      .def("_get_variables", {}, get_variables)
      .def("_set_variables", {Param("variables")}, set_variables)
      .def("export_model",
           {Param("fp"), Param("title"), Param("description", py::none()), Param("author", py::none())},
           export_model)
      .def_classmethod("import_model", {Param("fp")}, [](py::object, const Bound&) { core::raise_not_implemented(); });
  b.finish();

  // What an import raises for a model dictionary that lacks an entry (model_entries.h): refused as
  // the imports refuse what they read, and, as a missing entry always was, a KeyError.  Its text is
  // the message itself (KeyError's own would quote it).
  py::object missing = core::define_exception(m, "_MissingEntry",
                                              py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_KeyError)),
                                              "A model dictionary that lacks an entry its import reads.");
  missing.attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
  // What an import raises for an entry of a type its restore does not take: refused as the
  // imports refuse what they read, and the TypeError that restore raised before.
  core::define_exception(m, "_MistypedEntry", py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_TypeError)),
                         "A model dictionary entry of a type its restore does not take.");
}

}  // namespace orvane::common::synthesizer
