"""The data-frame transformer: round trips of real frames, the copy rule, the metadata's
rewriting around the children, and the stored form read back only through the restricted
unpickler."""
import base64
import binascii
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane.config import BankLabels, MetaTransformerConfig
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.norrit import DataFrameMeta
from orvane.metadata.value.bank import Bank
from orvane.metadata.value.float import Float
from orvane.transformer.base import BagOfTransformers, Transformer
from orvane.transformer.child.quantile import QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler
from orvane.transformer.lomber import DataFrameTransformer

from model_stand_ins import FrameModel

DATA_FILES = ["cars.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv", "diamonds.csv",
              "taxis.csv", "titanic.csv"]


def fitted(df, **kwargs):
    meta = MetaExtractor.extract(df, **kwargs)
    return DataFrameTransformer.from_meta(FrameModel(meta)).fit(df)


def assert_same_frame(back, df):
    """Equal columns, dtypes and missing positions; floats within the float32 resolution of the
    transformed values on each column's own scale."""
    assert list(back.columns) == list(df.columns)
    for name in df.columns:
        a, b = back[name], df[name]
        assert a.dtype == b.dtype, name
        np.testing.assert_array_equal(a.isna().to_numpy(), b.isna().to_numpy(), err_msg=name)
        if b.dtype.kind == "f":
            scale = np.nanmax(b) - np.nanmin(b)
            np.testing.assert_allclose(a, b, rtol=1e-6, atol=2e-6 * scale, err_msg=name)
        else:
            pd.testing.assert_series_equal(a, b)


@pytest.mark.parametrize("name", DATA_FILES)
def test_real_frames_round_trip_and_survive_their_stored_form(shared_frame, name):
    df = shared_frame(name)
    original = df.copy()
    t = fitted(df)
    pd.testing.assert_frame_equal(df, original)

    out = t.transform(df)
    pd.testing.assert_frame_equal(df, original)
    assert set(t.out_columns) == set(out.columns)
    assert_same_frame(t.inverse_transform(out), original)

    d = t.to_dict()
    assert list(d) == ["name", "pickle"]
    assert set(d["pickle"]) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    restored = DataFrameTransformer.from_dict(d)
    assert restored == t
    pd.testing.assert_frame_equal(restored.transform(original), out)


@pytest.mark.parametrize("zone", ["Europe/London", "America/New_York"])
def test_zone_aware_date_times_come_back_as_the_same_instants(zone):
    # hourly across the start and the end of summer time, the repeated hour included
    stamps = [*pd.date_range("2021-03-27 22:00", periods=30, freq="H", tz="UTC"),
              *pd.date_range("2021-10-30 22:00", periods=30, freq="H", tz="UTC"),
              *pd.date_range("2021-11-06 22:00", periods=30, freq="H", tz="UTC")]
    df = pd.DataFrame({"when": pd.Series(stamps).dt.tz_convert(zone), "x": np.arange(90.0)})
    original = df.copy()
    t = fitted(df)
    back = t.inverse_transform(t.transform(df))
    pd.testing.assert_series_equal(back["when"], original["when"])


def test_numbers_become_the_engine_input():
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0, 5.0], "c": ["a", "b", None, "a", "b"]})
    out = fitted(df).transform(df)
    assert list(out.columns) == ["x", "c", "x_nan"]
    assert out["x"].dtype == "float32" and out["c"].dtype == "int64" and out["x_nan"].tolist() == [1, 2, 1, 1, 1]


@pytest.mark.parametrize("produce_nans", [True, False])
def test_missing_texts_and_truth_values_get_a_code_of_their_own(produce_nans):
    df = pd.DataFrame({
        "text": ["a", None, "b", "a", np.nan, "b"],
        "flag": pd.array([True, None, False, True, True, None], dtype="boolean"),
        "full": ["x", "y", "x", "y", "x", "y"],
    })
    t = fitted(df)
    out = t.transform(df)
    # the last code of each column with missing values is theirs; a column without keeps 1..n
    assert out["text"].tolist() == [1, 3, 2, 1, 3, 2]
    assert out["flag"].tolist() == [2, 3, 1, 2, 2, 3]
    assert out["full"].tolist() == [1, 2, 1, 2, 1, 2]
    back = t.inverse_transform(out, produce_nans=produce_nans)
    if produce_nans:
        assert_same_frame(back, df)
    else:
        assert not back.isna().any().any() and (back.dtypes == df.dtypes).all()
        assert back["text"].tolist() == ["a", "a", "b", "a", "a", "b"]
        assert back["flag"].tolist() == [True, True, False, True, True, True]
    restored = DataFrameTransformer.from_dict(t.to_dict())
    pd.testing.assert_frame_equal(restored.transform(df), out)


def engine_draw(out, column, seed=0):
    """The transformed frame with a column replaced by numbers of the kind an engine draws."""
    drawn = out.copy()
    drawn[column] = np.random.default_rng(seed).normal(size=len(out)).astype("float32")
    return drawn


def test_integer_columns_with_missing_values_come_back_whole():
    """An integer column holding missing values is float64 in pandas: whatever number the engine
    draws for it, the inverse gives whole numbers, still in a float64 column."""
    df = pd.DataFrame({"votes": [1.0, np.nan, 30.0, 4.0, 1200.0, np.nan, 7.0, 8.0], "n": [3, 1, 4, 1, 5, 9, 2, 6]})
    t = fitted(df)
    back = t.inverse_transform(engine_draw(engine_draw(t.transform(df), "votes"), "n", seed=1))
    assert (back.dtypes == df.dtypes).all()
    for name in ["votes", "n"]:
        present = back[name].dropna()
        assert len(present) == df[name].notna().sum() and (present == present.round()).all(), name
    np.testing.assert_array_equal(back["votes"].isna(), df["votes"].isna())


def test_infinities_come_back_as_infinities_with_their_sign():
    df = pd.DataFrame({"x": [1.0, np.inf, -np.inf, 2.0, np.nan, np.inf, 3.0, 4.0],
                       "only": [np.inf, 1.0, 2.0, -np.inf, 3.0, 4.0, 5.0, 6.0]})
    t = fitted(df)
    out = t.transform(df)
    assert out["x_inf"].tolist() == [1, 2, 3, 1, 1, 2, 1, 1] and out["only_inf"].tolist() == [2, 1, 1, 3, 1, 1, 1, 1]
    # a column without missing values gets no missing-value indicator: nothing can come back missing
    assert "only_nan" not in out and not np.isinf(out.drop(columns=["x_inf", "only_inf"])).any().any()
    assert_same_frame(t.inverse_transform(out), df)
    # what the engine draws: an infinity wherever its indicator says so, whatever the number
    drawn = engine_draw(out, "x")
    drawn["x_nan"], drawn["x_inf"] = [1, 1, 1, 1, 2, 2, 1, 2], [1, 2, 3, 1, 1, 1, 1, 3]
    back = t.inverse_transform(drawn)
    assert np.isposinf(back["x"]).tolist() == [False, True] + [False] * 6
    assert np.isneginf(back["x"]).tolist() == [False, False, True] + [False] * 4 + [True]
    assert back["x"].isna().tolist() == [False] * 4 + [True, True, False, False]


def test_a_transformer_stored_before_declarations_existed_declares_its_outputs():
    """Declarations are computed from the state: a categorical transformer stored without the
    number of categories it was built for declares its fitted ones."""
    df = pd.DataFrame({"c": ["a", None, "b", "a"], "x": [1.0, np.nan, 2.0, 3.0]})
    t = fitted(df)
    for chain in t:
        for child in chain:
            vars(child).pop("num_categories", None)
    restored = DataFrameTransformer.from_dict(t.to_dict())
    assert [(o.name, o.kind, o.num_categories, o.missing_of) for o in restored.outputs] == [
        ("c", "categorical", 3, "c"), ("x", "continuous", None, None), ("x_nan", "categorical", 2, "x")]


def test_the_configuration_chooses_the_scaler():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
    model = FrameModel(MetaExtractor.extract(df))
    for quantile, cls in [(True, QuantileTransformer), (False, StandardScaler)]:
        t = DataFrameTransformer.from_meta(model, config=MetaTransformerConfig(quantile=quantile))
        assert isinstance(t[0][-1], cls)


class Recorder(Transformer):
    """A column transformer that records the keywords it was given and can fail on fit."""

    def __init__(self, name, fail=False):
        super().__init__(name)
        self.fail = fail
        self.calls = []

    def fit(self, df):
        if self.fail:
            raise RuntimeError("child failed")
        return super().fit(df)

    def transform(self, df, **kwargs):
        self.calls.append(("transform", kwargs))
        return df

    def inverse_transform(self, df, **kwargs):
        self.calls.append(("inverse", kwargs, list(df.columns)))
        return df


BANK = {"amount": [1.0, 2.0], "b": ["ABCD", "EFGH"], "s": ["123456", "654321"], "a": ["00000001", "00000002"]}


def bank_meta():
    df = pd.DataFrame(BANK)
    return df, MetaExtractor.extract(df, annotations=[Bank("bank", labels=BankLabels(bic="b", sort_code="s", account="a"))])


def test_annotations_are_collapsed_for_the_children_and_expanded_after():
    df, meta = bank_meta()
    child = Recorder("bank")
    t = DataFrameTransformer(meta, transformers=[child]).fit(df)
    out = t.transform(df, produce_nans=False)
    assert list(out.columns) == ["amount", "bank"] and list(df.columns) == list(BANK)
    back = t.inverse_transform(out, max_workers=1, produce_nans=False)
    assert child.calls[-1] == ("inverse", {"produce_nans": False}, ["amount", "bank"])
    assert child.calls[0] == ("transform", {"produce_nans": False})
    # the members come back as the bank metadata expands them (texts of pandas' string dtype)
    pd.testing.assert_frame_equal(back, pd.DataFrame(BANK), check_dtype=False)


def test_a_failing_child_leaves_the_callers_frame_as_it_was():
    df, meta = bank_meta()
    t = DataFrameTransformer(meta, transformers=[Recorder("bank", fail=True)])
    with pytest.raises(RuntimeError, match="child failed"):
        t.fit(df)
    pd.testing.assert_frame_equal(df, pd.DataFrame(BANK))


def test_inplace_works_on_the_callers_frame():
    df, meta = bank_meta()
    t = DataFrameTransformer(meta, transformers=[Recorder("bank")]).fit(df)
    assert t.transform(df, inplace=True) is df
    assert list(df.columns) == ["amount", "bank"]


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda t, df: t.transform(df.drop(columns=["x"])), KeyError, r"needs the columns \['x'\]"),
        (lambda t, df: t.inverse_transform(df), KeyError, r"x_nan"),
        (lambda t, df: t.transform(df.to_dict()), TypeError, "Argument 'df'"),
        (lambda t, df: t.transform(df, max_workers=True), TypeError, "Argument 'max_workers'"),
        (lambda t, df: t.inverse_transform(df, max_workers=2.0), TypeError, "Argument 'max_workers'"),
        (lambda t, df: t.fit(df.drop(columns=["c"])), KeyError, r"needs the columns \['c'\]"),
    ],
    ids=["missing-column", "missing-indicator", "not-a-frame", "bool-workers", "float-workers", "fit-missing-column"],
)
def test_bad_input_is_refused_and_leaves_the_frame(call, error, match):
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0], "c": ["a", "b", "a"]})
    t = fitted(df)
    before = df.copy()
    with pytest.raises(error, match=match):
        call(t, df)
    pd.testing.assert_frame_equal(df, before)


def test_an_unextracted_metadata_is_refused():
    meta = DataFrameMeta("df", children=[Float("x")])
    with pytest.raises(MetaNotExtractedError):
        DataFrameTransformer.from_meta(FrameModel(meta))
    with pytest.raises(TypeError, match="Argument 'df_model'"):
        DataFrameTransformer.from_meta(meta.to_dict())


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"name": None}, ValueError, "needs a name"),
        ({"name": 3}, TypeError, "Argument 'name'"),
        ({"transformers": ()}, TypeError, "Argument 'transformers'"),
        ({"meta": {}}, TypeError, "Argument 'meta'"),
    ],
)
def test_constructor_checks_its_arguments(kwargs, error, match):
    args = {"meta": DataFrameMeta("df"), **kwargs}
    with pytest.raises(error, match=match):
        DataFrameTransformer(**args)


def test_constructor_defaults_and_shared_metadata():
    meta = DataFrameMeta("df")
    t = DataFrameTransformer(meta)
    assert t.name == "df" and t.meta is meta and list(t) == [] and not t.is_fitted()


def test_from_dict_reads_only_the_pickle():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
    d = fitted(df).to_dict()
    d["name"] = "renamed"
    assert DataFrameTransformer.from_dict(d).name == "df"


class Payload:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.system, (f"touch {self.path}",)


def test_a_pickle_naming_an_outside_callable_is_refused_and_runs_nothing(tmp_path):
    marker = tmp_path / "ran"
    text = base64.b64encode(pickle.dumps(Payload(marker))).decode("utf-8")
    with pytest.raises(pickle.UnpicklingError, match="refused to load 'posix.system'"):
        DataFrameTransformer.from_dict({"name": "df", "pickle": text})
    assert not marker.exists()


@pytest.mark.parametrize(
    "d,error,match",
    [
        (None, TypeError, "Argument 'd'"),
        ({"name": "df"}, KeyError, "pickle"),
        ({"pickle": b"abc"}, TypeError, "Expected str"),
        ({"pickle": "not base64!"}, binascii.Error, ""),
    ],
    ids=["none", "no-pickle", "bytes", "not-base64"],
)
def test_from_dict_refuses_what_is_no_stored_transformer(d, error, match):
    with pytest.raises(error, match=match):
        DataFrameTransformer.from_dict(d)


def test_sum_and_fit_transform_of_transformers():
    df = pd.DataFrame({"x": [1.0, 2.0, 4.0], "y": [3.0, 1.0, 2.0]})
    meta = MetaExtractor.extract(df)
    left = DataFrameTransformer(meta, transformers=[QuantileTransformer(name="x")])
    right = DataFrameTransformer(meta, transformers=[StandardScaler(name="y")])
    both = left + right
    assert isinstance(both, BagOfTransformers) and list(both) == [left[0], right[0]]
    out = both.fit_transform(df.copy(), max_workers=1, inplace=True)
    assert out["x"].dtype == "float32" and out["y"].dtype == "float32"
    assert left[0].is_fitted() and right[0].is_fitted()


def test_a_stored_transformer_loads_in_a_fresh_process():
    """Every class a stored transformer may hold is loaded by from_dict itself, the binning
    transformer (which the factory never builds) and its date-time intervals included."""
    import subprocess
    import sys

    from orvane.transformer.child.binning import BinningTransformer

    df = pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0], "c": list("abca"),
                       "d": pd.date_range("2020-01-01", periods=4)})
    t = fitted(df)
    t = DataFrameTransformer(t.meta, transformers=list(t) + [BinningTransformer("d", 2)]).fit(df)
    code = (
        "import sys\n"
        "from orvane.transformer.lomber import DataFrameTransformer\n"
        "t = DataFrameTransformer.from_dict({'name': 'df', 'pickle': sys.stdin.read()})\n"
        "assert type(t[-1]).__name__ == 'BinningTransformer' and len(t[-1]._bins) == 2, t\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", code], input=t.to_dict()["pickle"], text=True, check=True, env=env)


def _buffers(df):
    return {name: df[name].to_numpy() for name in df.columns if df[name].dtype.kind in "fiubMmO"}


@pytest.mark.parametrize("name", ["titanic.csv", "taxis.csv", "cars.csv"])
def test_results_share_no_buffer_with_the_input_or_each_other(shared_frame, name):
    # The columns the transformers make are placed without pandas' copy; none may be a buffer of
    # the frame they were made from, nor of another column.
    df = shared_frame(name)
    t = fitted(df)
    out = t.transform(df)
    back = t.inverse_transform(out)
    frames = {"input": _buffers(df), "transformed": _buffers(out), "inverse": _buffers(back)}
    columns = [(f, c, a) for f, arrays in frames.items() for c, a in arrays.items()]
    shared = [(f, c, g, d) for i, (f, c, a) in enumerate(columns) for (g, d, b) in columns[i + 1:]
              if np.shares_memory(a, b)]
    assert shared == []
