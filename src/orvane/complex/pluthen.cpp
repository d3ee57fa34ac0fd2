// The two-table synthesizer, `TwoTableSynthesizer`: a parent table learned with each row's count
// of child rows, its child table learned without the foreign key, and generated children linked
// to generated parents as many per parent as its generated count.  A Python-level class, with the
// two module functions that count the children and join the counts onto the parents.
#include <pybind11/numpy.h>

#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/common/synthesizer.h"
#include "orvane/complex/keys.h"

namespace orvane::complex::pluthen {
namespace {


struct Uses {
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  py::object tarsk = core::use("orvane.complex.tarsk", "TarskSynthesizer");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");  // the tables' metadata
  py::object extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object callback = core::use("orvane.common.callbacks", "Callback");  // the type of training callbacks
  py::module_ numpy = py::module_::import("numpy");
  py::module_ pandas = py::module_::import("pandas");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kCount = "fk_count";
constexpr const char* kNotAColumn = "{} is not a valid column name.";
constexpr const char* kOneLink =
    "relation must map the parent key to the child's foreign-key column in exactly one entry, got {!r}";
constexpr const char* kTwoOf = "{} must hold two items, the parent table's first and the child table's second, got {}";
// What is stored of a two-table synthesizer is each table's own synthesizer.
constexpr const char* kNotExported =
    "A TwoTableSynthesizer is not stored in model files: each table's own synthesizer is. Export each "
    "TarskSynthesizer of its _synthesizers (the parent's first, the child's second) with its export_model.";
constexpr const char* kNotImported =
    "A TwoTableSynthesizer is not stored in model files, so none can be imported: each table's own "
    "synthesizer is. Import each with TarskSynthesizer.import_model.";
constexpr const char* kRepeatedKeys =
    "The parent key column {!r} holds repeated values (among them {!r}): each parent row needs a key of its own.";

void check_pair(py::handle value, const char* name) {
  if (py::len(value) != 2) core::raise(PyExc_ValueError, py::str(kTwoOf).format(name, py::len(value)));
}

// --- relation frames -----------------------------------------------------------------------------

py::object get_foreign_key_count(const Bound& a) {
  core::check_arg(a["key"], "key", PyType::Str);
  py::object counts = a["df"][a["key"]].attr("value_counts")();
  counts.attr("name") = kCount;
  return counts;
}

py::object join_foreign_key_count(const Bound& a) {
  core::check_arg(a["key"], "key", PyType::Str);
  py::object fk_count = a["fk_count"];
  py::object joined = a["df"].attr("set_index")(a["key"]).attr("join")(fk_count, py::arg("how") = "left");
  py::object name = fk_count.attr("name");
  joined.attr("__setitem__")(name, joined[name].attr("fillna")(0).attr("astype")("int64"));
  return joined.attr("reset_index")();
}

// Keys are checked before anything is counted: repeated parent keys would hand one child row to
// several parents, and keys of kinds that never compare equal would leave every count at zero.
void check_keys(py::handle parent, py::handle pk, py::handle child, py::handle fk) {
  py::object keys = parent[pk];
  py::object repeated = keys[keys.attr("duplicated")()];
  if (py::len(repeated) > 0) core::raise(PyExc_ValueError, py::str(kRepeatedKeys).format(pk, repeated.attr("iloc")[py::int_(0)]));
  keys::check_comparable(keys, pk, child[fk], fk);
}

py::tuple build_relation(py::object self, const Bound& a) {
  py::object df = a["df"];
  core::check_arg(df, "df", PyType::Tuple);
  check_pair(df, "df");
  py::object parent = df[py::int_(0)], child = df[py::int_(1)];
  py::object pk = self.attr("keys")[py::int_(0)];
  py::object fk = self.attr("relation")[pk];
  check_keys(parent, pk, child, fk);
  py::module_ m = py::module_::import("orvane.complex.pluthen");
  py::object counts = m.attr("_get_foreign_key_count")(child, fk);
  py::object parent_relation = m.attr("_join_foreign_key_count")(parent, pk, counts);
  py::list drop;
  drop.append(fk);
  return py::make_tuple(parent_relation, child.attr("drop")(py::arg("columns") = drop));
}

// --- construction --------------------------------------------------------------------------------

void two_init(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object metas = a["df_metas"], keys = a["keys"], relation = a["relation"];
  core::check_arg(metas, "df_metas", PyType::Tuple);
  core::check_arg(keys, "keys", PyType::Tuple);
  core::check_arg(relation, "relation", PyType::Dict, /*none_ok=*/true);
  check_pair(metas, "df_metas");
  check_pair(keys, "keys");
  self.attr("df_metas") = metas;
  self.attr("keys") = keys;
  if (relation.is_none()) {
    py::dict own;
    own[keys[py::int_(0)]] = keys[py::int_(0)];
    relation = own;
  }
  self.attr("relation") = relation;
  if (py::len(relation) != 1) core::raise(PyExc_ValueError, py::str(kOneLink).format(relation));
  py::tuple link = py::list(relation.attr("items")())[0];
  for (size_t side = 0; side < 2; ++side) {
    py::object meta = metas[py::int_(side)], key = keys[py::int_(side)];
    for (py::object name : {py::object(link[side]), key}) {
      if (name.ptr() == key.ptr() && key.is_none()) continue;
      if (!meta.attr("__contains__")(name).cast<bool>()) core::raise(PyExc_ValueError, py::str(kNotAColumn).format(name));
    }
  }
  py::list synthesizers;
  for (py::handle meta : metas) synthesizers.append(u.tarsk(meta));
  self.attr("_synthesizers") = synthesizers;
}

py::str two_repr(py::object self) {
  return py::str("TwoTableSynthesizer(df_metas={!r}, keys={!r}, relation={!r})")
      .format(self.attr("df_metas"), self.attr("keys"), self.attr("relation"));
}

// --- learning and synthesis ----------------------------------------------------------------------

void two_learn(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["df_train"], "df_train", PyType::Tuple);
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  // The tables' own learns would refuse them too, but only once the parent's engine was rebuilt.
  common::synthesizer::check_callbacks(a["callbacks"]);
  py::tuple frames = self.attr("_build_relation")(a["df_train"]);
  py::object counts = frames[0][kCount];
  self.attr("_max_fk_count") = py::int_(py::len(counts) > 0 ? py::int_(counts.attr("max")()) : py::int_(0));
  self.attr("_child_template") = frames[1].attr("iloc")[py::slice(0, 0, 1)];
  // The parent relation frame holds its keys as they come out of an index (int8 as int64, say):
  // generated keys are given back in the dtype of the real ones.
  self.attr("_parent_key_dtype") = a["df_train"][py::int_(0)][self.attr("keys")[py::int_(0)]].attr("dtype");
  py::list synthesizers = self.attr("_synthesizers");
  for (size_t i = 0; i < 2; ++i) {
    py::object synthesizer = synthesizers[i];
    py::object meta = u.extractor.attr("extract")(frames[i]);
    synthesizer.attr("_init_engine")(meta, py::arg("type_overrides") = synthesizer.attr("type_overrides"));
    synthesizer.attr("learn")(frames[i], py::arg("num_iterations") = a["num_iterations"],
                              py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
  }
}

// Generated counts become numbers of rows: missing ones none, fractions rounded, and none below
// zero or above the most children a training parent had.
py::object child_counts(py::object self, py::handle counts) {
  const Uses& u = uses();
  py::object values = counts.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
  values = u.numpy.attr("nan_to_num")(u.numpy.attr("rint")(values), py::arg("nan") = 0.0);
  py::object top = py::getattr(self, "_max_fk_count", py::none());
  values = u.numpy.attr("clip")(values, 0, top.is_none() ? py::object(u.numpy.attr("inf")) : top);
  return values.attr("astype")("int64");
}

// The metadata of the key column, or None where the synthesizer has none of it.
py::object key_meta(py::handle synthesizer, py::handle key) {
  try {
    return synthesizer.attr("df_meta")[key];
  } catch (py::error_already_set&) {
    return py::none();
  }
}

// All children are generated in one call and handed out in parent order: rows are independent,
// so the distribution is that of one call per parent.
py::tuple two_synthesize(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["num_rows"], "num_rows", PyType::Int);
  py::list synthesizers = self.attr("_synthesizers");
  py::object parent_synth = synthesizers[0], child_synth = synthesizers[1];
  py::object pk = self.attr("keys")[py::int_(0)], child_key = self.attr("keys")[py::int_(1)];
  py::object fk = self.attr("relation")[pk];
  py::object parent = parent_synth.attr("synthesize")(a["num_rows"], py::arg("produce_nans") = a["produce_nans"]);
  py::object template_ = self.attr("_child_template");
  parent.attr("__setitem__")(pk, keys::unique_generated_keys(parent[pk], key_meta(parent_synth, pk),
                                                             py::getattr(self, "_parent_key_dtype", py::none())));
  // The foreign keys are the parent keys, repeated by their array, which keeps any dtype (NumPy,
  // string, categorical).
  py::object keys_column = parent[pk].attr("array");
  py::object counts = child_counts(self, parent.attr("pop")(kCount));
  const auto total = py::int_(counts.attr("sum")()).cast<int64_t>();
  py::object child;
  if (total == 0) {
    child = template_.attr("copy")();
    child.attr("__setitem__")(fk, keys_column[py::slice(0, 0, 1)]);
    return py::make_tuple(parent, child);
  }
  child = child_synth.attr("synthesize")(py::int_(total), py::arg("produce_nans") = a["produce_nans"]);
  py::object positions = u.pandas.attr("RangeIndex")(total);
  if (!child.attr("index").attr("equals")(positions).cast<bool>()) child.attr("index") = positions;
  child.attr("__setitem__")(fk, keys_column.attr("repeat")(counts));
  if (!child_key.is_none()) {
    py::object model = child_synth.attr("_df_model_shallow")[child_key];
    py::object drawn = model.attr("sample")(pd::length(child))[child_key];
    py::object dtype = pd::has_column(template_, child_key) ? py::object(template_[child_key].attr("dtype")) : py::none();
    child.attr("__setitem__")(child_key, keys::unique_generated_keys(drawn, key_meta(child_synth, child_key), dtype));
  }
  return py::make_tuple(parent, child);
}

}  // namespace

PYBIND11_MODULE(pluthen, m) {
  const Uses& u = uses();

  core::ClassBuilder b(
      m, "TwoTableSynthesizer", {u.synthesizer},
      "Synthesizes two tables in a one-to-one or one-to-many relationship, linked by a single "
      "primary and foreign key, keeping referential integrity and the distribution of the number "
      "of child rows per parent.  Each row of the first table is a unique entity without "
      "duplicates; the second table refers to it through a foreign key that matches the first's "
      "primary key.  A second table without a primary key is given as None in the second place of "
      "`keys`.  Training callbacks are orvane.common.callbacks.Callback objects.");
  b.def("__init__", {Param("df_metas"), Param("keys"), Param("relation", py::none())}, two_init)
      .def_raw("__repr__", two_repr)
      .def("_build_relation", {Param("df")}, build_relation)
      .def("learn",
           {Param("df_train"), Param("num_iterations", py::none()), Param("callbacks", py::none()),
            Param("verbose", py::int_(1))},
           two_learn, "Learns the two tables and the number of child rows per parent.")
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none())},
           two_synthesize, "Synthesizes the two tables, the child rows referring to generated parent keys.")
      .def("export_model",
           {Param("fp"), Param("title", py::none()), Param("description", py::none()), Param("author", py::none())},
           [](py::object, const Bound&) { core::raise_not_implemented(kNotExported); })
      .def_classmethod("import_model", {Param("fp")},
                       [](py::object, const Bound&) { core::raise_not_implemented(kNotImported); });
  py::object cls = b.finish();
  // The aliases are the very operations.
  cls.attr("fit") = cls.attr("__dict__")["learn"];
  cls.attr("sample") = cls.attr("__dict__")["synthesize"];

  m.def("_get_foreign_key_count", [](py::args args, py::kwargs kwargs) {
    static const core::Signature sig("_get_foreign_key_count", {Param("df"), Param("key")}, /*is_method=*/false);
    return get_foreign_key_count(sig.bind(args, kwargs));
  });
  m.def("_join_foreign_key_count", [](py::args args, py::kwargs kwargs) {
    static const core::Signature sig("_join_foreign_key_count", {Param("df"), Param("key"), Param("fk_count")},
                                     /*is_method=*/false);
    return join_foreign_key_count(sig.bind(args, kwargs));
  });
}

}  // namespace orvane::complex::pluthen
