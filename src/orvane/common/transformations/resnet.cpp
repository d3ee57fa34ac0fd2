// The residual stack ResnetTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/residual.h"

namespace orvane::common::transformations::resnet {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::ResnetTransformationImpl;
using Given = nn::DepthsGiven;

// depths: none (2 for every block), one integer, or a sequence indexed by block position.  A
// sequence shorter than the blocks fails with Python's IndexError at the first missing entry.
void set_depths(nn::ResnetTransformationOptions& options, py::handle depths, size_t blocks) {
  // None writes nothing, so the options keep the depth and the depths_given they were built with.
  if (depths.is_none()) return;
  // PyLong_Check also passes bool, a subclass of int, so True takes this branch and int_arg
  // decides whether it will do.
  if (PyLong_Check(depths.ptr())) {
    options.depth(nn::int_arg(depths, "depth")).depths_given(Given::Int);
    return;
  }
  std::vector<int64_t> per_block;
  // Entries are fetched by index, not by iterating, so an object that only has __getitem__ works
  // too. With 3 blocks and [2, 3], the fetch at n = 2 is the one that fails.
  for (size_t n = 0; n < blocks; ++n) {
    py::object entry = py::reinterpret_steal<py::object>(
        PyObject_GetItem(depths.ptr(), py::int_(n).ptr()));
    // PyObject_GetItem gives a new reference, which the steal above takes over, or null with the
    // Python error already set. Throwing here passes that same error on to the caller.
    if (!entry) throw py::error_already_set();
    per_block.push_back(nn::int_arg(entry, "depth"));
  }
  // Entries beyond the blocks are kept for the configuration when they are integers too.
  std::vector<int64_t> all = per_block;
  // Only a list or tuple is searched for a tail; another kind of sequence keeps just its first
  // `blocks` entries.
  if (PyList_Check(depths.ptr()) || PyTuple_Check(depths.ptr())) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(depths);
    for (size_t n = blocks; n < seq.size(); ++n) {
      // The tail is optional, so an entry of another type ends the reading without an error. With
      // 2 blocks, [2, 3, 4, "x", 5] is kept as 2, 3, 4.
      if (!core::is_exact(seq[n], core::PyType::Int)) break;
      all.push_back(seq[n].cast<int64_t>());
    }
  }
  // The options get the longer list, so depths may hold more entries than layer_sizes.
  options.depths(all).depths_given(Given::Sequence);
}

// The layer sizes are read before the depths because set_depths needs the number of blocks.
nn::ResnetTransformationOptions options(const Bound& a) {
  std::string name = nn::text_arg(a["name"], "name");
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  std::vector<int64_t> sizes = nn::sizes_arg(a["layer_sizes"], "output_size");
  nn::ResnetTransformationOptions options(name, input_size, sizes);
  set_depths(options, a["depths"], sizes.size());
  return options.zolder(nn::flag_arg(a["zolder"])).activation(nn::text_arg(a["activation"], "activation"));
}

// Gives depths back in the form the caller used: None, the single integer, or the stored sequence
// with its tail. It serves both the configuration and the `depths` property, so the two agree.
py::object depths_value(const nn::ResnetTransformationOptions& o) {
  switch (o.depths_given()) {
    case Given::None: return py::none();
    case Given::Int: return py::int_(o.depth());
    case Given::Sequence: break;
  }
  return py::cast(o.depths());
}

// The four keys are spelled as the constructor's parameters, so the values can be passed back as
// keyword arguments. Renaming a parameter means renaming its key here.
void config(const ResnetTransformationImpl& self, py::dict& config) {
  config["layer_sizes"] = py::cast(self.options.layer_sizes());
  config["depths"] = depths_value(self.options);
  config["zolder"] = self.options.zolder();
  config["activation"] = self.options.activation();
}

}  // namespace

// The imports come first because pybind11 must know a base class before a class derived from it is
// bound.
PYBIND11_MODULE(resnet, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.transformations.residual");  // the type of `layers`

  // Leaving depths out passes the integer 2, so the configuration then reports 2. It reports None
  // only for an explicit None.
  const core::Params params{Param("name"), Param("input_size"), Param("layer_sizes"),
                            Param("depths", py::int_(2)), Param("zolder", py::bool_(true)),
                            Param("activation", py::str("relu"))};
  nn::LayerBinding<ResnetTransformationImpl>(m, "ResnetTransformation",
                                             "Residual blocks of the given widths, chained.")
      .init(params, options)
      .call()
      .config({"name", "trainable", "input_size"}, config)
      .cls()
      .def_property_readonly("layer_sizes",
                             [](ResnetTransformationImpl& s) { return py::cast(s.options.layer_sizes()); })
      .def_property_readonly("depths",
                             [](ResnetTransformationImpl& s) { return depths_value(s.options); })
      .def_property_readonly("zolder", [](ResnetTransformationImpl& s) { return s.options.zolder(); })
      .def_property_readonly("layers",
                             [](ResnetTransformationImpl& s) { return nn::layer_list(s.layers); })
      .def_property_readonly("activation",
                             [](ResnetTransformationImpl& s) { return s.options.activation(); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::resnet
