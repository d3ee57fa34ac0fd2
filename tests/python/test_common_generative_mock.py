"""The resampling test synthesizer: its initial frame, draws with replacement, the identity hooks
and subclass hooks, the missing-value fill, and its checks."""
import io

import numpy as np
import pandas as pd
import pytest

from orvane.common.generative.mock import MockSynthesizer
from orvane.common.yarrel import ModelBinary
from orvane.metadata.factory import MetaExtractor


@pytest.fixture
def meta():
    return MetaExtractor.extract(pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "x"]}))


def test_before_learning_draws_the_row_of_ones(meta):
    df = MockSynthesizer(meta).synthesize(3)
    assert list(df.columns) == ["a", "b"] and list(df.index) == [0, 0, 0]
    assert (df == 1.0).all().all() and (df.dtypes == np.float64).all()


def test_duplicate_labels_give_one_column():
    class Meta:
        columns = ["a", "b", "a"]

    assert list(MockSynthesizer(Meta())._df.columns) == ["a", "b"]


def test_draws_with_replacement(meta):
    np.random.seed(0)
    synth = MockSynthesizer(meta)
    synth.learn(pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}, index=[10, 20]), num_iterations=None)
    df = synth.synthesize(10)
    assert len(df) == 10 and set(df.index) <= {10, 20} and df.index.has_duplicates
    assert (df.loc[10, "a"] == 1.0).all() and (df.loc[20, "b"] == "y").all()


def test_hooks_shape_kept_and_given_frames(meta):
    class Doubled(MockSynthesizer):
        def preprocess(self, df):
            return df * 2

        def postprocess(self, df):
            return df.assign(seen=True)

    synth = Doubled(meta)
    synth.learn(pd.DataFrame({"a": [1.5]}), 10)
    df = synth.synthesize(4)
    assert (df["a"] == 3.0).all() and df["seen"].all()
    # The library's own hooks give back what they get.
    plain = MockSynthesizer(meta)
    frame = pd.DataFrame({"a": [1.0]})
    assert plain.preprocess(frame) is frame and plain.postprocess(frame) is frame


def test_fill_of_missing_values(meta):
    synth = MockSynthesizer(meta)
    stored = pd.DataFrame({"a": [np.nan, np.nan, 4.0], "b": [np.nan] * 3})
    synth.learn(stored, 1)
    np.random.seed(1)
    kept = synth.synthesize(30)
    assert kept["a"].isna().any()
    filled = synth.synthesize(30, produce_nans=False)
    assert not filled["a"].isna().any() and filled["b"].isna().all()


def test_export_stores_only_the_base_state(meta):
    synth = MockSynthesizer(meta)
    synth.learn(pd.DataFrame({"a": [5.0]}), 1)
    fp = io.BytesIO()
    synth.export_model(fp, title="mock")
    d = ModelBinary.from_file_or_path(io.BytesIO(fp.getvalue())).get_model_dict()
    assert list(d) == ["name", "global_step", "version"] and d["name"] == "mock_synthesizer"


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.synthesize(0), ValueError, r"^num_rows must be greater than zero, not 0\.$"),
    (lambda s: s.synthesize(-3), ValueError, r"^num_rows must be greater than zero, not -3\.$"),
    (lambda s: s.synthesize(True), TypeError, "Argument 'num_rows' has incorrect type"),
    (lambda s: s.learn(pd.DataFrame()), TypeError, r"learn\(\) takes at least 3 positional arguments \(2 given\)"),
    (lambda s: s.learn(pd.DataFrame(), -5), ValueError, "num_iterations must not be negative"),
    (lambda s: s.learn(pd.DataFrame(), np.int64(5)), TypeError, "Argument 'num_iterations'"),
    (lambda s: s.learn(pd.DataFrame(), 1, callback_freq=None), TypeError, "Argument 'callback_freq'"),
], ids=["zero", "negative", "bool", "no-iterations", "negative-iterations", "numpy-iterations", "freq"])
def test_argument_checks(meta, call, error, text):
    synth = MockSynthesizer(meta)
    before = synth._df
    with pytest.raises(error, match=text):
        call(synth)
    assert synth._df is before


@pytest.mark.parametrize("kwargs, text", [
    ({"name": "x"}, "multiple values for keyword argument 'name'"),
    ({"other": 1}, "unexpected keyword argument 'other'"),
])
def test_constructor_keywords(meta, kwargs, text):
    with pytest.raises(TypeError, match=text):
        MockSynthesizer(meta, **kwargs)


def test_empty_frames_fail_at_synthesis(meta):
    synth = MockSynthesizer(meta)
    synth.learn(pd.DataFrame({"a": []}), 1)
    with pytest.raises(ValueError):
        synth.synthesize(2)
