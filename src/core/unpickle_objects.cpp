// The constants of a stream as its check read them, and the dtype states it found to be NumPy's.
#include "core/unpickle_objects.h"

#include <cstring>

#include "core/unpickle_forms.h"

namespace orvane::core::unpickling {

namespace {

// How many dtype calls and states a check remembers as checked.
constexpr size_t kDtypeStates = 64;

// The bytes of what constant_value() reads, up to a dtype's call and state.
struct Constants {
  char bytes[512];
  size_t size = 0;
  bool put(char tag, const void* data, size_t n) {
    if (n > sizeof bytes - 1 - size) return false;
    bytes[size++] = tag;
    std::memcpy(bytes + size, data, n);
    size += n;
    return true;
  }
  bool number(char tag, uint64_t n) { return put(tag, &n, sizeof n); }
};

// Appends the bytes of what constant_value() reads to `out`; false for anything it does not read.
bool constants(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t id, Constants& out,
               int depth = 0) {
  if ((id & kInt) != 0) return out.number('#', id);
  const Obj& o = objs[id];
  if (o.kind != Kind::Value) return false;
  if (o.is_bytes && o.text.size() > kValueBytes) return false;
  if (o.form == Form::Text || o.is_bytes) {
    return out.number(o.form == Form::Text ? 's' : 'b', o.text.size()) && out.put('=', o.text.data(), o.text.size());
  }
  if (o.form == Form::Dict) return o.count == 0 && out.number('d', 0);
  if (o.form != Form::Tuple || !o.items_known || depth > 3 || !out.number('t', o.n_items)) return false;
  for (uint8_t i = 0; i < o.n_items; ++i) {
    if (!constants(objs, items, items[o.first_item + i], out, depth + 1)) return false;
  }
  return true;
}

py::object value(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t id, int depth) {
  if (id == kMinusOne) return py::int_(-1);
  if (id == kNone) return py::none();
  if (id == kTrue || id == kFalse) return py::bool_(id == kTrue);
  if ((id & kInt) != 0) return py::int_(id & ~kInt);
  const Obj& o = objs[id];
  if (id == 0 || o.kind != Kind::Value || (o.is_bytes && o.text.size() > kValueBytes)) return {};
  if (o.form == Form::Text || o.is_bytes) {
    const auto n = static_cast<Py_ssize_t>(o.text.size());
    PyObject* v = o.form == Form::Text ? PyUnicode_DecodeUTF8(o.text.data(), n, "surrogatepass")
                                       : PyBytes_FromStringAndSize(o.text.data(), n);
    if (v == nullptr) PyErr_Clear();  // no text the unpickler reads either
    return py::reinterpret_steal<py::object>(v);
  }
  if (o.form == Form::Dict) return o.count == 0 ? py::dict() : py::object();
  if (o.form != Form::Tuple || !o.items_known || depth > 3) return {};
  py::tuple t(o.n_items);
  for (uint8_t i = 0; i < o.n_items; ++i) {
    py::object v = value(objs, items, items[o.first_item + i], depth + 1);
    if (!v) return {};
    t[i] = v;
  }
  return t;
}

}  // namespace

py::object constant_value(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t id) {
  return value(objs, items, id, 0);
}

void DtypeStates::check(const std::vector<Obj>& objs, const std::vector<uint32_t>& items, uint32_t args,
                        uint32_t state) {
  Constants key;
  const bool readable = constants(objs, items, args, key) && constants(objs, items, state, key);
  if (readable) {
    for (const std::string& known : known_) {
      if (known.size() == key.size && std::memcmp(known.data(), key.bytes, key.size) == 0) return;
    }
  }
  check_dtype_state(constant_value(objs, items, args), constant_value(objs, items, state));
  if (readable && known_.size() < kDtypeStates) known_.emplace_back(key.bytes, key.size);
}

}  // namespace orvane::core::unpickling
