"""The indicator transformers: the missing-value indicator of 1 (present) and 2 (missing), and the
indicator of infinite values of 1 (any other value), 2 (+inf) and 3 (-inf)."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Nominal
from orvane.transformer.child.nan import InfinityTransformer, NanTransformer


@pytest.mark.parametrize(
    "column,values,indicator",
    [
        (pd.Series([1.0, np.inf, np.nan, -np.inf]), [1.0, np.nan, np.nan, np.nan], [1, 2, 2, 2]),
        (pd.Series([1, 2, 3]), [1, 2, 3], [1, 1, 1]),
        (pd.Series([1.5, np.inf], dtype="float32"), [1.5, np.nan], [1, 2]),
        (pd.Series(["a", None, np.nan]), ["a", None, np.nan], [1, 2, 2]),
        (pd.to_datetime(pd.Series(["2020-01-01", None])), [pd.Timestamp("2020-01-01"), pd.NaT], [1, 2]),
    ],
    ids=["float-infinities", "int", "float32", "texts", "date-times"],
)
def test_transform_adds_the_indicator_and_keeps_the_dtype(column, values, indicator):
    df = pd.DataFrame({"x": column})
    dtype = df["x"].dtype
    out = NanTransformer("x").transform(df, ignored=1)
    assert out is df
    assert out["x"].dtype == dtype
    pd.testing.assert_series_equal(out["x"], pd.Series(values, name="x", dtype=dtype))
    assert out["x_nan"].dtype == "int64" and out["x_nan"].tolist() == indicator
    assert list(out.columns) == ["x", "x_nan"]


def test_transform_overwrites_an_existing_indicator_in_its_place():
    df = pd.DataFrame({"x_nan": [9, 9], "x": [1.0, np.nan]})
    NanTransformer("x").transform(df)
    assert list(df.columns) == ["x_nan", "x"] and df["x_nan"].tolist() == [1, 2]


@pytest.mark.parametrize(
    "indicator,produce_nans,expected",
    [
        ([1, 2, 1, 1], True, [1.0, np.nan, 3.0, 4.0]),
        ([1, 0, 3, np.nan], True, [1.0, np.nan, np.nan, np.nan]),  # only 1 means present
        ([2, 2, 2, 2], False, [1.0, 2.0, 3.0, 4.0]),
    ],
    ids=["one-missing", "other-values-missing", "no-nans-produced"],
)
def test_inverse_blanks_where_the_indicator_says_missing(indicator, produce_nans, expected):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "x_nan": indicator})
    out = NanTransformer("x").inverse_transform(df, produce_nans, extra=True)
    assert out is df and list(out.columns) == ["x"]
    np.testing.assert_array_equal(out["x"].to_numpy(), expected)


@pytest.mark.parametrize("produce_nans", [True, False])
@pytest.mark.parametrize(
    "values",
    [[1.5, -2.0, np.nan, 4.0, 0.0], np.array([1.5, -2.0, np.nan, 4.0, 0.0], dtype="float32"), [1, 2, 3, 4, 5],
     ["a", "b", None, "d", "e"], pd.to_datetime(["2020-01-01", None, "1970-01-01", "2262-04-11", "1677-09-22"]),
     pd.to_timedelta([1, None, -3, 0, 5], unit="s"),
     pd.to_datetime(["2020-01-01", None, "1970-01-01", "2021-01-01", "2022-01-01"]).tz_localize("UTC")],
    ids=["float64", "float32", "int64", "texts", "date-times", "time-spans", "zoned"],
)
@pytest.mark.parametrize(
    "indicator",
    [np.array([1, 2, 1, 0, 1]), np.array([1.0, 2.0, np.nan, 1.0, 0.5]), np.array([1, 1, 1, 1, 1], dtype="int32")],
    ids=["int64", "float64", "int32"],
)
def test_inverse_is_pandas_where_on_any_pair_of_dtypes(values, indicator, produce_nans):
    """The native blanking of float64 columns gives what pandas' where gives, index, name and
    dtype included, and leaves the frame's old buffers as they were."""
    index = pd.Index([10, 30, 20, 50, 40])
    df = pd.DataFrame({"y": np.arange(5.0), "x": values, "x_nan": indicator}, index=index)
    before = df["x"].copy()
    original = df["x"].to_numpy()
    missing = (df["x_nan"] - 1).astype("bool")
    expected = df["x"].where(~missing, np.nan) if produce_nans else df["x"].copy()
    out = NanTransformer("x").inverse_transform(df, produce_nans=produce_nans)
    assert list(out.columns) == ["y", "x"]
    pd.testing.assert_series_equal(out["x"], expected, check_exact=True)
    pd.testing.assert_series_equal(pd.Series(original, index=index, name="x"), before, check_exact=True)


def test_inverse_without_the_indicator_changes_nothing():
    df = pd.DataFrame({"x": [1.0]})
    with pytest.raises(KeyError, match="x_nan"):
        NanTransformer("x").inverse_transform(df, produce_nans=False)
    assert list(df.columns) == ["x"]


def test_text_form_columns_and_from_meta():
    class Derived(NanTransformer):
        pass

    t = Derived.from_meta(Nominal("age"))
    assert type(t) is Derived and repr(t) == 'Derived(name="age")'
    assert t.out_columns == ["age", "age_nan"]
    with pytest.raises(TypeError, match="Argument 'name'"):
        NanTransformer(None)


def test_the_indicator_is_declared_as_two_codes_standing_for_the_columns_missing_values():
    assert [(o.name, o.kind, o.num_categories, o.missing_of) for o in NanTransformer("age").outputs] == [
        ("age", "values", None, None), ("age_nan", "categorical", 2, "age")]


# --- the indicator of infinite values ------------------------------------------------------------------

@pytest.mark.parametrize(
    "column,values,indicator",
    [
        (pd.Series([1.0, np.inf, np.nan, -np.inf]), [1.0, np.nan, np.nan, np.nan], [1, 2, 1, 3]),
        (pd.Series([1.0, 2.0]), [1.0, 2.0], [1, 1]),
        (pd.Series([1, 2, 3]), [1, 2, 3], [1, 1, 1]),
        (pd.Series([1.5, -np.inf], dtype="float32"), [1.5, np.nan], [1, 3]),
        (pd.Series([1.5, np.inf, "a", None], dtype=object), [1.5, np.nan, "a", None], [1, 2, 1, 1]),
    ],
    ids=["float-both-signs", "finite", "int", "float32", "objects"],
)
def test_infinities_get_an_indicator_of_their_sign_and_nan_in_their_place(column, values, indicator):
    df = pd.DataFrame({"x": column})
    dtype = df["x"].dtype
    out = InfinityTransformer("x").transform(df, ignored=1)
    assert out is df and list(out.columns) == ["x", "x_inf"]
    pd.testing.assert_series_equal(out["x"], pd.Series(values, name="x", dtype=dtype))
    assert out["x_inf"].dtype == "int64" and out["x_inf"].tolist() == indicator


@pytest.mark.parametrize(
    "indicator,expected",
    [
        ([1, 2, 3, 1], [1.0, np.inf, -np.inf, 4.0]),
        ([0, 2.5, np.nan, 3], [1.0, 2.0, 3.0, -np.inf]),  # only 2 and 3 mark an infinity
    ],
    ids=["codes", "other-values-keep-the-number"],
)
def test_inverse_writes_the_infinities_back(indicator, expected):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "x_inf": indicator})
    out = InfinityTransformer("x").inverse_transform(df, produce_nans=False)
    assert out is df and list(out.columns) == ["x"]
    np.testing.assert_array_equal(out["x"].to_numpy(), expected)


def test_a_missing_column_or_indicator_changes_nothing():
    df = pd.DataFrame({"x_inf": [1]})
    with pytest.raises(KeyError, match="'x'"):
        InfinityTransformer("x").transform(df)
    with pytest.raises(KeyError, match="'x'"):
        InfinityTransformer("x").inverse_transform(df)
    assert list(df.columns) == ["x_inf"]
    with pytest.raises(KeyError, match="y_inf"):
        InfinityTransformer("y").inverse_transform(pd.DataFrame({"y": [1.0]}))


def test_infinity_indicator_text_form_columns_and_declaration():
    class Derived(InfinityTransformer):
        pass

    t = Derived.from_meta(Nominal("amount"))
    assert type(t) is Derived and repr(t) == 'Derived(name="amount")'
    assert t.out_columns == ["amount", "amount_inf"]
    assert [(o.name, o.kind, o.num_categories, o.missing_of) for o in t.outputs] == [
        ("amount", "values", None, None), ("amount_inf", "categorical", 3, None)]
    with pytest.raises(TypeError, match="Argument 'name'"):
        InfinityTransformer(1)
