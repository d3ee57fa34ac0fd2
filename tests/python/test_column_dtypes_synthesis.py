"""What the tabular synthesizer gives back for a column of every dtype a user may hand in: the
training column's dtype, its categories and their order flag, its share of missing values and values
of its own; and a model of each, written and imported again, synthesizes the same values under the
same seed."""
import functools
import re
import io

import numpy as np
import pandas as pd
import pytest
import torch

from dtype_table import ALL_MISSING, DTYPE_CASES, MISSING_SHARE, dtype_frame, missing_share
from orvane.complex.tarsk import TarskSynthesizer
from orvane.metadata.factory import MetaExtractor
from short_learn import learn_briefly

CASES = [name for name, _ in DTYPE_CASES]
ROWS = 1000
# Shares of 1,000 synthetic rows after a brief training, measured over the cases: within 0.04.
TOLERANCE = 0.07

# An object column comes back as the type its values stand for: whole numbers as int64, values of
# several types as their texts (the dtype step's reading of an object column).
READ_AS = {"object_ints": "int64", "object_mixed": "string"}


@functools.lru_cache(maxsize=None)
def trained(name):
    return learn_briefly(dtype_frame(name), steps=30)


def synthesized(synth, seed=1):
    np.random.seed(seed)
    torch.manual_seed(seed)
    return synth.synthesize(ROWS)


@functools.lru_cache(maxsize=None)
def synthetic(name):
    return synthesized(trained(name)[1])["c"]


@pytest.mark.parametrize("name", CASES)
def test_the_synthetic_column_keeps_the_training_columns_dtype_and_missing_share(name):
    real = trained(name)[0]["c"]
    fake = synthetic(name)
    assert str(fake.dtype) == READ_AS.get(name, str(real.dtype))
    if missing_share(real) == 0:
        assert missing_share(fake) == 0
    else:
        assert abs(missing_share(fake) - missing_share(real)) < TOLERANCE


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith("cat_") or n == "all_missing_category"])
def test_a_categorical_comes_back_with_its_categories_and_draws_each_it_held(name):
    real = trained(name)[0]["c"]
    fake = synthetic(name)
    pd.testing.assert_index_equal(fake.cat.categories, real.cat.categories, exact=True)
    assert fake.cat.ordered == real.cat.ordered
    # every category the training column held, in its own type (1 is not True, 2.5 not "2.5")
    typed = lambda s: {(type(v), v) for v in s.dropna().tolist()}
    assert typed(fake) == typed(real)


@pytest.mark.parametrize("name", ["boolean", "string", "object_ints"])
def test_values_of_other_discrete_columns_are_the_training_columns_own(name):
    real = trained(name)[0]["c"]
    assert set(synthetic(name).dropna()) <= set(real.dropna())


def test_values_of_several_types_in_an_object_column_come_back_as_their_texts():
    real = trained("object_mixed")[0]["c"]
    assert set(synthetic("object_mixed")) == {str(v) for v in real}


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith(("Int", "UInt", "uint"))])
def test_integers_come_back_in_their_dtypes_range(name):
    fake = synthetic(name).dropna()
    info = np.iinfo(getattr(fake.dtype, "numpy_dtype", fake.dtype))
    assert fake.min() >= info.min and fake.max() <= info.max


@pytest.mark.parametrize("name", ["object_dates", "object_decimals", "object_bytes"])
def test_python_objects_come_back_as_values_of_their_own_type(name):
    real = trained(name)[0]["c"].dropna()
    fake = synthetic(name).dropna()
    assert len(fake) > 0 and {type(v) for v in fake} == {type(v) for v in real}
    if name == "object_bytes":
        assert set(fake) <= set(real)
    else:
        assert real.min() <= fake.min() and fake.max() <= real.max()


def test_decimal_amounts_come_back_with_the_columns_decimals():
    fake = synthetic("object_decimals").dropna()
    assert {v.as_tuple().exponent for v in fake} == {-2}


@pytest.mark.parametrize("name", [n for n in CASES if "_beyond_2_" in n])
def test_whole_numbers_beyond_2_53_come_back_within_the_columns_range(name):
    real = trained(name)[0]["c"].dropna()
    fake = synthetic(name).dropna()
    assert int(real.min()) <= int(fake.min()) and int(fake.max()) <= int(real.max())


def test_whole_numbers_beyond_2_53_a_float_cannot_tell_apart_are_each_drawn():
    """2**53 + 1 to 2**53 + 5: a float64 holds only the even ones."""
    assert set(synthetic("int64_beyond_2_53")) == set(trained("int64_beyond_2_53")[0]["c"])


def test_time_spans_of_whole_days_come_back_whole_days_beside_date_times_on_their_grain():
    rng = np.random.default_rng(3)
    n = 400
    df = pd.DataFrame({
        "span": pd.to_timedelta(rng.integers(0, 60, n), unit="D"),
        "wait": pd.to_timedelta(rng.integers(0, 6000, n), unit="s"),
        "when": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 600, n), unit="D"),
    })
    df.loc[rng.random(n) < MISSING_SHARE, "span"] = pd.NaT
    df, synth = learn_briefly(df, steps=30)
    out = synthesized(synth)
    spans = out["span"].dropna()
    assert len(spans) > 0 and (spans % pd.Timedelta(days=1) == pd.Timedelta(0)).all()
    assert spans.min() >= df["span"].min() and spans.max() <= df["span"].max()
    assert (out["wait"] % pd.Timedelta(seconds=1) == pd.Timedelta(0)).all()
    assert (out["when"] == out["when"].dt.normalize()).all()
    assert abs(missing_share(out["span"]) - missing_share(df["span"])) < TOLERANCE


@pytest.mark.parametrize("name", [n for n, _ in ALL_MISSING])
def test_the_imputer_and_the_sanitizer_give_a_column_no_row_fills_back_in_its_own_dtype(name):
    """Beside a number column with gaps to fill (pandas' "Must provide strings." for a `string`
    column, object for date-times and time spans, before)."""
    from orvane.complex.ostrel import DataImputer
    from orvane.privacy.sanitizer import Sanitizer

    real, synth = trained(name)
    gaps = real.copy()
    gaps.loc[gaps.index[::7], "x"] = np.nan
    np.random.seed(0)
    torch.manual_seed(0)
    imputed = DataImputer(synth).impute_nans(gaps)
    assert imputed["x"].notna().all()
    for out in (imputed, Sanitizer(synth, real).synthesize(50)):
        assert out["c"].dtype == real["c"].dtype and out["c"].isna().all()


def exported(synth):
    fp = io.BytesIO()
    synth.export_model(fp, "dtypes")
    fp.seek(0)
    return fp


@pytest.mark.parametrize("name", CASES)
def test_a_model_of_every_dtype_imports_and_synthesizes_the_same_values(name):
    synth = trained(name)[1]
    imported = TarskSynthesizer.import_model(exported(synth))
    pd.testing.assert_frame_equal(synthesized(imported), synthesized(synth))


def test_a_model_whose_metadata_holds_categories_its_training_frame_lacks_imports():
    """The metadata of a whole frame, learned on the part of it without one of the texts and with
    an ordered categorical's level no row uses: the engine learns every category of the metadata."""
    rng = np.random.default_rng(0)
    levels = ["farming", "crafts", "trade", "teaching"]
    df = pd.DataFrame({
        "c": rng.choice(["a", "b", "c", "d"], 300),
        "occupation": pd.Categorical(rng.choice(levels[1:], 300), categories=sorted(levels[1:]) + ["farming"],
                                     ordered=True),
        "x": rng.normal(size=300),
    })
    meta = MetaExtractor.extract(df)
    part = df[df["c"] != "d"].reset_index(drop=True)
    torch.manual_seed(0)
    synth = TarskSynthesizer(meta)
    synth.learn(part, num_iterations=20, verbose=0)
    imported = TarskSynthesizer.import_model(exported(synth))
    out = synthesized(imported)
    pd.testing.assert_frame_equal(out, synthesized(synth))
    assert list(out["occupation"].cat.categories) == sorted(levels[1:]) + ["farming"]
    assert out["occupation"].cat.ordered


def test_columns_of_one_value_come_back_when_the_engine_learns_no_other_column():
    """A running number is modelled apart from the engine, which then learns no column at all: the
    columns of one value beside it are still written back, in their dtypes, before and after import."""
    n = 200
    df = pd.DataFrame({
        "sex": pd.Categorical(["Male"] * n, categories=["Male", "Female"]),
        "grade": pd.Categorical(["low"] * n, categories=["low"], ordered=True),
        "flag": np.ones(n, dtype=bool),
        "row": np.arange(n, dtype=float),
    })
    df, synth = learn_briefly(df, steps=3)
    for model in (synth, TarskSynthesizer.import_model(exported(synth))):
        out = synthesized(model)
        assert list(out) == list(df)
        for name in ("sex", "grade", "flag"):
            assert out[name].dtype == df[name].dtype and set(out[name]) == set(df[name]), name


UNSTORABLE = [
    ("sparse integers", pd.arrays.SparseArray(np.arange(40) % 3), "'Sparse[int64, 0]'", r" \(Series\.sparse\.to_dense\(\)\)"),
    ("sparse floats", pd.arrays.SparseArray(np.linspace(0, 1, 40)), "'Sparse[float64, nan]'", r" \(Series\.sparse"),
    ("intervals", pd.arrays.IntervalArray.from_breaks(np.arange(41)), "'interval[int64, right]'", ""),
]


@pytest.mark.parametrize("values, dtype, hint", [c[1:] for c in UNSTORABLE], ids=[c[0] for c in UNSTORABLE])
def test_a_column_of_a_type_no_model_file_holds_is_refused_by_name_before_learning(values, dtype, hint):
    from orvane.complex.brisel import EventSynthesizer

    df = pd.DataFrame({"c": values, "x": np.random.default_rng(0).normal(size=40),
                       "id": np.arange(40) // 10, "t": np.arange(40) % 10})
    message = rf"^Column 'c' is of the type {re.escape(dtype)}, which a model file cannot hold: convert it{hint}"
    synth = TarskSynthesizer(MetaExtractor.extract(df[["c", "x"]]))
    with pytest.raises(ValueError, match=message):
        synth.learn(df[["c", "x"]], num_iterations=1, verbose=0)
    with pytest.raises(ValueError, match=message):
        EventSynthesizer(df, "id", "t", event_cols=["c", "x"])
