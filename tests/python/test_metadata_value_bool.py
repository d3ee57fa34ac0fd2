"""Boolean column metadata: Bool over boolean columns, IntegerBool over 0/1 columns read as
numbers whatever their dtype."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Ordinal, Ring
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.value.bool import Bool, IntegerBool


def frame(values, dtype=None):
    return pd.DataFrame({"flag": pd.Series(values, dtype=dtype)})


@pytest.mark.parametrize(
    "values, categories",
    [([True, False, True], [False, True]), ([True, True], [True]), ([True, None, False], [False, True])],
    ids=["both", "only-true", "with-missing"],
)
def test_bool_extracts_ascending_categories(values, categories):
    meta = Bool("flag").extract(frame(values))
    assert meta.categories == categories
    assert meta.min == categories[0]
    assert meta.max == categories[-1]
    assert all(isinstance(c, np.bool_) for c in meta.categories)


def test_bool_given_categories_are_only_ordered():
    meta = Bool("flag", categories=[True, False]).extract(frame([True, True]))
    assert meta.categories == [False, True]
    assert isinstance(meta, Ordinal) and Bool.dtype == "bool"
    assert repr(meta) == "<Ordinal[bool]: Bool(name=flag)>"


def test_bool_update_meta_merges_rows_and_values():
    meta = Bool("flag").extract(frame([True, True]))
    meta.update_meta(frame([False, None]))
    assert meta.categories == [False, True]
    assert meta.num_rows == 4 and meta.nan_freq == 0.25


def test_integer_bool_reads_texts_as_numbers_and_keeps_the_callers_column():
    df = pd.DataFrame({"flag": [0, 1, "yes", 1]}, dtype=object)
    meta = IntegerBool("flag").extract(df)
    assert meta.categories == [0, 1] and all(isinstance(c, np.int64) for c in meta.categories)
    assert meta.nan_freq == 0.25 and meta.num_rows == 4
    assert df["flag"].tolist() == [0, 1, "yes", 1]


@pytest.mark.parametrize(
    "values, categories, steps",
    [([0.0, 1.0, 1.0], [0, 1], [0, 1]), ([1, 1, 1], [1], [0]), ([0, 1], [0, 1], [1])],
    ids=["floats", "only-ones", "no-repeat"],
)
def test_integer_bool_statistics(values, categories, steps):
    meta = IntegerBool("flag").extract(frame(values))
    assert meta.categories == categories
    assert meta.unit_meta.categories == steps
    assert isinstance(meta.unit_meta, IntegerBool) and meta.unit_meta.name == "flag'"
    assert isinstance(meta.unit_meta.unit_meta, IntegerBool) and meta.unit_meta.unit_meta.name == "flag''"


def test_integer_bool_precision():
    assert IntegerBool("flag").precision == 1
    assert IntegerBool("flag").extract(frame([1, 0])).precision == 1
    with pytest.raises(ValueError):
        IntegerBool("flag").extract(frame([0, 0])).precision


def test_integer_bool_without_rows():
    meta = IntegerBool("flag").extract(frame([], dtype="int64"))
    assert meta.nan_freq == 0.0 and meta.categories == [] and meta.num_rows == 0
    assert meta.unit_meta.categories == []


def test_integer_bool_update_meta_coerces_as_extract_does():
    meta = IntegerBool("flag").extract(frame([0, 1]))
    meta.update_meta(pd.DataFrame({"flag": ["1", "n/a"]}, dtype=object))
    assert meta.num_rows == 4 and meta.nan_freq == 0.25
    assert meta.categories == [0, 1]


def test_integer_bool_update_meta_of_unextracted_meta_extracts():
    meta = IntegerBool("flag").update_meta(pd.DataFrame({"flag": ["0", "x", 1.0]}, dtype=object))
    assert meta.categories == [0, 1] and meta.num_rows == 3
    assert meta.nan_freq == pytest.approx(1 / 3)


@pytest.mark.parametrize("cls", [Bool, IntegerBool])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": 1}, "Argument 'name' has incorrect type (expected str, got int)"),
        ({"name": "f", "nan_freq": np.float64(0.1)}, "Argument 'nan_freq' has incorrect type (expected float, got numpy.float64)"),
        ({"name": "f", "num_rows": True}, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
    ],
    ids=["name", "nan_freq", "num_rows"],
)
def test_constructors_check_types(cls, kwargs, message):
    with pytest.raises(TypeError) as info:
        cls(**kwargs)
    assert str(info.value) == message


def test_unextracted_statistics_raise():
    with pytest.raises(MetaNotExtractedError):
        Bool("flag").categories
    with pytest.raises(MetaNotExtractedError):
        IntegerBool("flag").nan_freq


def test_integer_bool_unit_metas_are_integer_bools():
    meta = IntegerBool("flag").extract(frame([0, 1, 1, None]))
    assert type(meta.unit_meta) is IntegerBool and type(meta.unit_meta.unit_meta) is IntegerBool
    assert meta.to_dict()["unit_meta"]["class_name"] == "IntegerBool"
    assert repr(meta) == "<Ring[int64]: IntegerBool(name=flag)>" and isinstance(meta, Ring)
