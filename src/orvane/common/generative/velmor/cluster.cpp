// `Cluster`: the distinct values of one column described by the means of feature columns over
// their rows, grouped by k-means into a small set of codes, and values drawn back from a code.
// The group-by, whitening, k-means and assignment are pandas' and SciPy's; the draws of a whole
// column run natively.  A seeded draw uses a generator of its own, seeded by a hash of the seed
// that does not change between processes, so NumPy's global generator is left as it was.
#include "orvane/common/generative/velmor/cluster.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cells.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::common::generative::velmor {
namespace {

struct Uses {
  py::object whiten = core::use("scipy.cluster.vq", "whiten");
  py::object kmeans = core::use("scipy.cluster.vq", "kmeans");
  py::object vq = core::use("scipy.cluster.vq", "vq");
  py::object random = core::use("numpy.random");  // the global generator's functions
  core::MissingMarkers missing;
};
const Uses& uses() { return core::loaded<Uses>(); }

bool is_missing(py::handle v) { return uses().missing(v.ptr()); }

// --- seeded draws ------------------------------------------------------------------------------

uint64_t splitmix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t fnv1a(const char* data, size_t size, uint64_t tag) {
  uint64_t h = 0xcbf29ce484222325ULL ^ tag;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Tags keep a text apart from a number of the same bits.
constexpr uint64_t kIntTag = 0x69, kFloatTag = 0x66, kTextTag = 0x73, kBytesTag = 0x62, kReprTag = 0x72;
constexpr uint64_t kNanKey = 0x7ff8000000000000ULL, kNoneKey = 0x4e6f6e65ULL;

uint64_t text_key(py::handle text, uint64_t tag) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return fnv1a(data, static_cast<size_t>(size), tag);
}

// Equal numbers give one key (3, 3.0, True is 1, numpy.int64(3)), so an identifier read back
// as a float seeds as its integer did.
uint64_t double_key(double d) {
  if (std::isnan(d)) return kNanKey;
  if (std::floor(d) == d && std::fabs(d) < 9.2e18) return splitmix64(static_cast<uint64_t>(static_cast<int64_t>(d)) ^ kIntTag);
  if (d == 0.0) d = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return splitmix64(bits ^ kFloatTag);
}

uint64_t int_key(py::handle v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return splitmix64(static_cast<uint64_t>(x) ^ kIntTag);
  return text_key(py::str(v), kIntTag);  // its decimal digits
}

// A key of any seed value that depends on the value alone, never on the process (Python's hash
// of a text changes from one process to the next).
uint64_t seed_key(py::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None) return kNoneKey;
  if (PyLong_Check(o)) return int_key(v);
  if (PyFloat_Check(o)) return double_key(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return text_key(v, kTextTag);
  if (PyBytes_Check(o)) return fnv1a(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)), kBytesTag);
  if (PyIndex_Check(o)) return int_key(py::reinterpret_steal<py::object>(PyNumber_Index(o)));
  PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
  if (number != nullptr && number->nb_float != nullptr) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return double_key(d);
  }
  return text_key(py::repr(v), kReprTag);
}

// The position among `size` (at least 1) members that a seed picks: a uniform draw of a
// generator started from the seed's key.
size_t seeded_pick(uint64_t key, size_t size) {
  uint64_t z = splitmix64(splitmix64(key));
  double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  return std::min(size - 1, static_cast<size_t>(u * static_cast<double>(size)));
}

size_t uniform_pick(double u, size_t size) {
  return std::min(size - 1, static_cast<size_t>(u * static_cast<double>(size)));
}

// --- Cluster -------------------------------------------------------------------------------------

bool equal(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// The number of codes: an integer, or a float that is a whole number (50.0 counts as 50), so that
// fit can bound it by the number of values; anything else is refused here, not inside k-means.
py::object code_count(py::handle codes) {
  if (PyBool_Check(codes.ptr())) core::raise_arg_type("codes", "int", codes);
  if (PyIndex_Check(codes.ptr())) return py::reinterpret_borrow<py::object>(codes);
  if (!PyFloat_Check(codes.ptr()) && !py::isinstance(codes, py::module_::import("numpy").attr("floating"))) {
    core::raise_arg_type("codes", "int", codes);
  }
  const double d = py::float_(py::reinterpret_borrow<py::object>(codes)).cast<double>();
  if (!std::isfinite(d) || std::floor(d) != d) {
    core::raise(PyExc_ValueError, py::str("codes must be a whole number, got {!r}.").format(codes));
  }
  return py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
}

void cluster_init(py::object self, const Bound& a) {
  py::object idx = a["idx"];
  py::object codes = code_count(a["codes"]);
  py::list features;
  for (py::handle f : py::iter(a["features"])) {
    if (!equal(f, idx)) features.append(f);
  }
  self.attr("idx") = idx;
  self.attr("features") = features;
  self.attr("codes") = codes;
  self.attr("_fitted") = py::bool_(false);
}

// The feature means of every distinct value (ascending, missing values of `idx` left out), a
// feature's gaps filled with its mean over the values whose means are all present.
py::object mean_table(py::handle self, py::handle df) {
  py::list columns;
  columns.append(self.attr("idx"));
  for (py::handle f : self.attr("features")) columns.append(f);
  // Only the values present are grouped: a categorical column's unused categories get no code.
  py::object table = df[columns].attr("groupby")(self.attr("idx"), py::arg("observed") = true).attr("mean")();
  py::object fill = table.attr("dropna")().attr("mean")();
  return table.attr("fillna")(fill);
}

// k-means cannot pick more starting rows than there are values: five stock symbols make five
// codes, not a failed fit.
py::object centroid_count(py::handle self, int64_t values) {
  py::object codes = self.attr("codes");
  if (values == 0) {
    core::raise(PyExc_ValueError, py::str("Cannot cluster column {!r}: the frame holds no value of it.")
                                      .format(self.attr("idx")));
  }
  if (PyIndex_Check(codes.ptr()) && !PyBool_Check(codes.ptr())) {
    py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(codes.ptr()));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    long long asked = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow > 0 || asked > values) {
      core::warn(py::str("Column {!r} holds {} distinct values, fewer than the {} codes asked for: "
                         "k-means makes at most {} codes.")
                     .format(self.attr("idx"), values, codes, values)
                     .cast<std::string>());
      return py::int_(values);
    }
  }
  return codes;
}

py::object cluster_fit(py::object self, const Bound& a) {
  if (self.attr("_fitted").cast<bool>()) return self;
  const Uses& u = uses();
  py::object table = mean_table(self, a["df"]);
  py::object obs = table.attr("to_numpy")(py::arg("dtype") = "float64");
  py::list values = table.attr("index").attr("tolist")();
  py::object k = centroid_count(self, static_cast<int64_t>(values.size()));
  py::object whitened = u.whiten(obs);
  py::object book = py::tuple(u.kmeans(whitened, k))[0];
  py::array_t<int64_t> assigned(py::tuple(u.vq(whitened, book))[0].attr("astype")("int64"));
  auto codes = assigned.unchecked<1>();
  const auto centroids = static_cast<size_t>(py::len(book));
  std::vector<py::list> members(centroids);
  py::dict custmap;
  for (size_t i = 0; i < values.size(); ++i) {
    py::int_ code(codes(static_cast<py::ssize_t>(i)));
    custmap[values[i]] = code;
    members[static_cast<size_t>(codes(static_cast<py::ssize_t>(i)))].append(values[i]);
  }
  py::dict catmap;
  for (size_t c = 0; c < centroids; ++c) {
    if (!members[c].empty()) catmap[py::int_(c)] = members[c];
  }
  self.attr("book") = book;
  self.attr("custmap") = custmap;
  self.attr("catmap") = catmap;
  self.attr("_fitted") = py::bool_(true);
  return self;
}

py::object cluster_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object idx = self.attr("idx");
  py::object custmap = self.attr("custmap");
  pd::set_column(df, idx, pd::column(df, idx).attr("map")(custmap));
  return df;
}

// The members of `code` in `catmap` (`members`, given back), each code's list checked before a
// draw indexes it: a stored cluster whose list is empty, or no list, is refused, naming the
// cluster and the code.
py::handle checked_members(py::handle self, py::handle code, py::handle members) {
  if (!PyList_Check(members.ptr())) {
    core::raise_value_error(core::format("Cluster %s holds %s as the members of code %s, not a list of values.",
                                         core::repr_cut(self.attr("idx")).c_str(), core::repr_cut(members).c_str(),
                                         core::repr_cut(code).c_str()));
  }
  if (PyList_GET_SIZE(members.ptr()) == 0) {
    core::raise_value_error(core::format("Cluster %s holds no member of code %s to draw a value from.",
                                         core::repr_cut(self.attr("idx")).c_str(), core::repr_cut(code).c_str()));
  }
  return members;
}

// `catmap` itself, which every draw reads: a dictionary.
py::dict catmap_of(py::handle self) {
  py::object catmap = self.attr("catmap");
  if (!PyDict_Check(catmap.ptr())) {
    core::raise_value_error(core::format("Cluster %s holds %s as its catmap, not a dictionary of codes.",
                                         core::repr_cut(self.attr("idx")).c_str(), core::repr_cut(catmap).c_str()));
  }
  return py::reinterpret_borrow<py::dict>(catmap);
}

// A code that `catmap` does not hold, met while a whole column is drawn back (synthesis): the
// cluster's own refusal, not the dictionary's KeyError.
[[noreturn]] void unknown_code(py::handle self, py::handle code, const py::dict& catmap) {
  py::list codes(catmap);
  core::raise_value_error(core::format("Cluster %s has no code %s to draw a value for: its codes are %s.",
                                       core::repr_cut(self.attr("idx")).c_str(), core::repr_cut(code).c_str(),
                                       core::repr_cut(codes).c_str()));
}

py::object cluster_sample(py::object self, const Bound& a) {
  py::object x = a["x"], seed = a["seed"];
  if (is_missing(x)) return x;
  // A code the cluster does not hold is the mapping's missing key, as `sample` documents it.
  py::object found = catmap_of(self)[x];
  py::list members = py::reinterpret_borrow<py::list>(checked_members(self, x, found));
  const auto size = static_cast<size_t>(members.size());
  if (seed.is_none()) {
    // randint over the members draws what NumPy's choice of one member draws.
    size_t pick = uses().random.attr("randint")(0, size).cast<size_t>();
    return members[std::min(pick, size - 1)];
  }
  return members[seeded_pick(seed_key(seed), size)];
}

// The members of every integer code of `catmap`, looked up by a float64 code and checked when
// a draw reads them.
struct Members {
  Members(py::handle self, const py::dict& catmap) : self_(self), catmap_(catmap) {
    for (auto item : catmap) {
      if (!PyLong_Check(item.first.ptr())) continue;
      int overflow = 0;
      const long long code = PyLong_AsLongLongAndOverflow(item.first.ptr(), &overflow);
      if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow != 0) continue;  // beyond every code a float64 holds exactly
      by_code_.emplace(code, std::make_pair(py::reinterpret_borrow<py::object>(item.first),
                                            py::reinterpret_borrow<py::object>(item.second)));
    }
  }
  // Borrowed: the members list is held here.
  py::handle of(double code) const {
    auto found = std::floor(code) == code && std::fabs(code) < 9.2e18 ? by_code_.find(static_cast<int64_t>(code))
                                                                       : by_code_.end();
    if (found == by_code_.end()) unknown_code(self_, py::float_(code), catmap_);
    return checked_members(self_, found->second.first, found->second.second);
  }

 private:
  py::handle self_;
  const py::dict& catmap_;
  std::unordered_map<int64_t, std::pair<py::object, py::object>> by_code_;  // code -> (key, members)
};

// `codes` as float64 when it holds numbers only; None where it holds other objects.
py::object numeric_codes(py::handle codes) {
  py::array values = pd::numpy().attr("asarray")(codes);
  char kind = values.dtype().kind();
  if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') return values.attr("astype")("float64");
  return py::none();
}

// One value per code, missing codes passed through; with `seeds` (one per row) each row draws from
// its seed alone, else the rows draw in order from NumPy's global generator.
py::object cluster_sample_column(py::object self, const Bound& a) {
  py::object codes = a["codes"], seeds = a["seeds"];
  py::dict catmap = catmap_of(self);
  py::array objects = pd::numpy().attr("asarray")(codes, py::arg("dtype") = "object");
  if (objects.ndim() != 1) core::raise_value_error("codes must be one-dimensional.");
  const core::ObjectCells given = core::object_cells(objects, "codes");
  const auto n = static_cast<size_t>(given.size);
  py::object numeric = numeric_codes(codes);
  const double* numbers = numeric.is_none() ? nullptr : static_cast<const double*>(py::array(numeric).data());

  std::vector<uint8_t> present(n);
  size_t drawn = 0;
  for (size_t i = 0; i < n; ++i) {
    present[i] = numbers != nullptr ? !std::isnan(numbers[i]) : !is_missing(given[i]);
    drawn += present[i];
  }
  std::vector<double> uniform;
  py::list seed_values;
  if (seeds.is_none()) {
    if (drawn > 0) {
      py::array_t<double> u = uses().random.attr("random_sample")(drawn);
      uniform.assign(u.data(), u.data() + drawn);
    }
  } else {
    seed_values = py::list(seeds);
    if (seed_values.size() != n) {
      core::raise_value_error(core::format("seeds holds %zu values for %zu codes.", seed_values.size(), n));
    }
  }

  Members members(self, catmap);
  py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  PyObject** items = core::writable_object_cells(out, "values");
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = given[i];
    py::object held;
    if (present[i]) {
      // The seed's key first: it may run Python (a repr), and nothing may run between the check of
      // a code's members and the read of one of them.
      const uint64_t key = seeds.is_none() ? 0 : seed_key(seed_values[i]);
      py::handle list_of;
      if (numbers != nullptr) {
        list_of = members.of(numbers[i]);
      } else {
        PyObject* found = PyDict_GetItemWithError(catmap.ptr(), given[i]);
        if (found == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          unknown_code(self, given[i], catmap);
        }
        list_of = checked_members(self, given[i], found);
      }
      // Never empty (checked_members): a pick is always one of the list's positions.
      const auto size = static_cast<size_t>(PyList_GET_SIZE(list_of.ptr()));
      size_t pick = seeds.is_none() ? uniform_pick(uniform[next++], size) : seeded_pick(key, size);
      v = PyList_GET_ITEM(list_of.ptr(), static_cast<Py_ssize_t>(pick));
    }
    Py_INCREF(v);
    Py_XDECREF(items[i]);  // NumPy fills a new object array with None
    items[i] = v;
  }
  if (pd::is_series(codes)) {
    return pd::pandas().attr("Series")(out, py::arg("index") = codes.attr("index"),
                                       py::arg("name") = codes.attr("name"));
  }
  return std::move(out);
}

}  // namespace

void def_cluster(py::module_& m) {
  uses();
  core::ClassBuilder b(m, "Cluster", {},
                       "Codes for the values of a column, by k-means over the means of feature columns.");
  b.def("__init__", {Param("idx"), Param("features"), Param("codes", py::int_(50))}, cluster_init)
      .def("fit", {Param("df")}, cluster_fit)
      .def("transform", {Param("df")}, cluster_transform)
      .def("sample", {Param("x"), Param("seed", py::none())}, cluster_sample)
      .def("_sample_column", {Param("codes"), Param("seeds", py::none())}, cluster_sample_column);
  b.finish();
  // The key a seeded draw starts from, the same in every process (the sequence synthesizers seed
  // an identifier's draws with it).
  m.def("_seed_key", [](py::object value) { return seed_key(value); }, py::arg("value"),
        "A 64-bit key of a seed value that depends on the value alone, never on the process.");
}

}  // namespace orvane::common::generative::velmor
