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

// One object on the walk's path: the container it holds its objects in (itself, its attribute
// dictionary, or a list of a set's or an object array's items), and where the walk is in it.  The
// labels of a path are made only for a refusal.
struct Frame {
  enum Kind { Items, Attributes, Sequence, Members } kind;
  PyObject* node;
  py::object container;
  Py_ssize_t pos = 0;      // PyDict_Next's position, or the next index
  PyObject* key = nullptr;  // a dictionary's item under way: its key given, its value next
  PyObject* value = nullptr;
  Py_ssize_t last_index = 0;
  bool last_was_key = false;

  // The next object it holds that is no plain value, or null at the end.
  PyObject* next() {
    if (kind == Sequence || kind == Members) {
      PyObject* c = container.ptr();
      const Py_ssize_t n = PyList_Check(c) ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
      while (pos < n) {
        PyObject* item = PyList_Check(c) ? PyList_GET_ITEM(c, pos) : PyTuple_GET_ITEM(c, pos);
        last_index = pos++;
        if (!is_plain(item)) return item;
      }
      return nullptr;
    }
    while (true) {
      if (value != nullptr) {
        PyObject* v = value;
        value = nullptr;
        last_was_key = false;
        if (!is_plain(v)) return v;
        continue;
      }
      if (!PyDict_Next(container.ptr(), &pos, &key, &value)) return nullptr;
      if (kind == Items && !is_plain(key)) {
        last_was_key = true;
        return key;
      }
    }
  }

  // How a path names the last object `next` gave: `.name` for an attribute, `[key]` or `[index]`
  // for an item, `<key>` for a dictionary's key or a set's member.
  py::str label() const {
    if (kind == Sequence) return py::str("[{}]").format(last_index);
    if (kind == Members) return py::str("<{!r}>").format(py::handle(PyList_GET_ITEM(container.ptr(), last_index)));
    py::handle k(key);
    if (last_was_key) return py::str("<{!r}>").format(k);
    if (kind == Attributes && PyUnicode_Check(key)) return py::str(".{}").format(k);
    return py::str("[{!r}]").format(k);
  }
};

inline Frame frame_of(PyObject* o) {
  auto own = [](PyObject* c) { return py::reinterpret_borrow<py::object>(c); };
  if (PyDict_Check(o)) return Frame{Frame::Items, o, own(o)};
  if (PyList_Check(o) || PyTuple_Check(o)) return Frame{Frame::Sequence, o, own(o)};
  if (PyAnySet_Check(o)) return Frame{Frame::Members, o, py::list(own(o))};
  if (!is_plain(o) && py::isinstance(o, py::module_::import("numpy").attr("ndarray"))) {
    return Frame{Frame::Sequence, o, own(o).attr("ravel")().attr("tolist")()};
  }
  PyObject** dict = _PyObject_GetDictPtr(o);
  if (dict != nullptr && *dict != nullptr && PyDict_Check(*dict)) return Frame{Frame::Attributes, o, own(*dict)};
  return Frame{Frame::Sequence, o, py::tuple()};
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
    for (size_t i = from; i < to; ++i) out = py::str("{}{}").format(out, path[i].label());
    return out;
  };
  while (!path.empty()) {
    PyObject* child = path.back().next();
    if (child == nullptr) {
      done[path.back().node] = true;
      path.pop_back();
      continue;
    }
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
