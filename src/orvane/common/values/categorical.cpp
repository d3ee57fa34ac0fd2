// The categorical learned values: a column of category codes as embedding rows in the network
// input and as n + 1 logits in its output, scored by a frequency-weighted cross-entropy; the
// sampled variant draws its embeddings from a learned Gaussian per category.  Native classes over
// core/nn/categorical.h, derived from the native Value.
#include "core/nn/categorical.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/stored.h"
#include "core/tensor.h"

namespace orvane::common::values::categorical {
namespace {

using core::nn::CategoricalOptions;
using core::nn::CategoricalValue;
using core::nn::SampledCategoricalValue;

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  // Members are initialised in the order they are declared, so this line must stay first for torch
  // to be loaded before the rest.
  py::object torch = core::use("torch");
  // Importing this module also registers the native Value type, which the class binding below
  // names as its base.
  py::object value = core::use("orvane.common.values.value", "Value");
  py::object tensor_spec = core::use("orvane.common.values.value", "TensorSpec");
  py::object categorical_config = core::use("orvane.config", "CategoricalConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

// One default record for the module's life, shared by every value built without one.
const core::Params& categorical_params() {
  // Built on the first call, which comes during module load, after uses() has run. The options
  // copy the two numbers out of the record, so a later change to the record does not reach values
  // already built.
  static const core::Params p{Param("name"),
                              Param("num_categories"),
                              Param("similarity_based", py::bool_(false)),
                              Param("embedding_size", py::none()),
                              Param("frequencies", py::none()),
                              Param("config", uses().categorical_config())};
  return p;
}

// Converts as Python's float() does, so an integer field is accepted. A missing field or a value
// that is no number raises the Python error.
double number(py::handle record, const char* field) {
  return py::float_(record.attr(field)).cast<double>();
}

// Every argument is checked before anything is built.
CategoricalOptions options(const Bound& a) {
  std::string name = core::nn::text_arg(a["name"], "name");
  int64_t n = core::nn::int_arg(a["num_categories"], "num_categories");
  core::check_arg(a["embedding_size"], "embedding_size", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["frequencies"], "frequencies", PyType::List, /*none_ok=*/true);
  py::object config = a["config"];
  CategoricalOptions o(name, n);
  o.similarity_based(core::nn::flag_arg(a["similarity_based"]));
  // None leaves the size to the options.
  if (!a["embedding_size"].is_none()) o.embedding_size(a["embedding_size"].cast<int64_t>());
  if (!a["frequencies"].is_none()) {
    std::vector<double> shares;
    // Each entry goes through Python's float conversion, so integers may be mixed with floats.
    for (py::handle entry : a["frequencies"]) shares.push_back(py::float_(py::reinterpret_borrow<py::object>(entry)).cast<double>());
    // An empty list stands for "all ones" in the options; it must still be refused.
    if (shares.empty()) {
      // For n = 3 the message asks for 4 entries, one per code 0..3. The casts to long long match
      // the %lld format whatever type int64_t is on the platform.
      core::raise_value_error(core::format(
          "frequencies of '%.200s' must hold %lld entries (one per code 0..%lld), got 0",
          name.c_str(), static_cast<long long>(n + 1), static_cast<long long>(n)));
    }
    o.frequencies(std::move(shares));
  }
  // Only these two numbers are kept from the record, not the record itself, which is why
  // config_record has to build a new one.
  o.categorical_weight(number(config, "categorical_weight")).temperature(number(config, "temperature"));
  return o;
}

// Builds the C++ value and returns it with the Python attributes that go with it. The gaussian
// pair sits under `if constexpr` so that the member is looked up only when T is the sampled type.
template <class T>
core::nn::MadeValue<T> make(const std::string& cls_name, const Bound& a) {
  CategoricalOptions o = options(a);
  auto made = std::make_shared<T>(core::nn::value_layer_name(cls_name, o.name()), o);
  std::vector<std::pair<const char*, py::object>> attributes{{"loss_metric", py::cast(made->loss_metric())}};
  if constexpr (std::is_same_v<T, SampledCategoricalValue>) {
    attributes.emplace_back("gaussian", py::cast(made->gaussian.ptr()));
  }
  return {made, std::move(attributes)};
}

// Makes a new record from the weight and temperature the value holds, so the result is not the
// object passed to the constructor.
py::object config_record(const CategoricalValue& self) {
  return uses().categorical_config(py::arg("categorical_weight") = self.weight(),
                                   py::arg("temperature") = self.temperature());
}

// The base method is called through the Value class with self passed in. Calling self.get_config()
// instead would come straight back here and never end. The keys added are the constructor's
// parameter names, which from_config relies on.
py::object get_config(py::object self) {
  py::dict d = uses().value.attr("get_config")(self);
  const auto& value = self.cast<const CategoricalValue&>();
  d["num_categories"] = value.num_categories();
  d["similarity_based"] = value.similarity_based();
  d["embedding_size"] = value.embedding_size();
  py::list frequencies;
  // The shares are written as a plain list of Python floats because the constructor accepts only a
  // list or None for frequencies, not a tensor.
  torch::Tensor shares = value.frequencies().to(torch::kFloat64);
  for (int64_t i = 0; i < shares.numel(); ++i) frequencies.append(shares[i].item<double>());
  d["frequencies"] = frequencies;
  // py::dict does not copy an object that is already a dict. The record is new on each call,
  // though, so this __dict__ is not shared with another configuration.
  d["config"] = py::dict(config_record(value).attr("__dict__"));
  return d;
}

// The reverse of get_config: the "config" entry is made a record again and the entries become
// keyword arguments. Since `cls` is the class it was called on, the sampled class gives sampled
// values.
py::object from_config(py::object cls, py::object d) {
  return cls(**core::with_record(d, "config", uses().categorical_config));
}

// Appends to the base text, so 10 categories with embedding size 5 add "10-5", or
// "10-5-similarity" when similarity based. The base __str__ is reached through the Value class for
// the same reason as in get_config.
py::object text_form(py::object self) {
  const auto& value = self.cast<const CategoricalValue&>();
  std::string text = py::str(uses().value.attr("__str__")(self));
  text += std::to_string(value.num_categories()) + "-" + std::to_string(value.embedding_size());
  if (value.similarity_based()) text += "-similarity";
  return py::str(text);
}

// A tensor is passed on as it is. Anything else is converted as float64, which keeps Python floats
// at full precision until assign_frequencies writes them.
void set_frequencies(CategoricalValue& self, py::object values) {
  py::object torch = uses().torch;
  py::object tensor = py::isinstance(values, torch.attr("Tensor"))
                          ? values
                          : torch.attr("as_tensor")(values, py::arg("dtype") = torch.attr("float64"));
  self.assign_frequencies(core::tensor_arg(tensor, "frequencies"));
}

// A kernel of the value on tensors read with the GIL, run without it.
template <class F>
py::object run(F&& f) {
  // `out` is declared outside the inner block so that it outlives the release. The GIL is taken
  // back when that block ends, also on an exception, and to_python needs it. The function passed
  // in must not touch Python objects, so callers convert their arguments first and capture only
  // tensors, flags and the C++ value.
  torch::Tensor out;
  {
    py::gil_scoped_release release;
    out = f();
  }
  return core::to_python(out);
}

}  // namespace

// uses() must run before the first class binding, because pybind11 refuses a class whose base type
// is not yet registered.
PYBIND11_MODULE(categorical, m) {
  uses();
  py::module_ module = py::module_::import("orvane.common.module");
  // `make` casts the Gaussian head to Python, which works only once its type is registered.
  py::module_::import("orvane.common.transformations.rillow");  // the sampled value's head

  py::class_<CategoricalValue, core::nn::Value, std::shared_ptr<CategoricalValue>> cls(
      m, "CategoricalValue", py::dynamic_attr(), "The learned value of a categorical column.");
  core::nn::def_value_init<CategoricalValue>(cls, categorical_params(), make<CategoricalValue>);
  cls.def_property_readonly("num_categories", &CategoricalValue::num_categories)
      .def_property_readonly("num_categories_with_nan", &CategoricalValue::num_categories_with_nan)
      .def_property_readonly("similarity_based", &CategoricalValue::similarity_based)
      .def_property_readonly("embedding_size", &CategoricalValue::embedding_size)
      .def_property_readonly("embedding_initialization", &CategoricalValue::embedding_initialization)
      .def_property_readonly("weight", &CategoricalValue::weight)
      .def_property_readonly("temperature", &CategoricalValue::temperature)
      .def_property_readonly("embeddings_mu",
                             [](const CategoricalValue& s) { return core::to_python(s.embeddings_mu()); })
      // Assigning writes the variable in place (a list, an array or a tensor of n + 1 shares).
      .def_property(
          "frequencies", [](const CategoricalValue& s) { return core::to_python(s.frequencies()); },
          set_frequencies)
      .def("learned_input_size", &CategoricalValue::learned_input_size)
      .def("learned_output_size", &CategoricalValue::learned_output_size)
      .def("compute_output_signature",
           [](py::object self, py::object input_signature) {
             // The batch size is taken from the input and the width from the value: a batch of 32
             // with a learned input size of 8 gives (32, 8). The width is asked for through the
             // Python attribute, so an override in a Python subclass counts.
             py::object batch = input_signature.attr("shape")[py::int_(0)];
             return uses().tensor_spec(
                 py::arg("shape") = py::make_tuple(batch, self.attr("learned_input_size")()),
                 py::arg("dtype") = core::nn::dtype_to_python(torch::kFloat32));
           },
           py::arg("input_signature"))
      .def("regularize_weights",
           [](py::object self, py::object weights) { self.attr("add_regularization_weight")(weights); },
           py::arg("weights"))
      .def("get_config", get_config)
      .def("__str__", text_form);
  // The sampled class binds no from_config, get_config or __str__ of its own and inherits these.
  core::nn::def_classmethod(cls, "from_config", from_config, py::arg("d"));

  // The qualified call fixes the kernel to this class's version. A subclass override that calls
  // super() thus gets this code and is not sent back to itself.
  core::nn::def_scoped(
      cls, module, "unify_inputs",
      [](const CategoricalValue& self, py::object xs) {
        torch::Tensor codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.CategoricalValue::unify_inputs(codes); });
      },
      py::arg("xs"));
  // The call is unqualified here, and the sampled class does not bind the method again. Extra
  // keyword arguments are accepted and ignored.
  core::nn::def_scoped(
      cls, module, "output_tensors",
      [](const CategoricalValue& self, py::object y, py::object sample, py::kwargs) {
        torch::Tensor logits = core::tensor_arg(y, "y");
        // The flag is read here, while the GIL is held, because the kernel runs without it.
        bool draw = core::nn::flag_arg(sample);
        return run([&] { return self.output_tensors(logits, draw); });
      },
      py::arg("y"), py::arg("sample") = true);
  core::nn::def_scoped(
      cls, module, "pass_x_to_y",
      [](const CategoricalValue& self, py::object xs, py::kwargs) {
        torch::Tensor codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.pass_x_to_y(codes); });
      },
      py::arg("xs"));
  // Both tensors are read before the GIL is released, and the call is qualified as in
  // unify_inputs.
  core::nn::def_scoped(
      cls, module, "loss",
      [](const CategoricalValue& self, py::object y, py::object xs) {
        torch::Tensor logits = core::tensor_arg(y, "y"), codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.CategoricalValue::loss(logits, codes); });
      },
      py::arg("y"), py::arg("xs"));

  // Must follow the CategoricalValue binding, its base. Only what differs is bound below; the
  // other properties and methods are inherited.
  py::class_<SampledCategoricalValue, CategoricalValue, std::shared_ptr<SampledCategoricalValue>> sampled(
      m, "SampledCategoricalValue", py::dynamic_attr(),
      "A categorical learned value whose embeddings are drawn from a learned Gaussian per category.");
  // Takes the same parameter list, so both classes share one default record.
  core::nn::def_value_init<SampledCategoricalValue>(sampled, categorical_params(),
                                                    make<SampledCategoricalValue>);
  sampled.def_property_readonly("embeddings_sigma", [](const SampledCategoricalValue& s) {
    return core::to_python(s.embeddings_sigma());
  });
  // Bound again because the inherited binding names CategoricalValue's kernel explicitly and would
  // skip the sampled version. The same holds for loss below.
  core::nn::def_scoped(
      sampled, module, "unify_inputs",
      [](const SampledCategoricalValue& self, py::object xs) {
        torch::Tensor codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.SampledCategoricalValue::unify_inputs(codes); });
      },
      py::arg("xs"));
  core::nn::def_scoped(
      sampled, module, "loss",
      [](const SampledCategoricalValue& self, py::object y, py::object xs) {
        torch::Tensor logits = core::tensor_arg(y, "y"), codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.SampledCategoricalValue::loss(logits, codes); });
      },
      py::arg("y"), py::arg("xs"));
  // Needs only the codes, not the logits, and has no counterpart on the base class here.
  core::nn::def_scoped(
      sampled, module, "kl_loss",
      [](const SampledCategoricalValue& self, py::object xs) {
        torch::Tensor codes = core::tensor_arg(xs, "xs");
        return run([&] { return self.kl_loss(codes); });
      },
      py::arg("xs"));

  m.def(
      "compute_embedding_size",
      [](py::object num_categories, py::object similarity_based) {
        core::check_arg(num_categories, "num_categories", PyType::Int);
        // None counts as false, and the test for it comes first so that flag_arg is not called on
        // None.
        bool flag = !similarity_based.is_none() && core::nn::flag_arg(similarity_based);
        return core::nn::compute_embedding_size(num_categories.cast<int64_t>(), flag);
      },
      py::arg("num_categories"), py::arg("similarity_based") = false);
  core::describe_functions(m);
}

}  // namespace orvane::common::values::categorical
