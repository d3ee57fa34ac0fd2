// How the stream check reads the stream's numbers and texts: little-endian counts, the size of a
// text as the interpreter holds it, and the numbers and bytes of the old text protocol.
#include "core/unpickle_reading.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/errors.h"

namespace orvane::core::unpickling {

uint64_t little_endian(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

int64_t signed_little_endian(std::string_view b) {
  uint64_t v = little_endian(b);
  const size_t bits = 8 * b.size();
  if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

bool plain_ascii(std::string_view v) {
  for (char c : v) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

uint64_t text_bytes(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return 80 + 4 * static_cast<uint64_t>(bytes.size());
  }
  return 56 + bytes.size();
}

// Read as the unpickler reads them, which raises a ValueError of its own on what they are not.
// Only the library's oldest stored values are written in these.
std::optional<std::string> text_protocol_fault(unsigned char op, std::string_view v) {
  const char* name = op == 'F' ? "FLOAT" : op == 'I' ? "INT" : op == 'L' ? "LONG" : "STRING";
  if (v.empty()) return format("%s of no value", name);
  std::string line(v);
  line += '\n';  // as the unpickler hands it on
  bool ok = true;
  if (op == 'F') {
    char* end = nullptr;
    const double d = PyOS_string_to_double(line.c_str(), &end, PyExc_OverflowError);
    ok = !(d == -1.0 && PyErr_Occurred()) && (*end == '\n' || *end == '\0');
  } else if (op == 'I' || op == 'L') {
    if (op == 'L' && line[line.size() - 2] == 'L') line.erase(line.size() - 2, 1);
    char* end = nullptr;
    errno = 0;
    std::strtol(line.c_str(), &end, 0);  // what INT reads first, then as a Python int
    if (op == 'L' || errno != 0 || (*end != '\n' && *end != '\0')) {
      PyObject* n = PyLong_FromString(line.c_str(), nullptr, 0);
      ok = n != nullptr;
      Py_XDECREF(n);
    }
  } else {
    const char q = v.front();
    if (v.size() < 2 || v.back() != q || (q != '\'' && q != '"')) return std::string("STRING whose argument is not quoted");
    PyObject* b = PyBytes_DecodeEscape(v.data() + 1, static_cast<Py_ssize_t>(v.size() - 2), nullptr, 0, nullptr);
    ok = b != nullptr;
    Py_XDECREF(b);
  }
  if (ok) return std::nullopt;
  PyErr_Clear();
  return format("%s of %s, which it does not read", name, repr_of(v).c_str());
}

std::string repr_of(std::string_view v) {
  py::object b = py::reinterpret_steal<py::object>(
      PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(std::min<size_t>(v.size(), 40))));
  if (!b) throw py::error_already_set();
  return py::repr(b).cast<std::string>() + (v.size() > 40 ? "..." : "");
}

}  // namespace orvane::core::unpickling
