// The association of categorical columns: the 0/1 mask of the value combinations (optionally
// joined by missing-value indicators) that occurred together in a frame.  A Python-level class;
// the frame metadata it learns from is used through its mapping and `unfold` only, so this module
// loads no metadata module.  The rows are counted natively in one pass, without the GIL.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/args.h"
#include "core/bridge.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/indicator.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::metadata::rules::association {
namespace {

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object overlap = core::use("orvane.metadata.rules.exceptions", "AssociatedRuleOverlap");
  py::object defaultdict = core::use("collections", "defaultdict");
  py::object int_type = core::use("builtins", "int");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The module itself, whose functions the class calls by attribute, so that a replaced one is
// honoured.
struct Own {
  py::object module;
};
Own& own() { return core::held<Own>(); }

// The cells a mask may hold: joint sampling refuses a larger one, so learning it would only
// allocate a mask that can never be used.
constexpr int64_t kMaxMaskCells = int64_t(1) << 24;

constexpr const char* kNanOverlap =
    "Cannot associated a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also "
    "associated";
// Texts that name columns are made as Python strings, so that a name UTF-8 cannot carry stays
// as it is.
constexpr const char* kRepeated = "Column {} occurs in more than one association which is currently not supported";
constexpr const char* kNoNans =
    "The following columns have no NaNs so no nan_association rules are being applied to them: ";

[[noreturn]] void raise_overlap(py::handle message) { core::raise(uses().overlap, message); }

std::string list_text(py::handle names) { return py::str(names).cast<std::string>(); }

// --- construction, text form, dictionary form ---------------------------------------------------

void association_init(py::object self, const Bound& a) {
  core::check_arg(a["associations"], "associations", PyType::List, /*none_ok=*/true);
  core::check_arg(a["nan_associations"], "nan_associations", PyType::List, /*none_ok=*/true);
  py::list associations = a["associations"].is_none() ? py::list() : py::list(a["associations"]);
  py::list nan_associations =
      a["nan_associations"].is_none() ? py::list() : py::list(a["nan_associations"]);
  for (py::handle name : associations) {
    if (nan_associations.contains(name)) raise_overlap(py::str(kNanOverlap));
  }
  self.attr("associations") = associations;
  self.attr("nan_associations") = nan_associations;
  self.attr("binding_mask") = a["binding_mask"];
}

py::str association_repr(py::object self) {
  return py::str("Association(associations={}, nan_associations={})")
      .format(self.attr("associations"), self.attr("nan_associations"));
}

py::object association_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["associations"] = self.attr("associations");
  d["nan_associations"] = self.attr("nan_associations");
  py::object mask = self.attr("binding_mask");
  d["binding_mask"] = mask.is_none() ? py::none() : pd::numpy().attr("asarray")(mask).attr("tolist")();
  return d;
}

py::object association_from_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
  if (!d.contains("binding_mask")) core::raise_key_error(py::str("binding_mask"));
  py::object stored = d["binding_mask"];
  py::object mask = stored.is_none()
                        ? py::object(py::none())
                        : pd::numpy().attr("array")(stored, py::arg("dtype") = "int64");
  return cls(py::arg("associations") = d.attr("get")("associations"),
             py::arg("nan_associations") = d.attr("get")("nan_associations"),
             py::arg("binding_mask") = mask);
}

// --- rule-set check ----------------------------------------------------------------------------

// The first name of `gathered` that occurs in it more than once, or None.
py::object first_repeated(const py::list& gathered) {
  py::dict counts;
  for (py::handle name : gathered) {
    py::object seen = counts.attr("get")(name, 0);
    counts[name] = seen + py::int_(1);
  }
  for (py::handle name : gathered) {
    if (counts[name].cast<int64_t>() > 1) return py::reinterpret_borrow<py::object>(name);
  }
  return py::none();
}

void validate_association_rules(const Bound& a) {
  core::check_arg(a["association_rules"], "association_rules", PyType::List);
  for (const char* field : {"associations", "nan_associations"}) {
    py::list gathered;
    for (py::handle rule : a["association_rules"]) {
      for (py::handle name : rule.attr(field)) gathered.append(name);
    }
    py::object repeated = first_repeated(gathered);
    if (!repeated.is_none()) raise_overlap(py::str(kRepeated).format(repeated));
  }
}

// name -> {category: 1-based position}; any other value (a missing one included) maps to 0.
py::dict create_categories_to_idx(const Bound& a) {
  core::check_arg(a["association_metas"], "association_metas", PyType::List);
  py::dict out;
  for (py::handle meta : a["association_metas"]) {
    py::object positions = uses().defaultdict(uses().int_type);
    int64_t k = 1;
    for (py::handle category : meta.attr("categories")) positions[category] = py::int_(k++);
    out[meta.attr("name")] = positions;
  }
  return out;
}

// --- learning the mask ---------------------------------------------------------------------------

// The codes of one association column: where each value stands in the category mapping (the
// mapping's own positions), looked up by pandas' hash tables over the whole column.
struct CodedColumn {
  core::Column<int64_t> hit;   // position among the mapping's keys, -1 when absent
  std::vector<int64_t> codes;  // the mapping's value for each key
  int64_t size = 0;            // entries on the mask's axis: the number of categories
};

CodedColumn code_column(py::handle values, py::handle mapping, int64_t n_categories,
                        const std::string& name) {
  py::list keys, codes;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    keys.append(item.first);
    codes.append(item.second);
  }
  py::object index = pd::pandas().attr("Index")(keys, py::arg("dtype") = "object");
  py::array hit = pd::numpy().attr("asarray")(index.attr("get_indexer")(values), "int64");
  CodedColumn c;
  c.hit = core::int64_column(hit, name);
  for (py::handle code : codes) c.codes.push_back(code.cast<int64_t>());
  c.size = n_categories;
  return c;
}

// One pass over the rows: a row marks the cell of its codes and indicators unless one of its
// association values is missing or unknown (code 0, the slot that the mask leaves out).
void mark_cells(const std::vector<CodedColumn>& coded, const std::vector<core::Column<bool>>& nans,
                int64_t rows, const std::vector<int64_t>& strides, int32_t* mask) {
  for (int64_t r = 0; r < rows; ++r) {
    int64_t offset = 0;
    bool marks = true;
    for (size_t i = 0; i < coded.size() && marks; ++i) {
      int64_t h = coded[i].hit[r];
      int64_t code = h >= 0 ? coded[i].codes[static_cast<size_t>(h)] : 0;
      if (code < 1 || code > coded[i].size) {
        marks = false;
      } else {
        offset += (code - 1) * strides[i];
      }
    }
    if (!marks) continue;
    for (size_t j = 0; j < nans.size(); ++j) {
      if (nans[j][r]) offset += strides[coded.size() + j];
    }
    mask[offset] = 1;
  }
}

// Refused before anything is allocated: a mask beyond what joint sampling takes.
void check_mask_size(py::handle associations, py::handle kept, const std::vector<ssize_t>& shape) {
  double cells = 1;
  for (ssize_t n : shape) cells *= static_cast<double>(n);
  if (cells <= static_cast<double>(kMaxMaskCells)) return;
  core::raise(PyExc_ValueError,
              py::str("Association of the columns {} and the missing-value indicators of {} would have "
                      "a mask of {} cells, more than the {} that joint sampling takes")
                  .format(associations, kept, py::str(core::format("%.0f", cells)), kMaxMaskCells));
}

// Nothing of the association changes until the mask is learned: a failing extraction leaves
// `nan_associations` and the mask as they were, so that a later extraction starts afresh.
py::object association_extract(py::object self, const Bound& a) {
  if (!self.attr("binding_mask").is_none()) return self;
  py::object df = a["df"];
  py::object df_meta = a["df_meta"];

  py::list kept, dropped;
  for (py::handle name : self.attr("nan_associations")) {
    py::object meta = df_meta[name];
    if (meta.attr("nan_freq").cast<double>() > 0) {
      kept.append(name);
    } else if (!dropped.contains(name)) {
      dropped.append(name);
    }
  }
  const bool some_dropped = py::len(kept) < py::len(self.attr("nan_associations"));

  py::list associations = py::list(self.attr("associations"));
  py::list metas;
  std::vector<ssize_t> shape;
  for (py::handle name : associations) {
    py::object meta = df_meta[name];
    metas.append(meta);
    shape.push_back(static_cast<ssize_t>(py::len(meta.attr("categories"))));
  }
  for (size_t j = 0; j < kept.size(); ++j) shape.push_back(2);
  check_mask_size(associations, kept, shape);

  py::object associated;
  std::vector<py::array> indicators;
  int64_t rows = 0;
  core::with_context(df_meta.attr("unfold")(df), [&](py::object frame) {
    associated = frame[associations];
    for (py::handle name : kept) indicators.push_back(pd::isna(frame[name]));
    rows = pd::length(frame);
  });

  py::dict to_idx = own().module.attr("_create_categories_to_idx")(metas);

  std::vector<CodedColumn> coded;
  py::object iloc = associated.attr("iloc");
  // By position, so that a name given twice gives two axes, as two columns of the frame.
  for (size_t i = 0; i < associations.size(); ++i) {
    py::object name = associations[i];
    py::object values = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
    coded.push_back(code_column(values, to_idx[name], shape[i], core::column_label(name)));
  }
  std::vector<core::Column<bool>> nans;
  for (size_t j = 0; j < indicators.size(); ++j) {
    nans.push_back(core::bool_column(indicators[j], core::nan_indicator(core::column_label(kept[j]))));
  }

  std::vector<int64_t> strides(shape.size(), 1);
  for (ssize_t k = static_cast<ssize_t>(shape.size()) - 2; k >= 0; --k) {
    strides[k] = strides[k + 1] * shape[k + 1];
  }
  py::array_t<int32_t> mask(shape);
  int32_t* cells = mask.mutable_data();
  const ssize_t total = mask.size();
  {
    py::gil_scoped_release release;
    std::fill(cells, cells + total, 0);
    mark_cells(coded, nans, rows, strides, cells);
  }
  if (some_dropped) core::print(kNoNans + list_text(dropped));
  self.attr("nan_associations") = kept;
  self.attr("binding_mask") = mask;
  return self;
}

}  // namespace

PYBIND11_MODULE(association, m) {
  uses();
  own().module = m;

  core::ClassBuilder assoc(m, "Association", {},
                           "The combinations of categorical values, and of missing values, that "
                           "occur together in a frame.");
  assoc
      .def("__init__",
           {Param("associations", py::none()), Param("nan_associations", py::none()),
            Param("binding_mask", py::none())},
           association_init)
      .def_raw("__repr__", association_repr)
      // Two associations are equal when their names and masks are: a mask read back from the
      // dictionary form holds the learned cells as 64-bit integers, the learned one as 32-bit.
      .def_state_eq()
      .def("extract", {Param("df"), Param("df_meta")}, association_extract)
      .def_staticmethod("_validate_association_rules", {Param("association_rules")},
                        validate_association_rules)
      .def("to_dict", {}, association_to_dict)
      .def_classmethod("from_dict", {Param("d")}, association_from_dict);
  assoc.finish();

  core::Signature sig("_create_categories_to_idx", {Param("association_metas")}, false);
  m.attr("_create_categories_to_idx") = py::cpp_function(
      [sig](py::args args, py::kwargs kwargs) { return create_categories_to_idx(sig.bind(args, kwargs)); },
      py::name("_create_categories_to_idx"));
}

}  // namespace orvane::metadata::rules::association
