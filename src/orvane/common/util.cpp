// The network utilities: initialisers by name and scope names that the tensor side accepts.
// Native classes.
#include "core/args.h"
#include "core/errors.h"
#include "core/nn/binding.h"
#include "core/nn/init.h"
#include "core/nn/names.h"

#include <pybind11/stl.h>

namespace orvane::common::util {
namespace {

namespace py = pybind11;
using core::PyType;
using core::nn::Initializer;

// Turns a name into an Initializer. The add_weight method of the transformation module looks this
// function up by its Python name, so renaming the binding breaks string initialisers there.
Initializer get_initializer(py::object name) {
  core::check_arg(name, "name", PyType::Str);
  std::string text = name.cast<std::string>();
  // Only ValueError is replaced, by a message that lists the accepted names; another exception
  // passes through unchanged.
  try {
    return Initializer::named(text);
  } catch (const core::ValueError&) {
    std::string known;
    // The separator is left out before the first name, so zeros and ones would give "zeros, ones".
    for (const std::string& n : Initializer::names()) known += (known.empty() ? "" : ", ") + n;
    core::raise_value_error(core::format("unknown initializer %s (known: %s)",
                                         core::repr_cut(name).c_str(), known.c_str()));
  }
}

}  // namespace

PYBIND11_MODULE(util, m) {
  // Torch is loaded before anything here can hand a tensor to Python.
  py::module_::import("torch");

  // No constructor is bound, so Python code gets its instances from get_initializer.
  py::class_<Initializer>(m, "Initializer", "Draws the initial values of a layer variable.")
      .def_property_readonly("name", &Initializer::name)
      .def("__call__",
           [](const Initializer& init, py::object shape) {
             return core::to_python(init(core::nn::shape_arg(shape)));
           },
           py::arg("shape"))
      .def("__repr__", [](const Initializer& init) { return "Initializer('" + init.name() + "')"; });

  m.def("get_initializer", &get_initializer, py::arg("name"),
        "The initializer of a name: glorot-normal, glorot-uniform, zeros, ones, orthogonal-small.");
  m.def("make_tf_compatible",
        [](py::object name) {
          // The type is checked first, so a wrong argument is reported under its name and not as a
          // failed cast.
          core::check_arg(name, "name", PyType::Str);
          return core::nn::make_tf_compatible(name.cast<std::string>());
        },
        py::arg("name"), "A text usable as a name-scope name.");
  core::describe_functions(m);
}

}  // namespace orvane::common::util
