"""The modelling preprocessor: fixed feature columns, medians and one-hot codes learned at fit,
the target as codes of its sorted categories, and the caller's frame left alone."""
import numpy as np
import pandas as pd
import pytest

from orvane.insight.modelling import ModellingPreprocessor


@pytest.fixture
def frame():
    return pd.DataFrame({
        "x": [1.0, np.nan, 3.0, 5.0],
        "n": pd.array([1, None, 2, 2], dtype="Int64"),
        "when": pd.to_datetime(["1970-01-01", None, "1970-01-02", "1970-01-03"]),
        "c": ["a", "b", None, "a"],
        "flag": [True, False, True, True],
        "y": ["yes", "no", "yes", "maybe"],
    })


def test_transform_gives_fixed_numeric_features_and_target_codes(frame):
    before = frame.copy()
    pre = ModellingPreprocessor(target="y")
    assert pre.fit(frame) is pre
    out = pre.transform(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert list(out.columns) == ["x", "n", "when", "c=a", "c=b", "flag", "y"]
    assert out["x"].tolist() == [1.0, 3.0, 3.0, 5.0]  # the median fills the gap
    assert out["n"].tolist() == [1.0, 2.0, 2.0, 2.0]
    assert out["when"].tolist() == [0.0, 86400.0, 86400.0, 172800.0]
    assert out[["c=a", "c=b"]].values.tolist() == [[1, 0], [0, 1], [0, 0], [1, 0]]
    assert out["flag"].tolist() == [1.0, 0.0, 1.0, 1.0]
    assert out["y"].tolist() == [2, 1, 2, 0] and out["y"].dtype == np.int64  # maybe < no < yes
    assert (out.drop(columns="y").dtypes == np.float64).all()


def test_other_frames_line_up_with_the_fitted_columns(frame):
    pre = ModellingPreprocessor(target="y").fit(frame)
    other = frame.iloc[[3]].assign(c="zzz")  # a category not seen at fit sets no column
    out = pre.transform(other)
    assert list(out.columns) == list(pre.transform(frame).columns)
    assert out[["c=a", "c=b"]].values.tolist() == [[0, 0]]
    assert out.index.tolist() == [3]


@pytest.mark.parametrize("change,message", [
    (lambda f: f.assign(y=["yes", None, "no", "no"]), "missing values"),
    (lambda f: f.assign(y=["yes", "never", "no", "no"]), "not fitted on"),
], ids=["missing-target", "unseen-target"])
def test_target_values_outside_the_fit_are_refused(frame, change, message):
    pre = ModellingPreprocessor(target="y").fit(frame)
    with pytest.raises(ValueError, match=message):
        pre.transform(change(frame))


def test_refusals():
    with pytest.raises(TypeError, match="Argument 'target' has incorrect type"):
        ModellingPreprocessor(target=1)
    with pytest.raises(ValueError, match="fitted before transform"):
        ModellingPreprocessor(target="y").transform(pd.DataFrame({"y": [1]}))
    with pytest.raises(KeyError):
        ModellingPreprocessor(target="y").fit(pd.DataFrame({"x": [1]}))
