// The model file: one pickled record holding a body (a model dictionary pickled and, when asked,
// compressed), the body's type and compression, and four descriptive fields.  Records and bodies
// are read only through the restricted unpickler, and a compressed body is decompressed under a
// size cap, and a file is read no further than that cap allows, so a model file can neither run
// code nor exhaust memory when it is opened.  Python-level classes and enums.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/stored.h"
#include "core/unpickle.h"

namespace orvane::common::yarrel {
namespace {


struct Uses {  // the standard library's readers, writers and compressors
  py::object open = core::use("io", "open");
  py::object fstat = core::use("os", "fstat");
  py::object now = core::use("datetime", "datetime").attr("now");
  py::object zlib = py::module_::import("zlib");
  py::object gzip_compress = core::use("gzip", "compress");
  py::object lzma = py::module_::import("lzma");
  py::object enum_base = core::use("enum", "Enum");
  py::object path_like = core::use("os", "PathLike");
  py::object fspath = core::use("os", "fspath");
  py::object text_io = core::use("io", "TextIOBase");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {  // the module's classes and members, set by its init
  py::object binary_type;        // BinaryType
  py::object compression;        // CompressionType
  py::object zlib, gzip, lzma, none;
  py::object serialize_error;    // BinarySerializeException
  py::object deserialize_error;  // BinaryDeserializeException
  py::object malformed;          // _MalformedRecord
  py::object malformed_body;     // _MalformedBody
};
Own& own() { return core::held<Own>(); }

// The record's key of the stored body's CRC-32 (zlib's), written with every body, and of the
// CRC-32 of the rest of the record (see header_checksum), written with every record.
constexpr const char* kChecksumKey = "body_crc32";
constexpr const char* kHeaderChecksumKey = "header_crc32";
constexpr const char* kDamaged =
    "The model file is damaged: its body does not match the checksum stored with it.";
constexpr const char* kHeaderDamaged =
    "The model file is damaged: its header does not match the checksum stored with it.";
// The entries a record and its "meta_data" may hold, in the order they are written; any other is
// damage (a misspelt key).
constexpr const char* kRecordKeys[] = {"meta_data", "body_type", "body_compression", "body", kChecksumKey,
                                       kHeaderChecksumKey};
constexpr const char* kMetaKeys[] = {"title", "description", "author", "creation_date"};

// A decompressed body larger than this is refused (Binary._max_body_size may set another).
constexpr long long kMaxBodySize = 1LL << 30;
// A file holds its body and four descriptive fields: it may be this much larger than the cap.
constexpr long long kRecordRoom = 1LL << 20;

// `error` (the exception being handled) wrapped as `cls(error)` with the error as its cause.
[[noreturn]] void raise_wrapped(py::handle cls, const py::error_already_set& error) {
  py::object exc = cls(error.value());
  exc.attr("__cause__") = error.value();
  core::raise(cls, exc);
}

[[noreturn]] void raise_deserialize(const std::string& message) {
  py::object exc = own().deserialize_error(py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_ValueError, "s", message.c_str())));
  core::raise(own().deserialize_error, exc);
}

// A record that is no dictionary or lacks an entry every reader takes.  The error is a
// BinaryDeserializeException and, as a missing entry always was, a KeyError.
[[noreturn]] void raise_malformed(const std::string& message) {
  core::raise(own().malformed, py::str(message));
}

py::bytes compress(py::handle kind, py::handle body) {
  if (kind.is(own().gzip)) return uses().gzip_compress(body, py::arg("compresslevel") = 9);
  if (kind.is(own().zlib)) return uses().zlib.attr("compress")(body);
  if (kind.is(own().lzma)) return uses().lzma.attr("compress")(body);
  return py::reinterpret_borrow<py::bytes>(body);
}

// The decompressed body, filled piece by piece into one bytes object that grows as it fills: the
// pieces are not held beside it, and it is not copied at the end (a join of the pieces would hold
// them and the joined copy at once).  Its storage grows geometrically by reallocation, which the C
// library does in place or by remapping the pages of a large block, without copying it.
class FilledBody {
 public:
  size_t size() const { return size_; }
  void append(const py::bytes& piece) {
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr()));
    if (n == 0) return;
    if (size_ + n > capacity_) resize(std::max(size_ + n, 2 * capacity_));
    std::memcpy(PyBytes_AS_STRING(bytes_.ptr()) + size_, PyBytes_AS_STRING(piece.ptr()), n);
    size_ += n;
  }
  py::bytes take() {
    resize(size_);
    return py::reinterpret_steal<py::bytes>(bytes_.release());
  }

 private:
  void resize(size_t n) {
    PyObject* p = bytes_.release().ptr();
    if (p == nullptr) p = PyBytes_FromStringAndSize(nullptr, 0);
    if (p == nullptr || _PyBytes_Resize(&p, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    bytes_ = py::reinterpret_steal<py::object>(p);
    capacity_ = n;
  }
  py::object bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What a decompressor is asked for at a time: what is held before a body past the cap is refused
// passes the cap by no more than this.
constexpr long long kDecompressPiece = 1LL << 20;

// Runs `make()`'s decompressor over `data`, member after member (concatenated gzip members or xz
// streams read as one body, as the standard decompressors do), a piece at a time, and refuses the
// body as soon as it passes `cap` bytes.  `truncated` raises the decompressor's own error for a
// body that ends inside a member.
template <class Make, class Truncated>
py::bytes decompress_capped(py::bytes data, long long cap, Make make, Truncated truncated) {
  FilledBody body;
  py::object rest = data;
  do {
    py::object d = make();
    py::object input = rest;
    // zlib's decompressors hand back the input they did not read; lzma's keep it and say when they
    // need more.
    const bool hands_back = py::hasattr(d, "unconsumed_tail");
    while (true) {
      const long long room = cap - static_cast<long long>(body.size()) + 1;  // one byte past the cap
      py::bytes out = d.attr("decompress")(input, std::max(1LL, std::min(kDecompressPiece, room)));
      if (static_cast<long long>(body.size() + static_cast<size_t>(py::len(out))) > cap) {
        raise_deserialize(core::format("The model file's body decompresses to more than %lld bytes.", cap));
      }
      body.append(out);
      if (d.attr("eof").cast<bool>()) break;
      if (hands_back) {
        py::object tail = d.attr("unconsumed_tail");
        if (py::len(out) == 0 && py::len(tail) == py::len(input)) truncated();  // nothing more to read
        input = tail;
      } else {
        if (d.attr("needs_input").cast<bool>()) truncated();
        input = py::bytes("");
      }
    }
    rest = d.attr("unused_data");
  } while (py::len(rest) > 0);
  return body.take();
}

long long body_cap(py::handle self) {
  py::object cap = py::getattr(self, "_max_body_size", py::int_(kMaxBodySize));
  core::check_result(cap, PyType::Int);
  return cap.cast<long long>();
}

py::bytes decompress(py::handle self, py::handle kind, py::bytes body) {
  long long cap = body_cap(self);
  if (kind.is(own().gzip)) {
    py::object zlib = uses().zlib;
    return decompress_capped(
        body, cap, [&] { return zlib.attr("decompressobj")(py::arg("wbits") = 31); },
        [] { core::raise(PyExc_EOFError, "Compressed file ended before the end-of-stream marker was reached"); });
  }
  if (kind.is(own().zlib)) {
    py::object zlib = uses().zlib;
    return decompress_capped(
        body, cap, [&] { return zlib.attr("decompressobj")(); },
        [&] { core::raise(zlib.attr("error"), "Error -5 while decompressing data: incomplete or truncated stream"); });
  }
  if (kind.is(own().lzma)) {
    py::object lzma = uses().lzma;
    return decompress_capped(
        body, cap, [&] { return lzma.attr("LZMADecompressor")(lzma.attr("FORMAT_AUTO")); },
        [&] {
          core::raise(lzma.attr("LZMAError"),
                      "Compressed data ended before the end-of-stream marker was reached");
        });
  }
  return body;
}

void check_text_fields(const Bound& a) {
  for (const char* name : {"title", "description", "author"}) {
    core::check_arg(a[name], name, PyType::Str, /*none_ok=*/true);
  }
}


const core::Params& binary_params() {
  static const core::Params p{Param("body", py::none()),
                              Param("body_compression", own().none),
                              Param("title", py::none()),
                              Param("description", py::none()),
                              Param("author", py::none()),
                              Param("creation_date", py::none())};
  return p;
}

void binary_init(py::object self, const Bound& a) {
  core::check_arg(a["body"], "body", PyType::Bytes, /*none_ok=*/true);
  check_text_fields(a);
  self.attr("body_compression") = a["body_compression"];
  self.attr("body") = a["body"];
  self.attr("title") = a["title"];
  self.attr("description") = a["description"];
  self.attr("author") = a["author"];
  // Only a date left out is the current one: a record read back without a date keeps None.
  self.attr("creation_date") = a.given("creation_date") ? a["creation_date"] : uses().now();
  if (!a["body"].is_none()) self.attr("_set_body")(a["body"]);
}

// ---- Checks of a record ---------------------------------------------------------------------

bool exact_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

void append_text(std::string& out, char tag, py::handle text) {
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (encoded == nullptr) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(encoded);
  out += tag;
  out += std::to_string(PyBytes_GET_SIZE(encoded));
  out += ':';
  out.append(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

// A record's dictionaries nest two deep (the record, its "meta_data"); one nested deeper than this
// is no record this build writes.
constexpr int kMaxDepth = 8;

// One value of a record in a fixed byte form that depends on the value alone, not on how the
// serializer happened to write it: texts, integers, none, truth values and dictionaries by their
// content, enumeration members by class and value, bytes by their length (the body's bytes are
// covered by their own checksum) and anything else (a date) by its repr.  False for dictionaries
// nested beyond kMaxDepth.
bool append_canonical(std::string& out, py::handle v, int depth = 0) {
  PyObject* o = v.ptr();
  if (o == Py_None) {
    out += 'N';
  } else if (PyBool_Check(o)) {
    out += o == Py_True ? "B1" : "B0";
  } else if (py::isinstance(v, uses().enum_base)) {
    py::handle type = py::type::handle_of(v);
    append_text(out, 'E', type.attr("__module__"));
    append_text(out, '.', type.attr("__qualname__"));
    if (!append_canonical(out, v.attr("value"), depth + 1)) return false;
  } else if (PyLong_Check(o)) {
    PyObject* hex = PyNumber_ToBase(o, 16);  // no digit limit, unlike the decimal text
    if (hex == nullptr) throw py::error_already_set();
    append_text(out, 'I', py::reinterpret_steal<py::object>(hex));
  } else if (PyUnicode_Check(o)) {
    append_text(out, 'S', v);
  } else if (PyBytes_Check(o)) {
    out += 'Y' + std::to_string(PyBytes_GET_SIZE(o)) + ';';
  } else if (PyDict_Check(o)) {
    if (depth >= kMaxDepth) return false;
    out += 'D' + std::to_string(PyDict_GET_SIZE(o)) + '{';
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(v)) {
      if (!append_canonical(out, key, depth + 1) || !append_canonical(out, value, depth + 1)) return false;
    }
    out += '}';
  } else {
    append_text(out, 'R', py::repr(v));
  }
  return true;
}

bool is_key(py::handle key, const char* name) {
  return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

// The CRC-32 of every entry of `record` but the header checksum itself, in the record's order:
// the descriptive fields, the body's type and compression, the body's length and checksum.  None
// when the record nests too deep to have one.
py::object header_checksum(const py::dict& record) {
  std::string form;
  for (auto [key, value] : record) {
    if (is_key(key, kHeaderChecksumKey)) continue;
    if (!append_canonical(form, key, 1) || !append_canonical(form, value, 1)) return py::none();
  }
  return uses().zlib.attr("crc32")(py::bytes(form));
}

bool one_of(py::handle key, const char* const* begin, const char* const* end) {
  return std::any_of(begin, end, [&](const char* known) { return is_key(key, known); });
}

// A record is a dictionary of the known entries; a key that is none of them is a flipped or
// misspelt one, which would otherwise read as a missing entry (a checksum or a description
// silently gone).  A record that holds a header checksum must match it.
void check_record(py::handle read) {
  if (!PyDict_Check(read.ptr())) {
    raise_malformed(core::format("The model file's record is a %.200s, not a dictionary.",
                                 Py_TYPE(read.ptr())->tp_name));
  }
  py::dict record = py::reinterpret_borrow<py::dict>(read);
  for (auto [key, value] : record) {
    if (!one_of(key, std::begin(kRecordKeys), std::end(kRecordKeys))) {
      raise_deserialize(core::format("The model file is damaged: its record holds an unknown entry %s.",
                                     core::repr_cut(key).c_str()));
    }
  }
  PyObject* meta = PyDict_GetItemString(record.ptr(), "meta_data");  // borrowed
  if (meta != nullptr && meta != Py_None && !core::is_exact(meta, PyType::Dict)) {
    raise_deserialize(core::format("The model file is damaged: its meta_data is a %.200s, not a dictionary.",
                                   Py_TYPE(meta)->tp_name));
  }
  if (meta != nullptr && meta != Py_None) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(meta)) {
      if (!one_of(key, std::begin(kMetaKeys), std::end(kMetaKeys))) {
        raise_deserialize(core::format("The model file is damaged: its meta_data holds an unknown entry %s.",
                                       core::repr_cut(key).c_str()));
      }
    }
  }
  PyObject* stored = PyDict_GetItemString(record.ptr(), kHeaderChecksumKey);  // borrowed
  if (stored == nullptr) return;
  py::object expected;
  try {
    expected = header_checksum(record);
  } catch (py::error_already_set&) {
    expected = py::none();  // a value whose repr fails is no value this build writes
  }
  if (!exact_int(stored) || !py::handle(stored).equal(expected)) raise_deserialize(kHeaderDamaged);
}

void require_entry(py::handle record, const char* key) {
  if (PyDict_GetItemString(record.ptr(), key) == nullptr) {
    raise_malformed(core::format("The model file's record has no entry '%s'.", key));
  }
}

py::dict stored_record(py::handle self) {
  py::dict meta;
  for (const char* key : kMetaKeys) meta[key] = self.attr(key);
  py::dict record;
  record["meta_data"] = meta;
  record["body_type"] = py::type::handle_of(self).attr("binary_type");
  record["body_compression"] = self.attr("body_compression");
  py::object body = self.attr("body");
  record["body"] = body;
  if (PyBytes_Check(body.ptr())) record[kChecksumKey] = uses().zlib.attr("crc32")(body);
  py::object header = header_checksum(record);
  if (header.is_none()) core::raise_value_error("the record's fields nest too deep to be stored");
  record[kHeaderChecksumKey] = header;
  return record;
}

// A record that holds a checksum must hold the body it was made from: a file whose stored bytes
// changed (a flipped bit on a disk, a copy cut short and padded) is refused before its body is
// read.  Records written without the key are read as before.
void check_body(py::handle record) {
  if (!PyDict_Check(record.ptr())) return;
  PyObject* found = PyDict_GetItemString(record.ptr(), kChecksumKey);  // borrowed
  if (found == nullptr) return;
  py::object stored = py::reinterpret_borrow<py::object>(found);
  PyObject* held = PyDict_GetItemString(record.ptr(), "body");
  py::object body = held == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(held);
  if (!exact_int(stored) || !PyBytes_Check(body.ptr()) ||
      !stored.equal(uses().zlib.attr("crc32")(body))) {
    raise_deserialize(kDamaged);
  }
}

void binary_serialize(py::object self, const Bound& a) {
  py::bytes data;
  try {
    data = core::dumps(stored_record(self), 4);
  } catch (py::error_already_set& e) {
    raise_wrapped(own().serialize_error, e);
  }
  a["fp"].attr("write")(data);
}

py::object binary_unpickle_bytes(py::object cls, const Bound& a) {
  core::check_arg(a["b"], "b", PyType::Bytes);
  py::object record;
  size_t end = 0;
  try {
    record = core::restricted_loads(a["b"], body_cap(cls) + kRecordRoom, &end);
  } catch (py::error_already_set& e) {
    raise_wrapped(own().deserialize_error, e);
  }
  check_record(record);
  // A record is the whole file.  Bytes after its end are the rest of a record whose body's length
  // was damaged: the shortened body ends it early, without its checksums.
  const size_t size = py::len(a["b"]);
  if (end != size) {
    raise_deserialize(core::format("The model file is damaged: %zu bytes follow the end of its record.", size - end));
  }
  require_entry(record, "body_type");
  py::object stored_type = record[py::str("body_type")];
  py::object expected = cls.attr("binary_type");
  if (!stored_type.is(expected)) {
    raise_deserialize(py::str("Attempted to deserialize a binary file of type {}. Expected type {}.")
                          .format(stored_type, expected)
                          .cast<std::string>());
  }
  check_body(record);
  require_entry(record, "body");
  require_entry(record, "body_compression");
  return record;
}

[[noreturn]] void raise_too_large(long long limit) {
  raise_deserialize(core::format("The model file is larger than %lld bytes.", limit));
}

// Who reads a model file, for the refusal of what is none: the readers of a path or a stream, or
// of a stream only.
constexpr const char* kPathOrFile = "import_model and from_file_or_path read a path or an open binary file";
constexpr const char* kFileOnly = "deserialize reads an open binary file";

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>(); }

// The rest of a stream, read no further than one byte past `limit`, `first` bytes at first and
// then in pieces (a stream may give fewer bytes than asked for before its end, and a buffered one
// sets aside as much as it is asked for).  A stream whose read() gives anything but bytes (a file
// opened as text) is refused, naming what it gave.
constexpr long long kReadPiece = 16LL << 20;

[[noreturn]] void raise_text_reader(py::handle fp, const std::string& gives, const char* reader) {
  core::raise(PyExc_TypeError, core::format("%s, not a %s whose read() gives %s: open the file in binary mode ('rb').",
                                            reader, type_name(fp).c_str(), gives.c_str()));
}

py::object read_at_most(py::handle fp, long long limit, long long first, const char* reader) {
  // A text file is refused before its read() decodes what it cannot.
  if (py::isinstance(fp, uses().text_io)) raise_text_reader(fp, "str", reader);
  py::object piece = fp.attr("read")(std::min(first, limit + 1));
  if (!PyBytes_Check(piece.ptr())) raise_text_reader(fp, type_name(piece), reader);
  py::list parts;
  long long total = 0;
  while (py::len(piece) > 0) {
    total += static_cast<long long>(py::len(piece));
    parts.append(piece);
    if (total > limit) raise_too_large(limit);
    piece = fp.attr("read")(std::min(kReadPiece, limit + 1 - total));
    if (!PyBytes_Check(piece.ptr())) break;
  }
  if (py::len(parts) == 1) return parts[0];
  return py::bytes("").attr("join")(parts);
}

// The file's bytes, refused unread when a file named by its path is too large.  A path is a
// text or an os.PathLike (a pathlib.Path); anything else must be a stream, with a read().
py::object read_file(py::handle fp, long long cap, const char* reader) {
  const long long limit = cap + kRecordRoom;
  py::object path = py::reinterpret_borrow<py::object>(fp);
  if (!core::is_exact(fp, PyType::Str)) {
    if (!py::isinstance(fp, uses().path_like)) {
      if (!py::hasattr(fp, "read")) {
        const bool data = PyBytes_Check(fp.ptr()) || PyByteArray_Check(fp.ptr()) || PyMemoryView_Check(fp.ptr());
        core::raise(PyExc_TypeError, core::format("%s, not %s%s", reader, type_name(fp).c_str(),
                                                  data ? ": io.BytesIO(data) reads bytes as a file." : "."));
      }
      return read_at_most(fp, limit, kReadPiece, reader);
    }
    path = uses().fspath(fp);
  }
  py::object file = uses().open(path, "rb");
  py::object data;
  try {
    const long long size = uses().fstat(file.attr("fileno")()).attr("st_size").cast<long long>();
    if (size > limit) raise_too_large(limit);
    data = read_at_most(file, limit, size + 1, reader);
  } catch (py::error_already_set&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return data;
}

py::dict meta_data(py::handle record, bool empty_when_missing) {
  py::object meta = record.attr("get")("meta_data");
  if (meta.is_none() && empty_when_missing) return py::dict();
  core::check_result(meta, PyType::Dict, /*none_ok=*/true);
  return meta.is_none() ? py::dict() : py::dict(meta);
}

py::object binary_from_file_or_path(py::object cls, const Bound& a) {
  py::object record = cls.attr("_unpickle_bytes")(read_file(a["fp"], body_cap(cls), kPathOrFile));
  py::dict meta = meta_data(record, true);
  py::object body = record[py::str("body")];
  py::object compression = record[py::str("body_compression")];
  core::check_arg(body, "body", PyType::Bytes, /*none_ok=*/true);
  // The stored body is kept as it is: the constructor would compress a body it is given.
  py::object out = cls(py::arg("body") = py::none(), py::arg("body_compression") = compression,
                       py::arg("title") = core::optional_key(meta, "title"),
                       py::arg("description") = core::optional_key(meta, "description"),
                       py::arg("author") = core::optional_key(meta, "author"),
                       py::arg("creation_date") = core::optional_key(meta, "creation_date"));
  out.attr("body") = body;
  return out;
}

void binary_deserialize(py::object self, const Bound& a) {
  py::object record =
      py::type::handle_of(self).attr("_unpickle_bytes")(read_file(a["fp"], body_cap(self), kFileOnly));
  py::object body = record[py::str("body")];
  py::object compression = record[py::str("body_compression")];
  core::check_arg(body, "body", PyType::Bytes);
  py::dict meta = meta_data(record, true);
  self.attr("body") = body;
  self.attr("body_compression") = compression;
  if (py::len(meta) == 0) return;
  for (const char* key : kMetaKeys) self.attr(key) = core::optional_key(meta, key);
}

py::bytes binary_get_body(py::object self, const Bound&) {
  py::object body = self.attr("body");
  if (!PyBytes_Check(body.ptr())) core::raise_assertion_error();
  return decompress(self, self.attr("body_compression"), py::reinterpret_borrow<py::bytes>(body));
}

void binary_set_body(py::object self, const Bound& a) {
  core::check_arg(a["body"], "body", PyType::Bytes);
  self.attr("body") = compress(self.attr("body_compression"), a["body"]);
}

py::str binary_get_id(py::object self, const Bound&) {
  py::str date = self.attr("creation_date").attr("strftime")("%m-%d-%Y-%H-%M-%S");
  return py::str("{}_{}").format(self.attr("author"), date);
}

// The body is pickled at protocol 3, named so that a newer interpreter's default cannot change
// the stored form.
py::object model_from_model_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  check_text_fields(a);
  py::bytes body = core::dumps(a["d"], 3);
  py::dict kw;
  kw["body"] = body;
  for (const char* key : {"body_compression", "title", "description", "author"}) kw[key] = a[key];
  if (a.given("creation_date")) kw["creation_date"] = a["creation_date"];
  return cls(**kw);
}

// A body that holds no model dictionary.  The error is an unpickling error, as every other refusal
// of a body's data, and the type error it always was, with its text.
constexpr const char* kNotADictionary = "Expected %s, got %.200s";

py::object model_get_model_dict(py::object self, const Bound&) {
  py::object d = core::restricted_loads(self.attr("get_body")(), body_cap(self));
  if (!d.is_none() && !core::is_exact(d, PyType::Dict)) {
    core::raise(own().malformed_body, core::format(kNotADictionary, "dict", core::type_name(d).c_str()));
  }
  return d;
}

py::object make_enum(py::module_& m, py::handle base, const char* name, const char* doc,
                     std::initializer_list<std::pair<const char*, const char*>> members) {
  core::ClassBuilder b(m, name, {py::reinterpret_borrow<py::object>(base)}, doc);
  for (const auto& [member, value] : members) b.attr(member, py::str(value));
  return b.finish();
}

}  // namespace

PYBIND11_MODULE(yarrel, m) {
  uses();
  py::object enum_base = core::use("enum", "Enum");

  own().binary_type = make_enum(m, enum_base, "BinaryType", "The type of a stored body.",
                              {{"MODEL", "model"}, {"DATASET", "dataset"}});
  own().compression = make_enum(m, enum_base, "CompressionType", "The compression of a stored body.",
                              {{"ZLIB", "zlib"}, {"GZIP", "gzip"}, {"LZMA", "lzma"}, {"NONE", "none"}});
  own().zlib = own().compression.attr("ZLIB");
  own().gzip = own().compression.attr("GZIP");
  own().lzma = own().compression.attr("LZMA");
  own().none = own().compression.attr("NONE");

  own().serialize_error = core::define_exception(m, "BinarySerializeException", PyExc_Exception,
                                               "Base exception class for binary serializing errors");
  own().deserialize_error = core::define_exception(m, "BinaryDeserializeException", PyExc_Exception,
                                                 "Base exception class for binary deserializing errors");
  // What a record that is no dictionary, or lacks an entry, raises: caught as a deserializing error
  // and, as before, as a KeyError.  Its text is the message itself (KeyError's own would quote it).
  own().malformed = core::define_exception(m, "_MalformedRecord",
                                           py::make_tuple(own().deserialize_error, py::handle(PyExc_KeyError)),
                                           "A model file's record that is no dictionary or lacks an entry.");
  own().malformed.attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
  own().malformed_body = core::define_exception(
      m, "_MalformedBody", py::make_tuple(core::use("pickle", "UnpicklingError"), py::handle(PyExc_TypeError)),
      "A model file's body that holds no model dictionary.");

  core::ClassBuilder b(m, "Binary", {}, "A stored record: a body with its type, compression and description.");
  b.attr("binary_type", py::none())
      .attr("_max_body_size", py::int_(kMaxBodySize))
      .def("__init__", binary_params(), binary_init)
      .def("serialize", {Param("fp")}, binary_serialize)
      .def("deserialize", {Param("fp")}, binary_deserialize)
      .def_classmethod("from_file_or_path", {Param("fp")}, binary_from_file_or_path)
      .def("get_body", {}, binary_get_body)
      .def("_set_body", {Param("body")}, binary_set_body)
      .def("get_id", {}, binary_get_id)
      .def_classmethod("_unpickle_bytes", {Param("b")}, binary_unpickle_bytes);
  py::object binary = b.finish();

  core::ClassBuilder model(m, "ModelBinary", {binary}, "A stored record whose body is a model dictionary.");
  model.attr("binary_type", own().binary_type.attr("MODEL"))
      .def_classmethod("from_model_dict", binary_params().without({"body"}).before("body_compression", {Param("d")}),
                       model_from_model_dict)
      .def("get_model_dict", {}, model_get_model_dict);
  model.finish();

  core::ClassBuilder dataset(m, "DatasetBinary", {binary}, "A stored record typed as a data set.");
  dataset.attr("binary_type", own().binary_type.attr("DATASET"));
  dataset.finish();
}

}  // namespace orvane::common::yarrel
