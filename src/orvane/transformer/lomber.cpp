// The data-frame transformer, `DataFrameTransformer`: the bag of a frame's column transformers
// joined with its frame metadata, which collapses annotations before the children run and
// expands them after; the copy rule of transform and inverse; construction through the
// transformer factory; and the stored form, a dictionary with the fitted transformer serialised
// under "pickle" and read back only through the restricted unpickler.  A Python-level class.
#include "core/args.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "core/unpickle.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::lomber {
namespace {


constexpr const char* kFactoryModule = "orvane.transformer.factory";
constexpr const char* kNoName = "A DataFrameTransformer needs a name; got None.";

// The transformer factory is left out: it builds this module's class, so it is imported only
// when `from_meta` or `from_dict` first runs.
struct Uses {
  py::object bag = core::use(base::kModule, "BagOfTransformers");
  py::module_ base64 = py::module_::import("base64");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The modules whose classes a stored transformer holds: the transformer factory loads every
// transformer module it builds from, the binning transformer (which it never builds) is loaded
// by name, and the metadata factory loads every metadata kind, so that a fresh process can
// rebuild what another one stored (the unpickler admits a library class once its module has
// defined it).
constexpr const char* kStoredModules[] = {kFactoryModule, "orvane.transformer.child.binning",
                                          "orvane.metadata.factory"};

void check_frame(py::handle df) {
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
}

// What the metadata must offer: the frame transformer uses it only through these.
void check_meta(py::handle meta) {
  for (const char* op : {"unfold", "convert_df_for_children", "revert_df_from_children"}) {
    if (!py::hasattr(meta, op)) core::raise_arg_type("meta", "DataFrameMeta", meta);
  }
}

// Every column the children name must be in the frame before any child runs, so that a frame
// missing one is refused with the names rather than half transformed.
void check_columns(py::handle self, py::handle df, const char* which) {
  py::list missing;
  for (py::handle column : py::iter(self.attr(which))) {
    if (!pd::has_column(df, column)) missing.append(column);
  }
  if (py::len(missing) > 0) {
    core::raise(PyExc_KeyError,
                py::str("{} needs the columns {!r}, which the frame does not hold.")
                    .format(py::str(py::type::handle_of(self).attr("__name__")), missing));
  }
}

void frame_transformer_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["transformers"], "transformers", PyType::List, /*none_ok=*/true);
  if (a["name"].is_none()) core::raise_value_error(kNoName);
  check_meta(a["meta"]);
  a.super().attr("__init__")(a["name"], py::arg("transformers") = a["transformers"]);
  self.attr("meta") = a["meta"];
}

// The caller's frame is never rewritten by fit: the metadata collapses and expands annotations
// on a shallow copy (no column data copied), so a failing child leaves the caller's frame as it
// was instead of collapsed.
py::object frame_transformer_fit(py::object self, const Bound& a) {
  check_frame(a["df"]);
  py::object frame = pd::copy(a["df"], /*deep=*/false);
  py::object result;
  core::with_context(self.attr("meta").attr("unfold")(frame), [&](py::object) {
    check_columns(self, frame, "in_columns");
    result = a.super().attr("fit")(frame);
  });
  return result;
}

// A deep copy of the frame whose every column is a block of its own.  The children replace every
// column, and pandas takes a column out of a block of several by copying the block's other
// columns: on the consolidated blocks of df.copy() each replacement copied the rest of its dtype.
// A frame of another class, with repeated or composite labels, is copied by pandas.
py::object copied(py::handle df) {
  py::object columns = df.attr("columns");
  bool plain = py::type::handle_of(df).is(pd::pandas().attr("DataFrame")) && columns.attr("is_unique").cast<bool>() &&
               !py::isinstance(columns, pd::pandas().attr("MultiIndex"));
  py::dict data;
  for (py::handle name : columns) {
    if (!plain) break;
    plain = PyUnicode_CheckExact(name.ptr()) || PyLong_CheckExact(name.ptr());
    if (plain) data[name] = pd::copy(pd::column(df, name), /*deep=*/true);
  }
  if (!plain || py::len(data) == 0) return pd::copy(df, /*deep=*/true);
  py::object out = pd::frame(data, /*copy=*/false);
  out.attr("columns") = columns;
  return out.attr("__finalize__")(df, py::arg("method") = "copy");
}

py::object prepared(const Bound& a) {
  core::check_arg(a["max_workers"], "max_workers", PyType::Int, /*none_ok=*/true);
  check_frame(a["df"]);
  return py::bool_(a["inplace"]) ? a["df"] : copied(a["df"]);
}

py::object frame_transformer_transform(py::object self, const Bound& a, const core::ClassRef& own) {
  py::object df = prepared(a);
  self.attr("meta").attr("convert_df_for_children")(df);
  check_columns(self, df, "in_columns");
  return own.super(self).attr("transform")(df, py::arg("max_workers") = a["max_workers"],
                                           **a.extra_kwargs());
}

py::object frame_transformer_inverse(py::object self, const Bound& a, const core::ClassRef& own) {
  py::object df = prepared(a);
  check_columns(self, df, "out_columns");
  df = own.super(self).attr("inverse_transform")(df, py::arg("max_workers") = a["max_workers"],
                                                 **a.extra_kwargs());
  self.attr("meta").attr("revert_df_from_children")(df);
  return df;
}

py::dict frame_transformer_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["name"] = self.attr("name");
  py::object encoded = uses().base64.attr("b64encode")(core::dumps(self));
  d["pickle"] = encoded.attr("decode")("utf-8");
  return d;
}

py::object frame_transformer_from_dict(py::object, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::object text = core::required_key(d, "pickle");
  core::check_result(text, PyType::Str);
  py::object data = uses().base64.attr("b64decode")(
      text.attr("encode")("utf-8"), py::arg("validate") = true);
  for (const char* module : kStoredModules) py::module_::import(module);
  return core::restricted_loads(data);
}

}  // namespace

PYBIND11_MODULE(lomber, m) {
  uses();

  core::ClassBuilder t(m, "DataFrameTransformer", {uses().bag},
                       "The transformer of a whole frame: its column transformers and its metadata.");
  const core::Params run = base::frame_params().plus(
      {Param("max_workers", py::none()), Param("inplace", py::bool_(false))});
  t.def("__init__", {Param("meta"), Param("name", py::str("df")), Param("transformers", py::none())},
        frame_transformer_init)
      .def("fit", {Param("df")},
           frame_transformer_fit);
  base::def_kw(t, "transform", run, [own = t.ref()](py::object self, const Bound& a) {
    return frame_transformer_transform(self, a, own);
  });
  base::def_kw(t, "inverse_transform", run, [own = t.ref()](py::object self, const Bound& a) {
    return frame_transformer_inverse(self, a, own);
  });
  t.def_classmethod("from_meta", {Param("meta"), Param("config", py::none())},
                    [](py::object, const Bound& a) {
                      py::object factory = py::module_::import(kFactoryModule).attr("TransformerFactory")(
                          py::arg("config") = a["config"]);
                      return factory.attr("create_transformers")(a["meta"]);
                    })
      .def_classmethod("from_dict", {Param("d")}, frame_transformer_from_dict)
      .def("to_dict", {}, frame_transformer_to_dict);
  t.finish();
}

}  // namespace orvane::transformer::lomber
