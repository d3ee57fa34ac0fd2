"""The classifier scores of the metrics package against scikit-learn on the same fitted model, the
positive class, and the refusals."""
import numpy as np
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LogisticRegression
from sklearn.svm import LinearSVC

from orvane_insight.metrics.modelling_metrics import CLASSIFICATION_PLOT_METRICS, classifier_scores

ALL = ["roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"]


def data(labels, n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = np.where(x[:, 0] + 0.5 * rng.normal(size=n) > 0, labels[1], labels[0])
    return x[: n // 2], y[: n // 2], x[n // 2:], y[n // 2:]


def test_plot_metrics_are_the_three_curves_then_the_matrix():
    assert list(CLASSIFICATION_PLOT_METRICS) == ["roc_curve", "pr_curve", "confusion_matrix"]


@pytest.mark.parametrize("labels,clf", [
    ((0, 1), LogisticRegression()),
    (("no", "yes"), LogisticRegression()),
    ((0, 1), LinearSVC()),  # no predict_proba: the decision function ranks the rows
], ids=["codes", "texts", "decision-function"])
def test_scores_match_scikit_learn_with_the_last_label_positive(labels, clf):
    x_train, y_train, x_test, y_test = data(labels)
    scores = classifier_scores(x_train, y_train, x_test, y_test, clf, ALL)
    assert list(scores) == ALL
    ref = type(clf)().fit(x_train, y_train)
    rank = ref.predict_proba(x_test)[:, 1] if hasattr(ref, "predict_proba") else ref.decision_function(x_test)
    fpr, tpr, _ = skm.roc_curve(y_test, rank, pos_label=labels[1])
    np.testing.assert_allclose(scores["roc_curve"][0], fpr)
    np.testing.assert_allclose(scores["roc_curve"][1], tpr)
    prec, rec, _ = skm.precision_recall_curve(y_test, rank, pos_label=labels[1])
    np.testing.assert_allclose(scores["pr_curve"][0], prec)
    np.testing.assert_allclose(scores["pr_curve"][1], rec)
    assert scores["roc_auc"] == pytest.approx(skm.roc_auc_score(y_test == labels[1], rank))
    assert scores["roc_auc"] > 0.8
    assert scores["f1_score"] == pytest.approx(skm.f1_score(y_test, ref.predict(x_test), pos_label=labels[1]))
    # Rows are the real classes, columns the predicted ones.
    cm = scores["confusion_matrix"]
    assert cm.sum() == len(y_test) and cm[1].sum() == (y_test == labels[1]).sum()


def test_more_than_two_classes_have_a_matrix_but_no_curves():
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(90, 2)), np.repeat([0, 1, 2], 30)
    scores = classifier_scores(x, y, x, y, LogisticRegression(), ["confusion_matrix"])
    assert scores["confusion_matrix"].shape == (3, 3)
    for name in ("roc_curve", "pr_curve", "roc_auc", "f1_score"):
        with pytest.raises(ValueError, match="need exactly two classes, the classifier learned 3"):
            classifier_scores(x, y, x, y, LogisticRegression(), [name])


def test_unknown_names_are_refused_before_fitting():
    clf = LogisticRegression()
    with pytest.raises(ValueError, match="lift"):
        classifier_scores(*data((0, 1)), clf, ["roc_curve", "lift"])
    assert not hasattr(clf, "classes_")
