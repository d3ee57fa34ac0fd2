// Sequence training: the column models and the four part transformers fitted on the windows, the
// category frequencies of the series values, the W x T and W x 1 arrays of the transformed
// windows fed to the engine as the native training stream, and the engine's run under the
// fixed-step manager.
#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "orvane/complex/corvith/parts.h"

namespace orvane::complex::corvith {
namespace {

// Each categorical value's loss weights: the share of every code among its column's present cells
// (padding rows count like any other), 0 for a code that never occurs.  The loss weighs a code by
// 1 / sqrt(its share), which balances the codes against each other.  The last code of a
// missing-value output (an indicator beside a column, a categorical's missing category) is the
// code every padding row takes, and so marks where each entity ends: balanced like the others it
// would make a missing step as likely as a present one and the entities too long.  It takes the
// present codes' mean weight instead, so the engine learns the windows' own odds of a missing step,
// and with them the entities' lengths; the shares are then scaled to sum to 1 again.
void set_frequencies(py::handle value, py::handle df, bool missing_last) {
  py::object np = uses().numpy;
  const int64_t n = py::int_(value.attr("num_categories_with_nan")).cast<int64_t>();
  py::object column = pd::column(df, value.attr("name"));
  py::object codes = column.attr("dropna")().attr("to_numpy")(py::arg("dtype") = "int64");
  py::object inside = codes[np.attr("logical_and")(np.attr("greater_equal")(codes, 0), np.attr("less")(codes, n))];
  py::object counts = np.attr("bincount")(inside, py::arg("minlength") = n);
  const int64_t present = py::len(codes);
  std::vector<double> shares;
  for (int64_t c = 0; c < n; ++c) {
    const double count = py::float_(counts[py::int_(c)]).cast<double>();
    shares.push_back(present ? count / static_cast<double>(present) : 0.0);
  }
  if (missing_last && n > 2 && shares[n - 1] > 0.0) {
    // Weights 1 / sqrt(share): the present codes' mean weight by their shares is
    // sum(sqrt(share)) / sum(share), which the missing code's share gets as its 1 / sqrt.
    double mass = 0.0, roots = 0.0;
    for (int64_t c = 1; c < n - 1; ++c) {
      mass += shares[c];
      roots += std::sqrt(shares[c]);
    }
    if (mass > 0.0) {
      shares[n - 1] = (mass / roots) * (mass / roots);
      double total = 0.0;
      for (double share : shares) total += share;
      for (double& share : shares) share /= total;
    }
  }
  py::list out;
  for (double share : shares) out.append(py::float_(share));
  value.attr("frequencies") = out;
}

py::list joined(py::handle a, py::handle b) {
  py::list out = uses().builtins.attr("list")(a.attr("out_columns"));
  for (py::handle name : b.attr("out_columns")) out.append(name);
  return out;
}

py::dict training_arrays_for(py::handle self, py::handle df, int64_t length);

constexpr const char* kCut =
    "{} of the {} entities are longer than max_time_steps ({} steps): learn reads the first {} rows of each and "
    "leaves out the {} rows after them. DeepStateConfig(max_time_steps={}) keeps every row.";

// Windows of the first T rows drop the tails of longer entities: say so once per learn.
void warn_cut(py::handle self) {
  py::object cut = py::getattr(self, "_cut", py::none());
  if (cut.is_none() || py::int_(cut[py::int_(0)]).cast<int64_t>() == 0) return;
  py::object steps = self.attr("max_time_steps");
  core::warn(py::str(kCut).format(cut[py::int_(0)], cut[py::int_(1)], steps, steps, cut[py::int_(2)], cut[py::int_(3)])
                 .cast<std::string>());
}

}  // namespace

py::object learn(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["epochs"], "epochs", PyType::Int);
  core::check_arg(a["steps_per_epoch"], "steps_per_epoch", PyType::Int);
  py::object df_processed = self.attr("df_processed");
  py::object transformer = self.attr("df_transformer");
  warn_cut(self);
  py::object engine = self.attr("_engine");
  self.attr("df_model").attr("fit")(df_processed);
  // The transform writes a frame of its own (the column transformers replace columns, never
  // their buffers), so a second learn trains on the same windows; it goes once the arrays exist.
  py::object work = pd::copy(df_processed, /*deep=*/false);
  py::object df = transformer.attr("fit_transform")(work, py::arg("max_workers") = max_workers(self),
                                                    py::arg("inplace") = true);
  for (const char* part : {"df_transformer_kelm_ric", "df_transformer_const", "df_transformer_id", "df_transformer_exog"}) {
    self.attr(part).attr("_fitted") = py::bool_(true);
  }
  // The series outputs whose last code stands for missing cells.
  py::set missing_coded;
  for (py::handle output : self.attr("df_transformer_kelm_ric").attr("outputs")) {
    if (!output.attr("missing_of").is_none()) missing_coded.add(output.attr("name"));
  }
  for (py::handle value : engine.attr("df_value_kelm_ric").attr("values")()) {
    if (py::isinstance(value, u.categorical_value)) {
      set_frequencies(value, df, missing_coded.contains(value.attr("name")));
    }
  }
  py::object steps = df_processed.attr("index").attr("get_level_values")("_step");
  const int64_t length = pd::length(df_processed) ? py::int_(steps.attr("max")()).cast<int64_t>() + 1 : 0;
  py::dict arrays = training_arrays_for(self, df, length);
  work = py::none();
  df = py::none();

  py::object entities = df_processed.attr("index").attr("get_level_values")(0).attr("nunique")();
  py::object buffer = entities;
  if (py::int_(self.attr("bs")) >= py::int_(entities) || !core::truth(self.attr("config").attr("shuffle"))) {
    buffer = py::int_(1);
  }
  py::object data = u.dataset.attr("from_tensor_slices")(arrays)
                        .attr("shuffle")(buffer)
                        .attr("repeat")()
                        .attr("batch")(self.attr("bs"))
                        .attr("prefetch")(2);
  engine.attr("build")(py::list(py::make_tuple(self.attr("bs"), self.attr("max_time_steps"), py::none())));
  engine.attr("compile")(py::arg("optimizer") = engine.attr("optimizer"));
  py::object manager = u.simple_manager("total_loss", py::arg("steps") = a["epochs"] * a["steps_per_epoch"],
                                        py::arg("verbose") = 1);
  py::object history = engine.attr("fit")(data, py::arg("epochs") = a["epochs"],
                                          py::arg("steps_per_epoch") = a["steps_per_epoch"], py::arg("verbose") = 0,
                                          py::arg("callbacks") = py::list(py::make_tuple(manager)));
  fit_number_maps(self, arrays, length);
  return history;
}

namespace {

// Only the columns the engine consumes become arrays: the outputs of the four part transformers,
// the series and exogenous ones W x T, the identifier and constant ones W x 1.
py::dict training_arrays_for(py::handle self, py::handle df, int64_t length) {
  py::list series = joined(self.attr("df_transformer_kelm_ric"), self.attr("df_transformer_exog"));
  py::list other = joined(self.attr("df_transformer_id"), self.attr("df_transformer_const"));
  return training_arrays(py::reinterpret_borrow<py::object>(df), series, other, length);
}

}  // namespace

}  // namespace orvane::complex::corvith
