#include "core/args.h"

#include "core/errors.h"

namespace orvane::core {

const char* py_type_name(PyType t) {
  switch (t) {
    case PyType::Str: return "str";
    case PyType::Int: return "int";
    case PyType::Float: return "float";
    case PyType::Bool: return "bool";
    case PyType::Dict: return "dict";
    case PyType::List: return "list";
    case PyType::Tuple: return "tuple";
    case PyType::Bytes: return "bytes";
  }
  return "object";
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool is_exact(py::handle value, PyType t) {
  PyObject* o = value.ptr();
  switch (t) {
    case PyType::Str: return PyUnicode_CheckExact(o);
    case PyType::Int: return PyLong_CheckExact(o);
    case PyType::Float: return PyFloat_CheckExact(o);
    case PyType::Bool: return PyBool_Check(o);  // bool cannot be subclassed
    case PyType::Dict: return PyDict_CheckExact(o);
    case PyType::List: return PyList_CheckExact(o);
    case PyType::Tuple: return PyTuple_CheckExact(o);
    case PyType::Bytes: return PyBytes_CheckExact(o);
  }
  return false;
}

void check_arg(py::handle value, const char* name, PyType t, bool none_ok) {
  if (is_exact(value, t) || (none_ok && value.is_none())) return;
  raise_type_error(format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                          name, py_type_name(t), type_name(value).c_str()));
}

void check_result(py::handle value, PyType t, bool none_ok) {
  if (is_exact(value, t) || (none_ok && value.is_none())) return;
  raise_type_error(format("Expected %s, got %.200s", py_type_name(t), type_name(value).c_str()));
}

Param::Param(const char* name, bool kw_only) : name_(name), kw_only_(kw_only) {}

Param::Param(const char* name, py::object default_value, bool kw_only)
    : name_(name), default_(default_value.release().ptr()), kw_only_(kw_only) {}

py::object Bound::get(const char* name) const {
  for (size_t i = 0; i < params_->size(); ++i) {
    if (std::string((*params_)[i].name()) == name) return values_[i];
  }
  throw std::logic_error(std::string("no parameter ") + name);
}

bool Bound::given(const char* name) const {
  for (size_t i = 0; i < params_->size(); ++i) {
    if (std::string((*params_)[i].name()) == name) return given_[i];
  }
  throw std::logic_error(std::string("no parameter ") + name);
}

Signature::Signature(std::string func, std::initializer_list<Param> params, bool is_method,
                     bool var_args, bool var_kwargs)
    : func_(std::move(func)), params_(params), is_method_(is_method), var_args_(var_args),
      var_kwargs_(var_kwargs) {
  bool seen_default = false;
  for (const Param& p : params_) {
    if (p.kw_only()) continue;
    ++n_positional_;
    if (p.required() && !seen_default) ++n_required_;
    if (!p.required()) seen_default = true;
  }
}

void Signature::raise_arity(size_t given, bool too_many) const {
  size_t self = is_method_ ? 1 : 0;
  bool exact = n_required_ == n_positional_ && !var_args_;
  size_t expected = (too_many ? n_positional_ : n_required_) + self;
  const char* how = exact ? "exactly" : (too_many ? "at most" : "at least");
  raise_type_error(format("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                          func_.c_str(), how, expected, expected == 1 ? "" : "s", given + self));
}

Bound Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
  Bound b;
  b.params_ = &params_;
  b.values_.resize(params_.size());
  b.given_.assign(params_.size(), false);
  size_t nargs = args.size();
  if (nargs > n_positional_ && !var_args_) raise_arity(nargs, true);

  // Positional arguments fill the positional parameters in order.
  size_t pi = 0;
  for (size_t i = 0; i < params_.size() && pi < nargs; ++i) {
    if (params_[i].kw_only()) continue;
    b.values_[i] = args[pi++];
    b.given_[i] = true;
  }
  if (var_args_) {
    py::list rest;
    for (size_t i = pi; i < nargs; ++i) rest.append(args[i]);
    b.extra_args_ = py::tuple(rest);
  } else {
    b.extra_args_ = py::tuple();
  }

  b.extra_kwargs_ = py::dict();
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) {
      raise_type_error(format("%.200s() keywords must be strings", func_.c_str()));
    }
    std::string key = item.first.cast<std::string>();
    size_t i = 0;
    for (; i < params_.size(); ++i) {
      if (key == params_[i].name()) break;
    }
    if (i == params_.size()) {
      if (var_kwargs_) {
        b.extra_kwargs_[item.first] = item.second;
        continue;
      }
      raise_type_error(format("%.200s() got an unexpected keyword argument '%s'", func_.c_str(),
                              key.c_str()));
    }
    if (b.given_[i]) {
      raise_type_error(format("%s() got multiple values for keyword argument '%s'", func_.c_str(),
                              key.c_str()));
    }
    b.values_[i] = py::reinterpret_borrow<py::object>(item.second);
    b.given_[i] = true;
  }

  size_t position = 0;
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    if (!b.given_[i]) {
      if (p.required()) {
        if (p.kw_only()) {
          raise_type_error(format("%s() needs keyword-only argument %s", func_.c_str(), p.name()));
        }
        raise_arity(position, false);
      }
      b.values_[i] = py::reinterpret_borrow<py::object>(p.default_value());
    }
    if (!p.kw_only()) ++position;
  }
  return b;
}

}  // namespace orvane::core
