// The format-preserving mask: every distinct text of its column is replaced by a pseudonym that
// matches the user's pattern, the same pseudonym for the same text, seed and pattern in any run;
// the replacements are recorded, so the mask can restore the texts.  A Python-level class on
// `Transformer`.  A pseudonym draws its choices from HMAC-SHA256 keyed by the seed over the text
// (counter mode, choices by rejection): no process-wide generator is touched, and without the
// seed a pseudonym tells nothing of its text.  New pseudonyms are drawn natively, on threads.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/secure_random.h"
#include "orvane/privacy/masking/glimber/xeger.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::glimber {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Replaces each distinct text of one column by a pseudonym that matches `pattern`.\n\n"
    "The same text gets the same pseudonym from every mask with the same seed and pattern, in\n"
    "any run.  The mask records each replacement in `mapping` (text to pseudonym), which makes\n"
    "it invertible.  `mapping` holds every original text and the seed is the key to all\n"
    "pseudonyms: the stored form, and any configuration or transformer that holds this mask, is\n"
    "as secret as the original data.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    pattern: the regular expression every pseudonym matches.\n"
    "    mapping: the replacements made, text to pseudonym.";

const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus(
      {Param("pattern"), Param("seed", py::none()), Param("mapping", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  core::check_arg(a["pattern"], "pattern", PyType::Str);
  core::check_arg(a["seed"], "seed", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["mapping"], "mapping", PyType::Dict, /*none_ok=*/true);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("pattern") = a["pattern"];
  py::object seed = a["seed"];
  if (seed.is_none()) seed = py::int_(core::SecureBytes().next64());
  self.attr("_seed") = seed;
  py::object mapping = a["mapping"];
  self.attr("mapping") = (!mapping.is_none() && py::len(mapping) > 0) ? mapping : py::object(py::dict());
}

// HMAC-SHA256(seed, counter || text) blocks, read as 64-bit draws.
class KeyedChoices : public Choices {
 public:
  KeyedChoices(const std::string& key, std::string_view text) : key_(key), text_(text) {}
  uint64_t below(uint64_t bound) override {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t v;
    do v = next(); while (v >= limit);
    return v % bound;
  }

 private:
  uint64_t next() {
    if (pos_ == 4) refill();
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | block_[pos_ * 8 + k];
    ++pos_;
    return v;
  }
  void refill() {
    std::string msg(8, '\0');
    for (int k = 0; k < 8; ++k) msg[k] = static_cast<char>((counter_ >> (56 - 8 * k)) & 0xFF);
    msg.append(text_.data(), text_.size());
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), block_, &len);
    ++counter_;
    pos_ = 0;
  }
  const std::string& key_;
  std::string_view text_;
  unsigned char block_[EVP_MAX_MD_SIZE];
  uint64_t counter_ = 0;
  int pos_ = 4;
};

// The pseudonyms of `texts`, drawn on up to six threads.
std::vector<std::string> pseudonyms(const Sequence& seq, int64_t groups, const std::string& key,
                                    const std::vector<std::string_view>& texts) {
  std::vector<std::string> out(texts.size());
  auto work = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      KeyedChoices choices(key, texts[i]);
      out[i] = generate(seq, groups, choices);
    }
  };
  const size_t n = texts.size();
  const size_t threads = std::min<size_t>({6, std::max(1u, std::thread::hardware_concurrency()), n / 2000 + 1});
  if (threads <= 1) {
    work(0, n);
    return out;
  }
  std::vector<std::thread> pool;
  const size_t chunk = (n + threads - 1) / threads;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work, t * chunk, std::min(n, (t + 1) * chunk));
  for (auto& th : pool) th.join();
  return out;
}

std::string seed_key(py::handle self) { return py::str(self.attr("_seed")).cast<std::string>(); }

// Draws in one text's keyed stream until one matches the pattern, for patterns whose draws may
// not (the first draw, already made, is `first`).  The stream is the text's own, so the pseudonym
// stays a function of seed, text and pattern.
constexpr int kMatchAttempts = 1000;

bool matches(py::handle fullmatch, const std::string& text) { return !fullmatch(py::str(text)).is_none(); }

void redraw_until_matching(py::handle self, const Sequence& seq, int64_t groups, const std::string& key,
                           std::string_view text, std::string& first, py::handle fullmatch) {
  if (matches(fullmatch, first)) return;
  KeyedChoices choices(key, text);
  generate(seq, groups, choices);  // the first draw, which did not match
  for (int attempt = 1; attempt < kMatchAttempts; ++attempt) {
    std::string next = generate(seq, groups, choices);
    if (matches(fullmatch, next)) {
      first = std::move(next);
      return;
    }
  }
  core::raise_value_error(core::format("Column '%s': no pseudonym matching the pattern was drawn in %d attempts; "
                                       "its lookaheads, anchors or group references leave too few texts",
                                       core::column_label(self.attr("name")).c_str(), kMatchAttempts));
}

// The replacement of each distinct text, drawing and recording those `mapping` lacks; a stored
// replacement must be a text (or None).  A column left ungrouped may list a text more than once:
// it is drawn once.  Warns when a new pseudonym equals one of another value.
std::vector<py::object> replacements(py::handle self, const core::TextColumn& col) {
  py::dict mapping = self.attr("mapping");
  std::vector<py::object> out(col.distinct.size());
  std::vector<size_t> missing;      // positions in col.distinct without a replacement
  std::vector<size_t> drawn_for;    // per missing position: its text's index in `texts`
  std::vector<std::string_view> texts;
  std::unordered_map<std::string_view, size_t> pending;
  for (size_t i = 0; i < col.distinct.size(); ++i) {
    py::str text(col.distinct[i].data(), col.distinct[i].size());
    if (mapping.contains(text)) {
      py::object r = mapping[text];
      if (!r.is_none() && !PyUnicode_Check(r.ptr())) {
        core::raise_type_error("A stored replacement of mapping is of type " + core::type_name(r) + ", not str");
      }
      out[i] = r;
    } else {
      auto [at, fresh] = pending.emplace(col.distinct[i], texts.size());
      if (fresh) texts.push_back(col.distinct[i]);
      missing.push_back(i);
      drawn_for.push_back(at->second);
    }
  }
  if (missing.empty()) return out;
  int64_t groups = 0;
  bool may_mismatch = false;
  const std::string pattern = py::cast<std::string>(self.attr("pattern"));
  const Sequence seq = parse_pattern(pattern, groups, may_mismatch);
  const std::string key = seed_key(self);
  std::vector<std::string> made;
  {
    py::gil_scoped_release release;
    made = pseudonyms(seq, groups, key, texts);
  }
  if (may_mismatch) {
    py::object fullmatch = core::use("re", "compile")(self.attr("pattern")).attr("fullmatch");
    for (size_t j = 0; j < texts.size(); ++j) redraw_until_matching(self, seq, groups, key, texts[j], made[j], fullmatch);
  }
  std::unordered_set<std::string> seen;
  for (auto item : mapping) {
    if (PyUnicode_Check(item.second.ptr())) seen.insert(item.second.cast<std::string>());
  }
  int64_t collisions = 0;
  std::vector<py::object> drawn(texts.size());
  for (size_t j = 0; j < texts.size(); ++j) {
    if (!seen.insert(made[j]).second) ++collisions;
    drawn[j] = py::str(made[j]);
    mapping[py::str(texts[j].data(), texts[j].size())] = drawn[j];
  }
  for (size_t k = 0; k < missing.size(); ++k) out[missing[k]] = drawn[drawn_for[k]];
  if (collisions > 0) {
    core::warn(core::format("Column '%s': %lld new pseudonym(s) equal one given to another value; the pattern "
                            "allows too few texts, and the inverse gives such values back as one",
                            core::column_label(self.attr("name")).c_str(), (long long)collisions));
  }
  return out;
}

py::object mask_fit(py::object self, const Bound& a) {
  py::object column = a["df"][self.attr("name")].attr("astype")(pd::pandas().attr("StringDtype")());
  core::TextColumn col = core::text_column(pd::to_objects(column), core::column_label(self.attr("name")));
  replacements(self, col);
  return a.super().attr("fit")(column);
}

py::object mask_generate(py::object self, const Bound& a) {
  py::object val = a["val"];
  if (!PyUnicode_CheckExact(val.ptr())) core::raise_type_error("A pseudonym is made of a text; got " + core::type_name(val));
  core::TextColumn col;
  col.owner = py::bytes(val.attr("encode")("utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(col.owner.ptr(), &data, &size);
  col.distinct.emplace_back(data, static_cast<size_t>(size));
  col.codes.push_back(0);
  return replacements(self, col)[0];
}

// The replacement of each distinct text, missing values left missing (None); the column is written once.
py::object write_texts(py::object df, py::handle name, const core::TextColumn& col, const std::vector<py::object>& out) {
  py::list table;
  for (const py::object& r : out) table.append(r);
  std::vector<int64_t> codes = col.codes;
  const int64_t none_code = static_cast<int64_t>(out.size());
  table.append(py::none());
  for (int64_t& c : codes) {
    if (c < 0) c = none_code;
  }
  py::array values = pd::take_objects(table, codes.data(), static_cast<int64_t>(codes.size()));
  pd::set_column(df, name, pd::series(values, name, df.attr("index")));
  return df;
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  core::TextColumn col = core::text_column(df[name], core::column_label(name));
  return write_texts(df, name, col, replacements(self, col));
}

py::object mask_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  core::TextColumn col = core::text_column(df[name], core::column_label(name));
  py::dict reverse;
  for (auto item : py::dict(self.attr("mapping"))) reverse[item.second] = item.first;
  std::vector<py::object> out(col.distinct.size());
  for (size_t i = 0; i < col.distinct.size(); ++i) {
    py::str text(col.distinct[i].data(), col.distinct[i].size());
    out[i] = reverse.contains(text) ? py::object(reverse[text]) : py::object(py::none());
  }
  return write_texts(df, name, col, out);
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  d["pattern"] = self.attr("pattern");
  d["seed"] = self.attr("_seed");
  d["mapping"] = self.attr("mapping");
  return d;
}

// The configuration as a message quotes it: the originals and the seed elided.
std::string quoted_config(py::handle d) {
  py::dict shown;
  for (py::handle item : py::object(d.attr("items")())) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    const bool secret = PyUnicode_Check(key.ptr()) && (key.cast<std::string>() == "mapping" || key.cast<std::string>() == "seed");
    shown[key] = secret && !value.is_none() ? py::object(py::ellipsis()) : value;
  }
  return py::repr(shown).cast<std::string>();
}

py::object mask_from_dict(py::object, const Bound& a) {
  py::object get = a["d"].attr("get");
  py::object pattern = get("pattern"), seed = get("seed"), mapping = get("mapping");
  if (pattern.is_none()) {
    core::raise_value_error("Config for FormatPreservingMask doesn't have the property `pattern`. Provided config: `" +
                            quoted_config(a["d"]) + "`.");
  }
  py::object name = a["d"][py::str("name")];
  return own().mask(name, py::arg("pattern") = pattern, py::arg("seed") = seed, py::arg("mapping") = mapping);
}

py::object mask_from_meta(py::object cls, const Bound& a) {
  py::object pattern = a["meta"].attr("pattern");
  if (pattern.is_none()) core::raise_value_error("Meta doesn't have the property `pattern` defined.");
  return cls(a["meta"].attr("name"), py::arg("pattern") = pattern);
}

}  // namespace

PYBIND11_MODULE(glimber, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "FormatPreservingMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(mask_fit))
      .def("_generate_random_string", {Param("val")}, mask_generate);
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(), on_own_column(mask_inverse));
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")}, mask_from_meta);
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::glimber
