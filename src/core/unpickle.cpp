#include "core/unpickle.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/pyobject.h"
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

// The library's own classes, as the class builders and allow_unpickle register them.  The
// outside callables are the rows of the table in unpickle_forms.cpp, and nothing adds to those.
std::set<Key>& library_classes() {
  static std::set<Key>* keys = new std::set<Key>();  // lives with the process
  return *keys;
}

std::mutex& allow_mutex() {
  static std::mutex m;
  return m;
}

bool registered(const std::string& module, const std::string& qualname) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  return library_classes().count({module, qualname}) != 0;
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

// A class's name as the builders give it: one identifier.
bool plain_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// One of the library's classes.  They are registered when their module defines them, so a pair of
// a library module that is not loaded yet is looked up again after importing it.
bool library_class(const std::string& module, const std::string& qualname) {
  if (test_module(module) && (current_load == nullptr || !current_load->test_classes)) return false;
  if (registered(module, qualname)) return true;
  if (!library_module(module)) return false;
  try {
    py::module_::import(module.c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    return false;
  }
  return registered(module, qualname);
}

// ---- Reconstructors that allocate by what their arguments describe ------------------------------
//
// An array reconstructor makes the shape it is given, an index reconstructor every value of a
// range it is given, a set every item of what it iterates.  These are called through a guard that
// charges what the call would build to the load before it runs.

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
    case Builds::Nothing:
      return;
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
  const Callable* row;
  std::string name;      // dotted, for messages
  PyMethodDef def;
};

// What the unpickler calls in place of a guarded callable: a C function of the argument tuple as
// the unpickler makes it, since stored values make such calls by the thousand (NumPy's scalars
// and dtypes).
PyObject* guarded_call(PyObject* self, PyObject* tuple) {
  const Guard* g = static_cast<const Guard*>(PyCapsule_GetPointer(self, nullptr));
  try {
    py::args args = py::reinterpret_borrow<py::args>(tuple);
    charge_call(g->row->builds, g->name, args);
    g->row->check(g->name, args);
    return called(g->name, g->real, args).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The object (module, qualname) names.
py::object named(const std::string& mod, const std::string& qual) {
  py::object obj = py::module_::import(mod.c_str());
  size_t start = 0;
  while (start <= qual.size()) {
    size_t dot = qual.find('.', start);
    std::string part = qual.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    obj = obj.attr(part.c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return obj;
}

// The callable of `row` behind a guard that charges the load what the call builds, then checks its
// arguments against the form its writer gives them, before it calls it; made once per row.
py::object guard(const Callable& row) {
  static std::map<const Callable*, py::object>* made = new std::map<const Callable*, py::object>();  // lives with the process
  auto it = made->find(&row);
  if (it != made->end()) return it->second;
  py::object real = row.stand_in != nullptr ? row.stand_in() : named(row.module, row.name);
  // Held for the life of the process, as the function that points to it is.
  Guard* g = new Guard{std::move(real), &row, std::string(row.module) + "." + row.name, {}};
  g->def = {row.name, guarded_call, METH_VARARGS, nullptr};
  py::object self = py::reinterpret_steal<py::object>(PyCapsule_New(g, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g->def, self.ptr(), nullptr));
  if (!fn) throw py::error_already_set();
  made->emplace(&row, fn);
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

// What find_class answers for (module, qualname): a row of the outside callables, behind its guard
// when the data calls it, or one of the library's own classes, which must be a class that module
// defines under that name.  An enum class may answer an existing object (its members).
Resolved resolve(const std::string& mod, const std::string& qual) {
  if (const Callable* row = outside_callable(mod, qual)) {
    return {row->role == Role::ArgumentOnly ? named(mod, qual) : guard(*row), row->gives, row};
  }
  if (!library_class(mod, qual)) {
    refuse(format("refused to load '%.200s.%.200s': not a class this library stores", mod.c_str(), qual.c_str()));
  }
  py::object obj = named(mod, qual);
  if (!PyType_Check(obj.ptr()) || py::str(obj.attr("__module__")).cast<std::string>() != mod ||
      py::str(obj.attr("__qualname__")).cast<std::string>() != qual) {
    refuse(format("refused to load '%.200s.%.200s': not a class this library stores", mod.c_str(), qual.c_str()));
  }
  py::object enum_type = py::module_::import("enum").attr("Enum");
  const bool members = PyObject_IsSubclass(obj.ptr(), enum_type.ptr()) == 1;
  return {obj, members ? Gives::Shared : Gives::New, nullptr};
}

}  // namespace unpickling

void allow_unpickle(const std::string& module, const std::string& qualname) {
  if (!library_module(module) || !plain_name(qualname)) {
    throw std::invalid_argument(
        format("allow_unpickle takes the library's own classes only, not '%.200s.%.200s': an outside callable a "
               "load may name is a row of the restricted unpickler's table in the core",
               module.c_str(), qualname.c_str()));
  }
  std::lock_guard<std::mutex> lock(allow_mutex());
  library_classes().emplace(module, qualname);
}

bool unpickle_library_module(const std::string& module) { return library_module(module); }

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
  // callable, a key that cannot be hashed, a state or arguments a class does not take, a text that
  // does not decode) is the loader's refusal as well.  What an outside callable raises is refused
  // by its guard, and the states NumPy and pandas would refuse with a ValueError of their own (an
  // array's data that does not fill its shape) by the stream check.  A ValueError left is a
  // library class's own refusal of the state it is given (a layer's weights of the wrong shape)
  // and passes as it is.
  PyObject* out = PyObject_CallMethod(unpickler.ptr(), "load", nullptr);
  if (out != nullptr) return py::reinterpret_steal<py::object>(out);
  py::error_already_set e;
  if (e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeError)) throw e;
  refuse_raised(e, "the data");
}

}  // namespace

py::object restricted_loads(py::handle data, long long cap, size_t* end) {
  return checked_loads(data, cap, false, end);
}

py::object restricted_loads_with_test_classes(py::handle data) { return checked_loads(data, kLoadCap, true, nullptr); }

namespace {

// What the writer's own forms name, looked up at the first write.
struct WriterUses {
  py::object period = py::module_::import("pandas").attr("Period");
  py::object zone_base = py::module_::import("pytz.tzinfo").attr("BaseTzInfo");
  py::object zone_by_name = py::module_::import("pytz").attr("timezone");
  py::object bytes_io = py::module_::import("io").attr("BytesIO");
  py::object pickler;
};

WriterUses* writer_held = nullptr;  // lives with the process once made

// A pandas period pickles its frequency as an offset object (a class of pandas' offsets and its
// state) and a pytz zone as pytz's reconstructor, which adds to the process' shared zone the state
// the file names.  The writer stores them as the load rebuilds them instead: Period(None, the
// frequency's text, the ordinal) and pytz.timezone(name).  NotImplemented leaves every other
// object to its own pickling.  A plain C method: the pickler asks it about every object that is
// no builtin container or number, thousands in a model.
PyObject* stored_reduction(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "reducer_override takes one object");
    return nullptr;
  }
  PyObject* obj = args[1];
  const WriterUses& u = *writer_held;
  try {
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(u.period.ptr())) {
      py::handle o(obj);
      return py::make_tuple(u.period, py::make_tuple(py::none(), o.attr("freqstr"), o.attr("ordinal"))).release().ptr();
    }
    if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(u.zone_base.ptr())) != 0) return py::make_tuple(u.zone_by_name, py::make_tuple(py::handle(obj).attr("zone"))).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyMethodDef kReducerOverride = {"reducer_override", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stored_reduction)),
                                METH_FASTCALL, nullptr};

const WriterUses& writer_uses() {
  if (writer_held == nullptr) {
    auto* u = new WriterUses();
    py::object base = py::module_::import("pickle").attr("Pickler");
    py::dict body;
    body["__module__"] = py::str("orvane.core");
    body["__qualname__"] = py::str("StoredPickler");
    py::object method = core::steal(PyCFunction_New(&kReducerOverride, nullptr));
    body["reducer_override"] = core::steal(PyInstanceMethod_New(method.ptr()));
    u->pickler = py::module_::import("builtins").attr("type")("StoredPickler", py::make_tuple(base), body);
    writer_held = u;
  }
  return *writer_held;
}

}  // namespace

py::bytes dumps(py::handle obj, int protocol) {
  const WriterUses& u = writer_uses();
  py::object buffer = u.bytes_io();
  u.pickler(buffer, protocol).attr("dump")(obj);
  return buffer.attr("getvalue")();
}

}  // namespace orvane::core
