// The gender keys of the person model: the hidden `GenderModel`, which groups a gender or title
// column's values under the keys female, male, non-binary and ambiguous by the configured
// patterns, and the values drawn for each row's key.
#include "orvane/model/models/person/person.h"

#include <algorithm>

#include "core/errors.h"
#include "core/pandas.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/models/person_kernels.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::models::person {
namespace {

// The anchors make the pattern cover the whole value, with at most one closing dot: "ms" and "ms."
// fit, "miss" does not.
constexpr const char* kDefaultFemale = R"(^(mrs|ms)\.?$)";
constexpr const char* kDefaultMale = R"(^(mr)\.?$)";
constexpr const char* kDefaultNonBinary = R"(^(ind|mx|per)\.?$)";

}  // namespace

// The keys are read from the class attributes at every call, so nothing here holds on to an
// earlier value.
Keys keys() {
  py::handle g = own().gender;
  return {g.attr("key_female"), g.attr("key_male"), g.attr("key_non_binary"), g.attr("key_ambiguous")};
}

const char* first_name_method(py::handle key, const Keys& k) {
  // The missing test has to come first: comparing pandas' NA gives NA again, which has no truth
  // value and would raise.
  if (is_missing(key) || key.equal(k.non_binary) || key.equal(k.ambiguous)) return "first_name";
  if (key.equal(k.male)) return "first_name_male";
  if (key.equal(k.female)) return "first_name_female";
  core::raise(PyExc_ValueError, py::str("Unrecognised gender: {}").format(key));
}

// Python dicts keep insertion order, so male_first settles which of the two keys a walk over the
// mapping meets first; non-binary comes last either way.
py::dict mapping_of(const Keys& k, py::handle female, py::handle male, py::handle non_binary,
                    bool male_first) {
  py::dict m;
  if (male_first) {
    m[k.male] = male;
    m[k.female] = female;
  } else {
    m[k.female] = female;
    m[k.male] = male;
  }
  m[k.non_binary] = non_binary;
  return m;
}

// Keys of rows whose gender is ambiguous are resolved, for the title, to one of the keys that
// have titles (uniformly, with `random`), so that every title is one of the data's own.
py::object resolve_ambiguous(py::handle gender_conditions, const py::dict& collections, const Keys& k) {
  py::list keys = objects(gender_conditions);
  py::list with_titles;
  for (py::handle key : {k.female, k.male, k.non_binary}) {
    // A key without titles is left out, so the pick below cannot land on an empty collection.
    if (collections.contains(key) && py::len(collections[key]) > 0) with_titles.append(key);
  }
  // With no titles at all there is nothing to choose from, and ambiguous rows keep their key.
  if (with_titles.empty()) return object_series(keys);
  std::vector<size_t> rows;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!is_missing(keys[i]) && py::object(keys[i]).equal(k.ambiguous)) rows.push_back(i);
  }
  // Four bytes per ambiguous row, drawn in one go: the third such row (r = 2) reads bytes 8 to 11.
  // Other rows use up no randomness, and without ambiguous rows the generator is not called.
  std::string bytes = random_bytes(4 * rows.size());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t pick = person_kernels::scaled(b + 4 * r, static_cast<uint32_t>(with_titles.size()));
    set_item(keys, rows[r], with_titles[pick]);
  }
  return object_series(keys);
}

// --- GenderModel ------------------------------------------------------------------------------

const Params& gender_params() {
  static const Params p = base::model_params().plus(
      {Param("regex_female", py::str(kDefaultFemale)), Param("regex_male", py::str(kDefaultMale)),
       Param("regex_non_binary", py::str(kDefaultNonBinary))});
  return p;
}

void gender_init(py::object self, const Bound& a) {
  // The patterns are checked before the base initialiser runs, so a wrong type fails before any
  // state is set.
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) {
    core::check_arg(a[name], name, PyType::Str);
  }
  // The base class is handed its own parameters only; the three patterns are set on the instance
  // afterwards.
  a.super().attr("__init__")(**a.kwargs(base::model_params()));
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) self.attr(name) = a[name];
}

py::dict gender_collections(py::object self, const Keys& k) {
  py::dict mapping = mapping_of(k, self.attr("regex_female"), self.attr("regex_male"),
                                self.attr("regex_non_binary"));
  py::dict made = uses().collections_from_mapping(self.attr("_meta").attr("categories"), mapping, k.ambiguous);
  py::dict out;
  for (auto item : made) {
    // Empty collections are dropped here, so the result may hold fewer keys than the mapping.
    if (py::len(item.second) > 0) out[item.first] = item.second;
  }
  return out;
}

// Fits the base model on gender keys instead of raw values: the categories are grouped by pattern,
// the groups are turned into a lookup from value to key, and the column is translated through it
// in a copy of the frame.
py::object gender_fit(py::object self, const Bound& a) {
  const Keys k = keys();
  py::object df = a["df"];
  base::check_frame(df);
  py::dict collections;
  try {
    collections = gender_collections(self, k);
  } catch (py::error_already_set& e) {
    // Only the error for metadata not yet extracted leads to extraction from df and a second
    // attempt; any other error goes on to the caller.
    if (!e.matches(base::meta_not_extracted_error())) throw;
    self.attr("_meta").attr("extract")(df);
    collections = gender_collections(self, k);
  }
  py::dict value_map;  // raw value as text -> key; a value under two keys takes the later one
  for (auto item : collections) {
    // Lookup keys are texts because the column is cast to text before it is mapped; a raw 1 would
    // otherwise miss its entry "1".
    for (py::handle raw : item.second) value_map[py::str(raw)] = item.first;
  }
  py::object name = self.attr("name");
  py::list only;
  only.append(name);
  // The copy keeps the caller's frame unchanged when the column is overwritten.
  py::object keys_frame = df[only].attr("copy")();
  py::object texts = pd::column(keys_frame, name).attr("astype")("str");
  // A text without an entry in value_map comes out as missing.
  pd::set_column(keys_frame, name, texts.attr("map")(value_map));
  return a.super().attr("fit")(keys_frame);
}

py::object gender_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(cls, d, "GenderModel");
  py::object meta = uses().string_meta.attr("from_dict")(core::required_key(d, "meta"));
  // The constructor sets up the instance first; the stored state assigned below then replaces what
  // it set.
  py::object model = cls(py::arg("meta") = meta);
  py::object probabilities = core::optional_key(d, "probabilities");
  model.attr("_probabilities") = probabilities.is_none() ? py::dict() : probabilities;
  py::object num_values = core::optional_key(d, "num_values");
  model.attr("_num_values") = num_values.is_none() ? py::int_(0) : num_values;
  // Fitted is derived from the probabilities alone: absent or empty ones give an unfitted model,
  // whatever num_values says.
  model.attr("_fitted") = py::bool_(!probabilities.is_none() && py::len(probabilities) > 0);
  for (const char* name : {"regex_female", "regex_male", "regex_non_binary"}) {
    model.attr(name) = core::optional_key(d, name);
  }
  return model;
}

// --- gender keys of conditions -------------------------------------------------------------------

py::object map_to_gender_keys(py::object, const Bound& a) {
  const Keys k = keys();
  py::object conditions = a["conditions"], mapping = a["mapping"];
  core::check_arg(mapping, "mapping", PyType::Dict);
  py::dict collections = uses().collections_from_mapping(conditions, mapping, k.ambiguous);
  py::dict key_of;  // the first collection that holds a value names its key
  for (auto item : collections) {
    for (py::handle v : item.second) {
      // For a value held by two collections the earlier one counts here, while gender_fit lets the
      // later one win.
      if (!key_of.contains(v)) key_of[v] = item.first;
    }
  }
  py::list values = objects(conditions);
  py::object missing = na();
  py::list out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = values[i].ptr();
    // The lookup gives a borrowed reference, or null both for an absent value and for a failure
    // such as an unhashable value; the error check on the next line tells the two apart.
    PyObject* key = is_missing(values[i]) ? nullptr : PyDict_GetItemWithError(key_of.ptr(), v);
    if (key == nullptr && PyErr_Occurred()) throw py::error_already_set();
    PyObject* chosen = key != nullptr ? key : missing.ptr();
    // PyList_SET_ITEM takes over a reference, and chosen is only borrowed, so it needs one of its
    // own.
    Py_INCREF(chosen);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), chosen);
  }
  return object_series(out);
}

// --- values of the data drawn for gender keys ---------------------------------------------------

py::object generate_from_collections(const Bound& a) {
  py::object collections = a["collections"];
  core::check_arg(collections, "collections", PyType::Dict);
  py::dict d = collections;
  py::str key(a["key"]);
  if (!d.contains(key)) return na();
  py::list values(d[key]);
  // randint raises on an empty range, so an empty collection must return before the draw.
  if (values.empty()) return na();
  // The upper bound is exclusive: three values give picks 0, 1 or 2.
  int64_t pick = pd::numpy().attr("random").attr("randint")(0, values.size()).cast<int64_t>();
  return values[static_cast<size_t>(pick)];
}

// One value per row, drawn uniformly from the collection of the row's key (keys compared as
// text); missing where the key is missing or its collection empty.  One uniform draw from NumPy's
// global generator per row that has a collection.
py::object generate_values_from_collections(py::object, const Bound& a) {
  py::object conditions = a["conditions"], collections = a["collections"];
  core::check_arg(collections, "collections", PyType::Dict);
  py::dict d = collections;
  // Factorizing lets each distinct key be looked up once, however many rows share it.
  Codes keys = factorize(conditions);
  std::vector<py::list> lists(keys.uniques.size());
  for (size_t c = 0; c < lists.size(); ++c) {
    py::str text(keys.uniques[c]);
    // A key without a collection keeps its empty list, and its rows are skipped like those of an
    // empty collection.
    if (d.contains(text)) lists[c] = py::list(d[text]);
  }
  size_t n = keys.codes.size();
  std::vector<size_t> rows;
  for (size_t i = 0; i < n; ++i) {
    int64_t c = keys.codes[i];
    // A missing key has a negative code, so the sign is tested before the code is used as an
    // index.
    if (c >= 0 && lists[static_cast<size_t>(c)] && !lists[static_cast<size_t>(c)].empty()) rows.push_back(i);
  }
  py::list out = filled_list(n, na());
  if (!rows.empty()) {
    auto u = core::float64_column(base::uniform_draws(static_cast<int64_t>(rows.size())), "uniform draws");
    for (size_t r = 0; r < rows.size(); ++r) {
      const py::list& values = lists[static_cast<size_t>(keys.codes[rows[r]])];
      // The product is cut to an index: 0.7 with 3 values gives 2.1, hence 2. The cap holds the
      // pick at the last index, and the subtraction cannot wrap because rows lists only rows with
      // a non-empty collection.
      size_t pick = std::min(values.size() - 1, static_cast<size_t>(u[static_cast<int64_t>(r)] * values.size()));
      set_item(out, rows[r], values[pick]);
    }
  }
  // A Series passes its index on, so the result lines up with it; for other input object_series
  // numbers the rows from 0.
  py::object index = pd::is_series(conditions) ? py::object(conditions.attr("index")) : py::object(py::none());
  return object_series(out, index);
}

}  // namespace orvane::model::models::person
