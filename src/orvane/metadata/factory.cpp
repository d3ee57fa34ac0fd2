// Metadata extraction: the inference of a column's metadata kind from its dtype and values
// (_MetaBuilder), the factory of unextracted frame metadata (MetaFactory) and its public entry
// that returns the metadata extracted (MetaExtractor).  Python-level classes; the value tests
// over whole columns run natively on the column buffers.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/numeric_text.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/factory/column_tests.h"

namespace orvane::metadata::factory {
namespace {

constexpr const char* kModule = "orvane.metadata.factory";
constexpr const char* kExceptions = "orvane.metadata.exceptions";

// The classes (and the one function) this module uses from other modules; their modules are
// imported when it loads.
struct Uses {
  py::object string = core::use("orvane.metadata.value.categorical", "String");
  py::object ordered_string = core::use("orvane.metadata.value.ordinal", "OrderedString");
  py::object integer = core::use("orvane.metadata.value.continuous", "Integer");
  py::object float_meta = core::use("orvane.metadata.value.float", "Float");
  py::object boolean = core::use("orvane.metadata.value.bool", "Bool");
  py::object integer_bool = core::use("orvane.metadata.value.bool", "IntegerBool");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
  py::object time_delta = core::use("orvane.metadata.value.datetime", "TimeDelta");
  py::object get_date_format = core::use("orvane.metadata.value.datetime", "get_date_format");
  py::object data_frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object config = core::use("orvane.config", "MetaFactoryConfig");
  py::object unknown_date_format = core::use(kExceptions, "UnknownDateFormatError");
  py::object unsupported_dtype = core::use(kExceptions, "UnsupportedDtypeError");
  py::object asdict = core::use("dataclasses", "asdict");
  py::object sys_flags = core::use("sys", "flags");
};
const Uses& uses() { return core::loaded<Uses>(); }
constexpr const char* kColumnNamesText = "DataFrame column names should be strings";
constexpr const char* kDuplicateColumns =
    "Input DataFrame contains duplicate columns. Ensure each column has a unique name.";

const core::Logger& logger() {
  static const core::Logger* log = new core::Logger(kModule);
  return *log;
}

py::object string_meta(py::handle name) { return uses().string(name); }

// ---- _MetaBuilder -----------------------------------------------------------------------------

py::object new_meta(py::handle cls, py::handle sr) { return cls(sr.attr("name")); }

void builder_init(py::object self, const Bound& a) {
  double threshold = PyFloat_AsDouble(a["parsing_nan_fraction_threshold"].ptr());
  if (threshold == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  py::dict table;
  const std::pair<const char*, const char*> entries[] = {
      {"i", "int_builder"},       {"u", "int_builder"},  {"M", "datetime_builder"},
      {"m", "timedelta_builder"}, {"b", "bool_builder"}, {"f", "float_builder"},
      {"O", "object_builder"}};
  for (const auto& e : entries) table[py::str(e.first)] = self.attr(e.second);
  self.attr("_dtype_builders") = table;
  self.attr("parsing_nan_fraction_threshold") = py::float_(threshold);
}

py::object builder_call(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  bool asserts_on = uses().sys_flags.attr("optimize").cast<int>() == 0;
  if (asserts_on && !py::isinstance<py::str>(sr.attr("name"))) {
    core::raise(PyExc_AssertionError, kColumnNamesText);
  }
  py::object kind = sr.attr("dtype").attr("kind");
  py::dict table = self.attr("_dtype_builders");
  if (!table.contains(kind)) core::raise_key_error(kind);
  return table[kind](sr);
}

// Whether an unsigned column holds a value above the int64 range.  Such a column is described
// as floats: an integer metadata casts its values to int64, which would wrap them negative.
bool unsigned_beyond_int64(py::handle sr) {
  if (pd::dtype_kind(sr) != 'u') return false;
  Numbers nums = numbers_of(sr);
  if (nums.kind == Numbers::kUInt) {
    py::array a = nums.values;
    const auto* data = static_cast<const uint64_t*>(a.data());
    int64_t n = static_cast<int64_t>(a.shape(0));
    py::gil_scoped_release nogil;
    for (int64_t i = 0; i < n; ++i) {
      if (data[i] > static_cast<uint64_t>(INT64_MAX)) return true;
    }
    return false;
  }
  if (nums.kind == Numbers::kFloat) {
    core::Column<double> c = core::float64_column(nums.values, "values");
    py::gil_scoped_release nogil;
    for (double x : c) {
      if (x >= 9223372036854775808.0) return true;
    }
  }
  return false;
}

py::object int_builder(py::object, const Bound& a) {
  py::object sr = a["sr"];
  if (unsigned_beyond_int64(sr)) return new_meta(uses().float_meta, sr);
  std::optional<bool> zero_one = all_zero_one(sr);
  if (!zero_one) {
    py::list values;
    values.append(0);
    values.append(1);
    zero_one = sr.attr("dropna")().attr("isin")(values).attr("all")().cast<bool>();
  }
  if (*zero_one) return new_meta(uses().integer_bool, sr);
  return new_meta(uses().integer, sr);
}

py::object contains_genuine_floats(const Bound& a) {
  py::object sr = a["sr"];
  std::optional<bool> genuine = has_genuine_floats(sr);
  return py::bool_(genuine ? *genuine : has_genuine_float_objects(sr));
}

py::object float_builder(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  if (py::bool_(self.attr("_contains_genuine_floats")(sr))) return new_meta(uses().float_meta, sr);
  return self.attr("int_builder")(sr);
}

bool is_categorical(py::handle sr) {
  return py::isinstance(sr.attr("dtype"), pd::pandas().attr("CategoricalDtype"));
}

// Whether every category of a categorical column is a text: an ordered string keeps its order
// between texts only (intervals from pd.cut or numbers are described as plain categories).
bool categories_are_texts(py::handle sr) {
  for (py::handle c : sr.attr("cat").attr("categories")) {
    if (!PyUnicode_Check(c.ptr())) return false;
  }
  return true;
}

py::object categorical_builder(py::object, const Bound& a) {
  py::object sr = a["sr"];
  if (is_categorical(sr) && py::bool_(sr.attr("cat").attr("ordered")) && categories_are_texts(sr)) {
    return new_meta(uses().ordered_string, sr);
  }
  return string_meta(sr.attr("name"));
}

// Whether the texts of the column read as dates in one of the known formats.
bool looks_like_dates(py::handle sr) {
  try {
    uses().get_date_format(sr);
    return true;
  } catch (py::error_already_set& e) {
    if (core::matches(e, uses().unknown_date_format) ||
        e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
        e.matches(PyExc_OverflowError)) {
      return false;
    }
    throw;
  }
}

py::object object_builder(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  if (looks_like_dates(sr)) return self.attr("datetime_builder")(sr);
  if (is_categorical(sr)) return self.attr("categorical_builder")(sr);
  if (holds_only_truth_values(sr)) return self.attr("bool_builder")(sr);
  int64_t n_rows = pd::length(sr);
  double threshold = self.attr("parsing_nan_fraction_threshold").cast<double>();
  // A column of words is text as soon as enough of its values cannot be numbers.
  if (n_rows > 0) {
    double enough = std::ceil(threshold * static_cast<double>(n_rows));
    int64_t stop = enough <= 0 ? 0 : enough >= static_cast<double>(n_rows) ? n_rows + 1
                                                                           : static_cast<int64_t>(enough);
    if (stop == 0 || static_cast<double>(unreadable_lower_bound(sr, stop)) / n_rows >= threshold) {
      return string_meta(sr.attr("name"));
    }
  }
  py::object x_numeric = core::to_numeric_coerce(sr);
  int64_t num_nan = pd::count_na(x_numeric);
  // The true division of the rule: a frame without rows gives NaN, which is never below.
  double fraction = n_rows == 0 ? std::nan("") : static_cast<double>(num_nan) / n_rows;
  // Only texts without digits ("", "?", "n/a") may become missing under the threshold.
  if (fraction < threshold && !(num_nan > 0 && reading_lost_a_digit_text(sr, x_numeric))) {
    if (py::bool_(self.attr("_contains_genuine_floats")(x_numeric))) {
      return self.attr("float_builder")(x_numeric);
    }
    py::object as_int = x_numeric.attr("astype")(pd::pandas().attr("Int64Dtype")());
    return self.attr("int_builder")(as_int);
  }
  return string_meta(sr.attr("name"));
}

py::object define_meta_builder(py::module_& m) {
  core::ClassBuilder b(m, "_MetaBuilder", {},
                       "Chooses the kind of column metadata that describes a series.");
  const core::Params series{Param("sr")};
  b.def("__init__", {Param("parsing_nan_fraction_threshold")}, builder_init)
      .def("__call__", series, builder_call)
      .def("datetime_builder", series,
           [](py::object, const Bound& a) { return new_meta(uses().date_time, a["sr"]); })
      .def("timedelta_builder", series,
           [](py::object, const Bound& a) { return new_meta(uses().time_delta, a["sr"]); })
      .def("bool_builder", series,
           [](py::object, const Bound& a) { return new_meta(uses().boolean, a["sr"]); })
      .def("int_builder", series, int_builder)
      .def("float_builder", series, float_builder)
      .def("categorical_builder", series, categorical_builder)
      .def("object_builder", series, object_builder)
      .def_staticmethod("_contains_genuine_floats", series, contains_genuine_floats)
      .def_staticmethod("_is_integer_float", {Param("x")},
                        [](const Bound& a) { return py::bool_(is_integer_float(a["x"].ptr())); });
  return b.finish();
}

// ---- MetaFactory ------------------------------------------------------------------------------

// The arguments that name the frame's layout, checked before anything is built.
void check_layout_args(const Bound& a) {
  core::check_arg(a["annotations"], "annotations", PyType::List, /*none_ok=*/true);
  core::check_arg(a["type_overrides"], "type_overrides", PyType::List, /*none_ok=*/true);
  core::check_arg(a["id_index"], "id_index", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["time_index"], "time_index", PyType::Str, /*none_ok=*/true);
}

// create_meta(x, name="df", annotations=None, type_overrides=None, id_index=None,
// time_index=None); _from_df names its first parameter df.
const core::Params& create_params() {
  static const core::Params params{Param("x"),
                                   Param("name", py::str("df")),
                                   Param("annotations", py::none()),
                                   Param("type_overrides", py::none()),
                                   Param("id_index", py::none()),
                                   Param("time_index", py::none())};
  return params;
}
const core::Params& from_df_params() {
  static const core::Params params = create_params().before("x", {Param("df")}).without({"x"});
  return params;
}
// __call__(x, annotations=None, type_overrides=None, id_index=None, time_index=None, name="df")
const core::Params& call_params() {
  static const core::Params params =
      create_params().without({"name"}).plus({Param("name", py::str("df"))});
  return params;
}

void factory_init(const core::ClassRef& own, py::handle builder, py::object self, const Bound& a) {
  py::object config = a["config"];
  if (config.is_none()) config = own.get().attr("default_config")();
  self.attr("config") = config;
  py::dict fields = uses().asdict(config);
  self.attr("_builder") = builder(**fields);
}

py::object factory_call(py::object self, const Bound& a) {
  check_layout_args(a);
  core::check_arg(a["name"], "name", PyType::Str);
  return self.attr("create_meta")(**a.kwargs());
}

py::object create_meta(py::object self, const Bound& a) {
  check_layout_args(a);
  core::check_arg(a["name"], "name", PyType::Str, /*none_ok=*/true);
  py::object x = a["x"];
  if (pd::is_frame(x)) return self.attr("_from_df")(x, **a.kwargs(create_params().without({"x"})));
  if (pd::is_series(x)) return self.attr("_from_series")(x);
  core::raise_type_error("Cannot create meta from " +
                         py::str(py::type::handle_of(x)).cast<std::string>());
}

py::object from_series(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  py::object kind = sr.attr("dtype").attr("kind");
  py::dict table = self.attr("_builder").attr("_dtype_builders");
  if (!table.contains(kind)) {
    core::raise(uses().unsupported_dtype, py::str("'{}' is unsupported").format(sr.attr("dtype")));
  }
  if (all_missing(sr)) return string_meta(sr.attr("name"));
  refuse_unhashable_values(sr);
  return self.attr("_builder")(sr);
}

// The name a column's metadata takes: its label, or the label's plain text when the label is
// no exact text.  A label of a type derived from text (NumPy's str_) names the column as well as
// its plain text does; any other label (a number) is named by its text, under which
// MetaExtractor.extract carries the column (see texts_for_labels) -- unless the frame holds a
// column of that text already, when there is no name for it (nullopt).
std::optional<py::object> metadata_name(py::handle df, py::handle label) {
  if (PyUnicode_CheckExact(label.ptr())) return py::reinterpret_borrow<py::object>(label);
  py::str text(label);
  if (PyUnicode_Check(label.ptr())) return text;
  if (py::bool_(df.attr("columns").attr("__contains__")(text))) return std::nullopt;
  return text;
}

// A column whose kind cannot be inferred is described as text rather than left out, so that
// every column of the frame keeps a metadata; the reason goes to the log.  Only a column that
// cannot even be named (its label is no text, and its text is another column's label) is left
// out, with a warning too; a column of values that cannot be hashed is refused.
py::object infer_or_text(py::object self, py::handle df, py::handle label) {
  std::string text = py::str(label);
  std::string error;
  py::object sr;
  try {
    sr = pd::column(df, label);
    // The metadata constructors take exact texts only: a label of a type derived from text
    // names the metadata by its plain text rather than losing the column.
    if (PyUnicode_Check(label.ptr()) && !PyUnicode_CheckExact(label.ptr())) {
      sr = sr.attr("rename")(py::str(label));
    }
    return self.attr("_from_series")(sr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    error = py::str(e.value());
  }
  // Values that cannot be hashed cannot be text either: their refusal reaches the caller.
  if (sr) refuse_unhashable_values(sr);
  std::optional<py::object> name = metadata_name(df, label);
  if (name) {
    py::object meta = string_meta(*name);
    std::string as = name->ptr() == label.ptr() ? "" : " named '" + py::str(*name).cast<std::string>() + "'";
    logger().warning("Encountered error when interpreting ValueMeta for '" + text + "' " + error +
                     "; described as String" + as + " instead.");
    return meta;
  }
  logger().warning("Encountered error when interpreting ValueMeta for '" + text + "' " + error +
                   "; the frame has another column '" + text + "': the column is left out.");
  return py::none();
}

// Each column's metadata is named by its label, a text: a column of values labelled otherwise
// (numbers, as pandas labels a frame built from a bare array) is refused before anything is
// built.  A column without values is described as text under its label's text (infer_or_text).
void check_text_labels(py::handle df, const py::dict& overrides, const py::list& members) {
  py::list others;
  py::set types;
  for (py::handle label : df.attr("columns")) {
    if (PyUnicode_Check(label.ptr()) || overrides.contains(label) || members.contains(label)) continue;
    if (all_missing(pd::column(df, label))) continue;
    others.append(label);
    types.add(py::str(core::type_name(label)));
  }
  if (others.empty()) return;
  py::list names = py::module_::import("builtins").attr("sorted")(types);
  core::raise_type_error(core::format("%s; the labels %s are of type %s. Give the columns text labels, for instance "
                                      "df.columns = df.columns.astype(str).",
                                      kColumnNamesText, core::repr_cut(others).c_str(),
                                      py::str(", ").attr("join")(names).cast<std::string>().c_str()));
}

py::object from_df(py::object self, const Bound& a) {
  check_layout_args(a);
  core::check_arg(a["name"], "name", PyType::Str, /*none_ok=*/true);
  py::object df = a["df"];
  if (a["name"].is_none()) core::raise_value_error("name must be a string, not None");
  py::list annotations = a["annotations"].is_none() ? py::list() : py::list(a["annotations"]);
  py::object overrides_arg = a["type_overrides"];
  py::dict overrides;
  if (!overrides_arg.is_none()) {
    for (py::handle o : overrides_arg) overrides[o.attr("name")] = o;
  }
  py::list members;
  for (py::handle ann : annotations) {
    for (py::handle child : ann.attr("children")) members.append(child.attr("name"));
  }
  check_text_labels(df, overrides, members);
  py::list children;
  for (py::handle label : df.attr("columns")) {
    if (overrides.contains(label)) {
      children.append(overrides[label]);
      continue;
    }
    if (members.contains(label)) continue;
    py::object meta = infer_or_text(self, df, label);
    if (!meta.is_none()) children.append(meta);
  }
  py::list names;
  for (py::handle ann : annotations) {
    children.append(ann);
    names.append(ann.attr("name"));
  }
  return uses().data_frame_meta(a["name"], py::arg("children") = children,
                                py::arg("annotations") = names, py::arg("id_index") = a["id_index"],
                                py::arg("time_index") = a["time_index"]);
}

py::object define_meta_factory(py::module_& m, py::object builder) {
  core::ClassBuilder f(m, "MetaFactory", {}, "Builds the unextracted metadata of a frame or a series.");
  f.def("__init__", {Param("config", py::none())},
        [own = f.ref(), builder](py::object self, const Bound& a) { factory_init(own, builder, self, a); })
      .def("__call__", call_params(), factory_call)
      .def("create_meta", create_params(), create_meta,
           "The metadata of a frame or series, as the factory's configuration builds it.")
      .def("_from_series", {Param("sr")}, from_series)
      .def("_from_df", from_df_params(), from_df)
      .def_staticmethod("default_config", {}, [](const Bound&) { return uses().config(); },
                        "The default configuration of metadata extraction.");
  return f.finish();
}

// ---- MetaExtractor ----------------------------------------------------------------------------

void extractor_init(py::object self, const Bound& a) {
  py::object config = a["config"];
  py::object factory_config = py::none();
  if (!config.is_none()) factory_config = config.attr("meta_factory_config");
  a.super().attr("__init__")(py::arg("config") = factory_config);
}

// What df.infer_objects() gives, without its copy of every column: a shallow copy of the frame
// whose object columns are replaced by their inferred form where that form is more specific.
// The caller's frame keeps its columns.  Date-times with a zone stay objects, which the factory
// refuses: learning reads the caller's objects, not this form, and would lose their zone.
py::object infer_object_columns(py::handle df) {
  py::object frame = pd::copy(df, /*deep=*/false);
  py::object dtypes = frame.attr("dtypes");
  py::object numpy_dtype = pd::numpy().attr("dtype");
  int64_t n = static_cast<int64_t>(py::len(frame.attr("columns")));
  py::object iloc = frame.attr("iloc");
  py::object dtype_at = dtypes.attr("iloc");
  for (int64_t i = 0; i < n; ++i) {
    py::object dtype = dtype_at[py::int_(i)];
    if (!py::isinstance(dtype, numpy_dtype) || dtype.attr("kind").cast<std::string>() != "O") continue;
    py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
    py::object inferred = column.attr("infer_objects")();
    py::object inferred_dtype = inferred.attr("dtype");
    if (inferred_dtype.attr("kind").cast<std::string>() == "O") continue;
    if (py::isinstance(inferred_dtype, pd::pandas().attr("DatetimeTZDtype"))) continue;
    frame.attr("isetitem")(i, inferred);
  }
  return frame;
}

// A column whose label is no text (a number) is described under the label's text (see
// metadata_name): the working frame carries it under that text, so that its metadata finds it.
// The frame is the extractor's shallow copy; the caller's keeps its labels.
void texts_for_labels(py::handle frame, py::handle df_meta) {
  py::list labels(frame.attr("columns"));
  bool renamed = false;
  for (size_t i = 0; i < labels.size(); ++i) {
    py::handle label = labels[i];
    if (PyUnicode_Check(label.ptr())) continue;
    std::optional<py::object> name = metadata_name(frame, label);
    if (!name || !py::bool_(df_meta.attr("__contains__")(*name))) continue;
    labels[i] = *name;
    renamed = true;
  }
  if (renamed) frame.attr("columns") = labels;
}

// MetaExtractor.extract(df, config=None, annotations=None, type_overrides=None,
// associations=None, id_index=None, time_index=None, name="df")
const core::Params& extract_params() {
  static const core::Params params{Param("df"),
                                   Param("config", py::none()),
                                   Param("annotations", py::none()),
                                   Param("type_overrides", py::none()),
                                   Param("associations", py::none()),
                                   Param("id_index", py::none()),
                                   Param("time_index", py::none()),
                                   Param("name", py::str("df"))};
  return params;
}

// A type override is the caller's word on a column's kind; one under which most of the values
// the column holds read as missing describes another column than the one given (a text column
// as numbers, dates as integers), and learning it would give a column missing in every row.
void check_overrides_fit(py::handle frame, py::handle df_meta, py::handle overrides) {
  if (overrides.is_none()) return;
  py::object columns = frame.attr("columns");
  for (py::handle meta : overrides) {
    py::object name = meta.attr("name");
    if (!core::truth(columns.attr("__contains__")(name))) continue;
    py::object nan_freq = py::getattr(meta, "nan_freq", py::none());
    if (!PyFloat_Check(nan_freq.ptr()) && !PyLong_Check(nan_freq.ptr())) continue;
    py::object column = pd::column(frame, name);
    const double rows = static_cast<double>(pd::length(column));
    const double present = column.attr("notna")().attr("sum")().cast<double>();
    const double lost = std::round(nan_freq.cast<double>() * rows) - (rows - present);
    if (present > 0 && 2.0 * lost > present) {
      core::raise_value_error(core::format("The type override %s does not fit column %s: %.0f of its %.0f values "
                                           "are not of that kind and would be learned as missing.",
                                           py::str(py::type::handle_of(meta).attr("__name__")).cast<std::string>().c_str(),
                                           core::repr_cut(name).c_str(), lost, present));
    }
  }
}

// Whether `name` is a column of the frame: one of its labels, or the text under which a label
// that is no text is described (see metadata_name).
bool frame_has_column(py::handle df, py::handle name) {
  py::object columns = df.attr("columns");
  if (core::truth(columns.attr("__contains__")(name))) return true;
  for (py::handle label : columns) {
    if (!PyUnicode_Check(label.ptr()) && py::str(label).equal(name)) return true;
  }
  return false;
}

// The annotation that holds column `name` among its members, or None.  Annotations are read as
// the factory reads them (their `children`); anything without children is left to the factory.
py::object holding_annotation(py::handle annotations, py::handle name) {
  if (annotations.is_none()) return py::none();
  for (py::handle ann : annotations) {
    py::object children = py::getattr(ann, "children", py::none());
    if (children.is_none()) continue;
    for (py::handle child : children) {
      if (py::getattr(child, "name", py::none()).equal(name)) return ann.attr("name");
    }
  }
  return py::none();
}

// The layout arguments name columns of the frame: a type override of a column the frame does not
// have would be ignored, and an index of one would be refused by the frame metadata without its
// name.  A column an annotation holds is described inside the annotation, so neither an index
// nor an override can name it (the index was refused without a name, the override failed at
// extraction with a bare KeyError).  Checked before anything is built or extracted.
void check_named_columns(py::handle df, const Bound& a) {
  py::object annotations = a["annotations"];
  auto refuse_held = [&](const std::string& what, py::handle name) {
    py::object holder = holding_annotation(annotations, name);
    if (holder.is_none()) return;
    core::raise_value_error(core::format("%s names column %s, which annotation %s holds: it is described inside the "
                                         "annotation, not as a column of its own.",
                                         what.c_str(), core::repr_cut(name).c_str(), core::repr_cut(holder).c_str()));
  };
  if (!a["type_overrides"].is_none()) {
    py::object columns = df.attr("columns");
    for (py::handle meta : a["type_overrides"]) {
      py::object name = meta.attr("name");
      std::string what = "The type override " + py::str(py::type::handle_of(meta).attr("__name__")).cast<std::string>();
      if (!core::truth(columns.attr("__contains__")(name))) {
        core::raise_value_error(core::format("%s names column %s, which the frame does not have.", what.c_str(),
                                             core::repr_cut(name).c_str()));
      }
      refuse_held(what, name);
    }
  }
  for (const char* index : {"id_index", "time_index"}) {
    py::object name = a[index];
    if (name.is_none()) continue;
    std::string what = std::string("The ") + index;
    if (!frame_has_column(df, name)) {
      core::raise_value_error(core::format("%s names column %s, which the frame does not have.", what.c_str(),
                                           core::repr_cut(name).c_str()));
    }
    refuse_held(what, name);
  }
}

py::object extract(const core::ClassRef& own, const Bound& a) {
  py::object df = a["df"];
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
  core::check_arg(a["annotations"], "annotations", PyType::List, true);
  core::check_arg(a["type_overrides"], "type_overrides", PyType::List, true);
  core::check_arg(a["associations"], "associations", PyType::List, true);
  core::check_arg(a["id_index"], "id_index", PyType::Str, true);
  core::check_arg(a["time_index"], "time_index", PyType::Str, true);
  core::check_arg(a["name"], "name", PyType::Str);
  if (df.attr("columns").attr("duplicated")().attr("any")().cast<bool>()) {
    core::raise_value_error(kDuplicateColumns);
  }
  check_named_columns(df, a);
  py::object factory = own.get()(a["config"]);
  py::object frame = infer_object_columns(df);
  py::object df_meta = factory(frame, **a.kwargs(extract_params().without({"df", "config", "associations"})));
  df_meta.attr("associations") = a["associations"].is_none() ? py::list() : a["associations"];
  texts_for_labels(frame, df_meta);
  df_meta.attr("extract")(frame);
  check_overrides_fit(frame, df_meta, a["type_overrides"]);
  return df_meta;
}

void define_meta_extractor(py::module_& m, py::object factory) {
  core::ClassBuilder e(m, "MetaExtractor", {factory}, "Extracts the metadata of a frame in one call.");
  e.def("__init__", {Param("config", py::none())}, extractor_init)
      .def_staticmethod("extract", extract_params(),
                        [own = e.ref()](const Bound& a) { return extract(own, a); },
                        "Extracts the metadata of a frame: a DataFrameMeta with one column metadata per column.");
  e.finish();
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  uses();

  py::object builder = define_meta_builder(m);
  py::object factory = define_meta_factory(m, builder);
  define_meta_extractor(m, factory);
}

}  // namespace orvane::metadata::factory
