// Annotation metadata of people, addresses and companies: each stands for the member columns
// its labels record names, folded into one text column of its own for its children's parent and
// unfolded again.  Python-level classes on the text column metadata.
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::annotation {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;
using Texts = std::vector<std::optional<std::string>>;

constexpr const char* kModule = "orvane.metadata.value.annotation";
// Member values are joined with the ASCII unit separator, which ordinary texts do not hold, so
// that the folded value unfolds into the same member texts.  A missing member is written as the
// ASCII record separator alone, so that it is told from an empty text, and comes back missing; a
// row missing every member is missing.
constexpr char kSeparator = '\x1f';
constexpr const char* kMissingMember = "\x1e";

struct Kind {
  const char* name;
  const char* labels;
  const char* doc;
  bool locales;
};
constexpr Kind kKinds[] = {
    {"Person", "PersonLabels", "Describe the columns that together hold a person.", true},
    {"Address", "AddressLabels", "Describe the columns that together hold a postal address.", false},
    {"Company", "CompanyLabels", "Describe the columns that together hold a company.", true},
};

// The annotation class of this module that `cls_or_self` is or derives from, found through the
// MRO so that a subclass made in Python extends the right base, with its kind.
struct Found {
  py::object cls;
  const Kind* kind;
};

Found find_kind(py::handle cls_or_self) {
  py::object cls = py::isinstance<py::type>(cls_or_self)
                       ? py::reinterpret_borrow<py::object>(cls_or_self)
                       : py::object(cls_or_self.attr("__class__"));
  for (py::handle c : cls.attr("__mro__")) {
    if (c.attr("__module__").cast<std::string>() != kModule) continue;
    std::string name = c.attr("__qualname__").cast<std::string>();
    for (const Kind& k : kKinds) {
      if (name == k.name) return {py::reinterpret_borrow<py::object>(c), &k};
    }
  }
  core::raise_type_error("not an annotation metadata");
}

const Kind& kind_of(py::handle cls_or_self) { return *find_kind(cls_or_self).kind; }

py::object base_of(py::handle self) { return core::super_of(find_kind(self).cls, self); }

py::object labels_class(const Kind& k) { return core::lookup_class("orvane.config", k.labels); }

// __init__(name, children, categories, nan_freq, num_rows, labels[, locales])
void init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  const Kind& k = kind_of(self);
  py::object labels = a.at(5).is_none() ? labels_class(k)() : a.at(5);
  py::dict params = set_label_fields(labels);
  self.attr("_params") = params;
  if (k.locales) {
    core::check_arg(a.at(6), "locales", PyType::List, /*none_ok=*/true);
    self.attr("locales") = a.at(6);
  }
  py::object children = member_children(a.at(1), params, a.at(4), a.at(3));
  base_of(self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = children,
                                 py::arg("categories") = a.at(2), py::arg("nan_freq") = a.at(3),
                                 py::arg("num_rows") = a.at(4));
}

py::list member_names(py::handle self) {
  py::list names;
  for (py::handle child : self.attr("children")) names.append(child.attr("name"));
  return names;
}

// Fold: the annotation's column stands where its first member stood.
void revert_df_from_children(py::object self, const Bound& a) {
  py::object df = a.at(0);
  py::list names = member_names(self);
  if (py::len(names) == 0) throw py::index_error("list index out of range");
  int64_t col_index = df.attr("columns").attr("get_loc")(names[0]).cast<int64_t>();
  std::vector<Texts> members;
  for (py::handle name : names) {
    members.push_back(core::text_column(pd::column(df, name), py::str(name), /*stringify=*/true));
  }
  size_t n = static_cast<size_t>(pd::length(df));
  Texts folded(n);
  {
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < n; ++i) {
      std::string text;
      bool any = false;
      for (size_t j = 0; j < members.size(); ++j) {
        if (j > 0) text += kSeparator;
        if (members[j][i]) {
          text += *members[j][i];
          any = true;
        } else {
          text += kMissingMember;
        }
      }
      if (any) folded[i] = std::move(text);
    }
  }
  py::object name = self.attr("name");
  df.attr("insert")(col_index, name,
                    pd::series(core::to_numpy_text(folded), name, df.attr("index")));
  pd::drop_columns(df, names);
}

// Unfold: the members stand where the annotation's column stood, in child order.
void convert_df_for_children(py::object self, const Bound& a) {
  py::object df = a.at(0);
  py::object name = self.attr("name");
  int64_t col_index = df.attr("columns").attr("get_loc")(name).cast<int64_t>();
  Texts folded = core::text_column(pd::column(df, name), py::str(name), /*stringify=*/true);
  py::list names = member_names(self);
  size_t m = static_cast<size_t>(py::len(names));
  std::vector<Texts> members(m, Texts(folded.size()));
  {
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < folded.size(); ++i) {
      if (!folded[i]) continue;
      const std::string& text = *folded[i];
      size_t start = 0;
      for (size_t j = 0; j < m && start <= text.size(); ++j) {
        size_t end = text.find(kSeparator, start);
        if (end == std::string::npos || j + 1 == m) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part != kMissingMember) members[j][i] = std::move(part);
        start = end + 1;
      }
    }
  }
  for (size_t j = 0; j < m; ++j) {
    df.attr("insert")(col_index + static_cast<int64_t>(j), names[j],
                      pd::series(core::to_numpy_text(members[j]), names[j], df.attr("index")));
  }
  pd::drop_columns(df, py::list(py::make_tuple(name)));
}

py::object to_dict(py::object self, const Bound&) {
  py::object d = base_of(self).attr("to_dict")();
  core::check_result(d, PyType::Dict);
  d[py::str("labels")] = self.attr("_params");
  if (kind_of(self).locales) d[py::str("locales")] = self.attr("locales");
  return d;
}

py::object from_dict(py::object cls, const Bound& a) {
  core::check_arg(a.at(0), "d", PyType::Dict);
  py::dict d = a.at(0);
  const Kind& k = kind_of(cls);
  py::object stored = d[py::str("labels")];
  py::dict kwargs;
  kwargs["name"] = d[py::str("name")];
  kwargs["children"] = core::lookup_class("orvane.metadata.value.categorical", "String")
                           .attr("children_from_dict")(d);
  kwargs["num_rows"] = d.attr("get")("num_rows");
  kwargs["nan_freq"] = d.attr("get")("nan_freq");
  kwargs["categories"] = d.attr("get")("categories");
  kwargs["labels"] = labels_from_stored(labels_class(k), stored);
  if (k.locales) kwargs["locales"] = d.attr("get")("locales");
  return cls(**kwargs);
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

void define(py::module_& m, py::handle string, const Kind& k) {
  core::ClassBuilder b(m, k.name, {py::reinterpret_borrow<py::object>(string)}, k.doc);
  if (k.locales) {
    b.def("__init__",
          {Param("name"), Param("children", py::none()), Param("categories", py::none()),
           Param("nan_freq", py::none()), Param("num_rows", py::none()),
           Param("labels", py::none()), Param("locales", py::none())},
          init);
  } else {
    b.def("__init__",
          {Param("name"), Param("children", py::none()), Param("categories", py::none()),
           Param("nan_freq", py::none()), Param("num_rows", py::none()),
           Param("labels", py::none())},
          [](py::object self, const Bound& a) { init(self, a); });
  }
  b.def_property("params", [](py::object self) { return self.attr("_params"); })
      .def_property("labels",
                    [](py::object self) {
                      py::dict params = self.attr("_params");
                      return labels_class(kind_of(self))(**params);
                    })
      .def_property("column_keys", [](py::object self) { return member_names(self); })
      .def("convert_df_for_children", {Param("df")}, convert_df_for_children)
      .def("revert_df_from_children", {Param("df")}, revert_df_from_children)
      .def("to_dict", {}, to_dict)
      .def_classmethod("from_dict", {Param("d")}, from_dict);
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
  py::module_ categorical = py::module_::import("orvane.metadata.value.categorical");
  py::module_::import("orvane.config");

  for (const Kind& k : kKinds) define(m, categorical.attr("String"), k);
}

}  // namespace orvane::metadata::value::annotation
