"""The text and integer column metadata that the date-time metadata uses for its part columns."""
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base import Meta, Nominal, Ring
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer


def test_string_is_a_nominal_kind_over_texts():
    m = String("d_dow").extract(pd.DataFrame({"d_dow": ["Tue", "Mon", None, "Tue"]}))
    assert isinstance(m, Nominal) and m.categories == ["Mon", "Tue"] and m.nan_freq == 0.25
    assert repr(m) == "<Nominal[object]: String(name=d_dow)>"


def test_integer_holds_int64_values_and_integer_unit_metas():
    # Part columns of dates with NaT arrive as floats.
    m = Integer("d_day").extract(pd.DataFrame({"d_day": [3.0, 1.0, np.nan, 10.0, 3.0]}))
    assert isinstance(m, Ring) and repr(m) == "<Ring[int64]: Integer(name=d_day)>"
    assert m.categories == [1, 3, 10] and all(type(c) is np.int64 for c in m.categories)
    assert type(m.unit_meta) is Integer and m.unit_meta.categories == [0, 2, 7]
    assert m.unit_meta.precision == 2 and m.precision == 1


def test_both_are_rebuilt_by_the_registry():
    tree = Meta("d", [String("d_dow"), Integer("d_day")])
    tree.extract(pd.DataFrame({"d_dow": ["Mon"], "d_day": [4]}))
    again = Meta.from_name_and_dict("Meta", tree.to_dict())
    assert again == tree and [type(c) for c in again.children] == [String, Integer]
    assert type(again["d_day"].unit_meta.unit_meta) is Integer
    reg = Meta.get_registry()
    assert reg["string"] is String and reg["integer"] is Integer


@pytest.mark.parametrize(
    "values",
    [[1e300, 2.0, None], [-9.3e18, 1.0], pd.Series([2**64 - 1, 1], dtype="uint64"), ["1e20", "3"],
     pd.Series([2.0**63, 1.0], dtype="float32")],
    ids=["huge-float", "below-int64", "uint64", "huge-text", "float32"],
)
def test_integer_refuses_numbers_that_int64_cannot_hold(values):
    # The cast to int64 would wrap them into other numbers; the meta stays unextracted.
    m = Integer("x")
    with pytest.raises(ValueError, match=r"^Column 'x' holds numbers beyond the int64 range"):
        m.extract(pd.DataFrame({"x": values}))
    assert m.num_rows is None
    extracted = Integer("x").extract(pd.DataFrame({"x": [1.0, 2.0]}))
    with pytest.raises(ValueError, match="beyond the int64 range"):
        extracted.update_meta(pd.DataFrame({"x": values}))
    assert extracted.num_rows == 2 and extracted.categories == [1, 2]


@pytest.mark.parametrize(
    "values",
    [[1.5, 2.0], [2.0, np.nan, -0.25], ["1.5", "2"], pd.Series([0.5, 1.0], dtype="float32"),
     pd.Series([1.5, 2.0], dtype="float16"), pd.Series([1.5, None], dtype="Float64")],
    ids=["floats", "with-nan", "texts", "float32", "float16", "nullable-float"],
)
def test_integer_refuses_numbers_that_are_not_whole(values):
    # The cast to int64 would cut the fractions off; the meta stays as it was.
    m = Integer("x")
    with pytest.raises(ValueError, match=r"^Column 'x' holds numbers that are not whole"):
        m.extract(pd.DataFrame({"x": values}))
    assert m.num_rows is None
    extracted = Integer("x").extract(pd.DataFrame({"x": [1.0, 2.0]}))
    with pytest.raises(ValueError, match=r"^Column 'x' holds numbers that are not whole"):
        extracted.update_meta(pd.DataFrame({"x": values}))
    assert extracted.num_rows == 2 and extracted.categories == [1, 2]


def test_integer_keeps_the_extremes_that_int64_holds():
    m = Integer("x").extract(pd.DataFrame({"x": [float(-2**63), -1.0, np.nan]}))
    assert m.categories == [-2**63, -1]
    small = pd.Series([2**32 - 1, 0], dtype="uint32"), pd.Series([65504, -1], dtype="float16")
    for values in small:
        assert Integer("x").extract(pd.DataFrame({"x": values})).categories == sorted(values.astype("int64"))


def exact_steps(values):
    v = sorted({int(x) for x in values if not pd.isna(x)})
    return sorted({b - a for a, b in zip(v, v[1:])})


@pytest.mark.parametrize(
    "values",
    [[0, 2**63 - 1], [-2**63, -1], [0, 2**53 + 1, 2**54 + 5], [-2**62 - 3, 2**62 + 7, 5],
     [-2.0**63, -1.0, np.nan], pd.Series([0, 2**62 + 1, None], dtype="Int64"),
     pd.Series([2**62 + 1, 0], dtype="uint64")],
    ids=["int64-limit", "from-the-bottom", "above-2**53", "both-signs", "whole-floats", "nullable", "uint64"],
)
def test_integer_steps_are_exact_int64_differences(values):
    df = pd.DataFrame({"x": values})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = Integer("x").extract(df)
        assert m.unit_meta.categories == exact_steps(df["x"])
        assert all(type(c) is np.int64 for c in m.unit_meta.categories)
        merged = Integer("x").extract(pd.DataFrame({"x": [0, 1]})).update_meta(df)
    assert merged.unit_meta.categories == sorted({1, *exact_steps(df["x"])})


@pytest.mark.parametrize("values", [[-1, 2**63 - 1], [-2.0**63, 0.0]], ids=["int64", "whole-floats"])
def test_integer_refuses_steps_beyond_int64(values):
    m = Integer("x")
    with pytest.raises(ValueError, match=r"^Column 'x' holds steps between values beyond the int64 range"):
        m.extract(pd.DataFrame({"x": values}))
    assert m.num_rows is None
