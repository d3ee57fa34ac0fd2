/*
 * Checks Python values against exact built-in types, writes defaults as literal text, and binds
 * (*args, **kwargs) calls to a declared parameter list. A Params list is copied into a Signature,
 * whose bind() matches the caller's arguments to it and returns a Bound that is read by name. The
 * Bound points at the Signature's own list, so the Signature must outlive it. A caller's mistake
 * raises a Python TypeError, while a parameter name that the C++ code gets wrong throws
 * std::logic_error. Making a Signature for a method named __init__ also records its parameters in
 * one process-wide slot, which take_init_params() empties.
 */
#include "core/args.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

std::string arg_type_text(const char* name, const char* expected, py::handle value) {
  return arg_type_text(name, expected, type_name(value));
}

std::string arg_type_text(const char* name, const char* expected, const std::string& got) {
  // Each piece is cut at 200 bytes, so a very long name or type cannot swell the message.
  return format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                expected, got.c_str());
}

void raise_arg_type(const char* name, const char* expected, py::handle value) {
  raise_type_error(arg_type_text(name, expected, value));
}

void check_arg(py::handle value, const char* name, PyType t, bool none_ok) {
  if (is_exact(value, t) || (none_ok && value.is_none())) return;
  raise_arg_type(name, py_type_name(t), value);
}

void check_result(py::handle value, PyType t, bool none_ok) {
  if (is_exact(value, t) || (none_ok && value.is_none())) return;
  raise_type_error(format("Expected %s, got %.200s", py_type_name(t), type_name(value).c_str()));
}

// --- Literals -------------------------------------------------------------------------------------

namespace {

// Appends repr(o), or returns false with the Python error cleared. Having no text is an ordinary
// answer here, since literal_text falls back to "...", so no exception may stay pending.
bool append_repr(PyObject* o, std::string& out) {
  PyObject* r = PyObject_Repr(o);
  const char* text = r == nullptr ? nullptr : PyUnicode_AsUTF8(r);
  if (text != nullptr) out += text;
  // The UTF-8 buffer belongs to r, so its text must be copied into out before r is released. The X
  // form also accepts the null r of a failed repr.
  Py_XDECREF(r);
  if (text == nullptr) PyErr_Clear();  // a text that cannot be written as UTF-8: no literal
  return text != nullptr;
}

// Containers nest at most this deep in a written default.
constexpr int kLiteralDepth = 8;

bool append_literal(PyObject* o, std::string& out, int depth);

// seq must be an exact list or tuple, because the size and item macros check nothing. Each item
// goes back through append_literal one level deeper. On false, out keeps the part already written,
// which literal_text throws away.
bool append_items(PyObject* seq, std::string& out, int depth, const char* open, const char* close) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  // inspect drops the comma before a closing parenthesis, so (x,) would read back as x.
  if (n == 1 && PyTuple_CheckExact(seq)) return false;
  out += open;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    if (!append_literal(PySequence_Fast_GET_ITEM(seq, i), out, depth + 1)) return false;
  }
  out += close;
  return true;
}

// The outermost value has depth 0 and a value at depth 8 is still written, so eight lists inside
// one another may hold numbers, while a ninth may only be empty. The limit also ends the recursion
// for a list that contains itself.
bool append_literal(PyObject* o, std::string& out, int depth) {
  if (depth > kLiteralDepth) return false;
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
      PyBytes_CheckExact(o)) {
    return append_repr(o, out);
  }
  if (PyFloat_Check(o)) {  // NumPy's float64 too, written as the float it equals
    const double d = PyFloat_AS_DOUBLE(o);
    // inspect folds constant sums, so the values without a literal are still written.
    if (std::isnan(d)) {
      // 1e309 is beyond the range of a double and reads back as infinity, and infinity minus
      // infinity is NaN.
      out += "1e309-1e309";
    } else if (std::isinf(d)) {
      out += d > 0 ? "1e309" : "-1e309";
    } else {
      // A fresh exact float is printed instead of o, because a subclass can have a repr that is
      // not a plain number.
      py::float_ f(d);
      return append_repr(f.ptr(), out);
    }
    return true;
  }
  if (PyTuple_CheckExact(o)) return append_items(o, out, depth, "(", ")");
  if (PyList_CheckExact(o)) return append_items(o, out, depth, "[", "]");
  if (PyDict_CheckExact(o)) {
    out += "{";
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!first) out += ", ";
      first = false;
      if (!append_literal(key, out, depth + 1)) return false;
      out += ": ";
      if (!append_literal(value, out, depth + 1)) return false;
    }
    out += "}";
    return true;
  }
  return false;
}

}  // namespace

std::string literal_text(py::handle value) {
  std::string out;
  // A failure at any depth drops the whole text: [1, object()] gives "...", not a list with a gap
  // in it.
  if (!append_literal(value.ptr(), out, 0)) return "...";
  return out;
}

// Only the pointer to the name is kept, so the text must live as long as the Param and its copies;
// a string literal does.
Param::Param(const char* name, bool kw_only) : name_(name), kw_only_(kw_only) {}

// The reference is taken out of default_value and not given back, so copies of a Param can share
// the bare pointer without counting. A default of None is the non-null Py_None, so the parameter
// still counts as optional.
Param::Param(const char* name, py::object default_value, bool kw_only)
    : name_(name), default_(default_value.release().ptr()), kw_only_(kw_only) {}

// --- Params -------------------------------------------------------------------------------------

size_t Params::index(const char* name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (std::strcmp(params_[i].name(), name) == 0) return i;
  }
  throw std::logic_error(std::string("no parameter ") + name);
}

bool Params::has(const char* name) const {
  for (const Param& p : params_) {
    if (std::strcmp(p.name(), name) == 0) return true;
  }
  return false;
}

// The position is looked up in this list, which the copy still matches. For (a, c), before("c",
// {b}) inserts at index 1 and gives (a, b, c); after("a", {b}) reaches the same index as 0 + 1.
Params Params::before(const char* name, std::initializer_list<Param> added) const {
  Params out = *this;
  out.params_.insert(out.params_.begin() + static_cast<std::ptrdiff_t>(index(name)), added);
  return out;
}

Params Params::after(const char* name, std::initializer_list<Param> added) const {
  Params out = *this;
  out.params_.insert(out.params_.begin() + static_cast<std::ptrdiff_t>(index(name) + 1), added);
  return out;
}

Params Params::plus(std::initializer_list<Param> added) const {
  Params out = *this;
  out.params_.insert(out.params_.end(), added);
  return out;
}

Params Params::without(std::initializer_list<const char*> names) const {
  // The returned index is not needed: the call is made for its std::logic_error, so a misspelt
  // name fails instead of quietly removing nothing.
  for (const char* n : names) index(n);  // each must exist
  Params out;
  for (const Param& p : params_) {
    bool drop = false;
    for (const char* n : names) drop = drop || std::strcmp(p.name(), n) == 0;
    if (!drop) out.params_.push_back(p);
  }
  return out;
}

// --- ClassRef ------------------------------------------------------------------------------------

ClassRef::ClassRef() : cls_(std::make_shared<PyObject*>(nullptr)) {}

// Copies of a ClassRef share one slot through the shared_ptr, so a copy taken before the class
// existed sees the class once this has run. The method can be const because it changes the slot,
// not the pointer to it.
void ClassRef::set(py::handle cls) const {
  Py_XINCREF(cls.ptr());
  *cls_ = cls.ptr();
}

py::handle ClassRef::get() const {
  if (*cls_ == nullptr) throw std::logic_error("class used before it was finished");
  return *cls_;
}

// Python's two-argument super(cls, obj). The defining class has to be named: type(obj) may be a
// subclass, and a lookup starting from there could find the calling method again and recurse.
py::object ClassRef::super(py::handle obj) const {
  PyObject* s = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                             get().ptr(), obj.ptr(), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// --- Bound ---------------------------------------------------------------------------------------

size_t Bound::index(const char* name) const {
  for (size_t i = 0; i < params_->size(); ++i) {
    if (std::strcmp((*params_)[i].name(), name) == 0) return i;
  }
  throw std::logic_error(std::string("no parameter ") + name);
}

// index() gives the one position that params_, values_ and given_ share.
py::object Bound::operator[](const char* name) const { return values_[index(name)]; }

bool Bound::given(const char* name) const { return given_[index(name)]; }

// Holds the declared parameters, defaults included. Surplus keywords are not merged in; they stay
// in extra_kwargs_.
py::dict Bound::kwargs() const {
  py::dict out;
  for (size_t i = 0; i < params_->size(); ++i) out[py::str((*params_)[i].name())] = values_[i];
  return out;
}

// Each name in `of` must also be a parameter of the bound signature, or index() throws
// std::logic_error.
py::dict Bound::kwargs(const Params& of) const {
  py::dict out;
  for (const Param& p : of.list()) out[py::str(p.name())] = values_[index(p.name())];
  return out;
}

py::object Bound::super() const {
  // bind() leaves owner_ null, so this works only after owner_ has been set on the Bound.
  if (owner_ == nullptr) throw std::logic_error("super() outside a method of a built class");
  return owner_->super(self_);
}

namespace detail {
namespace {
// The parameters of the last method signature named __init__, until the class builder takes them
// for the class that method goes into (pyclass.cpp: ClassBuilder::attr).
struct PendingInit {
  int state = 0;  // 0 none, 1 the names below, 2 any further keyword too
  std::vector<std::string> names;
};
// Built on first use, so a Signature made during static initialisation already finds it, and not
// destroyed at exit.
PendingInit& pending_init() {
  static PendingInit* p = new PendingInit();
  return *p;
}
}  // namespace

// 0 when no __init__ signature was made since the last call, 1 with its parameter names in
// `names`, 2 for one that takes further keywords.  Clears what it returns.
int take_init_params(std::vector<std::string>* names) {
  PendingInit& p = pending_init();
  const int state = p.state;
  // The swap hands the names over and takes the caller's old contents in exchange, which the clear
  // below drops. With state 0 or 2 the caller's vector is left as it was.
  if (state == 1) names->swap(p.names);
  p.state = 0;
  p.names.clear();
  return state;
}
}  // namespace detail

Signature::Signature(std::string func, const Params& params, bool is_method,
                     bool var_args, bool var_kwargs)
    : func_(std::move(func)), params_(params.list()), is_method_(is_method), var_args_(var_args),
      var_kwargs_(var_kwargs) {
  // The next __init__ signature overwrites this record, so take_init_params() must run before
  // another one is made. The names are stored for state 2 as well, but handed out only for state
  // 1.
  if (is_method_ && func_ == "__init__") {
    detail::PendingInit& p = detail::pending_init();
    p.state = var_kwargs_ ? 2 : 1;
    p.names.clear();
    for (const Param& param : params_) p.names.emplace_back(param.name());
  }
  // Counts for the arity checks: (a, b=1, *, c) gives n_positional_ 2 and n_required_ 1.
  // Keyword-only parameters are in neither count.
  bool seen_default = false;
  for (const Param& p : params_) {
    if (p.kw_only()) continue;
    ++n_positional_;
    if (p.required() && !seen_default) ++n_required_;
    if (!p.required()) seen_default = true;
  }
}

// Makes two passes over the list, so keyword-only parameters come out after the star wherever they
// were declared. A default that has no literal appears as "...".
std::string Signature::text(const char* first) const {
  std::string out = "(";
  auto add = [&out](const std::string& part) {
    if (out.size() > 1) out += ", ";
    out += part;
  };
  auto add_param = [&add](const Param& p) {
    add(p.required() ? std::string(p.name()) : std::string(p.name()) + "=" + literal_text(p.default_value()));
  };
  if (first != nullptr) add(first);
  bool any_kw_only = false;
  for (const Param& p : params_) {
    if (p.kw_only()) {
      any_kw_only = true;
    } else {
      add_param(p);
    }
  }
  if (var_args_) {
    add("*args");
  } else if (any_kw_only) {
    // Without *args, a bare star has to separate the keyword-only parameters from the positional
    // ones.
    add("*");
  }
  for (const Param& p : params_) {
    if (p.kw_only()) add_param(p);
  }
  if (var_kwargs_) add("**kwargs");
  return out + ")";
}

// Adds self to both numbers for a method. With (a, b=None), a call with no arguments gives "takes
// at least 2 positional arguments (1 given)", and one with three gives "takes at most 3 positional
// arguments (4 given)".
void Signature::raise_arity(size_t given, bool too_many) const {
  size_t self = is_method_ ? 1 : 0;
  bool exact = n_required_ == n_positional_ && !var_args_;
  size_t expected = (too_many ? n_positional_ : n_required_) + self;
  const char* how = exact ? "exactly" : (too_many ? "at most" : "at least");
  raise_type_error(format("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                          func_.c_str(), how, expected, expected == 1 ? "" : "s", given + self));
}

// Fills values in three steps: positional arguments, keywords, then defaults. given_ marks what
// the caller passed; it exposes a repeated argument in the second step, shows the third what is
// still open, and stays false for defaults.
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
    // pi counts the arguments already placed: with two positional parameters and four arguments,
    // the last two land here.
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
    // The search ran off the end, so the key names no declared parameter.
    if (i == params_.size()) {
      if (var_kwargs_) {
        b.extra_kwargs_[item.first] = item.second;
        continue;
      }
      raise_type_error(format("%.200s() got an unexpected keyword argument '%s'", func_.c_str(),
                              key.c_str()));
    }
    // Reached for f(1, a=2), where position has already filled a.
    if (b.given_[i]) {
      raise_type_error(format("%s() got multiple values for keyword argument '%s'", func_.c_str(),
                              key.c_str()));
    }
    b.values_[i] = py::reinterpret_borrow<py::object>(item.second);
    b.given_[i] = true;
  }

  // Counts the positional parameters settled before the first gap, which is the number the error
  // reports. For f(a, b) called as f(b=1), the gap is at a, so it is 0 although b was given.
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
