// The data-frame value: the learned values of a whole frame as one read-only mapping in column
// order and as one learned value.  A native class derived from the native Value.  When every
// entry is a library value whose operations nobody replaced, the tensor work runs natively
// (core/nn/frindle.h) without the GIL; otherwise each value is called through Python.
#include "orvane/common/values/frindle.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/categorical.h"
#include "core/nn/hesvin.h"
#include "core/nn/scoped.h"
#include "core/stored.h"
#include "core/tensor.h"

namespace orvane::common::values::frindle {
namespace {

namespace nn = core::nn;
using continuous::ContinuousValue;

// What this module uses from other modules; torch first, for the tensor casters.  The
// association rules the sampling reads are duck-typed: their module is the caller's.
struct Uses {
  py::object torch = core::use("torch");
  py::object numpy = core::use("numpy");
  py::object value = core::use("orvane.common.values.value", "Value");
  py::object tensor_spec = core::use("orvane.common.values.value", "TensorSpec");
  py::object continuous = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::object categorical = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object sampled = core::use("orvane.common.values.categorical", "SampledCategoricalValue");
  py::object mapping = core::use("collections.abc", "Mapping");
  py::object sorted = core::use("builtins", "sorted");
  py::object vars = core::use("builtins", "vars");
  py::object copy = core::use("copy", "copy");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object frame_value;  // DataFrameValue
};
Own& own() { return core::held<Own>(); }

// Returns the frame's own dict, not a copy. Whoever calls this must treat it as read-only; `add`
// copies it before merging.
py::dict values_of(py::handle self) { return self.attr("_values"); }

// The operations the frame calls; an instance attribute of one of these names replaces it.
constexpr const char* kHooks[] = {"unify_inputs", "output_tensors", "loss", "pass_x_to_y",
                                  "learned_input_size", "learned_output_size"};

// The native kernel of a library value nobody changed, or none.
std::shared_ptr<nn::ValueKernel> kernel_of(py::handle value) {
  py::handle type = py::type::handle_of(value);
  bool categorical = type.is(uses().categorical) || type.is(uses().sampled);
  // The type has to match exactly. A subclass may override any of the operations, and the native
  // kernel would bypass that override.
  if (!categorical && !type.is(uses().continuous)) return nullptr;
  PyObject* dict = PyObject_GenericGetDict(value.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  // PyObject_GenericGetDict returns a new reference, so it is stolen here rather than borrowed;
  // borrowing would leak one reference per call.
  py::dict own = py::reinterpret_steal<py::dict>(dict);
  for (const char* hook : kHooks) {
    // An operation set on the instance shadows the class's method, and only a call through Python
    // would honour it.
    if (own.contains(hook)) return nullptr;
  }
  if (categorical) return std::make_shared<nn::CategoricalKernel>(value.cast<std::shared_ptr<nn::CategoricalValue>>());
  return std::make_shared<ContinuousKernel>(value.cast<std::shared_ptr<ContinuousValue>>());
}

// The frame's kernel when every value has one.
std::optional<nn::FrameKernel> frame_kernel(py::handle self) {
  // Built anew for each call, so an operation replaced on a value after the last call is noticed.
  // A frame without values yields an empty kernel, not none.
  nn::FrameKernel frame;
  for (auto [column, value] : values_of(self)) {
    std::shared_ptr<nn::ValueKernel> kernel = kernel_of(value);
    // One value without a kernel sends the whole frame down the Python path; the two are never
    // mixed within a call.
    if (kernel == nullptr) return std::nullopt;
    frame.add(py::str(column).cast<std::string>(), std::move(kernel));
  }
  return frame;
}

// A column of the inputs as a tensor: a tensor as it is, anything else (a column of a
// transformed frame) through NumPy.
py::object column_tensor(py::handle column) {
  if (py::isinstance(column, uses().torch.attr("Tensor"))) return py::reinterpret_borrow<py::object>(column);
  // The element type is kept: a float64 column stays float64, and a continuous value then rejects
  // it with a TypeError instead of converting it silently.
  return uses().torch.attr("as_tensor")(uses().numpy.attr("asarray")(column));
}

py::dict inputs_arg(py::handle inputs) {
  core::check_arg(inputs, "inputs", PyType::Dict);
  return py::reinterpret_borrow<py::dict>(inputs);
}

// The inputs the frame's values read, as tensors.
nn::Inputs native_inputs(py::handle self, const py::dict& inputs) {
  nn::Inputs out;
  for (auto [column, value] : values_of(self)) {
    // A column absent from the inputs is left out here without an error, whereas the Python paths
    // index the dict and raise KeyError.
    if (inputs.contains(column)) {
      out.emplace(py::str(column).cast<std::string>(),
                  core::tensor_arg(column_tensor(inputs[column]), "inputs"));
    }
  }
  return out;
}

py::dict to_dict(const nn::NamedTensors& named) {
  py::dict out;
  for (const auto& [name, t] : named) out[py::str(name)] = core::to_python(t);
  return out;
}

int64_t width(py::handle self, const char* size) {
  py::object total = py::int_(0);
  // The sum is made of Python objects so that a value answering with something other than an
  // integer is caught by the check on the total. Widths 1 and 4 give 5; a frame without values
  // gives 0.
  for (auto [column, value] : values_of(self)) total = total + value.attr(size)();
  core::check_result(total, PyType::Int);
  return total.cast<int64_t>();
}

bool is_date_value(py::handle value) {
  // Classes are compared by name along the inheritance chain, so subclasses match too and the
  // class itself need not be imported here. Renaming the class would make unify_inputs treat such
  // values as ordinary ones.
  for (py::handle base : py::type::handle_of(value).attr("__mro__")) {
    if (py::str(base.attr("__name__")).cast<std::string>() == "DateValue") return true;
  }
  return false;
}

// The shape of the batch when no value gives an input: the first column of the frame found in
// the inputs, else the first tensor among them.
torch::Tensor batch_of(py::handle self, const py::dict& inputs) {
  for (auto [column, value] : values_of(self)) {
    if (inputs.contains(column)) return core::tensor_arg(column_tensor(inputs[column]), "inputs");
  }
  for (auto [name, column] : inputs) {
    if (py::isinstance(column, uses().torch.attr("Tensor"))) return core::tensor_arg(column, "inputs");
  }
  // An undefined tensor tells the caller that nothing in the inputs shows the batch's shape.
  return {};
}

py::object unify_inputs(py::object self, py::object inputs_obj) {
  py::dict inputs = inputs_arg(inputs_obj);
  // Handled before the kernels are tried: with no input features there is no column to take the
  // batch size from, so a tensor has to be found separately and handed to an empty kernel.
  if (width(self, "learned_input_size") == 0) {
    torch::Tensor lead = batch_of(self, inputs);
    return core::to_python(nn::FrameKernel().unify_inputs({}, lead));
  }
  if (std::optional<nn::FrameKernel> frame = frame_kernel(self)) {
    // Kernels and column tensors are both prepared while the GIL is held, because reading the
    // values and converting columns calls Python. What remains inside the released scope works on
    // native objects alone.
    nn::Inputs native = native_inputs(self, inputs);
    torch::Tensor out;
    {
      py::gil_scoped_release release;
      out = frame->unify_inputs(native);
    }
    return core::to_python(out);
  }
  py::list parts;
  for (auto [column, value] : values_of(self)) {
    if (is_date_value(value)) {
      // A date value reads five inputs: its own column and one for each of four sub-values, found
      // under the sub-value's own name. They are passed as they stand in the dict, without
      // column_tensor.
      auto part = [&](const char* sub) { return inputs[value.attr(sub).attr("name")]; };
      parts.append(value.attr("unify_inputs")(
          py::arg("x") = inputs[column], py::arg("x_hour") = part("hour"),
          py::arg("x_dow") = part("dow"), py::arg("x_day") = part("day"),
          py::arg("x_month") = part("month")));
    } else if (value.attr("learned_input_size")().cast<int64_t>() > 0) {
      parts.append(value.attr("unify_inputs")(py::arg("xs") = column_tensor(inputs[column])));
    }
  }
  // Parts are joined on the last axis in column order, so shapes (32, 1) and (32, 4) become (32,
  // 5). The order must stay that of the mapping, since the network learns features by position.
  return uses().torch.attr("cat")(parts, py::arg("dim") = -1);
}

// The slices of `y`, one per value in column order.
std::vector<torch::Tensor> slices_of(py::handle self, const torch::Tensor& y) {
  nn::FrameKernel sizes;
  struct Width : nn::ValueKernel {
    explicit Width(int64_t w) : w(w) {}
    int64_t learned_input_size() const override { return 0; }
    int64_t learned_output_size() const override { return w; }
    torch::Tensor unify_inputs(const torch::Tensor&) const override { return {}; }
    torch::Tensor output_tensors(const torch::Tensor&, bool) const override { return {}; }
    torch::Tensor pass_x_to_y(const torch::Tensor&) const override { return {}; }
    torch::Tensor loss(const torch::Tensor&, const torch::Tensor&) const override { return {}; }
    int64_t w;
  };
  for (auto [column, value] : values_of(self)) {
    // The width is asked through Python, so a replaced learned_output_size counts. A value of
    // width 0 is added as well: the callers pair slices with columns by index and would drift if
    // one were left out.
    sizes.add(py::str(column), std::make_shared<Width>(value.attr("learned_output_size")().cast<int64_t>()));
  }
  return sizes.split(y);
}

std::vector<nn::AssociationRule> rules_arg(py::handle rules) {
  std::vector<nn::AssociationRule> out;
  // No rules and an empty list mean the same. Others are turned into native structures here, while
  // the GIL is held, so that the sampling can run without it.
  if (rules.is_none()) return out;
  for (py::handle rule : rules) out.push_back(nn::association_rule_arg(rule));
  return out;
}

py::object output_tensors(py::object self, py::object y_obj, py::object identifier,
                          py::object sample_obj, py::object rules_obj) {
  py::dict values = values_of(self);
  // Returns before `y` is looked at, so a frame without values accepts any `y`, as it does in
  // loss_of.
  if (py::len(values) == 0) return py::dict();
  torch::Tensor y = core::tensor_arg(y_obj, "y");
  bool sample = nn::flag_arg(sample_obj);
  std::vector<nn::AssociationRule> rules = rules_arg(rules_obj);
  // The label is read only when an identifier is given. If either is None, no identifier column is
  // produced.
  py::object label = identifier.is_none() ? py::none() : self.attr("identifier_label");
  // The native path knows the frame's columns alone and has no place for the identifier, so a
  // label forces the Python path even when every value has a kernel.
  if (label.is_none()) {
    if (std::optional<nn::FrameKernel> frame = frame_kernel(self)) {
      nn::NamedTensors out;
      {
        py::gil_scoped_release release;
        out = frame->output_tensors(y, sample, rules);
      }
      return to_dict(out);
    }
  }
  std::vector<torch::Tensor> slices = slices_of(self, y);
  // Entries are tensor handles on the slices, so the rules and the later loop read the same data
  // without copying it.
  nn::Slices by_name;
  size_t i = 0;
  for (auto [column, value] : values) by_name.emplace(py::str(column), slices[i++]);
  py::dict result;
  // Rules are drawn first and their columns are kept, because those columns must agree with each
  // other; decoding them one by one afterwards would break the joint draw. When two rules draw the
  // same column, the later one replaces the earlier.
  for (const nn::AssociationRule& rule : rules) {
    nn::NamedTensors drawn;
    {
      py::gil_scoped_release release;
      drawn = nn::output_association_tensors(rule, by_name);
    }
    for (const auto& [name, codes] : drawn) result[py::str(name)] = core::to_python(codes);
  }
  // The identifier is stored as a tuple of one entry. If a column of the frame bears the label's
  // name, this entry takes its place and the column is not decoded.
  if (!label.is_none()) result[label] = py::make_tuple(identifier);
  i = 0;
  for (auto [column, value] : values) {
    // The index advances for skipped columns too. With columns a, b, c and b drawn by a rule, c
    // still gets slice 2. On this path the result lists rule columns first, then the label, then
    // the rest, not plain column order.
    py::object slice = core::to_python(slices[i++]);
    if (!result.contains(column)) {
      result[column] = value.attr("output_tensors")(slice, py::arg("sample") = sample);
    }
  }
  return result;
}

py::dict loss_of(py::object self, py::object y_obj, py::object inputs_obj) {
  py::dict inputs = inputs_arg(inputs_obj);
  py::dict values = values_of(self);
  if (py::len(values) == 0) return py::dict();
  torch::Tensor y = core::tensor_arg(y_obj, "y");
  if (std::optional<nn::FrameKernel> frame = frame_kernel(self)) {
    // Converted under the GIL, like the kernels, before the computation is allowed to run without
    // it.
    nn::Inputs native = native_inputs(self, inputs);
    nn::NamedTensors out;
    {
      py::gil_scoped_release release;
      out = frame->loss(y, native);
    }
    return to_dict(out);
  }
  std::vector<torch::Tensor> slices = slices_of(self, y);
  py::dict out;
  size_t i = 0;
  for (auto [column, value] : values) {
    py::object slice = core::to_python(slices[i++]);
    // The key is the column name plus "-loss", the suffix a continuous value also gives its
    // metric: column "age" is reported as "age-loss".
    out[py::str(column) + py::str("-loss")] =
        value.attr("loss")(py::arg("y") = slice, py::arg("xs") = column_tensor(inputs[column]));
  }
  return out;
}

// The sum of every column's loss per row of the batch: what a private optimiser clips.
py::object row_loss(py::object self, py::object y_obj, py::object inputs_obj) {
  // The loss is fetched through Python rather than by calling loss_of, so a subclass or an
  // instance that replaces it is respected.
  py::dict losses = self.attr("loss")(y_obj, inputs_obj);
  torch::Tensor y = core::tensor_arg(y_obj, "y");
  // A `y` without axes counts as one row.
  int64_t rows = y.dim() == 0 ? 1 : y.size(0);
  std::vector<torch::Tensor> parts;
  for (auto [name, loss] : losses) parts.push_back(core::tensor_arg(loss, "loss"));
  torch::Tensor total;
  {
    py::gil_scoped_release release;
    // Starting from zeros fixes the result at one entry per row and gives a frame without values a
    // loss of 0 for each row.
    total = torch::zeros({rows}, torch::kFloat32);
    for (const torch::Tensor& loss : parts) {
      // Axes after the first are summed, never averaged: [[1, 2, 3], [0, 0, 1]] becomes [6, 1],
      // and adding a column loss of [0.5, 0.5] gives [6.5, 1.5]. A loss with one axis is already
      // per row; one with none is broadcast to every row.
      torch::Tensor per_row = loss.dim() <= 1 ? loss : loss.flatten(1).sum(1);
      total = total + per_row;
    }
  }
  return core::to_python(total);
}

py::object pass_inputs_to_y(py::object self, py::object inputs_obj) {
  py::dict inputs = inputs_arg(inputs_obj);
  // Lays the columns out as the network's output would be: a continuous column [7, 9] becomes
  // [[7], [9]], and the columns are joined on the last axis. An empty frame takes this branch too,
  // as its kernel is empty rather than absent.
  if (std::optional<nn::FrameKernel> frame = frame_kernel(self)) {
    nn::Inputs native = native_inputs(self, inputs);
    torch::Tensor out;
    {
      py::gil_scoped_release release;
      out = frame->pass_inputs_to_y(native);
    }
    return core::to_python(out);
  }
  py::list parts;
  for (auto [column, value] : values_of(self)) {
    parts.append(value.attr("pass_x_to_y")(column_tensor(inputs[column])));
  }
  return uses().torch.attr("cat")(parts, py::arg("dim") = -1);
}

py::dict input_tensors(py::object self) {
  py::dict out;
  for (auto [column, value] : values_of(self)) {
    // Names from all values share one dict, so when two values declare the same input name the
    // later declaration is kept.
    for (auto [name, input] : py::dict(value.attr("input_tensors")())) out[name] = input;
  }
  return out;
}

// The leaves of a nested structure of lists, tuples and dictionaries (dictionaries by sorted
// key), as the layer framework flattens a signature.
void flatten(py::handle node, py::list& out) {
  if (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr())) {
    for (py::handle item : node) flatten(item, out);
  } else if (PyDict_Check(node.ptr())) {
    // Sorting makes the leaf order independent of insertion order: {"b": x, "a": y} flattens to y,
    // x. The keys must therefore be comparable with one another.
    py::list keys = uses().sorted(node);
    for (py::handle key : keys) flatten(node[key], out);
  } else {
    out.append(node);
  }
}

py::object compute_output_signature(py::object self, py::object input_signature) {
  py::list leaves;
  flatten(input_signature, leaves);
  if (py::len(leaves) == 0) core::raise_value_error("the input signature holds no tensor description");
  // The first leaf alone supplies the batch size; the others are assumed to share it and are not
  // compared.
  py::object batch = leaves[0].attr("shape")[py::int_(0)];
  return uses().tensor_spec(py::arg("shape") = py::make_tuple(batch, self.attr("learned_input_size")()),
                          py::arg("dtype") = core::nn::dtype_to_python(torch::kFloat32));
}

py::dict get_config(py::object self) {
  py::dict d = uses().value.attr("get_config")(self);
  py::dict stored;
  for (auto [column, value] : values_of(self)) {
    py::dict entry;
    // Each entry pairs the class name with the value's own config, the form from_config hands to
    // from_config_and_class. The name carries no module, so that function has to find the class by
    // name.
    entry["class_name"] = py::type::handle_of(value).attr("__name__");
    entry["config"] = value.attr("get_config")();
    // Entries go in by iteration order, which keeps the column order, and with it the layout of
    // inputs and outputs, through a save and reload.
    stored[column] = entry;
  }
  d["values"] = stored;
  return d;
}

py::object from_config(py::object cls, py::object d) {
  if (d.is_none()) core::raise_arg_type("d", "dict", d);
  // Works on a copy because `values` is replaced below; the caller's config keeps its plain
  // entries and can be used again.
  py::dict args = core::dict_copy(d);
  py::dict values;
  for (auto [column, entry] : py::dict(core::required_key(args, "values"))) {
    values[column] = uses().value.attr("from_config_and_class")(entry);
  }
  args["values"] = values;
  return cls(**args);
}

py::object add(py::object self, py::object other) {
  // A shallow copy: the merged frame shares the learned values with both operands, while neither
  // operand's mapping changes.
  py::dict merged = uses().copy(values_of(self));
  // Columns of `self` keep their place and new ones are appended; on a shared name the value of
  // `other` wins. {a, b} + {b, c} gives a, b, c with b from the right. As __radd__ also lands
  // here, `self` is then the right operand.
  merged.attr("update")(other.attr("_values"));
  // The result takes the name of `self` and is a plain DataFrameValue even when `self` is of a
  // subclass.
  return own().frame_value(self.attr("name"), merged);
}

py::object text_form(py::object self) {
  return py::str("{}(name={})").format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
}

// Equal when the whole instance state is: the native name and every attribute (the values
// compare as a dictionary; a learned value equals only itself).
bool equals(py::object self, py::object other) {
  py::object theirs = uses().vars(other);
  if (!py::isinstance(other, uses().value)) return false;
  // The name lives in the native object and does not show up in vars(), so it needs its own
  // comparison.
  if (!self.attr("name").equal(other.attr("name"))) return false;
  return uses().vars(self).equal(theirs);
}

}  // namespace

PYBIND11_MODULE(frindle, m) {
  uses();
  py::module_ module = py::module_::import("orvane.common.module");
  py::object mapping = uses().mapping;

  py::class_<nn::DataFrameValue, nn::Value, std::shared_ptr<nn::DataFrameValue>> cls(
      m, "DataFrameValue", py::dynamic_attr(),
      "The learned value of a whole frame: its columns' learned values in column order.");
  // Kept for `add`, which builds its result through the Python class and so needs this set before
  // any frame is added.
  own().frame_value = cls;
  nn::def_value_init<nn::DataFrameValue>(
      cls, {Param("name"), Param("values")},
      [](const std::string& cls_name, const Bound& a) -> nn::MadeValue<nn::DataFrameValue> {
        std::string name = nn::text_arg(a["name"], "name");
        core::check_arg(a["values"], "values", PyType::Dict);
        // A fresh dict, so that later changes to the caller's mapping cannot add, drop or reorder
        // columns of the frame.
        py::dict values;
        std::vector<std::shared_ptr<nn::Value>> children;
        for (auto [column, value] : py::dict(a["values"])) {
          core::check_arg(column, "values", PyType::Str);
          values[column] = value;
          // A value that is not native still enters the mapping and is served through Python, but
          // it cannot be a child of the native layer.
          if (py::isinstance<nn::Value>(value)) children.push_back(value.cast<std::shared_ptr<nn::Value>>());
        }
        auto made = std::make_shared<nn::DataFrameValue>(nn::value_layer_name(cls_name, name), name, children);
        // `_values` is the attribute values_of reads, so the two names must agree. The label
        // starts as None, and until it is set output_tensors ignores any identifier.
        return {made, {{"_values", values}, {"identifier_label", py::none()}}};
      });
  cls.def("__getitem__",
          [](py::object self, py::object k) {
            core::check_arg(k, "k", PyType::Str);
            return values_of(self)[k];
          },
          py::arg("k"))
      .def("__iter__", [](py::object self) { return values_of(self).attr("__iter__")(); })
      .def("__len__", [](py::object self) { return py::len(values_of(self)); })
      .def("__add__", add, py::arg("other"))
      .def("__radd__", add, py::arg("other"))
      .def("__eq__", equals, py::arg("other"))
      .def("__ne__", [](py::object self, py::object other) { return !equals(self, other); },
           py::arg("other"))
      .def("__hash__",
           [](py::object self) { return py::hash(py::tuple(values_of(self).attr("values")())); })
      .def("__str__", text_form)
      .def("__repr__", text_form)
      .def("columns",
           [](py::object self) {
             py::list out;
             for (auto [column, value] : values_of(self)) {
               // A value may stand for several columns, so this list can be longer than the
               // mapping itself.
               for (py::handle name : value.attr("columns")()) out.append(name);
             }
             return out;
           })
      .def("learned_input_size", [](py::object self) { return width(self, "learned_input_size"); })
      .def("learned_output_size", [](py::object self) { return width(self, "learned_output_size"); })
      .def("input_tensors", input_tensors)
      .def("pass_inputs_to_y", pass_inputs_to_y, py::arg("inputs"))
      .def_property_readonly("metrics",
                             [](py::object self) {
                               py::list out;
                               // Read through the attribute rather than the native object, so
                               // values written in Python take part as well. They must offer
                               // `loss_metric`.
                               for (auto [column, value] : values_of(self)) out.append(value.attr("loss_metric"));
                               return out;
                             })
      .def("compute_output_signature", compute_output_signature, py::arg("input_signature"))
      .def("get_config", get_config)
      .def("row_loss", row_loss, py::arg("y"), py::arg("inputs"));
  // The read-only mapping's derived operations, which rest on lookup, iteration and length alone.
  for (const char* name : {"__contains__", "keys", "items", "values", "get"}) {
    // The functions are lifted from Mapping's own dict and work on the frame through its lookup
    // and iteration. `values` here is the mapping's method, which is why the stored dict carries
    // an underscore.
    cls.attr(name) = mapping.attr("__dict__")[name];
  }
  // Registration makes isinstance(frame, Mapping) true without inheritance, but it lends no
  // methods; that is why the loop above copies them.
  mapping.attr("register")(cls);
  nn::def_classmethod(cls, "from_config", from_config, py::arg("d"));
  nn::def_scoped(cls, module, "unify_inputs", unify_inputs, py::arg("inputs"));
  nn::def_scoped(cls, module, "output_tensors", output_tensors, py::arg("y"),
                 py::arg("identifier") = py::none(), py::arg("sample") = true,
                 py::arg("association_rules") = py::none());
  nn::def_scoped(cls, module, "loss", loss_of, py::arg("y"), py::arg("inputs"));
  core::describe_functions(m);
}

}  // namespace orvane::common::values::frindle
