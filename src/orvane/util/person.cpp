// Grouping of raw person values (gender labels, titles) under gender keys by regular-expression
// patterns.  Module functions only.
#include <chrono>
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
    "result holds every key of mapping, in its order, and then ambiguous_key.  The matches of one\n"
    "call take at most 2 s together: a pattern that takes longer raises a ValueError.\n";

// The time all matches of one call may take together.  The patterns come from a configuration or
// a model file, the values from a column: a pattern that can match one text in many ways makes
// the matcher try them all, so the matcher is one that stops at a time bound (the `regex`
// module, which reads `re`'s syntax), not `re`.
constexpr double kMatchSeconds = 2.0;

// What this module uses from other modules.
struct Uses {
  py::object compile = core::use("regex", "compile");
  py::object ignore_case = core::use("regex", "IGNORECASE");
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
  const auto start = std::chrono::steady_clock::now();
  for (py::handle value : py::iter(seq)) {
    if (u.missing(value.ptr()) || seen.contains(value)) continue;
    seen.add(value);
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : py::object(py::str(value));
    py::handle found;
    int matches = 0;
    for (const auto& [key, pattern] : patterns) {
      const double left =
          kMatchSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      py::object match;
      bool late = left <= 0;
      if (!late) {
        try {
          match = pattern.attr("fullmatch")(text, py::arg("timeout") = left);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TimeoutError)) throw;
          late = true;
        }
      }
      if (late) {
        core::raise_value_error(py::str("The pattern {} of the key {!r} takes more than {} s to match the value {}")
                                    .format(py::str(core::repr_cut(pattern.attr("pattern"))), key, kMatchSeconds,
                                            py::str(core::repr_cut(value)))
                                    .cast<std::string>());
      }
      if (!match.is_none()) {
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
