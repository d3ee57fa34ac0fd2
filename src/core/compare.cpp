/*
 * Decides whether two values are equal as state by trying rules from the most specific to the most
 * general: identity, NaN, dictionaries, lists and tuples, pandas objects, arrays, and last
 * Python's own ==. Containers are walked here recursively, so that a NaN or an array nested in
 * them meets the same rules. state_eq applies this to the attributes of two instances.
 */
#include "core/compare.h"

#include "core/missing.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

bool pandas_like(py::handle o) { return pd::is_frame(o) || pd::is_series(o) || pd::is_index(o); }

}  // namespace

bool values_equal(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  if (is_nan_float(a.ptr()) && is_nan_float(b.ptr())) return true;
  if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
    py::dict da = py::reinterpret_borrow<py::dict>(a);
    py::dict db = py::reinterpret_borrow<py::dict>(b);
    if (da.size() != db.size()) return false;
    for (auto item : da) {
      // A null result means either a failed lookup or an absent key, and the error flag tells them
      // apart. With equal sizes, finding each key of `a` in `b` proves the key sets match,
      // whatever their order.
      PyObject* other = PyDict_GetItemWithError(db.ptr(), item.first.ptr());
      if (other == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      if (!values_equal(item.second, other)) return false;
    }
    return true;
  }
  bool seq_a = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
  bool seq_b = PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
  if (seq_a && seq_b) {
    // As with Python's ==, [1, 2] and (1, 2) differ.
    if (PyList_Check(a.ptr()) != PyList_Check(b.ptr())) return false;
    py::sequence sa = py::reinterpret_borrow<py::sequence>(a);
    py::sequence sb = py::reinterpret_borrow<py::sequence>(b);
    if (sa.size() != sb.size()) return false;
    for (size_t i = 0; i < sa.size(); ++i) {
      if (!values_equal(sa[i], sb[i])) return false;
    }
    return true;
  }
  if (pandas_like(a) || pandas_like(b)) {
    // This also settles a pandas object against anything else, such as a Series against None,
    // before equals is called.
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    return a.attr("equals")(b).cast<bool>();
  }
  if (pd::is_ndarray(a) || pd::is_ndarray(b)) {
    if (!pd::is_ndarray(a) || !pd::is_ndarray(b)) return false;
    py::module_ np = pd::numpy();
    char kind = a.attr("dtype").attr("kind").cast<std::string>()[0];
    // equal_nan makes NumPy call isnan, which raises for dtypes such as object or text, so it is
    // set just for float and complex arrays.
    bool nan_aware = kind == 'f' || kind == 'c';
    return np.attr("array_equal")(a, b, py::arg("equal_nan") = nan_aware).cast<bool>();
  }
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) {
    // An elementwise == of some foreign type: such values are not equal as state.
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

py::object state_eq(py::handle self, py::handle other) {
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  // vars raises TypeError for an instance without a __dict__.
  py::object vars = py::module_::import("builtins").attr("vars");
  return py::bool_(values_equal(vars(self), vars(other)));
}

}  // namespace orvane::core
