// Thin wrappers that expose the shared core to the tests: argument checks and binding, errors,
// output, Python arithmetic, the column and tensor bridges and the restricted unpickler's table of
// outside callables.  Used by the tests only.
#include "core/args.h"
#include "core/kernel_error.h"
#include "core/module.h"
#include "core/bridge.h"
#include "core/cells.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "core/scope.h"
#include "core/unpickle.h"
#include "core/unpickle_forms.h"

namespace orvane::_selftest::core_probe {
namespace {

namespace py = pybind11;
using core::Param;
using core::PyType;

// Turns the type name a test passes into the core's enum value for the two check wrappers. The map
// is built on the first call and kept. It covers eight names, and any other raises a ValueError
// that names it, so a misspelt type in a test shows up as such.
PyType type_from_name(const std::string& t) {
  static const std::map<std::string, PyType> names = {
      {"str", PyType::Str},   {"int", PyType::Int},   {"float", PyType::Float},
      {"bool", PyType::Bool}, {"dict", PyType::Dict}, {"list", PyType::List},
      {"tuple", PyType::Tuple}, {"bytes", PyType::Bytes}};
  auto it = names.find(t);
  // This has to leave the function by throwing, because `it` is the end iterator here and the next
  // line dereferences it.
  if (it == names.end()) core::raise_value_error("unknown type name " + t);
  return it->second;
}

}  // namespace

PYBIND11_MODULE(core_probe, m) {
  // The type name is resolved while the call's arguments are evaluated, so an unknown name raises
  // before the value is looked at. A value that passes gives None back to the test.
  m.def("check_arg", [](py::object value, std::string name, std::string type, bool none_ok) {
    core::check_arg(value, name.c_str(), type_from_name(type), none_ok);
  }, py::arg("value"), py::arg("name"), py::arg("type"), py::arg("none_ok") = false);
  m.def("check_result", [](py::object value, std::string type, bool none_ok) {
    core::check_result(value, type_from_name(type), none_ok);
  }, py::arg("value"), py::arg("type"), py::arg("none_ok") = false);

  // demo(a, b=1, *, c) as a plain function, and method(self, a, b=2) as a method.
  m.def("demo", [](py::args args, py::kwargs kwargs) {
    // Static, so the signature and its Python default objects are built on the first call and
    // reused by later ones. `c` is keyword-only with None as its default, unlike `k` of needs_kw,
    // which has no default.
    static const core::Signature sig("demo", {Param("a"), Param("b", py::int_(1)),
                                              Param("c", py::none(), /*kw_only=*/true)},
                                     /*is_method=*/false);
    core::Bound b = sig.bind(args, kwargs);
    // The fourth item tells b=1 written by the caller from b left to its default, which the bound
    // value alone can't show.
    return py::make_tuple(b["a"], b["b"], b["c"], b.given("b"));
  });
  m.def("method", [](py::args args, py::kwargs kwargs) {
    // Leaves out the is_method argument that demo sets to false, so the leading self is left to
    // the signature's own default for that flag.
    static const core::Signature sig("method", {Param("a"), Param("b", py::int_(2))});
    core::Bound b = sig.bind(args, kwargs);
    return py::make_tuple(b["a"], b["b"]);
  });
  m.def("needs_kw", [](py::args args, py::kwargs kwargs) {
    static const core::Signature sig("needs_kw", {Param("k", /*kw_only=*/true)}, false);
    return sig.bind(args, kwargs)["k"];
  });

  // Each raise must leave by throwing, since the chain has no else and would otherwise run on to
  // the last line. The argument becomes text for "value" and "type" and is passed as the object
  // itself for "key"; "assertion" and "not_implemented" ignore it.
  m.def("raise_kind", [](std::string kind, py::object arg) {
    if (kind == "value") core::raise_value_error(py::str(arg));
    if (kind == "type") core::raise_type_error(py::str(arg));
    if (kind == "key") core::raise_key_error(arg);
    if (kind == "assertion") core::raise_assertion_error();
    if (kind == "not_implemented") core::raise_not_implemented();
    core::raise_value_error("unknown kind");
  });

  // Kernel errors thrown with the GIL released reach Python as their exception types.
  m.def("throw_kernel", [](std::string kind, std::string text) {
    // Unwinding destroys this guard, which takes the GIL back before pybind11 translates the
    // exception. Until then only C++ strings may be touched, which is why `text` is a std::string
    // and not a Python object.
    py::gil_scoped_release release;
    using K = core::KernelError::Kind;
    if (kind == "value") throw core::ValueError(text);
    if (kind == "type") throw core::TypeError(text);
    if (kind == "index") throw core::IndexError(text);
    if (kind == "key") throw core::KeyError(text);
    if (kind == "not_implemented") throw core::NotImplementedError(text);
    if (kind == "assertion") throw core::AssertionError(text);
    // The exception class is given as module and name in plain text, as no Python object may be
    // used while the GIL is released.
    if (kind == "library") throw core::KernelError("orvane.metadata.exceptions", "MetaNotExtractedError", text);
    throw core::KernelError(K::Value, "unknown kind");
  });

  // A derived parameter list: base(a, b=1) extended to (a, x, b=1, y=2) and reduced.
  m.def("extended", [](py::args args, py::kwargs kwargs) {
    // The three statics depend on each other in this order: base, then derived from it, then the
    // signature. With extended(1, 2) the full result is a=1, x=2, b=1, y=2; the second dictionary
    // is limited to a and b, the third to b and y.
    static const core::Params base{Param("a"), Param("b", py::int_(1))};
    static const core::Params derived =
        base.after("a", {Param("x")}).plus({Param("y", py::int_(2))});
    static const core::Signature sig("extended", derived, /*is_method=*/false);
    core::Bound b = sig.bind(args, kwargs);
    return py::make_tuple(b.kwargs(), b.kwargs(base), b.kwargs(derived.without({"a", "x"})));
  });

  m.def("say", [](std::string text, std::string end) { core::print(text, end); },
        py::arg("text"), py::arg("end") = "\n");
  m.def("log", [](std::string name, std::string level, std::string message) {
    core::Logger logger(name);
    // A level other than debug, warning or error, misspelt ones included, is logged as info.
    if (level == "debug") logger.debug(message);
    else if (level == "warning") logger.warning(message);
    else if (level == "error") logger.error(message);
    else logger.info(message);
  });
  m.def("warn", [](std::string message, py::object category) {
    // None becomes a null handle, so that the core sees no category instead of the None object.
    core::warn(message, category.is_none() ? py::handle() : category);
  }, py::arg("message"), py::arg("category") = py::none());

  // Python floors where C++ truncates: -7 // 2 is -4 and -7 % 2 is 1, against -3 and -1 in C++.
  // The integer and float overloads have separate names so that a test chooses which one runs.
  m.def("floordiv_int", [](int64_t a, int64_t b) { return core::floordiv(a, b); });
  m.def("mod_int", [](int64_t a, int64_t b) { return core::pymod(a, b); });
  m.def("floordiv_float", [](double a, double b) { return core::floordiv(a, b); });
  m.def("mod_float", [](double a, double b) { return core::pymod(a, b); });
  m.def("round_even", [](double x, int ndigits) { return core::round_half_even(x, ndigits); });
  m.def("float_repr", [](double x) { return core::float_repr(x); });

  m.def("float_sum", [](py::object values) {
    core::Column<double> c = core::float64_column(values, "values");
    // Released only after the column has been read from the Python object. Being declared after
    // `c`, the guard is destroyed first, so the GIL is held again when the column goes.
    py::gil_scoped_release release;
    double total = 0.0;
    for (double v : c) {
      // False for NaN only, which is thus left out: 1, NaN, 2 gives 3. An empty or all-NaN column
      // gives 0.0.
      if (v == v) total += v;
    }
    return total;
  });
  // The address lets a test compare the column's buffer with the array's own and so see whether
  // the data was copied. The column is gone on return, so the number is for comparison, not for
  // reading through.
  m.def("float_data_address", [](py::object values) {
    return reinterpret_cast<uintptr_t>(core::float64_column(values, "values").data);
  });
  m.def("int_sum", [](py::object values) {
    core::Column<int64_t> c = core::int64_column(values, "values");
    int64_t total = 0;
    for (int64_t v : c) total += v;
    return total;
  });
  m.def("bool_count", [](py::object values) {
    core::Column<bool> c = core::bool_column(values, "values");
    return std::count(c.begin(), c.end(), true);
  });
  m.def("datetime_nat_count", [](py::object values) {
    core::Column<int64_t> c = core::datetime_column(values, "values");
    // Counting by equality works because the cells are int64 here, where the NaT marker equals
    // itself, unlike a floating-point NaN.
    return std::count(c.begin(), c.end(), core::kNaT);
  });
  m.def("texts", [](py::object values, bool stringify) {
    core::TextColumn texts = core::text_column(values, "values", stringify);
    return core::to_numpy_text(texts.distinct, texts.codes);
  }, py::arg("values"), py::arg("stringify") = false);
  m.def("text_codes", [](py::object values, bool stringify) {
    core::TextColumn texts = core::text_column(values, "values", stringify);
    py::list distinct;
    // The length is passed along because a string_view need not end in a null byte.
    for (std::string_view text : texts.distinct) distinct.append(py::str(text.data(), text.size()));
    return py::make_tuple(distinct, core::to_numpy(std::vector<int64_t>(texts.codes)));
  }, py::arg("values"), py::arg("stringify") = false);
  // The cells as the accessor reads them (each cell's object, by identity), and the array read.
  m.def("object_cells", [](py::object values, bool convert) {
    const core::ObjectCells cells =
        core::object_cells(values, "values", convert ? core::OtherCells::Convert : core::OtherCells::Refuse);
    py::list read;
    // The cells are borrowed pointers; append takes a reference of its own, so the objects in the
    // list outlive `cells`.
    for (PyObject* o : cells) read.append(py::handle(o));
    return py::make_tuple(read, cells.owner);
  }, py::arg("values"), py::arg("convert") = false);
  // Each cell of an object array set to the text of its position.
  m.def("fill_object_cells", [](py::array out) {
    PyObject** cells = core::writable_object_cells(out, "values");
    for (py::ssize_t i = 0; i < out.shape(0); ++i) {
      // Made before the old cell is dropped, so a failure here leaves the array's cell as it was.
      py::object text = py::str(std::to_string(i));
      // The array owns a reference to each cell's object, so the old one is given up here and the
      // new one handed over by release() without another increment. A cell may be null, hence the
      // X form.
      Py_XDECREF(cells[i]);
      cells[i] = text.release().ptr();
    }
  });
  m.def("squares", [](int64_t n) {
    std::vector<double> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<double>(i * i);
    return core::to_numpy(std::move(out));
  });
  // The rows of the restricted unpickler's table of outside callables, as dictionaries.
  m.def("outside_callables", [] {
    using namespace core::unpickling;
    auto [rows, n] = outside_callables();
    py::list out;
    for (size_t i = 0; i < n; ++i) {
      const Callable& r = rows[i];
      py::dict row;
      row["module"] = r.module;
      row["name"] = r.name;
      row["role"] = r.role == Role::Call ? "call" : "argument";
      row["shared"] = r.gives == core::Gives::Shared;
      row["checked"] = r.check != nullptr;
      // The two enums go out as their numbers, so Array is 1 and Reconstructor 4. Reordering
      // Builds or StateCheck changes what the tests read.
      row["builds"] = static_cast<int>(r.builds);
      row["state"] = static_cast<int>(r.state);
      row["stand_in"] = r.stand_in != nullptr;
      out.append(row);
    }
    return out;
  });
  // A registration from a module of the library, as the modules make them.
  m.def("allow_unpickle", [](std::string module, std::string name) { core::allow_unpickle(module, name); });
  m.def("scoped_name", [](std::vector<std::string> scopes, std::string name) {
    // Keeps every scope open until qualify() has run; a scope made as a plain local of the loop
    // would close at the end of its turn.
    std::vector<std::unique_ptr<core::NameScope>> held;
    for (const auto& s : scopes) held.push_back(std::make_unique<core::NameScope>(s));
    return core::NameScope::qualify(name);
  });

  // A function whose defaults are of every kind a text signature writes, returning its arguments.
  py::module_ np = py::module_::import("numpy");
  // The defaults are picked for what is awkward to write as text: NaN and the infinities have no
  // Python literal, the text mixes both quotes with a newline, and a one-item tuple needs its
  // trailing comma. The null byte of `raw` is built by count, since a C string would end at it.
  // `needed` may follow defaults without having one because it is keyword-only.
  core::def_function(m, "defaults", {Param("required"), Param("none", py::none()), Param("count", py::int_(-3)),
                                     Param("share", py::float_(-0.25)),
                                     Param("nan", py::float_(std::nan(""))),
                                     Param("inf", py::float_(HUGE_VAL)), Param("neg_inf", py::float_(-HUGE_VAL)),
                                     Param("np_float", np.attr("float64")(1.5)),
                                     Param("text", py::str("it's \"x\"\n")),
                                     Param("raw", py::bytes(std::string(1, '\0') + "b")),
                                     Param("pair", py::make_tuple(1, "x")), Param("single", py::make_tuple(1)),
                                     Param("nested", py::dict(py::arg("k") = py::make_tuple(py::list(), true))),
                                     Param("other", py::module_::import("builtins").attr("object")()),
                                     Param("flag", py::bool_(false), /*kw_only=*/true),
                                     Param("needed", /*kw_only=*/true)},
                     "Gives back its arguments by name.", [](const core::Bound& a) { return a.kwargs(); });
}

}  // namespace orvane::_selftest::core_probe
