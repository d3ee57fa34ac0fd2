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
#include "orvane/privacy/masking/perturb.h"
#include "orvane/privacy/masking/strerrer.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::wembry {
namespace {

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

void mask_init(py::object self, const Bound& a) { perturb::init_rate_mask(self, a, "typo_rate", uses().default_rng); }

py::object mask_generate_typo(py::object self, const Bound& a) {
  core::check_arg(a["string"], "string", PyType::Str);
  return perturb::perturb_one(self, a["string"], se::kOps, se::one_typo);
}

py::object mask_transform(py::object self, const Bound& a) {
  return perturb::perturb_rows(self, a["df"], py::cast<double>(self.attr("typo_rate")), se::kOps, se::one_typo);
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
      .def("fit", {Param("df")}, on_own_column([](py::object self, const Bound& a) {
        a.super().attr("fit")(a["df"]);
        return self;
      }));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  b.def("_generate_typo", {Param("string")}, mask_generate_typo)
      .def("to_dict", {}, mask_to_dict)
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict);
  b.finish();
}

}  // namespace orvane::privacy::masking::wembry
