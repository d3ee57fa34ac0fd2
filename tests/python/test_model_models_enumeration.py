"""The enumeration model: exactly n values from the start in equal steps, the smallest positive
step of the column, and the errors of a column it cannot continue."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Affine
from orvane.metadata.factory import MetaExtractor
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.models.enumeration import Enumeration


def meta_of(values, name="c"):
    return MetaExtractor.extract(pd.DataFrame({name: values}))[name]


def test_a_sample_continues_the_column():
    model = Enumeration(meta_of([10, 20, 30]))
    assert (model.min, model.max, model.diff) == (10, 30, 10)
    out = model.sample(4)
    assert out.columns.tolist() == ["c"] and out.index.equals(pd.RangeIndex(4))
    assert out["c"].tolist() == [10, 20, 30, 40]


def test_a_given_start_and_step_win_and_the_maximum_stays():
    model = Enumeration(meta_of([10, 20, 30]), start=100, step=5)
    assert model.sample(3)["c"].tolist() == [100, 105, 110] and model.max == 30
    assert Enumeration(meta_of([10, 20, 30]), start=0).sample(2)["c"].tolist() == [0, 10]


@pytest.mark.parametrize("values, step, n", [
    (pd.date_range("2020-01-01", periods=5).tolist(), None, 3),
    (pd.date_range("2020-01-01", periods=5).tolist(), None, 1000),
    ([0.0, 0.1, 0.2, 0.3], 0.1, 3),
    ([0.0, 0.1, 0.2, 0.3], 0.1, 7),
    ([5, 10], -1, 4),
], ids=["dates", "many-dates", "float-step", "float-step-7", "descending"])
def test_exactly_n_values(values, step, n):
    out = Enumeration(meta_of(values), step=step).sample(n)["c"]
    assert len(out) == n


def test_date_times_step_by_days():
    out = Enumeration(meta_of(pd.date_range("2020-01-01", periods=5).tolist())).sample(3)["c"]
    assert out.tolist() == list(pd.date_range("2020-01-01", periods=3))


def test_the_step_is_the_smallest_positive_one_also_with_repeats():
    # sorted 1, 1, 3, 4: steps 0, 1, 2 -> the step is 1, never the 0 of the repeat
    model = Enumeration(meta_of([4, 1, 3, 1]))
    assert model.diff == 1 and model.sample(3)["c"].tolist() == [1, 2, 3]


def test_the_step_is_the_smallest_after_an_update_reorders_the_steps():
    meta = meta_of([0, 10, 20])
    meta.update_meta(pd.DataFrame({"c": [0, 2, 4]}))
    assert Enumeration(meta).diff == 2


@pytest.mark.parametrize("values, match", [
    ([7, 7, 7], "no positive step"),
    ([7], "no positive step"),
], ids=["only-repeats", "one-value"])
def test_a_column_without_a_positive_step_is_a_clear_error(values, match):
    with pytest.raises(ValueError, match=match):
        Enumeration(meta_of(values)).sample(3)


def test_a_zero_step_is_refused():
    with pytest.raises(ValueError, match="cannot step by zero"):
        Enumeration(meta_of([1, 2]), step=0).sample(3)


def test_no_missing_values_and_conditions_change_nothing():
    model = Enumeration(meta_of([1.0, 2.0, None, 4.0]))
    conditions = pd.DataFrame({"x": range(3)}, index=[7, 8, 9])
    for out in (model.sample(3), model.sample(3, produce_nans=False, conditions=conditions)):
        assert out["c"].notna().all() and out.index.equals(pd.RangeIndex(3))


def test_an_unextracted_meta_without_start_is_not_fitted():
    with pytest.raises(ModelNotFittedError, match=r"^Model \(c\) not fitted$"):
        Enumeration(Affine("c")).sample(2)
    assert Enumeration(Affine("c"), start=1, step=2).sample(3)["c"].tolist() == [1, 3, 5]


@pytest.mark.parametrize("n", [2.0, True, np.int64(2), None])
def test_n_must_be_an_int(n):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        Enumeration(Affine("c"), start=1, step=1).sample(n)


def test_zero_or_negative_n_give_no_rows():
    model = Enumeration(meta_of([1, 2]))
    assert model.sample(0).shape == (0, 1) and model.sample(-3).shape == (0, 1)


def test_the_stored_form_reads_start_and_step():
    model = Enumeration(meta_of([1, 2, 3]), start=5)
    d = model.to_dict()
    assert d["start"] == 5 and d["step"] is None
    back = Enumeration.from_dict(d)
    assert type(back.meta) is Affine and back.sample(2)["c"].tolist() == [5, 6]
    del d["start"], d["step"]
    assert Enumeration.from_dict(d).sample(2)["c"].tolist() == [1, 2]
    with pytest.raises(TypeError):
        Enumeration.from_dict([("meta", {})])
    with pytest.raises(KeyError, match="meta"):
        Enumeration.from_dict({})
