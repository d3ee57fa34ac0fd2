// The check of a restored frame transformer's tree, shared by the tabular and the sequence imports:
// every object of it against the declaration of its class's state, what the library's writer
// leaves in it (the types, sizes and ranges its fit gives, and how its values agree).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/common/model_entries.h"
#include "orvane/common/stored_cycles.h"
#include "orvane/complex/transformer_rows.h"

namespace orvane::complex {

// The name a step of a column's chain carries: the column's, the date parts' sequence's literal
// "date", or the part's own (the column's name and the part's suffix), by which the inverse and the
// imputer find its columns (a renamed part raised a raw KeyError in the imputer).
struct NameRule {
  enum { None, Column, Literal, Part } kind = None;
  py::object want;
};

inline void check_name(const transformer_state::Place& at, const NameRule& rule, py::handle name) {
  if (rule.kind == NameRule::None || rule.want.equal(name)) return;
  if (rule.kind == NameRule::Column) {
    at.refuse("name", py::str("is {}, not the name of its column {}").format(Entry::shown(name), Entry::shown(rule.want)));
  }
  if (rule.kind == NameRule::Part) {
    at.refuse("name", py::str("is {}, not {}, the part it codes").format(Entry::shown(name), Entry::shown(rule.want)));
  }
  at.refuse("name", py::str("is {}, not {}").format(Entry::shown(name), Entry::shown(rule.want)));
}

// The suffixes of a date's parts, in the order its parts' sequence holds them.
constexpr const char* kDateParts[] = {"_hour", "_dow", "_day", "_month"};

// The chain a column's metadata is given by the factory, by the metadata's kind: a date's ends in
// its date transformer, an affine column's in its scaler, another nominal column's in its category
// codes, or it is dropped as constant.  A column described by another kind than its chain was
// built for (its class changed in every copy) gave its values to the wrong inverse, and synthesis
// raised a raw KeyError.
inline void chain_fits_column(const transformer_state::Place& at, py::handle chain, py::handle meta) {
  using transformer_state::class_key;
  py::list steps = py::getattr(chain, "_transformers", py::list());
  if (steps.size() == 0) return;
  const std::string last = class_key(steps[steps.size() - 1]);
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  const bool date = py::isinstance(meta, py::module_::import("orvane.metadata.value.datetime").attr("DateTime"));
  const bool affine = py::isinstance(meta, dovrel.attr("Affine"));
  const bool nominal = py::isinstance(meta, dovrel.attr("Nominal"));
  bool fits = false;
  if (last == "orvane.transformer.child.kettrin.DropConstantColumnTransformer") {
    fits = nominal && steps.size() == 1;
  } else if (date) {
    fits = last == "orvane.transformer.child.date.DateTransformer";
  } else if (affine) {
    fits = last == "orvane.transformer.child.quantile.QuantileTransformer" ||
           last == "orvane.transformer.child.tovric.StandardScaler";
  } else if (nominal) {
    fits = last == "orvane.transformer.child.categorical.CategoricalTransformer";
  }
  if (fits) return;
  at.refuse(py::str("that ends in {}, which no column of the {} metadata it transforms is given")
                .format(py::type::handle_of(steps[steps.size() - 1]).attr("__name__"),
                        py::type::handle_of(meta).attr("__name__")));
}

// A restored frame transformer's tree, each object of it with exactly the state its class's row
// declares (`transformer_state::forms`), none other: a transformer its name and fitted flag, and
// every object the attributes of its row, of the type, size and range its fit leaves and in
// agreement with the rest of it.  A value missing from the object's own state is read from its
// class, whose default is what transformers stored before that state existed read.  An object of
// a class without a row, or with an attribute its row does not declare, is refused: a stored pickle
// may name one allowed class for an object and give it another's state, or values no fit leaves;
// the import then failed on the first method that read it, or synthesis crashed.  Every step of a
// column's chain carries its column's name, and each chain and dtype step agrees with the metadata
// of its column.  A transformer the tree holds twice is refused, another object held twice is
// looked at once, and one that holds itself is refused before the walk.
inline void check_transformer_tree(const Entry& stored, py::handle frame_transformer) {
  using namespace transformer_state;
  common::synthesizer::check_no_cycle(stored, frame_transformer);
  py::module_ base = py::module_::import("orvane.transformer.base");
  py::object transformer = base.attr("Transformer");
  // Each object with its path, whether what holds it was fitted (an estimator's state is its
  // transformer's), the name it must carry, and whether it is a date's parts' sequence.
  struct Todo {
    py::object object;
    std::string path;
    bool fitted;
    NameRule name = {};
    py::object column = {};  // the name of the column whose chain holds it
    bool parts = false;
  };
  std::vector<Todo> todo{{py::reinterpret_borrow<py::object>(frame_transformer), "", true}};
  std::unordered_map<PyObject*, std::string> seen;  // each object and where it was first met
  std::vector<Todo> date_chains;  // read again after the walk
  std::vector<Todo> dtype_steps;  // read again against their columns' metadata
  std::vector<Todo> chains;       // the columns' chains, likewise
  std::vector<Todo> named;        // the steps whose names a rule fixes, read after the walk (an object
                                  // held twice is named as such first)
  std::optional<bool> tree_fitted;  // the frame transformer's flag, met first
  while (!todo.empty()) {
    Todo item = std::move(todo.back());
    todo.pop_back();
    const py::object& t = item.object;
    const std::string& path = item.path;
    Place at{stored, t, path};
    const bool is_transformer = py::isinstance(t, transformer);
    auto [first, fresh] = seen.emplace(t.ptr(), path);
    if (!fresh) {
      // The writer makes every transformer of a tree for one place: one held twice transforms
      // its columns twice.
      if (is_transformer) {
        at.refuse(py::str("that it holds at {} too").format(first->second.empty() ? "its top" : first->second));
      }
      continue;
    }
    py::object state_object = py::getattr(t, "__dict__", py::none());
    if (!PyDict_Check(state_object.ptr())) at.refuse(py::str("that has no state"));
    py::dict state = state_object;
    py::handle cls = py::type::handle_of(t);
    auto form = forms().find(class_key(t));
    if (form == forms().end()) at.refuse(py::str("of a class no stored transformer holds"));
    // The value of `name`: the object's own, else its class's default; refused when neither has one.
    auto read = [&](const char* name, bool required) -> py::object {
      py::object v = value_of(state, name);
      if (!v) v = py::getattr(cls, name, py::object());
      if (!v && required) at.refuse(py::str("that lacks the attribute {!r}").format(name));
      return v;
    };
    bool fitted = item.fitted;
    py::dict values;
    if (is_transformer) {
      py::object name = read("name", true);
      check_field(at, Field{"name", Kind::Text}, name);
      if (item.name.kind != NameRule::None) named.push_back(item);
      py::object flag = read("_fitted", true);
      check_field(at, Field{"_fitted", Kind::Flag}, flag);
      fitted = flag.is(py::bool_(true));
      // A synthesizer's learn fits every transformer of its tree, and one that has not learned has
      // none fitted: a tree of both imported, and synthesis refused it as a model that had not learned.
      if (!tree_fitted) tree_fitted = fitted;
      if (fitted != *tree_fitted) {
        at.refuse("_fitted", py::str(fitted ? "is True, but the frame transformer holding it was never fitted"
                                            : "is False, but the frame transformer holding it was fitted"));
      }
      values["name"] = name;
    }
    const std::string& key = form->first;
    const bool frame = key == "orvane.transformer.lomber.DataFrameTransformer";
    for (const Field& f : form->second.fields) {
      py::object v = read(f.name, !f.optional && !(f.learned && !fitted));
      if (!v) continue;
      values[py::str(f.name)] = v;
      check_field(at, f, v);
      if (f.kind == Kind::Children) {
        if (!PyList_CheckExact(v.ptr())) {
          at.refuse(py::str("whose transformers are {}, not a list").format(Entry::shown(v)));
        }
        py::list children(v);
        if (item.parts && children.size() > std::size(kDateParts)) {
          at.refuse(f.name, py::str("holds {} transformers, more than a date's {} parts").format(children.size(),
                                                                                                std::size(kDateParts)));
        }
        for (size_t i = 0; i < children.size(); ++i) {
          py::object child = children[i];
          std::string where = path + "." + f.name + "[" + std::to_string(i) + "]";
          if (!py::isinstance(child, transformer)) {
            Place{stored, child, where}.refuse(py::str("among its transformers, not a Transformer"));
          }
          Todo next{child, where, true, {}, item.column};
          if (frame) {
            // a column's chain, named by its column (found in the metadata after the walk)
            next.column = py::getattr(child, "name", py::none());
            chains.push_back(next);
          } else if (item.parts) {
            next.name = {NameRule::Part, py::str(item.column) + py::str(kDateParts[i])};
          } else if (item.column) {
            next.name = {NameRule::Column, item.column};
          }
          todo.push_back(std::move(next));
        }
      } else if (f.kind == Kind::MetaChildren && !v.is_none()) {
        for (auto [name, child] : py::dict(v)) {
          todo.push_back({py::reinterpret_borrow<py::object>(child),
                          path + "." + f.name + "[" + std::string(py::repr(name)) + "]", fitted});
        }
      } else if (f.kind == Kind::Child && !v.is_none()) {
        std::string child_key = f.cls;
        const size_t dot = child_key.rfind('.');
        py::object child_cls = py::module_::import(child_key.substr(0, dot).c_str()).attr(child_key.substr(dot + 1).c_str());
        if (!py::isinstance(v, child_cls)) {
          at.refuse(f.name, py::str("is {}, not a {}").format(Entry::shown(v), child_key.substr(dot + 1)));
        }
        Todo next{v, path + "." + f.name, fitted};
        if (key == "orvane.transformer.child.date.DateCategoricalTransformer" && item.column &&
            PyUnicode_Check(item.column.ptr())) {
          // the parts' sequence, and below it each part, by the date's column
          next.name = {NameRule::Literal, py::str("date")};
          next.column = item.column;
          next.parts = true;
        }
        todo.push_back(std::move(next));
      }
    }
    // Nothing but the declared attributes (and a transformer's name and flag) is taken.
    for (auto [name, value] : state) {
      if (values.contains(name) || (is_transformer && py::str("_fitted").equal(name))) continue;
      at.refuse(py::str(name).cast<std::string>().c_str(),
                py::str("is an attribute no {} holds").format(cls.attr("__name__")));
    }
    // The agreement reads whether the transformer was fitted beside its declared values.
    if (is_transformer) values["_fitted"] = py::bool_(fitted);
    if (form->second.agrees) form->second.agrees(at, values);
    if (key == "orvane.transformer.child.date.DateTransformer") date_chains.push_back({t, path, fitted});
    if (key == "orvane.transformer.child.dtype.DTypeTransformer") dtype_steps.push_back({t, path, fitted});
  }
  for (const Todo& step : named) check_name(Place{stored, step.object, step.path}, step.name, step.object.attr("name"));
  for (const Todo& chain : date_chains) dates_in_range(Place{stored, chain.object, chain.path}, chain.object);
  // The frame's metadata, whose children the walk found to be column metadata under texts.
  py::object frame_meta = py::getattr(frame_transformer, "meta", py::none());
  py::object columns = py::getattr(frame_meta, "_children", py::none());
  if (!PyDict_Check(columns.ptr())) return;
  auto meta_of = [&](const Todo& step) -> py::handle {
    PyObject* meta = PyDict_GetItemWithError(columns.ptr(), py::getattr(step.object, "name", py::none()).ptr());
    if (meta == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (meta == nullptr) {
      Place{stored, step.object, step.path}.refuse(
          "name", py::str("is {}, which names none of its columns").format(Entry::shown(step.object.attr("name"))));
    }
    return meta;
  };
  for (const Todo& chain : chains) chain_fits_column(Place{stored, chain.object, chain.path}, chain.object, meta_of(chain));
  for (const Todo& step : dtype_steps) {
    dtype_step_fits_column(Place{stored, step.object, step.path}, step.object, meta_of(step));
  }
}

// `f(name, class, described class)` for each column that the frame metadata `own_meta` and
// `frame_meta` both describe, with the class of each one's metadata of it.
template <class F>
void each_column_described(py::handle own_meta, py::handle frame_meta, F&& f) {
  py::object own = py::getattr(own_meta, "_children", py::none());
  py::object described = py::getattr(frame_meta, "_children", py::none());
  if (!PyDict_Check(own.ptr()) || !PyDict_Check(described.ptr())) return;
  for (auto [name, meta] : py::dict(own)) {
    PyObject* other = PyDict_GetItemWithError(described.ptr(), name.ptr());
    if (other == nullptr) {
      if (PyErr_Occurred()) PyErr_Clear();
      continue;
    }
    f(name, py::type::handle_of(meta), py::type::handle_of(other));
  }
}

// Two restored frame metadata, `own` (of the entry `stored`) and the synthesizer's (`df_meta`): the
// writer makes the transformer and the frame models from that metadata, so a column both describe
// is described by one class in each.  A column's class changed in every copy of the dictionary (the
// transformer's is within its serialised form) imported, and the calls after it read the column as
// the one kind and its transformer gave it back as the other (pandas' raw ParserError in sampling by
// shares).
inline void check_metadata_alike(const Entry& stored, py::handle own_meta, py::handle frame_meta) {
  each_column_described(own_meta, frame_meta, [&](py::handle name, py::handle cls, py::handle described_cls) {
    if (cls.is(described_cls)) return;
    stored.refuse(py::str("describes the column {!r} as {}, but the entry 'df_meta' as {}")
                      .format(name, cls.attr("__name__"), described_cls.attr("__name__")));
  });
}

inline void check_described_alike(const Entry& stored, py::handle frame_transformer, py::handle frame_meta) {
  check_metadata_alike(stored, py::getattr(frame_transformer, "meta", py::none()), frame_meta);
}

// A restored frame model (`frame_model`, of the entry `stored`) against the synthesizer's metadata:
// the writer builds each column model over its column's metadata, or over a more general one a
// model of its own makes (a sequential identifier's texts for a formatted column), so each column's
// class in the frame model is the class `df_meta` gives it or one it is made on.  A class changed in
// the frame models alone imported, the calls after it read the column as the other kind (pandas'
// raw ParserError), and the model's own export was refused at its next import.
inline void check_model_described_alike(const Entry& stored, py::handle frame_model, py::handle frame_meta) {
  py::object own = py::getattr(frame_model, "meta", py::none());
  each_column_described(own, frame_meta, [&](py::handle name, py::handle cls, py::handle described_cls) {
    const int made_on = PyObject_IsSubclass(described_cls.ptr(), cls.ptr());
    if (made_on < 0) throw py::error_already_set();
    if (made_on == 1) return;
    stored.refuse(py::str("describes the column {!r} as {}, but the entry 'df_meta' as {}, which is no kind of {}")
                      .format(name, cls.attr("__name__"), described_cls.attr("__name__"), cls.attr("__name__")));
  });
}

// The columns a restored frame transformer gives against the values the engine learned for them
// (`learned`, the engine's learned values by column): each learned value reads the kind of column
// the factory's chain declared for it, numbers for a continuous value and codes for a categorical
// one (a column of other values reached the network raw, and synthesis failed there).  The engine
// generates codes up to its count, which the transformer's inverse reads back as its categories,
// so the two counts are one.  Before, a stored transformer of fewer categories imported and
// synthesis refused the codes.
inline void check_learned_outputs(const Entry& stored, py::handle frame_transformer, py::handle learned) {
  py::object continuous = py::module_::import("orvane.common.values.continuous").attr("ContinuousValue");
  py::object categorical = py::module_::import("orvane.common.values.categorical").attr("CategoricalValue");
  for (py::handle output : frame_transformer.attr("outputs")) {
    py::object name = output.attr("name");
    if (!learned.attr("__contains__")(name).cast<bool>()) continue;  // the column check names it
    py::object value = learned.attr("__getitem__")(name);
    py::str kind = output.attr("kind");
    const bool numbers = kind.equal(py::str("continuous"));
    const bool codes = kind.equal(py::str("categorical"));
    if ((py::isinstance(value, continuous) && !numbers) || (py::isinstance(value, categorical) && !codes)) {
      stored.refuse(py::str("gives the column {!r} as {}, but the engine learned {} for it")
                        .format(name, numbers ? "numbers" : codes ? "category codes" : "values of no learned kind",
                                py::isinstance(value, continuous) ? "numbers" : "category codes"));
    }
    if (!codes) continue;
    py::object count = py::getattr(value, "num_categories", py::none());
    py::object given = output.attr("num_categories");
    if (count.is_none() || given.is_none() || count.equal(given)) continue;
    stored.refuse(py::str("gives the column {!r} {} category codes, but the engine learned {} for it")
                      .format(name, given, count));
  }
}

}  // namespace orvane::complex
