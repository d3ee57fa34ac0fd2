// The redaction mask: a share of each text of its column is overwritten, or every match of a
// user's pattern replaced, which cannot be undone.  A Python-level class on `Transformer`.  The
// default hides the leading (or trailing) code points natively, newlines included, so no value
// stays in the clear; a user's pattern goes through Python's `re`, once per distinct text.
// Missing values stay missing.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::redaction {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object non_invertible = core::use("orvane.transformer.base", "NonInvertibleTransformError");
  py::object compile = core::use("re", "compile");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Hides part of every text of one column.\n\n"
    "By default the leading `portion` (0.75) of each text's characters become asterisks (the\n"
    "trailing ones when `mask_start` is false); a portion of 1 or more hides the whole text.  With\n"
    "`pattern` and `repl`, every match of the regular expression is replaced instead.  Numbers\n"
    "and dates are redacted as their texts; missing values stay missing.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    portion: the share of each text's length to hide.\n"
    "    pattern, repl: a regular expression and its replacement, or None.\n"
    "    mask_start: hide the leading characters (true) or the trailing ones.";

const core::Params& mask_params() {
  static const core::Params params = transformer::base::transformer_params().plus(
      {Param("portion", py::none()), Param("pattern", py::none()), Param("repl", py::none()),
       Param("mask_start", py::bool_(true))});
  return params;
}

std::string none_or_text(py::handle v) { return v.is_none() ? std::string("None") : py::str(v).cast<std::string>(); }

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  core::check_arg(a["portion"], "portion", PyType::Float, /*none_ok=*/true);
  core::check_arg(a["pattern"], "pattern", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["repl"], "repl", PyType::Str, /*none_ok=*/true);
  py::object portion = a["portion"];
  if (!portion.is_none()) {
    const double p = portion.cast<double>();
    if (!std::isfinite(p) || p < 0.0) {
      core::raise_value_error("portion must be a finite number of at least 0");
    }
  }
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  py::object pattern = a["pattern"], repl = a["repl"];
  if (pattern.is_none() != repl.is_none()) {
    core::raise_value_error(
        "Both of pattern and repl must be supplied where a regex is used for redaction. Got pattern=" +
        none_or_text(pattern) + " and repl=" + none_or_text(repl));
  }
  self.attr("pattern") = pattern;
  self.attr("repl") = repl;
  self.attr("portion") = (!portion.is_none() && portion.cast<double>() != 0.0) ? portion : py::object(py::float_(0.75));
  self.attr("mask_start") = a["mask_start"];
}

// Code points of a UTF-8 text.
int64_t code_points(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset of code point `k` of a UTF-8 text (its size when k is the count).
size_t offset_of(std::string_view s, int64_t k) {
  if (k <= 0) return 0;
  int64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == k) return i;
      ++seen;
    }
  }
  return s.size();
}

// The count of characters to hide: ceiling(length × portion), at most the whole text.
int64_t hidden_count(int64_t length, double portion) {
  const double c = std::ceil(static_cast<double>(length) * portion);
  return c > static_cast<double>(length) ? length : static_cast<int64_t>(c);
}

std::string redact_default(std::string_view s, double portion, bool from_start, const std::string* repl) {
  const int64_t length = code_points(s);
  const int64_t n = hidden_count(length, portion);
  const std::string hidden = repl != nullptr ? *repl : std::string(static_cast<size_t>(n), '*');
  if (from_start) return hidden + std::string(s.substr(offset_of(s, n)));
  return std::string(s.substr(0, offset_of(s, length - n))) + hidden;
}

// What redacts one text, read from the mask once per call.  The default needs no Python (the
// GIL may be released around it); a user's pattern goes through `sub`.
struct Redaction {
  double portion = 0.75;
  bool from_start = true;
  bool user_repl = false;
  std::string repl_text;
  py::object sub;  // the compiled pattern's sub, or None for the default
};

Redaction redaction_of(py::handle self) {
  Redaction r;
  r.portion = py::cast<double>(self.attr("portion"));
  py::object pattern = self.attr("pattern"), repl = self.attr("repl");
  r.user_repl = !repl.is_none() && py::len(repl) > 0;
  if (r.user_repl) r.repl_text = repl.cast<std::string>();
  if (!pattern.is_none() && py::len(pattern) > 0) r.sub = uses().compile(pattern).attr("sub");
  r.from_start = py::bool_(self.attr("mask_start"));
  return r;
}

// One text redacted: every match of the user's pattern replaced, else the default share hidden.
std::string redact(const Redaction& r, std::string_view s) {
  if (!r.sub) return redact_default(s, r.portion, r.from_start, r.user_repl ? &r.repl_text : nullptr);
  const std::string stars(static_cast<size_t>(std::max<int64_t>(0, hidden_count(code_points(s), r.portion))), '*');
  py::str replacement(r.user_repl ? r.repl_text : stars);
  py::str text(s.data(), s.size());
  return py::str(r.sub(replacement, text)).cast<std::string>();
}

py::object mask_val(py::object self, const Bound& a) {
  core::check_arg(a["val"], "val", PyType::Str);
  return py::str(redact(redaction_of(self), a["val"].cast<std::string>()));
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = df[name];
  const std::string label = core::column_label(name);
  py::object texts = pd::astype(column, "str");
  core::TextColumn col = core::text_column(texts, label, /*stringify=*/true);
  keep_missing(column, label, col.codes);
  const Redaction r = redaction_of(self);
  std::vector<std::string> out(col.distinct.size());
  if (r.sub) {
    for (size_t i = 0; i < col.distinct.size(); ++i) out[i] = redact(r, col.distinct[i]);
  } else {
    py::gil_scoped_release release;
    for (size_t i = 0; i < col.distinct.size(); ++i) out[i] = redact(r, col.distinct[i]);
  }
  // The whole column is redacted before it replaces the old one.
  pd::set_column(df, name, pd::series(core::to_numpy_text(out, col.codes), name, df.attr("index")));
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  d["pattern"] = self.attr("pattern");
  d["repl"] = self.attr("repl");
  d["portion"] = self.attr("portion");
  d["mask_start"] = self.attr("mask_start");
  return d;
}

py::object mask_from_dict(py::object, const Bound& a) {
  py::object get = a["d"].attr("get");
  py::object pattern = get("pattern"), repl = get("repl"), portion = get("portion");
  py::object mask_start = get("mask_start", py::bool_(true));
  py::object name = a["d"][py::str("name")];
  return own().mask(name, py::arg("portion") = portion, py::arg("pattern") = pattern, py::arg("repl") = repl,
                    py::arg("mask_start") = mask_start);
}

py::dict preset(const char* pattern, const char* repl) {
  py::dict d;
  d["pattern"] = py::str(pattern);
  d["repl"] = py::str(repl);
  return d;
}

}  // namespace

PYBIND11_MODULE(redaction, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "RedactionMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(base_fit))
      .def("_mask_val", {Param("val")}, mask_val);
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(),
               [](py::object, const Bound&) -> py::object { core::raise_bare(uses().non_invertible); });
  b.def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();

  py::dict patterns;
  patterns["email"] = preset(R"((\w+)[\w.]*@([\w.]+))", R"(***@\2)");
  patterns["credit_card"] = preset(R"(^(\d{12}))", "************");
  m.attr("patterns") = patterns;
}

}  // namespace orvane::privacy::masking::redaction
