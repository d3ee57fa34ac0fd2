#include "core/unpickle.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/unpickle_check.h"
#include "core/unpickle_forms.h"

namespace orvane::core {

using namespace unpickling;

namespace {

using Key = std::pair<std::string, std::string>;

// ---- What a load may build ----------------------------------------------------------------------
//
// A few bytes of a stream can ask for far more memory than they hold: a list of a million Nones is
// a million bytes of stream and sixteen million of list and stack, and a reconstructor given a
// range makes an array of every number in it.  A load may build about kBuildPerByte times the bytes
// it reads, plus kBuildRoom for the fixed costs of small streams, and never more than its cap.  The
// stream check adds up what its instructions make (see unpickle_check.cpp); the reconstructors that
// allocate by what their arguments describe are charged before they run (see charge_call).

constexpr uint64_t kBuildPerByte = 64;
constexpr uint64_t kBuildRoom = 64u << 10;

struct Load {
  uint64_t limit = 0;
  uint64_t used = 0;
  bool test_classes = false;  // the classes that exist for the tests only may be loaded
};

// The load running on this thread (a reconstructor may start a load of its own: the outer one
// is restored when the inner one ends).
thread_local Load* current_load = nullptr;

class LoadScope {
 public:
  explicit LoadScope(Load& load) : outer_(current_load) { current_load = &load; }
  ~LoadScope() { current_load = outer_; }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

 private:
  Load* outer_;
};

uint64_t build_limit(size_t bytes, long long cap) {
  uint64_t limit = saturating_add(kBuildRoom, saturating_mul(kBuildPerByte, bytes));
  uint64_t c = cap < 0 ? 0 : static_cast<uint64_t>(cap);
  return limit < c ? limit : c;
}

std::map<Key, Gives>& allow_list() {
  // Plain data only: safe as a static.  The reconstructors of the standard library, NumPy and
  // pandas that stored values are known to need, allowed from the start so that no load depends
  // on which module happened to be imported first.  Those that may answer an existing object
  // (a singleton such as NaT or NumPy's booleans, a cached pattern) are marked Shared.
  static std::map<Key, Gives> keys = {
      {{"copyreg", "_reconstructor"}, Gives::New},
      {{"builtins", "object"}, Gives::New},
      {{"builtins", "set"}, Gives::New},
      {{"builtins", "frozenset"}, Gives::Shared},
      {{"builtins", "complex"}, Gives::New},
      {{"collections", "OrderedDict"}, Gives::New},
      {{"datetime", "datetime"}, Gives::New},
      {{"datetime", "date"}, Gives::New},
      {{"datetime", "time"}, Gives::New},
      {{"datetime", "timedelta"}, Gives::New},
      {{"datetime", "timezone"}, Gives::Shared},
      // np.dtype(..., copy=False) answers a builtin descriptor, which ignores a stored state.
      {{"numpy", "dtype"}, Gives::New},
      {{"numpy", "ndarray"}, Gives::New},
      {{"numpy.core.multiarray", "_reconstruct"}, Gives::New},
      {{"numpy.core.multiarray", "scalar"}, Gives::Shared},
      {{"pandas.core.indexes.base", "_new_Index"}, Gives::New},
      {{"pandas.core.indexes.base", "Index"}, Gives::New},
      {{"pandas.core.indexes.range", "RangeIndex"}, Gives::New},
      {{"pandas.core.indexes.numeric", "Int64Index"}, Gives::New},
      {{"pandas.core.indexes.interval", "_new_IntervalIndex"}, Gives::New},
      {{"pandas.core.indexes.interval", "IntervalIndex"}, Gives::New},
      {{"pandas.core.indexes.datetimes", "_new_DatetimeIndex"}, Gives::New},
      {{"pandas.core.indexes.datetimes", "DatetimeIndex"}, Gives::New},
      {{"pandas.core.arrays.datetimes", "DatetimeArray"}, Gives::New},
      {{"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"}, Gives::New},
      {{"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"}, Gives::Shared},
      {{"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"}, Gives::Shared},
      {{"pandas._libs.tslibs.nattype", "__nat_unpickle"}, Gives::Shared},
      {{"re", "_compile"}, Gives::Shared},
  };
  return keys;
}

std::mutex& allow_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Gives> listed(const std::string& module, const std::string& qualname) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  auto it = allow_list().find({module, qualname});
  if (it == allow_list().end()) return std::nullopt;
  return it->second;
}

// Classes of the tests' own modules, which no stored model holds.
bool test_module(const std::string& module) {
  return module == "orvane._selftest" || module.rfind("orvane._selftest.", 0) == 0;
}

// A module of this library, named in plain dotted identifiers.
bool library_module(const std::string& module) {
  if (module.rfind("orvane.", 0) != 0) return false;
  for (char c : module) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// A pair of the allow-list.  The library's classes are allowed when their module defines them, so
// a pair of a library module that is not loaded yet is looked up again after importing it.
std::optional<Gives> allowed(const std::string& module, const std::string& qualname) {
  if (test_module(module) && (current_load == nullptr || !current_load->test_classes)) return std::nullopt;
  if (auto gives = listed(module, qualname)) return gives;
  if (!library_module(module)) return std::nullopt;
  try {
    py::module_::import(module.c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    return std::nullopt;
  }
  return listed(module, qualname);
}

// Enum members pickle as getattr(EnumClass, "NAME").  The real getattr would open every
// attribute of every reachable object to a payload; this one gives enum members only.
py::object enum_member(py::object cls, py::object name) {
  py::object enum_type = py::module_::import("enum").attr("Enum");
  if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), enum_type.ptr()) ||
      !PyUnicode_Check(name.ptr()) || !cls.attr("__members__").contains(name)) {
    refuse(format("refused to load: getattr(%.200s, %.200s) is not an enum member",
                  repr_cut(cls).c_str(), repr_cut(name).c_str()));
  }
  return cls.attr("__members__")[name];
}

py::handle enum_member_function() {
  static PyObject* fn = py::cpp_function(enum_member, py::name("getattr")).release().ptr();
  return fn;
}

// ---- Reconstructors that allocate by what their arguments describe ------------------------------
//
// An array reconstructor makes the shape it is given, an index reconstructor every value of a
// range it is given, a set every item of what it iterates.  These are called through a guard that
// charges what the call would build to the load before it runs.

enum class Builds : uint8_t {
  Array,       // numpy's _reconstruct(subtype, shape, dtype): the shape's elements
  Index,       // pandas' _new_*Index(cls, d): the values of every sized item of d, converted
  Items,       // set(iterable), frozenset(iterable), OrderedDict(items): every item
  Reconstructor,  // copyreg._reconstructor(cls, base, state): base.__new__(cls, state) iterates the state
};

const std::map<Key, Builds>& guarded() {
  static const std::map<Key, Builds> calls = {
      {{"numpy.core.multiarray", "_reconstruct"}, Builds::Array},
      {{"pandas.core.indexes.base", "_new_Index"}, Builds::Index},
      {{"pandas.core.indexes.datetimes", "_new_DatetimeIndex"}, Builds::Index},
      {{"pandas.core.indexes.interval", "_new_IntervalIndex"}, Builds::Index},
      {{"builtins", "set"}, Builds::Items},
      {{"builtins", "frozenset"}, Builds::Items},
      {{"collections", "OrderedDict"}, Builds::Items},
      {{"copyreg", "_reconstructor"}, Builds::Reconstructor},
  };
  return calls;
}

// How many elements an argument holds (an array's size, a sized object's length); 0 for texts,
// bytes (held by the stream already) and what has no length.
uint64_t elements(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) return 0;
  if (py::isinstance(obj, py::module_::import("numpy").attr("ndarray"))) {
    return obj.attr("size").cast<uint64_t>();
  }
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<uint64_t>(n);
}

// The bytes of one element of `dtype` (anything numpy.dtype accepts); `fallback` when it is none.
uint64_t element_bytes(py::handle dtype, uint64_t fallback) {
  try {
    uint64_t n = py::module_::import("numpy").attr("dtype")(dtype).attr("itemsize").cast<uint64_t>();
    return n > fallback ? n : fallback;
  } catch (py::error_already_set&) {
    return fallback;  // the reconstructor refuses it itself
  }
}

// The number of elements of a shape (an integer or a sequence of them); 0 when it is none, which
// the reconstructor refuses itself.
uint64_t shape_elements(py::handle shape) {
  if (PyLong_Check(shape.ptr())) {
    long long n = PyLong_AsLongLong(shape.ptr());
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return UINT64_MAX;
    }
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr())) return 0;
  uint64_t total = 1;
  for (py::handle dim : shape) {
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(dim.ptr()));
    if (!n) {
      PyErr_Clear();
      return 0;
    }
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return UINT64_MAX;
    }
    if (v < 0) return 0;
    total = saturating_mul(total, static_cast<uint64_t>(v));
  }
  return total;
}

void charge(uint64_t bytes, const std::string& what) {
  Load* load = current_load;
  if (load == nullptr) return;
  uint64_t used = saturating_add(load->used, bytes);
  if (used > load->limit) refuse_size(what, bytes, load->limit - load->used);
  load->used = used;
}

// What a guarded call would build, from its arguments.
void charge_call(Builds kind, const std::string& name, const py::args& args) {
  const size_t n = args.size();
  switch (kind) {
    case Builds::Array: {
      if (n < 3) return;
      uint64_t count = shape_elements(args[1]);
      uint64_t bytes = saturating_mul(count, element_bytes(args[2], 1));
      charge(bytes, format("%s of %llu elements", name.c_str(), static_cast<unsigned long long>(count)));
      return;
    }
    case Builds::Index: {
      if (n < 2 || !PyDict_Check(args[1].ptr())) return;
      py::dict d = py::reinterpret_borrow<py::dict>(args[1]);
      uint64_t size = 8;
      if (d.contains("dtype") && !d["dtype"].is_none()) size = element_bytes(d["dtype"], 8);
      uint64_t count = 0;
      for (auto item : d) count = saturating_add(count, elements(item.second));
      // The values are converted once and then checked: two arrays of them at the peak.
      charge(saturating_mul(saturating_mul(count, size), 2),
             format("%s of %llu values", name.c_str(), static_cast<unsigned long long>(count)));
      return;
    }
    case Builds::Items: {
      if (n < 1) return;
      uint64_t count = elements(args[0]);
      charge(saturating_mul(count, 64), format("%s of %llu items", name.c_str(), static_cast<unsigned long long>(count)));
      return;
    }
    case Builds::Reconstructor: {
      if (n < 3 || args[1].ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return;
      uint64_t count = elements(args[2]);
      charge(saturating_mul(count, 64), format("%s of %llu items", name.c_str(), static_cast<unsigned long long>(count)));
      return;
    }
  }
}

// A load's refusal for the error `e` that `what` raised, naming both; a refusal (of a load that a
// call itself starts) passes as it is, and so does what is no Exception.
[[noreturn]] void refuse_raised(py::error_already_set& e, const std::string& what) {
  py::object refusal = py::module_::import("pickle").attr("UnpicklingError");
  if (e.matches(refusal) || !e.matches(PyExc_Exception)) throw e;
  std::string text;
  try {
    text = py::str(e.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    text = repr_cut(e.value(), 200);  // a text UTF-8 cannot carry
  }
  if (text.size() > 200) {
    size_t end = 200;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // between characters
    text = text.substr(0, end) + "...";
  }
  const std::string type = py::str(e.type().attr("__name__")).cast<std::string>();
  const std::string message = format("refused to load: %s raised %s: %s", what.c_str(), type.c_str(), text.c_str());
  py::raise_from(e, refusal.ptr(), message.c_str());
  throw py::error_already_set();
}

// The real call.  An error it raises is the loader's refusal naming the call and that error.
py::object called(const std::string& name, const py::object& real, const py::args& args) {
  PyObject* out = PyObject_Call(real.ptr(), args.ptr(), nullptr);
  if (out != nullptr) return py::reinterpret_steal<py::object>(out);
  py::error_already_set e;
  refuse_raised(e, name);
}

struct Guard {
  py::object real;
  std::optional<Builds> kind;
  ArgumentCheck form;
  std::string name;      // dotted, for messages
  std::string qualname;  // the function's own name
  PyMethodDef def;
};

// What the unpickler calls in place of a guarded callable: a C function of the argument tuple as
// the unpickler makes it, since stored values make such calls by the thousand (NumPy's scalars
// and dtypes).
PyObject* guarded_call(PyObject* self, PyObject* tuple) {
  const Guard* g = static_cast<const Guard*>(PyCapsule_GetPointer(self, nullptr));
  try {
    py::args args = py::reinterpret_borrow<py::args>(tuple);
    if (g->kind) charge_call(*g->kind, g->name, args);
    if (g->form != nullptr) g->form(g->name, args);
    return called(g->name, g->real, args).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// `real` behind a guard that charges the load what the call builds (when `kind` is given), then
// checks its arguments against the form its writer gives them, before it calls it; made once per
// pair.
py::object guard(const Key& key, std::optional<Builds> kind, ArgumentCheck form, py::object real) {
  static std::map<Key, py::object>* made = new std::map<Key, py::object>();  // lives with the process
  auto it = made->find(key);
  if (it != made->end()) return it->second;
  // Held for the life of the process, as the function that points to it is.
  Guard* g = new Guard{std::move(real), kind, form, key.first + "." + key.second, key.second, {}};
  g->def = {g->qualname.c_str(), guarded_call, METH_VARARGS, nullptr};
  py::object self = py::reinterpret_steal<py::object>(PyCapsule_New(g, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g->def, self.ptr(), nullptr));
  if (!fn) throw py::error_already_set();
  made->emplace(key, fn);
  return fn;
}

py::object find_class(py::object, py::object module, py::object name) {
  return resolve(py::str(module), py::str(name)).obj;
}

// A pickle.Unpickler subclass whose find_class is the allow-list check, made once and kept for
// the life of the process.
py::handle unpickler_class() {
  static PyObject* cls = [] {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::dict ns;
    ns["__module__"] = "orvane";
    ns["__qualname__"] = "RestrictedUnpickler";
    PyObject* fn = PyInstanceMethod_New(py::cpp_function(find_class, py::name("find_class")).ptr());
    if (fn == nullptr) throw py::error_already_set();
    ns["find_class"] = py::reinterpret_steal<py::object>(fn);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("RestrictedUnpickler", py::make_tuple(base), ns).release().ptr();
  }();
  return cls;
}


// The bytes behind a bytes-like object, held for the check.
class Bytes {
 public:
  explicit Bytes(py::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  std::string_view view() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace

namespace unpickling {

[[noreturn]] void refuse(const std::string& text) {
  raise(py::module_::import("pickle").attr("UnpicklingError"), text);
}

[[noreturn]] void refuse_size(const std::string& what, uint64_t bytes, uint64_t limit) {
  refuse(format("refused to load: %s would take about %llu bytes, more than the %llu bytes this data may build",
                what.c_str(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit)));
}

// Classes that stored values only ever pass to their reconstructor: called directly, they make
// whatever their arguments describe (an index of every number of a range, an array of any shape).
bool argument_only(const std::string& module, const std::string& qualname) {
  static const std::map<Key, bool> classes = {
      {{"numpy", "ndarray"}, true},
      {{"pandas.core.indexes.base", "Index"}, true},
      {{"pandas.core.indexes.range", "RangeIndex"}, true},
      {{"pandas.core.indexes.numeric", "Int64Index"}, true},
      {{"pandas.core.indexes.interval", "IntervalIndex"}, true},
      {{"pandas.core.indexes.datetimes", "DatetimeIndex"}, true},
      {{"pandas.core.arrays.datetimes", "DatetimeArray"}, true},
  };
  return classes.count({module, qualname}) != 0;
}

// What find_class answers for (module, qualname), and whether calling it may give an existing
// object (an enum class answers its members).
Resolved resolve(const std::string& mod, const std::string& qual) {
  if (mod == "builtins" && qual == "getattr") {
    return {py::reinterpret_borrow<py::object>(enum_member_function()), Gives::Shared};
  }
  std::optional<Gives> gives = allowed(mod, qual);
  if (!gives) {
    refuse(format("refused to load '%.200s.%.200s': not a class this library stores", mod.c_str(), qual.c_str()));
  }
  py::object obj = py::module_::import(mod.c_str());
  size_t start = 0;
  while (start <= qual.size()) {
    size_t dot = qual.find('.', start);
    std::string part = qual.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    obj = obj.attr(part.c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  py::object enum_type = py::module_::import("enum").attr("Enum");
  if (PyType_Check(obj.ptr()) && PyObject_IsSubclass(obj.ptr(), enum_type.ptr()) == 1) *gives = Gives::Shared;
  auto g = guarded().find({mod, qual});
  ArgumentCheck form = form_of(mod, qual);
  if (g != guarded().end() || form != nullptr) {
    obj = guard({mod, qual}, g != guarded().end() ? std::optional<Builds>(g->second) : std::nullopt, form, obj);
  }
  return {obj, *gives};
}

}  // namespace unpickling

void allow_unpickle(const std::string& module, const std::string& qualname, Gives gives) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  auto [it, fresh] = allow_list().emplace(Key{module, qualname}, gives);
  if (gives == Gives::Shared) it->second = Gives::Shared;
}

bool unpickle_allowed(const std::string& module, const std::string& qualname) {
  return allowed(module, qualname).has_value();
}

namespace {

py::object checked_loads(py::handle data, long long cap, bool test_classes, size_t* end) {
  Load load;
  load.test_classes = test_classes;
  LoadScope scope(load);
  {
    Bytes bytes(data);
    load.limit = build_limit(bytes.view().size(), cap);
    const Checked check = check_stream(bytes.view(), load.limit);
    load.used = check.built;
    if (end != nullptr) *end = check.end;
  }
  py::object stream = py::module_::import("io").attr("BytesIO")(data);
  py::object unpickler = unpickler_class()(stream);
  // What the unpickler itself raises on what the stream asks of it (a call of what is not
  // callable, a key that cannot be hashed, a state or arguments a class does not take) is the
  // loader's refusal as well.  A ValueError is a class's own refusal of the state it is given (a
  // layer's weights of the wrong shape) and passes as it is.
  PyObject* out = PyObject_CallMethod(unpickler.ptr(), "load", nullptr);
  if (out != nullptr) return py::reinterpret_steal<py::object>(out);
  py::error_already_set e;
  if (e.matches(PyExc_ValueError)) throw e;
  refuse_raised(e, "the data");
}

}  // namespace

py::object restricted_loads(py::handle data, long long cap, size_t* end) {
  return checked_loads(data, cap, false, end);
}

py::object restricted_loads_with_test_classes(py::handle data) { return checked_loads(data, kLoadCap, true, nullptr); }

py::bytes dumps(py::handle obj) {
  return py::module_::import("pickle").attr("dumps")(obj, py::arg("protocol") = 4);
}

}  // namespace orvane::core
