#include "core/unpickle.h"

#include <mutex>
#include <set>
#include <utility>

#include "core/errors.h"

namespace orvane::core {

namespace {

using Key = std::pair<std::string, std::string>;

std::set<Key>& allow_list() {
  // Plain data only: safe as a static.  Reconstructors of the standard library, NumPy and pandas
  // that stored values are known to need are allowed from the start.
  static std::set<Key> keys = {
      {"copyreg", "_reconstructor"},
      {"builtins", "object"},
      {"builtins", "set"},
      {"builtins", "frozenset"},
      {"builtins", "complex"},
      {"collections", "OrderedDict"},
      {"datetime", "datetime"},
      {"datetime", "date"},
      {"datetime", "time"},
      {"datetime", "timedelta"},
      {"datetime", "timezone"},
      {"numpy", "dtype"},
      {"numpy", "ndarray"},
      {"numpy.core.multiarray", "_reconstruct"},
      {"numpy.core.multiarray", "scalar"},
  };
  return keys;
}

std::mutex& allow_mutex() {
  static std::mutex m;
  return m;
}

// Enum members pickle as getattr(EnumClass, "NAME").  The real getattr would open every
// attribute of every reachable object to a payload; this one gives enum members only.
py::object enum_member(py::object cls, py::object name) {
  py::object enum_type = py::module_::import("enum").attr("Enum");
  if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), enum_type.ptr()) ||
      !PyUnicode_Check(name.ptr()) || !cls.attr("__members__").contains(name)) {
    raise(py::module_::import("pickle").attr("UnpicklingError"),
          format("refused to load: getattr(%.200s, %.200s) is not an enum member",
                 repr_cut(cls).c_str(), repr_cut(name).c_str()));
  }
  return cls.attr("__members__")[name];
}

py::object find_class(py::object self, py::object module, py::object name) {
  std::string mod = py::str(module);
  std::string qual = py::str(name);
  if (mod == "builtins" && qual == "getattr") return py::cpp_function(enum_member);
  if (!unpickle_allowed(mod, qual)) {
    raise(py::module_::import("pickle").attr("UnpicklingError"),
          format("refused to load '%.200s.%.200s': not a class this library stores",
                 mod.c_str(), qual.c_str()));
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
  return obj;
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

}  // namespace

void allow_unpickle(const std::string& module, const std::string& qualname) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  allow_list().emplace(module, qualname);
}

bool unpickle_allowed(const std::string& module, const std::string& qualname) {
  std::lock_guard<std::mutex> lock(allow_mutex());
  return allow_list().count({module, qualname}) > 0;
}

py::object restricted_loads(py::handle data) {
  py::object stream = py::module_::import("io").attr("BytesIO")(data);
  return unpickler_class()(stream).attr("load")();
}

py::bytes dumps(py::handle obj) {
  return py::module_::import("pickle").attr("dumps")(obj, py::arg("protocol") = 4);
}

}  // namespace orvane::core
