// The refusal of a stored object that can reach itself.  The library's writer writes no cycle (its
// model dictionaries and transformer trees are trees that may share leaves), but the unpickler
// builds whatever the stream's memo ties together: a SequentialTransformer whose list of
// transformers holds itself passed every check and recursed without end at the first method that
// walked it.  The walk is native and iterative, and it passes over plain values (numbers, texts,
// arrays of numbers) without looking at them, so an import pays for its containers only.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

#include "orvane/common/model_entries.h"

namespace orvane::common::synthesizer {

namespace stored_cycles {

// What holds no other object: a value the walk passes over.
inline bool is_plain(PyObject* o) {
  if (o == Py_None || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
      PyBytes_CheckExact(o) || PyType_Check(o)) {
    return true;
  }
  static PyObject* generic = nullptr;  // NumPy's scalars; an array is plain unless it holds objects
  static PyObject* array = nullptr;
  if (generic == nullptr) {
    py::module_ numpy = py::module_::import("numpy");
    generic = py::object(numpy.attr("generic")).release().ptr();
    array = py::object(numpy.attr("ndarray")).release().ptr();
  }
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(generic))) return true;
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(array))) {
    return !py::reinterpret_borrow<py::object>(o).attr("dtype").attr("hasobject").cast<bool>();
  }
  return false;
}

// One object on the walk's path: what it holds, as (how the path names it, the object) pairs, and
// the next of them to visit.
struct Frame {
  PyObject* node;
  std::vector<std::pair<py::object, py::object>> held;
  size_t next = 0;
};

// How a path names what `holder` holds: `.name` for an attribute, `[key]` for an item, `<key>` for
// a dictionary's key.
inline Frame frame_of(PyObject* o) {
  Frame f{o, {}};
  auto add = [&](py::object label, PyObject* child) {
    if (!is_plain(child)) f.held.emplace_back(std::move(label), py::reinterpret_borrow<py::object>(child));
  };
  auto items = [&](PyObject* d, bool attributes) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
      py::handle k(key);
      if (!attributes) add(py::str("<{!r}>").format(k), key);
      add(attributes && PyUnicode_Check(key) ? py::str(".{}").format(k) : py::str("[{!r}]").format(k), value);
    }
  };
  if (PyDict_Check(o)) {
    items(o, /*attributes=*/false);
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(o);
    for (size_t i = 0; i < seq.size(); ++i) add(py::str("[{}]").format(i), py::object(seq[i]).ptr());
  } else if (PyAnySet_Check(o)) {
    for (py::handle item : py::reinterpret_borrow<py::iterable>(o)) add(py::str("<{!r}>").format(item), item.ptr());
  } else if (is_plain(o)) {
    // nothing held
  } else if (py::isinstance(o, py::module_::import("numpy").attr("ndarray"))) {
    py::list flat = py::reinterpret_borrow<py::object>(o).attr("ravel")().attr("tolist")();
    for (size_t i = 0; i < flat.size(); ++i) add(py::str("[{}]").format(i), flat[i].ptr());
  } else {
    PyObject** dict = _PyObject_GetDictPtr(o);
    if (dict != nullptr && *dict != nullptr && PyDict_Check(*dict)) items(*dict, /*attributes=*/true);
  }
  return f;
}

}  // namespace stored_cycles

// Refuses `root` (the value of `stored`, or an object restored from it) when anything it holds can
// reach itself, naming where the object is and the way back to it: "The model file's entry
// 'df_transformer' holds a SequentialTransformer at ._transformers[0] that holds itself at
// ._transformers[0]._transformers[2]."; "The model file's entry 'df_meta' is a dict that holds itself
// at ['annotations'][0]['df_meta']." where `root` is the entry's own value.  `done` keeps what an earlier walk found to reach no cycle,
// so parts shared between walks are walked once.
inline void check_no_cycle(const Entry& stored, py::handle root, std::unordered_map<PyObject*, bool>& done) {
  using stored_cycles::Frame;
  if (stored_cycles::is_plain(root.ptr()) || done.count(root.ptr())) return;
  std::vector<Frame> path;
  path.push_back(stored_cycles::frame_of(root.ptr()));
  done[root.ptr()] = false;  // false: on the path
  auto where = [&](size_t from, size_t to) {
    py::str out("");
    for (size_t i = from; i < to; ++i) out = py::str("{}{}").format(out, path[i].held[path[i].next - 1].first);
    return out;
  };
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.held.size()) {
      done[top.node] = true;
      path.pop_back();
      continue;
    }
    PyObject* child = top.held[top.next++].second.ptr();
    auto seen = done.find(child);
    if (seen == done.end()) {
      done[child] = false;
      path.push_back(stored_cycles::frame_of(child));
      continue;
    }
    if (seen->second) continue;
    size_t start = 0;
    while (path[start].node != child) ++start;
    const bool own = start == 0 && root.is(stored.value());
    py::str at = start == 0 ? py::str("") : py::str(" at {}").format(where(0, start));
    stored.refuse(py::str("{} {}{} that holds itself at {}")
                      .format(own ? "is" : "holds", Entry::shown(py::handle(child)), at, where(0, path.size())));
  }
}

inline void check_no_cycle(const Entry& stored, py::handle root) {
  std::unordered_map<PyObject*, bool> done;
  check_no_cycle(stored, root, done);
}

// The model dictionary's entries, each walked from its own path.
inline void check_no_cycles(const Entry& d) {
  std::unordered_map<PyObject*, bool> done;
  for (py::handle key : py::list(d.value())) check_no_cycle(d.at(key), d.at(key).value(), done);
}

}  // namespace orvane::common::synthesizer
