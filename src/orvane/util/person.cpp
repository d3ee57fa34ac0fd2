// Grouping of raw person values (gender labels, titles) under gender keys by regular-expression
// patterns.  Module functions only.
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/missing.h"
#include "core/module.h"

namespace orvane::util::person {
namespace {

constexpr const char* kCollectionsDoc =
    "Group the distinct values of seq under the keys of mapping whose pattern matches the whole\n"
    "value, without regard to case.  A value that several patterns match stands under\n"
    "ambiguous_key; one that no pattern matches, and a missing value, stand under no key.  The\n"
    "result holds every key of mapping, in its order, and then ambiguous_key.\n";

// What this module uses from other modules.
struct Uses {
  py::object compile = core::use("re", "compile");
  py::object ignore_case = core::use("re", "IGNORECASE");
  core::MissingMarkers missing;
};
const Uses& uses() { return core::loaded<Uses>(); }

py::dict collections_from_mapping(py::handle seq, py::handle mapping, py::handle ambiguous_key) {
  core::check_arg(mapping, "mapping", PyType::Dict);
  const Uses& u = uses();
  std::vector<std::pair<py::object, py::object>> patterns;  // key, compiled pattern
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    patterns.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                          u.compile(item.second, u.ignore_case));
    out[item.first] = py::list();
  }
  if (!out.contains(ambiguous_key)) out[ambiguous_key] = py::list();
  py::set seen;
  for (py::handle value : py::iter(seq)) {
    if (u.missing(value.ptr()) || seen.contains(value)) continue;
    seen.add(value);
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : py::object(py::str(value));
    py::handle found;
    int matches = 0;
    for (const auto& [key, pattern] : patterns) {
      if (!pattern.attr("fullmatch")(text).is_none()) {
        ++matches;
        found = key;
      }
    }
    if (matches == 0) continue;
    py::handle key = matches == 1 ? found : ambiguous_key;
    out[key].cast<py::list>().append(value);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(person, m) {
  py::options options;
  options.disable_function_signatures();
  uses();
  core::def_function(m, "collections_from_mapping", {Param("seq"), Param("mapping"), Param("ambiguous_key")},
                     kCollectionsDoc, [](const Bound& a) {
                       return collections_from_mapping(a["seq"], a["mapping"], a["ambiguous_key"]);
                     });
}

}  // namespace orvane::util::person
