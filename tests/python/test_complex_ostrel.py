"""The data imputer: hand-over to the wrapped synthesizer, the mask check, which cells are written
(by position, marked cells only, all values computed before the first write), progress, missing
values and outliers; on a reconstruction written in the test and on a short run of the real
engine (titanic, penguins, diamonds)."""
import logging

import numpy as np
import pandas as pd
import pytest
import torch

from short_learn import learn_briefly

import orvane
from orvane.complex.ostrel import DataImputer
from orvane.complex.tarsk import TarskSynthesizer
from orvane.metadata.factory import MetaExtractor
from orvane.transformer.exceptions import TransformerNotFitError

LOGGER = "orvane.complex.ostrel"


class Reconstruction:
    """A synthesizer whose reconstruction of a row is known: every number is 1000 + the row's
    position in the frame it was given, every text "r<position>"; it records its calls."""

    def __init__(self, columns=None, fail=False):
        self._global_step = torch.zeros((), dtype=torch.int64)
        self.columns = columns
        self.calls = []
        self.fail = fail

    def _encode_deterministic(self, df_encode, produce_nans=False):
        self.calls.append((df_encode.copy(), produce_nans))
        if self.fail:
            raise RuntimeError("the engine failed")
        out = {}
        for name in self.columns or df_encode.columns:
            col = df_encode[name]
            if pd.api.types.is_numeric_dtype(col) and not pd.api.types.is_bool_dtype(col):
                out[name] = 1000.0 + np.arange(len(df_encode))
            else:
                out[name] = [f"r{i}" for i in range(len(df_encode))]
        return pd.DataFrame(out, index=df_encode.index.copy())

    def __repr__(self):
        return "Reconstruction()"


def frame(index=None):
    return pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": ["x", "y", None, "w"], "c": [7, 8, 9, 10]},
                        index=index)


def mask_of(df, cells):
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    for row, col in cells:
        mask.iloc[row, df.columns.get_loc(col)] = True
    return mask


# --- construction and hand-over -----------------------------------------------------------------

def test_construction_and_hand_over(monkeypatch):
    synth = Reconstruction()
    imputer = DataImputer(synth)
    assert imputer.synthesizer is synth and imputer._global_step is synth._global_step
    assert repr(imputer) == "DataImputer(synthesizer=Reconstruction())"
    assert DataImputer.fit is DataImputer.learn and orvane.DataImputer is DataImputer
    calls = []
    synth.learn = lambda **kw: calls.append(kw) or "dropped"
    assert imputer.fit("df", None, callbacks=[], verbose=0) is None
    assert calls == [{"num_iterations": None, "df_train": "df", "callbacks": [], "verbose": 0}]
    synth._get_losses = lambda: {"total": 1.0}
    assert imputer._get_losses() == imputer._get_losses({"x": torch.zeros(1)}) == {"total": 1.0}
    with pytest.raises(AttributeError):
        DataImputer(object())


@pytest.mark.parametrize("kwargs, text", [
    ({"num_iterations": 1.0}, "Argument 'num_iterations' has incorrect type (expected int, got float)"),
    ({"num_iterations": 3, "callbacks": ()}, "Argument 'callbacks' has incorrect type (expected list, got tuple)"),
    ({"num_iterations": 3, "verbose": True}, "Argument 'verbose' has incorrect type (expected int, got bool)"),
    ({"num_iterations": 3, "data": 1}, None),
    ({}, "learn() takes at least 3 positional arguments (2 given)"),
], ids=["iterations", "callbacks", "verbose", "unknown keyword", "no iterations"])
def test_learn_checks_its_arguments(kwargs, text):
    with pytest.raises(TypeError) as e:
        DataImputer(Reconstruction()).learn("df", **kwargs)
    if text is not None:
        assert str(e.value) == text


def test_losses_take_a_dictionary_or_none():
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict, got list\)$"):
        DataImputer(Reconstruction())._get_losses([])


# --- the mask --------------------------------------------------------------------------------------

@pytest.mark.parametrize("mask, text", [
    (pd.DataFrame(False, index=range(4), columns=["a", "b"]),
     "Given dataframe and mask must have same size, given df.size=12 and mask.size=8"),
    (pd.DataFrame(False, index=range(3), columns=["a", "b", "c", "d"]),
     "Given dataframe and mask must have same shape, given df.shape=(4, 3) and mask.shape=(3, 4)"),
    (pd.DataFrame(True, index=range(4), columns=["a", "b", "z"]),
     "Given mask must have the columns of the dataframe, given df.columns=['a', 'b', 'c'] and "
     "mask.columns=['a', 'b', 'z']"),
    (pd.DataFrame(True, index=[0, 1, 2, 9], columns=["a", "b", "c"]),
     "Given mask must have the row labels of the dataframe, given df.index=RangeIndex(start=0, stop=4, step=1) "
     "and mask.index=Int64Index([0, 1, 2, 9], dtype='int64')"),
], ids=["size", "shape", "columns", "row labels"])
def test_mismatched_mask_is_refused_and_the_frame_kept(mask, text):
    df = frame()
    before = df.copy()
    synth = Reconstruction()
    with pytest.raises(ValueError) as e:
        DataImputer(synth).impute_mask(df, mask, inplace=True)
    assert str(e.value) == text
    pd.testing.assert_frame_equal(df, before)
    assert synth.calls == []


@pytest.mark.parametrize("cells, dtype, holding", [
    (lambda m: m.astype(str), "object", "'False'"),
    (lambda m: m.astype(int), "int64", "0"),
    (lambda m: m.astype(float), "float64", "0.0"),
    (lambda m: m.astype(str).astype("category"), "category", "'False'"),
    (lambda m: m.astype(object).where(m, "no"), "object", "'no'"),
], ids=["texts", "integers", "floats", "categories", "a text among truth values"])
def test_a_mask_of_other_values_is_refused_naming_its_dtype(cells, dtype, holding):
    df = frame()
    mask = mask_of(df, [(1, "b")])
    mask["a"] = cells(mask["a"])
    synth = Reconstruction()
    with pytest.raises(ValueError) as e:
        DataImputer(synth).impute_mask(df, mask)
    assert str(e.value) == ("Given mask must hold truth values (and missing cells), given column 'a' of dtype "
                            f"{dtype} holding {holding}")
    assert synth.calls == []


@pytest.mark.parametrize("column", [
    lambda m: m.astype("boolean").where(m, pd.NA),
    lambda m: m.astype(object).where(m, None),
    lambda m: m.astype(object).where(m, np.nan).map(lambda v: np.bool_(v) if v is True else v),
    lambda m: pd.Series(np.nan, index=m.index),
], ids=["nullable booleans", "truth values and None", "numpy truth values and NaN", "all missing"])
def test_truth_values_with_missing_cells_mark_the_true_ones(column):
    df = frame()
    mask = mask_of(df, [(1, "a"), (2, "b")])
    mask["a"] = column(mask["a"])
    plain = mask.copy()
    plain["a"] = [False if pd.isna(v) else bool(v) for v in mask["a"]]
    expected = DataImputer(Reconstruction()).impute_mask(df, plain)
    pd.testing.assert_frame_equal(DataImputer(Reconstruction()).impute_mask(df, mask), expected)


def test_repeated_labels_must_come_in_the_frames_order():
    df = frame(index=["p", "p", "q", "r"])
    mask = mask_of(df, [(0, "a")]).iloc[[0, 2, 1, 3]]
    with pytest.raises(ValueError, match="row labels"):
        DataImputer(Reconstruction()).impute_mask(df, mask)


def test_mask_in_another_order_is_aligned_by_label():
    df = frame(index=["p", "q", "r", "s"])
    mask = mask_of(df, [(1, "a"), (3, "b")]).iloc[[3, 2, 1, 0]][["c", "b", "a"]]
    out = DataImputer(Reconstruction()).impute_mask(df, mask)
    assert out.loc["q", "a"] == 1000.0 and out.loc["s", "b"] == "r1"
    assert out.drop(index=["q", "s"]).equals(df.drop(index=["q", "s"]))


@pytest.mark.parametrize("argument, value", [("df", np.zeros((4, 3))), ("mask", np.zeros((4, 3), bool))])
def test_frames_are_required(argument, value):
    df = frame()
    args = {"df": df, "mask": mask_of(df, []), argument: value}
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type \\(expected DataFrame"):
        DataImputer(Reconstruction()).impute_mask(**args)


# --- which cells are written -----------------------------------------------------------------------

@pytest.mark.parametrize("index", [None, ["p", "q", "r", "s"], [3, 1, 2, 0], ["p", "p", "q", "p"]],
                         ids=["range", "texts", "shuffled", "repeated"])
def test_marked_cells_take_their_own_rows_reconstruction(index):
    df = frame(index=index)
    before = df.copy()
    synth = Reconstruction()
    mask = mask_of(df, [(1, "a"), (3, "a"), (3, "b"), (1, "c")])
    out = DataImputer(synth).impute_mask(df, mask)
    pd.testing.assert_frame_equal(df, before)  # not in place
    (rows, produce_nans), = synth.calls
    assert produce_nans is True and rows.index.tolist() == df.index[[1, 3]].tolist()
    expected = before.copy()
    expected.iloc[1, 0], expected.iloc[3, 0], expected.iloc[3, 1], expected.iloc[1, 2] = 1000.0, 1001.0, "r1", 1000.0
    pd.testing.assert_frame_equal(out, expected)
    assert list(out.index) == list(df.index) and list(out.columns) == ["a", "b", "c"]


def test_unmarked_cells_of_reconstructed_rows_stay():
    df = frame()
    out = DataImputer(Reconstruction()).impute_mask(df, mask_of(df, [(2, "b")]))
    assert out.iloc[2].tolist() == [3.0, "r0", 9] and out.drop(index=2).equals(df.drop(index=2))


def test_nothing_marked_calls_nothing():
    df = frame()
    synth = Reconstruction()
    progress = []
    out = DataImputer(synth).impute_mask(df, mask_of(df, []), progress_callback=progress.append)
    assert out is not df and out.equals(df) and synth.calls == [] and progress == [100]
    assert DataImputer(synth).impute_mask(df, mask_of(df, []), inplace=True) is df


def test_in_place_writes_the_callers_frame():
    df = frame()
    out = DataImputer(Reconstruction()).impute_mask(df, mask_of(df, [(0, "c")]), inplace=True)
    assert out is df and df.loc[0, "c"] == 1000.0


@pytest.mark.parametrize("synth", [Reconstruction(fail=True), Reconstruction(columns=["a", "b"])],
                         ids=["engine fails", "column not reconstructed"])
def test_failure_leaves_the_callers_frame_as_it_was(synth):
    df = frame()
    before = df.copy()
    with pytest.raises((RuntimeError, ValueError)):
        DataImputer(synth).impute_mask(df, mask_of(df, [(0, "a"), (1, "c")]), inplace=True)
    pd.testing.assert_frame_equal(df, before)


def test_a_value_the_column_cannot_hold_writes_nothing():
    df = frame()
    df["b"] = df["b"].astype("category")
    before = df.copy()
    with pytest.raises((TypeError, ValueError)):
        DataImputer(Reconstruction()).impute_mask(df, mask_of(df, [(0, "a"), (1, "b")]), inplace=True)
    pd.testing.assert_frame_equal(df, before)


def test_progress_per_column():
    df = frame()
    progress = []
    DataImputer(Reconstruction()).impute_mask(df, mask_of(df, [(0, "a")]), progress_callback=progress.append)
    assert progress == [60, 73, 86, 100]
    progress.clear()
    DataImputer(Reconstruction()).impute_mask(df[["a"]], mask_of(df[["a"]], [(0, "a")]),
                                              progress_callback=progress.append)
    assert progress == [60, 100]


# --- missing values --------------------------------------------------------------------------------

def test_impute_nans_marks_the_missing_cells():
    df = frame(index=["p", "p", "q", "r"])
    synth = Reconstruction()
    progress = []
    out = DataImputer(synth).impute_nans(df, progress_callback=progress.append)
    assert progress == [0, 60, 73, 86, 100]
    (rows, produce_nans), = synth.calls
    assert produce_nans is False and rows.index.tolist() == ["p", "q"]
    assert out.iloc[1, 0] == 1000.0 and out.iloc[2, 1] == "r1" and not out.isna().any().any()
    assert df.isna().sum().sum() == 2


def test_impute_nans_without_missing_values(caplog):
    df = frame().dropna()
    progress = []
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = DataImputer(Reconstruction()).impute_nans(df, progress_callback=progress.append)
    assert out is not df and out.equals(df) and progress == [0]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Given df doesn't contain NaNs. Returning it as it is."]
    assert DataImputer(Reconstruction()).impute_nans(df, inplace=True) is df


# --- outliers ----------------------------------------------------------------------------------------

def outlier_frame():
    x = np.arange(100, dtype=float)
    return pd.DataFrame({
        "x": x,
        "gap": np.where(x == 50, np.nan, x),
        "i": np.arange(100) - 50,
        "u": np.arange(100, dtype=np.uint32),
        "flag": x > 50,
        "t": pd.date_range("2020-01-01", periods=100),
        "s": [f"s{v}" for v in range(100)],
    })


def test_outliers_are_the_values_strictly_outside_the_percentiles():
    df = outlier_frame()
    synth = Reconstruction(columns=list(df.columns))
    out = DataImputer(synth).impute_outliers(df)
    lo, hi = np.percentile(df.x, [2.5, 97.5])
    outside = (df.x < lo) | (df.x > hi)
    assert outside.sum() == 6
    (rows, produce_nans), = synth.calls
    assert produce_nans is False and rows.index.tolist() == df.index[outside].tolist()
    # the reconstruction sees the outliers at the bounds
    assert rows.x.min() == lo and rows.x.max() == hi
    for name in ["x", "i", "u"]:  # unsigned integers are numbers as the signed ones are
        assert (out.loc[~outside, name] == df.loc[~outside, name]).all()
        assert (out.loc[outside, name] >= 1000).all()
    # a missing value does not keep a column from being examined, and stays missing
    gap_lo, gap_hi = np.nanpercentile(df.gap, [2.5, 97.5])
    gap_out = (df.gap < gap_lo) | (df.gap > gap_hi)
    assert gap_out.sum() == 6 and (out.gap[gap_out] >= 1000).all() and np.isnan(out.gap[50])
    for name in ["flag", "t", "s"]:
        assert out[name].equals(df[name])


@pytest.mark.parametrize("share", [1.0, 1.5, -0.1, float("nan")])
def test_outlier_share_outside_zero_to_one_is_refused(share):
    df = outlier_frame()
    before = df.copy()
    with pytest.raises(ValueError, match="^outliers_percentile must lie in \\[0, 1\\), given "):
        DataImputer(Reconstruction()).impute_outliers(df, share, inplace=True)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("share", ["0.05", None, True])
def test_outlier_share_must_be_a_number(share):
    with pytest.raises(TypeError, match="^Argument 'outliers_percentile' has incorrect type"):
        DataImputer(Reconstruction()).impute_outliers(outlier_frame(), share)


def test_outlier_share_of_zero_replaces_nothing():
    df = outlier_frame()
    synth = Reconstruction()
    progress = []
    out = DataImputer(synth).impute_outliers(df, 0, progress_callback=progress.append)
    assert out.equals(df) and synth.calls == [] and progress == [0, 100]


def test_failed_outlier_imputation_leaves_the_frame_unclipped():
    df = outlier_frame()
    before = df.copy()
    with pytest.raises(RuntimeError):
        DataImputer(Reconstruction(fail=True)).impute_outliers(df, inplace=True)
    pd.testing.assert_frame_equal(df, before)


def test_outliers_in_place():
    df = outlier_frame()
    out = DataImputer(Reconstruction(columns=list(df.columns))).impute_outliers(df, inplace=True)
    assert out is df and df.x.max() >= 1000 and df.x[50] == 50.0


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
@pytest.mark.parametrize("dtype", ["int64", "int32", "Int64", "float32", "uint16", "uint32", "uint64", "UInt32"])
def test_outliers_keep_the_columns_dtype(dtype, inplace):
    # percentiles of 3, 6, 9, ... fall between two integers: the clipped column is of floats
    n = pd.Series(np.arange(40) * 3, dtype=dtype)
    if dtype in ("Int64", "UInt32"):
        n[20] = pd.NA
    df = pd.DataFrame({"n": n, "x": np.arange(40.0)})
    dtypes = df.dtypes.copy()
    out = DataImputer(Reconstruction(columns=list(df.columns))).impute_outliers(df, 0.1, inplace=inplace)
    assert (out is df) == inplace and out.dtypes.equals(dtypes)
    assert out["n"][:2].tolist() == [1000, 1001] and out["n"][2:38].equals(n[2:38])


# --- the real engine ---------------------------------------------------------------------------------

def test_real_engine_outliers_of_integer_columns_stay_integers():
    rng = np.random.default_rng(0)
    hours = rng.permutation(300) * 3
    df = pd.DataFrame({
        "age": rng.permutation(300) * 7,  # evenly spaced: learned as a counter, which carries its input on
        "hours": pd.array(np.where(rng.random(300) < 0.1, None, hours), dtype="Int64"),
        "wage": rng.normal(3000.0, 500.0, 300),
        "visits": rng.poisson(40.0, 300).astype(np.uint32),
    })
    with pytest.warns(UserWarning, match="counters"):
        df, synth = learn_briefly(df, steps=20)
    out = DataImputer(synth).impute_outliers(df, 0.1)
    assert out.dtypes.equals(df.dtypes)
    for name in df.columns:
        lo, hi = np.nanpercentile(df[name].to_numpy("float64", na_value=np.nan), [5, 95])
        inside = df[name].between(lo, hi).fillna(True).to_numpy(bool)  # a missing value is no outlier
        assert out[name][inside].equals(df[name][inside]) and (out[name][~inside] != df[name][~inside]).any()
    assert out["hours"].isna().equals(df["hours"].isna())


@pytest.fixture(scope="module")
def learned_cache():
    return {}


@pytest.fixture
def learned(learned_cache, shared_frame):
    def get(name):
        if name not in learned_cache:
            learned_cache[name] = learn_briefly(shared_frame(name + ".csv"))
        return learned_cache[name]

    return get


@pytest.mark.parametrize("name", ["titanic", "penguins"])
@pytest.mark.parametrize("labels", ["texts", "shuffled", "repeated"])
def test_real_engine_fills_every_missing_cell(learned, shared_frame, name, labels):
    _, synth = learned(name)
    df = shared_frame(name + ".csv")
    rng = np.random.default_rng(0)
    df.index = {"texts": [f"row {i}" for i in range(len(df))],
                "shuffled": rng.permutation(len(df)),
                "repeated": np.arange(len(df)) // 3}[labels]
    before = df.copy()
    out = DataImputer(synth).impute_nans(df)
    pd.testing.assert_frame_equal(df, before)
    assert out.index.equals(df.index) and list(out.columns) == list(df.columns)
    missing = df.isna()
    assert not out.isna().any().any()
    for column in df.columns:
        kept = ~missing[column]
        assert out.loc[kept.to_numpy(), column].equals(df.loc[kept.to_numpy(), column])
        filled = out.loc[missing[column].to_numpy(), column]
        if len(filled) == 0:
            continue
        if pd.api.types.is_float_dtype(df[column]):
            assert filled.between(df[column].min(), df[column].max()).all()
        else:
            assert set(filled) <= set(df[column].dropna())


@pytest.mark.parametrize("call", [
    lambda imputer, df: imputer.impute_nans(df),
    lambda imputer, df: imputer.impute_mask(df, df.isna()),
    lambda imputer, df: imputer.impute_outliers(df),
], ids=["nans", "mask", "outliers"])
def test_a_synthesizer_that_has_not_learned_is_named_so(shared_frame, call):
    df = shared_frame("penguins.csv")
    before = df.copy()
    imputer = DataImputer(TarskSynthesizer(MetaExtractor.extract(df)))
    with pytest.raises(TransformerNotFitError) as e:
        call(imputer, df)
    assert str(e.value) == "TarskSynthesizer has not learned yet: call its learn(df_train, num_iterations) first."
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("extra, refused", [
    ([1.0, 2.0, 3.0], None),                    # nothing to impute there: the column is left as it is
    ([1.0, np.nan, 3.0], "The synthesizer reconstructs no column 'extra', so its marked cells cannot be imputed"),
], ids=["complete", "with-gaps"])
def test_a_column_the_synthesizer_never_saw(learned, shared_frame, extra, refused):
    _, synth = learned("penguins")
    df = shared_frame("penguins.csv")
    df["extra"] = np.resize(extra, len(df))
    imputer = DataImputer(synth)
    if refused is not None:
        with pytest.raises(ValueError, match=f"^{refused}$"):
            imputer.impute_nans(df)
        return
    out = imputer.impute_nans(df)
    assert not out.drop(columns="extra").isna().any().any()
    assert out["extra"].equals(df["extra"])


def test_real_engine_replaces_only_diamonds_outliers(learned, shared_frame):
    _, synth = learned("diamonds")
    df = shared_frame("diamonds.csv").iloc[:5000]
    out = DataImputer(synth).impute_outliers(df, 0.1)
    for column in df.columns:
        if df[column].dtype.kind not in "fi":
            assert out[column].equals(df[column])
            continue
        lo, hi = np.percentile(df[column], [5, 95])
        outside = ((df[column] < lo) | (df[column] > hi)).to_numpy()
        assert (out[column][~outside] == df[column][~outside]).all()
        assert (out[column][outside] != df[column][outside]).mean() > 0.5, column
