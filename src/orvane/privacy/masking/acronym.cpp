// The acronym mask: every text of its column becomes the upper-cased initials of its words, a
// delimiter between them, which cannot be undone.  A Python-level class on `Transformer`.  Words
// are split natively at the characters Python's `str.split()` splits at; the initials are
// upper-cased through a table that `str.upper` fills once per distinct character; with several
// delimiters, one `random.getrandbits` call of the process-wide generator picks them all.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/privacy/masking/strerrer.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::acronym {
namespace {

namespace se = strerrer;

// Turns each text of one column into an acronym, for a whole frame in transform or for a single
// value in _generate_acronym. Both read the delimiters from the instance, reduce a text to its
// words' first characters, and join the upper-cased forms through a table that lives for that one
// call. With one delimiter the work is done once per distinct text; with several it is done per
// row, since equal texts may draw different delimiters. Rows without a text keep a negative code
// from input to output.
struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object getrandbits = core::use("random", "getrandbits");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kDoc =
    "Replaces every text of one column by its acronym: the upper-cased first character of each\n"
    "word, a delimiter between them.  With several delimiters, one is drawn for each value.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    delimeters: the candidate delimiters, a list of texts.";

// The spelling "delimeters" is shared by this parameter, the instance attribute and the stored
// key, so all three must change together.
const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus({Param("delimeters", py::str(""))});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  py::object d = a["delimeters"];
  // A list is kept as the same object, so later changes to it reach the mask; anything else, a
  // tuple included, becomes the single entry of a new list. Entries are not checked here but at
  // each use, by delimiters_of.
  if (PyList_Check(d.ptr())) {
    self.attr("delimeters") = d;
  } else {
    py::list one;
    one.append(d);
    self.attr("delimeters") = one;
  }
}

// The characters at which str.split() splits.
bool is_whitespace(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B lies just past this range, so a zero-width space stays part of its word.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The first character of each word.
std::u32string initials(std::string_view text) {
  std::u32string cps = se::decode(text), out;
  bool in_word = false;
  for (char32_t c : cps) {
    const bool space = is_whitespace(c);
    // A character counts only when the one before it was whitespace or the text began there: "
    // new  york" gives "ny". An empty or all-whitespace text gives no initials, hence an empty
    // acronym and not a missing value.
    if (!space && !in_word) out.push_back(c);
    in_word = !space;
  }
  return out;
}

// Upper-case forms of characters, each asked of str.upper once.
class Upper {
 public:
  // The returned reference outlives later insertions, because rehashing an unordered_map does not
  // move its elements.
  const std::string& of(char32_t c) {
    auto it = table_.find(c);
    if (it != table_.end()) return it->second;
    // The form is a string and not a character because upper-casing can lengthen it: "ß" becomes
    // "SS".
    std::string form = py::str(py::str(se::encode(std::u32string(1, c))).attr("upper")()).cast<std::string>();
    return table_.emplace(c, std::move(form)).first->second;
  }

 private:
  std::unordered_map<char32_t, std::string> table_;
};

std::string acronym_of(const std::u32string& firsts, const std::string& delimiter, Upper& upper) {
  std::string out;
  for (size_t k = 0; k < firsts.size(); ++k) {
    if (k > 0) out += delimiter;
    out += upper.of(firsts[k]);
  }
  return out;
}

// The delimiters as texts; a list without one cannot join anything.
std::vector<std::string> delimiters_of(py::handle self) {
  std::vector<std::string> out;
  for (py::handle d : py::object(self.attr("delimeters"))) {
    if (!PyUnicode_Check(d.ptr())) core::raise_type_error(core::arg_type_text("delimeters", "a list of str", "list holding " + core::type_name(d)));
    out.push_back(d.cast<std::string>());
  }
  return out;
}

// `n` uniform positions in [0, m) from one getrandbits call: 64 bits each, scaled (the bias is
// below m / 2^64).
std::vector<uint64_t> positions(int64_t n, uint64_t m) {
  std::vector<uint64_t> out(static_cast<size_t>(n));
  // Without rows nothing is drawn, so the state of the shared generator does not move.
  if (n == 0) return out;
  py::object bits = uses().getrandbits(py::int_(64 * n));
  std::vector<uint8_t> bytes(static_cast<size_t>(8 * n));
  // The 8 * n bytes hold exactly the 64 * n bits drawn; reading them as unsigned lets the top bit
  // be set without an overflow error.
  int ok = _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(bits.ptr()), bytes.data(), bytes.size(),
                               /*little_endian=*/1, /*is_signed=*/0);
  if (ok < 0) throw py::error_already_set();
  for (int64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[static_cast<size_t>(8 * i + k)];
    // The 128-bit product keeps the high bits that 64 would lose. With m = 3, v = 2^63 gives 3 *
    // 2^63 >> 64 = 1, and the largest v still gives 2, so the result stays below m.
    out[i] = static_cast<uint64_t>((static_cast<unsigned __int128>(v) * m) >> 64);
  }
  return out;
}

py::object mask_generate(py::object self, const Bound& a) {
  py::object value = a["value"];
  if (value.is_none()) return value;
  if (!PyUnicode_Check(value.ptr())) core::raise_type_error("An acronym is made of a text or None; got " + core::type_name(value));
  std::vector<std::string> delims = delimiters_of(self);
  if (delims.empty()) core::raise_value_error("delimeters is empty: there is no delimiter to join the initials");
  // A single delimiter draws nothing from the generator.
  const std::string& d = delims.size() > 1 ? delims[positions(1, delims.size())[0]] : delims[0];
  Upper upper;
  return py::str(acronym_of(initials(value.cast<std::string>()), d, upper));
}

py::object mask_fit(py::object self, const Bound& a) {
  py::object column = a["df"][self.attr("name")];
  // The base class's fit receives the column alone, as pandas strings; astype returns a new
  // series, so the frame keeps its values.
  return a.super().attr("fit")(column.attr("astype")(pd::pandas().attr("StringDtype")()));
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = df[name];
  const std::string label = core::column_label(name);
  py::array objects = pd::to_objects(column);
  core::TextColumn col = core::text_column(objects, label);
  // Missing values (None, NaN, NaT, pandas' NA) have no words and stay missing.
  std::vector<int64_t> texts_at;
  for (int64_t i = 0; i < col.size(); ++i) {
    if (col.codes[i] >= 0) texts_at.push_back(i);
  }
  std::vector<std::string> delims = delimiters_of(self);
  // An empty list is refused only when there is a text to join; a column of missing values passes
  // with every code at -1.
  if (delims.empty() && !texts_at.empty()) core::raise_value_error("delimeters is empty: there is no delimiter to join the initials");
  Upper upper;
  std::vector<std::string> out;
  std::vector<int64_t> codes(col.codes.size(), -1);
  // For "new york", None, "new york" the codes are 0, -1, 0. Drawing "." and then "-" gives the
  // texts "N.Y" and "N-Y" with codes 0, -1, 1; pick is indexed by position among the texts, not by
  // row.
  if (delims.size() > 1) {
    std::vector<uint64_t> pick = positions(static_cast<int64_t>(texts_at.size()), delims.size());
    out.reserve(texts_at.size());
    for (size_t j = 0; j < texts_at.size(); ++j) {
      const int64_t i = texts_at[j];
      out.push_back(acronym_of(initials(col.distinct[col.codes[i]]), delims[pick[j]], upper));
      codes[i] = static_cast<int64_t>(j);
    }
  } else if (!delims.empty()) {
    out.reserve(col.distinct.size());
    // One acronym per distinct text, in the same order, lets the input codes serve unchanged.
    for (std::string_view t : col.distinct) out.push_back(acronym_of(initials(t), delims[0], upper));
    codes = col.codes;
  }
  // The column is replaced only after every acronym exists, so an error raised above leaves it as
  // it was. The frame's own index keeps the rows aligned.
  pd::set_column(df, name, pd::series(core::to_numpy_text(out, codes), name, df.attr("index")));
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["name"] = self.attr("name");
  d["delimeters"] = self.attr("delimeters");
  return d;
}

py::object mask_from_dict(py::object cls, const Bound& a) {
  py::object name = a["d"][py::str("name")];
  py::object delimeters = a["d"][py::str("delimeters")];
  // Building through cls makes a subclass restore as itself, and the constructor checks the name
  // again.
  return cls(py::arg("name") = name, py::arg("delimeters") = delimeters);
}

}  // namespace

PYBIND11_MODULE(acronym, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "AcronymMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("_generate_acronym", {Param("value")}, mask_generate)
      .def("fit", {Param("df")}, on_own_column(mask_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  b.def("to_dict", {}, mask_to_dict).def_classmethod("from_dict", {Param("d")}, mask_from_dict);
  b.finish();
}

}  // namespace orvane::privacy::masking::acronym
