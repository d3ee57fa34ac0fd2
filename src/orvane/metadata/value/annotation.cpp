// Annotation metadata of people, addresses and companies: each stands for the member columns
// its labels record names, folded into one text column of its own for its children's parent and
// unfolded again.  Python-level classes on the text column metadata.
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/base/dovrel.h"
#include "orvane/metadata/value/categorical.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::annotation {
namespace {

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object string = core::use("orvane.metadata.value.categorical", "String");
  py::object fields = core::use("dataclasses", "fields");
  py::object person_labels = core::use("orvane.config", "PersonLabels");
  py::object address_labels = core::use("orvane.config", "AddressLabels");
  py::object company_labels = core::use("orvane.config", "CompanyLabels");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Member values are joined with the ASCII unit separator, which ordinary texts do not hold, so
// that the folded value unfolds into the same member texts.  A missing member is written as the
// ASCII record separator alone, so that it is told from an empty text, and comes back missing; a
// row missing every member is missing.
constexpr char kSeparator = '\x1f';
constexpr std::string_view kMissingMember = "\x1e";

struct Kind {
  const char* name;
  py::object Uses::*labels;
  const char* doc;
  bool locales;
};
const Kind kKinds[] = {
    {"Person", &Uses::person_labels, "Describe the columns that together hold a person.", true},
    {"Address", &Uses::address_labels, "Describe the columns that together hold a postal address.", false},
    {"Company", &Uses::company_labels, "Describe the columns that together hold a company.", true},
};

py::object labels_class(const Kind& k) { return uses().*k.labels; }

// Person(name, children=None, categories=None, nan_freq=None, num_rows=None, labels=None,
// locales=None); Address without locales.
core::Params init_params(const Kind& k) {
  core::Params params = categorical::string_params().plus({Param("labels", py::none())});
  return k.locales ? params.plus({Param("locales", py::none())}) : params;
}

void init(py::object self, const Bound& a, const Kind& k) {
  base::dovrel::check_value_args(a);
  py::object labels = a["labels"].is_none() ? labels_class(k)() : a["labels"];
  py::dict params = set_label_fields(uses().fields, labels);
  self.attr("_params") = params;
  if (k.locales) {
    core::check_arg(a["locales"], "locales", PyType::List, /*none_ok=*/true);
    self.attr("locales") = a["locales"];
  }
  py::dict base = a.kwargs(categorical::string_params());
  base["children"] = member_children(uses().string, a["children"], params, a["num_rows"], a["nan_freq"]);
  a.super().attr("__init__")(**base);
}

py::list member_names(py::handle self) {
  py::list names;
  for (py::handle child : self.attr("children")) names.append(child.attr("name"));
  return names;
}

// A member text the fold could not give back is refused before the frame changes: a unit
// separator in any member but the last would split it on the unfold, and a text that is the
// record separator alone would come back missing.  The folded form stays what it always was.
void refuse_unfoldable_texts(py::handle self, const py::list& names,
                             const std::vector<core::TextColumn>& members) {
  for (size_t j = 0; j < members.size(); ++j) {
    for (std::string_view text : members[j].distinct) {
      const char* reason = nullptr;
      if (j + 1 < members.size() && text.find(kSeparator) != std::string_view::npos) {
        reason = "the unit separator (U+001F), which separates the members of";
      } else if (text == kMissingMember) {
        reason = "only the record separator (U+001E), which marks a missing member of";
      }
      if (reason == nullptr) continue;
      py::str value(text.data(), text.size());
      core::raise(PyExc_ValueError,
                  py::str("Column '{}' holds the text {!r} with {} '{}': such a text cannot be "
                          "folded and unfolded unchanged")
                      .format(names[j], value, py::str(reason), self.attr("name")));
    }
  }
}

// Fold: the annotation's column stands where its first member stood.  Each distinct combination
// of member texts is joined once.
void revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list names = member_names(self);
  if (py::len(names) == 0) throw py::index_error("list index out of range");
  int64_t col_index = df.attr("columns").attr("get_loc")(names[0]).cast<int64_t>();
  std::vector<core::TextColumn> members;
  for (py::handle name : names) {
    members.push_back(core::text_column(pd::column(df, name), core::column_label(name), /*stringify=*/true));
  }
  refuse_unfoldable_texts(self, names, members);
  const int64_t n = pd::length(df);
  std::vector<std::string> folded;
  std::vector<int64_t> codes(static_cast<size_t>(n));
  {
    py::gil_scoped_release nogil;
    std::vector<const std::vector<int64_t>*> columns;
    for (const core::TextColumn& member : members) columns.push_back(&member.codes);
    core::TextGroups tuples = core::group_code_tuples(columns, n);
    std::vector<int64_t> text_of(tuples.first_rows.size(), -1);
    for (size_t t = 0; t < tuples.first_rows.size(); ++t) {
      const auto row = static_cast<size_t>(tuples.first_rows[t]);
      std::string text;
      bool any = false;
      for (size_t j = 0; j < members.size(); ++j) {
        if (j > 0) text += kSeparator;
        int64_t code = members[j].codes[row];
        if (code >= 0) {
          text += members[j].distinct[static_cast<size_t>(code)];
          any = true;
        } else {
          text += kMissingMember;
        }
      }
      if (!any) continue;
      text_of[t] = static_cast<int64_t>(folded.size());
      folded.push_back(std::move(text));
    }
    for (int64_t i = 0; i < n; ++i) codes[i] = text_of[static_cast<size_t>(tuples.codes[i])];
  }
  py::object name = self.attr("name");
  df.attr("insert")(col_index, name, pd::series(core::to_numpy_text(folded, codes), name, df.attr("index")));
  pd::drop_columns(df, names);
}

// Unfold: the members stand where the annotation's column stood, in child order.  Each distinct
// folded text is split once.
void convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  int64_t col_index = df.attr("columns").attr("get_loc")(name).cast<int64_t>();
  core::TextColumn folded =
      core::text_column(pd::column(df, name), core::column_label(name), /*stringify=*/true);
  py::list names = member_names(self);
  const size_t m = static_cast<size_t>(py::len(names));
  std::vector<std::vector<std::string_view>> distinct(m);
  std::vector<std::vector<int64_t>> codes(m);
  {
    py::gil_scoped_release nogil;
    const size_t d = folded.distinct.size();
    // parts[j][t]: member j of distinct folded text t; present[j][t] unless missing.
    std::vector<std::vector<std::string_view>> parts(m, std::vector<std::string_view>(d));
    std::vector<std::vector<uint8_t>> present(m, std::vector<uint8_t>(d, 0));
    for (size_t t = 0; t < d; ++t) {
      std::string_view text = folded.distinct[t];
      size_t start = 0;
      for (size_t j = 0; j < m && start <= text.size(); ++j) {
        size_t end = text.find(kSeparator, start);
        if (end == std::string_view::npos || j + 1 == m) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part != kMissingMember) {
          parts[j][t] = part;
          present[j][t] = 1;
        }
        start = end + 1;
      }
    }
    for (size_t j = 0; j < m; ++j) {
      core::TextGroups groups;
      core::group_texts(
          static_cast<int64_t>(d),
          [&](int64_t t, core::TextKey* k) {
            if (!present[j][t]) return false;
            k->data = parts[j][t].data();
            k->size = parts[j][t].size();
            return true;
          },
          groups);
      for (int64_t row : groups.first_rows) distinct[j].push_back(parts[j][static_cast<size_t>(row)]);
      codes[j].resize(folded.codes.size());
      for (size_t i = 0; i < folded.codes.size(); ++i) {
        int64_t t = folded.codes[i];
        codes[j][i] = t < 0 ? -1 : groups.codes[static_cast<size_t>(t)];
      }
    }
  }
  for (size_t j = 0; j < m; ++j) {
    df.attr("insert")(col_index + static_cast<int64_t>(j), names[j],
                      pd::series(core::to_numpy_text(distinct[j], codes[j]), names[j], df.attr("index")));
  }
  pd::drop_columns(df, py::list(py::make_tuple(name)));
}

py::object to_dict(py::object self, const Bound& a, const Kind& k) {
  py::object d = a.super().attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("labels")] = self.attr("_params");
  if (k.locales) d[py::str("locales")] = self.attr("locales");
  return d;
}

py::object from_dict(py::object cls, const Bound& a, const Kind& k) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = a["d"];
  py::object stored = d[py::str("labels")];
  py::dict kwargs;
  kwargs["name"] = d[py::str("name")];
  kwargs["children"] = uses().string.attr("children_from_dict")(d);
  kwargs["num_rows"] = d.attr("get")("num_rows");
  kwargs["nan_freq"] = d.attr("get")("nan_freq");
  kwargs["categories"] = d.attr("get")("categories");
  kwargs["labels"] = labels_from_stored(labels_class(k), stored);
  if (k.locales) kwargs["locales"] = d.attr("get")("locales");
  py::object meta = cls(**kwargs);
  if (!kwargs["children"].is_none()) check_labelled_members(meta);
  return meta;
}

// A person's made-up columns (names, e-mail, user name, password, phone numbers) are generated
// anew when a person is sampled, so their metadata keeps no value of the data, only its missing
// share; nor does the person's own folded column.  The gender, title and country columns keep
// their categories: the person model draws from them.
constexpr const char* kPersonKeptLabels[] = {"gender", "title", "country"};

void forget_personal_values(py::handle self) {
  py::dict params = self.attr("_params");
  py::set kept;
  for (const char* field : kPersonKeptLabels) {
    if (params.contains(field)) kept.add(params[field]);
  }
  for (py::handle child : self.attr("children")) {
    if (!kept.contains(child.attr("name"))) child.attr("categories") = py::list();
  }
  self.attr("categories") = py::list();
}

void define(py::module_& m, const Kind& k) {
  core::ClassBuilder b(m, k.name, {uses().string}, k.doc);
  b.def("__init__", init_params(k), [&k](py::object self, const Bound& a) { init(self, a, k); })
      .def_property("params", [](py::object self) { return self.attr("_params"); })
      .def_property("labels",
                    [&k](py::object self) {
                      py::dict params = self.attr("_params");
                      return labels_class(k)(**params);
                    })
      .def_property("column_keys", [](py::object self) { return member_names(self); })
      .def("convert_df_for_children", {Param("df")}, convert_df_for_children)
      .def("revert_df_from_children", {Param("df")}, revert_df_from_children)
      .def("to_dict", {}, [&k](py::object self, const Bound& a) { return to_dict(self, a, k); })
      .def_classmethod("from_dict", {Param("d")},
                       [&k](py::object cls, const Bound& a) { return from_dict(cls, a, k); });
  if (std::string(k.name) == "Person") {
    for (const char* step : {"extract", "update_meta"}) {
      b.def(step, {Param("df")}, [step](py::object self, const Bound& a) {
        a.super().attr(step)(py::arg("df") = a["df"]);
        forget_personal_values(self);
        return self;
      });
    }
  }
  b.finish();
}

}  // namespace

PYBIND11_MODULE(annotation, m) {
  uses();
  for (const Kind& k : kKinds) define(m, k);
}

}  // namespace orvane::metadata::value::annotation
