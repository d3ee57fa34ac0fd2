// The hashing mask: each text of its column becomes the hex HMAC-SHA256 of its UTF-8 bytes under
// the mask's key, which cannot be undone without the key.  A Python-level class on `Transformer`.
// The key is 32 bytes of the secure source unless given; it is as secret as the values it
// hides, so it appears in the stored form only, never in a text form or a message.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/secure_random.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::hashing {
namespace {


// The key lives as hex text in the Python attribute `key`: init checks or draws it, transform
// decodes it again on each call, and to_dict copies it out. transform hashes the column's distinct
// texts rather than its rows, then joins the digests to the rows through the column's codes. fit
// goes to the base's and inverse_transform only raises. The module body stores the finished class
// in own().mask, and from_dict builds its masks through that.
struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object non_invertible = core::use("orvane.transformer.base", "NonInvertibleTransformError");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Replaces each text of one column by its keyed hash: the hex HMAC-SHA256 of its UTF-8 bytes.\n\n"
    "Equal texts give equal hashes under one key.  The key (hex text) is drawn from the secure\n"
    "random source unless given; the stored form holds it, so keep that as secret as the data.\n"
    "Missing values stay missing.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.";

constexpr size_t kKeyBytes = 32;

const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus({Param("key", py::none())});
  return params;
}

// Two lowercase digits a byte, the high half first: 0xA7 splits into 10 and 7 and gives "a7".
std::string to_hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key's bytes; the message never shows the key.
std::vector<unsigned char> key_bytes(const std::string& hex) {
  // The length is checked before the loop reads pairs: "abc" would halve to one byte and lose its
  // last digit unnoticed.
  if (hex.empty() || hex.size() % 2 != 0) core::raise_value_error("key must be a non-empty text of hex digit pairs");
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) core::raise_value_error("key must be a non-empty text of hex digit pairs");
    // "3f" gives 3 * 16 + 15 = 63; both digits are at most 15, so the sum stays within a byte.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  core::check_arg(a["key"], "key", PyType::Str, /*none_ok=*/true);
  py::object key = a["key"];
  if (key.is_none()) {
    unsigned char bytes[kKeyBytes];
    core::SecureBytes().fill(bytes, kKeyBytes);
    key = py::str(to_hex(bytes, kKeyBytes));
  } else {
    // Called for its check alone, the bytes being dropped: a malformed key fails here and not at
    // the first transform. The text is kept as given, so "AB" and "ab" stay different texts but
    // hash alike.
    key_bytes(key.cast<std::string>());
  }
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("key") = key;
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  core::TextColumn col = core::text_column(df[name], core::column_label(name), /*stringify=*/true);
  // Decoded before the GIL is released, because reading the attribute needs Python.
  const std::vector<unsigned char> key = key_bytes(py::cast<std::string>(self.attr("key")));
  std::vector<std::string> out(col.distinct.size());
  {
    py::gil_scoped_release release;
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (size_t i = 0; i < col.distinct.size(); ++i) {
      unsigned int len = 0;
      // SHA-256 fills 32 bytes of the digest buffer and sets len to 32, so each text turns into 64
      // hex characters.
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(col.distinct[i].data()), col.distinct[i].size(), digest, &len);
      out[i] = to_hex(digest, len);
    }
  }
  // The codes point each row at its distinct text's digest, and the series takes the frame's own
  // index. The column is set on the caller's frame, which is also the one returned.
  pd::set_column(df, name, pd::series(core::to_numpy_text(out, col.codes), name, df.attr("index")));
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  d["key"] = self.attr("key");
  return d;
}

// A stored form without "key" yields None here, so init draws a fresh key and the hashes will not
// agree with earlier ones.
py::object mask_from_dict(py::object, const Bound& a) {
  py::object key = a["d"].attr("get")("key");
  py::object name = a["d"][py::str("name")];
  return own().mask(name, py::arg("key") = key);
}

}  // namespace

PYBIND11_MODULE(hashing, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "HashingMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(base_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  // Not wrapped in on_own_column: it raises whatever the frame holds, so there is no column to
  // check.
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(),
               [](py::object, const Bound&) -> py::object { core::raise_bare(uses().non_invertible); });
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::hashing
