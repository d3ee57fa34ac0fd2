// Classification scores of the metrics package: `CLASSIFICATION_PLOT_METRICS` (the plottable
// metrics, curves first, each with the scikit-learn function that computes it) and
// `classifier_scores`, which fits a classifier and scores it with scikit-learn on a test pair.
// The positive class of the curves and their scores is the last of the sorted labels.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"

namespace orvane_insight::metrics::modelling_metrics {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
using core::Bound;
using core::Param;
using core::PyType;

struct Uses {
  py::object roc_curve = core::use("sklearn.metrics", "roc_curve");
  py::object pr_curve = core::use("sklearn.metrics", "precision_recall_curve");
  py::object confusion_matrix = core::use("sklearn.metrics", "confusion_matrix");
  py::object roc_auc = core::use("sklearn.metrics", "roc_auc_score");
  py::object f1 = core::use("sklearn.metrics", "f1_score");
  py::object numpy = core::use("numpy");
};
const Uses& uses() { return orvane::core::loaded<Uses>(); }

// The names classifier_scores computes: the plottable three and the curves' companion scores.
bool known(const std::string& name) {
  return name == "roc_curve" || name == "pr_curve" || name == "confusion_matrix" || name == "roc_auc" ||
         name == "f1_score";
}

bool needs_two_classes(const std::string& name) { return name != "confusion_matrix"; }

// The classifier's score of the positive (last) class for every test row.
py::object positive_scores(py::handle clf, py::handle x_test) {
  if (py::hasattr(clf, "predict_proba")) {
    py::object proba = clf.attr("predict_proba")(x_test);
    return proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
  }
  return clf.attr("decision_function")(x_test);
}

py::dict classifier_scores(const Bound& a) {
  py::object x_train = a["x_train"], y_train = a["y_train"], x_test = a["x_test"], y_test = a["y_test"];
  py::object clf = a["clf"];
  py::list names(a["metrics_to_compute"]);
  py::list unknown;
  bool curves = false;
  for (py::handle n : names) {
    core::check_arg(n, "metrics_to_compute", PyType::Str);
    const std::string name = n.cast<std::string>();
    if (!known(name)) unknown.append(n);
    curves = curves || needs_two_classes(name);
  }
  if (!unknown.empty()) {
    core::raise_value_error("Unknown classification metrics: " + py::repr(unknown).cast<std::string>());
  }
  clf.attr("fit")(x_train, y_train);
  py::object classes = clf.attr("classes_");
  const size_t k = py::len(classes);
  if (curves && k != 2) {
    core::raise_value_error(core::format(
        "ROC and precision-recall curves and their scores need exactly two classes, the classifier learned %zu: %s", k,
        core::repr_cut(py::list(classes)).c_str()));
  }
  py::dict out;
  if (names.empty()) return out;
  py::object predicted = clf.attr("predict")(x_test);
  py::object scores = curves ? positive_scores(clf, x_test) : py::object(py::none());
  py::object positive = curves ? py::object(classes[py::int_(k - 1)]) : py::object(py::none());
  for (py::handle n : names) {
    const std::string name = n.cast<std::string>();
    if (name == "roc_curve") {
      out[n] = py::tuple(uses().roc_curve(y_test, scores, py::arg("pos_label") = positive));
    } else if (name == "pr_curve") {
      out[n] = py::tuple(uses().pr_curve(y_test, scores, py::arg("pos_label") = positive));
    } else if (name == "roc_auc") {
      out[n] = uses().roc_auc(uses().numpy.attr("equal")(y_test, positive), scores);
    } else if (name == "f1_score") {
      out[n] = uses().f1(y_test, predicted, py::arg("pos_label") = positive);
    } else {
      // Every label of either side is a row and a column: real x predicted.
      py::object labels = uses().numpy.attr("union1d")(classes, uses().numpy.attr("unique")(y_test));
      out[n] = uses().confusion_matrix(y_test, predicted, py::arg("labels") = labels);
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(modelling_metrics, m) {
  uses();
  py::dict plot_metrics;
  plot_metrics["roc_curve"] = uses().roc_curve;
  plot_metrics["pr_curve"] = uses().pr_curve;
  plot_metrics["confusion_matrix"] = uses().confusion_matrix;
  m.attr("CLASSIFICATION_PLOT_METRICS") = plot_metrics;
  core::def_function(m, "classifier_scores",
                     {Param("x_train"), Param("y_train"), Param("x_test"), Param("y_test"), Param("clf"),
                      Param("metrics_to_compute")},
                     "Fit `clf` on the training pair and score it on the test pair by the named metrics.",
                     classifier_scores);
}

}  // namespace orvane_insight::metrics::modelling_metrics
