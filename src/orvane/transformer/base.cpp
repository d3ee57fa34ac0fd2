// The transformer bases: `Transformer` (one reversible operation on columns of a frame),
// `SequentialTransformer` (a chain of transformers on one frame) and `BagOfTransformers` (the
// independent transformers of a frame), and `ColumnOutput`, the record in which a transformer
// declares what it writes into each out column.  Python-level classes: every call they make on a
// child or on themselves goes through attribute lookup, so Python subclasses and duck types work.
#include "orvane/transformer/base.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::transformer::base {
namespace {


struct Uses {
  py::object exceptions = py::module_::import(kExceptions);
};
const Uses& uses() { return core::loaded<Uses>(); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

py::str class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

// --- Transformer ---------------------------------------------------------------------------------

void transformer_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  self.attr("name") = a["name"];
  self.attr("_fitted") = py::bool_(false);
}

py::object transformer_repr(py::object self) {
  return class_name(self) + py::str("(name=") + py::str(self.attr("name")) + py::str(")");
}

py::object transformer_fit(py::object self, const Bound&) {
  self.attr("_fitted") = py::bool_(true);
  return self;
}

// --- the containers ------------------------------------------------------------------------------

void container_init(py::object self, const Bound& a) {
  core::check_arg(a["transformers"], "transformers", PyType::List, /*none_ok=*/true);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("_transformers") = a["transformers"].is_none() ? py::list() : py::list(a["transformers"]);
}

py::list children(py::handle self) { return py::list(self.attr("_transformers")); }

// The children's column lists joined in child order, each name once.
py::list gathered(py::handle self, const char* which) {
  py::list out;
  py::set seen;
  for (py::handle child : children(self)) {
    for (py::handle column : py::iter(child.attr(which))) {
      if (seen.contains(column)) continue;
      seen.add(column);
      out.append(column);
    }
  }
  return out;
}

// Every out column of a transformer that declares nothing of its own holds values.
py::list default_outputs(py::handle self) {
  py::list out;
  for (py::handle column : py::iter(self.attr("out_columns"))) out.append(values_output(column));
  return out;
}

// The children's declarations joined as their out columns are: in child order, each name once,
// in the place of its first appearance; a later child's declaration of a name replaces an
// earlier one, since in a chain the later child writes the column the engine reads.  A duck-typed
// child that declares nothing is taken as the base declares for it.
py::list gathered_outputs(py::handle self) {
  py::dict by_name;
  for (py::handle child : children(self)) {
    py::object outputs = py::hasattr(child, "outputs") ? py::object(child.attr("outputs")) : default_outputs(child);
    for (py::handle output : py::iter(outputs)) by_name[output.attr("name")] = output;
  }
  return py::list(by_name.attr("values")());
}

py::object container_repr(py::object self) {
  py::list reprs;
  for (py::handle child : children(self)) reprs.append(py::repr(child));
  return class_name(self) + py::str("(name=") + py::str(self.attr("name")) +
         py::str(", transformers=[") + py::str(", ").attr("join")(reprs) + py::str("])");
}

void check_workers(py::handle max_workers) {
  core::check_arg(max_workers, "max_workers", PyType::Int, /*none_ok=*/true);
}

void define_container_protocol(core::ClassBuilder& b) {
  b.def_raw("__iter__", [](py::object self) { return children(self).attr("__iter__")(); })
      .def_raw("__len__", [](py::object self) { return py::len(self.attr("_transformers")); })
      .def_raw("__getitem__",
               [](py::object self, py::object i) { return children(self)[i]; })
      .def_property("transformers", [](py::object self) { return children(self); })
      .def_property("in_columns", [](py::object self) { return gathered(self, "in_columns"); })
      .def_property("out_columns", [](py::object self) { return gathered(self, "out_columns"); })
      .def_property("outputs", [](py::object self) { return gathered_outputs(self); })
      .def_raw("__repr__", container_repr);
}

// A chain fits each child on the frame as the children before it transformed it.  It works on a
// private copy of its own columns: the frame it is given is transformed afterwards, and a copy
// of the whole frame for every chain would cost a frame per column.  The copy is gathered column
// by column (each assignment copies the column's values): selecting a list of columns would
// first merge the given frame's blocks of one dtype, a copy of all its columns.
py::object sequential_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object frame = pd::pandas().attr("DataFrame")(py::arg("index") = df.attr("index"));
  for (py::handle column : py::iter(self.attr("in_columns"))) {
    if (pd::has_column(df, column)) pd::set_column(frame, column, df.attr("__getitem__")(column));
  }
  py::list chain = children(self);
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i].attr("fit")(frame);
    if (i + 1 < chain.size()) frame = chain[i].attr("transform")(frame);
  }
  return a.super().attr("fit")(df);
}

// Whether a child of a chain may hand the next one of its inverse date-times in place of date
// texts: the next reads the texts of the same column straight back (`_reads_date_texts`) and
// the child offers that inverse (`_inverse_dates`), which gives the column the round trip through
// the texts would.
bool dates_read_back(py::handle child, py::handle next) {
  if (!py::hasattr(child, "_inverse_dates") || !core::truth(py::getattr(next, "_reads_date_texts", py::bool_(false)))) {
    return false;
  }
  return child.attr("name").equal(next.attr("name"));
}

// Whether `step`, between a child and the step that reads its date texts, treats date-times of
// its column as it treats their texts (`_passes_date_times`: a missing-value step blanks either).
bool passes_dates(py::handle step, py::handle child) {
  return core::truth(py::getattr(step, "_passes_date_times", py::bool_(false))) &&
         step.attr("name").equal(child.attr("name"));
}

// The step a child's date texts are read back by: the next one, or the one after a step that
// passes date-times on; none when no step reads them back.
py::object date_reader(const py::list& chain, size_t k) {
  py::handle child = chain[k];
  if (k > 0 && dates_read_back(child, chain[k - 1])) return chain[k - 1];
  if (k > 1 && passes_dates(chain[k - 1], child) && dates_read_back(child, chain[k - 2])) return chain[k - 2];
  return py::none();
}

// `in_chain`: the children run on one another's results (a sequential transformer), not side by
// side (a bag).
py::object run_children(py::object df, const py::list& chain, const py::dict& kwargs, bool reverse, bool in_chain) {
  if (!reverse) {
    for (py::handle child : chain) df = child.attr("transform")(df, **kwargs);
    return df;
  }
  for (size_t k = chain.size(); k-- > 0;) {
    py::handle child = chain[k];
    py::object reader = in_chain ? date_reader(chain, k) : py::object(py::none());
    if (!reader.is_none()) {
      df = child.attr("_inverse_dates")(df, py::arg("read_with") = reader.attr("_reads_date_texts"), **kwargs);
    } else {
      df = child.attr("inverse_transform")(df, **kwargs);
    }
  }
  return df;
}

py::object bag_fit(py::object self, const Bound& a) {
  for (py::handle child : children(self)) child.attr("fit")(a["df"]);
  return a.super().attr("fit")(a["df"]);
}

// The children run one after another on the shared frame: pandas is not safe for concurrent
// changes of one frame, so `max_workers` is accepted and checked but runs no threads.
py::object bag_run(py::object self, const Bound& a, bool reverse) {
  check_workers(a["max_workers"]);
  return run_children(a["df"], children(self), a.extra_kwargs(), reverse, /*in_chain=*/false);
}

constexpr const char* kOutputDoc =
    "What a transformer writes into one of its out columns.  kind is 'continuous' (numbers in a\n"
    "float column, missing values NaN), 'categorical' (int64 codes 0 to num_categories, 0 the code\n"
    "of a value without a code of its own) or 'values' (anything else: a step before the learned\n"
    "form).  missing_of names the column whose missing values the last code of a categorical\n"
    "output stands for: the column itself when its missing values have a code of their own, or\n"
    "the column a missing-value indicator is beside.";

}  // namespace

PYBIND11_MODULE(base, m) {
  uses();
  // Offered here too, as the same class, for the masks that take it from the base module.
  m.attr("NonInvertibleTransformError") = uses().exceptions.attr("NonInvertibleTransformError");

  core::RecordBuilder output(m, "ColumnOutput", {}, kOutputDoc);
  output.required_field("name")
      .required_field("kind")
      .field("num_categories", py::none())
      .field("missing_of", py::none());
  output.finish();

  core::ClassBuilder t(m, "Transformer", {},
                       "A named, reversible operation on columns of a frame.");
  t.def("__init__", transformer_params(), transformer_init)
      .def_raw("__repr__", transformer_repr)
      .def("fit", {Param("df")}, transformer_fit)
      .def_state_eq()
      .def("is_fitted", {}, [](py::object self, const Bound&) -> py::object { return self.attr("_fitted"); })
      .def_property("in_columns", [](py::object self) { return py::list(py::make_tuple(self.attr("name"))); })
      .def_property("out_columns", [](py::object self) { return py::list(py::make_tuple(self.attr("name"))); })
      .def_property("outputs", [](py::object self) { return default_outputs(self); })
      .def_classmethod("from_meta", {Param("meta")}, [](py::object cls, const Bound& a) {
        return cls(a["meta"].attr("name"));
      });
  def_kw(t, "transform", frame_params(), [](py::object, const Bound&) -> py::object {
    core::raise_not_implemented();
  });
  def_kw(t, "inverse_transform", frame_params(), [](py::object self, const Bound&) -> py::object {
    core::raise_library(kExceptions, "NonInvertibleTransformError",
                        text(py::str(self)) + " has no inverse.");
  });
  def_kw(t, "fit_transform", frame_params(), [](py::object self, const Bound& a) {
    self.attr("fit")(a["df"]);
    return self.attr("transform")(a["df"], **a.extra_kwargs());
  });
  py::object transformer = t.finish();

  core::ClassBuilder s(m, "SequentialTransformer", {transformer},
                       "Transformers applied one after another to one frame.");
  s.def("__init__", container_params(),
        container_init)
      .def("fit", {Param("df")},
           sequential_fit);
  define_container_protocol(s);
  def_kw(s, "transform", frame_params(), [](py::object self, const Bound& a) {
    return run_children(a["df"], children(self), a.extra_kwargs(), /*reverse=*/false, /*in_chain=*/true);
  });
  def_kw(s, "inverse_transform", frame_params(), [](py::object self, const Bound& a) {
    return run_children(a["df"], children(self), a.extra_kwargs(), /*reverse=*/true, /*in_chain=*/true);
  });
  s.finish();

  core::ClassBuilder bag(m, "BagOfTransformers", {transformer},
                         "Independent transformers of the columns of one frame.");
  const core::Params run_params = frame_params().plus({Param("max_workers", py::none())});
  bag.def("__init__", container_params(),
          container_init)
      .def("fit", {Param("df")},
           bag_fit)
      .def_raw("__add__", [own = bag.ref()](py::object self, py::object other) -> py::object {
        if (!py::isinstance(other, own.get())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // A new list of the operands' children themselves: the operands keep their own lists.
        py::list joined;
        for (py::handle child : children(self)) joined.append(child);
        for (py::handle child : children(other)) joined.append(child);
        return own.get()(self.attr("name"), py::arg("transformers") = joined);
      });
  define_container_protocol(bag);
  def_kw(bag, "transform", run_params,
         [](py::object self, const Bound& a) { return bag_run(self, a, /*reverse=*/false); });
  def_kw(bag, "inverse_transform", run_params,
         [](py::object self, const Bound& a) { return bag_run(self, a, /*reverse=*/true); });
  def_kw(bag, "fit_transform", run_params, [](py::object self, const Bound& a) {
    check_workers(a["max_workers"]);
    self.attr("fit")(a["df"]);
    return self.attr("transform")(a["df"], py::arg("max_workers") = a["max_workers"],
                                  **a.extra_kwargs());
  });
  bag.finish();
}

}  // namespace orvane::transformer::base
