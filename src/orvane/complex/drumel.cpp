// Multi-table synthesis: `ForeignKey`, a link from a parent table's primary key to a child
// table's foreign key that clusters the parent rows by their latent means, and
// `MultiTableSynthesizer`, one tabular synthesizer per table learned and generated in dependency
// rounds, each foreign key learned as its parent's cluster code and generated as the key of a
// generated parent row of that cluster.  Python-level classes.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "orvane/complex/keys.h"

namespace orvane::complex::drumel {
namespace {


struct Uses {
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  py::object tarsk = core::use("orvane.complex.tarsk", "TarskSynthesizer");
  py::object tarsk_config = core::use("orvane.config", "TarskConfig");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");  // the tables' metadata
  py::object integer = core::use("orvane.metadata.value.continuous", "Integer");
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object whiten = core::use("scipy.cluster.vq", "whiten");
  py::object kmeans = core::use("scipy.cluster.vq", "kmeans");
  py::object vq = core::use("scipy.cluster.vq", "vq");
  py::object deepcopy = core::use("copy", "deepcopy");
  py::module_ numpy = py::module_::import("numpy");
  py::module_ pandas = py::module_::import("pandas");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kCircular = "Encountered circular dependency in foreign keys.";
// What is stored of a multi-table synthesizer is each table's own synthesizer.
constexpr const char* kNotExported =
    "A MultiTableSynthesizer is not stored in model files: each table's own synthesizer is. Export each "
    "TarskSynthesizer of its _synthesizers (by table name) with its export_model.";
constexpr const char* kNotImported =
    "A MultiTableSynthesizer is not stored in model files, so none can be imported: each table's own "
    "synthesizer is. Import each with TarskSynthesizer.import_model.";

// --- ForeignKey ----------------------------------------------------------------------------------

void foreign_key_init(py::object self, const Bound& a) {
  core::check_arg(a["codes"], "codes", PyType::Int);
  self.attr("_pk") = a["pk"];
  self.attr("_fk") = a["fk"];
  py::int_ categories(py::len(a["pk"].attr("categories")));
  self.attr("codes") = categories < a["codes"] ? categories : py::int_(a["codes"]);
  self.attr("catmap") = py::dict();
}

py::object features_array(py::handle features) {
  return uses().numpy.attr("asarray")(features, py::arg("dtype") = "float64");
}

// Codes as Python ints, in row order.
py::list codes_of(py::handle whitened, py::handle book) {
  py::tuple assigned = uses().vq(whitened, book);
  return assigned[0].attr("tolist")();
}

// The spread of the training features is kept with the code book: generated rows are whitened by
// it, so that they are assigned to the centroids in the space those were fitted in.
void cluster(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object features = features_array(a["features"]);
  py::object spread = u.numpy.attr("std")(features, py::arg("axis") = 0);
  spread = u.numpy.attr("where")(spread.attr("__eq__")(0), 1.0, spread);  // as whiten leaves such columns
  py::object whitened = u.whiten(features);
  py::tuple fitted = u.kmeans(whitened, self.attr("codes"));
  self.attr("_book") = fitted[0];
  self.attr("_spread") = spread;
  py::list codes = codes_of(whitened, fitted[0]);
  py::list labels = pd::is_series(a["labels"]) ? py::list(a["labels"].attr("tolist")()) : py::list(a["labels"]);
  py::dict map;
  for (size_t i = 0; i < std::min(codes.size(), labels.size()); ++i) map[labels[i]] = codes[i];
  self.attr("map") = map;
}

void learn_catmap(py::object self, const Bound& a) {
  py::dict catmap;
  self.attr("catmap") = catmap;
  py::object book = self.attr("_book");
  py::object whitened = features_array(a["features"]) / self.attr("_spread");
  py::list codes = codes_of(whitened, book);
  py::list labels = pd::is_series(a["labels"]) ? py::list(a["labels"].attr("tolist")()) : py::list(a["labels"]);
  for (size_t i = 0; i < std::min(codes.size(), labels.size()); ++i) {
    py::object code = codes[i];
    if (!catmap.contains(code)) catmap[code] = py::list();
    catmap[code].attr("append")(labels[i]);
  }
}

py::str foreign_key_repr(py::object self) {
  return py::str("ForeignKey({}<->{})").format(self.attr("primary_key"), self.attr("foreign_key"));
}

// --- construction --------------------------------------------------------------------------------

// The foreign key learned as its parent's cluster code: integer codes 0 .. codes-1, never missing.
py::object clustered_key(py::handle link) {
  const Uses& u = uses();
  py::object name = link.attr("foreign_key");
  py::object steps = u.numpy.attr("array")(py::make_tuple(0, 1), py::arg("dtype") = "int64");
  py::object unit = u.integer(py::str("diff_{}").format(name), py::arg("categories") = steps);
  py::object codes = u.numpy.attr("arange")(link.attr("codes"), py::arg("dtype") = "int64");
  return u.integer(name, py::arg("categories") = codes, py::arg("unit_meta") = unit, py::arg("nan_freq") = 0.0);
}

// The models of one table: a copy of each override named like one of its columns (a model is
// fitted by the synthesizer holding it, so two tables never share one), and a histogram of the
// cluster codes for each foreign key no override names, so that the codes are learned and drawn
// as the categories they are.
py::list table_models(py::handle meta, py::handle overrides) {
  const Uses& u = uses();
  py::list models;
  py::set named;
  for (py::handle model : overrides) {
    py::object name = model.attr("name");
    if (!meta.attr("__contains__")(name).cast<bool>()) continue;
    models.append(u.deepcopy(model));
    named.add(name);
  }
  for (py::handle link : meta.attr("foreign_keys")) {
    py::object name = link.attr("foreign_key");
    if (named.contains(name)) continue;
    models.append(u.histogram(py::arg("meta") = py::object(meta[name])));
    named.add(name);
  }
  return models;
}

py::tuple dependency_rounds(const py::list& names, const py::dict& dependencies) {
  py::list order, unsorted;
  for (py::handle name : names) {
    if (dependencies.contains(name)) unsorted.append(name);
    else order.append(name);
  }
  py::list rounds;
  rounds.append(py::list(order.attr("copy")()));
  while (!unsorted.empty()) {
    py::list move, rest;
    for (py::handle name : unsorted) {
      bool ready = true;
      for (py::handle parent : dependencies[name]) ready = ready && order.contains(parent);
      (ready ? move : rest).append(name);
    }
    if (move.empty()) core::raise_value_error(kCircular);
    rounds.append(move);
    for (py::handle name : move) order.append(name);
    unsorted = rest;
  }
  return py::make_tuple(order, rounds);
}

void multi_init(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["df_metas"], "df_metas", PyType::Dict);
  core::check_arg(a["foreign_keys"], "foreign_keys", PyType::List);
  core::check_arg(a["type_overrides"], "type_overrides", PyType::List, /*none_ok=*/true);
  py::object config = a["config"].is_none() ? u.tarsk_config() : a["config"];
  py::object overrides = a["type_overrides"].is_none() ? py::list() : a["type_overrides"];
  py::dict dependencies;
  self.attr("dependencies") = dependencies;
  self.attr("foreign_keys") = a["foreign_keys"];
  py::dict copies;
  for (auto item : py::reinterpret_borrow<py::dict>(a["df_metas"])) {
    py::object copy = item.second.attr("copy")();
    copy.attr("primary_keys") = py::list();
    copy.attr("foreign_keys") = py::list();
    for (py::handle child : copy.attr("children")) child.attr("df_name") = item.first;
    copies[item.first] = copy;
  }
  self.attr("df_metas") = copies;
  for (py::handle link : a["foreign_keys"]) {
    py::object parent = link.attr("primary_meta").attr("df_name");
    py::object child = link.attr("foreign_meta").attr("df_name");
    if (!copies.contains(parent)) core::raise_key_error(parent);
    if (!copies.contains(child)) core::raise_key_error(child);
    copies[parent].attr("primary_keys").attr("append")(link);
    copies[child].attr("foreign_keys").attr("append")(link);
    if (!dependencies.contains(child)) dependencies[child] = py::list();
    py::list parents = dependencies[child];
    if (!parents.contains(parent)) parents.append(parent);
    copies[child].attr("__setitem__")(link.attr("foreign_key"), clustered_key(link));
  }
  py::dict synthesizers;
  py::list names;
  for (auto item : copies) {
    py::list models = table_models(item.second, overrides);
    synthesizers[item.first] = u.tarsk(item.second, py::arg("type_overrides") = models, py::arg("config") = config);
    names.append(item.first);
  }
  self.attr("_synthesizers") = synthesizers;
  py::tuple placed = dependency_rounds(names, dependencies);
  self.attr("order") = placed[0];
  self.attr("rounds") = placed[1];
}

// --- learning and synthesis ----------------------------------------------------------------------

// The latent means of a table's rows: the first latent_size columns of its synthesizer's encoding.
// A synthesizer that samples every column on its own encodes no rows at all: its rows carry no
// latent information, and all take the same features (one cluster).
py::object latent_means(py::handle synthesizer, py::handle df) {
  py::object encoded = synthesizer.attr("_encode")(df);
  py::object size = synthesizer.attr("config").attr("latent_size");
  if (pd::length(encoded) != pd::length(df)) {
    return uses().numpy.attr("zeros")(py::make_tuple(pd::length(df), size));
  }
  return encoded.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::slice(py::none(), size, py::none()))]
      .attr("to_numpy")();
}

// Every link is checked before any table learns: a foreign key that can never equal its parent's
// keys would be learned as missing codes and leave every generated child without a parent.
void check_links(py::handle links, const py::dict& frames) {
  for (py::handle link : links) {
    py::object parent = link.attr("primary_meta").attr("df_name"), child = link.attr("foreign_meta").attr("df_name");
    if (!frames.contains(parent) || !frames.contains(child)) continue;
    py::object pk = link.attr("primary_key"), fk = link.attr("foreign_key");
    py::object parent_df = frames[parent], child_df = frames[child];
    if (!pd::has_column(parent_df, pk) || !pd::has_column(child_df, fk)) continue;
    keys::check_comparable(parent_df[pk], pk, child_df[fk], fk);
  }
}

void multi_learn(py::object self, const Bound& a) {
  core::check_arg(a["dfs"], "dfs", PyType::Dict);
  py::object iterations = a["num_iterations"];
  core::check_arg(iterations, "num_iterations", PyType::Int, /*none_ok=*/true);
  py::dict frames;
  for (auto item : py::reinterpret_borrow<py::dict>(a["dfs"])) frames[item.first] = item.second;
  check_links(self.attr("foreign_keys"), frames);
  py::dict metas = self.attr("df_metas"), synthesizers = self.attr("_synthesizers");
  // The dtypes of the real primary keys, table by table: generated keys are given back in them.
  py::dict key_dtypes;
  self.attr("_key_dtypes") = key_dtypes;
  for (py::handle round : self.attr("rounds")) {
    for (py::handle table : round) {
      if (!frames.contains(table)) core::raise_key_error(table);
      py::object meta = metas[table], synthesizer = synthesizers[table];
      py::list links = meta.attr("foreign_keys");
      if (!links.empty()) {
        py::object df = pd::copy(frames[table], /*deep=*/true);
        for (py::handle link : links) {
          py::object key = link.attr("foreign_key");
          df.attr("__setitem__")(key, df[key].attr("map")(link.attr("map")));
        }
        frames[table] = df;
      }
      py::object df = frames[table];
      synthesizer.attr("learn")(df, py::arg("num_iterations") = iterations);
      py::dict dtypes;
      for (py::handle link : meta.attr("primary_keys")) {
        py::object key = link.attr("primary_key");
        link.attr("cluster")(latent_means(synthesizer, df), df[key]);
        dtypes[key] = df[key].attr("dtype");
      }
      if (!dtypes.empty()) key_dtypes[table] = dtypes;
    }
  }
}

// Each row's cluster code turned into a position among the generated parent keys of that cluster
// (`pool`, in catmap order), drawn uniformly (one draw per row from NumPy's global generator);
// -1 where the code names no cluster the generated parents fill.
std::vector<int64_t> parent_picks(py::handle link, py::handle codes_column, py::list& pool) {
  const Uses& u = uses();
  py::dict catmap = link.attr("catmap");
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> span;  // code -> (first key, count)
  for (auto item : catmap) {
    const auto code = py::int_(py::reinterpret_borrow<py::object>(item.first)).cast<int64_t>();
    py::list members = py::reinterpret_borrow<py::list>(item.second);
    span[code] = {static_cast<int64_t>(pool.size()), static_cast<int64_t>(members.size())};
    for (py::handle key : members) pool.append(key);
  }
  py::array codes = u.numpy.attr("ascontiguousarray")(
      codes_column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan()));
  auto* c = static_cast<const double*>(codes.data());
  const auto n = static_cast<size_t>(codes.size());
  std::vector<int64_t> picked(n, -1);
  std::vector<size_t> rows;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(c[i]) && std::trunc(c[i]) == c[i] && span.count(static_cast<int64_t>(c[i]))) rows.push_back(i);
  }
  py::array_t<double> draws = u.numpy.attr("random").attr("random_sample")(rows.size());
  auto* d = draws.data();
  for (size_t j = 0; j < rows.size(); ++j) {
    const auto [first, count] = span[static_cast<int64_t>(c[rows[j]])];
    picked[rows[j]] = first + std::min<int64_t>(count - 1, static_cast<int64_t>(d[j] * static_cast<double>(count)));
  }
  return picked;
}

// The keys of `pool` (drawn from a link's catmap) as an array of the dtype of the generated parent
// keys, which are the real keys' dtype: the child's column is then its parent's keys as they are,
// and no conversion of the child's frame touches its other columns.
py::object key_pool(py::handle link, const py::list& pool, const py::dict& made) {
  py::object parent = made[link.attr("primary_meta").attr("df_name")];
  py::object dtype = parent[link.attr("primary_key")].attr("dtype");
  return uses().pandas.attr("array")(pool, py::arg("dtype") = dtype);
}

// A parent's generated keys are made unique, in the dtype of the real keys (`dtypes`, by column;
// none known for a synthesizer learned before they were kept), before any child draws from them.
void unique_primary_keys(py::object df, py::handle meta, py::handle dtypes) {
  for (py::handle link : meta.attr("primary_keys")) {
    py::object key = link.attr("primary_key");
    py::object meta = link.attr("primary_meta");
    df.attr("__setitem__")(key, keys::unique_generated_keys(df[key], meta, dtypes.attr("get")(key)));
  }
}

// Child rows whose cluster code no generated parent row has are dropped; the caller is told how
// many, per link, and what leaves fewer clusters empty.
void warn_dropped(py::handle table, const py::list& links, const std::vector<std::vector<int64_t>>& picks,
                  const py::dict& made) {
  const size_t rows = picks.empty() ? 0 : picks[0].size();
  size_t dropped = 0;
  for (size_t i = 0; i < rows; ++i) {
    bool orphan = false;
    for (const auto& p : picks) orphan = orphan || p[i] < 0;
    dropped += orphan ? 1 : 0;
  }
  std::string per_link;
  for (size_t j = 0; j < picks.size(); ++j) {
    const auto lost = std::count_if(picks[j].begin(), picks[j].end(), [](int64_t p) { return p < 0; });
    if (lost == 0) continue;
    py::handle link = links[j];
    py::object parent = link.attr("primary_meta").attr("df_name");
    per_link += py::str("{}{} rows by the foreign key {} (ForeignKey({}, ..., codes={}) over the {} generated rows of "
                        "table {})")
                    .format(per_link.empty() ? "" : "; ", lost, core::repr_cut(link.attr("foreign_key")),
                            core::repr_cut(link.attr("primary_key")), link.attr("codes"), pd::length(made[parent]),
                            core::repr_cut(parent))
                    .cast<std::string>();
  }
  core::warn(py::str("MultiTableSynthesizer dropped {} of the {} rows generated for table {}: the parent cluster "
                     "drawn for each of them holds no generated parent row, so it has no parent key to take. {}. "
                     "With fewer clusters than parent rows, fewer clusters are left empty: give the link fewer codes "
                     "(ForeignKey(..., codes=...)), or generate more parent rows.")
                 .format(dropped, rows, core::repr_cut(table), per_link)
                 .cast<std::string>());
}

// A table's own foreign keys are resolved, and its rows without a parent dropped, before it
// serves as a parent itself: no row of the next generation may point at a dropped row.
py::object multi_synthesize(py::object self, const Bound& a) {
  core::check_arg(a["num_rows"], "num_rows", PyType::Dict);
  py::dict counts = a["num_rows"];
  py::dict metas = self.attr("df_metas"), synthesizers = self.attr("_synthesizers");
  py::object key_dtypes = py::getattr(self, "_key_dtypes", py::dict());
  py::dict made;
  for (py::handle round : self.attr("rounds")) {
    for (py::handle table : round) {
      if (!counts.contains(table)) core::raise_key_error(table);
      py::object meta = metas[table], synthesizer = synthesizers[table];
      py::object df = synthesizer.attr("synthesize")(counts[table], py::arg("produce_nans") = a["produce_nans"]);
      unique_primary_keys(df, meta, key_dtypes.attr("get")(table, py::dict()));
      py::object coded = df, resolved = df;
      py::list links = meta.attr("foreign_keys");
      if (!links.empty()) {
        std::vector<std::vector<int64_t>> picks;
        std::vector<py::object> pools;
        std::vector<uint8_t> found(static_cast<size_t>(pd::length(df)), 1);
        for (py::handle link : links) {
          py::list pool;
          picks.push_back(parent_picks(link, df[link.attr("foreign_key")], pool));
          for (size_t i = 0; i < found.size(); ++i) found[i] = found[i] && picks.back()[i] >= 0;
          pools.push_back(key_pool(link, pool, made));
        }
        std::vector<int64_t> kept;
        for (size_t i = 0; i < found.size(); ++i) {
          if (found[i]) kept.push_back(static_cast<int64_t>(i));
        }
        if (kept.size() < found.size()) warn_dropped(table, links, picks, made);
        py::array_t<int64_t> rows(static_cast<py::ssize_t>(kept.size()), kept.data());
        coded = df.attr("take")(rows);
        resolved = coded.attr("reset_index")(py::arg("drop") = true);
        for (size_t j = 0; j < picks.size(); ++j) {
          std::vector<int64_t> at;
          at.reserve(kept.size());
          for (int64_t i : kept) at.push_back(picks[j][i]);
          py::array_t<int64_t> positions(static_cast<py::ssize_t>(at.size()), at.data());
          resolved.attr("__setitem__")(links[j].attr("foreign_key"), pools[j].attr("take")(positions));
        }
      }
      for (py::handle link : meta.attr("primary_keys")) {
        link.attr("learn_catmap")(latent_means(synthesizer, coded), resolved[link.attr("primary_key")]);
      }
      made[table] = resolved;
    }
  }
  py::dict out;
  for (auto item : metas) out[item.first] = made[item.first];
  return out;
}

}  // namespace

PYBIND11_MODULE(drumel, m) {
  const Uses& u = uses();

  core::ClassBuilder key(m, "ForeignKey", {},
                         "A link from a parent table's primary key to a child table's foreign key, "
                         "carried as the cluster code of the parent rows.");
  key.def("__init__", {Param("pk"), Param("fk"), Param("codes", py::int_(50))}, foreign_key_init)
      .def_property("primary_key", [](py::object self) { return self.attr("_pk").attr("name"); })
      .def_property("primary_meta", [](py::object self) { return self.attr("_pk"); })
      .def_property("foreign_key", [](py::object self) { return self.attr("_fk").attr("name"); })
      .def_property("foreign_meta", [](py::object self) { return self.attr("_fk"); })
      .def("cluster", {Param("features"), Param("labels")}, cluster,
           "Clusters the parent rows' features, giving each parent its cluster code.")
      .def("learn_catmap", {Param("features"), Param("labels")}, learn_catmap,
           "Learns the map from the parents' cluster codes to their keys.")
      .def_raw("__repr__", foreign_key_repr);
  key.finish();

  core::ClassBuilder multi(m, "MultiTableSynthesizer", {u.synthesizer},
                           "Synthesizes tables linked by foreign keys: one tabular synthesizer per "
                           "table, parents learned and generated before their children.");
  multi.def("__init__",
            {Param("df_metas"), Param("foreign_keys"), Param("type_overrides", py::none()), Param("config", py::none())},
            multi_init)
      .def("learn", {Param("dfs"), Param("num_iterations", py::none())}, multi_learn,
           "Learns the linked tables, each with its own synthesizer, parents before children.")
      .def("synthesize", {Param("num_rows"), Param("produce_nans", py::bool_(true))}, multi_synthesize,
           "Synthesizes the linked tables, with the keys linking the synthetic tables.")
      .def("export_model",
           {Param("fp"), Param("title", py::none()), Param("description", py::none()), Param("author", py::none())},
           [](py::object, const Bound&) { core::raise_not_implemented(kNotExported); })
      .def_classmethod("import_model", {Param("fp")},
                       [](py::object, const Bound&) { core::raise_not_implemented(kNotImported); });
  multi.finish();
}

}  // namespace orvane::complex::drumel
