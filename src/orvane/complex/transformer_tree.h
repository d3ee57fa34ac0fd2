// The check of a restored frame transformer's tree, shared by the tabular and the sequence imports.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "orvane/common/model_entries.h"
#include "orvane/common/stored_cycles.h"

namespace orvane::complex {

namespace py = pybind11;
using common::synthesizer::Entry;

// A restored frame transformer's tree, each object of it with the state its class's methods read:
// a transformer its name and fitted flag, a container of transformers (the frame transformer is
// one) its list of them, the frame transformer its metadata.  A stored pickle may name one allowed
// class for an object and give it another's state; the import then failed on the first method
// that read it (an AttributeError).  An object the tree holds twice is looked at once.
inline void check_transformer_tree(const Entry& stored, py::handle frame_transformer) {
  common::synthesizer::check_no_cycle(stored, frame_transformer);
  py::module_ base = py::module_::import("orvane.transformer.base");
  py::object transformer = base.attr("Transformer");
  py::object containers = py::make_tuple(base.attr("SequentialTransformer"), base.attr("BagOfTransformers"));
  py::object frame = py::module_::import("orvane.transformer.lomber").attr("DataFrameTransformer");
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(frame_transformer)};
  py::set seen;
  while (!todo.empty()) {
    py::object t = std::move(todo.back());
    todo.pop_back();
    py::int_ id(reinterpret_cast<uintptr_t>(t.ptr()));
    if (seen.contains(id)) continue;
    seen.add(id);
    if (!py::isinstance(t, transformer)) {
      stored.refuse(py::str("holds {} among its transformers, not a Transformer").format(Entry::shown(t)));
    }
    py::object state = py::getattr(t, "__dict__", py::none());
    auto require = [&](const char* name) -> py::object {
      PyObject* v = PyDict_Check(state.ptr()) ? PyDict_GetItemString(state.ptr(), name) : nullptr;
      if (v == nullptr) stored.refuse(py::str("holds {} that lacks the attribute {!r}").format(Entry::shown(t), name));
      return py::reinterpret_borrow<py::object>(v);
    };
    require("name");
    require("_fitted");
    if (py::isinstance(t, frame)) require("meta");
    if (!py::isinstance(t, containers)) continue;
    py::object children = require("_transformers");
    if (!PyList_CheckExact(children.ptr())) {
      stored.refuse(
          py::str("holds {} whose transformers are {}, not a list").format(Entry::shown(t), Entry::shown(children)));
    }
    for (py::handle child : children) todo.push_back(py::reinterpret_borrow<py::object>(child));
  }
}

}  // namespace orvane::complex
