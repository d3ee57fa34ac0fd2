// The typo mask: a fixed share of the rows of a text column each get one typing error.  A
// Python-level class on `Transformer`.  The mask's NumPy generator picks the rows (one `choice`)
// and the operations (one bulk `integers` draw); the errors themselves are made natively, each
// value's errer stream derived from the seed and the text, or from secure bytes without a seed.
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/secure_random.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/privacy/masking/strerrer.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::wembry {
namespace {

using core::Bound;
using core::Param;
using core::PyType;
namespace se = strerrer;

struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object default_rng = core::use("numpy.random", "default_rng");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kDoc =
    "Puts one typing error into each of a share of the rows of a text column.\n\n"
    "Each transform picks int(rows x typo_rate) rows at random and changes each picked text by\n"
    "one error (a missing, swapped, nearby, extra, similar or repeated character, a look-alike\n"
    "with a diacritic, or a space).  Equal seeds give equal results on equal frames.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    typo_rate: the share of the rows to change (0.1 unless given).";

const core::Params& mask_params() {
  static const core::Params params =
      transformer::base::transformer_params().plus({Param("typo_rate", py::float_(0.1)), Param("seed", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) {
  check_mask_name(a["name"]);
  py::object rate = a["typo_rate"];
  if (!PyFloat_Check(rate.ptr()) && !PyLong_Check(rate.ptr())) {
    core::raise_type_error(core::arg_type_text("typo_rate", "float", rate));
  }
  core::check_arg(a["seed"], "seed", PyType::Int, /*none_ok=*/true);
  a.super().attr("__init__")(a["name"]);
  self.attr("typo_rate") = py::float_(rate.cast<double>());
  self.attr("_seed") = a["seed"];
  self.attr("_random_number_generator") = uses().default_rng(a["seed"]);
}

// The key of each value's errer: from the seed and the text, or secure bytes.
struct Keys {
  bool seeded;
  uint64_t seed;
  core::SecureBytes secure;
  uint64_t of(std::string_view text) { return seeded ? se::stream_key(seed, text) : secure.next64(); }
};

Keys keys_of(py::handle self) {
  py::object seed = self.attr("_seed");
  Keys k{!seed.is_none(), 0, {}};
  if (k.seeded) k.seed = static_cast<uint64_t>(py::int_(seed).attr("__and__")(py::int_(UINT64_MAX)).cast<uint64_t>());
  return k;
}

// kAttempts operation draws for each of `n` values, in one call of the generator.
py::array_t<int64_t> op_draws(py::handle self, int64_t n) {
  py::object rng = self.attr("_random_number_generator");
  return rng.attr("integers")(0, se::kOps, py::make_tuple(n, se::kAttempts), py::arg("dtype") = "int64");
}

py::object mask_generate_typo(py::object self, const Bound& a) {
  core::check_arg(a["string"], "string", PyType::Str);
  const std::string text = a["string"].cast<std::string>();
  py::array_t<int64_t> ops = op_draws(self, 1);
  Keys keys = keys_of(self);
  return py::str(se::one_typo(text, keys.of(text), ops.data()));
}

py::object mask_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = df[name];
  const std::string label = core::column_label(name);
  core::TextColumn col;
  bool texts = true;
  if (pd::length(column) == 0) return df;
  try {
    col = core::text_column(column, label);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    texts = false;
  }
  for (int64_t i = 0; texts && i < col.size(); ++i) texts = col.codes[i] >= 0;
  if (!texts) core::raise_value_error(py::str(name).cast<std::string>() + " must be a string column, it contains non-string values.");
  const int64_t n = col.size();
  const int64_t k = static_cast<int64_t>(static_cast<double>(n) * py::cast<double>(self.attr("typo_rate")));
  if (k < 0 || k > n) {
    core::raise_value_error(core::format("typo_rate picks %lld of %lld rows; it must lie between 0 and 1",
                                         (long long)k, (long long)n));
  }
  py::object rng = self.attr("_random_number_generator");
  py::array_t<int64_t> rows = rng.attr("choice")(n, py::arg("size") = k, py::arg("replace") = false);
  py::array_t<int64_t> ops = op_draws(self, k);
  Keys keys = keys_of(self);
  std::vector<std::string> changed(static_cast<size_t>(k));
  const int64_t* r = rows.data();
  const int64_t* o = ops.data();
  {
    py::gil_scoped_release release;
    for (int64_t j = 0; j < k; ++j) {
      std::string_view text = col.distinct[static_cast<size_t>(col.codes[r[j]])];
      changed[j] = se::one_typo(text, keys.of(text), o + j * se::kAttempts);
    }
  }
  py::array values = pd::to_objects(column);
  py::array out = values.attr("copy")();
  for (int64_t j = 0; j < k; ++j) out[py::int_(r[j])] = py::str(changed[j]);
  pd::set_column(df, name, pd::series(out, name, df.attr("index")));
  return df;
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d = mask_dict(self);
  d["typo_rate"] = self.attr("typo_rate");
  d["seed"] = self.attr("_seed");
  return d;
}

// The stored form as an error quotes it: the seed is not shown.
std::string quoted_config(py::handle d) {
  py::dict shown;
  py::object items = d.attr("items")();
  for (py::handle item : items) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    const bool secret = PyUnicode_Check(key.ptr()) && key.cast<std::string>() == "seed" && !value.is_none();
    shown[key] = secret ? py::object(py::str("<hidden>")) : value;
  }
  return py::repr(shown).cast<std::string>();
}

py::object mask_from_dict(py::object cls, const Bound& a) {
  py::object get = a["d"].attr("get");
  py::object rate = get("typo_rate");
  py::object name = get("name");
  if (name.is_none()) {
    core::raise_value_error("Config for " + py::str(cls.attr("__name__")).cast<std::string>() +
                            " doesn't have the property `name`. Provided config: `" + quoted_config(a["d"]) + "`.");
  }
  py::object seed = get("seed");
  if (rate.is_none()) return cls(py::arg("name") = name, py::arg("seed") = seed);
  return cls(py::arg("name") = name, py::arg("typo_rate") = rate, py::arg("seed") = seed);
}

}  // namespace

PYBIND11_MODULE(wembry, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "TypoMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, [](py::object self, const Bound& a) {
        a.super().attr("fit")(a["df"]);
        return self;
      });
  core::def_kw(b, "transform", transformer::base::frame_params(), mask_transform);
  b.def("_generate_typo", {Param("string")}, mask_generate_typo)
      .def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict);
  b.finish();
}

}  // namespace orvane::privacy::masking::wembry
