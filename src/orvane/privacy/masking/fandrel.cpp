// The masking factory: a masking configuration (technique key to the stored forms of masks)
// becomes one unfitted data-frame transformer that masks a whole frame, column by column, every
// column the configuration does not name kept as it is.  Stateless; the mask classes are loaded
// on first use, so a configuration pays only for the techniques it names.
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"

namespace orvane::privacy::masking::fandrel {
namespace {


struct Uses {
  py::object meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object transformer = core::use("orvane.transformer.lomber", "DataFrameTransformer");
  py::object identity = core::use("orvane.privacy.masking.identity", "IdentityMask");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The techniques, tried in this order; the first prefix a key begins with wins.
struct Technique {
  const char* prefix;
  const char* module;
  const char* mask;
};
constexpr Technique kTechniques[] = {
    {"mivven", "orvane.privacy.masking.mivven", "DateShiftMask"},
    {"glimber", "orvane.privacy.masking.glimber", "FormatPreservingMask"},
    {"hashing", "orvane.privacy.masking.hashing", "HashingMask"},
    {"nan", "orvane.privacy.masking.null", "NanMask"},
    {"redaction", "orvane.privacy.masking.redaction", "RedactionMask"},
    {"rounding", "orvane.privacy.masking.rounding", "RoundingMask"},
    {"brevin", "orvane.privacy.masking.brevin", "TimeExtractionMask"},
    {"typo", "orvane.privacy.masking.wembry", "TypoMask"},
};

const Technique* technique_of(const std::string& key) {
  for (const Technique& t : kTechniques) {
    if (key.rfind(t.prefix, 0) == 0) return &t;
  }
  return nullptr;
}

// The keys a column dictionary of the mask class `cls` may hold: its constructor's parameters and
// "__class__", which the mask's stored form leads with; none for a class that records no
// parameters (one written in Python), which is then not checked.  The configuration check of the
// command line asks the same.
py::object entry_keys(py::handle cls) {
  for (py::handle klass : cls.attr("__mro__")) {
    py::object own = klass.attr("__dict__");
    if (!own.contains("__init__")) continue;
    py::object params = own.attr("get")("__init_params__");
    if (params.is_none()) return params;
    py::list keys;
    for (py::handle p : params) keys.append(p);
    keys.append("__class__");
    return std::move(keys);
  }
  return py::none();
}

// A key of a column dictionary that its mask does not take would be silently dropped by the
// mask's from_dict (a misspelt "nbins" would leave 20 bins), so it is refused.
void check_entry(py::handle cls, const std::string& key, py::handle name, py::handle entry) {
  py::object known = entry_keys(cls);
  if (known.is_none()) return;
  for (py::handle k : entry) {
    if (known.contains(k)) continue;
    std::string names;
    for (py::handle n : known) names += (names.empty() ? "" : ", ") + py::str(n).cast<std::string>();
    core::raise_value_error("Given masking technique '" + key + "' for column '" + py::str(name).cast<std::string>() +
                            "' holds the key " + core::repr_cut(k) + "; expected only the keys " + names + ".");
  }
}

constexpr const char* kDoc =
    "Builds the transformer that masks a frame from a masking configuration.\n\n"
    "A masking configuration maps technique keys to lists of the stored forms of masks; a key\n"
    "selects its technique by its prefix: mivven (date shift), glimber (format-preserving\n"
    "pseudonyms), hashing, nan, redaction, rounding, brevin (time extraction) and typo.";

// create_masks(df, config): masks in the frame's column order (an identity mask for every
// column not named), in a new unfitted DataFrameTransformer.
py::object create_masks(py::object, const Bound& a) {
  py::object df = a["df"];
  py::object config = a["config"];
  py::list masks;
  py::set named;
  for (py::handle key : config) {
    py::object entries = config[key];
    for (py::handle entry : entries) {
      py::object name = entry[py::str("name")];
      const std::string key_text = py::str(key).cast<std::string>();
      const Technique* t = technique_of(key_text);
      if (t == nullptr) {
        core::raise_value_error("Given masking technique '" + key_text + "' for column '" +
                                py::str(name).cast<std::string>() + "' not supported.");
      }
      py::object cls = core::use(t->module, t->mask);
      check_entry(cls, key_text, name, entry);
      masks.append(cls.attr("from_dict")(entry));
      named.add(name);
    }
  }
  py::list columns = pd::column_names(df);
  py::dict position;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!position.contains(columns[i])) position[columns[i]] = py::int_(i);
  }
  for (py::handle label : columns) {
    if (!named.contains(label)) masks.append(uses().identity(py::arg("name") = label));
  }
  // Stable by column position; masks of columns the frame lacks are dropped, and named once.
  std::vector<std::vector<py::object>> by_column(columns.size());
  py::list absent;
  py::set absent_seen;
  for (py::handle mask : masks) {
    py::object name = mask.attr("name");
    if (position.contains(name)) {
      by_column[py::cast<size_t>(position[name])].push_back(py::reinterpret_borrow<py::object>(mask));
    } else if (!absent_seen.contains(name)) {
      absent_seen.add(name);
      absent.append(py::repr(name));
    }
  }
  if (py::len(absent) > 0) {
    core::warn(core::format("The masking configuration names %zu column(s) the frame lacks; no mask is kept for: ",
                            py::len(absent)) +
               py::str(", ").attr("join")(absent).cast<std::string>());
  }
  py::list ordered;
  for (const auto& column : by_column) {
    for (const py::object& mask : column) ordered.append(mask);
  }
  py::object meta = uses().meta(py::arg("name") = "masked_columns_meta", py::arg("columns") = columns);
  return uses().transformer(py::arg("meta") = meta, py::arg("transformers") = ordered);
}

}  // namespace

PYBIND11_MODULE(fandrel, m) {
  uses();
  core::ClassBuilder b(m, "MaskingFactory", {}, kDoc);
  b.def("create_masks", {Param("df"), Param("config")}, create_masks,
        "The masks of a frame's columns that the configuration names.");
  b.finish();
  // The prefixes a masking configuration's keys may begin with, for the configuration check.
  py::list prefixes;
  for (const Technique& t : kTechniques) prefixes.append(t.prefix);
  m.attr("_TECHNIQUES") = py::tuple(prefixes);
  // (prefix, module, mask class) of each, so that the check can hold an entry to its class.
  py::list masks;
  for (const Technique& t : kTechniques) masks.append(py::make_tuple(t.prefix, t.module, t.mask));
  m.attr("_TECHNIQUE_MASKS") = py::tuple(masks);
  core::def_function(m, "_entry_keys", {Param("cls")},
                     "The keys a column dictionary of the mask class may hold, or None when unchecked.",
                     [](const Bound& a) { return entry_keys(a["cls"]); });
}

}  // namespace orvane::privacy::masking::fandrel
