// The column models of formatted texts: `FormattedStringModel` draws fresh strings that match
// the column's regular expression, `SequentialFormattedString` numbers the rows 0, 1, 2, ... as
// zero-padded texts with an optional prefix and suffix.  Python-level classes on
// `DiscreteModel`; both make missing cells at the column's missing-value share with one draw per
// row from NumPy's global generator.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/patterns.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::string {
namespace {

constexpr const char* kNoPattern = "FormattedStringModel doesn't have a pattern specified.";

// What this module uses from other modules besides the bases' (base::base_uses).
struct Uses {
  py::object formatted = core::use("orvane.metadata.value.formatted", "FormattedString");
  py::object string = core::use("orvane.metadata.value.categorical", "String");
  // A generator of the module's own, so that what it is given below stays off rstr's shared one;
  // it draws from the same generator (Python's global one) with the same alphabets.
  py::object generator = patterns::quietly_imported_rstr().attr("Xeger")();
  py::object parse = py::module_::import("re._parser").attr("parse");
  py::object printable = py::module_::import("string").attr("printable");
  py::object range = core::use("builtins", "range");
};
const Uses& uses() { return core::loaded<Uses>(); }

// rstr's generator, with two costs taken out of each row: the pattern is parsed once while it
// stays the same (rstr parses it again for every text), and a character of a set is drawn in
// constant time (rstr lists every candidate of the set for each character it draws).  A set is
// laid out once as its parts with their sizes, and one draw of `choice` over a range of the
// candidates' count picks the same candidate as rstr's `choice` over the list of them, so a
// seeded run gives the same texts as before.
class Drawer {
 public:
  py::object draw(py::object pattern) {
    const Uses& u = uses();
    if (!last_ || !last_.equal(pattern)) {
      sets_.clear();
      parsed_ = u.parse(pattern);
      last_ = pattern;
    }
    py::object text = u.generator.attr("_build_string")(parsed_);
    u.generator.attr("_cache").attr("clear")();
    return text;
  }

  // The `in` case of the generator: one character of the set whose parsed items are `items`.
  py::object draw_in(py::handle items) {
    auto found = sets_.find(items.ptr());
    if (found == sets_.end()) found = sets_.emplace(items.ptr(), lay_out(items)).first;
    const Set& set = found->second;
    py::object choice = uses().generator.attr("_random").attr("choice");
    if (set.negated) return choice(set.others);
    const int64_t k = choice(uses().range(set.count)).cast<int64_t>();
    // The part holding candidate k: the first whose running count passes it.
    auto part = std::upper_bound(set.parts.begin(), set.parts.end(), k,
                                 [](int64_t v, const Part& p) { return v < p.end; });
    const int64_t offset = k - (part->end - part->size);
    if (part->alphabet) return part->alphabet.attr("__getitem__")(offset);
    return py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(part->first + offset)));
  }

 private:
  // A run of candidates: `size` characters from `first` on, or those of an alphabet's text.
  struct Part {
    int64_t first = 0;
    int64_t size = 0;
    int64_t end = 0;  // the candidates up to and including this part
    py::object alphabet;
  };
  struct Set {
    std::vector<Part> parts;
    int64_t count = 0;
    bool negated = false;
    py::list others;  // a negated set's candidates: the printable characters it leaves out
  };

  static Set lay_out(py::handle items) {
    const Uses& u = uses();
    Set set;
    py::list listed;  // a negated set's characters, as rstr gathers them
    for (py::handle item : items) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      const std::string op = py::str(pair[0].attr("name"));
      Part part;
      if (op == "NEGATE") {
        set.negated = true;
        continue;
      } else if (op == "LITERAL") {
        part.first = pair[1].cast<int64_t>();
        part.size = 1;
      } else if (op == "RANGE") {
        py::tuple range = py::reinterpret_borrow<py::tuple>(pair[1]);
        part.first = range[0].cast<int64_t>();
        part.size = std::max<int64_t>(range[1].cast<int64_t>() - part.first + 1, 0);
      } else {  // a category, and whatever else the generator's own case gives candidates of
        part.alphabet = py::str(u.generator.attr("_handle_state")(item));
        part.size = static_cast<int64_t>(py::len(part.alphabet));
      }
      if (set.negated) {
        if (part.alphabet) {
          for (py::handle c : part.alphabet) listed.append(c);
        } else {
          for (int64_t c = part.first; c < part.first + part.size; ++c) {
            listed.append(py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c))));
          }
        }
      }
      set.count += part.size;
      part.end = set.count;
      if (part.size > 0) set.parts.push_back(std::move(part));
    }
    if (set.negated) {
      py::object builtins = py::module_::import("builtins");
      set.others = builtins.attr("list")(builtins.attr("set")(u.printable).attr("difference")(listed));
    }
    return set;
  }

  py::object last_;
  py::object parsed_;
  std::unordered_map<PyObject*, Set> sets_;  // by the parsed set, which parsed_ holds
};

Drawer& drawer() {
  static Drawer* d = [] {
    auto* made = new Drawer();  // never destroyed: it holds Python objects
    py::dict cases = uses().generator.attr("_cases");
    cases["in"] = py::cpp_function([made](py::handle items) { return made->draw_in(items); });
    return made;
  }();
  return *d;
}

// The meta's categories; a meta that holds none cannot answer before it is fitted.
py::object categories(py::object self) {
  py::object held = self.attr("_meta").attr("categories");
  if (held.is_none()) core::raise_bare(base::not_fitted_error());
  return held;
}

// Missing cells as NaN (not None) where one binomial draw per row is 1; no draw at all unless
// the model is to produce them.
py::object with_missing(py::object self, py::object values, int64_t n, py::handle produce_nans) {
  double p = base::nan_share(self, produce_nans);
  py::object missing = base::missing_rows(n, p);
  if (missing.is_none()) return values;
  return values.attr("where")(pd::numpy().attr("logical_not")(missing));
}

py::object text_series(py::handle values, py::handle name) {
  return pd::series(values, name, py::none(), py::str("object"));
}

py::object pattern(py::object self) {
  py::object held = self.attr("_meta").attr("pattern");
  if (held.is_none()) core::raise(base::not_fitted_error(), kNoPattern);
  core::check_arg(held, "pattern", PyType::Str);
  return held;
}

// The last pattern found expandable: a pattern is read once per row, and checked once while it
// stays the same.
struct Expandable {
  py::object pattern;
};

// The generator fails at a row with an error of its own (or of the parser it calls) on a pattern
// it cannot expand: such a pattern is refused before its first row is drawn.
py::object expandable(py::handle self, py::object pattern) {
  Expandable& last = core::held<Expandable>();
  if (last.pattern && last.pattern.equal(pattern)) return pattern;
  try {
    patterns::bounds(pattern);
  } catch (const patterns::Unexpandable& u) {
    core::raise(PyExc_ValueError, py::str("FormattedStringModel ({}) cannot draw texts from its pattern {!r}, a pattern that {}.")
                                      .format(self.attr("name"), pattern, py::str(u.what)));
  }
  last.pattern = pattern;
  return pattern;
}

// One string per row, each from the pattern as it reads at that row.
py::object formatted_sample(py::object self, const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  int64_t n = a["n"].cast<int64_t>();
  Drawer& texts_of = drawer();
  py::list texts;
  for (int64_t i = 0; i < n; ++i) texts.append(texts_of.draw(expandable(self, self.attr("pattern"))));
  py::object values = text_series(texts, self.attr("name"));
  values = with_missing(self, values, n, a["produce_nans"]);
  return values.attr("to_frame")();
}

py::object formatted_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "FormattedStringModel");
  py::object meta = uses().formatted.attr("from_dict")(core::required_key(d, "meta"));
  return cls(py::arg("meta") = meta);
}

const core::Params& sequential_params() {
  static const core::Params params = base::model_params().plus(
      {Param("length", py::none()), Param("prefix", py::none()), Param("suffix", py::none())});
  return params;
}

void sequential_init(py::object self, const Bound& a) {
  core::check_arg(a["length"], "length", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["prefix"], "prefix", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["suffix"], "suffix", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  self.attr("length") = a["length"];
  self.attr("prefix") = a["prefix"];
  self.attr("suffix") = a["suffix"];
  if (!self.attr("_meta").attr("nan_freq").is_none()) self.attr("_fitted") = py::bool_(true);
}

std::string text_or_empty(py::handle value, const char* name) {
  if (value.is_none()) return std::string();
  core::check_arg(value, name, PyType::Str);
  return value.cast<std::string>();
}

// prefix + the row number zero-padded to `length` (never cut) + suffix, for rows 0 .. n-1.  A
// model without a length leaves the numbers as they are.
std::vector<std::string> identifiers(int64_t n, int64_t length, const std::string& prefix,
                                     const std::string& suffix) {
  std::vector<std::string> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    std::string text = prefix;
    if (static_cast<int64_t>(digits.size()) < length) text.append(static_cast<size_t>(length) - digits.size(), '0');
    text += digits;
    text += suffix;
    out[static_cast<size_t>(i)] = std::move(text);
  }
  return out;
}

py::object sequential_sample(py::object self, const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  int64_t n = std::max<int64_t>(a["n"].cast<int64_t>(), 0);
  py::object length = self.attr("length");
  core::check_arg(length, "length", PyType::Int, /*none_ok=*/true);
  int64_t width = length.is_none() ? 0 : length.cast<int64_t>();
  std::string prefix = text_or_empty(self.attr("prefix"), "prefix");
  std::string suffix = text_or_empty(self.attr("suffix"), "suffix");
  // Every identifier is a text of its own: one code per distinct text.
  std::vector<std::string> texts;
  std::vector<int64_t> codes(static_cast<size_t>(n));
  {
    py::gil_scoped_release release;
    texts = identifiers(n, width, prefix, suffix);
    for (int64_t i = 0; i < n; ++i) codes[static_cast<size_t>(i)] = i;
  }
  py::object values = text_series(core::to_numpy_text(texts, codes), self.attr("name"));
  values = with_missing(self, values, a["n"].cast<int64_t>(), a["produce_nans"]);
  return values.attr("to_frame")();
}

py::object sequential_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "SequentialFormattedString");
  py::object meta = uses().string.attr("from_dict")(core::required_key(d, "meta"));
  return cls(py::arg("meta") = meta, py::arg("prefix") = core::optional_key(d, "prefix"),
             py::arg("suffix") = core::optional_key(d, "suffix"),
             py::arg("length") = core::optional_key(d, "length"));
}

}  // namespace

PYBIND11_MODULE(string, m) {
  base::base_uses();
  uses();
  py::module_ model_base = py::module_::import("orvane.model.base");
  py::object str_type = py::module_::import("builtins").attr("str");
  py::object discrete = model_base.attr("DiscreteModel");
  py::object formatted = uses().formatted, string = uses().string;

  core::ClassBuilder f(m, "FormattedStringModel",
                       {discrete[py::make_tuple(formatted, str_type)]},
                       "A model to sample formatted strings from a regex pattern.");
  f.def_property("categories", categories)
      .def_property("pattern", pattern)
      .def("sample", base::sample_params(), formatted_sample)
      .def_classmethod("from_dict", {Param("d")}, formatted_from_dict);
  f.finish();

  core::ClassBuilder s(m, "SequentialFormattedString",
                       {discrete[py::make_tuple(string, str_type)]},
                       "A model to sample formatted sequential numeric identifiers with an optional "
                       "suffix or prefix.");
  s.attr("_init_params", py::make_tuple("length", "prefix", "suffix"))
      .def("__init__", sequential_params(), sequential_init)
      .def_property("categories", categories)
      .def("sample", base::sample_params(), sequential_sample)
      .def_classmethod("from_dict", {Param("d")}, sequential_from_dict);
  s.finish();
}

}  // namespace orvane::model::models::string
