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
      masks.append(core::use(t->module, t->mask).attr("from_dict")(entry));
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
}

}  // namespace orvane::privacy::masking::fandrel
