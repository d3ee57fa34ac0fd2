// The command's reading of its input CSV: pandas' reading, checked and corrected against the
// file's own texts.
#include "orvane/bastow/input.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyobject.h"

namespace orvane::bastow {
namespace {

struct Uses {
  py::object os = core::use("os");
  py::object stat = core::use("stat");
  py::object shutil = core::use("shutil");
  py::object tempfile = core::use("tempfile");
  py::object io = core::use("io");
  py::object pandas = core::use("pandas");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kRepeatedHeader =
    "Input file {!r} contains duplicate columns: its header names {!r} more than once. Ensure each column has a "
    "unique name.";

// Whether a name of the frame could be pandas' rename of a repeated header name: "x.1" (or "x.2",
// ...) beside "x", which keeps its name.
bool maybe_renamed(const py::list& names) {
  py::set all;
  for (py::handle name : names) all.add(name);
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr())) continue;
    py::tuple parts = py::str(name).attr("rpartition")(".");
    py::str base = parts[0], suffix = parts[2];
    if (!core::truth(parts[1]) || !core::truth(suffix.attr("isdigit")()) || !core::truth(suffix.attr("isascii")())) {
      continue;
    }
    if (all.contains(base)) return true;
  }
  return false;
}

// read_csv renames a repeated header name ("x", "x" becomes "x", "x.1"), which the frame alone
// cannot tell from a header that names "x.1" itself: where a name could be such a rename, the
// header row is read again on its own, as texts, by the same reader.
void refuse_repeated_header(py::handle df, py::handle source, py::handle in_file) {
  if (!maybe_renamed(pd::column_names(df))) return;
  py::object header = uses().pandas.attr("read_csv")(source, py::arg("header") = py::none(), py::arg("nrows") = 1,
                                                     py::arg("dtype") = py::str("str"), py::arg("na_filter") = false);
  if (pd::length(header) == 0) return;
  py::set seen;
  for (py::handle cell : header.attr("iloc")[py::int_(0)].attr("tolist")()) {
    if (!PyUnicode_Check(cell.ptr()) || py::len(cell) == 0) continue;  // pandas names an empty cell by position
    if (seen.contains(cell)) core::raise(PyExc_ValueError, py::str(kRepeatedHeader).format(in_file, cell));
    seen.add(cell);
  }
}

// Whether a text is a code that a number would lose: one with a '+' or with a zero before another
// digit of its whole part ("007", "+4930...", "-01.5"), which no writer of numbers writes.  Blanks
// around it are the file's layout.  Fixed decimals ("1.50") and exponents are how amounts are
// written, and the number reads back as the same value.
bool code_text(const char* p, Py_ssize_t n) {
  while (n > 0 && (*p == ' ' || *p == '\t')) ++p, --n;
  if (n == 0) return false;
  if (*p == '+') return true;
  if (*p == '-') ++p, --n;
  return n >= 2 && p[0] == '0' && p[1] >= '0' && p[1] <= '9';
}

bool holds_code(py::handle texts, py::handle name) {
  const core::ObjectCells cells = core::object_cells(texts, core::column_label(name));
  for (PyObject* cell : cells) {
    if (!PyUnicode_Check(cell)) continue;  // a missing value
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(cell, &n);
    if (p == nullptr) throw py::error_already_set();
    if (code_text(p, n)) return true;
  }
  return false;
}

// Whether a field of the file may begin with such a code, found by one pass over its bytes: the
// second reading of the number columns is skipped when none does (it costs about as much as
// pandas' first reading).  A field begins after a comma or a line end; blanks and quotes before its
// text are passed over.  A compressed file cannot be scanned so, and may hold one.
bool may_hold_codes(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return true;
  static const std::vector<std::string> kMagic = {"\x1f\x8b", "BZh", "PK\x03\x04", "\xfd" "7zXZ", "\x28\xb5\x2f\xfd"};
  std::vector<char> buffer(1 << 20);
  size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
  for (const std::string& magic : kMagic) {
    if (n >= magic.size() && std::memcmp(buffer.data(), magic.data(), magic.size()) == 0) return true;
  }
  if (n >= 262 && std::memcmp(buffer.data() + 257, "ustar", 5) == 0) return true;
  enum { kStart, kSign, kZero, kOther } state = kStart;
  while (n > 0) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == ',' || c == '\n' || c == '\r') {
        state = kStart;
        continue;
      }
      switch (state) {
        case kStart:
          if (c == '+') return true;
          state = c == '-' ? kSign : c == '0' ? kZero : (c == ' ' || c == '\t' || c == '"') ? kStart : kOther;
          break;
        case kSign:
          state = c == '0' ? kZero : kOther;
          break;
        case kZero:
          if (c >= '0' && c <= '9') return true;
          state = kOther;
          break;
        case kOther:
          break;
      }
    }
    n = std::fread(buffer.data(), 1, buffer.size(), f.get());
  }
  return std::ferror(f.get()) != 0;
}

// The columns pandas read as numbers whose texts hold a code take their texts instead: zip codes,
// account numbers and telephone numbers stay what the file says.  Only those columns are read
// again, as texts, with the same reading of missing values.
void keep_codes(py::handle df, py::handle source) {
  py::list numbers;
  for (py::handle name : pd::column_names(df)) {
    const char kind = pd::dtype_kind(pd::column(df, name));
    if (kind == 'i' || kind == 'u' || kind == 'f') numbers.append(name);
  }
  if (numbers.size() == 0) return;
  const std::string path = uses().os.attr("fsencode")(source).cast<std::string>();
  bool scan;
  {
    py::gil_scoped_release free;
    scan = may_hold_codes(path);
  }
  if (!scan) return;
  py::object texts = uses().pandas.attr("read_csv")(source, py::arg("usecols") = numbers, py::arg("dtype") = py::str("str"));
  if (pd::length(texts) != pd::length(df)) return;
  for (py::handle name : numbers) {
    py::object column = pd::column(texts, name).attr("to_numpy")();
    if (holds_code(column, name)) pd::set_column(df, name, column);
  }
}

}  // namespace

py::object read_input(py::handle in_file) {
  const Uses& u = uses();
  py::object path = u.os.attr("path").attr("expanduser")(in_file);
  py::object mode;
  try {
    mode = u.os.attr("stat")(path).attr("st_mode");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  // Nothing there, or something pandas reads that is no file (a URL): read once, as pandas reads it.
  if (!mode || core::truth(u.stat.attr("S_ISDIR")(mode))) return u.pandas.attr("read_csv")(in_file);
  py::object source = path;
  py::object workspace = py::none();
  if (!core::truth(u.stat.attr("S_ISREG")(mode))) {
    // A pipe or a device is read once, into a file of the same name, so that pandas infers the
    // same compression from it.
    workspace = u.tempfile.attr("TemporaryDirectory")(py::arg("prefix") = "synthesize-");
    source = u.os.attr("path").attr("join")(workspace.attr("name"), u.os.attr("path").attr("basename")(path));
    py::object from = u.io.attr("open")(path, "rb");
    py::object to = u.io.attr("open")(source, "wb");
    try {
      u.shutil.attr("copyfileobj")(from, to);
    } catch (py::error_already_set&) {
      from.attr("close")();
      to.attr("close")();
      throw;
    }
    from.attr("close")();
    to.attr("close")();
  }
  try {
    py::object df = u.pandas.attr("read_csv")(source);
    refuse_repeated_header(df, source, in_file);
    keep_codes(df, source);
    if (!workspace.is_none()) workspace.attr("cleanup")();
    return df;
  } catch (py::error_already_set&) {
    if (!workspace.is_none()) workspace.attr("cleanup")();
    throw;
  }
}

}  // namespace orvane::bastow
