"""The classification metric plots on Agg: the checked names and axes, the ROC curve with
false-positive rates across, the confusion matrix texts, and the comparison figures on titanic's
"survived" with the caller's classifier left unfitted."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

from orvane.testing.plotting import modelling  # noqa: E402


@pytest.fixture(autouse=True)
def closed_figures():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture
def arrays():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    y = (x[:, 0] + 0.7 * rng.normal(size=300) > 0).astype(int)
    return x[:200], y[:200], x[200:], y[200:]


@pytest.fixture
def titanic(shared_frame):
    # "alive" restates the target; a classifier that reads it is perfect.
    return shared_frame("titanic.csv").drop(columns=["alive"])


def test_names_and_axes_are_checked_before_any_figure():
    with pytest.raises(ValueError) as info:
        modelling._check_metrics_axes(["roc_curve", "lift", "gain", "lift"])
    assert str(info.value) == "Can't compute following metrics: 'lift', 'gain', 'lift'"
    assert plt.get_fignums() == []
    fig, ax = plt.subplots()
    with pytest.raises(ValueError, match="^Metrics and Axes lengths must be equal$"):
        modelling._check_metrics_axes(None, ax)


def test_checked_names_keep_the_callers_list_and_the_later_axes():
    fig, axes = plt.subplots(1, 2)
    names = ["pr_curve", "pr_curve"]
    got, by_name = modelling._check_metrics_axes(names, list(axes))
    assert got is names and by_name == {"pr_curve": axes[1]}
    got, by_name = modelling._check_metrics_axes("confusion_matrix")
    assert got == ["confusion_matrix"] and tuple(plt.gcf().get_size_inches()) == (5, 5)
    got, _ = modelling._check_metrics_axes()
    assert got == ["roc_curve", "pr_curve", "confusion_matrix"] and tuple(plt.gcf().get_size_inches()) == (15, 5)


def test_roc_curve_has_false_positive_rates_across(arrays):
    modelling.plot_metrics(*arrays, LogisticRegression(), metrics="roc_curve", name="A")
    ax = plt.gca()
    (line,) = ax.lines
    x, y = line.get_data()
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("FPR", "TPR", "ROC Curve")
    assert np.all(np.diff(x) >= 0) and (x[0], x[-1]) == (0, 1)
    # A classifier better than chance lies above the diagonal.
    assert np.trapz(y, x) > 0.7 and line.get_label().startswith("A - AUC=")


def test_two_calls_share_curve_axes_with_one_legend_entry_each(arrays):
    fig, axes = plt.subplots(1, 3)
    names = ["pr_curve", "roc_curve", "confusion_matrix"]
    for label in ("one", ""):
        modelling.plot_metrics(*arrays, LogisticRegression(), metrics=names, axes=list(axes), name=label)
    assert names == ["pr_curve", "roc_curve", "confusion_matrix"]
    pr, roc, cm = axes
    assert [t.get_text()[:8] for t in pr.get_legend().texts] == ["one - F1", " - F1=0."]
    assert [t.get_text()[:9] for t in roc.get_legend().texts] == ["one - AUC", " - AUC=0."]
    assert (pr.get_xlabel(), pr.get_ylabel()) == ("Recall", "Precision")
    assert cm.get_title() == "Confusion Matrix" and (cm.get_xlabel(), cm.get_ylabel()) == ("Predicted", "Real")
    shares = cm.collections[-1].get_array()
    assert shares.sum() == pytest.approx(1.0)


def test_a_name_that_is_not_text_is_refused_at_once(arrays):
    clf = LogisticRegression()
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        modelling.plot_metrics(*arrays, clf, name=1)
    assert plt.get_fignums() == [] and not hasattr(clf, "classes_")


def test_cell_texts_give_count_and_share():
    assert modelling._get_cm_annot(np.array([[42, 0], [8, 50]])) == [["42\n(42.00%)", "0\n(0.00%)"], ["8\n(8.00%)", "50\n(50.00%)"]]
    assert modelling._get_cm_annot([[1, 2]], [[0.1234, 0.5]]) == [["1\n(12.34%)", "2\n(50.00%)"]]


@pytest.mark.parametrize("compare,names,labels", [
    (modelling.plot_classification_metrics, None, ("Train Set 1", "Train Set 2")),
    (modelling.plot_classification_metrics_test, ("a", "b", "c"), ("a", "b")),
], ids=["two-training-frames", "two-test-frames"])
def test_comparison_figures_on_titanic(titanic, compare, names, labels):
    first, second = titanic.iloc[:500], titanic.iloc[500:700]
    third = titanic.iloc[700:].sample(frac=1.0, replace=True, random_state=0)
    before = titanic.copy()
    clf = LogisticRegression(max_iter=1000)
    compare("survived", first, second, third, clf, names=names)
    pd.testing.assert_frame_equal(titanic, before)
    assert not hasattr(clf, "classes_")
    fig = plt.gcf()
    assert len(fig.axes) == 4 and tuple(fig.get_size_inches()) == (12, 12)
    roc, pr, cm1, cm2 = fig.axes
    for ax, score in ((roc, "AUC"), (pr, "F1")):
        assert [line.get_label().split("=")[0] for line in ax.lines] == [f"{labels[0]} - {score}", f"{labels[1]} - {score}"]
    assert (cm1.get_title(), cm2.get_title()) == tuple(f"Confusion Matrix - {n}" for n in labels)


@pytest.mark.parametrize("kwargs,error", [
    ({"names": ["a", "b"]}, TypeError),
    ({"names": ("a",)}, IndexError),
    ({"target": 0}, TypeError),
], ids=["list-of-names", "one-name", "target-not-text"])
def test_comparison_refusals_come_before_the_figure(titanic, kwargs, error):
    args = {"target": "survived", "df_train1": titanic, "df_train2": titanic, "df_test": titanic,
            "clf": LogisticRegression(), **kwargs}
    with pytest.raises(error):
        modelling.plot_classification_metrics(**args)
    assert plt.get_fignums() == []


def test_from_frames_the_target_is_no_feature(titanic, monkeypatch):
    seen = {}

    def record(x_train, y_train, x_test, y_test, clf=None, metrics=None, axes=None, name=None):
        seen.update(x_train=x_train, y_train=y_train, x_test=x_test)

    monkeypatch.setattr(modelling, "plot_metrics", record)
    modelling.plot_metrics_from_df(titanic.iloc[:600], titanic.iloc[600:], "survived", LogisticRegression())
    assert seen["x_train"].shape[1] == seen["x_test"].shape[1]
    assert set(np.unique(seen["y_train"])) == {0, 1}
    assert not np.array_equal(seen["x_train"][:, 0], titanic["survived"].iloc[:600].to_numpy())
