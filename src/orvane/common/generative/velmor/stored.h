// What a model file's "clusters" entry holds, as the event synthesizer's fit writes it: the
// fitted `Cluster` of each sample column, its codes drawn back at synthesis.  Header-only, so that
// the sequence synthesizers' import checks it before anything is restored; the draws themselves
// (velmor/cluster.cpp) still check what they index.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/errors.h"
#include "core/module.h"
#include "orvane/common/model_entries.h"

namespace orvane::common::generative::velmor {

namespace py = pybind11;
using common::synthesizer::Entry;

namespace stored_detail {

// A code as fit writes it: an int (a bool is none) from 0 to below `centroids`.
inline bool is_code(py::handle v, int64_t centroids) {
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  const long long code = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0 && code >= 0 && code < centroids;
}

// The state of one fitted cluster of the sample column `name`: its column, its centroid book (a
// matrix of at least one row), `catmap` (each code that has a member to the non-empty list of its
// members) and `custmap` (each member to its code), the two maps holding the same members under
// the same codes, so that every code learning gives the column draws a value back.
inline void check_cluster(const Entry& cluster, py::handle name) {
  py::object state = py::getattr(cluster.value(), "__dict__", py::none());
  if (!PyDict_Check(state.ptr())) cluster.refuse(py::str("holds a Cluster without its state"));
  auto field = [&](const char* key) {
    PyObject* v = PyDict_GetItemString(state.ptr(), key);
    if (v == nullptr) cluster.refuse(py::str("holds a Cluster without its {!r}: it was never fitted").format(key));
    return cluster.member(py::str(key), v);
  };
  Entry idx = field("idx");
  if (!idx.value().equal(name)) {
    idx.refuse(py::str("is {}, not the column {!r} it is stored under").format(Entry::shown(idx.value()), name));
  }
  Entry fitted = field("_fitted");
  if (!fitted.value().is(py::bool_(true))) fitted.refuse(py::str("is {}, not True").format(Entry::shown(fitted.value())));
  field("features").list();
  Entry book = field("book");
  py::object numpy = py::module_::import("numpy");
  book.instance(numpy.attr("ndarray"), "an array of centroids");
  const bool matrix = py::int_(book.value().attr("ndim")).cast<int>() == 2 &&
                      py::str(book.value().attr("dtype").attr("kind")).equal(py::str("f"));
  if (!matrix) book.refuse(py::str("is no matrix of floats, one row per centroid"));
  const int64_t centroids = py::len(book.value());
  if (centroids < 1) book.refuse(py::str("holds no centroid"));

  Entry catmap = field("catmap");
  catmap.dict();
  if (py::len(catmap.value()) == 0) catmap.refuse(py::str("holds no code"));
  Entry custmap = field("custmap");
  custmap.dict();
  py::dict codes_of = py::reinterpret_borrow<py::dict>(custmap.value());
  size_t listed = 0;
  for (auto [code, members] : py::reinterpret_borrow<py::dict>(catmap.value())) {
    if (!is_code(code, centroids)) {
      catmap.refuse(py::str("holds the code {}, not an integer from 0 to {}").format(Entry::shown(code), centroids - 1));
    }
    Entry list = catmap.member(code, members);
    list.list();
    if (py::len(members) == 0) list.refuse(py::str("holds no member: the code has no value to draw"));
    for (py::handle member : members) {
      if (PyObject_Hash(member.ptr()) == -1) {
        PyErr_Clear();
        list.refuse(py::str("holds {}, which is no value a column holds").format(Entry::shown(member)));
      }
      PyObject* own = PyDict_GetItemWithError(codes_of.ptr(), member.ptr());
      if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (own == nullptr || !py::handle(own).equal(code)) {
        list.refuse(py::str("holds {}, which the entry 'custmap' does not give this code").format(Entry::shown(member)));
      }
      ++listed;
    }
  }
  // Every member listed once (each of custmap's keys is at most once in its own code's list) and
  // none left out: the maps hold the same members.
  if (listed != codes_of.size()) {
    custmap.refuse(py::str("holds {} values, but the entry 'catmap' lists {}").format(codes_of.size(), listed));
  }
}

// The codes the column was learned with, as its metadata holds them (when it lists its
// categories): each one a code of `catmap`, so that a code the engine learned draws a value back.
inline void check_learned_codes(const Entry& d, const Entry& cluster, py::handle name) {
  std::optional<Entry> meta = d.find("df_meta");
  if (!meta || !PyDict_Check(meta->value().ptr())) return;
  std::optional<Entry> children = meta->find("children");
  if (!children || !PyDict_Check(children->value().ptr())) return;
  std::optional<Entry> column = children->find(name);
  if (!column || !PyDict_Check(column->value().ptr())) return;
  std::optional<Entry> categories = column->find("categories");
  if (!categories || !PyList_Check(categories->value().ptr())) return;
  PyObject* catmap = PyDict_GetItemString(py::getattr(cluster.value(), "__dict__").ptr(), "catmap");
  for (py::handle code : categories->value()) {
    const bool missing = code.is_none() || (PyFloat_Check(code.ptr()) && std::isnan(PyFloat_AS_DOUBLE(code.ptr())));
    if (missing) continue;
    if (PyObject_Hash(code.ptr()) == -1) {
      PyErr_Clear();
      continue;  // the metadata's own check speaks of it
    }
    PyObject* found = PyDict_GetItemWithError(catmap, code.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr) {
      cluster.member(py::str("catmap"), catmap)
          .refuse(py::str("holds no code {}, which the column was learned with (its metadata in 'df_meta' lists it)")
                      .format(core::repr_cut(code)));
    }
  }
}

}  // namespace stored_detail

// The model dictionary's "clusters" (when it holds one): None, or a dictionary of a fitted
// Cluster per sample column ("sample_cols" names each) that holds a code for each code the
// column's metadata lists, each refused naming its path when it holds a value its fit does not
// write.
inline void check_stored_clusters(const Entry& d) {
  std::optional<Entry> clusters = d.find("clusters");
  if (!clusters) return;
  clusters->dict(/*none_ok=*/true);
  if (clusters->is_none()) return;
  py::object cluster_class = core::use("orvane.common.generative.velmor", "Cluster");
  std::optional<Entry> sample_cols = d.find("sample_cols");
  py::list sampled = sample_cols && PyList_Check(sample_cols->value().ptr()) ? py::list(sample_cols->value()) : py::list();
  for (py::handle name : py::list(clusters->value())) {
    Entry cluster = clusters->at(name);
    cluster.instance(cluster_class, "a Cluster");
    if (!sampled.contains(name)) {
      clusters->refuse(py::str("holds a cluster of {}, which the entry 'sample_cols' does not name").format(Entry::shown(name)));
    }
    stored_detail::check_cluster(cluster, name);
    stored_detail::check_learned_codes(d, cluster, name);
  }
}

}  // namespace orvane::common::generative::velmor
